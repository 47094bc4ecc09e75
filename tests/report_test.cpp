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
