// The front end: the input averaged down to the working rate, rid of
// mains hum once it is found, clipped to a few times its running level,
// and kept as running sums.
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
// A sample this many times the limit is taken for a click's.
constexpr double ClickOver = 2;
constexpr double LevelMs = 5, DcMs = 20; // time constants of both followers
constexpr double LevelFloor = 1e-4;      // of full scale, per input sample
constexpr double ClickMs = 10;
constexpr int FollowEvery = 8;     // working samples
constexpr double SignalOver = 0.6; // of the look-ahead over the limit: a signal
static_assert(ClickMs / 1000 * 2 * WorkRate < ClipLine, "the look-ahead fits its line");
// Mains hum (50 or 60 Hz and its harmonics) changes the level so fast
// that at ten times the signal's power it turns edges. Where HumBlocks
// tenths of a second in a row hold one of them at more than HumFound of
// the mean level, and at HumPeak times what the frequencies beside it
// hold (a step, a click or the signal's own slow parts are spread over
// all four), it is notched from then on, at that frequency and its next
// harmonics, each notch HumWidth wide (the signal has little of its power
// below 300 Hz). In a tenth of a second each frequency makes whole
// periods: none leaks into another's measure.
constexpr double HumFound = 0.3, HumPeak = 4;
constexpr int HumBlocks = 3;
constexpr double HumWidth = 8; // Hz
constexpr double HumBlockSeconds = 0.1;
constexpr double HumBin[HumBins] = {50, 60, 40, 70}; // the mains first
constexpr double Pi = 3.14159265358979323846;
// The strengths are measured on sums of this many working samples (at
// least 1 kHz), whose nulls fall where anything would fold onto them.
constexpr int HumEvery = 8;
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
    Hum &h = d.hum;
    for (int f = 0; f < HumBins; f++) {
        h.coef[f] = 2 * std::cos(2 * Pi * HumBin[f] * HumEvery / d.rate);
        h.s1[f] = h.s2[f] = 0;
    }
    h.seen[0] = h.seen[1] = 0;
    h.absum = h.part = 0;
    h.parts = h.n = 0;
    h.block = int(std::lround(HumBlockSeconds * d.rate / HumEvery));
    h.on = 0;
    d.n = 0;
    std::fill(d.cum, d.cum + RingLen, 0.0);
    d.cuts = 0;
}

// The samples go through the front end a block at a time, stage by
// stage, each stage a loop of its own: a loop that calls nothing keeps
// its running values in registers.
constexpr size_t WorkBlock = 512; // working samples

// The input averaged to working samples: each the sum, not the mean, of
// `decim` input samples (every decision is a ratio of levels), in the
// order they come. Takes at most WorkBlock working samples' worth of
// `x`; returns the input samples taken and puts the working samples made
// into `work`, their count into `made`. A working sample split between
// two calls is carried in the decoder.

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

template <int Decim>
static inline void SumWhole(const float *x, size_t n, int decim, double *work) {
    const size_t k = Decim > 0 ? size_t(Decim) : size_t(decim);
    for (size_t i = 0; i < n; i++, x += k) {
        double sum = 0;
        for (size_t j = 0; j < k; j++) sum += x[j];
        work[i] = sum;
    }
}

static size_t Average(Decoder &d, const float *x, size_t n, double *work, size_t &made) {
    const size_t decim = size_t(d.decim);
    size_t span;
    if (d.accn == 0) {
        const size_t whole = std::min(n / decim, WorkBlock), len = whole * decim;
        if (whole > 0 && Tame(x, len)) {
            if (decim == 1)
                SumWhole<1>(x, whole, d.decim, work);
            else if (decim == 3)
                SumWhole<3>(x, whole, d.decim, work);
            else if (decim == 4)
                SumWhole<4>(x, whole, d.decim, work);
            else
                SumWhole<0>(x, whole, d.decim, work);
            made = whole;
            return len;
        }
        span = whole > 0 ? len : n; // a block with a wild sample, or the last few
    } else {
        span = std::min(n, decim - size_t(d.accn)); // the rest of a split one
    }
    // One sample at a time.
    size_t m = 0;
    for (size_t i = 0; i < span; i++) {
        // What no sound card makes must not poison the running sums.
        float v = x[i];
        if (!(std::fabs(v) <= MaxLevel)) v = std::isnan(v) ? 0.0f : std::copysign(MaxLevel, v);
        d.acc += v;
        if (++d.accn < d.decim) continue;
        work[m++] = d.acc;
        d.acc = 0;
        d.accn = 0;
    }
    made = m;
    return span;
}

// Notches at `f` and its next harmonics, from now on.
static void NotchHum(Decoder &d, double f) {
    Hum &h = d.hum;
    const double r = 1 - Pi * HumWidth / d.rate;
    h.on = int(f);
    h.a2 = r * r;
    for (int k = 0; k < HumNotches; k++) {
        const double c = std::cos(2 * Pi * f * (k + 1) / d.rate);
        h.b1[k] = -2 * c;
        h.a1[k] = -2 * r * c;
        h.z1[k] = h.z2[k] = 0;
    }
}

// The working samples measured for hum and, once it is found, rid of it.
static void TakeHum(Decoder &d, double *work, size_t m) {
    Hum &h = d.hum;
    if (h.on == 0) {
        for (size_t i = 0; i < m;) {
            // The rest of the sum being made, in one loop.
            const size_t take = std::min(m - i, size_t(HumEvery - h.parts));
            double part = h.part, absum = h.absum;
            for (size_t k = i; k < i + take; k++) {
                part += work[k];
                absum += std::fabs(work[k]);
            }
            h.part = part;
            h.absum = absum;
            h.parts += int(take);
            i += take;
            if (h.parts < HumEvery) break;
            const double x = h.part;
            h.part = 0;
            h.parts = 0;
            for (int f = 0; f < HumBins; f++) {
                const double s0 = x + h.coef[f] * h.s1[f] - h.s2[f];
                h.s2[f] = h.s1[f];
                h.s1[f] = s0;
            }
            if (++h.n < h.block) continue;
            // Each frequency's strength, as an amplitude.
            double a[HumBins];
            for (int f = 0; f < HumBins; f++) {
                const double p =
                    h.s1[f] * h.s1[f] + h.s2[f] * h.s2[f] - h.coef[f] * h.s1[f] * h.s2[f];
                a[f] = 2 * std::sqrt(std::max(p, 0.0)) / h.n;
                h.s1[f] = h.s2[f] = 0;
            }
            int found = 0;
            for (int f = 0; f < 2; f++) {
                double beside = 0;
                for (int g = 0; g < HumBins; g++)
                    if (g != f) beside = std::max(beside, a[g]);
                const bool held = a[f] > HumFound * h.absum / h.n && a[f] > HumPeak * beside;
                h.seen[f] = held ? h.seen[f] + 1 : 0;
                if (h.seen[f] >= HumBlocks) found = int(HumBin[f]);
            }
            h.absum = 0;
            h.n = 0;
            if (found > 0) {
                NotchHum(d, found);
                work += i;
                m -= i;
                break;
            }
        }
        if (h.on == 0) return;
    }
    for (int k = 0; k < HumNotches; k++) {
        const double b1 = h.b1[k], a1 = h.a1[k], a2 = h.a2;
        double z1 = h.z1[k], z2 = h.z2[k];
        for (size_t i = 0; i < m; i++) {
            const double x = work[i], y = x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = x - a2 * y;
            work[i] = y;
        }
        // After digital silence the state decays towards the slow subnormals.
        h.z1[k] = std::fabs(z1) < Negligible ? 0 : z1;
        h.z2[k] = std::fabs(z2) < Negligible ? 0 : z2;
    }
}

// Each working sample into the clipper's line; those that come out of it,
// clipped, into `y` (the first to be working sample d.n), and those cut
// into the decoder's record. Returns how many came out.
static size_t Clip(Decoder &d, const double *work, size_t m, double *y) {
    Clipper &c = d.clip;
    double *line = c.line;
    double dc = c.dc, level = c.level, lim = c.lim, sumy = c.sumy, sumdev = c.sumdev;
    double overs = c.overs;
    double click = ClickOver * lim; // a sample beyond is taken for a click's
    int followed = c.followed;
    int64_t taken = c.taken;
    const double signal = c.signal, leak = c.leak;
    const int hold = c.hold;
    size_t out = 0;
    for (size_t i = 0; i < m; i++) {
        const double x = work[i];
        const int64_t k = taken++;
        // How much of the look-ahead is over the limit, as a leaky count.
        line[k & (ClipLine - 1)] = x;
        const bool over = std::fabs(x - dc) > lim;
        // At 0 with no sample over it stays 0 (0 - 0 * leak is 0): on most
        // samples the count's chain of arithmetic, one sample waiting for
        // the last, is skipped.
        if (over || overs != 0) {
            overs += over - overs * leak;
            // Left alone it decays into the subnormal range, where every
            // step takes the processor's slow path; what is flushed would
            // vanish the moment a sample is over, and it is never near the
            // signal's.
            if (overs < Negligible) overs = 0;
        }
        if (overs >= signal) {
            // The signal's peak, less the loudest quarter of the
            // look-ahead: a pop or an impossible sample among the first
            // must not become the level the signal is then measured by.
            double dev[ClipLine];
            int n = 0;
            for (int64_t j = std::max<int64_t>(0, k - hold + 1); j <= k; j++)
                dev[n++] = std::fabs(line[j & (ClipLine - 1)] - dc);
            const int at = n - 1 - n / 4;
            std::nth_element(dev, dev + at, dev + n);
            level = std::max(level, dev[at] / ClipLevels);
            lim = ClipLevels * level + c.floor;
            click = ClickOver * lim;
        }
        if (k < hold - 1) continue;
        const double off = line[(k - hold + 1) & (ClipLine - 1)] - dc;
        const double v = dc + std::clamp(off, -lim, lim);
        // A sample far over the limit may be all click: what it was is
        // anywhere within the signal's level of the limit's other side. One
        // just over it is taken for a peak of the signal's own (a filtered
        // edge, hiss), whose cut is small beside its edge.
        if (std::fabs(off) > click) {
            const int64_t slot = d.cuts++ & (CutRing - 1);
            d.cutat[slot] = d.n + int64_t(out);
            d.cutby[slot] = float(lim + level);
        }
        y[out++] = v;
        // The followers move a few samples at a time, so that no sample
        // waits for the last one's result.
        sumy += v;
        sumdev += std::fabs(v - dc);
        if (++followed == FollowEvery) {
            dc += (sumy / FollowEvery - dc) * c.dck;
            level += (sumdev / FollowEvery - level) * c.levelk;
            // After digital silence both decay towards 0 (see Faded).
            if (std::fabs(dc) < Faded) dc = 0;
            if (level < Faded) level = 0;
            lim = ClipLevels * level + c.floor;
            click = ClickOver * lim;
            sumy = sumdev = 0;
            followed = 0;
        }
    }
    c.dc = dc;
    c.level = level;
    c.lim = lim;
    c.sumy = sumy;
    c.sumdev = sumdev;
    c.overs = overs;
    c.followed = followed;
    c.taken = taken;
    return out;
}

// The clipped samples into the running sums; at each one the rest of the
// chain must see (every one while the leader finder watches, else those
// an edge is due on), the chain takes it.
static void Sum(Decoder &d, const double *y, size_t k) {
    double *cum = d.cum;
    int64_t n = d.n;
    double sum = cum[n & (RingLen - 1)];
    for (size_t i = 0; i < k; i++) {
        sum += y[i];
        cum[(n + 1) & (RingLen - 1)] = sum;
        n++;
        if ((n & (RebaseEvery - 1)) == 0) {
            // Only differences of the sums are ever used.
            const double base = sum;
            for (int j = 0; j < RingLen; j++) cum[j] -= base;
            sum = cum[n & (RingLen - 1)];
        }
        if (d.watching || n >= d.nextdue) {
            d.n = n;
            Heed(d);
        }
    }
    d.n = n;
}

void FeedDecoder(Decoder &d, const float *x, size_t n) {
    double work[WorkBlock], y[WorkBlock];
    while (n > 0) {
        size_t made;
        const size_t taken = Average(d, x, n, work, made);
        x += taken;
        n -= taken;
        TakeHum(d, work, made);
        Sum(d, y, Clip(d, work, made, y));
    }
}

void FlushFrontEnd(Decoder &d) {
    // What the clipper still holds, pushed out by as much silence at the
    // running mean (the oldest sample leaves first).
    for (int left = d.clip.hold - 1; left > 0; left--) {
        const double x = d.clip.dc;
        double y;
        Sum(d, &y, Clip(d, &x, 1, &y));
    }
}
