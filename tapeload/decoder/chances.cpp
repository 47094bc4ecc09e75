// Each bit's chance of having been read wrong, from its strength against
// the hiss measured in its own reading.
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
constexpr double MinPattern = 16, MinHiss = 0.05;
constexpr int StumbleCount = 4;
constexpr double HissReach = 6;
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
// was read at c has its sign wrong with a chance of 1/(1 + e^(2cm/s^2)):
// the logistic of the log-likelihood ratio 2cm/s^2 of an antipodal signal
// in Gaussian noise.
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
