// WAV recording writer: a RIFF/WAVE header around 8-bit mono PCM samples,
// with both lengths patched in once the signal is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Header layout, 44 bytes, numbers little-endian, no gaps:
//
//   offset  width  field          content
//        0      4  RIFF           "RIFF"
//        4      4  Len1           data length + 36
//        8      8  WAVEfmt        "WAVEfmt "
//       16      4  lUnit          16 (fmt chunk length)
//       20      2  Unit           1 (PCM)
//       22      2  chan           1
//       24      4  KHz            8000 (sample rate)
//       28      4  BytePerSec     8000
//       32      2  BytePerSample  1
//       34      2  Bits           8
//       36      4  data           "data"
//       40      4  Len            data length (= number of samples)
//
// The record is never written as a block: each field goes out on its own,
// so neither padding nor the host's byte order reaches the file. Its
// character fields stay empty and the lengths come from L.
struct WAVhdr {
    char RIFF[4];
    uint32_t Len1;
    char WAVEfmt[8];
    uint32_t lUnit;
    uint16_t Unit;
    uint16_t chan;
    uint32_t KHz;
    uint32_t BytePerSec;
    uint16_t BytePerSample;
    uint16_t Bits;
    char data[4];
    uint32_t Len;
};

extern WAVhdr whdr;
extern FILE *dest;
extern uint32_t L;   // samples handed to dest so far
extern long Len1pos; // where Len1 sits in dest
extern long Lenpos;  // where Len sits in dest

// Samples gather here and reach dest a block at a time: a stream call per
// sample would cost several times the encoding itself.
constexpr size_t SampleBlock = 1 << 16;
extern uint8_t sbuf[SampleBlock];
extern size_t sfill;

// Writes the header with placeholder lengths; false if a write failed.
bool WriteHeader();

// Hands the gathered samples to dest; false if the write failed, which
// also sets the stream's error indicator.
bool FlushSamples();

inline void WriteSample(uint8_t value) {
    sbuf[sfill++] = value;
    // A failure here stays in dest's error indicator for the caller to see.
    if (sfill == SampleBlock) FlushSamples();
}

// Writes the final Len and Len1; false if a write or a seek failed.
bool PatchLengths();
