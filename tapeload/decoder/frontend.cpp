// The front end: the input averaged down to the working rate, clipped to a
// few times its running level, and kept as running sums.
#include "stages.h"

#include <algorithm>
#include <cmath>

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

// Takes the next working sample into the clipper's line; true when the
// oldest one comes out, clipped, in `y`.
bool Clip(Decoder &d, double x, double &y) {
    const int64_t k = d.clip.taken++;
    const int i = int(k & (ClipLine - 1)), out = int((k - d.clip.hold + 1) & (ClipLine - 1));
    // How much of the look-ahead is over the limit, as a leaky count.
    d.clip.line[i] = x;
    d.clip.overs += (std::fabs(x - d.clip.dc) > d.clip.lim) - d.clip.overs * d.clip.leak;
    // Left alone it decays into the subnormal range, where every step
    // takes the processor's slow path; what is flushed would vanish the
    // moment a sample is over, and it is never near the signal's count.
    if (d.clip.overs < Negligible) d.clip.overs = 0;
    if (d.clip.overs >= d.clip.signal) {
        // The signal's peak, less the loudest quarter of the look-ahead: a
        // pop or an impossible sample among the first must not become the
        // level the signal is then measured by.
        static double dev[ClipLine];
        int m = 0;
        for (int64_t j = std::max<int64_t>(0, k - d.clip.hold + 1); j <= k; j++)
            dev[m++] = std::fabs(d.clip.line[j & (ClipLine - 1)] - d.clip.dc);
        const int at = m - 1 - m / 4;
        std::nth_element(dev, dev + at, dev + m);
        d.clip.level = std::max(d.clip.level, dev[at] / ClipLevels);
        d.clip.lim = ClipLevels * d.clip.level + d.clip.floor;
    }
    if (k < d.clip.hold - 1) return false;
    y = d.clip.dc + std::clamp(d.clip.line[out] - d.clip.dc, -d.clip.lim, d.clip.lim);
    // The followers move a few samples at a time, so that no sample waits
    // for the last one's result.
    d.clip.sumy += y;
    d.clip.sumdev += std::fabs(y - d.clip.dc);
    if (++d.clip.followed == FollowEvery) {
        d.clip.dc += (d.clip.sumy / FollowEvery - d.clip.dc) * d.clip.dck;
        d.clip.level += (d.clip.sumdev / FollowEvery - d.clip.level) * d.clip.levelk;
        // After digital silence both decay towards 0 (see Faded).
        if (std::fabs(d.clip.dc) < Faded) d.clip.dc = 0;
        if (d.clip.level < Faded) d.clip.level = 0;
        d.clip.lim = ClipLevels * d.clip.level + d.clip.floor;
        d.clip.sumy = d.clip.sumdev = 0;
        d.clip.followed = 0;
    }
    return true;
}
