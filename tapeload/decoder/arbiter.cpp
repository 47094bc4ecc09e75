// The arbiter: the one owner of the open program. It admits readings,
// votes on the addresses and takes each leader the finder sees, opening a
// program or a candidate beside the open one.
#include "arbiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// A fresh sync opens a program or joins the open one; elsewhere among its
// data it is data.
static void Admit(Decoder &d, Demod &m) {
    const double at = m.read.sync;
    if (!d.open) {
        d.open = true;
        d.progsync = at;
        d.progfrom = d.leaderfrom;
        d.total = 0;
        d.closing.by = 0;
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
static void WeighFaintAddresses(Decoder &d) {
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
        if (d.haveparked && Following(Parked(d).m)) {
            const ImageReading &p = Parked(d).m.read;
            if (Parked(d).m.state == Reading && p.gapped) Lose(Parked(d).m);
            if (Parked(d).m.state == Reading && !(reading && p.weakrun >= NewLeaderWeakBits))
                return;
            if (Parked(d).m.state == Reading) d.haveparked = false;
        }
        Weigh(d, false);
        // One that has read a gap as well lost the signal with the open
        // program: it ends there.
        if (Cand(d).m.state == Reading && Cand(d).m.read.gapped) Lose(Cand(d).m);
        const ImageReading &cr = Cand(d).m.read;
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
        if (Cand(d).m.state == Reading &&
            !(Cand(d).standing == InStep && ((reading && faint) || lostwith)))
            return;
        if (Cand(d).m.state == Reading) ResetDemod(Cand(d).m);
        if (Cand(d).m.state == Done) {
            Decide(d);
        } else if (Cand(d).m.state == Leader && Cand(d).from < l.from - 16 * Cand(d).m.clock.half) {
            // It has followed this leader from where the open program ran
            // into it, a byte and more before the finder saw it (which
            // rests while a program is read): the program ends there, and
            // every demodulator takes the leader on from the candidate, as
            // far as it got.
            const bool overleader = d.closing.by > 0 && d.closing.inleader;
            for (Demod &m : d.demod) {
                if (!Member(m)) continue;
                if (!overleader) EndBefore(m.read, Cand(d).from - 2 * Cand(d).m.clock.half);
                m.state = Done;
            }
            CloseOpen(d, nullptr, 0, overleader ? 0 : -1);
            d.leaderfrom = Cand(d).from;
            for (Demod &m : d.demod) {
                m.state = Leader;
                m.clock = Cand(d).m.clock;
                m.sync = Cand(d).m.sync;
                Schedule(d, m);
            }
            ResetDemod(Cand(d).m);
            return;
        } else {
            ResetDemod(Cand(d).m);
            for (Demod &m : d.demod) {
                if (m.state != Reading) continue;
                // What was read since the leader began was the leader.
                EndBefore(m.read, l.from);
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
// Called once a working sample, after the demodulators, when any of them
// has news or the finder saw a leader, and at the recording's end.
void Arbitrate(Decoder &d, bool end) {
    // A candidate that waited for its other readings is settled once they
    // are done.
    if (d.shadows.wait && (end || !WaitsForOthers(d))) {
        d.shadows.wait = false;
        if (Cand(d).m.state == Done) {
            Decide(d);
            return;
        }
    }
    Unpark(d);
    Weigh(d, end);
    for (int i = 0; i < Demods; i++)
        if (Member(d.demod[i]) && d.was[i] != Reading && d.was[i] != Done) Admit(d, d.demod[i]);
    if (d.leader.seen) TakeLeader(d);
    if (d.open && d.total == 0) {
        WeighFaintAddresses(d);
        VoteOnAddresses(d);
    }
    bool any = false, running = false;
    for (int i = 0; i < Demods; i++) {
        Demod &m = d.demod[i];
        if (!Member(m)) continue;
        if (m.state == Reading && d.total != 0 && m.read.len >= d.total) {
            EndAt(m.read, d.total);
            m.state = Done;
        }
        any = true;
        running = running || m.state == Reading;
        // A reading just done with a right checksum ends the program, once
        // the others have had the time to finish theirs.
        if (m.state == Done && d.was[i] == Reading && m.read.len >= 4 && Assess(m.read).good &&
            d.closing.by == 0) {
            d.closing.by = m.read.end + GraceBits * 2 * m.clock.half;
            d.closing.inleader = ReadInLeader(m.read);
            // Too short for the candidate to have begun in it: it follows
            // the leader from here.
            if (d.closing.inleader && Cand(d).m.state == Search) FollowFrom(d, m);
            // Doubt matters only against a candidate (none begins later).
            d.closing.unsure = Following(Cand(d).m) && !SurelyGood(d, m.read);
        }
    }
    const bool good = d.closing.by > 0 && double(d.n) >= d.closing.by;
    // A right checksum of the open program's own leaves one done and
    // waiting no part, parked or not (one not parked goes below); one still
    // read is the candidate again, as it was before it was parked.
    if (d.closing.by > 0 && d.haveparked) {
        if (Following(Parked(d).m)) TradeParked(d);
        d.haveparked = false;
    }
    for (int i = 0; i < Demods; i++) d.was[i] = d.demod[i].state;
    Weigh(d, end);
    // With a right checksum the open program's bytes were its own, unless
    // they are a leader's or in doubt while the candidate follows one: it
    // decides.
    if (d.closing.by > 0 && Following(Cand(d).m) && Cand(d).run == Undecided) {
        if (Cand(d).standing == Apart)
            Cand(d).run = Stopped;
        else
            JudgeRunOn(d);
    }
    const bool held = d.closing.by > 0 &&
                      (d.closing.inleader || d.closing.unsure || Cand(d).run != Stopped) &&
                      (Following(Cand(d).m) || d.shadows.wait);
    if (!d.open || !any || (d.closing.by > 0 && !held)) {
        ResetDemod(Cand(d).m);
        if (!d.open || !any) d.haveparked = false;
        if (!d.open) return;
        if (!any)
            d.open = false; // every sync was data after all
        else if (good || !running || end)
            CloseOpen(d);
        return;
    }
    StartCandidate(d);
    if (end && Following(Cand(d).m)) {
        if (Cand(d).m.state == Reading)
            Lose(Cand(d).m);
        else
            ResetDemod(Cand(d).m);
    }
    EndAtTotal(Cand(d).m);
    if (d.haveparked) EndAtTotal(Parked(d).m);
    // A leader far shorter than any program's is zeroed memory among the
    // data, and what seemed its sync byte is data too.
    if (Cand(d).m.state == Reading && Cand(d).m.read.len == 0 &&
        Cand(d).m.read.sync - Cand(d).from < 2 * CandidateLeaderBits * Cand(d).m.clock.half)
        ResetDemod(Cand(d).m);
    if (Cand(d).m.state == Done && Cand(d).m.read.len < 4) ResetDemod(Cand(d).m);
    // One byte more than it compares: the open readings' clocks may be a
    // sample behind the candidate's.
    if ((Cand(d).m.state == Done || (Cand(d).m.state == Reading && Cand(d).m.read.len >= 9)) &&
        Cand(d).standing == Unchecked) {
        Cand(d).standing = ReadsInStep(d) ? InStep : Apart;
        Shadow(d);
    }
    Unpark(d);
    // The open readings, once all over, stay as they are: judged once.
    if (running) d.over = Unjudged;
    if (!running && Following(Cand(d).m) && Cand(d).standing == InStep && d.over == Unjudged)
        d.over = HoldsGood(d) ? OverGood : OverBad;
    if (!running && Following(Cand(d).m) && Cand(d).standing == InStep && d.over == OverGood &&
        (d.closing.by == 0 || Cand(d).run == Stopped)) {
        // It read what the open program, now whole, holds.
        ResetDemod(Cand(d).m);
        CloseOpen(d);
    } else if (Cand(d).m.state == Done) {
        // It waits for the open program's readings, whose own right
        // checksum, or data read on past its end, would say it is data
        // (one at the wrong half of each bit cell reads as firmly); where
        // they go faint after it, as after a program's end, a right
        // checksum of its own holds (the next program may follow). One
        // parked and read on beside it weighs it first, at the end at once.
        if (end) Weigh(d, true);
        const bool good = GoodCandidate(Cand(d).m.read);
        if (!Within(d) && ((good && SignalGone(d, false)) || !running || end)) {
            if (WaitsForOthers(d) && !end)
                d.shadows.wait = true;
            else
                Decide(d);
        }
    } else if (!Following(Cand(d).m) && (!running || end)) {
        CloseOpen(d);
    }
}
