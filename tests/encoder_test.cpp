/*
 * Checks the sample encoder against written-out waveforms, against ExpectedSignal, and against its
 * own whole-byte form. Three of the tests go through Encode, which points the global dest at a
 * temporary file, passes bytes to WriteByte, flushes and reads the samples back; the last compares
 * the contents of sbuf directly. The curlev and curamp pair, passed by reference, carries the wave
 * from one byte to the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "encoder.h"
#include "tape_signal.h"
#include "wav.h"

// Encodes `bytes` from the given state and returns the samples written.
static std::vector<uint8_t> Encode(const std::vector<uint8_t> &bytes, uint8_t &curlev,
                                   uint8_t &curamp) {
    dest = tmpfile();
    EXPECT_NE(dest, nullptr);
    // The encoder's state is global and outlives a test, so leftovers of an earlier run would
    // otherwise mix with these samples.
    sfill = 0;
    L = 0;
    for (uint8_t b : bytes) WriteByte(b, curlev, curamp);
    // Samples still waiting in the block reach dest here; the rewind below is also what C requires
    // between writing a stream and reading it.
    EXPECT_TRUE(FlushSamples());
    std::vector<uint8_t> out(L);
    rewind(dest);
    EXPECT_EQ(fread(out.data(), 1, out.size(), dest), out.size());
    fclose(dest);
    dest = nullptr;
    return out;
}

// Runs of equal samples, as "12H 6L 6H".
static std::string Runs(const std::vector<uint8_t> &s) {
    std::string r;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && s[j] == s[i]) j++;
        if (!r.empty()) r += ' ';
        r += std::to_string(j - i) + (s[i] == High ? "H" : s[i] == Low ? "L" : "?");
        i = j;
    }
    return r;
}

static std::string Repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += (i ? " " : "") + s;
    return r;
}

TEST(Encoder, OneByteFromAGivenStateGivesTheCellsOfItsBits) {
    struct Case {
        const char *name;
        uint8_t curlev, curamp, byte;
        std::string runs;
        uint8_t endlev, endamp;
    };
    // A bit equal to the one before gives two runs of 6, a changed bit one run of 12. So 0x55
    // (01010101) after a 0 starts 6H 6L, then alternates 12H and 12L: 8 x 12 = 96 samples.
    const Case cases[] = {
        {"leader byte from the start", 0, 1, 0x00, Repeat("6H 6L", 8), 0, 1},
        {"sync after a 0 bit", 0, 1, 0xE6, "12H 6L 6H 6L 6H 12L 6H 6L 12H 6L 6H 12L", 0, 1},
        {"sync after a 1 bit", 1, 0xFF, 0xE6, "6L 6H 6L 6H 6L 6H 12L 6H 6L 12H 6L 6H 12L", 0, 1},
        {"FF after a 1 bit", 1, 0xFF, 0xFF, Repeat("6L 6H", 8), 1, 0xFF},
        {"FF after a 0 bit", 0, 1, 0xFF, "12H " + Repeat("6L 6H", 7), 1, 0xFF},
        {"00 after a 1 bit", 1, 0xFF, 0x00, "12L " + Repeat("6H 6L", 7), 0, 1},
        {"alternating bits", 0, 1, 0x55, "6H 6L 12H 12L 12H 12L 12H 12L 12H", 1, 0xFF},
    };
    for (const Case &c : cases) {
        uint8_t curlev = c.curlev, curamp = c.curamp;
        const std::vector<uint8_t> s = Encode({c.byte}, curlev, curamp);
        EXPECT_EQ(s.size(), 96u) << c.name;
        EXPECT_EQ(Runs(s), c.runs) << c.name;
        EXPECT_EQ(curlev, c.endlev) << c.name;
        EXPECT_EQ(curamp, c.endamp) << c.name;
    }
}

TEST(Encoder, ByteSequencesFollowTheCellWaveformWithoutABreak) {
    for (uint32_t seed = 1; seed <= 20; seed++) {
        std::mt19937 gen(seed);
        std::vector<uint8_t> bytes(1 + gen() % 300);
        for (auto &b : bytes) b = uint8_t(gen());
        uint8_t curlev = 0, curamp = 1;
        EXPECT_EQ(Encode(bytes, curlev, curamp), ExpectedSignal(bytes)) << "seed " << seed;
    }
}

TEST(Encoder, SamplesCrossingTheBlockBoundaryKeepTheirOrderAndCount) {
    // Enough bytes to fill the writer's block several times over.
    const size_t n = 3 * SampleBlock / 96 + 7;
    std::vector<uint8_t> bytes(n);
    // 37 is odd, so the pattern takes 256 different values (11, 48, 85, ...) before it repeats.
    for (size_t i = 0; i < n; i++) bytes[i] = uint8_t(i * 37 + 11);
    uint8_t curlev = 0, curamp = 1;
    const std::vector<uint8_t> s = Encode(bytes, curlev, curamp);
    EXPECT_EQ(L, 96 * n);
    EXPECT_EQ(s, ExpectedSignal(bytes));
}

TEST(Encoder, EveryByteCopiedWholeIsWhatItsBitsMakeFromEveryState) {
    dest = tmpfile();
    ASSERT_NE(dest, nullptr);
    uint8_t curlev, curamp;
    ASSERT_TRUE(StartRecording(curlev, curamp));
    for (uint8_t lev : {0, 1})
        for (uint8_t amp : {1, 0xFF})
            for (int byte = 0; byte < 256; byte++) {
                uint8_t fastlev = lev, fastamp = amp, ruleslev = lev, rulesamp = amp;
                // Both encoders update their state in place, so each has its own copy, and each
                // starts with an empty block so that its samples begin at sbuf[0].
                sfill = 0;
                EncodeByte(uint8_t(byte), fastlev, fastamp);
                const std::vector<uint8_t> fast(sbuf, sbuf + sfill);
                sfill = 0;
                WriteByte(uint8_t(byte), ruleslev, rulesamp);
                const std::vector<uint8_t> rules(sbuf, sbuf + sfill);
                ASSERT_EQ(fast, rules) << int(lev) << " " << int(amp) << " " << byte;
                ASSERT_EQ(fastlev, ruleslev);
                ASSERT_EQ(fastamp, rulesamp);
            }
    sfill = 0;
    fclose(dest);
    dest = nullptr;
}
