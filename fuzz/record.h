// Records bytes as sonotape does (leader, sync byte, the bytes, the
// closing byte) into one scratch file, for the targets that check or
// read the recording: the file, rewound, holding the whole WAV.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encoder.h"
#include "tape_signal.h"
#include "wav.h"

inline FILE *RecordTape(const std::vector<uint8_t> &bytes) {
    static FILE *file = tmpfile();
    if (file == nullptr) abort();
    if (ftruncate(fileno(file), 0) != 0) abort();
    rewind(file);
    dest = file;
    if (!WriteHeader()) abort();
    uint8_t curlev = 0, curamp = 1;
    for (uint8_t b : TapeBytes(bytes)) WriteByte(b, curlev, curamp);
    if (!PatchLengths() || fflush(dest) != 0) abort();
    rewind(dest);
    return dest;
}
