// What the stages of the decoder share, for their files alone.
#pragma once

#include <algorithm>
#include <cmath>

#include "decoder.h"

// ---- Strengths, as parts of the typical edge's: every threshold the
// stages hold a bit or an edge against, in one place.
constexpr double StrongEdge = 0.5;  // an edge of the leader is there
constexpr double SteerEdge = 0.75;  // a leader's edge steers the clock while it is caught
constexpr double WeakBit = 0.4;     // below: a faint bit
constexpr double TrackBit = 0.3;    // below: too faint to steer the clock
constexpr double SteadyLeast = 0.1; // a faint run steadily this strong is the signal, lower
constexpr double DrownLevel = 0.3;  // of the leader's: a reading's level sunk to the hiss's
// The sync byte's bits, each and on average: at 4 dB of hiss one sync in
// 20 had bits as faint as 0.31 and 0.7 on average, where the other lane,
// with no edge at half of them, averages about 0.5; the other lane's own
// strength over the same edges tells the lanes apart, not a higher least.
constexpr double SyncLeast = 0.05, SyncMean = 0.55;
// A bit below this part of what its pattern makes there, by more than
// the hiss explains, is not the hiss's doing (verdict.cpp).
constexpr double Unexplained = 0.25;
constexpr int FaintByte = 6; // faint bits of 8: a byte of silence or hiss, not data

// ---- Chances of a bit's being wrong that the stages share.
constexpr double LeastChance = 1e-12; // counts as none
// In a stumble of the clock the bits far fainter than the level around
// are wrong with about FaintSlipChance, the firmer ones around them (where
// the clock may have slipped) with at least SlipChance (bench/chances
// measures both on dropouts). A guess, where a click or a step lay, is 1/2.
constexpr double SlipChance = 0.1, FaintSlipChance = 0.3;
constexpr int NearBits = 8; // bits on each side that give the signal's level around one

constexpr float MaxLevel = 1e3f; // input samples beyond are taken as this
// The running sums are moved back to 0 this often, so that hours of a
// capture with an offset keep their precision.
constexpr int64_t RebaseEvery = int64_t(1) << 20;
// Levels that fade over digital silence are set to 0 below this, far
// below any difference of float samples (2^-149 and its rounding), yet
// clear of the subnormal range.
constexpr double Faded = 0x1p-300;
constexpr double MinHalfMs = 0.3, MaxHalfMs = 1.7;
constexpr int NewLeaderWeakBits = 32; // faint bits after which a leader may begin
// Firm bits in a row alike, read in an open program, after which the
// candidate looks for a leader there: data has such runs often (zeroed
// memory), which costs a look; a leader of 408 bits leaves the candidate
// the 126 it needs of its own before the sync.
constexpr int CandidateBits = 64;
// A bit's strength as kept, in a byte: fine up to a typical edge, where
// a bit's chance of being wrong turns on small differences, coarse above.
constexpr double StrengthFine = 160, StrengthCoarse = 32;
static inline uint8_t StrengthCode(double strength) {
    const double v =
        strength <= 1 ? strength * StrengthFine : StrengthFine + (strength - 1) * StrengthCoarse;
    return uint8_t(std::min(v + 0.5, 255.0));
}
static inline double StrengthOf(uint8_t code) {
    return code <= StrengthFine ? code / StrengthFine : 1 + (code - StrengthFine) / StrengthCoarse;
}

// The bits set in v. Without a processor's own instruction for it (the
// baseline x86-64 has none), the compiler's builtin is a library call.
static inline int Ones(uint64_t v) {
    v -= v >> 1 & 0x5555555555555555ULL;
    v = (v & 0x3333333333333333ULL) + (v >> 2 & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int(v * 0x0101010101010101ULL >> 56);
}

// The candidate and the parked one, in their slots.
static inline Candidate &Cand(Decoder &d) {
    return d.slots[d.candslot];
}
static inline const Candidate &Cand(const Decoder &d) {
    return d.slots[d.candslot];
}
static inline Candidate &Parked(Decoder &d) {
    return d.slots[d.candslot ^ 1];
}
static inline const Candidate &Parked(const Decoder &d) {
    return d.slots[d.candslot ^ 1];
}

// A demodulator follows a leader or reads: its edges are judged.
static inline bool Following(const Demod &m) {
    return m.state == Leader || m.state == Reading;
}

static inline double CumAt(const Decoder &d, int64_t i) {
    return d.cum[i & (RingLen - 1)];
}

// std::floor and std::ceil to a whole sample without a library call
// (times stay far inside the range of int64_t).
static inline int64_t Floor(double t) {
    const int64_t i = int64_t(t);
    return i - (double(i) > t);
}
static inline int64_t Ceil(double t) {
    const int64_t i = int64_t(t);
    return i + (double(i) < t);
}

// Sum of the working samples before time t (t may be fractional).
static inline double Cum(const Decoder &d, double t) {
    // Floor(t), keeping the whole sample as a double too (exactly: times
    // are far below 2^53), so that it is converted once.
    int64_t i = int64_t(t);
    double at = double(i);
    if (at > t) {
        i--;
        at -= 1;
    }
    const double a = CumAt(d, i);
    return a + (t - at) * (CumAt(d, i + 1) - a);
}

// What clipping may have changed in the working samples of (a, b): more
// than any edge when more were cut there than are remembered.
static inline double CutWithin(const Decoder &d, double a, double b) {
    const int64_t from = Floor(a), to = Ceil(b);
    double sum = 0;
    for (int64_t k = d.cuts - 1; k >= 0; k--) {
        const int64_t at = d.cutat[k & (CutRing - 1)];
        if (at < from) return sum;
        if (k < d.cuts - CutRing) return 1e300;
        if (at <= to) sum += d.cutby[k & (CutRing - 1)];
    }
    return sum;
}

// Mean level just after t minus just before, over windows of w samples
// (times w): positive for a rise.
static inline double Edge(const Decoder &d, double t, double w) {
    return Cum(d, t + w) - 2 * Cum(d, t) + Cum(d, t - w);
}

static inline double Seconds(const Decoder &d, double t) {
    return t / d.rate;
}

// The front end (frontend.cpp).
void StartFrontEnd(Decoder &d, int rate);
void FlushFrontEnd(Decoder &d);

// The chain (decoder.cpp): what follows a working sample in the sums.
void Heed(Decoder &d);

// The leader finder (leader.cpp).
void StartLeaderFinder(Decoder &d);
void WatchLeaders(Decoder &d); // the edges of the newest working sample

// The demodulators (demod.cpp).
void StartDemods(Decoder &d);
void ResetDemod(Demod &m);
void StartLeader(Demod &m, double at, double gap);
void LeaderEdge(Decoder &d, Demod &m);
void ReadBit(Decoder &d, Demod &m);
void Schedule(Decoder &d, Demod &m);
double ByteStart(const ImageReading &r, size_t n);
void EndAt(ImageReading &r, size_t len);
size_t BytesBefore(const ImageReading &r, double t);
void EndBefore(ImageReading &r, double t);
size_t BytesEndedBy(const ImageReading &r, double t);
void CopyDemod(Demod &to, const Demod &m);
void Reframe(ImageReading &r, size_t from, bool turn);
void Lose(Demod &m);
double LeaderBegan(const Decoder &d, const Demod &m);
bool SignalGoesOn(const Decoder &d, const Demod &m, double end);
// Its faint run is the signal at a lower level, not hiss or silence.
bool SteadilyFaint(const ImageReading &r);
// It reads hiss alone, its typical strength sunk to the hiss's.
bool Drowned(const Demod &m);

// Each bit's chance (chances.cpp).
void Chances(const ImageReading &r, size_t len, float *p);

// The arbiter (arbiter.cpp).
void Arbitrate(Decoder &d, bool end);
bool ShadowsHeld(const Decoder &d);
void EndShadow(Decoder &d, int i);
