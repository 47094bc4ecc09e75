// The front end: the input averaged down to the working rate, clipped to a
// few times its running level, and kept as running sums.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The working rate: the input's averaged down by a whole factor to at
// least this and below twice it (4.5 samples to the half-cell at twice
// the speed, a third of the cost of 44.1 kHz); an input below it (8 to
// 12 kHz) is worked at its own rate.
constexpr int WorkRate = 12000;
// Each working sample is clipped to this many times the mean deviation
// from the running mean: a square wave keeps its edges where they are,
// a pop or a click of a few ms can no longer blind the followers. The
// clipper looks ahead: where most of the next ClickMs is over the limit,
// a signal has begun and the limit opens to it at once.
constexpr double ClipLevels = 4;
constexpr double LevelMs = 5, DcMs = 20; // time constants of both followers
constexpr double LevelFloor = 1e-4;      // of full scale, per input sample
constexpr double ClickMs = 10;
constexpr int FollowEvery = 8;     // working samples
constexpr double SignalOver = 0.6; // of the look-ahead over the limit: a signal
static_assert(ClickMs / 1000 * 2 * WorkRate < ClipLine, "the look-ahead fits its line");
// Below this a count or a level adds nothing to any sample or limit it
// meets (samples are floats, limits at least LevelFloor): it is set to 0
// rather than left to decay into the slow subnormal range.
constexpr double Negligible = 0x1p-54;

void StartFrontEnd(Decoder &d, int rate) {
    d.decim = std::max(1, rate / WorkRate);
    d.rate = double(rate) / d.decim;
    d.acc = 0;
    d.accn = 0;
    Clipper &c = d.clip;
    c.dc = c.level = 0;
    c.dck = FollowEvery / (DcMs / 1000 * d.rate);
    c.levelk = FollowEvery / (LevelMs / 1000 * d.rate);
    c.sumy = c.sumdev = 0;
    c.followed = 0;
    c.taken = 0;
    c.hold = int(std::lround(ClickMs / 1000 * d.rate));
    c.signal = SignalOver * c.hold;
    c.leak = 1.0 / c.hold;
    c.floor = LevelFloor * d.decim;
    c.lim = c.floor;
    c.overs = 0;
    d.n = 0;
    std::fill(d.cum, d.cum + RingLen, 0.0);
}

// The clipper's and the sums' running values, held in registers over a
// block of samples and put back in the decoder at its end; the rest of
// the chain reads only the sums and the count of working samples.
struct Running {
    double dc, level, lim, sumy, sumdev, overs;
    int followed;
    int64_t taken;
    double sum; // of the working samples so far: cum at n
    int64_t n;
    double dck, levelk, signal, leak, floor; // the clipper's gains and limits
    int hold;
};

static inline void Load(const Decoder &d, Running &w) {
    const Clipper &c = d.clip;
    w = Running{c.dc,  c.level, c.lim,  c.sumy,   c.sumdev, c.overs,
                c.followed, c.taken, d.cum[d.n & (RingLen - 1)], d.n,
                c.dck, c.levelk, c.signal, c.leak, c.floor, c.hold};
}

static inline void Store(Decoder &d, const Running &w) {
    Clipper &c = d.clip;
    c.dc = w.dc;
    c.level = w.level;
    c.lim = w.lim;
    c.sumy = w.sumy;
    c.sumdev = w.sumdev;
    c.overs = w.overs;
    c.followed = w.followed;
    c.taken = w.taken;
    d.n = w.n;
}

// Takes the next working sample into the clipper's line; true when the
// oldest one comes out, clipped, in `y`.
static inline bool Clip(Decoder &d, Running &w, double x, double &y) {
    double *line = d.clip.line;
    const int64_t k = w.taken++;
    const int i = int(k & (ClipLine - 1)), out = int((k - w.hold + 1) & (ClipLine - 1));
    // How much of the look-ahead is over the limit, as a leaky count.
    line[i] = x;
    w.overs += (std::fabs(x - w.dc) > w.lim) - w.overs * w.leak;
    // Left alone it decays into the subnormal range, where every step
    // takes the processor's slow path; what is flushed would vanish the
    // moment a sample is over, and it is never near the signal's count.
    if (w.overs < Negligible) w.overs = 0;
    if (w.overs >= w.signal) {
        // The signal's peak, less the loudest quarter of the look-ahead: a
        // pop or an impossible sample among the first must not become the
        // level the signal is then measured by.
        static double dev[ClipLine];
        int m = 0;
        for (int64_t j = std::max<int64_t>(0, k - w.hold + 1); j <= k; j++)
            dev[m++] = std::fabs(line[j & (ClipLine - 1)] - w.dc);
        const int at = m - 1 - m / 4;
        std::nth_element(dev, dev + at, dev + m);
        w.level = std::max(w.level, dev[at] / ClipLevels);
        w.lim = ClipLevels * w.level + w.floor;
    }
    if (k < w.hold - 1) return false;
    y = w.dc + std::clamp(line[out] - w.dc, -w.lim, w.lim);
    // The followers move a few samples at a time, so that no sample waits
    // for the last one's result.
    w.sumy += y;
    w.sumdev += std::fabs(y - w.dc);
    if (++w.followed == FollowEvery) {
        w.dc += (w.sumy / FollowEvery - w.dc) * w.dck;
        w.level += (w.sumdev / FollowEvery - w.level) * w.levelk;
        // After digital silence both decay towards 0 (see Faded).
        if (std::fabs(w.dc) < Faded) w.dc = 0;
        if (w.level < Faded) w.level = 0;
        w.lim = ClipLevels * w.level + w.floor;
        w.sumy = w.sumdev = 0;
        w.followed = 0;
    }
    return true;
}

// A working sample into the running sums. Most go no further: edges are
// judged a few times a bit, and the leader finder rests while a program
// is read.
static void Rebase(Decoder &d, Running &w) {
    // Only differences of the sums are ever used.
    const double base = w.sum;
    for (double &c : d.cum) c -= base;
    w.sum = d.cum[w.n & (RingLen - 1)];
}

static inline void Sum(Decoder &d, Running &w, double y) {
    w.sum += y;
    d.cum[(w.n + 1) & (RingLen - 1)] = w.sum;
    w.n++;
    if ((w.n & (RebaseEvery - 1)) == 0) Rebase(d, w);
    if (d.watching || w.n >= d.nextdue) {
        d.n = w.n;
        Heed(d);
    }
}

// No sample of x[0, n) needs taming: each is a number within MaxLevel.
static bool Tame(const float *x, size_t n) {
    // By their bits: a float's magnitude orders as an integer, and a NaN
    // lies above infinity; this way the test runs on many at once.
    uint32_t most;
    std::memcpy(&most, &MaxLevel, sizeof most);
    uint32_t wild = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, &x[i], sizeof v);
        wild |= (v & 0x7FFFFFFF) > most;
    }
    return wild == 0;
}

// Working samples of `decim` tame input samples each, `n` of them.
template <int Decim>
static inline void TakeWhole(Decoder &d, Running &w, const float *x, size_t n, int decim) {
    const size_t k = Decim > 0 ? size_t(Decim) : size_t(decim);
    for (size_t i = 0; i < n; i++, x += k) {
        double sum = 0; // added in the order the samples come, as ever
        for (size_t j = 0; j < k; j++) sum += x[j];
        double y;
        if (Clip(d, w, sum, y)) Sum(d, w, y);
    }
}

void FeedDecoder(Decoder &d, const float *x, size_t n) {
    Running w;
    Load(d, w);
    double acc = d.acc;
    int accn = d.accn;
    const int decim = d.decim;
    for (size_t i = 0; i < n;) {
        // Whole working samples of tame input, as most input is, without
        // a test on each sample (and with the common factors unrolled).
        const size_t whole = accn == 0 ? (n - i) / size_t(decim) : 0, len = whole * size_t(decim);
        const bool tame = whole > 0 && Tame(x + i, len);
        if (tame) {
            if (decim == 1)
                TakeWhole<1>(d, w, x + i, whole, decim);
            else if (decim == 3)
                TakeWhole<3>(d, w, x + i, whole, decim);
            else if (decim == 4)
                TakeWhole<4>(d, w, x + i, whole, decim);
            else
                TakeWhole<0>(d, w, x + i, whole, decim);
            i += len;
            continue;
        }
        // One sample at a time: the wild ones, and those of a working
        // sample split between two blocks (to its end).
        const size_t end = whole > 0 ? i + len : std::min(n, i + size_t(decim - accn));
        for (; i < end; i++) {
            // What no sound card makes must not poison the running sums.
            float v = x[i];
            if (!(std::fabs(v) <= MaxLevel)) v = std::isnan(v) ? 0.0f : std::copysign(MaxLevel, v);
            acc += v;
            // The sum, not the mean: every decision is a ratio of levels.
            if (++accn < decim) continue;
            double y;
            if (Clip(d, w, acc, y)) Sum(d, w, y);
            acc = 0;
            accn = 0;
        }
    }
    d.acc = acc;
    d.accn = accn;
    Store(d, w);
}

void FlushFrontEnd(Decoder &d) {
    // What the clipper still holds, pushed out by as much silence at the
    // running mean (the oldest sample leaves first).
    Running w;
    Load(d, w);
    for (double y, left = w.hold - 1; left > 0; left--)
        if (Clip(d, w, w.dc, y)) Sum(d, w, y);
    Store(d, w);
}
