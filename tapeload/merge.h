// Several recordings of one tape: the programs of each are kept as it is
// read, matched across the recordings by their addresses, their bytes and
// their order, and each program's readings are combined bit by bit by
// their strengths, then judged again as one reading is.
#pragma once

#include "decoder.h"

// A recording of several channels is read as their mix and as its first
// two channels alone: three views, three readings of each program.
constexpr int Views = 3;

// Keeps program `p`, found in view `view` of recording `rec` (both from
// 0); false when there is no room left for it.
bool KeepReading(int rec, int view, const Program &p);

// One capture counts once: a recording's samples are hashed as they are
// read (FNV-1a a word at a time, from SamplesHashStart), and when the
// last recording read, `rec`, hashed as an earlier one did (a copy, the
// same samples in another container), its readings kept are let go, and
// true is returned.
constexpr int MaxRecordings = 64;
uint64_t SamplesHashStart(int rate, int channels);
uint64_t HashSamples(uint64_t hash, const float *x, size_t n);
bool CountOnce(int rec, uint64_t hash);

// Readings kept and not yet handed on, and where the last of them ends
// (s, 0 for none).
int KeptReadings();
double KeptUntil();

// The decoders' callbacks for the views of recording `rec`, one a view:
// each keeps the reading. Where the store is full, what it holds is
// merged and handed to `found` first, and the reading starts it anew
// (the readings of a program on either side are then not merged).
void KeepFor(int rec, void (*found)(const Program &));
extern void (*const Keepers[Views])(const Program &);

// The store was full at least once since recording 0 began.
bool Overflowed();

// Hands on, in the tape's order, one program for each program found: the
// best that its readings make together, with `readings` the recordings
// they came from. The readings are then let go.
void MergeReadings(void (*found)(const Program &));
