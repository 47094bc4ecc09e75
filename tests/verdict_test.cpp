// The verdict where the damage is not hiss: a click or a step of the level
// that turns a bit firmly must leave that bit a guess, so that the
// checksum is mended there or the image held in doubt, never passed good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder.h"
#include "tape_image.h"
#include "tape_signal.h"

namespace {

std::vector<uint8_t> Image(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> block(n);
    for (uint8_t &b : block) b = uint8_t(gen());
    return ImageOf(0x1000, block.data(), n);
}

// Where image bit j's edge is in the recording of the image: the end of
// its cell (the leader and the sync byte come first).
size_t EdgeOf(size_t j) {
    return 12 * (52 * 8 + j) + 12;
}

struct Found {
    std::vector<uint8_t> bytes;
    Program p;
    int count = 0;
};

void Take(void *ctx, const Program &p) {
    Found &f = *static_cast<Found *>(ctx);
    if (f.count++ == 0) {
        f.bytes.assign(p.bytes, p.bytes + p.len);
        f.p = p;
    }
}

Decoder dec; // large
Handout out;

// An 8 kHz recording's samples as floats, its peaks at 1.
std::vector<float> Samples(const std::vector<uint8_t> &recording) {
    std::vector<float> x;
    for (uint8_t s : recording) x.push_back((float(s) - 128) / 100);
    return x;
}

// The first program the decoder hands on for the samples, and how many.
Found Decoded(const std::vector<float> &x) {
    Found f;
    StartDecoder(dec, 8000, out, Take, &f);
    FeedDecoder(dec, x.data(), x.size());
    FinishDecoder(dec);
    return f;
}

enum Damage { Click, Step };
struct Case {
    const char *name;
    Damage damage;
    std::vector<size_t> bits; // image bits hit
    bool mended;              // exact in the end, else in doubt
    int mends;                // of those, by a mend at the bit hit (else read right)
};

TEST(Verdict, BitsTurnedByAClickOrAStepAreGuesses) {
    // Bits 1000 and 1016: the same bit of bytes 125 and 127, one class of
    // the checksum, so that both turned leave it right.
    const Case cases[] = {
        // A click of a sample or five: a demodulator whose window misses it
        // reads the bit right, and its reading is taken.
        {"a click on one bit", Click, {1003}, true, 0},
        {"clicks on two bits of one checksum class", Click, {1000, 1016}, false, 0},
        // A step turns the bit in every window: it is a guess, and mended.
        {"a step of the level at one bit's edge", Step, {1003}, true, 1},
    };
    const std::vector<uint8_t> image = Image(300, 7);
    const std::vector<uint8_t> clean = ExpectedSignal(TapeBytes(image));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x = Samples(clean);
        std::mt19937 gen(3);
        std::normal_distribution<float> hiss(0, 0.05f);
        for (float &v : x) v += hiss(gen);
        for (size_t j : c.bits) {
            const size_t at = EdgeOf(j);
            // Against the level after the edge, so that the edge turns.
            const float after = x[at + 2] > 0 ? 1.0f : -1.0f;
            if (c.damage == Click) {
                for (size_t i = at + 1; i < at + 6; i++) x[i] = -10 * after;
            } else {
                for (size_t i = at; i < x.size(); i++) x[i] -= 3 * after;
            }
        }
        const Found f = Decoded(x);
        ASSERT_EQ(f.count, 1);
        ASSERT_TRUE(f.p.whole);
        if (c.mended) {
            EXPECT_TRUE(f.p.good);
            EXPECT_EQ(f.bytes, image);
            ASSERT_EQ(f.p.mends, c.mends);
            if (c.mends == 1) {
                EXPECT_EQ(f.p.mendbit[0], c.bits[0]);
            }
        } else {
            // Both bits turned, the checksum right: only the doubt tells.
            for (size_t j : c.bits)
                EXPECT_NE(ImageBit(f.bytes.data(), j), ImageBit(image.data(), j));
            EXPECT_TRUE(f.p.good);
            EXPECT_TRUE(f.p.doubt);
        }
    }
}

// A dip of the level (a dropout, a fade) scales the edges and the outer
// levels alike, and its bits are as firm as the hiss there makes them: no
// step, no stumble of the clock, no doubt.
TEST(Verdict, ADipOfTheLevelIsNoStepNorDoubt) {
    // Under heavier hiss the dip's own fall and rise of the level once
    // spread the strengths as hiss does, and ended the program there.
    struct Dip {
        const char *name;
        bool hiss; // the hiss dips with the signal
        float sd;  // of the hiss
        uint32_t image, seed;
    };
    const Dip cases[] = {{"the signal dips, the hiss stays", false, 0.05f, 11, 5},
                         {"the signal and the hiss dip", true, 0.05f, 11, 5},
                         {"the signal dips under heavier hiss, which stays", false, 0.14f, 48, 37}};
    for (const Dip &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> image = Image(300, c.image);
        std::vector<float> x = Samples(ExpectedSignal(TapeBytes(image)));
        std::mt19937 gen(c.seed);
        std::normal_distribution<float> hiss(0, c.sd);
        // 200 ms at -12 dB, from image bit 800 on.
        const size_t from = EdgeOf(800) - 6, to = from + 1600;
        for (size_t i = 0; i < x.size(); i++) {
            const bool in = i >= from && i < to;
            const float n = hiss(gen);
            x[i] = in ? 0.25f * x[i] + (c.hiss ? 0.25f : 1.0f) * n : x[i] + n;
        }
        const Found f = Decoded(x);
        ASSERT_EQ(f.count, 1);
        EXPECT_EQ(f.bytes, image);
        EXPECT_TRUE(f.p.good);
        EXPECT_FALSE(f.p.doubt);
        EXPECT_EQ(f.p.mends, 0);
    }
}

// Under steady hiss at the limit (2 dB, 8 kHz) the chance that a right
// checksum hides errors rests on the bits' strengths, each measured
// against a typical edge steadier than the clock's and against a level
// taken as steady where its own hiss explains its wander. Where the
// typical edge moved with the hiss and every wander of the level lowered
// the edges expected, 72 of these 183 exact images were sure (85 with
// the steady level alone, 91 with the steadier edge alone); now 101 of 185.
TEST(Verdict, UnderSteadyHissAnExactImageIsSureAsOftenAsItsBitsAllow) {
    int sure = 0, exact = 0;
    for (uint32_t seed = 1; seed <= 200; seed++) {
        SCOPED_TRACE(seed);
        const std::vector<uint8_t> image = Image(4096, seed);
        std::vector<float> x = Samples(ExpectedSignal(TapeBytes(image)));
        std::mt19937 gen(seed);
        std::normal_distribution<float> hiss(0, 0.794f); // 2 dB below the signal's power
        for (float &v : x) v += hiss(gen);
        const Found f = Decoded(x);
        ASSERT_EQ(f.count, 1);
        const bool right = f.bytes == image;
        exact += right;
        if (f.p.good && !f.p.doubt && f.p.mends == 0) {
            EXPECT_TRUE(right); // no false good
            sure += right;
        }
    }
    EXPECT_GE(exact, 180);
    EXPECT_GE(sure, 96);
}

// Repair by hand lists, for a checksum bit that is off, the bits it sums
// by their chance of being the wrong one given that it is off: the
// stored checksum's own bit among them.
TEST(Verdict, AChecksumBitOffNamesItsLikeliestWrongBitsFirst) {
    const std::vector<uint8_t> image = Image(20, 3);
    std::vector<float> p(image.size() * 8, 1e-9f);
    const size_t total = image.size();
    const size_t data = (4 + 2) * 8 + 3;       // bit 4 of block byte 2 (the even bytes' lane)
    const size_t stored = (total - 1) * 8 + 3; // bit 4 of the stored low byte
    const size_t other = (4 + 3) * 8 + 3;      // the same bit of an odd byte: another class
    p[data] = 0.35f;
    p[stored] = 0.15f;
    p[other] = 0.4f;
    size_t bits[3];
    double chances[3];
    ASSERT_EQ(ClassSuspects(p.data(), total, 1u << 4, 4, bits, chances, 3), 3);
    // With F = 0.3 * 0.7 = 0.21 over the class: q (1 + F / (1 - 2q)) / (1 - F).
    EXPECT_EQ(bits[0], data);
    EXPECT_NEAR(chances[0], 0.35 * 1.7 / 0.79, 1e-6);
    EXPECT_EQ(bits[1], stored);
    EXPECT_NEAR(chances[1], 0.15 * 1.3 / 0.79, 1e-6);
    EXPECT_LT(chances[2], 1e-6);
    EXPECT_EQ(bits[2] % 8, 3u);
    EXPECT_NE(bits[2], other);
}

// A right checksum over bits whose chance is a bound (a guess, 1/2; the
// faint bits of a stumble, 0.3) says how often they are right: each is
// wrong with u times its bound, u anything from 0 to 1, alike for the
// bits of one class; the chance that such a class hides an even number of
// wrong bits is integrated over u. Bits under hiss are weighed as they are.
TEST(Verdict, ARightChecksumOverBoundedChancesSaysHowLikelyTheyAreAllRight) {
    struct Case {
        const char *name;
        std::vector<std::pair<size_t, float>> bits; // bit of the block, its chance
        double risk;
    };
    // Faint bits of a stumble over block bits `from` to `from` + 31: each
    // class twice.
    const auto stumble = [](size_t from) {
        std::vector<std::pair<size_t, float>> bits;
        for (size_t j = from; j < from + 32; j++) bits.push_back({j, 0.3f});
        return bits;
    };
    std::vector<std::pair<size_t, float>> two = stumble(0), guessed = stumble(0);
    for (const auto &b : stumble(2000)) two.push_back(b);
    guessed.push_back({1000, 0.5f});
    // Block bits 3, 19, 35: bit 3 of block bytes 0, 2 and 4, one class.
    const Case cases[] = {
        {"one guess", {{3, 0.5f}}, 0},
        {"one guess in each class", {}, 0},
        // 1 - (integral of (1-g)^2) / (integral of (1-g)^2 + g^2) over [0, 1/2]
        {"two guesses in one class", {{3, 0.5f}, {19, 0.5f}}, 0.125},
        {"three guesses in one class", {{3, 0.5f}, {19, 0.5f}, {35, 0.5f}}, 0.25},
        // 1 - 0.73 / 0.76, the integrals of (1 - 0.3u)^2 and of it + (0.3u)^2
        {"two faint bits of a stumble in one class", {{3, 0.3f}, {19, 0.3f}}, 0.03 / 0.76},
        // Under hiss: 1 - 0.64 / (0.64 + 0.04).
        {"two faint bits under hiss in one class", {{3, 0.2f}, {19, 0.2f}}, 1 - 0.64 / 0.68},
        // One u for the stumble: 1 - (integral of (1 - 0.3u)^32) / (integral
        // of ((1 + (1 - 0.6u)^2) / 2)^16); with a u per class it would be
        // 1 - (0.73 / 0.76)^16 = 0.475.
        {"a stumble whose every class holds", stumble(0), 0.034967},
        // Each class's u: 1 - (integral of (1 - 0.3u)^4 / that of
        // (1 + (1 - 0.6u)^4) / 2)^16.
        {"two stumbles far apart", two, 0.945147},
        {"a stumble and a guess", guessed, 0.532545},
    };
    const std::vector<uint8_t> image = Image(300, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> p(image.size() * 8, 1e-9f);
        for (const auto &b : c.bits) p[32 + b.first] = b.second;
        if (c.bits.empty())
            for (size_t j = 0; j < 16; j++) p[32 + j] = 0.5f; // both lanes, every bit
        size_t pair[2];
        EXPECT_NEAR(ImageRisk(p.data(), image.size(), pair), c.risk, 1e-4);
    }
}

// Guesses under a checksum bit that is off: one of them is wrong; guesses
// under one that holds are right but for 1 time in 8 (two of them): the
// weak places name the first, whatever comes first on the tape.
TEST(Verdict, TheWeakPlacesAreTheGuessesTheChecksumPointsAt) {
    const std::vector<uint8_t> image = Image(300, 9);
    std::vector<float> p(image.size() * 8, 1e-9f);
    const auto bit = [](size_t byte, int k) { return (4 + byte) * 8 + size_t(k); };
    const size_t held[] = {bit(10, 4), bit(30, 4)}, off[] = {bit(100, 2), bit(200, 2)};
    for (const size_t j : held) p[j] = 0.5f;
    for (const size_t j : off) p[j] = 0.5f;
    size_t named[2];
    // Bit 2 of the even lane's bytes is checksum bit 5.
    EXPECT_EQ(LikeliestBytes(p.data(), image.size(), 1u << 5, named, 2), 4);
    std::sort(named, named + 2);
    EXPECT_EQ(named[0], off[0]);
    EXPECT_EQ(named[1], off[1]);
    size_t bits[2];
    double chances[2];
    ASSERT_EQ(ClassSuspects(p.data(), image.size(), 1u << 5, 3, bits, chances, 2), 2);
    EXPECT_NEAR(chances[0], 0.125, 1e-4); // bit 4's class, checksum bit 3
}

} // namespace
