// Choosing among the readings of one program: what each one's own bytes
// say of it, how the others back it, which is best, and when a right
// checksum is in doubt.
#include "arbiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

bool Member(const Demod &m) {
    return m.state == Reading || m.state == Done;
}

// A reading's block and checksum are alike bytes as a leader reads them
// (either polarity), but for bytes with faint bits: where the tape broke
// off before them (in the addresses, or in a block of a byte or two) and,
// after a gap or none, the next program's leader followed, they make a
// right checksum more often than not, which then proves nothing.
// Only its own bytes count: a reading its addresses make shorter than
// the program's may have read on past them.
bool ReadInLeader(const ImageReading &r) {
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

Backing Backed(const Demod *set, int count, int self, size_t len) {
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

// The order of readings: by Trust (here, before any doubt or mend: a
// right checksum), then the readings that back it, then whole, then
// longer, then fewer faint bits.
bool Better(const Verdict &a, const Backing &ba, const ImageReading &ra, const Verdict &b,
            const Backing &bb, const ImageReading &rb) {
    const int ta = Trust(a.good, false, 0), tb = Trust(b.good, false, 0);
    if (ta != tb) return ta > tb;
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
bool InDoubt(const Demod *set, int count, int best, const bool *in, const Verdict *v,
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
bool CopyOf(const ImageReading &r, double before, const ImageReading &of) {
    const size_t n = std::min(BytesEndedBy(r, before), of.len);
    size_t same = 0;
    for (size_t i = 0; i < n; i++) same += r.image[i] == of.image[i];
    return n >= 4 && 2 * same >= n;
}
