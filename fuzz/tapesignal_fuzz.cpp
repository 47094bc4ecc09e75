// Records arbitrary bytes as a tape and checks the recording's length, its
// header, its sample values, and that a tape loader reads the bytes back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "record.h"

static uint32_t Get32(const std::vector<uint8_t> &v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 |
           uint32_t(v[at + 3]) << 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *file = RecordTape(std::vector<uint8_t>(data, data + size));
    const size_t len = 96 * (size + 53);
    std::vector<uint8_t> wav(44 + len + 1);
    if (fread(wav.data(), 1, wav.size(), file) != 44 + len) abort();
    wav.pop_back();
    if (Get32(wav, 4) != len + 36 || Get32(wav, 40) != len) abort();
    for (size_t i = 44; i < wav.size(); i++)
        if (wav[i] != High && wav[i] != Low) abort();
    if (DecodeTape(wav.data() + 44, len) != std::vector<uint8_t>(data, data + size)) abort();
    return 0;
}
