// The arbiter: the one owner of the open program.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Once a reading is whole with a right checksum, the others get this many
// bits' time to finish theirs: a clock a little behind is no reason to
// leave a reading out of the verdict.
constexpr int GraceBits = 16;
// Bytes in a row on which two readings differ: one of them slipped or
// turned (errors of noise fall one here, one there).
constexpr size_t SlipBytes = 8;

static bool Member(const Demod &m) {
    return m.state == Reading || m.state == Done;
}

// What a reading's own bytes say of it (it holds at least the addresses).
struct Verdict {
    size_t len, total;
    bool whole, good;
    unsigned actcs, chksum;
};

static Verdict Assess(const ImageReading &r) {
    Verdict v = {};
    v.total = ImageTotal(r.image);
    v.len = std::min(r.len, v.total);
    v.whole = v.len == v.total;
    if (v.whole) v.good = ImageChecksums(r.image, v.total, v.actcs, v.chksum);
    return v;
}

// A reading's block and checksum are alike bytes as a leader reads them
// (either polarity), but for bytes with faint bits: where the tape broke
// off before them (in the addresses, or in a block of a byte or two) and,
// after a gap or none, the next program's leader followed, they make a
// right checksum more often than not, which then proves nothing.
// Only its own bytes count: a reading its addresses make shorter than
// the program's may have read on past them.
static bool ReadInLeader(const ImageReading &r) {
    const size_t len = r.len >= 4 ? std::min(r.len, ImageTotal(r.image)) : r.len;
    if (len < 6) return false;
    const uint8_t alike = r.image[len - 1];
    if (alike != 0x00 && alike != 0xFF) return false;
    for (size_t k = 4; k < len; k++)
        if (r.image[k] != alike && (r.faint[k] & 15) == 0) return false;
    return true;
}

// How two readings of one program compare, over the bytes both hold.
struct Comparison {
    bool same;    // not a byte apart, and the other holds all of the first
    bool slip;    // a run of bytes apart: one of them slipped or turned
    bool against; // the run is the complement: the checksum cannot tell which
    bool covers;  // the other holds about all the first does
    size_t from;  // first byte of the first run apart
};

static Comparison Compare(const ImageReading &a, size_t alen, const ImageReading &b) {
    Comparison k = {};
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
    bool slipped;  // a reading turned against it, or it against that one
    size_t turnat; // the byte where the first such turn begins
};

static Backing Backed(const Demod *set, int count, int self, size_t len) {
    Backing b = {1, 1, false, 0};
    const ImageReading &r = set[self].read;
    for (int i = 0; i < count; i++) {
        const Demod &o = set[i];
        if (i == self || !Member(o) || o.read.len < 4) continue;
        const Comparison k = Compare(r, len, o.read);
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
    // What one read on in hiss alone holds after its signal was last
    // steady is not the program's: of two such, the one with fewer faint
    // bits before is better.
    if (ra.drowned && rb.drowned) {
        const size_t n = std::min({a.len, b.len, ra.steadybyte, rb.steadybyte});
        int fa = 0, fb = 0;
        for (size_t k = 0; k < n; k++) {
            fa += ra.faint[k] & 15;
            fb += rb.faint[k] & 15;
        }
        if (fa != fb) return fa < fb;
    }
    const size_t la = ra.drowned ? std::min(a.len, ra.steadybyte) : a.len,
                 lb = rb.drowned ? std::min(b.len, rb.steadybyte) : b.len;
    if (la != lb) return la > lb;
    return ra.weakbits < rb.weakbits;
}

// A right checksum is not proof: two XOR bytes keep their value when a
// reading turns to the complement for 2 mod 4 bytes, or two errors fall on
// one bit of one lane. The chosen reading is in doubt when another with a
// right checksum says otherwise and is backed as well, or when a reading
// slips against it and no other backs it.
static bool InDoubt(const Demod *set, int count, int best, const bool *in, const Verdict *v,
                    const Backing *b, size_t &mark) {
    const ImageReading &r = set[best].read;
    const Verdict &bv = v[best];
    const Backing &bb = b[best];
    if (bb.slipped && bb.support == 1) {
        mark = bb.turnat * 8;
        return true;
    }
    for (int i = 0; i < count; i++) {
        const ImageReading &o = set[i].read;
        if (i == best || !in[i]) continue;
        if (v[i].good && !std::equal(r.image, r.image + bv.len, o.image) && !Fewer(b[i], bb)) {
            mark = size_t(std::mismatch(r.image, r.image + bv.len, o.image).first - r.image) * 8;
            return true;
        }
    }
    return false;
}

// The bytes read before time `before` are for the most part those `of`
// begins with: an early copy of that program (printed through from the
// next layer, or the same program begun again and cut), which holds
// nothing it does not.
static bool CopyOf(const ImageReading &r, double before, const ImageReading &of) {
    const size_t n = std::min(BytesEndedBy(r, before), of.len);
    size_t same = 0;
    for (size_t i = 0; i < n; i++) same += r.image[i] == of.image[i];
    return n >= 4 && 2 * same >= n;
}

// Hands on the best reading of a program (the open program's readings,
// or the candidate's alone), but not one whose bytes before `before` are
// a copy of `copyof`; its demodulators then look for the next leader.
static void CloseProgram(Decoder &d, Demod *set, int count, const ImageReading *copyof = nullptr,
                         double before = 0, double doubtfrom = -1) {
    for (int i = 0; i < count; i++)
        if (set[i].state == Reading) Lose(set[i]);
    // Each reading judged once, by its own bytes and by the others.
    bool in[Demods];
    Verdict v[Demods] = {};
    Backing b[Demods] = {};
    int best = -1;
    for (int i = 0; i < count; i++) {
        const Demod &m = set[i];
        in[i] = Member(m) && m.read.len >= 4;
        if (!in[i]) continue;
        v[i] = Assess(m.read);
        if (v[i].good) b[i] = Backed(set, count, i, v[i].len);
        if (best < 0 || Better(v[i], b[i], m.read, v[best], b[best], set[best].read)) best = i;
    }
    if (best >= 0 && copyof != nullptr && CopyOf(set[best].read, before, *copyof)) best = -1;
    if (best >= 0) {
        ImageReading &r = set[best].read;
        // One read on in hiss alone, without a right checksum, ends where
        // its signal was last steady, but for the faint bytes before: the
        // signal ended there. Its addresses stay, whatever they are.
        if (r.drowned && !v[best].good) {
            Keep(r,
                 std::max<size_t>(4, BytesBefore(r, ByteStart(r, std::min(r.steadybyte, r.len)))));
            v[best] = Assess(r);
        }
        float *chance = d.out->wrong, *byteat = d.out->byteat;
        Chances(r, v[best].len, chance);
        Judgement j;
        JudgeImage(r.image, r.len, chance, j);
        // A mend to a leader's bytes is a guess: a reading that ran on
        // into one has firm bits that are wrong.
        if (j.mends > 0 && ReadInLeader(r)) {
            for (int k = 0; k < j.mends; k++) FlipBit(r.image, j.mended[k]);
            j.good = ImageChecksums(r.image, j.total, j.actcs, j.chksum);
            j.mends = j.marks = 0;
            j.risk = 0;
        }
        // Another reading that says otherwise puts a right checksum in
        // doubt before its own bits do.
        if (j.good && j.mends == 0 && InDoubt(set, count, best, in, v, b, j.mark[0])) {
            j.doubt = true;
            j.risk = std::max(j.risk, Contradiction);
            j.marks = 1;
        }
        // So does a right checksum over a leader's bytes where the signal
        // goes on after them (a program cut in its addresses or a block of
        // a byte or two, and the next one's leader), whatever closed it.
        if (doubtfrom < 0 && j.good && j.mends == 0 && ReadInLeader(r) &&
            SignalGoesOn(d, set[best], ByteStart(r, j.len)))
            doubtfrom = 0;
        // So does a leader read after its end that began within it, or a
        // program read on from within it.
        if (doubtfrom >= 0 && j.good && j.mends == 0) {
            if (!j.doubt) {
                j.marks = 1;
                j.mark[0] = std::max<size_t>(32, 8 * BytesEndedBy(r, doubtfrom));
            }
            j.doubt = true;
            j.risk = std::max(j.risk, Contradiction);
        }
        Program p;
        p.bytes = r.image;
        TakeVerdict(j, p);
        p.marks = j.marks;
        double at = r.sync;
        for (size_t k = 0; k <= j.len; k++) {
            byteat[k] = float(Seconds(d, at));
            if (k < j.len) at += r.took[k];
        }
        // Where bit `bit` lies in the recording: the middle of its cell.
        const auto bitat = [&](size_t bit) {
            const size_t byte = bit / 8;
            return Seconds(d, ByteStart(r, byte) + r.took[byte] * (double(bit % 8) + 0.5) / 8);
        };
        for (int k = 0; k < j.marks; k++) {
            p.markbyte[k] = j.mark[k] / 8;
            p.markat[k] = bitat(j.mark[k]);
        }
        p.wrong = chance;
        p.byteat = byteat;
        p.readings = 1;
        p.recording = 0; // the driver knows which
        p.from = Seconds(d, d.progfrom);
        p.to = Seconds(d, r.end);
        if (j.whole && (!j.good || j.doubt || j.mends > 0)) {
            // What to capture again: the likeliest wrong bytes, not the
            // first faint ones.
            size_t bits[MaxPlaces];
            const unsigned syndrome = j.good ? 0 : j.actcs ^ j.chksum;
            p.places = LikeliestBytes(chance, j.total, syndrome, bits, MaxPlaces);
            for (int k = 0; k < std::min(p.places, MaxPlaces); k++) {
                p.place[k] = bitat(bits[k]);
                p.placebyte[k] = bits[k] / 8;
            }
        } else {
            p.places = r.places;
            for (int k = 0; k < MaxPlaces; k++) {
                p.place[k] = Seconds(d, r.place[k]);
                p.placebyte[k] = r.placebyte[k];
            }
        }
        d.found(d.ctx, p);
    }
    for (int i = 0; i < count; i++) ResetDemod(set[i]);
    for (int i = 0; i < Demods; i++) d.was[i] = d.demod[i].state;
    d.open = false;
    d.total = 0;
    d.closeby = 0;
}

// Trades the candidate and the parked one, state and all, a piece at a
// time (a reading is far too large for the stack).
static void TradeParked(Decoder &d) {
    unsigned char *a = reinterpret_cast<unsigned char *>(&d.cand);
    unsigned char *b = reinterpret_cast<unsigned char *>(&d.parked);
    unsigned char piece[4096];
    for (size_t at = 0; at < sizeof(Demod); at += sizeof piece) {
        const size_t n = std::min(sizeof piece, sizeof(Demod) - at);
        std::memcpy(piece, a + at, n);
        std::memcpy(a + at, b + at, n);
        std::memcpy(b + at, piece, n);
    }
    std::swap(d.candfrom, d.parkedfrom);
    std::swap(d.candchecked, d.parkedchecked);
    std::swap(d.candinstep, d.parkedinstep);
    std::swap(d.candrun, d.parkedrun);
}

// Where the candidate's other readings were framed already, the one that
// has its addresses and a right checksum, or -1; Unframed where they were not.
constexpr int Unframed = -2;
static void Settle(Decoder &d, int framed = Unframed);

// Hands on the open program (as CloseProgram does); a parked candidate
// is settled against it first, which closes it by that one's verdict.
static void CloseOpen(Decoder &d, const ImageReading *copyof = nullptr, double before = 0,
                      double doubtfrom = -1) {
    // What was found in an early copy of the candidate is of the copy.
    if (copyof != nullptr)
        for (const Demod &m : d.demod)
            if (Member(m) && m.read.len >= 4 && CopyOf(m.read, before, *copyof))
                d.haveparked = false;
    if (!d.haveparked) {
        CloseProgram(d, d.demod, Demods, copyof, before, doubtfrom);
        return;
    }
    d.haveparked = false;
    TradeParked(d);
    if (d.cand.state == Reading) Lose(d.cand);
    Settle(d);
    TradeParked(d);
}

// ---- The candidate: a program that may begin while one is open.

// A right checksum of a candidate says something only when its bytes are
// not all alike: a leader's own bytes, or zeroed memory, make one.
static bool AllAlike(const ImageReading &c) {
    for (size_t i = 1; i < c.len; i++)
        if (c.image[i] != c.image[0]) return false;
    return true;
}
static bool GoodCandidate(const ImageReading &c) {
    return Assess(c).good && !AllAlike(c);
}

// Of the leader of 408 bits every program has, at least this many must
// lie between where the candidate's began and its sync byte.
constexpr int CandidateLeaderBits = 320;

// Bits by which the reading's run alike must outlast the leader as its
// edges show it before it is taken for the leader's start.
constexpr int AlikeLonger = 16;

// The candidate reads alone, with one clock: under hiss a calm one, since
// a fast one loses the leader or misreads the program (after splices at
// 4 dB, 18 next programs of 400 lost, none with the calmest clock); under
// flutter the calm ones slip, and their strengths spread three to five
// times as far as a fast one's over the same bits (under hiss, about as
// far). It takes the calmest clock of the open readings still read whose
// last CalmBits strengths spread at most CalmSpread times as far as the
// steadiest's, or the clock of the one it follows.
constexpr size_t CalmBits = 64;
constexpr double CalmSpread = 3;

// The spread of a reading's last CalmBits strengths against their mean
// (-1 for fewer, or none firm).
static double Spread(const ImageReading &r) {
    const size_t j = r.len * 8 + size_t(r.bits);
    if (r.len >= MaxImage || j < CalmBits) return -1;
    double sum = 0, sq = 0;
    for (size_t i = j - CalmBits; i < j; i++) {
        const double s = StrengthOf(r.strength[i]);
        sum += s;
        sq += s * s;
    }
    const double mean = sum / CalmBits;
    return mean > 0 ? std::sqrt(std::max(0.0, sq / CalmBits - mean * mean)) / mean : -1;
}

static const Demod &CalmestClock(const Decoder &d, const Demod &m) {
    double spread[Demods], least = INFINITY;
    for (int i = 0; i < Demods; i++) {
        spread[i] = d.demod[i].state == Reading ? Spread(d.demod[i].read) : -1;
        if (spread[i] >= 0) least = std::min(least, spread[i]);
    }
    const Demod *calm = &m;
    for (int i = 0; i < Demods; i++)
        if (spread[i] >= 0 && spread[i] <= CalmSpread * least && d.demod[i].alpha < calm->alpha)
            calm = &d.demod[i];
    return *calm;
}

// The candidate follows the bits alike `m` has read as a leader, from its
// clock.
static void FollowFrom(Decoder &d, const Demod &m) {
    Demod &c = d.cand;
    const Demod &calm = CalmestClock(d, m);
    c.frac = calm.frac;
    c.alpha = calm.alpha;
    c.beta = calm.beta;
    StartLeader(c, m.clock.t - m.clock.half, m.clock.half);
    Schedule(d, c);
    // Under hiss the walk back may stop at a faint edge of the leader: the
    // run of firm bits alike the reading has read says it is longer.
    const double began = LeaderBegan(d, m),
                 alike = m.clock.t - 2 * m.clock.half * (m.read.alike + 1);
    d.candfrom = alike < began - 2 * m.clock.half * AlikeLonger ? alike : began;
    d.candchecked = d.candinstep = false;
    d.candrun = Undecided;
}

// The candidate's first bytes (8, or all of a shorter one), bit for bit,
// are an open reading's where they fell, give or take a byte and a half:
// a leader and a sync byte among the program's data, or an open reading
// that went on to read the candidate's program. In reading `r`: from its
// bit `from`, read as the complement where `turn`, `off` bits apart at
// most.
static bool StepIn(const ImageReading &r, const ImageReading &c, size_t &from, bool &turn,
                   size_t off = 0) {
    const size_t bits = 8 * std::min<size_t>(c.len, 8);
    // The open reading's byte nearest the candidate's first.
    size_t k = 0;
    for (double at = r.sync; k < r.len && at + r.took[k] / 2.0 < c.sync; at += r.took[k++]) {
    }
    for (size_t p = k * 8 > 12 ? k * 8 - 12 : 0; p <= k * 8 + 12 && p + bits <= r.len * 8; p++) {
        // Its polarity is taken from what it took for a leader: runs of
        // ones make it the other way round.
        size_t same = 0;
        for (size_t i = 0; i < bits; i++) same += ImageBit(r.image, p + i) == ImageBit(c.image, i);
        if (same <= off || same >= bits - off) {
            from = p;
            turn = same <= off;
            return true;
        }
    }
    return false;
}

static bool InStep(const Decoder &d) {
    size_t from;
    bool turn;
    for (const Demod &m : d.demod)
        if (Member(m) && StepIn(m.read, d.cand.read, from, turn)) return true;
    return false;
}

// Bits of the candidate's first 64 that hiss may have turned in an open
// reading in step with it (at 2 dB a bit in 20 is wrong; 9 or more of 64
// happen 1 time in 20,000 there, and data alike by chance with them 1 in
// 10^9).
constexpr size_t StepOff = 8;

// The open readings still read where the candidate is in step with them,
// but for bits hiss may have turned, go on beside it as its other
// readings.
static void Shadow(Decoder &d) {
    d.shadowed = false;
    for (int i = 0; i < Demods; i++) {
        const Demod &m = d.demod[i];
        d.shadowon[i] = m.state == Reading &&
                        StepIn(m.read, d.cand.read, d.shadowfrom[i], d.shadowturn[i], StepOff);
        if (!d.shadowon[i]) continue;
        CopyDemod(d.shadow[i], m);
        d.shadowed = true;
    }
    d.shadowsync = d.cand.read.sync;
}

static bool Owns(const Demod &k, const Decoder &d) {
    return Member(k) && k.read.sync == d.shadowsync;
}

// The candidate they read beside is still read or waits, or is parked.
bool ShadowsHeld(const Decoder &d) {
    return Owns(d.cand, d) || (d.haveparked && Owns(d.parked, d));
}

// Another reading of the candidate is done where the addresses read from
// its bit call for, a little after the candidate itself is done, or where
// it can hold no more.
void EndShadow(Decoder &d, int i) {
    Demod &s = d.shadow[i];
    const ImageReading &r = s.read;
    if (s.state != Reading) return;
    const size_t from = d.shadowfrom[i];
    size_t need = SIZE_MAX;
    if (r.len * 8 >= from + 32) {
        uint8_t head[4] = {};
        for (size_t j = 0; j < 32; j++)
            if (ImageBit(r.image, from + j) != d.shadowturn[i])
                head[j / 8] |= uint8_t(0x80 >> (j % 8));
        need = from + 8 * ImageTotal(head);
    }
    const Demod &k = Owns(d.cand, d) ? d.cand : d.parked;
    const bool late = k.state == Done && r.end > k.read.end + GraceBits * 2 * s.clock.half;
    if (r.len * 8 + size_t(r.bits) >= need || late || r.len + 2 >= MaxImage) s.state = Done;
}

// A candidate done without a right checksum of its own waits for its
// other readings a little.
static bool WaitsForOthers(const Decoder &d) {
    if (d.cand.state != Done || !d.shadowed || !Owns(d.cand, d)) return false;
    bool others = false;
    for (int i = 0; i < Demods; i++)
        others = others || (d.shadowon[i] && d.shadow[i].state == Reading);
    return others && !GoodCandidate(d.cand.read);
}

// A right checksum that the reading's own bits do not put in doubt (one
// that ran on through a gap and the next program's leader into its data
// has a right checksum once in 65,536, and faint bits).
static bool SurelyGood(Decoder &d, const ImageReading &r) {
    const Verdict v = Assess(r);
    if (!v.good) return false;
    Chances(r, v.len, d.out->wrong);
    size_t pair[2];
    return ImageRisk(d.out->wrong, v.total, pair) <= DoubtRisk;
}

// One of the open program's readings, all over, has a right checksum: the
// candidate is not needed to explain it. (A mend is not enough: a reading
// that ran on into the next program's bits has firm bits that are wrong,
// and one of a leader's bytes proves nothing.)
static bool HoldsGood(Decoder &d) {
    for (const Demod &m : d.demod)
        if (Member(m) && m.read.len >= 4 && SurelyGood(d, m.read) && !ReadInLeader(m.read))
            return true;
    return false;
}

// The candidate's other readings, framed as its own: one of them, of the
// addresses it read, has a right checksum (-1: none, and they are let
// go). Only where the open program has none of its own: otherwise the
// candidate lies among its data, and framed anew its bytes (a byte
// repeated) can make one.
static int FramedGood(Decoder &d) {
    const bool held = d.shadowed && Owns(d.cand, d);
    d.shadowed = false;
    if (!held || d.cand.read.len < 4 || HoldsGood(d)) return -1;
    int good = -1;
    for (int i = 0; i < Demods; i++) {
        Demod &s = d.shadow[i];
        if (!d.shadowon[i]) {
            ResetDemod(s);
            continue;
        }
        if (s.state == Reading) Lose(s);
        Reframe(s.read, d.shadowfrom[i], d.shadowturn[i], PlaceGap * d.rate);
        if (s.read.len < 4) ResetDemod(s);
        if (good < 0 && Member(s) &&
            std::equal(s.read.image, s.read.image + 4, d.cand.read.image) && GoodCandidate(s.read))
            good = i;
    }
    return good;
}

// Faint bits in a reading's bytes from `from` to `to`.
static int FaintIn(const ImageReading &r, size_t from, size_t to) {
    int n = 0;
    for (size_t k = from; k < to; k++) n += r.faint[k] & 15;
    return n;
}

// The candidate's bits are firmer than those an open reading has of the
// same stretch (bits it does not have count as faint): two readings of
// one signal at either half of a bit cell, in data such as a byte
// repeated after zeros, both read firm bits where the one at the wrong
// half finds a sync byte; the signal is the open reading's.
static bool Firmer(const Decoder &d) {
    const ImageReading &c = d.cand.read;
    const int own = FaintIn(c, 0, c.len);
    for (const Demod &m : d.demod) {
        if (!Member(m)) continue;
        const size_t from = BytesEndedBy(m.read, c.sync), to = BytesEndedBy(m.read, c.end);
        const size_t missing = c.len > to - from ? c.len - (to - from) : 0;
        if (FaintIn(m.read, from, to) + 8 * int(missing) <= own) return false;
    }
    return true;
}

// After a program's last byte the tape holds a gap or a leader: a reading
// that goes on past where a program of its stretch ended, for this many
// bytes firm and not a leader's, reads a program that did not end there.
// (A program cut in its data and read on into the next one's leader and
// data makes a right checksum once in 65,536; a program found among
// another's data, at the wrong half of each bit cell, as often.)
constexpr size_t RunOnBytes = SlipBytes;

// Whether the RunOnBytes bytes `r` holds from its byte `from` read on, as
// above.
static bool ReadsOn(const ImageReading &r, size_t from) {
    // The closing byte and a leader read as bytes 00 and FF, which data
    // holds 2 times in 256.
    size_t leaderlike = 0;
    for (size_t k = from; k < from + RunOnBytes; k++)
        leaderlike += r.image[k] == 0x00 || r.image[k] == 0xFF;
    const bool firm = FaintIn(r, from, from + RunOnBytes) <= int(2 * RunOnBytes);
    return firm && 2 * leaderlike < RunOnBytes;
}

// Whether `r` reads data from its byte `from` on, RunOnBytes bytes that
// are not a leader's, before a gap, or bytes alike as long as a leader.
static bool DataGoesOn(const ImageReading &r, size_t from) {
    size_t data = 0, alike = 0;
    for (size_t k = from; k < r.len; k++) {
        if (FaintIn(r, k, k + 1) >= 4) return false; // half its bits: a gap
        if (r.image[k] == 0x00 || r.image[k] == 0xFF) {
            if (++alike >= CandidateLeaderBits / 8) return false;
        } else {
            alike = 0;
            if (++data >= RunOnBytes) return true;
        }
    }
    return false;
}

// An open reading reads data on past where the candidate ended.
static bool ReadPast(const Decoder &d) {
    for (const Demod &m : d.demod)
        if (Member(m) && DataGoesOn(m.read, BytesEndedBy(m.read, d.cand.read.end))) return true;
    return false;
}

// Where an open reading has run into firm bits alike, the candidate
// follows them as a leader, from the reading's clock. One that reads what
// an open reading holds anyway gives way to firm bits alike just after the
// signal was gone (a splice after a gap), where it lost the signal too:
// an open reading may also go faint where it slips, and read zeros of the
// candidate's data after.
static void StartCandidate(Decoder &d) {
    const ImageReading &cr = d.cand.read;
    const bool faded = d.cand.state != Reading || cr.weakrun >= NewLeaderWeakBits ||
                       cr.fainted >= NewLeaderWeakBits;
    const bool yields = d.candchecked && d.candinstep && faded &&
                        !(d.cand.state == Done && GoodCandidate(d.cand.read));
    // One done waits for the open readings. Read out of step, where one of
    // them has read on past it as data, that is what it was (it goes as it
    // settles), and it gives way to the next run alike: the next program's
    // leader, where this one was cut. Otherwise, where that run begins
    // after it, it is parked to wait, and the candidate follows the run.
    const bool waits = d.cand.state == Done && d.candchecked && !yields;
    // One read in step that runs into bits alike with the open readings
    // may be a false sync byte among their data or the next program read
    // on from a cut one: it is parked and read on beside the candidate
    // that follows them, which may be the next program's leader.
    const bool busy = d.cand.state == Reading && d.candchecked && d.candinstep && !yields &&
                      cr.alike >= CandidateBits;
    // One that yields and is faint now, while an open reading reads the
    // run firmly, has lost the signal: it gives way to any run alike.
    const bool lost = yields && d.cand.state == Reading && cr.weakrun >= NewLeaderWeakBits;
    if (d.cand.state != Search && !yields && !waits && !busy) return;
    for (const Demod &m : d.demod) {
        const ImageReading &r = m.read;
        if (m.state != Reading || r.alike < CandidateBits) continue;
        // One done that yields is data, unless its other readings framed
        // anew make it a program of its own: either way it is settled as
        // soon as they are in, where a run alike begins after it (the next
        // program's leader, where the open one was cut soon after it).
        if (d.cand.state == Done && yields && d.closeby == 0 &&
            LeaderBegan(d, m) >= cr.end - 4 * m.clock.half) {
            if (WaitsForOthers(d)) return;
            const int framed = FramedGood(d);
            if (framed >= 0) {
                Settle(d, framed);
                return;
            }
            ResetDemod(d.cand);
            FollowFrom(d, m);
            return;
        }
        if (d.cand.state != Search && !waits && !busy && !lost &&
            (r.fainted < NewLeaderWeakBits || r.sincefaint > r.alike + NewLeaderWeakBits))
            continue;
        if (busy || (waits && !(!d.candinstep && ReadPast(d)))) {
            if (d.haveparked || (waits && LeaderBegan(d, m) < cr.end - 4 * m.clock.half)) return;
            TradeParked(d);
            d.haveparked = true;
        }
        FollowFrom(d, m);
        return;
    }
    // Where the open readings are all over (at the total of their
    // addresses, a few bytes into the next program's leader), one busy is
    // parked all the same, and the candidate follows its own run.
    bool running = false;
    for (const Demod &m : d.demod) running = running || (Member(m) && m.state == Reading);
    if (busy && !running && !d.haveparked) {
        TradeParked(d);
        d.haveparked = true;
        FollowFrom(d, d.parked);
    }
}

// A candidate read in step with the open program, whose right checksum
// then proves nothing where the candidate reads on past its end.
static void JudgeRunOn(Decoder &d) {
    const ImageReading &c = d.cand.read;
    // Where the readings that are whole ended (others may read on).
    double end = 0;
    for (const Demod &m : d.demod)
        if (m.state == Done) end = std::max(end, m.read.end);
    const size_t from = BytesEndedBy(c, end);
    if (c.len >= from + RunOnBytes) {
        d.candrun = ReadsOn(c, from) ? RanOn : Stopped;
    } else if (d.cand.state != Reading || c.weakrun >= NewLeaderWeakBits ||
               c.alike >= CandidateBits) {
        d.candrun = Stopped;
    }
}

// The readings have decided for the candidate. One with a right checksum
// is a program of its own; one without is, when it is not mostly faint,
// is firmer than the open readings and is not what one of them holds
// anyway. The open program ends a bit before the leader of one of its own
// began (that bit is within reach of the leader's first edge), and is
// handed on unless its bytes before it are an early copy of a candidate
// with a right checksum; then the candidate is handed on. Otherwise the
// open program is handed on whole.
static void Settle(Decoder &d, int framed) {
    Demod &c = d.cand;
    d.shadowwait = false;
    // Not read in step, it lies among the open program's data where that
    // is whole and sure over it, or where an open reading goes on past its
    // end. (One in step has been weighed against the open program as its
    // readings ended.)
    if (!d.candinstep && (HoldsGood(d) || ReadPast(d))) {
        ResetDemod(c);
        CloseOpen(d);
        return;
    }
    // Where its own checksum is wrong, its other readings may have it
    // right: they are then the readings of its program.
    const bool own = GoodCandidate(c.read);
    if (own)
        framed = -1;
    else if (framed == Unframed)
        framed = FramedGood(d);
    d.shadowed = false;
    const bool good = own || framed >= 0;
    Demod *set = framed >= 0 ? d.shadow : &c;
    const int count = framed >= 0 ? Demods : 1;
    if (!good && d.candrun == RanOn) {
        // Neither checksum decides (that of a cut program read on into the
        // next, or that of data with a leader and a sync byte near its end
        // followed by more data): both are written, the open one whole and
        // in doubt from where the candidate's leader began.
        CloseOpen(d, nullptr, 0, d.candfrom);
        d.progfrom = d.candfrom;
        CloseProgram(d, &c, 1);
        return;
    }
    if (!good && (d.candinstep || AllAlike(c.read) ||
                  4 * size_t(c.read.weakbits) > 8 * c.read.len || !Firmer(d))) {
        ResetDemod(c);
        CloseOpen(d);
        return;
    }
    if (d.closeby > 0 && d.closeinleader) {
        // Its right checksum is over the bytes of the candidate's leader,
        // which a program with bytes all alike would have as well: whole,
        // in doubt.
        CloseOpen(d, nullptr, 0, 0);
    } else {
        const double cut = d.candfrom - 2 * c.clock.half;
        for (Demod &m : d.demod) {
            if (!Member(m)) continue;
            KeepBefore(m.read, cut);
            m.state = Done;
        }
        CloseOpen(d, good ? &set[std::max(framed, 0)].read : nullptr, cut);
    }
    d.progfrom = d.candfrom;
    CloseProgram(d, set, count);
    if (set != &c) ResetDemod(c);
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
    } else if (std::fabs(at - d.progsync) > 3 * 2 * m.clock.half) {
        ResetDemod(m);
    }
}

// Readings whose addresses were faint count once every reading has its
// addresses: where another's were firm, they go, as noise that looked
// like a sync byte. Where all were faint, as a comb of two tracks out of
// line leaves some bit patterns, the most that read them alike stay if
// they are HeadAgree or more. (Where the signal ends after a sync byte,
// the readings of what follows go faint and keep less than addresses.)
constexpr int HeadAgree = 2;
static void SettleAddresses(Decoder &d) {
    bool firm = false;
    for (const Demod &m : d.demod) {
        if (m.state == Reading && m.read.len < 4) return;
        firm = firm || (Member(m) && m.read.len >= 4 && !m.read.weakhead);
    }
    const Demod *agreed = nullptr;
    int most = HeadAgree - 1;
    for (const Demod &m : d.demod) {
        if (firm || !Member(m) || m.read.len < 4) continue;
        int alike = 0;
        for (const Demod &o : d.demod)
            alike += Member(o) && o.read.len >= 4 &&
                     std::equal(m.read.image, m.read.image + 4, o.read.image);
        if (alike > most) {
            agreed = &m;
            most = alike;
        }
    }
    for (Demod &m : d.demod) {
        if (!Member(m) || !m.read.weakhead) continue;
        if (agreed != nullptr && std::equal(m.read.image, m.read.image + 4, agreed->read.image))
            m.read.weakhead = false;
        else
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
        if (votes > bestvotes || (votes == bestvotes && m.read.headstrength > best->headstrength)) {
            best = &m.read;
            bestvotes = votes;
        }
    }
    if (best != nullptr) d.total = ImageTotal(best->image);
}

// Data can look like a leader now and then. Only where every reading has
// gone faint (and not merely quiet), or has read a gap and the leader is a
// long one, is this the next program and the open one lost.
static bool SignalGone(const Decoder &d, bool longrun) {
    for (const Demod &m : d.demod) {
        if (m.state != Reading) continue;
        if (m.read.weakrun < NewLeaderWeakBits && !(m.read.gapped && longrun) && !Drowned(m))
            return false;
        if (SteadilyFaint(m.read)) return false;
    }
    return true;
}

// A parked one read on beside the candidate, which began within it: it
// read the same bits from a sync byte before the candidate's. Where it
// ends whole with a right checksum, or reads data on past the candidate's
// end, the candidate was among its data, and it is the candidate again;
// where the candidate ends with a right checksum of its own and the
// parked one ends without (a false sync byte read on into the next
// program), the candidate holds.
static bool Within(const Decoder &d) {
    return d.haveparked && d.candfrom < d.parked.read.end - 8 * d.parked.clock.half;
}

static void Weigh(Decoder &d, bool end) {
    if (!Within(d)) return;
    const ImageReading &p = d.parked.read;
    const bool vouches = d.parked.state == Done && GoodCandidate(p);
    if (!vouches && d.cand.state != Done && !end) return;
    const bool holds = !vouches && d.cand.state == Done && GoodCandidate(d.cand.read) &&
                       !DataGoesOn(p, BytesEndedBy(p, d.cand.read.end));
    if (!holds) {
        TradeParked(d);
    } else if (d.parked.state == Reading && !end) {
        return;
    }
    d.haveparked = false;
}

static void TakeLeader(Decoder &d) {
    const LeaderSeen l = d.leader;
    d.leader.seen = false;
    if (d.open) {
        if (!SignalGone(d, l.longrun)) return;
        // A candidate being read holds the signal, unless it reads what an
        // open reading still being read holds anyway and has gone faint
        // with it; one read is settled first, as the open program is over.
        bool reading = false;
        for (const Demod &m : d.demod) reading = reading || m.state == Reading;
        // A parked one read on beside the candidate is weighed so first.
        if (d.haveparked && Following(d.parked)) {
            const ImageReading &p = d.parked.read;
            if (d.parked.state == Reading && p.gapped) Lose(d.parked);
            if (d.parked.state == Reading && !(reading && p.weakrun >= NewLeaderWeakBits)) return;
            if (d.parked.state == Reading) d.haveparked = false;
        }
        Weigh(d, false);
        // One that has read a gap as well lost the signal with the open
        // program: it ends there.
        if (d.cand.state == Reading && d.cand.read.gapped) Lose(d.cand);
        const ImageReading &cr = d.cand.read;
        const bool faint = cr.weakrun >= NewLeaderWeakBits;
        // Where the open readings are all over, one that went faint before
        // the last of them ended (where the open program was cut, before
        // a gap too short to end it) lost the signal with them: the leader
        // after the fade is the next program's.
        double openend = 0;
        for (const Demod &m : d.demod)
            if (Member(m)) openend = std::max(openend, m.read.end);
        const bool lostwith = !reading && std::max(cr.weakrun, cr.fainted) >= NewLeaderWeakBits &&
                              cr.faintfrom <= openend;
        if (d.cand.state == Reading &&
            !(d.candchecked && d.candinstep && ((reading && faint) || lostwith)))
            return;
        if (d.cand.state == Reading) ResetDemod(d.cand);
        if (d.cand.state == Done) {
            Settle(d);
        } else if (d.cand.state == Leader && d.candfrom < l.from - 16 * d.cand.clock.half) {
            // It has followed this leader from where the open program ran
            // into it, a byte and more before the finder saw it (which
            // rests while a program is read): the program ends there, and
            // every demodulator takes the leader on from the candidate, as
            // far as it got.
            const bool overleader = d.closeby > 0 && d.closeinleader;
            for (Demod &m : d.demod) {
                if (!Member(m)) continue;
                if (!overleader) KeepBefore(m.read, d.candfrom - 2 * d.cand.clock.half);
                m.state = Done;
            }
            CloseOpen(d, nullptr, 0, overleader ? 0 : -1);
            d.leaderfrom = d.candfrom;
            for (Demod &m : d.demod) {
                m.state = Leader;
                m.clock = d.cand.clock;
                m.sync = d.cand.sync;
                Schedule(d, m);
            }
            ResetDemod(d.cand);
            return;
        } else {
            ResetDemod(d.cand);
            for (Demod &m : d.demod) {
                if (m.state != Reading) continue;
                // What was read since the leader began was the leader.
                KeepBefore(m.read, l.from);
                Lose(m);
            }
            CloseOpen(d);
        }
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

// A candidate that gave up leaves the parked one as it was.
static void Unpark(Decoder &d) {
    if (!d.haveparked || d.cand.state != Search) return;
    TradeParked(d);
    d.haveparked = false;
}

// A candidate that has read all its addresses call for is done.
static void EndAtTotal(Demod &k) {
    if (k.state == Reading && k.read.len >= 4 && k.read.len >= ImageTotal(k.read.image)) {
        Keep(k.read, ImageTotal(k.read.image));
        k.state = Done;
    }
}

// Called once a working sample, after the demodulators, when any of them
// has news or the finder saw a leader, and at the recording's end.
void Arbitrate(Decoder &d, bool end) {
    // A candidate that waited for its other readings is settled once they
    // are done.
    if (d.shadowwait && (end || !WaitsForOthers(d))) {
        d.shadowwait = false;
        if (d.cand.state == Done) {
            Settle(d);
            return;
        }
    }
    Unpark(d);
    Weigh(d, end);
    for (int i = 0; i < Demods; i++)
        if (Member(d.demod[i]) && d.was[i] != Reading && d.was[i] != Done) Admit(d, d.demod[i]);
    if (d.leader.seen) TakeLeader(d);
    if (d.open && d.total == 0) {
        SettleAddresses(d);
        VoteOnAddresses(d);
    }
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
        if (m.state == Done && d.was[i] == Reading && m.read.len >= 4 && Assess(m.read).good &&
            d.closeby == 0) {
            d.closeby = m.read.end + GraceBits * 2 * m.clock.half;
            d.closeinleader = ReadInLeader(m.read);
            // Too short for the candidate to have begun in it: it follows
            // the leader from here.
            if (d.closeinleader && d.cand.state == Search) FollowFrom(d, m);
            // Doubt matters only against a candidate (none begins later).
            d.closeunsure = Following(d.cand) && !SurelyGood(d, m.read);
        }
    }
    const bool good = d.closeby > 0 && double(d.n) >= d.closeby;
    // A right checksum of the open program's own leaves one done and
    // waiting no part, parked or not (one not parked goes below); one still
    // read is the candidate again, as it was before it was parked.
    if (d.closeby > 0 && d.haveparked) {
        if (Following(d.parked)) TradeParked(d);
        d.haveparked = false;
    }
    for (int i = 0; i < Demods; i++) d.was[i] = d.demod[i].state;
    Weigh(d, end);
    Demod &c = d.cand;
    // With a right checksum the open program's bytes were its own, unless
    // they are a leader's or in doubt while the candidate follows one: it
    // decides.
    if (d.closeby > 0 && Following(c) && d.candrun == Undecided) {
        if (d.candchecked && !d.candinstep)
            d.candrun = Stopped;
        else
            JudgeRunOn(d);
    }
    const bool held = d.closeby > 0 && (d.closeinleader || d.closeunsure || d.candrun != Stopped) &&
                      (Following(c) || d.shadowwait);
    if (!d.open || !any || (d.closeby > 0 && !held)) {
        ResetDemod(c);
        if (!d.open || !any) d.haveparked = false;
        if (!d.open) return;
        if (!any)
            d.open = false; // every sync was data after all
        else if (good || !running || end)
            CloseOpen(d);
        return;
    }
    StartCandidate(d);
    if (end && Following(c)) {
        if (c.state == Reading)
            Lose(c);
        else
            ResetDemod(c);
    }
    EndAtTotal(c);
    if (d.haveparked) EndAtTotal(d.parked);
    // A leader far shorter than any program's is zeroed memory among the
    // data, and what seemed its sync byte is data too.
    if (c.state == Reading && c.read.len == 0 &&
        c.read.sync - d.candfrom < 2 * CandidateLeaderBits * c.clock.half)
        ResetDemod(c);
    if (c.state == Done && c.read.len < 4) ResetDemod(c);
    // One byte more than it compares: the open readings' clocks may be a
    // sample behind the candidate's.
    if ((c.state == Done || (c.state == Reading && c.read.len >= 9)) && !d.candchecked) {
        d.candchecked = true;
        d.candinstep = InStep(d);
        Shadow(d);
    }
    Unpark(d);
    // The open readings, once all over, stay as they are: judged once.
    if (running) d.overjudged = false;
    if (!running && Following(c) && d.candchecked && d.candinstep && !d.overjudged) {
        d.overgood = HoldsGood(d);
        d.overjudged = true;
    }
    if (!running && Following(c) && d.candchecked && d.candinstep && d.overgood &&
        (d.closeby == 0 || d.candrun == Stopped)) {
        // It read what the open program, now whole, holds.
        ResetDemod(c);
        CloseOpen(d);
    } else if (c.state == Done) {
        // It waits for the open program's readings, whose own right
        // checksum, or data read on past its end, would say it is data
        // (one at the wrong half of each bit cell reads as firmly); where
        // they go faint after it, as after a program's end, a right
        // checksum of its own holds (the next program may follow). One
        // parked and read on beside it weighs it first, at the end at once.
        if (end) Weigh(d, true);
        const bool good = GoodCandidate(c.read);
        if (!Within(d) && ((good && SignalGone(d, false)) || !running || end)) {
            if (WaitsForOthers(d) && !end)
                d.shadowwait = true;
            else
                Settle(d);
        }
    } else if (!Following(c) && (!running || end)) {
        CloseOpen(d);
    }
}
