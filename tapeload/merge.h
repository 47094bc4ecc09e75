// Several recordings of one tape: the programs of each are kept as it is
// read, matched across the recordings by their addresses, their bytes and
// their order, and each program's readings are combined bit by bit by
// their strengths, then judged again as one reading is.
#pragma once

#include "decoder.h"

// Keeps program `p`, found in recording `rec` (from 0, recordings in
// order); false when there is no room left for it.
bool KeepReading(int rec, const Program &p);

// Hands on, in the tape's order, one program for each program found: the
// best that its readings make together. The readings are then let go.
void MergeReadings(void (*found)(const Program &));
