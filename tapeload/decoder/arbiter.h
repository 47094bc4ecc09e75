// What the arbiter's files share: it owns the open program (arbiter.cpp,
// the event loop and the address vote), chooses among its readings
// (choose.cpp), hands it out (handout.cpp) and weighs a program that may
// begin while one is open (candidate.cpp).
#pragma once

#include "stages.h"

// Once a reading is whole with a right checksum, the others get this many
// bits' time to finish theirs: a clock a little behind is no reason to
// leave a reading out of the verdict.
constexpr int GraceBits = 16;
// Bytes in a row on which two readings differ: one of them slipped or
// turned (errors of noise fall one here, one there).
constexpr size_t SlipBytes = 8;
// Of the leader of 408 bits every program has, at least this many must
// lie between where the candidate's began and its sync byte.
constexpr int CandidateLeaderBits = 320;
// Where the candidate's other readings were framed already, the one that
// has its addresses and a right checksum, or -1; Unframed where they were not.
constexpr int Unframed = -2;

// ---- Choosing (choose.cpp).

// A reading that takes part in the open program.
bool Member(const Demod &m);

// What a reading's own bytes say of it (it holds at least the addresses).
static inline Verdict Assess(const ImageReading &r) {
    return Assess(r.image, r.len);
}

// What the other readings say of one: how many hold about all of it with
// no slip against it, and how many hold exactly it (itself among both).
struct Backing {
    int support, same;
    bool slipped;  // a reading turned against it, or it against that one
    size_t turnat; // the byte where the first such turn begins
};
Backing Backed(const Demod *set, int count, int self, size_t len);

// The order of readings: a right checksum, then the readings that back it,
// then whole, then longer, then fewer faint bits.
bool Better(const Verdict &a, const Backing &ba, const ImageReading &ra, const Verdict &b,
            const Backing &bb, const ImageReading &rb);

// A right checksum is in doubt by what the others read (`mark`: the bit
// where they part).
bool InDoubt(const Demod *set, int count, int best, const bool *in, const Verdict *v,
             const Backing *b, size_t &mark);

// Its block and checksum are a leader's bytes alike, but for faint bits.
bool ReadInLeader(const ImageReading &r);

// The bytes read before time `before` are for the most part those `of`
// begins with.
bool CopyOf(const ImageReading &r, double before, const ImageReading &of);

// ---- Handing out (handout.cpp).

// Hands on the best reading of a program (the open program's readings,
// or the candidate's alone), but not one whose bytes before `before` are
// a copy of `copyof`; its demodulators then look for the next leader.
// From time `doubtfrom` on (when not negative), a right checksum is in
// doubt.
void CloseProgram(Decoder &d, Demod *set, int count, const ImageReading *copyof = nullptr,
                  double before = 0, double doubtfrom = -1);

// ---- The candidate (candidate.cpp).

// Hands on the open program (as CloseProgram does); a parked candidate
// is settled against it first, which closes it by that one's verdict.
void CloseOpen(Decoder &d, const ImageReading *copyof = nullptr, double before = 0,
               double doubtfrom = -1);
// Trades the candidate and the parked one, state and all.
void TradeParked(Decoder &d);
// A right checksum of a candidate whose bytes are not all alike.
bool GoodCandidate(const ImageReading &c);
// The candidate follows the bits alike `m` has read as a leader.
void FollowFrom(Decoder &d, const Demod &m);
// Its first bytes are an open reading's where they fell.
bool ReadsInStep(const Decoder &d);
// The open readings in step with the candidate go on beside it.
void Shadow(Decoder &d);
// A candidate done without a right checksum waits for its other readings.
bool WaitsForOthers(const Decoder &d);
// A right checksum that the reading's own bits do not put in doubt.
bool SurelyGood(Decoder &d, const ImageReading &r);
// One of the open program's readings has a right checksum all over.
bool HoldsGood(Decoder &d);
// Where an open reading has run into firm bits alike, the candidate
// follows them as a leader.
void StartCandidate(Decoder &d);
// A candidate in step with the open program reads on past its end.
void JudgeRunOn(Decoder &d);
// The readings have decided for the candidate.
void Decide(Decoder &d, int framed = Unframed);
// The parked one read on beside the candidate, which began within it.
bool Within(const Decoder &d);
void Weigh(Decoder &d, bool end);
// A candidate that gave up leaves the parked one as it was.
void Unpark(Decoder &d);
// A candidate that has read all its addresses call for is done.
void EndAtTotal(Demod &k);
