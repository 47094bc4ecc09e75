#include "decoder.h"

#include <algorithm>
#include <cmath>

// Demodulator states.
enum { Search, Leader, Reading };

// The demodulators: an edge window, as a fraction of the half-bit, and
// the gains of the bit clock loop per bit. The whole half-cell is the
// matched filter of a clean square wave; under hiss it wants a slow clock,
// since each sample the clock is off costs the window a third of its
// margin, while wow and flutter want a fast one. The shorter windows still
// see the jump that a high-pass (a tape head's differentiation) keeps at
// each edge once the levels between have decayed. Chosen with bench/sweep:
// one clock fast enough for 10 Hz flutter of 5 % (0.25 and 0.01 lost all
// 20 images) was too restless for 4 dB of hiss (0.5 and 0.1 lost 20 of
// 20), so both run.
struct Variant {
    double frac, alpha, beta;
};
static const Variant Variants[Demods] = {
    {1.0, 0.1, 0.002}, {1.0, 0.5, 0.1}, {0.5, 0.5, 0.1}, {0.25, 0.5, 0.1}};

// Working rate at least this (below twice it): 4.5 samples to the
// half-cell at twice the speed, a third of the cost of 44.1 kHz.
constexpr int WorkRate = 12000;
constexpr float MaxLevel = 1e3f; // samples beyond are taken as this
// The running sums are moved back to 0 this often, so that hours of a
// capture with an offset keep their precision.
constexpr int64_t RebaseEvery = int64_t(1) << 20;

// The leader finder. Its scales in ms together cover half-bits from
// 0.375 ms (a deck running at twice the speed) to 1.5 ms (half the speed).
static const double ScaleMs[3] = {0.25, 0.5, 1.0};
constexpr double MinHalfMs = 0.3, MaxHalfMs = 1.7;
constexpr double HumpOn = 0.4;  // of the peak envelope, starts a hump
constexpr double HumpOff = 0.2; // ends it
// The peak envelope halves in this time; with 30 ms, hiss at 4 dB hid 3
// leaders of 20.
constexpr double EnvelopeHalfMs = 170;
constexpr int LeaderHumps = 48;   // steady edges that make a leader
constexpr int LeaderVotes = 44;   // of their gaps and sign changes that must agree
constexpr int SteadyHumps = 36;   // that followed each other steadily, before the gaps are weighed
constexpr double GapSpread = 0.2; // a leader's gaps stay within this part of each other

// Locking onto the leader and finding the sync byte.
constexpr double AlphaEdge = 0.3, BetaEdge = 0.03; // clock gains per edge while catching it
constexpr int CatchEdges = 64;
constexpr double SteerEdge = 0.75; // of the typical strength: an edge steers the clock
constexpr int PolarityEdges = 16;  // edges that vote on the leader's polarity
constexpr int LeaderEdges = 32;    // edges locked before a sync byte counts
constexpr double StrongEdge = 0.5; // of the typical strength: an edge is there
constexpr int MaxWeakEdges = 12;   // of the last 32 edges: the leader is gone
// Strength of the sync byte's bits, each and on average: at 4 dB of hiss
// one sync in 20 had bits as faint as 0.31 and 0.7 on average, where the
// other lane, with no edge at half of them, averages about 0.5.
constexpr double SyncLeast = 0.3, SyncMean = 0.7;
constexpr uint8_t SyncByte = 0xE6;

// Reading the image.
constexpr double WeakBit = 0.4;       // below: a bit not read with confidence
constexpr double TrackBit = 0.3;      // below: too faint to steer the clock
constexpr int HeaderWeakBits = 4;     // of the 32 address bits: no program after all
constexpr int LostBits = 667;         // a second of faint bits: the signal is gone
constexpr int TrailWeakBits = 16;     // a faint tail this long is not kept
constexpr int NewLeaderWeakBits = 32; // faint bits after which a leader may begin
constexpr double PlaceGap = 0.05;     // s between weak bits that make two places

static inline double CumAt(const Decoder &d, int64_t i) {
    return d.cum[i & (RingLen - 1)];
}

// Sum of the working samples before time t (t may be fractional).
static inline double Cum(const Decoder &d, double t) {
    const double f = std::floor(t);
    const int64_t i = int64_t(f);
    const double a = CumAt(d, i);
    return a + (t - f) * (CumAt(d, i + 1) - a);
}

// Mean level just after t minus just before, over windows of w samples
// (times w): positive for a rise.
static inline double Edge(const Decoder &d, double t, double w) {
    return Cum(d, t + w) - 2 * Cum(d, t) + Cum(d, t - w);
}

// The demodulator's edge window, and how far before and after an edge the
// clock looks: within the edge's own peak, which the neighbouring edges
// of a leader narrow to half a half-bit.
static double Window(const Demod &m) {
    return std::max(m.frac * m.ph, 0.75);
}
static double Lead(const Demod &m, double w) {
    return std::max(std::min(w / 2, m.ph / 4), 0.5);
}
static double Reach(const Demod &m) {
    const double w = Window(m);
    return w + Lead(m, w);
}

// The window of the next edge must be in the ring when it is judged.
static void Schedule(Decoder &d, Demod &m) {
    if (m.state == Search) return;
    const double reach = Reach(m);
    m.due = int64_t(std::ceil(m.t + reach)) + 2;
    if (m.t - reach < double(d.n) - RingLen + 2) m.state = Search; // the clock ran away
}

// A clock that noise has pulled far outside any deck's speed has lost the
// signal (and one near 0 would judge the same edge forever).
static bool ClockSane(const Decoder &d, const Demod &m) {
    return m.ph >= MinHalfMs / 2 / 1000 * d.rate && m.ph <= MaxHalfMs * 2 / 1000 * d.rate;
}

static double Seconds(const Decoder &d, double t) {
    return t / d.rate;
}

static void ResetDemod(Demod &m) {
    m.state = Search;
    m.member = 0;
    m.done = false;
}

void StartDecoder(Decoder &d, int rate, void (*found)(const Program &)) {
    d.decim = std::max(1, rate / WorkRate);
    d.rate = double(rate) / d.decim;
    d.acc = 0;
    d.accn = 0;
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
    }
    for (int i = 0; i < Demods; i++) {
        d.demod[i].frac = Variants[i].frac;
        d.demod[i].alpha = Variants[i].alpha;
        d.demod[i].beta = Variants[i].beta;
        ResetDemod(d.demod[i]);
    }
    d.decay = std::pow(0.5, 1 / (EnvelopeHalfMs / 1000 * d.rate));
    d.open = false;
    d.watching = true;
    d.nextdue = INT64_MAX;
    d.leaderfrom = 0;
    d.found = found;
}

// The image length its own addresses call for.
static size_t OwnTotal(const uint8_t *image) {
    const unsigned strt = image[0] << 8 | image[1], end = image[2] << 8 | image[3];
    return 4 + ((end - strt + 1) & 0xFFFF) + 2;
}

// The checksum over exactly the block of a whole image of `len` bytes, and
// the stored one that follows it.
static void Sums(const uint8_t *image, size_t len, unsigned &actcs, unsigned &chksum) {
    const size_t n = len - 6;
    unsigned chkl = 0, chkh = 0;
    for (size_t i = 0; i < n; i++) (i & 1 ? chkh : chkl) ^= image[4 + i];
    actcs = chkh << 8 | chkl;
    chksum = unsigned(image[4 + n] << 8 | image[5 + n]);
}

// Whole by its own addresses, and the checksum right.
static bool ChecksumGood(const Demod &m) {
    if (!m.whole || m.len < 4 || m.len != OwnTotal(m.image)) return false;
    unsigned actcs, chksum;
    Sums(m.image, m.len, actcs, chksum);
    return actcs == chksum;
}

static void Truncate(Demod &m) {
    // A faint tail is noise, not data.
    if (m.weakrun >= TrailWeakBits) m.len = std::min(m.len, m.runstartbyte);
    m.done = true;
    m.whole = false;
    m.state = Search;
}

// Chooses the best reading among the open program's demodulators and
// hands it on; every demodulator then looks for the next leader.
static void CloseProgram(Decoder &d) {
    const Demod *best = nullptr;
    for (Demod &m : d.demod) {
        if (!m.member) continue;
        if (!m.done) Truncate(m);
        if (m.len < 4) continue;
        if (best == nullptr) {
            best = &m;
            continue;
        }
        const bool good = ChecksumGood(m), bestgood = ChecksumGood(*best);
        if (good != bestgood) {
            if (good) best = &m;
        } else if (m.whole != best->whole) {
            if (m.whole) best = &m;
        } else if (m.len != best->len) {
            if (m.len > best->len) best = &m;
        } else if (m.weakbits < best->weakbits) {
            best = &m;
        }
    }
    if (best != nullptr) {
        Program p;
        p.bytes = best->image;
        p.len = best->len;
        // Another reading's addresses may have set where this one ended.
        p.total = OwnTotal(best->image);
        p.whole = best->whole && p.len == p.total;
        p.good = ChecksumGood(*best);
        p.actcs = p.chksum = 0;
        if (p.whole) Sums(p.bytes, p.len, p.actcs, p.chksum);
        p.from = Seconds(d, d.progfrom);
        p.to = Seconds(d, best->end);
        p.places = best->places;
        std::copy(best->place, best->place + MaxPlaces, p.place);
        for (double &t : p.place) t = Seconds(d, t);
        d.found(p);
    }
    for (Demod &m : d.demod) ResetDemod(m);
    d.open = false;
}

static void MaybeClose(Decoder &d) {
    bool any = false, running = false;
    for (const Demod &m : d.demod) {
        if (!m.member) continue;
        any = true;
        if (!m.done) running = true;
        if (m.done && ChecksumGood(m)) {
            CloseProgram(d);
            return;
        }
    }
    if (!any)
        d.open = false;
    else if (!running)
        CloseProgram(d);
}

// Ends a reading before its last byte.
static void EndEarly(Decoder &d, Demod &m) {
    Truncate(m);
    if (m.len < 4) m.member = 0; // no addresses, nothing to call a program
    MaybeClose(d);
}

static void StartReading(Decoder &d, Demod &m, double at) {
    const double bit = 2 * m.ph;
    // A sync byte among the open program's data is data.
    if (d.open && std::fabs(at - d.progsync) > 3 * bit) {
        ResetDemod(m);
        return;
    }
    m.state = Reading;
    m.bits = 0;
    m.cur = 0;
    m.len = 0;
    m.total = 0;
    m.end = at;
    m.lastweak = at;
    m.weakrun = m.weakbits = m.headweak = 0;
    m.headsure = 0;
    m.runstartbyte = 0;
    m.places = 0;
    m.done = m.whole = false;
    if (!d.open) {
        d.open = true;
        d.progsync = at;
        d.progfrom = d.leaderfrom;
    }
    m.member = 1;
}

// The sync byte's edges must all be there: in the other lane, where a bit
// changes, there is no edge to read, only noise.
static bool SyncSure(const float *conf) {
    float sum = 0, least = conf[0];
    for (int i = 0; i < 8; i++) {
        sum += conf[i];
        least = std::min(least, conf[i]);
    }
    return least > SyncLeast && sum > 8 * SyncMean;
}

// The change at the demodulator's clock time, and how far the clock is
// late for it: the edge's peak is where the strength just before and just
// after are equal.
static double Judge(const Decoder &d, const Demod &m, double &late) {
    const double w = Window(m), dd = Lead(m, w);
    const double e = Edge(d, m.t, w), ee = Edge(d, m.t - dd, w), el = Edge(d, m.t + dd, w);
    late = m.ref > 0 ? std::clamp((std::fabs(ee) - std::fabs(el)) / m.ref * w / 2, -dd, dd) : 0;
    return e;
}

static void LeaderEdge(Decoder &d, Demod &m) {
    // The first edge sets the typical strength.
    if (m.ref <= 0) m.ref = std::fabs(Edge(d, m.t, Window(m)));
    double delta;
    const double e = Judge(d, m, delta);
    const double a = std::fabs(e);
    const bool strong = a > StrongEdge * m.ref && a > 1e-12;
    const int lane = m.count & 1, sgn = e > 0 ? 1 : -1;
    if (m.count < PolarityEdges && strong) m.lanesign[lane] += sgn;
    if (m.count == PolarityEdges) {
        const int v = m.lanesign[0] - m.lanesign[1];
        m.lanesign[0] = v >= 0 ? 1 : -1;
        m.lanesign[1] = -m.lanesign[0];
    }
    const int bit = m.count > PolarityEdges && sgn != m.lanesign[lane];
    m.reg[lane] = uint8_t(m.reg[lane] << 1 | bit);
    m.conf[lane][(m.count >> 1) & 7] = float(m.ref > 0 ? a / m.ref : 0);
    m.weakhist = m.weakhist << 1 | !strong;
    if (a > SteerEdge * m.ref) {
        // Fast to catch the leader, then at the variant's own pace, halved
        // for edges coming twice a bit.
        const bool catching = m.count < CatchEdges;
        m.t -= (catching ? AlphaEdge : m.alpha / 2) * delta;
        m.ph -= (catching ? BetaEdge : m.beta / 4) * delta;
        m.ref += (a - m.ref) / 16;
    }
    const double at = m.t;
    m.t += m.ph;
    m.count++;
    const int weak = __builtin_popcount(m.weakhist);
    if (m.count >= LeaderEdges && m.reg[lane] == SyncByte && SyncSure(m.conf[lane])) {
        m.s0 = m.lanesign[lane];
        m.t += m.ph; // from the other lane's edge to the next boundary
        StartReading(d, m, at);
    } else if (weak > MaxWeakEdges || !ClockSane(d, m)) {
        ResetDemod(m);
    }
}

// The addresses fix where the program ends; a reading that got them wrong
// would end early, or run on into the next program. When all have read
// them, all take the addresses that most read, the surest among equals.
static void AgreeOnLength(Decoder &d) {
    const Demod *best = nullptr;
    int bestvotes = 0;
    for (const Demod &m : d.demod) {
        if (!m.member) continue;
        if (m.len < 4) return;
        int votes = 0;
        for (const Demod &o : d.demod)
            votes += o.member && std::equal(m.image, m.image + 4, o.image);
        if (votes > bestvotes || (votes == bestvotes && m.headsure > best->headsure)) {
            best = &m;
            bestvotes = votes;
        }
    }
    if (best == nullptr) return;
    const size_t total = OwnTotal(best->image);
    for (Demod &m : d.demod)
        if (m.member && m.total == 0) m.total = total;
}

static void ReadBit(Decoder &d, Demod &m) {
    double delta;
    const double e = Judge(d, m, delta);
    const double a = std::fabs(e), conf = m.ref > 0 ? a / m.ref : 0;
    const int bit = (e > 0 ? 1 : -1) != m.s0;
    if (conf > TrackBit) {
        m.t -= m.alpha * delta;
        m.ph -= m.beta * delta;
        m.ref += (a - m.ref) / 32;
    } else {
        m.ref += (a - m.ref) / 512; // a fade, slowly; a dropout hardly
    }
    if (m.len < 4) m.headsure += conf;
    if (conf < WeakBit) {
        m.weakbits++;
        if (m.len < 4) m.headweak++;
        if (m.weakrun == 0) m.runstartbyte = m.len;
        m.weakrun++;
        if (m.places == 0 || m.t - m.lastweak > PlaceGap * d.rate) {
            if (m.places < MaxPlaces) m.place[m.places] = m.t;
            m.places++;
        }
        m.lastweak = m.t;
    } else {
        m.weakrun = 0;
    }
    m.cur = uint8_t(m.cur << 1 | bit);
    m.end = m.t + m.ph;
    m.t += 2 * m.ph;
    if (++m.bits == 8) {
        m.bits = 0;
        m.image[m.len++] = m.cur;
        if (m.len == 4 && m.headweak > HeaderWeakBits) {
            m.member = 0;
            ResetDemod(m);
            AgreeOnLength(d); // the others need not wait for this one
            MaybeClose(d);
            return;
        }
        if (m.len >= 4 && m.total == 0) AgreeOnLength(d);
        if (m.total != 0 && m.len == m.total) {
            m.done = m.whole = true;
            m.state = Search;
            MaybeClose(d);
            return;
        }
    }
    if (m.weakrun >= LostBits || !ClockSane(d, m)) EndEarly(d, m);
}

// Leaders matter while no program is being read, or when every reading
// has gone faint; the rest of the time the finder rests.
static bool Watching(const Decoder &d) {
    if (!d.open) return true;
    for (const Demod &m : d.demod)
        if (m.state == Reading && m.weakrun < NewLeaderWeakBits) return false;
    return true;
}

static void StartLeader(Decoder &d, const Scale &s, double gap) {
    if (d.open) {
        // Data can look like a leader now and then; only when every reading
        // has gone faint is this the next program, the last one lost.
        if (!Watching(d)) return;
        for (Demod &m : d.demod)
            if (m.state == Reading) EndEarly(d, m);
        if (d.open) CloseProgram(d);
    }
    bool idle = true;
    for (const Demod &m : d.demod) idle = idle && m.state == Search;
    // Where the leader's edges begin: after silence, the first is the
    // step from silence to the signal itself.
    if (idle) d.leaderfrom = s.runstart;
    const int last = (s.n - 1) & 63;
    for (Demod &m : d.demod) {
        if (m.state != Search) continue;
        m.state = Leader;
        m.ph = gap;
        m.t = s.at[last] + gap;
        m.ref = 0;
        m.count = 0;
        m.lanesign[0] = m.lanesign[1] = 0; // votes until the polarity is taken
        m.reg[0] = m.reg[1] = 0;
        m.weakhist = 0;
        Schedule(d, m);
    }
}

// How far a leader's gap may stray: humps fall on whole samples, which at
// a low rate and a fast deck is more than the wow.
static double Spread(double gap) {
    return std::max(GapSpread * gap, 1.5);
}

static void Hump(Decoder &d, Scale &s, double at, int sg) {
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
    StartLeader(d, s, sum / close);
}

static void ScaleStep(Decoder &d, Scale &s) {
    const int64_t w = int64_t(s.w), t = d.n - w - 1;
    if (t - w < 0) return;
    const double e = CumAt(d, t + w) - 2 * CumAt(d, t) + CumAt(d, t - w);
    const double a = std::fabs(e);
    s.env = std::max(a, s.env * d.decay);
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

static void Step(Decoder &d, double x) {
    const int64_t n = d.n;
    d.cum[(n + 1) & (RingLen - 1)] = d.cum[n & (RingLen - 1)] + x;
    d.n = n + 1;
    if ((d.n & (RebaseEvery - 1)) == 0) {
        // Only differences of the sums are ever used.
        const double base = d.cum[d.n & (RingLen - 1)];
        for (double &c : d.cum) c -= base;
    }
    // Most samples only go into the sums: edges are judged a few times a
    // bit, and the finder rests while a program is read.
    if (d.watching)
        for (Scale &s : d.scale) ScaleStep(d, s);
    else if (d.n < d.nextdue)
        return;
    int64_t next = INT64_MAX;
    for (Demod &m : d.demod) {
        while (m.state != Search && m.due <= d.n) {
            if (m.state == Leader)
                LeaderEdge(d, m);
            else
                ReadBit(d, m);
            Schedule(d, m);
        }
        if (m.state != Search) next = std::min(next, m.due);
    }
    d.nextdue = next;
    const bool watch = Watching(d);
    if (watch && !d.watching)
        for (Scale &s : d.scale) s.hump = s.n = 0; // what they saw before is stale
    d.watching = watch;
}

void FeedDecoder(Decoder &d, const float *x, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // What no sound card makes must not poison the running sums.
        float v = x[i];
        if (!(std::fabs(v) <= MaxLevel)) v = std::isnan(v) ? 0.0f : std::copysign(MaxLevel, v);
        d.acc += v;
        // The sum, not the mean: every decision is a ratio of levels.
        if (++d.accn == d.decim) {
            Step(d, d.acc);
            d.acc = 0;
            d.accn = 0;
        }
    }
}

void FinishDecoder(Decoder &d) {
    for (Demod &m : d.demod)
        if (m.state == Reading) EndEarly(d, m);
    if (d.open) CloseProgram(d);
}
