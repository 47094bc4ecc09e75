// A reading's bytes as the arbiter and the candidate handle them: where
// each begins and ends, keeping the first of them, copying a reading, and
// framing it anew from another bit.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// Where byte `n` of the reading begins: the end of the one before.
double ByteStart(const ImageReading &r, size_t n) {
    int64_t end = 0;
    for (size_t i = 0; i < n; i++) end += r.took[i];
    return r.sync + double(end);
}

// Keeps the first `len` bytes of the reading.
void EndAt(ImageReading &r, size_t len) {
    if (len >= r.len) return;
    r.end = ByteStart(r, len);
    r.len = len;
    r.breaks = std::min(r.breaks, MaxBreaks);
    while (r.breaks > 0 && r.breakbit[r.breaks - 1] >= 8 * len) r.breaks--;
}

// The bytes of the reading that ended by time t.
size_t BytesEndedBy(const ImageReading &r, double t) {
    size_t len = 0;
    for (double end = r.sync; len < r.len && (end += r.took[len]) <= t;) len++;
    return len;
}

// Copies a demodulator as far as its reading goes, not the room after
// the bytes read, which stays untouched memory.
static_assert(offsetof(Demod, read) + sizeof(ImageReading) == sizeof(Demod) &&
                  offsetof(ImageReading, image) < offsetof(ImageReading, strength) &&
                  offsetof(ImageReading, faint) < offsetof(ImageReading, lastend) &&
                  offsetof(ImageReading, lastend) < offsetof(ImageReading, hit) &&
                  offsetof(ImageReading, hit) < offsetof(ImageReading, recent),
              "the reading's rooms lie where CopyDemod takes them");
void CopyDemod(Demod &to, const Demod &m) {
    unsigned char *t = reinterpret_cast<unsigned char *>(&to);
    const unsigned char *f = reinterpret_cast<const unsigned char *>(&m);
    const auto span = [&](size_t a, size_t b) { std::memcpy(t + a, f + a, b - a); };
    const size_t read = offsetof(Demod, read);
    span(0, read + offsetof(ImageReading, image));
    // The byte being read as well.
    const size_t n = std::min(m.read.len + 1, MaxImage);
    std::memcpy(to.read.image, m.read.image, n);
    std::memcpy(to.read.strength, m.read.strength, 8 * n);
    std::memcpy(to.read.took, m.read.took, n * sizeof m.read.took[0]);
    std::memcpy(to.read.faint, m.read.faint, n);
    span(read + offsetof(ImageReading, lastend), read + offsetof(ImageReading, hit));
    std::memcpy(to.read.hit, m.read.hit, n);
    span(read + offsetof(ImageReading, recent), sizeof(Demod));
}

// Frames the whole bytes of a reading anew from its bit `from`, turned
// where `turn`: a reading of the program whose sync byte ended there, as
// if it had begun at it. Its bits keep their strengths; their times are
// shared out evenly within each byte as read; faint bits are counted
// again.
void Reframe(ImageReading &r, size_t from, bool turn) {
    // The bits of the byte being read count too.
    if (r.bits > 0 && r.len < MaxImage) {
        const int64_t end = std::llround(r.end - r.sync);
        r.took[r.len] = uint16_t(std::clamp<int64_t>(end - r.lastend, 0, UINT16_MAX));
        r.image[r.len++] = uint8_t(r.cur << (8 - r.bits));
    }
    const size_t n = r.len * 8 > from ? (r.len * 8 - from) / 8 : 0;
    // Each new byte reads old bytes at or after its own index: in place,
    // in order, nothing is overwritten before it is read.
    size_t at = 0;           // an old byte
    double atstart = r.sync; // and where it began
    const auto bitstart = [&](size_t bit) {
        for (; at < bit / 8 && at < r.len; at++) atstart += r.took[at];
        return bit / 8 < r.len ? atstart + r.took[bit / 8] * double(bit % 8) / 8 : atstart;
    };
    const double sync = bitstart(from);
    int64_t done = 0; // working samples from the new sync to the end of the new byte before
    for (size_t k = 0; k < n; k++) {
        const size_t b = from + 8 * k;
        uint8_t v = 0, hit = 0;
        for (size_t i = 0; i < 8; i++) {
            v = uint8_t(v << 1 | ImageBit(r.image, b + i));
            hit = uint8_t(hit << 1 | ImageBit(r.hit, b + i));
        }
        const int64_t end = std::llround(bitstart(b + 8) - sync);
        r.took[k] = uint16_t(std::clamp<int64_t>(end - done, 0, UINT16_MAX));
        done += r.took[k];
        r.image[k] = turn ? uint8_t(~v) : v;
        r.hit[k] = hit;
    }
    std::memmove(r.strength, r.strength + from, 8 * n);
    r.sync = sync;
    r.len = n;
    r.bits = 0;
    r.cur = 0;
    r.lastend = done;
    r.end = sync + double(done);
    if (turn) r.s0 = -r.s0;
    // More than are kept: where the rest fell is not known, and they stay
    // too many.
    if (r.breaks <= MaxBreaks) {
        int kept = 0;
        for (int k = 0; k < r.breaks; k++)
            if (r.breakbit[k] >= from && r.breakbit[k] < from + 8 * n) {
                r.breakbit[kept] = r.breakbit[k] - from;
                r.breakoff[kept++] = r.breakoff[k];
            }
        r.breaks = kept;
    }
    r.weakbits = 0;
    for (size_t k = 0; k < n; k++) {
        int faint = 0, tail = 0;
        for (size_t i = 0; i < 8; i++) {
            const bool weak = StrengthOf(r.strength[8 * k + i]) < WeakBit;
            faint += weak;
            tail = weak ? tail + 1 : 0;
        }
        r.faint[k] = uint8_t(faint | tail << 4);
        r.weakbits += faint;
    }
}

// The bytes that ended by time t, but for the faint ones just before it,
// silence or hiss, and the byte whose last bits went faint into them:
// data ends where the signal did.
size_t BytesBefore(const ImageReading &r, double t) {
    size_t len = BytesEndedBy(r, t);
    const size_t before = len;
    while (len > 0 && (r.faint[len - 1] & 15) >= FaintByte) len--;
    if (len > 0 && len < before && r.faint[len - 1] >> 4 > 0) len--;
    return len;
}

void EndBefore(ImageReading &r, double t) {
    EndAt(r, BytesBefore(r, t));
}
