// Reads arbitrary bytes as a tape image and checks the reader against a
// second, direct computation over the byte array.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image.h"

static int At(const uint8_t *data, size_t size, size_t i) {
    return i < size ? data[i] : -1;
}

static uint16_t Word(const uint8_t *data, size_t size, size_t i) {
    return uint16_t(At(data, size, i) * 256 + At(data, size, i + 1));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    src = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (src == nullptr) return 0;
    ReadAddresses();
    const bool whole = SumBlock();
    if (whole) ReadChecksum();
    const bool failed = ferror(src);
    fclose(src);
    if (failed) abort();

    // The model: the block is summed in whole pairs when its count is 1 to
    // 0x7FFF, and every byte it needs must be in the file.
    const uint16_t start = Word(data, size, 0), end = Word(data, size, 2);
    const uint16_t count = uint16_t(end - start + 1);
    const size_t pairs = count >= 1 && count <= 0x7FFF ? (count + 1) / 2 : 0;
    const size_t sum_end = 4 + 2 * pairs;
    if (strt != start || wrd != end) abort();
    if (whole != (size >= sum_end)) abort();
    if (!whole) return 0;
    uint8_t lo = 0, hi = 0;
    for (size_t i = 4; i < sum_end; i += 2) {
        lo ^= data[i];
        hi ^= data[i + 1];
    }
    if (actcs != uint16_t(hi * 256 + lo)) abort();
    if (chksum != Word(data, size, sum_end)) abort();
    return 0;
}
