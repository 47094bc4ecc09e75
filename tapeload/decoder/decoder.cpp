// The chain: every working sample through the front end, the leader
// finder, the demodulators and the arbiter (decoder.h).
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

static void Advance(Decoder &d);

void StartDecoder(Decoder &d, int rate, Handout &out, FoundProgram found, void *ctx) {
    StartFrontEnd(d, rate);
    StartLeaderFinder(d);
    StartDemods(d);
    d.news = false;
    d.finished = false;
    d.open = false;
    d.total = 0;
    d.closing.by = 0;
    d.closing.inleader = false;
    d.closing.unsure = false;
    d.watching = true;
    d.nextdue = INT64_MAX;
    d.leaderfrom = 0;
    d.shadows.held = d.shadows.wait = false;
    // The memory for the largest program is taken now, so that the
    // decoder needs the same whatever the recording holds.
    std::fill(out.wrong, out.wrong + MaxImage * 8, 0.0f);
    std::fill(out.byteat, out.byteat + MaxImage + 1, 0.0f);
    d.out = &out;
    d.found = found;
    d.ctx = ctx;
    d.turn = nullptr;
}

// A working sample is in the sums: the leader finder takes it while it
// watches, and the demodulators whose edges are due judge them.
void Heed(Decoder &d) {
    if (d.watching) WatchLeaders(d);
    // Nothing changes where no edge is due and no leader was seen.
    if (d.n >= d.nextdue || d.leader.seen) Advance(d);
}

// The edges of `m` that are due, the first one due.
static void JudgeEdges(Decoder &d, Demod &m) {
    do {
        if (m.state == Leader)
            LeaderEdge(d, m);
        else
            ReadBit(d, m);
        Schedule(d, m);
    } while (Following(m) && m.clock.due <= d.n);
}

// The same where any is due; true when there were any. Most calls find
// none, so the test stays out of the judging's frame.
static inline bool JudgeDue(Decoder &d, Demod &m) {
    if (m.clock.due > d.n || !Following(m)) return false;
    JudgeEdges(d, m);
    return true;
}

// Judges the edges that are due, lets the arbiter act on what came of
// them, and sets when the next is due and whether the finder runs.
static void Advance(Decoder &d) {
    bool judged = false;
    for (Demod &m : d.demod) judged = JudgeDue(d, m) || judged;
    if (Following(Cand(d).m)) {
        judged = JudgeDue(d, Cand(d).m) || judged;
        // The arbiter may be waiting for it.
        if (Cand(d).m.state == Search) d.news = true;
    }
    // So is one parked and read on beside it.
    if (d.haveparked && Following(Parked(d).m)) judged = JudgeDue(d, Parked(d).m) || judged;
    // The candidate's other readings tell the arbiter only that they are
    // done, which it may be waiting for.
    if (d.shadows.held && !ShadowsHeld(d)) d.shadows.held = false;
    if (d.shadows.held) {
        const bool news = d.news;
        bool ended = false;
        for (int i = 0; i < Demods; i++) {
            if (!d.shadows.on[i] || !Following(d.shadows.m[i])) continue;
            const bool was = d.shadows.m[i].state == Reading;
            judged = JudgeDue(d, d.shadows.m[i]) || judged;
            EndShadow(d, i);
            ended = ended || (was && d.shadows.m[i].state == Done);
        }
        d.news = news || ended;
    }
    if (!judged && !d.leader.seen) return; // nothing has changed
    if (d.news || d.leader.seen) {
        d.news = false;
        Arbitrate(d, false);
    }
    int64_t next = Following(Cand(d).m) ? Cand(d).m.clock.due : INT64_MAX;
    if (d.haveparked && Following(Parked(d).m)) next = std::min(next, Parked(d).m.clock.due);
    for (const Demod &m : d.demod)
        if (Following(m)) next = std::min(next, m.clock.due);
    for (int i = 0; d.shadows.held && i < Demods; i++)
        if (d.shadows.on[i] && Following(d.shadows.m[i]))
            next = std::min(next, d.shadows.m[i].clock.due);
    d.nextdue = next;
    // Leaders matter while no program is being read, or when every reading
    // has gone faint or read a gap; the rest of the time the finder rests.
    bool watch = true;
    if (d.open)
        for (const Demod &m : d.demod)
            if (m.state == Reading && m.read.weakrun < NewLeaderWeakBits && !m.read.gapped &&
                !Drowned(m))
                watch = false;
    if (watch && !d.watching)
        for (Scale &s : d.scale) s.hump = s.n = s.longrun = 0; // what they saw before is stale
    d.watching = watch;
}

void CopyDecoder(Decoder &to, const Decoder &d) {
    unsigned char *t = reinterpret_cast<unsigned char *>(&to);
    const unsigned char *f = reinterpret_cast<const unsigned char *>(&d);
    const auto span = [&](size_t a, size_t b) { std::memcpy(t + a, f + a, b - a); };
    span(0, offsetof(Decoder, demod));
    for (int i = 0; i < Demods; i++) CopyDemod(to.demod[i], d.demod[i]);
    span(offsetof(Decoder, was), offsetof(Decoder, slots));
    for (int i = 0; i < 2; i++) {
        // What is known of each slot's candidate, then its demodulator.
        std::memcpy(&to.slots[i], &d.slots[i], offsetof(Candidate, m));
        CopyDemod(to.slots[i].m, d.slots[i].m);
    }
    // The shadows' demodulators are the last of their part.
    const size_t shadows = offsetof(Decoder, shadows) + offsetof(Shadows, m);
    span(offsetof(Decoder, candslot), shadows);
    for (int i = 0; i < Demods; i++) CopyDemod(to.shadows.m[i], d.shadows.m[i]);
    span(shadows + sizeof(Shadows::m), sizeof(Decoder));
}
static_assert(offsetof(Decoder, demod) + sizeof(Decoder::demod) == offsetof(Decoder, was) &&
                  offsetof(Decoder, slots) + sizeof(Decoder::slots) ==
                      offsetof(Decoder, candslot) &&
                  offsetof(Candidate, m) + sizeof(Demod) == sizeof(Candidate) &&
                  offsetof(Shadows, m) + sizeof(Shadows::m) == sizeof(Shadows),
              "CopyDecoder takes every part of a decoder");

void FinishDecoder(Decoder &d) {
    FlushFrontEnd(d);
    d.finished = true;
    Arbitrate(d, true);
}

bool ProgramOpen(const Decoder &d) {
    return d.open;
}
