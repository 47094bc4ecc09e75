#include <gtest/gtest.h>

#include <string>

#include "report.h"

// The status line's peak: a hair below full scale is 0.0 dBFS, never
// -0.0; below and above it as measured, to a tenth.
TEST(Report, TheStatusLinesPeakIsRoundedWithoutANegativeZero) {
    const struct {
        float peak;
        const char *shown;
    } cases[] = {{1.0f, "peak 0.0 dBFS"},    {0.99999f, "peak 0.0 dBFS"},
                 {0.9945f, "peak 0.0 dBFS"}, {0.993f, "peak -0.1 dBFS"},
                 {0.5f, "peak -6.0 dBFS"},   {2.0f, "peak 6.0 dBFS"}};
    for (const auto &c : cases) {
        char out[StatusLen];
        const Level l = {c.peak, 0, 100};
        FormatStatus(1.5, l, 0, 0, out);
        EXPECT_EQ(std::string(out),
                  std::string("0:01.500  ") + c.shown + "  clipped 0.0 %  programs 0")
            << c.peak;
    }
}

// A chance as the report writes it: never below the one found, at most
// 1 in 10000, and more likely wrong than right as "over 1 in 2" ("1 in 1"
// read as certainly wrong).
TEST(Report, AChanceIsWrittenSoThatItReadsRight) {
    const struct {
        double risk;
        const char *shown;
    } cases[] = {{1.0, "over 1 in 2"}, {0.75, "over 1 in 2"},     {0.5001, "over 1 in 2"},
                 {0.5, "1 in 2"},      {0.34, "1 in 2"},          {0.1, "1 in 10"},
                 {0.0123, "1 in 81"},  {1 / 2400.5, "1 in 2400"}, {1 - 0.98, "1 in 50"},
                 {1e-7, "1 in 10000"}, {0, "1 in 10000"}};
    for (const auto &c : cases) {
        char out[ChanceLen];
        FormatChance(c.risk, out);
        EXPECT_EQ(std::string(out), c.shown) << c.risk;
    }
}
