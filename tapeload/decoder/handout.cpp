// Handing out a program: the best reading judged (its chances, a mend
// or a doubt), and the Program the caller gets, with its times and weak
// places.
#include "arbiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Where a bit of a reading lies in the recording: the middle of its cell.
struct Place {
    const Decoder *d;
    const ImageReading *r;
};
static double BitAt(const void *ctx, size_t bit) {
    const Place &w = *static_cast<const Place *>(ctx);
    const size_t byte = bit / 8;
    return Seconds(*w.d, ByteStart(*w.r, byte) + w.r->took[byte] * (double(bit % 8) + 0.5) / 8);
}

// Hands on the best reading of a program (the open program's readings,
// or the candidate's alone), but not one whose bytes before `before` are
// a copy of `copyof`; its demodulators then look for the next leader.
void CloseProgram(Decoder &d, Demod *set, int count, const ImageReading *copyof, double before,
                  double doubtfrom) {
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
            EndAt(r,
                  std::max<size_t>(4, BytesBefore(r, ByteStart(r, std::min(r.steadybyte, r.len)))));
            v[best] = Assess(r);
        }
        if (d.turn) d.turn(d.ctx);
        float *chance = d.out->wrong, *byteat = d.out->byteat;
        Chances(r, v[best].len, chance);
        bool hides;
        const size_t turn = TurnBack(r.image, r.len, r.breakbit, r.breakoff, r.breaks, hides);
        Judgement j;
        JudgeImage(r.image, r.len, chance, j);
        if (turn > 0) TakeTurn(j, turn, hides);
        // A mend to a leader's bytes is a guess: a reading that ran on
        // into one has firm bits that are wrong.
        if (j.mends > 0 && ReadInLeader(r)) Unmend(r.image, j);
        const Place place = {&d, &r};
        Program p;
        p.bytes = r.image;
        TakeVerdict(j, BitAt, &place, p);
        double at = r.sync;
        for (size_t k = 0; k <= j.v.len; k++) {
            byteat[k] = float(Seconds(d, at));
            if (k < j.v.len) at += r.took[k];
        }
        p.wrong = chance;
        p.byteat = byteat;
        p.readings = 1;
        p.recording = 0; // the driver knows which
        p.from = Seconds(d, d.progfrom);
        p.to = Seconds(d, r.end);
        // Another reading that says otherwise puts a right checksum in
        // doubt before its own bits do; so does a right checksum over a
        // leader's bytes where the signal goes on after them (a program
        // cut in its addresses or a block of a byte or two, and the next
        // one's leader), whatever closed it, and a leader read after its
        // end that began within it, or a program read on from within it.
        size_t contra;
        if (p.good && p.mends == 0 && p.turned == 0) {
            if (InDoubt(set, count, best, in, v, b, contra)) {
                Contradict(p, contra, BitAt, &place);
            } else {
                if (doubtfrom < 0 && ReadInLeader(r) &&
                    SignalGoesOn(d, set[best], ByteStart(r, j.v.len)))
                    doubtfrom = 0;
                if (doubtfrom >= 0)
                    Contradict(p, std::max<size_t>(32, 8 * BytesEndedBy(r, doubtfrom)), BitAt,
                               &place);
            }
        }
        PlaceWeak(p, BitAt, &place);
        d.found(d.ctx, p);
    }
    for (int i = 0; i < count; i++) ResetDemod(set[i]);
    for (int i = 0; i < Demods; i++) d.was[i] = d.demod[i].state;
    d.open = false;
    d.total = 0;
    d.closing.by = 0;
}
