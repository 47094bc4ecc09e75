/*
 * Writes one WAV at a time, its state in globals: WriteHeader resets the counts and notes where
 * both lengths sit, samples pass through sbuf, and PatchLengths comes last, seeking back in dest.
 */
#include "wav.h"

WAVhdr whdr;
FILE *dest;
uint32_t L;
long Len1pos;
long Lenpos;
uint8_t sbuf[SampleBlock];
size_t sfill;

static bool PutChars(const char *s) {
    for (; *s; s++)
        if (putc(*s, dest) == EOF) return false;
    return true;
}

static bool Put16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return fwrite(b, 1, sizeof b, dest) == sizeof b;
}

static bool Put32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return fwrite(b, 1, sizeof b, dest) == sizeof b;
}

bool WriteHeader() {
    whdr.lUnit = 16;
    whdr.Unit = 1;
    whdr.chan = 1;
    whdr.KHz = 8000;
    whdr.BytePerSec = 8000;
    whdr.BytePerSample = 1;
    whdr.Bits = 8;
    L = 0;
    sfill = 0;

    if (!PutChars("RIFF")) return false;
    if ((Len1pos = ftell(dest)) < 0 || !Put32(0)) return false;
    if (!PutChars("WAVEfmt ")) return false;
    if (!Put32(whdr.lUnit) || !Put16(whdr.Unit) || !Put16(whdr.chan) || !Put32(whdr.KHz) ||
        !Put32(whdr.BytePerSec) || !Put16(whdr.BytePerSample) || !Put16(whdr.Bits))
        return false;
    if (!PutChars("data")) return false;
    return (Lenpos = ftell(dest)) >= 0 && Put32(0);
}

bool FlushSamples() {
    const size_t n = sfill;
    // Emptied even if the write fails: WriteSample ignores the result and would otherwise store
    // past the end of sbuf.
    sfill = 0;
    L += uint32_t(n);
    return fwrite(sbuf, 1, n, dest) == n;
}

bool PatchLengths() {
    // L counts only flushed samples, so the partial block goes first.
    if (!FlushSamples()) return false;
    if (fseek(dest, Lenpos, SEEK_SET) != 0 || !Put32(L)) return false;
    // The 44 header bytes less the 8 of RIFF and Len1: 5088 samples give 5124.
    L += 36;
    return fseek(dest, Len1pos, SEEK_SET) == 0 && Put32(L);
}
