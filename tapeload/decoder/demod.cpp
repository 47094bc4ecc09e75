// The demodulators: each locks a bit clock onto a leader, finds the sync
// byte and reads the image, judging its own edges; it reports by its state.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// The demodulators: an edge window, as a fraction of the half-bit, and
// the gains of the second-order timing-recovery loop (phase and period)
// per bit. The whole half-cell is the matched filter of a clean square
// wave; under hiss it wants a slow clock, since each sample the clock is
// off costs the window a third of its margin, while wow and flutter want
// a fast one. The shorter windows still see the jump that a high-pass (a
// tape head's differentiation) keeps at each edge once the levels between
// have decayed. No one clock serves both hiss and flutter (bench/sweep
// shows it), so both run; at the limit of hiss the clock's own jitter
// costs bits, and the slowest clock, which reads there about as well as a
// detector given the true timing but loses more locks alone, runs beside
// them.
struct Variant {
    double frac, alpha, beta;
};
static const Variant Variants[Demods] = {
    {1.0, 0.1, 0.002}, {1.0, 0.5, 0.1}, {0.5, 0.5, 0.1}, {0.25, 0.5, 0.1}, {1.0, 0.03, 0.0004}};

// Locking onto the leader and finding the sync byte.
constexpr double AlphaEdge = 0.3, BetaEdge = 0.03; // clock gains per edge while catching it
constexpr int CatchEdges = 64;
constexpr int PolarityEdges = 16; // edges that vote on the leader's polarity
constexpr int MaxWeakEdges = 12;  // of the last 32 edges: the leader is gone
// A sync byte counts only after a leader: of the 236 edges (118 bits)
// before it, this many strong and each a leader's (seven in eight). With
// the 9 bits or so the leader finder takes to see a leader, a capture
// that begins 128 bits before the sync is read. Random data stays far
// below seven in eight and text never starts a leader search; 15 zero
// bytes in a row are a leader, wherever they are.
constexpr int LeaderEdges = 236;
constexpr int LeaderFirm = 207;
static_assert(LeaderEdges + 16 < LeaderRing, "the sync's edges and the leader's fit");
constexpr uint8_t SyncByte = 0xE6;

// Reading the image.
// A bit's outer level is off by more than this many of its pattern's mean
// deviations: a step lies there (under hiss alone, about 1 in 10^9). The
// pattern's spread is its own after OuterSeen bits of it, then follows
// over OuterSettle more.
constexpr double OuterHit = 8;
// Of those deviations, what hiss may put in the outer level of a bit hit:
// the step is taken as the rest. Taken larger, a step's bit is left firm
// and a mend can go wrong at steps of two or three times the peak.
constexpr double OuterHiss = 4;
constexpr int OuterSeen = 8, OuterSettle = 64;
// A cell's mean level is off by more than this many of its pattern's mean
// deviations, and by this part of an edge at the least, for a break; its
// samples stay within this many times the level a clean edge has.
constexpr double BreakHit = 8, BreakLeast = 0.05, BreakPeak = 2;
// The strengths of the two bits either side of a break are within this
// part of each other, and the typical strength there this part of the
// one over many bits.
constexpr double BreakLevel = 0.7;
// A pattern's outer level is learnt where the signal is at least this
// part of its typical level (within a dip it is scaled to the full one).
constexpr double OuterLearn = 0.5;

constexpr int HeaderWeakBits = 4; // of the 32 address bits: no program after all
constexpr int LostBits = 667;     // a second of faint bits: the signal is gone
constexpr int TrailWeakBits = 16; // a faint tail this long is not kept
// Faint this long, the next program may follow: a gap of 0.1 s reads as
// a little less, its edges being strong.
constexpr double GapSeconds = 0.075;

// How fast the typical edge strength follows the edges judged: while the
// clock is caught, the mean of every edge so far; then over about this
// many edges of the leader, bits read firmly, and faint bits (a fade is
// followed slowly, a dropout hardly).
constexpr double LeaderSettle = 16, TrackSettle = 32, FadeSettle = 512;
// The strengths kept for the verdict are of a typical strength that
// follows firm bits over about this many: the clock's own, over 32,
// moves with the hiss by 3 % at 2 dB (8 kHz), which spread the kept
// strengths as much as 0.3 dB less signal would.
constexpr double KeptSettle = 512;
// A leader's edges come twice a bit, so its clock takes half a variant's
// phase gain per edge and a quarter of its period gain (that gain acts
// once per edge on a period measured over twice as many).
constexpr double EdgesPerBit = 2;

void StartDemods(Decoder &d) {
    for (int i = 0; i < Demods; i++) {
        d.demod[i].frac = Variants[i].frac;
        d.demod[i].alpha = Variants[i].alpha;
        d.demod[i].beta = Variants[i].beta;
        // The memory for the largest program is taken now, so that the
        // decoder needs the same whatever the recording holds (but for the
        // hit marks, each set or cleared as its bit is read).
        ImageReading &r = d.demod[i].read;
        std::fill(r.image, r.image + MaxImage, uint8_t(0));
        std::fill(r.strength, r.strength + MaxImage * 8, uint8_t(0));
        std::fill(r.took, r.took + MaxImage, uint16_t(0));
        std::fill(r.faint, r.faint + MaxImage, uint8_t(0));
        ResetDemod(d.demod[i]);
        d.was[i] = Search;
    }
    ResetDemod(Cand(d).m);
    Cand(d).standing = Unchecked;
    Cand(d).run = Undecided;
    d.haveparked = false;
    d.over = Unjudged;
}

// The bit clock's one loop: an edge found `late` samples after the clock's
// time moves that time by `phase` of it and the half-bit by `period` of
// it; the typical strength moves towards the edge's, `a`, by 1/`settle`
// of the difference (never, for 0).
static void AdjustClock(Clock &c, double late, double phase, double period, double a,
                        double settle) {
    if (phase > 0) {
        c.t -= phase * late;
        c.half -= period * late;
    }
    if (settle > 0) c.ref += (a - c.ref) / settle;
}

// The demodulator's edge window, and how far before and after an edge the
// clock looks: within the edge's own peak, which the neighbouring edges
// of a leader narrow to half a half-bit.
static double Window(const Demod &m) {
    return std::max(m.frac * m.clock.half, 0.75);
}
static double Lead(const Demod &m, double w) {
    return std::max(std::min(w / 2, m.clock.half / 4), 0.5);
}

// Whether the signal goes on past `end`, the end of a program `m` read:
// the changes near its bits' places, after the 8 of a closing byte, are
// on average as strong as a signal's (a gap has none but hiss), its clock
// a quarter of a cell off or not. Past the end of the recording there is
// none; where the samples are no longer in, or not yet, it may.
bool SignalGoesOn(const Decoder &d, const Demod &m, double end) {
    const double half = m.clock.half, w = Window(m);
    double sum = 0;
    int n = 0;
    for (int k = 8; k < 14; k++) {
        const double t = end + half + 2 * half * k;
        if (t - half / 2 - w - 1 < double(d.n) - RingLen) continue;
        if (t + half / 2 + w + 1 >= double(d.n)) {
            if (!d.finished) break;
            n++;
            continue;
        }
        double most = 0;
        for (const double at : {t - half / 2, t, t + half / 2})
            most = std::max(most, std::fabs(Edge(d, at, w)));
        sum += most;
        n++;
    }
    return n < 4 || sum > n * StrongEdge * m.clock.ref;
}

// Where the square wave that `m`'s clock is on began: walking back from
// its last edge at its period, as far as each edge is there with the sign
// that alternates and half the strength of the latest (before a splice,
// or under a copy printed through, they are gone or far fainter); no
// further than the ring holds.
double LeaderBegan(const Decoder &d, const Demod &m) {
    const double w = Window(m), half = m.clock.half, last = m.clock.t - 2 * half;
    double ref = 0;
    for (int k = 0; k < 4; k++) ref += std::fabs(Edge(d, last - k * half, w)) / 4;
    int sign = Edge(d, last, w) > 0 ? 1 : -1;
    double from = last;
    for (double t = last - half; t - w - 1 >= double(d.n) - RingLen; t -= half) {
        sign = -sign;
        if (sign * Edge(d, t, w) < StrongEdge * ref) break;
        from = t;
    }
    return from;
}

// A clock that noise has pulled far outside any deck's speed has lost the
// signal (and one near 0 would judge the same edge forever).
static bool ClockSane(const Decoder &d, const Clock &c) {
    return c.half >= MinHalfMs / 2 / 1000 * d.rate && c.half <= MaxHalfMs * 2 / 1000 * d.rate;
}

void ResetDemod(Demod &m) {
    m.state = Search;
}

// The reading ends before its last byte; a faint tail is noise, not data.
void Lose(Demod &m) {
    if (m.read.weakrun >= TrailWeakBits) EndAt(m.read, m.read.runbyte);
    m.state = Done;
}

// The window of the next edge must be in the ring when it is judged.
void Schedule(Decoder &d, Demod &m) {
    if (!Following(m)) return;
    const double w = Window(m), reach = w + Lead(m, w);
    m.clock.due = Ceil(m.clock.t + reach) + 2;
    if (m.clock.t - reach >= double(d.n) - RingLen + 2) return;
    // The clock ran away behind the samples.
    if (m.state == Reading) {
        Lose(m);
        d.news = true;
    } else {
        ResetDemod(m);
    }
}

// The change at the demodulator's clock time, and how far the clock is
// late for it: the edge's peak is where the strength just before and just
// after are equal.
static double Judge(const Decoder &d, const Demod &m, double &late) {
    const double w = Window(m), dd = Lead(m, w), t = m.clock.t, ref = m.clock.ref;
    const double e = Edge(d, t, w), ee = Edge(d, t - dd, w), el = Edge(d, t + dd, w);
    late = ref > 0 ? std::clamp((std::fabs(ee) - std::fabs(el)) / ref * w / 2, -dd, dd) : 0;
    return e;
}

// The sync byte's edges must all be there, and stronger than the other
// lane's over the same edges: there, where a bit changes, there is no edge
// to read, only noise.
static bool SyncFirm(const SyncSearch &s, int lane) {
    float sum = 0, other = 0, least = s.strength[lane][0];
    for (int i = 0; i < 8; i++) {
        sum += s.strength[lane][i];
        other += s.strength[1 - lane][i];
        least = std::min(least, s.strength[lane][i]);
    }
    return least > SyncLeast && sum > 8 * SyncMean && sum > other;
}

void StartLeader(Demod &m, double at, double gap) {
    m.state = Leader;
    m.clock.half = gap;
    m.clock.t = at + gap;
    m.clock.ref = 0;
    SyncSearch &s = m.sync;
    s.count = 0;
    s.lanesign[0] = s.lanesign[1] = 0; // votes until the polarity is taken
    s.reg[0] = s.reg[1] = 0;
    s.weakhist = 0;
    s.steadyrun = 0;
}

static void StartReading(Demod &m, double at, int s0) {
    m.state = Reading;
    ImageReading &r = m.read;
    r.s0 = s0;
    r.sync = at;
    r.bits = 0;
    r.cur = 0;
    r.curfaint = r.curtail = 0;
    r.len = 0;
    r.end = r.faintfrom = at;
    r.weakrun = r.weakbits = r.headweak = 0;
    r.headref = m.clock.ref;
    r.faintsum = r.faintsq = 0;
    r.headstrength = 0;
    r.runbyte = 0;
    r.alike = 0;
    r.fainted = 0;
    r.sincefaint = 0;
    r.lastend = 0;
    r.gapped = false;
    r.level = r.last = 1;
    r.jitter = 0;
    r.drowned = false;
    r.steadybyte = 0;
    r.firmrun = 0;
    r.weakhead = false;
    r.keptref = m.clock.ref;
    for (int k = 0; k < 32; k++) {
        r.outmean[k] = r.outdev[k] = 0;
        r.outseen[k] = 0;
        r.meanmean[k] = r.meandev[k] = 0;
        r.meanseen[k] = 0;
    }
    r.breaks = 0;
}

static void MarkHit(ImageReading &r, size_t k, double added) {
    const Recent &b = r.recent[k & 7];
    r.hit[k / 8] |= uint8_t(0x80 >> (k % 8));
    r.strength[k] = StrengthCode(std::max(0.0, b.s - added) * b.kept);
}

// The pattern of bits k - 2 to k + 2 (a filter's or an echo's reach), bit
// k turned when `turn`, from the last bits read.
static int OuterPattern(const ImageReading &r, size_t k, bool turn) {
    return int(r.lately >> (r.latest - (k + 2)) & 31) ^ (turn ? 4 : 0);
}

// How far bit k's outer level is from what its pattern makes at the
// signal's level there (0 while the pattern is not known).
static double OuterOff(const ImageReading &r, size_t k, int pattern) {
    if (r.outseen[pattern] < OuterSeen) return 0;
    const Recent &b = r.recent[k & 7];
    return std::fabs(b.outer - b.gain * r.outmean[pattern]);
}

// The signal's level around bit k against the typical edge, from its
// neighbours' edges (two on each side, the middle two of them: a step at
// bit k's edge reaches none of them, and one faint by hiss is outvoted).
// A fade or a dropout scales the outer levels with the edges; a step
// moves them alone.
static double LevelAround(const ImageReading &r, size_t k) {
    double sum = 0, least = INFINITY, most = 0;
    for (const size_t i : {k - 2, k - 1, k + 1, k + 2}) {
        const Recent &b = r.recent[i & 7];
        const double s = b.s;
        sum += s;
        least = std::min(least, s);
        most = std::max(most, s);
    }
    return (sum - least - most) / 2;
}

// A level's mean and spread by its pattern: learnt where no step lies
// there and the signal is at its typical level (one division: it is done
// twice at every bit of every reading).
static void Learn(float &mean, float &dev, int &seen, double level, double gain) {
    if (gain < OuterLearn) return;
    const double off = std::fabs(level - gain * mean);
    if (seen >= OuterSeen && off > OuterHit * dev) return;
    const double pace = 1 / (gain * std::min(seen + 1, OuterSettle));
    mean = float(mean + (level - gain * mean) * pace);
    dev = float(dev + (off - dev) * gain * pace);
    seen++;
}

// Bit i's outer level (the second half-cell after its edge less the
// first before it) and its cell's mean level (as an edge of the same
// size would be: the polarity turned at the edge makes 1), now that it
// has passed, into the spreads of its pattern.
static void MeasureOuter(const Decoder &d, ImageReading &r, size_t i) {
    Recent &b = r.recent[i & 7];
    const double t = b.t, h = b.half, after = Cum(d, t + h), before = Cum(d, t - h);
    b.outer = r.s0 * ((Cum(d, t + 2 * h) - after) - (before - Cum(d, t - 2 * h))) / b.ref;
    b.mean = r.s0 * (after - before) * b.w / (b.ref * h);
    b.measured = true;
    b.gain = LevelAround(r, i);
    const int pattern = OuterPattern(r, i, false);
    Learn(r.outmean[pattern], r.outdev[pattern], r.outseen[pattern], b.outer, b.gain);
    Learn(r.meanmean[pattern], r.meandev[pattern], r.meanseen[pattern], b.mean, b.gain);
}

// How far bit k's cell mean is from what its pattern makes (INFINITY
// while the pattern is not known).
static double MeanOff(const ImageReading &r, size_t k, int pattern) {
    if (r.meanseen[pattern] < OuterSeen) return INFINITY;
    const Recent &b = r.recent[k & 7];
    return b.mean - b.gain * r.meanmean[pattern];
}

// Bit k, once the means of two neighbours each side are in: a break in
// the phase code where its cell's mean level is off as a turn of the
// polarity inside it leaves it, the signal at its level and never beyond
// it (a click goes far past it), and the neighbours' cells as they should
// be (a step shifts the mean of every cell after it).
static void JudgeBreak(const Decoder &d, ImageReading &r, size_t k) {
    const Recent &b = r.recent[k & 7];
    const int pattern = OuterPattern(r, k, false);
    // At the signal's typical level: in a dip, hiss weighs more.
    if (r.meanseen[pattern] < OuterSeen || b.gain < OuterLearn || b.kept < BreakLevel || b.cut > 0)
        return;
    const double signed_off = b.mean - b.gain * r.meanmean[pattern], off = std::fabs(signed_off);
    if (off <= BreakHit * r.meandev[pattern] || off < BreakLeast * b.gain) return;
    // The level the same on both sides (a dropout begins or ends within
    // a cell too), and the cells beside as they should be, and not all
    // off the same way (a step's tail through a DC block shifts every cell
    // after it, by as much as this one).
    double least = INFINITY, most = 0, along = 0;
    for (const size_t n : {k - 2, k - 1, k + 1, k + 2}) {
        const Recent &o = r.recent[n & 7];
        if (!o.measured || o.cut > 0) return;
        least = std::min(least, o.s);
        most = std::max(most, o.s);
        // The neighbour's pattern holds bit k: take it the way that fits.
        const int read = OuterPattern(r, n, false), turned = read ^ (1 << (n + 2 - k));
        const double a = MeanOff(r, n, read), t = MeanOff(r, n, turned);
        const double near = std::fabs(a) < std::fabs(t) ? a : t;
        if (std::fabs(near) > std::max(OuterHit * r.meandev[read], off / 2)) return;
        along += signed_off > 0 ? near : -near;
    }
    if (along > off / 2) return;
    if (least < BreakLevel * most || least < StrongEdge * b.gain) return;
    // The working samples of its cell: a clean edge of strength 1 over a
    // window w is a level of 1 / (2 w) either side.
    const double peak = BreakPeak * b.gain * b.ref / (2 * b.w);
    for (int64_t i = Floor(b.t - b.half); i < Ceil(b.t + b.half); i++)
        if (std::fabs(CumAt(d, i + 1) - CumAt(d, i)) > peak) return;
    if (r.breaks < MaxBreaks) {
        r.breakbit[r.breaks] = k;
        r.breakoff[r.breaks] = float(off / r.meandev[pattern]); // infinite where none is
    }
    r.breaks++;
}

// Bit k, once its neighbours' outer levels are in. A step of size S at
// tau from its edge (|tau| below a half-bit) puts its outer level off by
// S times the half-bit, the neighbour's on that side by S |tau|, and
// adds at most S (w - |tau|) to its edge: the neighbours' own offs (with
// bit k either way, in case it is the one read wrong) tell how far the
// step is from the edge, and so what it may have added.
static void JudgeOuter(ImageReading &r, size_t k) {
    const Recent &b = r.recent[k & 7];
    if (!b.measured || !r.recent[(k - 1) & 7].measured || !r.recent[(k + 1) & 7].measured) return;
    const int pattern = OuterPattern(r, k, false);
    const double off = OuterOff(r, k, pattern);
    if (r.outseen[pattern] < OuterSeen || off <= OuterHit * r.outdev[pattern]) return;
    double beside = 0;
    for (const size_t n : {k - 1, k + 1}) {
        // The neighbour's pattern holds bit k: take it the way that fits.
        const bool after = n > k;
        const int read = OuterPattern(r, n, false);
        const int turned = read ^ (after ? 8 : 2);
        double o = OuterOff(r, n, read);
        if (r.outseen[turned] >= OuterSeen) o = std::min(o, OuterOff(r, n, turned));
        beside = std::max(beside, o);
    }
    // What hiss puts there is weighed with the edge's own.
    const double size = (off - OuterHiss * r.outdev[pattern]) * b.w / b.half - beside;
    if (size <= 0) return;
    // A step towards the edge's own sign may have made it; one against it
    // only hid part of it (how much is too rough a guess to lean on).
    const bool towards = (b.outer > r.outmean[pattern]) == (r.s0 * b.e > 0);
    if (towards) MarkHit(r, k, b.cut + size);
}

void LeaderEdge(Decoder &d, Demod &m) {
    Clock &c = m.clock;
    SyncSearch &s = m.sync;
    // The first edge sets the typical strength.
    if (c.ref <= 0) c.ref = std::fabs(Edge(d, c.t, Window(m)));
    double delta;
    const double e = Judge(d, m, delta);
    const double a = std::fabs(e);
    const bool strong = a > StrongEdge * c.ref && a > 1e-12;
    const int lane = s.count & 1, sgn = e > 0 ? 1 : -1;
    if (s.count < PolarityEdges && strong) s.lanesign[lane] += sgn;
    if (s.count == PolarityEdges) {
        const int v = s.lanesign[0] - s.lanesign[1];
        s.lanesign[0] = v >= 0 ? 1 : -1;
        s.lanesign[1] = -s.lanesign[0];
    }
    const int bit = s.count > PolarityEdges && sgn != s.lanesign[lane];
    s.reg[lane] = uint8_t(s.reg[lane] << 1 | bit);
    // A leader reads as zeros. Taken from its first edges, while the clock
    // was still being caught (a demodulator started on the signal's very
    // first edges), the polarity can come out wrong; then it turns.
    if (s.reg[0] == 0xFF && s.reg[1] == 0xFF) {
        s.lanesign[0] = -s.lanesign[0];
        s.lanesign[1] = -s.lanesign[1];
        s.reg[0] = s.reg[1] = 0;
    }
    s.strength[lane][(s.count >> 1) & 7] = float(c.ref > 0 ? a / c.ref : 0);
    s.weakhist = s.weakhist << 1 | !strong;
    // The leader's steadiness over the edges before the last 16, which a
    // sync byte found now would occupy.
    s.steady[s.count & (LeaderRing - 1)] = strong && !bit;
    const int in = s.count - 16, out = in - LeaderEdges;
    if (in >= 0) s.steadyrun += s.steady[in & (LeaderRing - 1)];
    if (out >= 0) s.steadyrun -= s.steady[out & (LeaderRing - 1)];
    // While the clock is caught the typical strength is the mean of every
    // edge so far: one edge is a poor guess under hiss, and a guess too
    // high would hold every edge after it for weak.
    const bool catching = s.count < CatchEdges;
    if (catching) AdjustClock(c, 0, 0, 0, a, s.count + 2);
    if (a > SteerEdge * c.ref) {
        // Fast to catch the leader, then falling with the edges seen to
        // the variant's own pace, so the period is measured over the whole
        // leader instead of staying what the first edges made of it.
        const double k = double(CatchEdges) / (s.count + 1);
        if (catching)
            AdjustClock(c, delta, AlphaEdge, BetaEdge, a, 0);
        else
            AdjustClock(c, delta, std::max(m.alpha / EdgesPerBit, AlphaEdge * k),
                        std::max(m.beta / (EdgesPerBit * EdgesPerBit), BetaEdge * k * k), a,
                        LeaderSettle);
    }
    const double at = c.t;
    c.t += c.half;
    s.count++;
    const int weak = Ones(s.weakhist);
    if (s.count >= LeaderEdges + 16 && s.steadyrun >= LeaderFirm && s.reg[lane] == SyncByte &&
        SyncFirm(s, lane)) {
        c.t += c.half; // from the other lane's edge to the next boundary
        StartReading(m, at, s.lanesign[lane]);
        d.news = true;
    } else if (weak > MaxWeakEdges || !ClockSane(d, c)) {
        ResetDemod(m);
    }
}

// A faint run that is the signal at a lower level (a dip of the signal
// and its hiss alike, a fade), not hiss or silence: its strengths stay
// near their mean, and that mean is clear of nothing. Hiss alone spreads
// them by about three quarters of their mean.
constexpr double SteadySpread = 0.35;
bool SteadilyFaint(const ImageReading &r) {
    if (r.weakrun == 0) return false;
    const double mean = r.faintsum / r.weakrun;
    const double var = std::max(0.0, r.faintsq / r.weakrun - mean * mean);
    return mean > SteadyLeast && std::sqrt(var) < SteadySpread * mean;
}

// Where heavy hiss follows the signal's end (a cut), the typical strength
// sinks to the hiss's, and the bits the hiss makes firm against it break
// every faint run before it is long: hiss at 4 dB then reads as firm bits.
// The hiss alone shows in the level, below DrownLevel of the leader's,
// and in the strengths, spread as hiss spreads them (by about three
// quarters of their mean; the signal under that hiss, by a third), over
// about the last DrownBits bits. The spread is taken from one bit to the
// next, so that the level's own fall and rise at a dip of the signal
// (which hiss at 20 dB leaves clear at -12 dB) are not taken for it. Once
// drowned, a reading stays so until its strengths are steady again: the
// level comes back within a few bits of the next leader, before the
// leader finder is sure of it. Where it was drowned, the signal last
// was where SteadyBits bits in a row were firm against the leader's edges
// before (hiss at 2 dB makes one such bit in 12, the signal under it all).
constexpr double DrownBits = 64, DrownSpread = 0.5;
constexpr int SteadyBits = 8;
static void Drown(ImageReading &r, double strength, double a, double ref) {
    const double step = strength - r.last;
    r.last = strength;
    r.level += (strength - r.level) / DrownBits;
    r.jitter += (step * step / 2 - r.jitter) / DrownBits;
    const bool spread = r.jitter > DrownSpread * DrownSpread * r.level * r.level;
    r.drowned = spread && (r.drowned || ref < DrownLevel * r.headref);
    r.firmrun = a >= WeakBit * r.headref ? r.firmrun + 1 : 0;
    if (r.firmrun >= SteadyBits && !r.drowned) r.steadybyte = r.len;
}
bool Drowned(const Demod &m) {
    return m.read.drowned;
}

void ReadBit(Decoder &d, Demod &m) {
    Clock &c = m.clock;
    ImageReading &r = m.read;
    double delta;
    const double e = Judge(d, m, delta);
    const double a = std::fabs(e), strength = c.ref > 0 ? a / c.ref : 0;
    const double at = c.t, ref = c.ref, half = c.half;
    const int bit = (e > 0 ? 1 : -1) != r.s0;
    if (strength > TrackBit)
        AdjustClock(c, delta, m.alpha, m.beta, a, TrackSettle);
    else
        AdjustClock(c, delta, 0, 0, a, FadeSettle);
    // An address bit is faint against the leader's edges or the bits
    // since, whichever are the fainter: a comb (two tracks out of line)
    // makes a leader far fainter than the data after it.
    if (r.len < 4) {
        r.headstrength += strength;
        r.headweak += a < WeakBit * std::min(r.headref, ref);
    }
    if (strength < WeakBit) {
        r.weakbits++;
        r.curfaint++;
        r.curtail++;
        if (r.weakrun == 0) {
            r.runbyte = r.len;
            r.faintfrom = c.t;
            r.faintsum = r.faintsq = 0;
        }
        r.weakrun++;
        r.faintsum += strength;
        r.faintsq += strength * strength;
        if (c.t - r.faintfrom >= GapSeconds * d.rate && !SteadilyFaint(r)) r.gapped = true;
    } else {
        if (r.weakrun > 0) {
            r.fainted = r.weakrun;
            r.sincefaint = 0;
        }
        r.sincefaint++;
        r.weakrun = 0;
        r.curtail = 0;
    }
    Drown(r, strength, a, c.ref);
    const size_t j = r.len * 8 + size_t(r.bits);
    if (j > 0 && bit == int(r.lately & 1) && strength >= WeakBit) {
        if (++r.alike == CandidateBits) d.news = true;
    } else {
        r.alike = 0;
    }
    r.cur = uint8_t(r.cur << 1 | bit);
    r.lately = r.lately << 1 | uint32_t(bit);
    r.latest = j;
    const double kept = r.keptref > 0 ? ref / r.keptref : 0;
    r.strength[j] = StrengthCode(strength * kept);
    if (strength > TrackBit) r.keptref += (a - r.keptref) / KeptSettle;
    r.hit[j / 8] &= uint8_t(~(0x80 >> (j % 8)));
    {
        Recent &b = r.recent[j & 7];
        b.t = at;
        b.half = half;
        b.w = Window(m);
        b.e = e;
        b.ref = ref;
        b.s = strength;
        b.kept = kept;
        b.measured = false;
        b.cut = 0;
        // Most recordings have no cut, and most bits none near them.
        if (ref > 0 && d.cuts > 0) {
            const double cut = CutWithin(d, at - b.w, at + b.w);
            if (cut > 0) b.cut = cut / ref;
        }
        if (b.cut > 0) MarkHit(r, j, b.cut);
        // Bit j - 2 has passed whole; bit j - 3 has both neighbours in
        // (their patterns reach two bits on).
        if (ref > 0 && j >= 4 && r.recent[(j - 2) & 7].ref > 0) MeasureOuter(d, r, j - 2);
        if (j >= 6) JudgeOuter(r, j - 3);
        // Bit j - 4 has its neighbours' means in, two on each side.
        if (j >= 8 && r.recent[(j - 4) & 7].measured) JudgeBreak(d, r, j - 4);
    }
    r.end = c.t + c.half;
    c.t += 2 * c.half;
    if (++r.bits == 8) {
        r.bits = 0;
        // A byte takes at most 16 half-bits of the slowest clock.
        const int64_t end = std::llround(r.end - r.sync);
        r.took[r.len] = uint16_t(std::clamp<int64_t>(end - r.lastend, 0, UINT16_MAX));
        r.lastend += r.took[r.len];
        r.faint[r.len] = uint8_t(r.curfaint | r.curtail << 4);
        r.curfaint = r.curtail = 0;
        r.image[r.len++] = r.cur;
        d.news = true;
        // Faint addresses: no program after all, but where every reading
        // finds them so and they agree (the arbiter's to tell).
        if (r.len == 4) r.weakhead = r.headweak > HeaderWeakBits;
        if (r.weakhead && &m == &Cand(d).m) {
            ResetDemod(m);
            return;
        }
    }
    if (r.weakrun >= LostBits || !ClockSane(d, c)) {
        Lose(m);
        d.news = true;
    }
}
