#include "decoder.h"

#include <algorithm>
#include <cmath>

// The demodulators: an edge window, as a fraction of the half-bit, and
// the gains of the bit clock loop per bit. The whole half-cell is the
// matched filter of a clean square wave; under hiss it wants a slow clock,
// since each sample the clock is off costs the window a third of its
// margin, while wow and flutter want a fast one. The shorter windows still
// see the jump that a high-pass (a tape head's differentiation) keeps at
// each edge once the levels between have decayed. Chosen with bench/sweep:
// one clock fast enough for 10 Hz flutter of 5 % (0.25 and 0.01 lost all
// 20 images) was too restless for 4 dB of hiss (0.5 and 0.1 lost 20 of
// 20), so both run. At the limit of hiss the clock's own jitter costs
// bits: a clock three times slower read 1.75 dB as well as a detector
// given the true timing (0.37 wrong bits an image, the detector 0.36,
// the others 0.45), but alone it lost more locks, so it runs beside them.
struct Variant {
    double frac, alpha, beta;
};
static const Variant Variants[Demods] = {
    {1.0, 0.1, 0.002}, {1.0, 0.5, 0.1}, {0.5, 0.5, 0.1}, {0.25, 0.5, 0.1}, {1.0, 0.03, 0.0004}};

// The working rate: the input's averaged down by a whole factor to at
// least this and below twice it (4.5 samples to the half-cell at twice
// the speed, a third of the cost of 44.1 kHz); an input below it (8 to
// 12 kHz) is worked at its own rate.
constexpr int WorkRate = 12000;
constexpr float MaxLevel = 1e3f; // samples beyond are taken as this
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
// The running sums are moved back to 0 this often, so that hours of a
// capture with an offset keep their precision.
constexpr int64_t RebaseEvery = int64_t(1) << 20;
// Below this a count or a level adds nothing to any sample or limit it
// meets (samples are floats, limits at least LevelFloor): it is set to 0
// rather than left to decay into the slow subnormal range.
constexpr double Negligible = 0x1p-54;
// Levels that fade over digital silence are set to 0 below this, far
// below any difference of float samples (2^-149 and its rounding), yet
// clear of the subnormal range.
constexpr double Faded = 0x1p-300;

// The leader finder. Its scales in ms together cover half-bits from
// 0.375 ms (a deck running at twice the speed) to 1.5 ms (half the speed).
static const double ScaleMs[3] = {0.25, 0.5, 1.0};
constexpr double MinHalfMs = 0.3, MaxHalfMs = 1.7;
constexpr double HumpOn = 0.4;  // of the peak envelope, starts a hump
constexpr double HumpOff = 0.2; // ends it
// The peak envelope halves in this time; with 30 ms, hiss at 4 dB hid 3
// leaders of 20.
constexpr double EnvelopeHalfMs = 170;
// A short steady run is enough for the demodulators to take a look: they
// judge the leader themselves (LeaderEdges below), so a false one costs a
// look, not a program. Under hiss a longer run is rare: with 48 humps the
// finder saw the leader too late or never for 12 of 20 programs at
// 1.75 dB (8 kHz), and half the programs came out exact only at 2 dB at
// 8 kHz and at -3.8 dB at 44.1 kHz, against 1.57 and -5.67 dB with 16.
constexpr int LeaderHumps = 16;   // steady edges that make a leader
constexpr int LeaderVotes = 14;   // of their gaps and sign changes that must agree
constexpr int SteadyHumps = 12;   // that followed each other steadily, before the gaps are weighed
constexpr double GapSpread = 0.2; // a leader's gaps stay within this part of each other
// Where a program is open, a leader ends it only when the finder has seen
// it mostly steady for this many humps in a row (with 64 behind each):
// 128 bits, which data only gives where it is a leader itself.
constexpr int LongRunHumps = 192;
constexpr int LongRunSteady = 56; // of the 64

// Locking onto the leader and finding the sync byte.
constexpr double AlphaEdge = 0.3, BetaEdge = 0.03; // clock gains per edge while catching it
constexpr int CatchEdges = 64;
constexpr double SteerEdge = 0.75; // of the typical strength: an edge steers the clock
constexpr int PolarityEdges = 16;  // edges that vote on the leader's polarity
constexpr double StrongEdge = 0.5; // of the typical strength: an edge is there
constexpr int MaxWeakEdges = 12;   // of the last 32 edges: the leader is gone
// A sync byte counts only after a leader: of the 256 edges (128 bits)
// before it, this many strong and each a leader's. Random data gave at
// most 148 of 256 over 800 KB, text never started a leader search; 16
// zero bytes in a row are a leader, wherever they are.
constexpr int LeaderEdges = 256;
constexpr int LeaderSure = 224;
static_assert(LeaderEdges + 16 < LeaderRing, "the sync's edges and the leader's fit");
// Strength of the sync byte's bits, each and on average: at 4 dB of hiss
// one sync in 20 had bits as faint as 0.31 and 0.7 on average, where the
// other lane, with no edge at half of them, averages about 0.5. At 1.75 dB
// a least of 0.3 lost one program in 60; the other lane's own strength
// over the same edges tells the lanes apart instead.
constexpr double SyncLeast = 0.05, SyncMean = 0.55;
constexpr uint8_t SyncByte = 0xE6;

// Reading the image.
constexpr double WeakBit = 0.4;       // below: a bit not read with confidence
constexpr double TrackBit = 0.3;      // below: too faint to steer the clock
constexpr int HeaderWeakBits = 4;     // of the 32 address bits: no program after all
constexpr int LostBits = 667;         // a second of faint bits: the signal is gone
constexpr int TrailWeakBits = 16;     // a faint tail this long is not kept
constexpr int FaintByte = 6;          // faint bits of 8: a byte before a new leader is not kept
constexpr int NewLeaderWeakBits = 32; // faint bits after which a leader may begin
// Faint this long, the next program may follow: a gap of 0.1 s reads as
// a little less, its edges being strong.
constexpr double GapSeconds = 0.075;
// A bit's strength as kept, in a byte: fine up to a typical edge, where
// a bit's chance of being wrong turns on small differences, coarse above.
constexpr double SureFine = 160, SureCoarse = 32;
static inline uint8_t SureCode(double conf) {
    const double v = conf <= 1 ? conf * SureFine : SureFine + (conf - 1) * SureCoarse;
    return uint8_t(std::min(v + 0.5, 255.0));
}
static inline double SureOf(uint8_t code) {
    return code <= SureFine ? code / SureFine : 1 + (code - SureFine) / SureCoarse;
}
// The chance of a wrong bit: patterns of bits seen this often give their
// own expected strength; the hiss is taken as at least this spread; a
// chance this small counts as none. The signal's strength around a bit is
// taken from NearBits on each side. A bit below Unexplained of what its
// pattern makes there, by more than HissReach spreads of the hiss, is not
// the hiss's doing; StumbleCount such bits together make a stumble.
constexpr double MinPattern = 16, MinHiss = 0.05, LeastChance = 1e-12;
constexpr int NearBits = 8, StumbleCount = 4;
constexpr double Unexplained = 0.25, HissReach = 6;
// A mend must be right with this chance. Over 14,000 captures at the limit
// of hiss (bench/mends) 7 of 1,749 mends were wrong, 0.4 %, mostly where
// the wrong bit had been read firmly, which no margin sees; 0.995 made
// half as many mends, 2 of 919 wrong.
constexpr double MendSure = 0.98;
// Once a reading is whole with a right checksum, the others get this many
// bits' time to finish theirs: a clock a little behind is no reason to
// leave a reading out of the verdict.
constexpr int GraceBits = 16;
// Bytes in a row on which two readings differ: one of them slipped or
// turned (errors of noise fall one here, one there).
constexpr size_t SlipBytes = 8;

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
    const int64_t i = Floor(t);
    const double a = CumAt(d, i);
    return a + (t - double(i)) * (CumAt(d, i + 1) - a);
}

// Mean level just after t minus just before, over windows of w samples
// (times w): positive for a rise.
static inline double Edge(const Decoder &d, double t, double w) {
    return Cum(d, t + w) - 2 * Cum(d, t) + Cum(d, t - w);
}

static double Seconds(const Decoder &d, double t) {
    return t / d.rate;
}

// ---- The demodulators: each judges its own edges and reports by its state.

// The demodulator's edge window, and how far before and after an edge the
// clock looks: within the edge's own peak, which the neighbouring edges
// of a leader narrow to half a half-bit.
static double Window(const Demod &m) {
    return std::max(m.frac * m.clock.ph, 0.75);
}
static double Lead(const Demod &m, double w) {
    return std::max(std::min(w / 2, m.clock.ph / 4), 0.5);
}

// A clock that noise has pulled far outside any deck's speed has lost the
// signal (and one near 0 would judge the same edge forever).
static bool ClockSane(const Decoder &d, const Clock &c) {
    return c.ph >= MinHalfMs / 2 / 1000 * d.rate && c.ph <= MaxHalfMs * 2 / 1000 * d.rate;
}

static void ResetDemod(Demod &m) {
    m.state = Search;
}

// Where byte `n` of the reading begins: the end of the one before.
static double ByteStart(const ImageReading &r, size_t n) {
    int64_t end = 0;
    for (size_t i = 0; i < n; i++) end += r.took[i];
    return r.sync + double(end);
}

// Keeps the first `len` bytes of the reading.
static void Keep(ImageReading &r, size_t len) {
    if (len >= r.len) return;
    r.end = ByteStart(r, len);
    r.len = len;
    int kept = 0;
    while (kept < r.places && kept < MaxPlaces && r.place[kept] <= r.end) kept++;
    if (kept < MaxPlaces) r.places = kept;
}

// Keeps the bytes that ended by time t, but for the faint ones just
// before it, silence or hiss, and the byte whose last bits went faint
// into them: data ends where the signal did.
static void KeepBefore(ImageReading &r, double t) {
    size_t len = 0;
    for (double end = r.sync; len < r.len && (end += r.took[len]) <= t;) len++;
    const size_t before = len;
    while (len > 0 && (r.faint[len - 1] & 15) >= FaintByte) len--;
    if (len > 0 && len < before && r.faint[len - 1] >> 4 > 0) len--;
    Keep(r, len);
}

// The reading ends before its last byte; a faint tail is noise, not data.
static void Lose(Demod &m) {
    if (m.read.weakrun >= TrailWeakBits) Keep(m.read, m.read.runbyte);
    m.state = Done;
}

// The window of the next edge must be in the ring when it is judged.
static void Schedule(Decoder &d, Demod &m) {
    if (m.state != Leader && m.state != Reading) return;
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
static bool SyncSure(const SyncSearch &s, int lane) {
    float sum = 0, other = 0, least = s.conf[lane][0];
    for (int i = 0; i < 8; i++) {
        sum += s.conf[lane][i];
        other += s.conf[1 - lane][i];
        least = std::min(least, s.conf[lane][i]);
    }
    return least > SyncLeast && sum > 8 * SyncMean && sum > other;
}

static void StartLeader(Demod &m, double at, double gap) {
    m.state = Leader;
    m.clock.ph = gap;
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
    r.end = r.lastweak = r.faintfrom = at;
    r.weakrun = r.weakbits = r.headweak = 0;
    r.headsure = 0;
    r.runbyte = 0;
    r.lastend = 0;
    r.gapped = false;
    r.places = 0;
}

static void LeaderEdge(Decoder &d, Demod &m) {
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
    s.conf[lane][(s.count >> 1) & 7] = float(c.ref > 0 ? a / c.ref : 0);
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
    if (catching) c.ref += (a - c.ref) / (s.count + 2);
    if (a > SteerEdge * c.ref) {
        // Fast to catch the leader, then falling with the edges seen to
        // the variant's own pace (halved for edges coming twice a bit), so
        // the period is measured over the whole leader instead of staying
        // what the first edges made of it.
        const double k = double(CatchEdges) / (s.count + 1);
        c.t -= (catching ? AlphaEdge : std::max(m.alpha / 2, AlphaEdge * k)) * delta;
        c.ph -= (catching ? BetaEdge : std::max(m.beta / 4, BetaEdge * k * k)) * delta;
        if (!catching) c.ref += (a - c.ref) / 16;
    }
    const double at = c.t;
    c.t += c.ph;
    s.count++;
    const int weak = __builtin_popcount(s.weakhist);
    if (s.count >= LeaderEdges + 16 && s.steadyrun >= LeaderSure && s.reg[lane] == SyncByte &&
        SyncSure(s, lane)) {
        c.t += c.ph; // from the other lane's edge to the next boundary
        StartReading(m, at, s.lanesign[lane]);
        d.news = true;
    } else if (weak > MaxWeakEdges || !ClockSane(d, c)) {
        ResetDemod(m);
    }
}

static void ReadBit(Decoder &d, Demod &m) {
    Clock &c = m.clock;
    ImageReading &r = m.read;
    double delta;
    const double e = Judge(d, m, delta);
    const double a = std::fabs(e), conf = c.ref > 0 ? a / c.ref : 0;
    const int bit = (e > 0 ? 1 : -1) != r.s0;
    if (conf > TrackBit) {
        c.t -= m.alpha * delta;
        c.ph -= m.beta * delta;
        c.ref += (a - c.ref) / 32;
    } else {
        c.ref += (a - c.ref) / 512; // a fade, slowly; a dropout hardly
    }
    if (r.len < 4) r.headsure += conf;
    if (conf < WeakBit) {
        r.weakbits++;
        r.curfaint++;
        r.curtail++;
        if (r.len < 4) r.headweak++;
        if (r.weakrun == 0) {
            r.runbyte = r.len;
            r.faintfrom = c.t;
        }
        r.weakrun++;
        if (c.t - r.faintfrom >= GapSeconds * d.rate) r.gapped = true;
        if (r.places == 0 || c.t - r.lastweak > PlaceGap * d.rate) {
            if (r.places < MaxPlaces) {
                r.place[r.places] = c.t;
                r.placebyte[r.places] = r.len;
            }
            r.places++;
        }
        r.lastweak = c.t;
    } else {
        r.weakrun = 0;
        r.curtail = 0;
    }
    r.cur = uint8_t(r.cur << 1 | bit);
    r.sure[r.len * 8 + size_t(r.bits)] = SureCode(conf);
    r.end = c.t + c.ph;
    c.t += 2 * c.ph;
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
        // Faint addresses: no program after all.
        if (r.len == 4 && r.headweak > HeaderWeakBits) {
            ResetDemod(m);
            return;
        }
    }
    if (r.weakrun >= LostBits || !ClockSane(d, c)) {
        Lose(m);
        d.news = true;
    }
}

// ---- The leader finder.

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

static void Hump(Decoder &d, Scale &s, double at, int sg) {
    // After a pause longer than any bit the signal begins anew: a short
    // run before it (a program's closing byte) is no part of a leader.
    if (s.n > 0 && at - s.at[(s.n - 1) & 63] > 2 * MaxHalfMs / 1000 * d.rate) s.n = 0;
    const int i = s.n & 63;
    if (s.n > 0) {
        const int p = (s.n - 1) & 63;
        const double gap = at - s.at[p];
        const bool steady =
            s.sg[p] != sg && s.lastgap > 0 && std::fabs(gap - s.lastgap) < Spread(s.lastgap);
        if (!steady) s.runstart = s.at[p];
        s.steady = s.steady << 1 | steady;
        s.lastgap = gap;
    } else {
        s.runstart = at;
    }
    s.at[i] = at;
    s.sg[i] = sg;
    s.n++;
    const bool mostly = s.n > 64 && __builtin_popcountll(s.steady) >= LongRunSteady;
    s.longrun = mostly ? s.longrun + 1 : 0;
    // Most humps are not a leader's; their gaps are weighed only when they
    // have mostly followed each other steadily.
    if (s.n <= LeaderHumps ||
        __builtin_popcountll(s.steady & ((1ull << LeaderHumps) - 1)) < SteadyHumps)
        return;
    double gaps[LeaderHumps], sorted[LeaderHumps];
    int turns = 0;
    for (int k = 0; k < LeaderHumps; k++) {
        const int a = (s.n - 1 - k) & 63, b = (s.n - 2 - k) & 63;
        gaps[k] = sorted[k] = s.at[a] - s.at[b];
        turns += s.sg[a] != s.sg[b];
    }
    if (turns < LeaderVotes) return;
    std::nth_element(sorted, sorted + LeaderHumps / 2, sorted + LeaderHumps);
    const double med = sorted[LeaderHumps / 2];
    if (med < MinHalfMs / 1000 * d.rate || med > MaxHalfMs / 1000 * d.rate) return;
    // The humps fall on whole samples; the mean of the steady gaps keeps
    // the fraction that the median loses.
    int close = 0;
    double sum = 0;
    for (double g : gaps)
        if (std::fabs(g - med) < Spread(med)) {
            close++;
            sum += g;
        }
    if (close < LeaderVotes) return;
    SeeLeader(d, s, sum / close);
}

static void ScaleStep(Decoder &d, Scale &s) {
    const int64_t w = int64_t(s.w), t = d.n - w - 1;
    if (t - w < 0) return;
    const double e = CumAt(d, t + w) - 2 * CumAt(d, t) + CumAt(d, t - w);
    const double a = std::fabs(e);
    s.env = std::max(a, s.env * d.decay);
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

// ---- The arbiter: the one owner of the open program.

static bool Member(const Demod &m) {
    return m.state == Reading || m.state == Done;
}

// What a reading's own bytes say of it (it holds at least the addresses).
struct Verdict {
    size_t len, total;
    bool whole, good;
    unsigned actcs, chksum;
};

size_t ImageTotal(const uint8_t *b) {
    const unsigned strt = b[0] << 8 | b[1], end = b[2] << 8 | b[3];
    return 4 + ((end - strt + 1) & 0xFFFF) + 2;
}

bool ImageChecksums(const uint8_t *b, size_t total, unsigned &actcs, unsigned &chksum) {
    const size_t n = total - 6;
    unsigned chkl = 0, chkh = 0;
    for (size_t i = 0; i < n; i++) (i & 1 ? chkh : chkl) ^= b[4 + i];
    actcs = chkh << 8 | chkl;
    chksum = unsigned(b[4 + n] << 8 | b[5 + n]);
    return actcs == chksum;
}

static Verdict Assess(const ImageReading &r) {
    Verdict v = {};
    v.total = ImageTotal(r.image);
    v.len = std::min(r.len, v.total);
    v.whole = v.len == v.total;
    if (v.whole) v.good = ImageChecksums(r.image, v.total, v.actcs, v.chksum);
    return v;
}

// How two readings of one program compare, over the bytes both hold.
struct Likeness {
    bool same;    // not a byte apart, and the other holds all of the first
    bool slip;    // a run of bytes apart: one of them slipped or turned
    bool against; // the run is the complement: the checksum cannot tell which
    bool covers;  // the other holds about all the first does
    size_t from;  // first byte of the first run apart
};

static Likeness Compare(const ImageReading &a, size_t alen, const ImageReading &b) {
    Likeness k = {};
    const size_t n = std::min(alen, b.len);
    // Over the runs of bytes apart: their bytes, and those where one
    // reading is the other's complement.
    size_t inruns = 0, turned = 0, apart = 0;
    bool any = false;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && a.image[i] != b.image[i]) {
            apart++;
            any = true;
            continue;
        }
        if (apart >= SlipBytes) {
            if (inruns == 0) k.from = i - apart;
            inruns += apart;
            for (size_t j = i - apart; j < i; j++) turned += a.image[j] == uint8_t(~b.image[j]);
        }
        apart = 0;
    }
    k.slip = inruns > 0;
    // A reading whose clock slipped reads bytes that a right checksum
    // tells apart from the true ones but for one chance in 65536; a
    // reading that turned to the complement keeps it one time in four.
    k.against = k.slip && 2 * turned >= inruns;
    k.same = !any && b.len >= alen;
    k.covers = b.len + SlipBytes >= alen;
    return k;
}

// What the other readings say of one: how many hold about all of it with
// no slip against it, and how many hold exactly it (itself among both).
struct Backing {
    int support, same;
    bool slipped; // a reading turned against it, or it against that one
    size_t turnat; // the byte where the first such turn begins
};

static Backing Backed(const Decoder &d, int self, size_t len) {
    Backing b = {1, 1, false, 0};
    const ImageReading &r = d.demod[self].read;
    for (int i = 0; i < Demods; i++) {
        const Demod &o = d.demod[i];
        if (i == self || !Member(o) || o.read.len < 4) continue;
        const Likeness k = Compare(r, len, o.read);
        if (k.against && !b.slipped) b.turnat = k.from;
        b.slipped = b.slipped || k.against;
        b.support += k.covers && !k.slip;
        b.same += k.same;
    }
    return b;
}

static bool Fewer(const Backing &a, const Backing &b) {
    return a.support != b.support ? a.support < b.support : a.same < b.same;
}

// The order of readings: a right checksum, then the readings that back it,
// then whole, then longer, then fewer faint bits.
static bool Better(const Verdict &a, const Backing &ba, const ImageReading &ra, const Verdict &b,
                   const Backing &bb, const ImageReading &rb) {
    if (a.good != b.good) return a.good;
    if (a.good && (Fewer(ba, bb) || Fewer(bb, ba))) return Fewer(bb, ba);
    if (a.whole != b.whole) return a.whole;
    if (a.len != b.len) return a.len > b.len;
    return ra.weakbits < rb.weakbits;
}

// A right checksum is not proof: two XOR bytes keep their value when a
// reading turns to the complement for 2 mod 4 bytes, or two errors fall on
// one bit of one lane. The chosen reading is in doubt when another with a
// right checksum says otherwise and is backed as well, or when a reading
// slips against it and no other backs it.
static bool InDoubt(const Decoder &d, int best, const bool *in, const Verdict *v,
                    const Backing *b, size_t &mark) {
    const ImageReading &r = d.demod[best].read;
    const Verdict &bv = v[best];
    const Backing &bb = b[best];
    if (bb.slipped && bb.support == 1) {
        mark = bb.turnat * 8;
        return true;
    }
    for (int i = 0; i < Demods; i++) {
        const ImageReading &o = d.demod[i].read;
        if (i == best || !in[i]) continue;
        if (v[i].good && !std::equal(r.image, r.image + bv.len, o.image) && !Fewer(b[i], bb)) {
            mark = size_t(std::mismatch(r.image, r.image + bv.len, o.image).first - r.image) * 8;
            return true;
        }
    }
    return false;
}

// What the strengths of a reading's bits say, per class of bits that one
// checksum bit sums (a lane and a bit of its bytes, with the stored
// checksum's bit): the chance that none is wrong, that an even number is,
// and the likeliest wrong one, by its odds against the sum of all odds.
struct ClassOdds {
    double none, even;
    double best, next, sum;
    size_t bestbit, nextbit; // bits of the image, first bit of the first byte 0
};

// The hiss in a reading, apart from what the signal itself does: a bit's
// strength depends on its neighbours (a filtered signal's edges are
// weaker or stronger by the pattern around them), so the strengths are
// taken apart by the five bits around each, and the spread within those
// groups is the hiss's.
struct Hiss {
    double mean[32]; // expected strength of a bit by its pattern
    double var;      // spread of strengths around those
    size_t bits;
};

static int BitAt(const ImageReading &r, int64_t j, int64_t bits) {
    return j >= 0 && j < bits ? r.image[j / 8] >> (7 - j % 8) & 1 : 0;
}

static int Pattern(const ImageReading &r, int64_t j, int64_t bits) {
    int c = 0;
    for (int64_t k = j - 2; k <= j + 2; k++) c = c << 1 | BitAt(r, k, bits);
    return c;
}

static void MeasureHiss(const ImageReading &r, size_t total, Hiss &h) {
    double n[32] = {}, sum[32] = {}, sq[32] = {};
    const int64_t bits = int64_t(total) * 8;
    for (int64_t j = 0; j < bits; j++) {
        const int c = Pattern(r, j, bits);
        const double q = SureOf(r.sure[j]);
        n[c]++;
        sum[c] += q;
        sq[c] += q * q;
    }
    double all = 0, dev = 0;
    for (int c = 0; c < 32; c++) all += sum[c];
    for (int c = 0; c < 32; c++) {
        // A pattern seen too seldom to judge takes the reading's mean.
        h.mean[c] = n[c] >= MinPattern ? sum[c] / n[c] : all / double(bits);
        dev += sq[c] - 2 * h.mean[c] * sum[c] + n[c] * h.mean[c] * h.mean[c];
    }
    h.var = std::max(dev / double(bits), MinHiss * MinHiss);
    h.bits = size_t(bits);
}

// The bits around the one being weighed, each as a part of what its
// pattern makes and whether it is far fainter: the signal's strength
// there (a fade or a dropout lowers it for every bit around) and whether
// the clock stumbled (several such bits together: every bit there may be
// wrong, firm or not). A window that moves one bit at a time.
struct Around {
    double part[32];
    bool faint[32];
    double sum;
    int n, faints;
};

static void Enter(Around &a, const ImageReading &r, const Hiss &h, int64_t k) {
    const int64_t bits = int64_t(h.bits);
    if (k < 0 || k >= bits) return;
    const double m = std::max(h.mean[Pattern(r, k, bits)], 1e-3), c = SureOf(r.sure[k]);
    a.part[k & 31] = c / m;
    a.faint[k & 31] = c < Unexplained * m;
    a.sum += a.part[k & 31];
    a.n++;
    a.faints += a.faint[k & 31];
}

static void Leave(Around &a, const Hiss &h, int64_t k) {
    if (k < 0 || k >= int64_t(h.bits)) return;
    a.sum -= a.part[k & 31];
    a.n--;
    a.faints -= a.faint[k & 31];
}

// A bit's chance of being wrong, with the window around it in place. Under
// hiss of spread s, a bit whose change should have strength m there and
// was read at c has its sign wrong with a chance of 1/(1 + e^(2cm/s^2)).
// A bit far fainter than the hiss can make it has met something else (a
// click, a flaw in the tape): its sign is a guess.
static double WrongChance(const ImageReading &r, const Hiss &h, const Around &a, int64_t j) {
    if (a.faints >= StumbleCount) return 0.5;
    const double gain = a.n > 1 ? std::min((a.sum - a.part[j & 31]) / (a.n - 1), 1.0) : 1.0;
    const double m = gain * h.mean[Pattern(r, j, int64_t(h.bits))];
    const double c = SureOf(r.sure[j]);
    if (c < Unexplained * m && m - c > HissReach * std::sqrt(h.var)) return 0.5;
    return 1 / (1 + std::exp(std::min(2 * c * m / h.var, 700.0)));
}

// Each bit's chance of having been read wrong, over the first `len` bytes.
static void Chances(const ImageReading &r, size_t len, float *p) {
    Hiss h;
    MeasureHiss(r, len, h);
    Around around = {};
    for (int64_t k = -NearBits; k <= NearBits; k++) Enter(around, r, h, k);
    const int64_t bits = int64_t(len) * 8;
    for (int64_t j = 0; j < bits; j++) {
        p[j] = float(WrongChance(r, h, around, j));
        Leave(around, h, j - NearBits);
        Enter(around, r, h, j + NearBits + 1);
    }
}

static void Odds(const float *p, size_t total, ClassOdds *c) {
    double flip[16];
    for (int k = 0; k < 16; k++) {
        c[k] = ClassOdds{1, 0, 0, 0, 0, 0, 0};
        flip[k] = 1;
    }
    const size_t n = total - 6;
    for (size_t i = 0; i < n + 2; i++) {
        // Block bytes alternate between the lanes; the stored checksum
        // holds the odd lane first.
        const int lane = i < n ? int(i & 1) : i == n ? 1 : 0;
        const size_t at = (4 + i) * 8;
        for (int k = 0; k < 8; k++) {
            const double q = p[at + size_t(k)], w = q / (1 - q);
            if (q < LeastChance) continue;
            ClassOdds &o = c[lane * 8 + k];
            o.none *= 1 - q;
            flip[lane * 8 + k] *= 1 - 2 * q;
            o.sum += w;
            if (w > o.best) {
                o.next = o.best;
                o.nextbit = o.bestbit;
                o.best = w;
                o.bestbit = at + size_t(k);
            } else if (w > o.next) {
                o.next = w;
                o.nextbit = at + size_t(k);
            }
        }
    }
    for (int k = 0; k < 16; k++) c[k].even = (1 + flip[k]) / 2;
}

// The class of a syndrome bit: checksum bit 15 is the odd lane's first bit.
static int ClassOf(int bit) {
    return (bit >= 8 ? 8 : 0) + 7 - (bit & 7);
}

// The chance that a reading with a right checksum is wrong all the same,
// and the two likeliest wrong bits of the class most likely to hide errors.
double ImageRisk(const float *p, size_t total, size_t *pair) {
    ClassOdds c[16];
    Odds(p, total, c);
    double right = 1, least = 2;
    for (const ClassOdds &o : c) {
        right *= o.none / o.even;
        if (o.none / o.even < least) {
            least = o.none / o.even;
            pair[0] = o.bestbit;
            pair[1] = o.nextbit;
        }
    }
    return 1 - right;
}

// For a whole reading with a wrong checksum: the likeliest wrong bit of
// the class of each checksum bit that is off, and the chance that
// flipping them all makes the image right (0 beyond MaxMends).
double MendChance(const float *p, size_t total, unsigned syndrome, size_t *flips) {
    if (__builtin_popcount(syndrome) > MaxMends) return 0;
    ClassOdds c[16];
    Odds(p, total, c);
    double right = 1;
    int n = 0;
    for (int bit = 0; bit < 16; bit++) {
        const ClassOdds &o = c[ClassOf(bit)];
        if (syndrome >> bit & 1) {
            right *= o.sum > 0 ? o.best / o.sum : 0;
            flips[n++] = o.bestbit;
        } else {
            right *= o.none / o.even;
        }
    }
    return right;
}

// Flips those bits when they are surely right. Returns how many were
// flipped (0: none).
int MendImage(uint8_t *image, const float *p, size_t total, unsigned syndrome, size_t *mended) {
    if (MendChance(p, total, syndrome, mended) < MendSure) return 0;
    const int n = __builtin_popcount(syndrome);
    for (int k = 0; k < n; k++) image[mended[k] / 8] ^= uint8_t(0x80 >> (mended[k] % 8));
    return n;
}

// Of the reading handed on: each bit's chance of being wrong, and where
// each byte begins, for a caller that weighs it against other readings.
static float chance[MaxImage * 8];
static float byteat[MaxImage + 1];

// Hands on the best reading of the open program; every demodulator then
// looks for the next leader.
static void CloseProgram(Decoder &d) {
    for (Demod &m : d.demod)
        if (m.state == Reading) Lose(m);
    // Each reading judged once, by its own bytes and by the others.
    bool in[Demods];
    Verdict v[Demods] = {};
    Backing b[Demods] = {};
    int best = -1;
    for (int i = 0; i < Demods; i++) {
        const Demod &m = d.demod[i];
        in[i] = Member(m) && m.read.len >= 4;
        if (!in[i]) continue;
        v[i] = Assess(m.read);
        if (v[i].good) b[i] = Backed(d, i, v[i].len);
        if (best < 0 || Better(v[i], b[i], m.read, v[best], b[best], d.demod[best].read)) best = i;
    }
    size_t mended[MaxMends];
    int mends = 0;
    if (best >= 0) Chances(d.demod[best].read, v[best].len, chance);
    if (best >= 0 && v[best].whole && !v[best].good) {
        mends = MendImage(d.demod[best].read.image, chance, v[best].total,
                          v[best].actcs ^ v[best].chksum, mended);
        if (mends > 0) v[best] = Assess(d.demod[best].read);
    }
    if (best >= 0) {
        const ImageReading &r = d.demod[best].read;
        const Verdict &bv = v[best];
        Program p;
        p.bytes = r.image;
        p.len = bv.len;
        p.total = bv.total;
        p.whole = bv.whole;
        p.good = bv.good;
        // The bits the verdict rests on: those mended, or those that put
        // it in doubt.
        size_t marks[MaxMends];
        int n = 0;
        p.doubt = false;
        if (mends > 0) {
            std::copy(mended, mended + mends, marks);
            n = mends;
        } else if (bv.good) {
            size_t pair[2] = {};
            if (InDoubt(d, best, in, v, b, marks[0])) {
                p.doubt = true;
                n = 1;
            } else if (ImageRisk(chance, bv.total, pair) > DoubtRisk) {
                p.doubt = true;
                std::copy(pair, pair + 2, marks);
                std::sort(marks, marks + 2);
                n = 2;
            }
        }
        p.mends = mends;
        std::copy(mended, mended + mends, p.mendbit);
        p.marks = n;
        double at = r.sync;
        for (size_t k = 0; k <= bv.len; k++) {
            byteat[k] = float(Seconds(d, at));
            if (k < bv.len) at += r.took[k];
        }
        for (int k = 0; k < n; k++) {
            const size_t byte = marks[k] / 8;
            p.markbyte[k] = byte;
            p.markat[k] =
                Seconds(d, ByteStart(r, byte) + r.took[byte] * (double(marks[k] % 8) + 0.5) / 8);
        }
        p.wrong = chance;
        p.byteat = byteat;
        p.readings = 1;
        p.actcs = bv.actcs;
        p.chksum = bv.chksum;
        p.from = Seconds(d, d.progfrom);
        p.to = Seconds(d, r.end);
        p.places = r.places;
        for (int k = 0; k < MaxPlaces; k++) {
            p.place[k] = Seconds(d, r.place[k]);
            p.placebyte[k] = r.placebyte[k];
        }
        d.found(p);
    }
    for (int i = 0; i < Demods; i++) {
        ResetDemod(d.demod[i]);
        d.seen[i] = Search;
    }
    d.open = false;
    d.total = 0;
    d.closeby = 0;
}

// A fresh sync opens a program or joins the open one; elsewhere among its
// data it is data.
static void Admit(Decoder &d, Demod &m) {
    const double at = m.read.sync;
    if (!d.open) {
        d.open = true;
        d.progsync = at;
        d.progfrom = d.leaderfrom;
        d.total = 0;
        d.closeby = 0;
    } else if (std::fabs(at - d.progsync) > 3 * 2 * m.clock.ph) {
        ResetDemod(m);
    }
}

// The addresses fix where the program ends; a reading that got them wrong
// would end early, or run on into the next program. When all have read
// them, the program takes the addresses that most read, the surest among
// equals.
static void VoteOnAddresses(Decoder &d) {
    const ImageReading *best = nullptr;
    int bestvotes = 0;
    for (const Demod &m : d.demod) {
        if (!Member(m) || m.read.len < 4) {
            if (m.state == Reading) return;
            continue;
        }
        int votes = 0;
        for (const Demod &o : d.demod)
            votes += Member(o) && o.read.len >= 4 &&
                     std::equal(m.read.image, m.read.image + 4, o.read.image);
        if (votes > bestvotes || (votes == bestvotes && m.read.headsure > best->headsure)) {
            best = &m.read;
            bestvotes = votes;
        }
    }
    if (best != nullptr) d.total = ImageTotal(best->image);
}

// Data can look like a leader now and then. Only where every reading has
// gone faint, or has read a gap and the leader is a long one, is this the
// next program and the open one lost.
static bool Lost(const Decoder &d, bool longrun) {
    for (const Demod &m : d.demod)
        if (m.state == Reading && m.read.weakrun < NewLeaderWeakBits && !(m.read.gapped && longrun))
            return false;
    return true;
}

static void TakeLeader(Decoder &d) {
    const LeaderSeen l = d.leader;
    d.leader.seen = false;
    if (d.open) {
        if (!Lost(d, l.longrun)) return;
        for (Demod &m : d.demod) {
            if (m.state != Reading) continue;
            // What was read since the leader began was the leader.
            KeepBefore(m.read, l.from);
            Lose(m);
        }
        CloseProgram(d);
    }
    bool idle = true;
    for (const Demod &m : d.demod) idle = idle && m.state == Search;
    // Where the leader's edges begin: after silence, the first is the
    // step from silence to the signal itself.
    if (idle) d.leaderfrom = l.from;
    for (Demod &m : d.demod) {
        if (m.state != Search) continue;
        StartLeader(m, l.at, l.gap);
        Schedule(d, m);
    }
}

// Called once a working sample, after the demodulators, when any of them
// has news or the finder saw a leader, and at the recording's end.
static void Arbitrate(Decoder &d, bool end) {
    for (int i = 0; i < Demods; i++)
        if (Member(d.demod[i]) && d.seen[i] != Reading && d.seen[i] != Done) Admit(d, d.demod[i]);
    if (d.leader.seen) TakeLeader(d);
    if (d.open && d.total == 0) VoteOnAddresses(d);
    bool any = false, running = false;
    for (int i = 0; i < Demods; i++) {
        Demod &m = d.demod[i];
        if (!Member(m)) continue;
        if (m.state == Reading && d.total != 0 && m.read.len >= d.total) {
            Keep(m.read, d.total);
            m.state = Done;
        }
        any = true;
        running = running || m.state == Reading;
        // A reading just done with a right checksum ends the program, once
        // the others have had the time to finish theirs.
        if (m.state == Done && d.seen[i] == Reading && m.read.len >= 4 && Assess(m.read).good &&
            d.closeby == 0)
            d.closeby = m.read.end + GraceBits * 2 * m.clock.ph;
    }
    const bool good = d.closeby > 0 && double(d.n) >= d.closeby;
    for (int i = 0; i < Demods; i++) d.seen[i] = d.demod[i].state;
    if (!d.open) return;
    if (!any)
        d.open = false; // every sync was data after all
    else if (good || !running || end)
        CloseProgram(d);
}

// ---- The chain.

// Judges the edges that are due, lets the arbiter act on what came of
// them, and sets when the next is due and whether the finder runs.
static void Advance(Decoder &d) {
    bool judged = false;
    for (Demod &m : d.demod) {
        while ((m.state == Leader || m.state == Reading) && m.clock.due <= d.n) {
            if (m.state == Leader)
                LeaderEdge(d, m);
            else
                ReadBit(d, m);
            Schedule(d, m);
            judged = true;
        }
    }
    if (!judged && !d.leader.seen) return; // nothing has changed
    if (d.news || d.leader.seen) {
        d.news = false;
        Arbitrate(d, false);
    }
    int64_t next = INT64_MAX;
    for (const Demod &m : d.demod)
        if (m.state == Leader || m.state == Reading) next = std::min(next, m.clock.due);
    d.nextdue = next;
    // Leaders matter while no program is being read, or when every reading
    // has gone faint or read a gap; the rest of the time the finder rests.
    bool watch = true;
    if (d.open)
        for (const Demod &m : d.demod)
            if (m.state == Reading && m.read.weakrun < NewLeaderWeakBits && !m.read.gapped)
                watch = false;
    if (watch && !d.watching)
        for (Scale &s : d.scale) s.hump = s.n = s.longrun = 0; // what they saw before is stale
    d.watching = watch;
}

// Every working sample goes through here. Most only go into the sums:
// edges are judged a few times a bit, and the finder rests while a
// program is read.
static inline void Step(Decoder &d, double x) {
    const int64_t n = d.n;
    d.cum[(n + 1) & (RingLen - 1)] = d.cum[n & (RingLen - 1)] + x;
    d.n = n + 1;
    if ((d.n & (RebaseEvery - 1)) == 0) {
        // Only differences of the sums are ever used.
        const double base = d.cum[d.n & (RingLen - 1)];
        for (double &c : d.cum) c -= base;
    }
    if (d.watching) {
        for (Scale &s : d.scale) ScaleStep(d, s);
        Advance(d);
    } else if (d.n >= d.nextdue) {
        Advance(d);
    }
}

void StartDecoder(Decoder &d, int rate, void (*found)(const Program &)) {
    d.decim = std::max(1, rate / WorkRate);
    d.rate = double(rate) / d.decim;
    d.acc = 0;
    d.accn = 0;
    d.dc = d.level = 0;
    d.dck = FollowEvery / (DcMs / 1000 * d.rate);
    d.levelk = FollowEvery / (LevelMs / 1000 * d.rate);
    d.sumy = d.sumdev = 0;
    d.followed = 0;
    d.news = false;
    d.taken = 0;
    d.hold = int(std::lround(ClickMs / 1000 * d.rate));
    d.signal = SignalOver * d.hold;
    d.leak = 1.0 / d.hold;
    d.floor = LevelFloor * d.decim;
    d.lim = d.floor;
    d.overs = 0;
    d.n = 0;
    std::fill(d.cum, d.cum + RingLen, 0.0);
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
    for (int i = 0; i < Demods; i++) {
        d.demod[i].frac = Variants[i].frac;
        d.demod[i].alpha = Variants[i].alpha;
        d.demod[i].beta = Variants[i].beta;
        // The memory for the largest program is taken now, so that the
        // decoder needs the same whatever the recording holds.
        ImageReading &r = d.demod[i].read;
        std::fill(r.image, r.image + MaxImage, uint8_t(0));
        std::fill(r.sure, r.sure + MaxImage * 8, uint8_t(0));
        std::fill(r.took, r.took + MaxImage, uint16_t(0));
        std::fill(r.faint, r.faint + MaxImage, uint8_t(0));
        ResetDemod(d.demod[i]);
        d.seen[i] = Search;
    }
    // Likewise for what is handed on of a reading.
    std::fill(chance, chance + MaxImage * 8, 0.0f);
    std::fill(byteat, byteat + MaxImage + 1, 0.0f);
    d.leader.seen = false;
    d.decay = std::pow(0.5, 1 / (EnvelopeHalfMs / 1000 * d.rate));
    d.open = false;
    d.total = 0;
    d.closeby = 0;
    d.watching = true;
    d.nextdue = INT64_MAX;
    d.leaderfrom = 0;
    d.found = found;
}

// Takes the next working sample into the clipper's line; true when the
// oldest one comes out, clipped, in `y`.
static inline bool Clip(Decoder &d, double x, double &y) {
    const int64_t k = d.taken++;
    const int i = int(k & (ClipLine - 1)), out = int((k - d.hold + 1) & (ClipLine - 1));
    // How much of the look-ahead is over the limit, as a leaky count.
    d.line[i] = x;
    d.overs += (std::fabs(x - d.dc) > d.lim) - d.overs * d.leak;
    // Left alone it decays into the subnormal range, where every step
    // takes the processor's slow path; what is flushed would vanish the
    // moment a sample is over, and it is never near the signal's count.
    if (d.overs < Negligible) d.overs = 0;
    if (d.overs >= d.signal) {
        // The signal's peak, less the loudest quarter of the look-ahead: a
        // pop or an impossible sample among the first must not become the
        // level the signal is then measured by.
        static double dev[ClipLine];
        int m = 0;
        for (int64_t j = std::max<int64_t>(0, k - d.hold + 1); j <= k; j++)
            dev[m++] = std::fabs(d.line[j & (ClipLine - 1)] - d.dc);
        const int at = m - 1 - m / 4;
        std::nth_element(dev, dev + at, dev + m);
        d.level = std::max(d.level, dev[at] / ClipLevels);
        d.lim = ClipLevels * d.level + d.floor;
    }
    if (k < d.hold - 1) return false;
    y = d.dc + std::clamp(d.line[out] - d.dc, -d.lim, d.lim);
    // The followers move a few samples at a time, so that no sample waits
    // for the last one's result.
    d.sumy += y;
    d.sumdev += std::fabs(y - d.dc);
    if (++d.followed == FollowEvery) {
        d.dc += (d.sumy / FollowEvery - d.dc) * d.dck;
        d.level += (d.sumdev / FollowEvery - d.level) * d.levelk;
        // After digital silence both decay towards 0 (see Faded).
        if (std::fabs(d.dc) < Faded) d.dc = 0;
        if (d.level < Faded) d.level = 0;
        d.lim = ClipLevels * d.level + d.floor;
        d.sumy = d.sumdev = 0;
        d.followed = 0;
    }
    return true;
}

void FeedDecoder(Decoder &d, const float *x, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // What no sound card makes must not poison the running sums.
        float v = x[i];
        if (!(std::fabs(v) <= MaxLevel)) v = std::isnan(v) ? 0.0f : std::copysign(MaxLevel, v);
        d.acc += v;
        // The sum, not the mean: every decision is a ratio of levels.
        if (++d.accn < d.decim) continue;
        double y;
        if (Clip(d, d.acc, y)) Step(d, y);
        d.acc = 0;
        d.accn = 0;
    }
}

void FinishDecoder(Decoder &d) {
    // What the clipper still holds, pushed out by as much silence at the
    // running mean (the oldest sample leaves first).
    for (double y, left = d.hold - 1; left > 0; left--)
        if (Clip(d, d.dc, y)) Step(d, y);
    Arbitrate(d, true);
}
