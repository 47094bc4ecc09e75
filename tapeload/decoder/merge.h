// Several recordings of one tape: the programs of each are kept as it is
// read, matched across the recordings by their addresses, their bytes and
// their order, and each program's readings are combined bit by bit by
// their strengths, then judged again as one reading is.
#pragma once

#include "decoder.h"

// A recording of several channels is read as their mix and as its first
// two channels alone: three views, three readings of each program.
constexpr int Views = 3;
constexpr int MaxRecordings = 64;

// The readings are kept in two stores, touched only as far as they are
// used: per reading, its bytes as read (before any mend) and one weight
// per bit; and how long each byte took, in microseconds, from its first.
constexpr size_t ByteStore = size_t(30) << 20;
constexpr size_t TimeStore = size_t(6) << 20;
constexpr int MaxKept = 4096;

// A bit's weight as kept: the log-odds of its being right, in quarters,
// 0 to 255; and the chance of being wrong that a weight stands for.
uint8_t WeightOf(double wrong);
double ChanceOf(uint8_t weight);

struct Kept {
    int rec;
    int from;  // rec * Views + view: readings of one view are matched in order
    Program p; // as handed on, but for its bytes and times, in the stores
    const uint8_t *raw, *weight;
    double first;         // where its first byte begins, s
    const uint16_t *took; // us
    int next;             // the next reading of its program, -1 for none
};

// A program of the tape: its readings, linked in the order of the
// recordings.
struct Group {
    int first, last, n;
};

// Everything the merging holds; a program it hands on points into it and
// holds until the next is handed on.
struct Merging {
    uint8_t bytestore[ByteStore];
    uint16_t timestore[TimeStore];
    size_t bytesused, timesused;
    Kept kept[MaxKept];
    int nkept;
    Group groups[MaxKept];
    int seq[MaxKept], ngroups; // the groups in the tape's order
    uint64_t heard[MaxRecordings];
    // The program handed on: its bytes (combined, or a reading's with its
    // mends), each bit's chance, where each byte begins; and what another
    // capture's own reading is weighed against.
    uint8_t image[MaxImage];
    float chance[MaxImage * 8];
    uint8_t shown[MaxImage];
    float times[MaxImage + 1];
    uint8_t handed[MaxImage];
};

// Keeps program `p`, found in view `view` of recording `rec` (both from
// 0); false when there is no room left for it.
bool KeepReading(Merging &st, int rec, int view, const Program &p);

// One capture counts once: a recording's samples are hashed as they are
// read (FNV-1a a word at a time, from SamplesHashStart), and when the
// last recording read, `rec`, hashed as an earlier one did (a copy, the
// same samples in another container), its readings kept are let go; so is
// each of its readings whose strengths follow an earlier capture's
// reading of the program bit for bit, hiss and all (a copy at another
// gain or rate, or through a lossy format). True when any was let go.
uint64_t SamplesHashStart(int rate, int channels);
uint64_t HashSamples(uint64_t hash, const float *x, size_t n);
bool CountOnce(Merging &st, int rec, uint64_t hash);

// Readings kept and not yet handed on, and where the last of them ends
// (s, 0 for none).
int KeptReadings(const Merging &st);
double KeptUntil(const Merging &st);

// Hands on, in the tape's order, one program for each program found: the
// best that its readings make together, with `readings` the recordings
// they came from. The readings are then let go.
void MergeReadings(Merging &st, FoundProgram found, void *ctx);
