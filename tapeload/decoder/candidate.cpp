// Overlapping programs: a candidate that may begin while one is open,
// the readings that go on beside it, a parked one, and how the readings
// settle between them.
#include "arbiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Trades the candidate and the parked one: their slots, by index.
void TradeParked(Decoder &d) {
    d.candslot ^= 1;
}

// Hands on the open program (as CloseProgram does); a parked candidate
// is settled against it first, which closes it by that one's verdict.
void CloseOpen(Decoder &d, const ImageReading *copyof, double before, double doubtfrom) {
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
    if (Cand(d).m.state == Reading) Lose(Cand(d).m);
    Decide(d);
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
bool GoodCandidate(const ImageReading &c) {
    return Assess(c).good && !AllAlike(c);
}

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
void FollowFrom(Decoder &d, const Demod &m) {
    Demod &c = Cand(d).m;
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
    Cand(d).from = alike < began - 2 * m.clock.half * AlikeLonger ? alike : began;
    Cand(d).standing = Unchecked;
    Cand(d).run = Undecided;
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

bool ReadsInStep(const Decoder &d) {
    size_t from;
    bool turn;
    for (const Demod &m : d.demod)
        if (Member(m) && StepIn(m.read, Cand(d).m.read, from, turn)) return true;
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
void Shadow(Decoder &d) {
    d.shadows.held = false;
    for (int i = 0; i < Demods; i++) {
        const Demod &m = d.demod[i];
        d.shadows.on[i] = m.state == Reading && StepIn(m.read, Cand(d).m.read, d.shadows.from[i],
                                                       d.shadows.turn[i], StepOff);
        if (!d.shadows.on[i]) continue;
        CopyDemod(d.shadows.m[i], m);
        d.shadows.held = true;
    }
    d.shadows.sync = Cand(d).m.read.sync;
}

static bool Owns(const Demod &k, const Decoder &d) {
    return Member(k) && k.read.sync == d.shadows.sync;
}

// The candidate they read beside is still read or waits, or is parked.
bool ShadowsHeld(const Decoder &d) {
    return Owns(Cand(d).m, d) || (d.haveparked && Owns(Parked(d).m, d));
}

// Another reading of the candidate is done where the addresses read from
// its bit call for, a little after the candidate itself is done, or where
// it can hold no more.
void EndShadow(Decoder &d, int i) {
    Demod &s = d.shadows.m[i];
    const ImageReading &r = s.read;
    if (s.state != Reading) return;
    const size_t from = d.shadows.from[i];
    size_t need = SIZE_MAX;
    if (r.len * 8 >= from + 32) {
        uint8_t head[4] = {};
        for (size_t j = 0; j < 32; j++)
            if (ImageBit(r.image, from + j) != d.shadows.turn[i])
                head[j / 8] |= uint8_t(0x80 >> (j % 8));
        need = from + 8 * ImageTotal(head);
    }
    const Demod &k = Owns(Cand(d).m, d) ? Cand(d).m : Parked(d).m;
    const bool late = k.state == Done && r.end > k.read.end + GraceBits * 2 * s.clock.half;
    if (r.len * 8 + size_t(r.bits) >= need || late || r.len + 2 >= MaxImage) s.state = Done;
}

// A candidate done without a right checksum of its own waits for its
// other readings a little.
bool WaitsForOthers(const Decoder &d) {
    if (Cand(d).m.state != Done || !d.shadows.held || !Owns(Cand(d).m, d)) return false;
    bool others = false;
    for (int i = 0; i < Demods; i++)
        others = others || (d.shadows.on[i] && d.shadows.m[i].state == Reading);
    return others && !GoodCandidate(Cand(d).m.read);
}

// A right checksum that the reading's own bits do not put in doubt (one
// that ran on through a gap and the next program's leader into its data
// has a right checksum once in 65,536, and faint bits).
bool SurelyGood(Decoder &d, const ImageReading &r) {
    const Verdict v = Assess(r);
    if (!v.good) return false;
    if (d.turn) d.turn(d.ctx);
    Chances(r, v.len, d.out->wrong);
    size_t pair[2];
    return ImageRisk(d.out->wrong, v.total, pair) <= DoubtRisk;
}

// One of the open program's readings, all over, has a right checksum: the
// candidate is not needed to explain it. (A mend is not enough: a reading
// that ran on into the next program's bits has firm bits that are wrong,
// and one of a leader's bytes proves nothing.)
bool HoldsGood(Decoder &d) {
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
    const bool held = d.shadows.held && Owns(Cand(d).m, d);
    d.shadows.held = false;
    if (!held || Cand(d).m.read.len < 4 || HoldsGood(d)) return -1;
    int good = -1;
    for (int i = 0; i < Demods; i++) {
        Demod &s = d.shadows.m[i];
        if (!d.shadows.on[i]) {
            ResetDemod(s);
            continue;
        }
        if (s.state == Reading) Lose(s);
        Reframe(s.read, d.shadows.from[i], d.shadows.turn[i]);
        if (s.read.len < 4) ResetDemod(s);
        if (good < 0 && Member(s) &&
            std::equal(s.read.image, s.read.image + 4, Cand(d).m.read.image) &&
            GoodCandidate(s.read))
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
    const ImageReading &c = Cand(d).m.read;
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
        if (Member(m) && DataGoesOn(m.read, BytesEndedBy(m.read, Cand(d).m.read.end))) return true;
    return false;
}

// Where an open reading has run into firm bits alike, the candidate
// follows them as a leader, from the reading's clock. One that reads what
// an open reading holds anyway gives way to firm bits alike just after the
// signal was gone (a splice after a gap), where it lost the signal too:
// an open reading may also go faint where it slips, and read zeros of the
// candidate's data after.
void StartCandidate(Decoder &d) {
    const ImageReading &cr = Cand(d).m.read;
    const bool faded = Cand(d).m.state != Reading || cr.weakrun >= NewLeaderWeakBits ||
                       cr.fainted >= NewLeaderWeakBits;
    const bool yields = Cand(d).standing == InStep && faded &&
                        !(Cand(d).m.state == Done && GoodCandidate(Cand(d).m.read));
    // One done waits for the open readings. Read out of step, where one of
    // them has read on past it as data, that is what it was (it goes as it
    // settles), and it gives way to the next run alike: the next program's
    // leader, where this one was cut. Otherwise, where that run begins
    // after it, it is parked to wait, and the candidate follows the run.
    const bool waits = Cand(d).m.state == Done && Cand(d).standing != Unchecked && !yields;
    // One read in step that runs into bits alike with the open readings
    // may be a false sync byte among their data or the next program read
    // on from a cut one: it is parked and read on beside the candidate
    // that follows them, which may be the next program's leader.
    const bool busy = Cand(d).m.state == Reading && Cand(d).standing == InStep && !yields &&
                      cr.alike >= CandidateBits;
    // One that yields and is faint now, while an open reading reads the
    // run firmly, has lost the signal: it gives way to any run alike.
    const bool lost = yields && Cand(d).m.state == Reading && cr.weakrun >= NewLeaderWeakBits;
    if (Cand(d).m.state != Search && !yields && !waits && !busy) return;
    for (const Demod &m : d.demod) {
        const ImageReading &r = m.read;
        if (m.state != Reading || r.alike < CandidateBits) continue;
        // One done that yields is data, unless its other readings framed
        // anew make it a program of its own: either way it is settled as
        // soon as they are in, where a run alike begins after it (the next
        // program's leader, where the open one was cut soon after it).
        if (Cand(d).m.state == Done && yields && d.closing.by == 0 &&
            LeaderBegan(d, m) >= cr.end - 4 * m.clock.half) {
            if (WaitsForOthers(d)) return;
            const int framed = FramedGood(d);
            if (framed >= 0) {
                Decide(d, framed);
                return;
            }
            ResetDemod(Cand(d).m);
            FollowFrom(d, m);
            return;
        }
        if (Cand(d).m.state != Search && !waits && !busy && !lost &&
            (r.fainted < NewLeaderWeakBits || r.sincefaint > r.alike + NewLeaderWeakBits))
            continue;
        if (busy || (waits && !(Cand(d).standing != InStep && ReadPast(d)))) {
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
        FollowFrom(d, Parked(d).m);
    }
}

// A candidate read in step with the open program, whose right checksum
// then proves nothing where the candidate reads on past its end.
void JudgeRunOn(Decoder &d) {
    const ImageReading &c = Cand(d).m.read;
    // Where the readings that are whole ended (others may read on).
    double end = 0;
    for (const Demod &m : d.demod)
        if (m.state == Done) end = std::max(end, m.read.end);
    const size_t from = BytesEndedBy(c, end);
    if (c.len >= from + RunOnBytes) {
        Cand(d).run = ReadsOn(c, from) ? RanOn : Stopped;
    } else if (Cand(d).m.state != Reading || c.weakrun >= NewLeaderWeakBits ||
               c.alike >= CandidateBits) {
        Cand(d).run = Stopped;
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
void Decide(Decoder &d, int framed) {
    d.shadows.wait = false;
    // Not read in step, it lies among the open program's data where that
    // is whole and sure over it, or where an open reading goes on past its
    // end. (One in step has been weighed against the open program as its
    // readings ended.)
    if (Cand(d).standing != InStep && (HoldsGood(d) || ReadPast(d))) {
        ResetDemod(Cand(d).m);
        CloseOpen(d);
        return;
    }
    // Where its own checksum is wrong, its other readings may have it
    // right: they are then the readings of its program.
    const bool own = GoodCandidate(Cand(d).m.read);
    if (own)
        framed = -1;
    else if (framed == Unframed)
        framed = FramedGood(d);
    d.shadows.held = false;
    const bool good = own || framed >= 0;
    Demod *set = framed >= 0 ? d.shadows.m : &Cand(d).m;
    const int count = framed >= 0 ? Demods : 1;
    if (!good && Cand(d).run == RanOn) {
        // Neither checksum decides (that of a cut program read on into the
        // next, or that of data with a leader and a sync byte near its end
        // followed by more data): both are written, the open one whole and
        // in doubt from where the candidate's leader began.
        CloseOpen(d, nullptr, 0, Cand(d).from);
        d.progfrom = Cand(d).from;
        CloseProgram(d, &Cand(d).m, 1);
        return;
    }
    if (!good && (Cand(d).standing == InStep || AllAlike(Cand(d).m.read) ||
                  4 * size_t(Cand(d).m.read.weakbits) > 8 * Cand(d).m.read.len || !Firmer(d))) {
        ResetDemod(Cand(d).m);
        CloseOpen(d);
        return;
    }
    if (d.closing.by > 0 && d.closing.inleader) {
        // Its right checksum is over the bytes of the candidate's leader,
        // which a program with bytes all alike would have as well: whole,
        // in doubt.
        CloseOpen(d, nullptr, 0, 0);
    } else {
        const double cut = Cand(d).from - 2 * Cand(d).m.clock.half;
        for (Demod &m : d.demod) {
            if (!Member(m)) continue;
            EndBefore(m.read, cut);
            m.state = Done;
        }
        CloseOpen(d, good ? &set[std::max(framed, 0)].read : nullptr, cut);
    }
    d.progfrom = Cand(d).from;
    CloseProgram(d, set, count);
    if (set != &Cand(d).m) ResetDemod(Cand(d).m);
}

// A parked one read on beside the candidate, which began within it: it
// read the same bits from a sync byte before the candidate's. Where it
// ends whole with a right checksum, or reads data on past the candidate's
// end, the candidate was among its data, and it is the candidate again;
// where the candidate ends with a right checksum of its own and the
// parked one ends without (a false sync byte read on into the next
// program), the candidate holds.
bool Within(const Decoder &d) {
    return d.haveparked && Cand(d).from < Parked(d).m.read.end - 8 * Parked(d).m.clock.half;
}

void Weigh(Decoder &d, bool end) {
    if (!Within(d)) return;
    const ImageReading &p = Parked(d).m.read;
    const bool vouches = Parked(d).m.state == Done && GoodCandidate(p);
    if (!vouches && Cand(d).m.state != Done && !end) return;
    const bool holds = !vouches && Cand(d).m.state == Done && GoodCandidate(Cand(d).m.read) &&
                       !DataGoesOn(p, BytesEndedBy(p, Cand(d).m.read.end));
    if (!holds) {
        TradeParked(d);
    } else if (Parked(d).m.state == Reading && !end) {
        return;
    }
    d.haveparked = false;
}

// A candidate that gave up leaves the parked one as it was.
void Unpark(Decoder &d) {
    if (!d.haveparked || Cand(d).m.state != Search) return;
    TradeParked(d);
    d.haveparked = false;
}

// A candidate that has read all its addresses call for is done.
void EndAtTotal(Demod &k) {
    if (k.state == Reading && k.read.len >= 4 && k.read.len >= ImageTotal(k.read.image)) {
        EndAt(k.read, ImageTotal(k.read.image));
        k.state = Done;
    }
}
