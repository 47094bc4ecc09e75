// Merges arbitrary readings of arbitrary programs: two programs are made
// from the first bytes, and each reading of them, in one of up to four
// recordings, has bits turned and each bit's chance of being wrong set by
// the bytes that follow. Every program handed on must hold together
// (program_check.h), and no more are handed on than the readings allow.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "merge.h"
#include "program_check.h"
#include "tape_image.h"

static uint8_t images[2][MaxImage];
static size_t lens[2];
static uint8_t bytes[MaxImage];
static float wrong[MaxImage * 8], at[MaxImage + 1];
static int kept, handed, programs;

static Merging merging;

// Where a bit of the reading being made lies: its byte's time.
static double ByteTime(const void *, size_t bit) {
    return at[bit / 8];
}

static void Handed(void *, const Program &p) {
    CheckProgram(p);
    if (p.readings < 1) abort();
    handed += p.readings; // recordings: at most the readings
    programs++;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    // Two proper images, the second the first with a few bytes changed
    // (the same program saved again after an edit) or its own.
    uint32_t seed = data[0] | data[1] << 8;
    for (int k = 0; k < 2; k++) {
        const size_t n = 1 + size_t(data[2 + k]) * 3;
        const unsigned strt = k == 1 && (data[4] & 1) ? 0x1000 : (seed & 0xFFFF);
        uint8_t *b = images[k];
        b[0] = uint8_t(strt >> 8);
        b[1] = uint8_t(strt);
        b[2] = uint8_t((strt + n - 1) >> 8);
        b[3] = uint8_t(strt + n - 1);
        for (size_t i = 0; i < n; i++) {
            seed = seed * 1103515245 + 12345;
            b[4 + i] = k == 1 && (data[4] & 2) && i < lens[0] - 6 ? images[0][4 + i] ^ (i % 97 == 0)
                                                                  : uint8_t(seed >> 16);
        }
        const unsigned sum = BlockChecksum(b + 4, n);
        b[4 + n] = uint8_t(sum >> 8);
        b[5 + n] = uint8_t(sum);
        lens[k] = n + 6;
    }
    for (size_t i = 0; i <= MaxImage; i++) at[i] = float(i) / 100;
    data += 5;
    size -= 5;
    kept = handed = programs = 0;
    int rec = 0, view = 0;
    // Each reading: a byte that says which program, in which recording,
    // how much of it; then (bit, chance) pairs up to a zero chance byte.
    while (size >= 1) {
        const uint8_t head = data[0];
        data++;
        size--;
        // The next view, or the next recording.
        if (head >> 7) {
            view = (view + 1) % Views;
            if (view == 0) rec = std::min(3, rec + 1);
        }
        const int which = head >> 6 & 1;
        size_t len = lens[which];
        if (head & 0x20) len = std::max<size_t>(4, len * (head & 0x1F) / 32);
        std::copy(images[which], images[which] + len, bytes);
        std::fill(wrong, wrong + len * 8, 1e-9f);
        while (size >= 3 && data[2] != 0) {
            const size_t j = size_t(data[0] << 8 | data[1]) % (len * 8);
            // The top value is a guess, whose chance is a bound.
            const float p = data[2] >> 1 == 127 ? 0.5f : float(data[2] >> 1) / 256;
            if (data[2] & 1) FlipBit(bytes, j);
            wrong[j] = p;
            data += 3;
            size -= 3;
        }
        if (size >= 3) {
            data += 3;
            size -= 3;
        }
        // Judged by the verdict the decoder gives a reading of its own.
        Judgement v;
        JudgeImage(bytes, len, wrong, v);
        Program p = {};
        p.bytes = bytes;
        TakeVerdict(v, ByteTime, nullptr, p);
        if (v.mends > 0 && !v.v.good) abort();
        p.from = 0;
        p.to = double(p.len) / 100;
        p.wrong = wrong;
        p.byteat = at;
        p.readings = 1;
        CheckProgram(p);
        if (!KeepReading(merging, rec, view, p)) abort();
        kept++;
    }
    MergeReadings(merging, Handed, nullptr);
    // A program per group, and beside it at most one reading per capture
    // that was good on its own and differs.
    if (programs > 2 * kept || handed > 2 * kept) abort();
    return 0;
}
