// The verdict on an image from its bits' chances: the chance that a
// right checksum hides errors, mending a wrong one, the likeliest wrong
// bytes, and how other evidence finishes it.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// A byte less likely than this to be wrong is not named among the weak;
// one within NamedReach bytes of a named one is the same stretch of tape.
constexpr double NamedChance = 1e-3;
constexpr size_t NamedReach = 2;

// What the strengths of a reading's bits say, per class of bits that one
// checksum bit sums (a lane and a bit of its bytes, with the stored
// checksum's bit): the chance that none is wrong, that an even number is,
// and the likeliest wrong one, by its odds against the sum of all odds.
struct ClassOdds {
    double none, even;
    double best, next, sum;
    size_t bestbit, nextbit; // bits of the image, first bit of the first byte 0
};

// The lane of byte i after the addresses, of n block bytes: block bytes
// alternate between the lanes; the stored checksum holds the odd lane
// first.
static int LaneOf(size_t i, size_t n) {
    return i < n ? int(i & 1) : i == n ? 1 : 0;
}

static void Odds(const float *p, size_t total, ClassOdds *c) {
    double flip[16];
    for (int k = 0; k < 16; k++) {
        c[k] = ClassOdds{1, 0, 0, 0, 0, 0, 0};
        flip[k] = 1;
    }
    const size_t n = total - 6;
    for (size_t i = 0; i < n + 2; i++) {
        const int lane = LaneOf(i, n);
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
    // The parity of independent errors (the piling-up lemma): an even
    // number of them with the chance (1 + prod(1 - 2q)) / 2.
    for (int k = 0; k < 16; k++) c[k].even = (1 + flip[k]) / 2;
}

// The class of a syndrome bit: checksum bit 15 is the odd lane's first bit.
// The mapping is its own inverse: it gives a class's checksum bit too.
static int ClassOf(int bit) {
    return (bit >= 8 ? 8 : 0) + 7 - (bit & 7);
}

// Bits whose chance is a bound, not a measure: a guess (1/2: a click, a
// step or a flaw lay there) and the bits of a stumble. The bound is the
// most seen (a guess is wrong from a quarter to half of the time under
// steps, by their size; bench/chances measures a stumble's bits). Where a
// class's sum holds over such bits, each is wrong with u times its bound,
// u anything from 0 to 1 alike, and the sum says which: two guesses in one
// class at 1/2 each would otherwise make the image wrong half the time,
// far more often than steps make it. Each class has its own u: a step
// turns bits in pairs whose sums cancel, so the classes that hold say
// nothing of the others; but where a reading's one stumble is all that is
// bounded, it has one (StumbleRight), a dropout's one cause.
constexpr int Bounds = 3;
constexpr float Bound[Bounds] = {0.5f, float(FaintSlipChance), float(SlipChance)};
constexpr int BoundPoints = 256; // steps of u

// Which bound a chance is (Bounds for none).
static int BoundOf(float q) {
    return int(std::find(Bound, Bound + Bounds, q) - Bound);
}

// For `n` bits at each bound, each wrong with u times it: the chance that
// none is wrong, and the product of (1 - 2 u b) over them.
static void AtU(const int *n, double u, double &none, double &flip) {
    none = flip = 1;
    for (int b = 0; b < Bounds; b++) {
        none *= std::pow(1 - u * Bound[b], n[b]);
        flip *= std::pow(1 - 2 * u * Bound[b], n[b]);
    }
}

// The class of image bit j of a whole image of `total` bytes, or -1 for an
// address bit (which no checksum bit sums).
static int ClassOfBit(size_t j, size_t total) {
    const size_t byte = j / 8;
    return byte < 4 ? -1 : LaneOf(byte - 4, total - 6) * 8 + int(j % 8);
}

unsigned SyndromeOf(size_t j, size_t total) {
    const int k = ClassOfBit(j, total);
    return k < 0 ? 0 : 1u << ClassOf(k);
}

// Per class, over the bits whose chance is no bound: the chance that none
// is wrong and F, the product of (1 - 2q); and the bits at each bound.
// For the classes with bounds, over u: the integral of F (u's part of it
// from AtU), and for each bound b that of u b F / (1 - 2 u b). Over the
// image: the guesses, and the stumbles (bits of one lie at most
// StumbleReach apart: every bit within NearBits of its faint ones).
struct ClassProducts {
    double none[16], prod[16];
    int bounded[16][Bounds];
    bool any[16];
    double sumf[16], sumb[16][Bounds];
    int guesses, stumbles;
};
constexpr size_t StumbleReach = 2 * NearBits;

static void Products(const float *p, size_t total, ClassProducts &c) {
    for (int k = 0; k < 16; k++) {
        c.none[k] = c.prod[k] = 1;
        c.any[k] = false;
        for (int b = 0; b < Bounds; b++) c.bounded[k][b] = 0;
    }
    c.guesses = c.stumbles = 0;
    size_t last = 0;
    for (size_t j = 32; j < total * 8; j++) {
        const int k = ClassOfBit(j, total), b = BoundOf(p[j]);
        if (b < Bounds) {
            c.bounded[k][b]++;
            c.any[k] = true;
            if (b == 0) {
                c.guesses++;
            } else {
                if (c.stumbles == 0 || j - last > StumbleReach) c.stumbles++;
                last = j;
            }
        } else {
            c.none[k] *= 1 - double(p[j]);
            c.prod[k] *= 1 - 2 * double(p[j]);
        }
    }
    for (int k = 0; k < 16; k++) {
        if (!c.any[k]) continue;
        c.sumf[k] = 0;
        for (int b = 0; b < Bounds; b++) c.sumb[k][b] = 0;
        for (int i = 0; i < BoundPoints; i++) {
            const double u = (i + 0.5) / BoundPoints;
            double none, flip;
            AtU(c.bounded[k], u, none, flip);
            const double f = c.prod[k] * flip;
            c.sumf[k] += f / BoundPoints;
            for (int b = 0; b < Bounds; b++)
                c.sumb[k][b] += u * Bound[b] * f / (1 - 2 * u * Bound[b]) / BoundPoints;
        }
    }
}

// The chance that class k is right where its sum holds.
static double ClassRight(const ClassProducts &c, int k) {
    const double none = c.none[k], flip = c.prod[k];
    if (!c.any[k]) return none / ((1 + flip) / 2);
    double right = 0, held = 0;
    for (int i = 0; i < BoundPoints; i++) {
        double n, f;
        AtU(c.bounded[k], (i + 0.5) / BoundPoints, n, f);
        right += none * n;
        held += (1 + flip * f) / 2;
    }
    return held > 0 ? right / held : 0;
}

// The chance that the reading is right where every class's sum holds,
// when its one stumble is all that is bounded: the stumble's bits share
// one u (how bad that stretch of tape was), so the classes that hold over
// it speak for the others. Not so for guesses (a step turns bits in pairs
// whose sums cancel), nor across stumbles, each as bad as it was.
static double StumbleRight(const ClassProducts &c) {
    double right = 0, held = 0;
    for (int i = 0; i < BoundPoints; i++) {
        const double u = (i + 0.5) / BoundPoints;
        double r = 1, h = 1;
        for (int k = 0; k < 16; k++) {
            double n = 1, f = 1;
            if (c.any[k]) AtU(c.bounded[k], u, n, f);
            r *= c.none[k] * n;
            h *= (1 + c.prod[k] * f) / 2;
        }
        right += r;
        held += h;
    }
    return held > 0 ? right / held : 0;
}

// The chance that a reading with a right checksum is wrong all the same,
// and the two likeliest wrong bits of the class most likely to hide errors.
double ImageRisk(const float *p, size_t total, size_t *pair) {
    ClassOdds c[16];
    Odds(p, total, c);
    double right = 1, least = 2;
    bool bounded = false;
    for (const ClassOdds &o : c) {
        right *= o.none / o.even;
        // Only a bit at least as likely wrong as the least bound can be one.
        bounded = bounded || o.best >= SlipChance / (1 - SlipChance) * (1 - 1e-6);
        if (o.none / o.even < least) {
            least = o.none / o.even;
            pair[0] = o.bestbit;
            pair[1] = o.nextbit;
        }
    }
    if (!bounded) return 1 - right;
    ClassProducts cp;
    Products(p, total, cp);
    if (cp.guesses == 0 && cp.stumbles == 1) return 1 - StumbleRight(cp);
    right = 1;
    for (int k = 0; k < 16; k++) right *= ClassRight(cp, k);
    return 1 - right;
}

// For a whole reading with a wrong checksum: the likeliest wrong bit of
// the class of each checksum bit that is off, and the chance that
// flipping them all makes the image right (0 beyond MaxMends).
double MendChance(const float *p, size_t total, unsigned syndrome, size_t *flips) {
    if (Ones(syndrome) > MaxMends) return 0;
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

// Each bit's chance of being wrong given what its checksum bit says: with
// F the product of (1 - 2q) over its class and F' the same without it,
// q (1 + F') / (1 - F) where the sum is off, q (1 - F') / (1 + F) where it
// holds (a lone faint bit under a right sum is right). In a class with
// bits whose chance is a bound, each of those is u times its bound, and
// every figure is integrated over u as for the risk (F then depends on u:
// for a bit of chance q under hiss, the integral of F is all it takes).
static double Given(const ClassProducts &c, int k, float chance, unsigned syndrome) {
    const double q = chance;
    const bool off = syndrome >> ClassOf(k) & 1;
    if (c.any[k]) {
        const double s = off ? -1 : 1, held = (1 + s * c.sumf[k]) / 2;
        const int b = BoundOf(chance);
        const double wrong = b < Bounds ? (Bound[b] / 2 - s * c.sumb[k][b]) / 2
                                        : q * (1 - s * c.sumf[k] / (1 - 2 * q)) / 2;
        return held > 1e-12 ? std::max(0.0, wrong / held) : 0;
    }
    const double all = c.prod[k], others = c.prod[k] / (1 - 2 * q);
    const double given = off ? 1 - all : 1 + all;
    return given > 1e-12 ? q * (off ? 1 + others : 1 - others) / given : 0;
}

int LikeliestBytes(const float *p, size_t total, unsigned syndrome, size_t *bits, int most) {
    ClassProducts c;
    Products(p, total, c);
    double score[MaxPlaces];
    int kept = 0, left = 0; // named, and likely enough but without room
    // Likely bytes at most NamedReach apart are one stretch of tape, named
    // by its likeliest bit.
    double run = 0;
    size_t runbit = 0, runend = 0;
    const auto name = [&]() {
        if (run <= 0) return;
        int at = kept;
        if (kept < most) {
            kept++;
        } else {
            left++;
            if (run <= score[most - 1]) return;
            at = most - 1;
        }
        for (; at > 0 && score[at - 1] < run; at--) {
            score[at] = score[at - 1];
            bits[at] = bits[at - 1];
        }
        score[at] = run;
        bits[at] = runbit;
        run = 0;
    };
    for (size_t j = 0; j < total * 8; j++) {
        const int k = ClassOfBit(j, total);
        const double sc = k >= 0 ? Given(c, k, p[j], syndrome) : p[j];
        if (sc < NamedChance) continue;
        const size_t byte = j / 8;
        if (run > 0 && byte > runend + NamedReach) name();
        runend = byte;
        if (sc > run) {
            run = sc;
            runbit = j;
        }
    }
    name();
    return kept + left;
}

int ClassSuspects(const float *p, size_t total, unsigned syndrome, int bit, size_t *bits,
                  double *chances, int most) {
    ClassProducts c;
    Products(p, total, c);
    const int k = ClassOf(bit);
    int n = 0;
    for (size_t j = 32; j < total * 8; j++) {
        if (ClassOfBit(j, total) != k) continue;
        const double sc = Given(c, k, p[j], syndrome);
        if (n == most && sc <= chances[most - 1]) continue;
        int at = n < most ? n++ : most - 1;
        for (; at > 0 && chances[at - 1] < sc; at--) {
            chances[at] = chances[at - 1];
            bits[at] = bits[at - 1];
        }
        chances[at] = sc;
        bits[at] = j;
    }
    return n;
}

// Flips those bits when they are surely right. Returns how many were
// flipped (0: none).
int MendImage(uint8_t *image, const float *p, size_t total, unsigned syndrome, size_t *mended,
              double &right) {
    right = MendChance(p, total, syndrome, mended);
    if (right < MendSure) return 0;
    const int n = Ones(syndrome);
    for (int k = 0; k < n; k++) FlipBit(image, mended[k]);
    return n;
}

Verdict Assess(const uint8_t *image, size_t held) {
    Verdict v = {};
    v.total = ImageTotal(image);
    v.len = std::min(held, v.total);
    v.whole = v.len == v.total;
    if (v.whole) v.good = ImageChecksums(image, v.total, v.actcs, v.chksum);
    return v;
}

int Trust(bool good, bool doubt, int mends) {
    if (!good) return 0;
    if (mends > 0) return 2;
    return doubt ? 1 : 3;
}

void JudgeImage(uint8_t *image, size_t held, const float *p, Judgement &j) {
    j = Judgement();
    j.v = Assess(image, held);
    if (!j.v.whole) return;
    if (j.v.good) {
        size_t pair[2];
        const double risk = ImageRisk(p, j.v.total, pair);
        if (risk > DoubtRisk) {
            j.doubt = true;
            j.risk = risk;
            std::copy(pair, pair + 2, j.mark);
            std::sort(j.mark, j.mark + 2);
            j.marks = 2;
        }
        return;
    }
    double right;
    j.mends = MendImage(image, p, j.v.total, j.v.actcs ^ j.v.chksum, j.mended, right);
    if (j.mends == 0) return;
    j.risk = std::max(0.0, 1 - right); // the product may round above 1
    j.v.good = ImageChecksums(image, j.v.total, j.v.actcs, j.v.chksum);
    std::copy(j.mended, j.mended + j.mends, j.mark);
    j.marks = j.mends;
}

size_t TurnBack(uint8_t *image, size_t held, const size_t *breaks, const float *off, int n,
                bool &hides) {
    hides = false;
    // Breaks by the dozen are the signal's own trouble (hiss that sets in,
    // a worn stretch), not a turn.
    if (n == 0 || n > FewBreaks) return 0;
    const Verdict v = Assess(image, held);
    if (!v.whole) return 0;
    // A turn in the addresses would change what the image is.
    size_t least = 8 * v.total;
    for (int k = 0; k < n; k++) least = std::min(least, std::max<size_t>(breaks[k], 32));
    // What turning every bit from j on does to the checksum, from the end.
    const unsigned syndrome = v.actcs ^ v.chksum;
    unsigned turned = 0;
    size_t from = 0;
    for (size_t j = 8 * v.total; j-- > least && from == 0;) {
        turned ^= SyndromeOf(j, v.total);
        if (turned != syndrome) continue;
        for (int k = 0; k < n; k++)
            if ((j == breaks[k] || j == breaks[k] + 1) && (syndrome != 0 || off[k] >= HiddenBreak))
                from = j;
    }
    if (from == 0) return 0;
    hides = syndrome == 0;
    for (size_t j = from; j % 8 != 0; j++) FlipBit(image, j);
    for (size_t b = (from + 7) / 8; b < v.total; b++) image[b] = uint8_t(~image[b]);
    return from;
}

void TakeTurn(Judgement &j, size_t turn, bool hides) {
    j.turned = turn;
    j.risk = std::max(j.risk, hides ? HiddenTurnRisk : TurnRisk);
    const int kept = std::min(j.marks, MaxMends - 1);
    std::copy_backward(j.mark, j.mark + kept, j.mark + kept + 1);
    j.mark[0] = turn;
    j.marks = kept + 1;
}

void Unmend(uint8_t *image, Judgement &j) {
    for (int k = 0; k < j.mends; k++) FlipBit(image, j.mended[k]);
    j.v.good = ImageChecksums(image, j.v.total, j.v.actcs, j.v.chksum);
    j.mends = j.marks = 0;
    j.risk = 0;
}

void TakeVerdict(const Judgement &j, BitTime at, const void *ctx, Program &p) {
    p.len = j.v.len;
    p.total = j.v.total;
    p.whole = j.v.whole;
    p.good = j.v.good;
    p.doubt = j.doubt;
    p.mends = j.mends;
    p.turned = j.turned;
    p.risk = j.risk;
    std::copy(j.mended, j.mended + j.mends, p.mendbit);
    p.actcs = j.v.actcs;
    p.chksum = j.v.chksum;
    p.marks = j.marks;
    for (int k = 0; k < j.marks; k++) {
        p.markbyte[k] = j.mark[k] / 8;
        p.markat[k] = at(ctx, j.mark[k]);
    }
}

void Contradict(Program &p, size_t bit, BitTime at, const void *ctx) {
    if (!p.good || p.mends > 0 || p.turned > 0) return;
    p.doubt = true;
    p.risk = std::max(p.risk, Contradiction);
    p.marks = 1;
    p.markbyte[0] = bit / 8;
    p.markat[0] = at(ctx, bit);
}

void PlaceWeak(Program &p, BitTime at, const void *ctx) {
    size_t bits[MaxPlaces];
    if (p.whole && (!p.good || p.doubt || p.mends > 0 || p.turned > 0)) {
        const unsigned syndrome = p.good ? 0 : p.actcs ^ p.chksum;
        p.places = LikeliestBytes(p.wrong, p.total, syndrome, bits, MaxPlaces);
    } else {
        p.places = 0;
        // An image cut short names where its signal ended first: what to
        // capture again, or where the tape broke off.
        if (!p.whole && p.len > 0) bits[p.places++] = p.len * 8 - 1;
        double last = -1;
        for (size_t j = 0; j < p.len * 8; j++) {
            if (p.wrong[j] < WeakChance) continue;
            const size_t byte = j / 8;
            const double t =
                p.byteat[byte] + (p.byteat[byte + 1] - p.byteat[byte]) * (double(j % 8) + 0.5) / 8;
            if (last < 0 || t - last > PlaceGap) {
                if (p.places < MaxPlaces) bits[p.places] = j;
                p.places++;
            }
            last = t;
        }
    }
    for (int k = 0; k < std::min(p.places, MaxPlaces); k++) {
        p.place[k] = at(ctx, bits[k]);
        p.placebyte[k] = bits[k] / 8;
    }
}
