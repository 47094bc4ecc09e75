// The leader finder: the edges at three scales, watched for the steady
// square wave of a leader, whose period it measures.
#include "stages.h"

#include <algorithm>
#include <cmath>

// The leader finder. Its scales in ms together cover half-bits from
// 0.375 ms (a deck running at twice the speed) to 1.5 ms (half the speed).
static const double ScaleMs[3] = {0.25, 0.5, 1.0};
constexpr double HumpOn = 0.4;  // of the peak envelope, starts a hump
constexpr double HumpOff = 0.2; // ends it
// The peak envelope halves in this time; with 30 ms, hiss at 4 dB hid 3
// leaders of 20.
constexpr double EnvelopeHalfMs = 170;
// A short steady run is enough for the demodulators to take a look: they
// judge the leader themselves (LeaderEdges below), so a false one costs a
// look, not a program. Under hiss a longer run is rare: a finder that
// waits for three times as many sees most leaders at the limit too late.
constexpr int LeaderHumps = 16;   // steady edges that make a leader
constexpr int LeaderVotes = 14;   // of their gaps and sign changes that must agree
constexpr int SteadyHumps = 12;   // that followed each other steadily, before the gaps are weighed
constexpr double GapSpread = 0.2; // a leader's gaps stay within this part of each other
// Where a program is open, a leader ends it only when the finder has seen
// it mostly steady for this many humps in a row (with 64 behind each):
// 128 bits, which data only gives where it is a leader itself.
constexpr int LongRunHumps = 192;
constexpr int LongRunSteady = 56; // of the 64

// ---- The leader finder.

void StartLeaderFinder(Decoder &d) {
    for (int i = 0; i < 3; i++) {
        Scale &s = d.scale[i];
        s.w = std::max(1.0, std::round(ScaleMs[i] * d.rate / 1000));
        s.env = 0;
        s.hump = 0;
        s.n = 0;
        s.runstart = 0;
        s.lastgap = 0;
        s.steady = 0;
        s.longrun = 0;
    }
    d.leader.seen = false;
    d.decay = std::pow(0.5, 1 / (EnvelopeHalfMs / 1000 * d.rate));
}

// How far a leader's gap may stray: humps fall on whole samples, which at
// a low rate and a fast deck is more than the wow.
static double Spread(double gap) {
    return std::max(GapSpread * gap, 1.5);
}

// Tells the arbiter of a leader; a long one outweighs a short one seen in
// the same working sample.
static void SeeLeader(Decoder &d, const Scale &s, double gap) {
    const bool longrun = s.longrun >= LongRunHumps;
    if (d.leader.seen && (d.leader.longrun || !longrun)) return;
    d.leader.seen = true;
    d.leader.longrun = longrun;
    d.leader.from = s.runstart;
    d.leader.at = s.at[(s.n - 1) & 63];
    d.leader.gap = gap;
}

// Whether the gaps between a run's humps are a leader's, and its gap:
// the humps fall on whole samples; the mean of the steady gaps keeps the
// fraction that the median loses.
static bool Steady(const Decoder &d, const double *gaps, double *sorted, double &gap) {
    std::nth_element(sorted, sorted + LeaderHumps / 2, sorted + LeaderHumps);
    const double med = sorted[LeaderHumps / 2];
    if (med < MinHalfMs / 1000 * d.rate || med > MaxHalfMs / 1000 * d.rate) return false;
    int close = 0;
    double sum = 0;
    for (int k = 0; k < LeaderHumps; k++)
        if (std::fabs(gaps[k] - med) < Spread(med)) {
            close++;
            sum += gaps[k];
        }
    gap = close > 0 ? sum / close : 0;
    return close >= LeaderVotes;
}

static void Hump(Decoder &d, Scale &s, double at, int sg) {
    // After a pause longer than any bit the signal begins anew: a short
    // run before it (a program's closing byte) is no part of a leader.
    if (s.n > 0 && at - s.at[(s.n - 1) & 63] > 2 * MaxHalfMs / 1000 * d.rate) s.n = 0;
    const int i = s.n & 63;
    if (s.n > 0) {
        const int p = (s.n - 1) & 63;
        const double gap = at - s.at[p];
        // Steady where the gap is the last one's, or the one's before it:
        // a wave clipped on one side after a filter keeps its cells, but
        // its rises and falls move towards its fuller half, so that the
        // gaps take turns.
        bool steady = s.lastgap > 0 && std::fabs(gap - s.lastgap) < Spread(s.lastgap);
        if (!steady && s.n > 2) {
            const double before = s.at[(s.n - 2) & 63] - s.at[(s.n - 3) & 63];
            steady = std::fabs(gap - before) < Spread(before);
        }
        steady = steady && s.sg[p] != sg;
        if (!steady) s.runstart = s.at[p];
        s.steady = s.steady << 1 | steady;
        s.lastgap = gap;
    } else {
        s.runstart = at;
    }
    s.at[i] = at;
    s.sg[i] = sg;
    s.n++;
    const bool mostly = s.n > 64 && Ones(s.steady) >= LongRunSteady;
    s.longrun = mostly ? s.longrun + 1 : 0;
    // Most humps are not a leader's; their gaps are weighed only when they
    // have mostly followed each other steadily.
    if (s.n <= LeaderHumps || Ones(s.steady & ((1ull << LeaderHumps) - 1)) < SteadyHumps) return;
    double gaps[LeaderHumps], sorted[LeaderHumps];
    int turns = 0;
    for (int k = 0; k < LeaderHumps; k++) {
        const int a = (s.n - 1 - k) & 63, b = (s.n - 2 - k) & 63;
        gaps[k] = sorted[k] = s.at[a] - s.at[b];
        turns += s.sg[a] != s.sg[b];
    }
    if (turns < LeaderVotes) return;
    double gap;
    if (!Steady(d, gaps, sorted, gap)) {
        // Half the cells, where rises and falls are not evenly apart.
        for (int k = 0; k < LeaderHumps; k++) {
            const int a = (s.n - 1 - k) & 63, c = (s.n - 3 - k) & 63;
            gaps[k] = sorted[k] = (s.at[a] - s.at[c]) / 2;
        }
        if (!Steady(d, gaps, sorted, gap)) return;
    }
    SeeLeader(d, s, gap);
}

static inline void Watch(Decoder &d, Scale &s, int64_t n, double decay) {
    const int64_t w = int64_t(s.w), t = n - w - 1;
    if (t - w < 0) return;
    const double e = CumAt(d, t + w) - 2 * CumAt(d, t) + CumAt(d, t - w);
    const double a = std::fabs(e);
    s.env = std::max(a, s.env * decay);
    // Between humps, an envelope this faint gives way to the least a hump
    // must have anyway.
    if (s.hump == 0 && s.env < Faded) s.env = 0;
    const int sg = e > 0 ? 1 : -1;
    if (s.hump != 0) {
        if (sg == s.hump && a > s.humpmax) {
            s.humpmax = a;
            s.humpat = double(t);
        } else if (sg != s.hump || a < HumpOff * s.env) {
            Hump(d, s, s.humpat, s.hump);
            s.hump = 0;
        }
    }
    if (s.hump == 0 && a > HumpOn * s.env && a > 1e-9 * s.w) {
        s.hump = sg;
        s.humpmax = a;
        s.humpat = double(t);
    }
}

void WatchLeaders(Decoder &d) {
    const int64_t n = d.n;
    const double decay = d.decay;
    for (Scale &s : d.scale) Watch(d, s, n, decay);
}
