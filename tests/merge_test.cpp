#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "merge.h"
#include "tape_image.h"

namespace {

// A proper image: addresses, `n` bytes of block, the right checksum.
std::vector<uint8_t> Image(unsigned strt, size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> block(n);
    for (uint8_t &b : block) b = uint8_t(gen());
    return ImageOf(strt, block.data(), n);
}

// A reading as the decoder hands it on: its bits, each bit's chance of
// being wrong, and the verdict its own bytes give.
struct Take {
    std::vector<uint8_t> bytes;
    std::vector<float> wrong, at;
};

Take Taken(const std::vector<uint8_t> &image) {
    Take r{image, std::vector<float>(image.size() * 8, 1e-9f), {}};
    for (size_t i = 0; i <= image.size(); i++) r.at.push_back(float(i) / 80);
    return r;
}

// Bits of bytes [from, to) read wrong, with the chance `p` of it.
void Turn(Take &r, size_t from, size_t to, float p, uint8_t mask = 0xFF) {
    for (size_t i = from; i < to; i++) {
        r.bytes[i] ^= mask;
        for (int k = 0; k < 8; k++)
            if (mask >> (7 - k) & 1) r.wrong[i * 8 + size_t(k)] = p;
    }
}

Program Handed(const Take &r) {
    Program p = {};
    p.bytes = r.bytes.data();
    p.total = ImageTotal(p.bytes);
    p.len = std::min(r.bytes.size(), p.total);
    p.whole = p.len == p.total;
    if (p.whole) p.good = ImageChecksums(p.bytes, p.total, p.actcs, p.chksum);
    p.wrong = r.wrong.data();
    p.byteat = r.at.data();
    p.readings = 1;
    return p;
}

struct Out {
    std::vector<uint8_t> bytes;
    bool good, doubt;
    int mends, readings, recording;
    std::vector<float> wrong;   // empty where none was handed on
    std::vector<size_t> places; // the image bytes its weak places fall in
};
std::vector<Out> outs;
Merging merging; // large: it holds the stores

void Collect(void *, const Program &p) {
    outs.push_back(
        {std::vector<uint8_t>(p.bytes, p.bytes + p.len), p.good && p.mends == 0, p.doubt, p.mends,
         p.readings, p.recording,
         p.wrong ? std::vector<float>(p.wrong, p.wrong + p.len * 8) : std::vector<float>(),
         std::vector<size_t>(p.placebyte, p.placebyte + std::min(p.places, MaxPlaces))});
}

// Each recording's readings, in order, merged.
std::vector<Out> Merged(const std::vector<std::vector<Take>> &recordings) {
    outs.clear();
    for (size_t k = 0; k < recordings.size(); k++)
        for (const Take &r : recordings[k]) EXPECT_TRUE(KeepReading(merging, int(k), 0, Handed(r)));
    MergeReadings(merging, Collect, nullptr);
    return outs;
}

// The programs handed on, in order, each with the readings it came from.
void ExpectPrograms(const std::vector<Out> &got,
                    const std::vector<std::pair<std::vector<uint8_t>, int>> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].bytes, want[i].first) << i;
        EXPECT_EQ(got[i].readings, want[i].second) << i;
    }
}

} // namespace

TEST(Merge, ReadingsOfOneProgramCombineAndKeepTheTapesOrder) {
    const std::vector<uint8_t> p1 = Image(0x1000, 300, 1), p2 = Image(0x2000, 200, 2),
                               p3 = Image(0x3000, 250, 3);
    Take a = Taken(p1), b = Taken(p1);
    Turn(a, 40, 43, 0.4f); // faint where the other is firm, and the other way
    Turn(b, 200, 202, 0.4f);
    Take c = Taken(p2);
    Turn(c, 3, 4, 0.4f, 0x08); // its end address damaged: matched by its bytes
    Take d = Taken(p3);
    Turn(d, 100, 101, 0.45f, 0x10);
    const std::vector<Out> got = Merged({{a, Taken(p2), Taken(p3)}, {b, c, d}});
    ASSERT_EQ(got.size(), 3u);
    const std::vector<uint8_t> *want[] = {&p1, &p2, &p3};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].bytes, *want[i]) << i;
        EXPECT_TRUE(got[i].good && !got[i].doubt) << i;
        EXPECT_EQ(got[i].readings, 2) << i;
    }
}

// Repair by hand weighs each bit by its chance and shows the wave of the
// capture whose times the program has: every program handed on carries
// both, whether it was read by one capture alone or combined.
TEST(Merge, EveryProgramHandedOnSaysItsBitsChancesAndItsCapture) {
    const std::vector<uint8_t> p1 = Image(0x1000, 300, 1), p2 = Image(0x2000, 200, 2);
    Take a = Taken(p1), b = Taken(p1), c = Taken(p2), d = Taken(p2);
    Turn(a, 40, 41, 0.3f, 0x04); // a guess, and cut short: the second capture's is taken
    a.bytes.resize(200);
    Turn(b, 40, 41, 0.3f, 0x04); // the same guess, read right
    b.bytes[40] ^= 0x04;
    Turn(c, 10, 11, 0.2f, 0x80); // a faint bit in both, each cut short
    Turn(d, 10, 11, 0.2f, 0x80);
    c.bytes.resize(150);
    d.bytes.resize(190);
    const std::vector<Out> got = Merged({{a, c}, {b}, {d}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, p1);
    EXPECT_EQ(got[0].recording, 1);
    ASSERT_EQ(got[0].wrong.size(), p1.size() * 8);
    EXPECT_NEAR(got[0].wrong[40 * 8 + 5], 0.3f, 0.03f); // as coarse as the weights keep it
    EXPECT_LT(got[0].wrong[40 * 8 + 4], 1e-6f);
    // Combined: its chances are the sum's, its times the longest reading's.
    EXPECT_EQ(got[1].recording, 2);
    ASSERT_EQ(got[1].wrong.size(), 190u * 8);
    EXPECT_GT(got[1].wrong[10 * 8], 0.01f);
    EXPECT_LT(got[1].wrong[10 * 8], 0.2f);
    EXPECT_LT(got[1].wrong[10 * 8 + 1], 1e-6f);
}

TEST(Merge, AProgramOnlyOneCaptureHoldsKeepsItsPlace) {
    const std::vector<uint8_t> p1 = Image(0x1000, 300, 1), p2 = Image(0x2000, 200, 2),
                               p3 = Image(0x1000, 300, 4); // the same addresses as p1
    const std::vector<Out> got =
        Merged({{Taken(p1), Taken(p3)}, {Taken(p1), Taken(p2), Taken(p3)}, {Taken(p1), Taken(p3)}});
    ExpectPrograms(got, {{p1, 3}, {p2, 1}, {p3, 3}});
}

TEST(Merge, NothingACaptureReadAsGoodIsLost) {
    // Two programs saved at one place, each caught by one capture only,
    // and a third caught by both: a program the first capture did not
    // hold goes in where the second has got to.
    const std::vector<uint8_t> p1 = Image(0x1000, 300, 1), p2 = Image(0x1000, 300, 2),
                               p3 = Image(0x2000, 400, 3);
    const std::vector<Out> apart = Merged({{Taken(p1), Taken(p3)}, {Taken(p2), Taken(p3)}});
    ExpectPrograms(apart, {{p2, 1}, {p1, 1}, {p3, 2}});

    // A program saved again with a few bytes changed, each capture holding
    // one of the two: both come out, and neither is called good.
    std::vector<uint8_t> edited = p3;
    edited[100] ^= 0x21;
    edited[102] ^= 0x21; // the same lane: the checksum still holds
    const std::vector<Out> both = Merged({{Taken(p3)}, {Taken(edited)}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(both[0].bytes == p3 || both[0].bytes == edited);
    EXPECT_TRUE(both[1].bytes == p3 || both[1].bytes == edited);
    EXPECT_NE(both[0].bytes, both[1].bytes);
    EXPECT_TRUE(both[0].doubt && both[1].doubt);
}

TEST(Merge, ReadingsThatDisagreeFirmlyPutTheImageInDoubt) {
    const std::vector<uint8_t> img = Image(0x4000, 400, 5);
    // Two firm errors on one bit of one lane: the checksum still holds.
    Take wrong = Taken(img);
    Turn(wrong, 4 + 100, 4 + 101, 1e-6f, 0x04);
    Turn(wrong, 4 + 300, 4 + 301, 1e-6f, 0x04);
    // The other reading firm on those bits but off elsewhere, where it
    // is faint: its own checksum is wrong, the combination is right, but
    // only the strengths tell the two apart. Both come out, in doubt.
    Take other = Taken(img);
    Turn(other, 4 + 200, 4 + 201, 0.4f, 0x01);
    const std::vector<Out> torn = Merged({{wrong}, {other}});
    ASSERT_EQ(torn.size(), 2u);
    EXPECT_EQ(torn[0].bytes, img);
    EXPECT_EQ(torn[1].bytes, wrong.bytes);
    EXPECT_TRUE(torn[0].doubt && torn[1].doubt);

    // A capture that misread one bit firmly says so by its own wrong
    // checksum: for the other to be wrong there, it would need a second
    // error in that bit's class, which its own bits already weigh. It
    // stays good. Where the misreading capture differs in another bit of
    // that class, faintly, the two could be the image's: in doubt.
    Take misread = Taken(img);
    Turn(misread, 4 + 150, 4 + 151, 1e-6f, 0x20);
    const std::vector<Out> firm = Merged({{Taken(img)}, {misread}});
    ASSERT_EQ(firm.size(), 1u);
    EXPECT_EQ(firm[0].bytes, img);
    EXPECT_TRUE(firm[0].good && !firm[0].doubt);
    Turn(misread, 4 + 250, 4 + 251, 0.3f, 0x20);
    const std::vector<Out> pair = Merged({{Taken(img)}, {misread}});
    ASSERT_GE(pair.size(), 1u);
    EXPECT_EQ(pair[0].bytes, img);
    EXPECT_TRUE(pair[0].doubt);

    // A reading that slipped to the complement half way is no evidence
    // against one that did not.
    Take slipped = Taken(img);
    Turn(slipped, 200, img.size(), 1e-6f);
    const std::vector<Out> slip = Merged({{slipped}, {Taken(img)}});
    ASSERT_EQ(slip.size(), 1u);
    EXPECT_EQ(slip[0].bytes, img);
    EXPECT_TRUE(slip[0].good && !slip[0].doubt);
}

TEST(Merge, TwoCapturesOutvoteAThirdsFirmMisreading) {
    const std::vector<uint8_t> img = Image(0x4000, 400, 5);
    // Two firm errors on one bit of one lane in one capture: its checksum
    // holds. Two captures that read the image sure of those bits outvote
    // it, and the image is good; one alone does not. Its reading comes
    // out as well (it may be the program saved again, changed), in doubt.
    Take wrong = Taken(img);
    Turn(wrong, 4 + 100, 4 + 101, 1e-6f, 0x04);
    Turn(wrong, 4 + 300, 4 + 301, 1e-6f, 0x04);
    const std::vector<Out> two = Merged({{Taken(img)}, {Taken(img)}, {wrong}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].bytes, img);
    EXPECT_TRUE(two[0].good && !two[0].doubt);
    EXPECT_EQ(two[1].bytes, wrong.bytes);
    EXPECT_TRUE(two[1].doubt);
    const std::vector<Out> one = Merged({{Taken(img)}, {wrong}});
    ASSERT_EQ(one.size(), 2u);
    EXPECT_TRUE(one[0].doubt && one[1].doubt);
}

// The views of one capture read one stretch of one tape: a view that
// slipped from the program's second byte on, and whose checksum is
// wrong, is still a reading of the program another view of its capture
// read over the same time, not a program of its own.
TEST(Merge, AViewThatSlippedAtOnceIsReadingItsCapturesProgram) {
    const std::vector<uint8_t> img = Image(0x1000, 300, 1);
    Take slipped = Taken(img);
    for (size_t i = 5; i + 1 < img.size(); i++)
        slipped.bytes[i] = uint8_t(img[i] << 1 | img[i + 1] >> 7);
    const auto at = [](Program p, double from, double to) {
        p.from = from;
        p.to = to;
        return p;
    };
    outs.clear();
    EXPECT_TRUE(KeepReading(merging, 0, 0, at(Handed(Taken(img)), 1, 5)));
    EXPECT_TRUE(KeepReading(merging, 1, 0, at(Handed(slipped), 2.01, 5.9)));
    EXPECT_TRUE(KeepReading(merging, 1, 1, at(Handed(Taken(img)), 2, 6)));
    MergeReadings(merging, Collect, nullptr);
    ExpectPrograms(outs, {{img, 2}});
    EXPECT_TRUE(outs[0].good && !outs[0].doubt);
}

// The weak places of a merged image that is bad are the bytes likeliest
// wrong, as a single reading's are, not the first faint ones: what to
// capture again.
TEST(Merge, ABadMergedImageNamesItsLikeliestWrongBytes) {
    const std::vector<uint8_t> img = Image(0x4000, 400, 6);
    Take a = Taken(img), b = Taken(img);
    for (Take *r : {&a, &b}) {
        // Faint but right bits early on, half a second apart, each alone
        // in its class: the checksum bits that hold vouch for them.
        for (size_t k = 0; k < 3; k++) r->wrong[(20 + 40 * k) * 8 + 5 + k] = 0.15f;
        // Two guesses of one class late, one of them read wrong in both:
        // the checksum is off and cannot tell which.
        Turn(*r, 300, 301, 0.3f, 0x10);
        r->wrong[302 * 8 + 3] = 0.3f;
    }
    const std::vector<Out> got = Merged({{a}, {b}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].good);
    EXPECT_EQ(got[0].mends, 0);
    ASSERT_FALSE(got[0].places.empty());
    EXPECT_NEAR(double(got[0].places[0]), 301, 1) << "the two guesses, not the faint bits";
    for (size_t at : got[0].places) EXPECT_GE(at, 298u);
}

TEST(Merge, AProgramSavedAtTheSamePlaceIsNeverSwallowed) {
    const std::vector<uint8_t> p1 = Image(0x1000, 300, 1), p2 = Image(0x1000, 300, 2);
    // Another program at the same addresses and length, read with a bad
    // checksum: a program of its own, written as read (where the second
    // capture has got to: before what only the first holds).
    Take other = Taken(p2);
    Turn(other, 150, 151, 0.45f, 0x02);
    ExpectPrograms(Merged({{Taken(p1)}, {other}}), {{other.bytes, 1}, {p1, 1}});
    ExpectPrograms(Merged({{other}, {Taken(p1)}}), {{p1, 1}, {other.bytes, 1}});

    // A reading of p1 that slipped early (its bytes turned from block byte
    // 10 on) is no program of its own.
    Take slipped = Taken(p1);
    for (size_t i = 4 + 10; i + 1 < p1.size(); i++)
        slipped.bytes[i] = uint8_t(p1[i] << 1 | p1[i + 1] >> 7);
    ExpectPrograms(Merged({{Taken(p1)}, {slipped}}), {{p1, 2}});
    // Nor one with a bit misread among its first block bytes before it
    // slipped.
    Turn(slipped, 4 + 2, 4 + 3, 0.3f, 0x40);
    ExpectPrograms(Merged({{Taken(p1)}, {slipped}}), {{p1, 2}});
}

TEST(Merge, AViewThatReadTheSameBytesMoreSurelyIsWeighed) {
    // The mix of a stereo capture leaves two bits of one lane to guess
    // (its right checksum then proves nothing), a channel reads them
    // firmly: the program is good.
    const std::vector<uint8_t> img = Image(0x5000, 300, 6);
    Take mix = Taken(img), channel = Taken(img);
    for (const size_t bit : {(4 + 20) * 8 + 3, (4 + 60) * 8 + 3}) mix.wrong[bit] = 0.5f;
    Program guessed = Handed(mix);
    guessed.doubt = true;
    guessed.risk = 0.5;
    outs.clear();
    EXPECT_TRUE(KeepReading(merging, 0, 0, guessed));
    EXPECT_TRUE(KeepReading(merging, 0, 1, Handed(channel)));
    EXPECT_TRUE(KeepReading(merging, 0, 2, Handed(channel))); // the second channel alike
    MergeReadings(merging, Collect, nullptr);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].bytes, img);
    EXPECT_TRUE(outs[0].good && !outs[0].doubt);
    EXPECT_EQ(outs[0].readings, 1);
    EXPECT_LT(outs[0].wrong[(4 + 20) * 8 + 3], 1e-6f);
}

// A capture's readings that share an earlier capture's hiss bit for bit
// are let go, wherever they fall among its readings; the rest stay whole,
// bytes, strengths and times, and are merged as before.
TEST(Merge, AReadingWithAnEarlierCapturesHissIsLetGoAndTheRestStayWhole) {
    const std::vector<uint8_t> p1 = Image(0x1000, 300, 1), p2 = Image(0x2000, 200, 2),
                               p3 = Image(0x3000, 250, 3);
    // Strengths that wander bit by bit as hiss makes them.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-20, -4);
    const auto hissy = [&](const std::vector<uint8_t> &image) {
        Take t = Taken(image);
        for (float &w : t.wrong) w = std::exp(u(gen));
        return t;
    };
    const Take a1 = hissy(p1), a2 = hissy(p2);
    Take a3 = hissy(p3), b1 = hissy(p1), b3 = hissy(p3);
    // Each capture reads a byte faintly wrong that the other reads firmly.
    Take b2 = a2; // the first capture's reading, at another gain
    for (float &at : b2.at) at += 0.5f;
    Turn(b1, 10, 11, 0.4f, 0x01);
    Turn(a3, 50, 51, 0.4f, 0x20);
    outs.clear();
    for (const Take &r : {a1, a2, a3}) EXPECT_TRUE(KeepReading(merging, 0, 0, Handed(r)));
    CountOnce(merging, 0, 1);
    for (const Take &r : {b1, b2, b3}) EXPECT_TRUE(KeepReading(merging, 1, 0, Handed(r)));
    EXPECT_TRUE(CountOnce(merging, 1, 2));
    EXPECT_EQ(KeptReadings(merging), 5);
    MergeReadings(merging, Collect, nullptr);
    ExpectPrograms(outs, {{p1, 2}, {p2, 1}, {p3, 2}});
    // The second capture's reading of the third program, moved down over
    // the one let go, still mends the first's: its bytes and strengths are
    // what they were.
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(outs[i].good) << i;
}
