// The verdict on a reading from its bits' strengths: the hiss, each bit's
// chance of being wrong, the chance that a right checksum hides errors,
// and mending a wrong one.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// The chance of a wrong bit: patterns of bits seen this often give their
// own expected strength; the hiss is taken as at least this spread; a
// chance this small counts as none. The signal's strength around a bit is
// taken from NearBits on each side. A bit below Unexplained of what its
// pattern makes there, by more than HissReach spreads of the hiss, is not
// the hiss's doing; StumbleCount such bits together make a stumble.
constexpr double MinPattern = 16, MinHiss = 0.05, LeastChance = 1e-12;
constexpr int NearBits = 8, StumbleCount = 4;
constexpr double Unexplained = 0.25, HissReach = 6;
// In a stumble the bits far fainter than the level around are wrong with
// about FaintSlipChance, the firmer ones around them (where the clock may
// have slipped) with at least SlipChance: over 100 images each of
// dropouts to -20, -30 and -40 dB of 20 to 200 ms (bench/chances), 0 to
// 27 % of the faint ones and 0 to 5.5 % of the firm ones were wrong. A
// guess where a click or a step lay stays 1/2: under steps of 10 times
// the peak through a DC block, half of them are wrong.
constexpr double SlipChance = 0.1, FaintSlipChance = 0.3;
// A mend must be right with this chance. Over 14,000 captures at the limit
// of hiss (bench/mends) 7 of 1,749 mends were wrong, 0.4 %, mostly where
// the wrong bit had been read firmly, which no margin sees; 0.995 made
// half as many mends, 2 of 919 wrong.
constexpr double MendSure = 0.98;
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

// The hiss in a reading, apart from what the signal itself does: a bit's
// strength depends on its neighbours (a filtered signal's edges are
// weaker or stronger by the pattern around them), so the strengths are
// taken apart by the five bits around each, and their spread around what
// their pattern makes at the signal's level there is the hiss's.
struct Hiss {
    double mean[32]; // expected strength of a bit by its pattern
    double typical;  // of any bit
    double var;      // spread of strengths around those, at the level there
    size_t bits;
};

// A step or a click lay on bit j: its strength is the margin left.
static bool Hit(const ImageReading &r, int64_t j) {
    return ImageBit(r.hit, size_t(j));
}

static int BitAt(const ImageReading &r, int64_t j, int64_t bits) {
    return j >= 0 && j < bits ? ImageBit(r.image, size_t(j)) : 0;
}

static int Pattern(const ImageReading &r, int64_t j, int64_t bits) {
    int c = 0;
    for (int64_t k = j - 2; k <= j + 2; k++) c = c << 1 | BitAt(r, k, bits);
    return c;
}

// The pattern of bit j from that of the bit before it, `c`.
static int NextPattern(const ImageReading &r, int c, int64_t j, int64_t bits) {
    return (c << 1 | BitAt(r, j + 2, bits)) & 31;
}

// The bits around the one being weighed, each as a part of what its
// pattern makes: the signal's strength there (a fade or a dropout lowers
// it for every bit around) and whether the clock stumbled (several bits
// together far fainter than the signal there: every bit there may be
// wrong, firm or not). A window that moves one bit at a time.
struct Around {
    double part[32];
    double sum;
    int n;
    int under; // parts below Unexplained: faint against any level (at most 1)
};

// Bit k, of pattern `pattern`, comes into the window.
static void Enter(Around &a, const ImageReading &r, const Hiss &h, int64_t k, int pattern) {
    const int64_t bits = int64_t(h.bits);
    if (k < 0 || k >= bits) return;
    const double m = std::max(h.mean[pattern], 1e-3), c = StrengthOf(r.strength[k]);
    a.part[k & 31] = c / m;
    a.sum += a.part[k & 31];
    a.n++;
    a.under += a.part[k & 31] < Unexplained;
}

static void Leave(Around &a, const Hiss &h, int64_t k) {
    if (k < 0 || k >= int64_t(h.bits)) return;
    a.sum -= a.part[k & 31];
    a.n--;
    a.under -= a.part[k & 31] < Unexplained;
}

// The signal's level around bit j, as a part of what the patterns make:
// that of the bits beside it.
static double LevelOf(const Around &a, int64_t j) {
    return a.n > 1 ? (a.sum - a.part[j & 31]) / (a.n - 1) : 1.0;
}

// The hiss is the spread of the strengths around what their patterns
// make at the signal's level there, so that a fade or a dropout, which
// moves the level, is not taken for hiss.
static void MeasureHiss(const ImageReading &r, size_t total, Hiss &h) {
    double n[32] = {}, sum[32] = {};
    const int64_t bits = int64_t(total) * 8;
    double counted = 0;
    for (int64_t j = 0, c = Pattern(r, 0, bits); j < bits; c = NextPattern(r, int(c), ++j, bits)) {
        if (Hit(r, j)) continue;
        counted++;
        n[c]++;
        sum[c] += StrengthOf(r.strength[j]);
    }
    double all = 0;
    for (int c = 0; c < 32; c++) all += sum[c];
    // A pattern seen too seldom to judge takes the reading's mean.
    h.typical = all / std::max(counted, 1.0);
    for (int c = 0; c < 32; c++) h.mean[c] = n[c] >= MinPattern ? sum[c] / n[c] : h.typical;
    h.bits = size_t(bits);
    Around a = {};
    for (int64_t k = -NearBits; k <= NearBits; k++) Enter(a, r, h, k, Pattern(r, k, bits));
    int at = Pattern(r, 0, bits), ahead = Pattern(r, NearBits + 1, bits);
    double dev = 0;
    for (int64_t j = 0; j < bits; j++) {
        if (!Hit(r, j)) {
            // The level taken from the n - 1 bits beside it carries 1/(n - 1)
            // of their hiss.
            const double d = StrengthOf(r.strength[j]) - LevelOf(a, j) * h.mean[at];
            dev += d * d * (a.n > 1 ? double(a.n - 1) / a.n : 1.0);
        }
        Leave(a, h, j - NearBits);
        Enter(a, r, h, j + NearBits + 1, ahead);
        at = NextPattern(r, at, j + 1, bits);
        ahead = NextPattern(r, ahead, j + NearBits + 2, bits);
    }
    h.var = std::max(dev / std::max(counted, 1.0), MinHiss * MinHiss);
}

// The level taken from the bits beside one carries their hiss: where it
// is off by no more than LevelHiss spreads of that, it is taken as
// steady, and beyond, as off by that much less (a fade or a dropout moves
// it far further). At 2 dB (8 kHz) the level from 16 bits is off by 6 %
// at random, which put about 1 in 20 of the exact images in doubt.
constexpr double LevelHiss = 2;

static double Steadied(const Hiss &h, const Around &a, double level) {
    const double off = level - 1;
    if (a.n < 2 || h.typical <= 0) return level;
    const double spread = LevelHiss * LevelHiss * h.var / (h.typical * h.typical * (a.n - 1));
    if (off * off <= spread) return 1;
    return level - spread / off;
}

// A bit's chance of being wrong, with the window around it in place. Under
// hiss of spread s, a bit whose change should have strength m there and
// was read at c has its sign wrong with a chance of 1/(1 + e^(2cm/s^2)).
// A bit far fainter than the hiss can make it has met something else (a
// click, a flaw in the tape): its sign is a guess; in a stumble, its sign
// is little better than one.
static double WrongChance(const ImageReading &r, const Hiss &h, const Around &a, int64_t j,
                          int pattern) {
    const double gain = std::min(Steadied(h, a, LevelOf(a, j)), 1.0);
    bool stumbled = false;
    // Fainter than the level here is fainter than Unexplained: most bits
    // have too few such around them to count.
    if (a.under >= StumbleCount) {
        int faints = 0;
        for (int64_t k = std::max<int64_t>(j - NearBits, 0);
             k <= std::min<int64_t>(j + NearBits, int64_t(h.bits) - 1); k++)
            faints += a.part[k & 31] < Unexplained * gain;
        if (faints >= StumbleCount && a.part[j & 31] < Unexplained * gain) return FaintSlipChance;
        stumbled = faints >= StumbleCount;
    }
    const double m = gain * h.mean[pattern];
    const double c = StrengthOf(r.strength[j]);
    if (c < Unexplained * m && m - c > HissReach * std::sqrt(h.var)) return 0.5;
    const double q = 1 / (1 + std::exp(std::min(2 * c * m / h.var, 700.0)));
    return stumbled ? std::max(q, SlipChance) : q;
}

// Each bit's chance of having been read wrong, over the first `len` bytes.
void Chances(const ImageReading &r, size_t len, float *p) {
    Hiss h;
    MeasureHiss(r, len, h);
    Around around = {};
    const int64_t bits = int64_t(len) * 8;
    for (int64_t k = -NearBits; k <= NearBits; k++) Enter(around, r, h, k, Pattern(r, k, bits));
    // The patterns of the bit weighed and of the one coming into the window.
    int at = Pattern(r, 0, bits), ahead = Pattern(r, NearBits + 1, bits);
    for (int64_t j = 0; j < bits; j++) {
        p[j] = float(WrongChance(r, h, around, j, at));
        Leave(around, h, j - NearBits);
        Enter(around, r, h, j + NearBits + 1, ahead);
        at = NextPattern(r, at, j + 1, bits);
        ahead = NextPattern(r, ahead, j + NearBits + 2, bits);
    }
}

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
    for (int k = 0; k < 16; k++) c[k].even = (1 + flip[k]) / 2;
}

// The class of a syndrome bit: checksum bit 15 is the odd lane's first bit.
// The mapping is its own inverse: it gives a class's checksum bit too.
static int ClassOf(int bit) {
    return (bit >= 8 ? 8 : 0) + 7 - (bit & 7);
}

// Bits whose chance is a bound, not a measure: a guess (1/2: a click, a
// step or a flaw lay there) and the bits of a stumble. The bound is the
// most seen: a guess is wrong about a quarter of the time under steps of
// twice the peak, half under steps of ten times it through a DC block;
// in a stumble the faint bits were wrong 0 to 27 % of the time, the firm
// ones 0 to 5.5 %. Where a class's sum holds over such bits, each is wrong
// with u times its bound, u anything from 0 to 1 alike, and the sum says
// which: two guesses in one class at 1/2 each would make the image wrong
// half the time, where steps of twice the peak left 3 of 36 such images
// wrong. Each class has its own u: a step turns bits in pairs whose sums
// cancel, so the classes that hold say nothing of the others; but where a
// reading's one stumble is all that is bounded, it has one (StumbleRight):
// over 600 images each of 20 ms dropouts to -20, -30 and -40 dB under
// 20 dB hiss, none of the 723 in doubt was wrong, where a u per class
// expected 38.8 wrong and one u 14.3.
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

void JudgeImage(uint8_t *image, size_t held, const float *p, Judgement &j) {
    j = Judgement();
    j.total = ImageTotal(image);
    j.len = std::min(held, j.total);
    j.whole = j.len == j.total;
    if (!j.whole) return;
    j.good = ImageChecksums(image, j.total, j.actcs, j.chksum);
    if (j.good) {
        size_t pair[2];
        const double risk = ImageRisk(p, j.total, pair);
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
    j.mends = MendImage(image, p, j.total, j.actcs ^ j.chksum, j.mended, right);
    if (j.mends == 0) return;
    j.risk = std::max(0.0, 1 - right); // the product may round above 1
    j.good = ImageChecksums(image, j.total, j.actcs, j.chksum);
    std::copy(j.mended, j.mended + j.mends, j.mark);
    j.marks = j.mends;
}

void TakeVerdict(const Judgement &j, Program &p) {
    p.len = j.len;
    p.total = j.total;
    p.whole = j.whole;
    p.good = j.good;
    p.doubt = j.doubt;
    p.mends = j.mends;
    p.risk = j.risk;
    std::copy(j.mended, j.mended + j.mends, p.mendbit);
    p.actcs = j.actcs;
    p.chksum = j.chksum;
}
