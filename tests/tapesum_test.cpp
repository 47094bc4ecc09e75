/*
 * Runs the tapesum tool on small hand-made images and compares its exit status, standard output
 * and standard error with exact expectations. An image is a start address, an inclusive end
 * address, the block and a two-byte checksum, each pair high byte first. The table-driven tests go
 * through ExpectReports, which demands status 0; the later ones call RunTool themselves, among
 * them those that expect status 1.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

const std::string Usage = "\n\n Usage:\n tapesum <source> \n\n";

struct Case {
    const char *name;
    // Block bytes at even offsets are XORed into the checksum's low byte, those at odd offsets
    // into its high byte: 11^33 = 22 and 22^44 = 66 give 6622, stored as 66 22.
    std::vector<uint8_t> image;
    const char *report; // everything printed after the banner
};

// A wrong checksum or a short image still means status 0 and an empty standard error; only the
// report text tells them from a good image.
void ExpectReports(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        const std::string dir = NewDir();
        WriteFile(dir + "/in.bin", c.image);
        const Outcome r = RunTool(Program::Tapesum, {dir + "/in.bin"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, Banner(TapesumTitle) + Text(c.report)) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

} // namespace

// A matching checksum is printed alone; a mismatch adds " !?" and the stored value on the next
// line, where 0000 shows as 0. The wrapping block has 0001 - FFFE + 1 = 4 bytes modulo 0x10000.
TEST(Tapesum, ReportsAddressesAndChecksumOfWholeImages) {
    ExpectReports({
        {"good image",
         {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22},
         "\n0\n3\n6622"},
        {"bad checksum",
         {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00},
         "\n0\n3\n6622 !?\n0"},
        {"bytes after the checksum",
         {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22, 0x99, 0x88},
         "\n0\n3\n6622"},
        {"upper-case hex without padding",
         {0xAB, 0xCD, 0xAB, 0xCE, 0x0A, 0xB0, 0xB0, 0x0A},
         "\nABCD\nABCE\nB00A"},
        {"wrapping block is summed",
         {0xFF, 0xFE, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22},
         "\nFFFE\n1\n6622"},
    });
}

// The count is end - start + 1 in 16 bits, so 0010 to 000F gives 0 and 0002 to 0000 gives FFFF.
// For these counts the sum stays 0 and the two bytes right after the addresses are taken as the
// checksum.
TEST(Tapesum, CountsTheReaderDoesNotSumAreReportedAsItReadsThem) {
    ExpectReports({
        {"count 0", {0x00, 0x10, 0x00, 0x0F, 0x12, 0x34}, "\n10\nF\n0 !?\n1234"},
        {"count 0x8000", {0x00, 0x00, 0x7F, 0xFF, 0x11, 0x22, 0x33}, "\n0\n7FFF\n0 !?\n1122"},
        {"count 0xFFFF", {0x00, 0x02, 0x00, 0x00, 0xAB, 0xCD}, "\n2\n0\n0 !?\nABCD"},
        {"count 0 with no checksum", {0x00, 0x10, 0x00, 0x0F}, "\n10\nF\n0 !?\nFEFF"},
    });
}

// Block bytes are taken in pairs, so a count of 3 also sums AA: 22^AA = 88. A missing byte counts
// as -1 when a word is put together: 66 and nothing give 6600 - 1 = 65FF, nothing at all gives
// -256 - 1 = FEFF.
TEST(Tapesum, OddCountsAndMissingChecksumBytesFollowTheMinusOneRule) {
    ExpectReports({
        {"odd count takes a byte beyond the block",
         {0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC},
         "\n0\n2\n8822 !?\nBBCC"},
        {"no checksum bytes",
         {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44},
         "\n0\n3\n6622 !?\nFEFF"},
        {"one checksum byte", {0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x66}, "\n0\n1\n2211 !?\n65FF"},
    });
}

// Both addresses are printed before the message, missing bytes again counting as -1. A lone 12
// gives 11FF and FEFF, a count of ED01, yet the image is reported short rather than left unsummed.
TEST(Tapesum, FilesThatEndTooEarlyAreShortImages) {
    ExpectReports({
        {"empty file", {}, "\nFEFF\nFEFFToo early EOF !"},
        {"one byte", {0x12}, "\n11FF\nFEFFToo early EOF !"},
        {"two bytes", {0x12, 0x34}, "\n1234\nFEFFToo early EOF !"},
        {"three bytes", {0x12, 0x34, 0x56}, "\n1234\n55FFToo early EOF !"},
        {"only the addresses", {0x00, 0x00, 0x00, 0x00}, "\n0\n0Too early EOF !"},
        {"block ends early", {0x00, 0x00, 0x00, 0x09, 0x11, 0x22}, "\n0\n9Too early EOF !"},
        {"odd block without its extra byte",
         {0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33},
         "\n0\n2Too early EOF !"},
    });
}

TEST(Tapesum, ArgumentsBeyondTheImageAreIgnoredAndWrongCountsGetUsage) {
    const std::string dir = NewDir();
    WriteFile(dir + "/in.bin", {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22});
    // The second path names no file, so the run could not succeed if the tool tried to open it.
    const Outcome two = RunTool(Program::Tapesum, {dir + "/in.bin", dir + "/missing"});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.out, Banner(TapesumTitle) + Text("\n0\n3\n6622"));
    EXPECT_EQ(two.err, "");
    // Neither no argument nor three are accepted; the usage text goes to standard output, not
    // standard error.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {dir + "/in.bin", dir + "/in.bin", dir + "/in.bin"}}) {
        const Outcome r = RunTool(Program::Tapesum, args);
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
        EXPECT_EQ(r.out, Banner(TapesumTitle) + Text(Usage)) << args.size() << " arguments";
        EXPECT_EQ(r.err, "") << args.size() << " arguments";
    }
}

// The banner is expected even here, so it has to be printed whether or not the image opens.
TEST(Tapesum, ImagesThatCannotBeOpenedOrReadGetOneMessage) {
    const std::string dir = NewDir();
    struct Failure {
        const char *name;
        std::string path;
        const char *err;
    };
    std::vector<Failure> cases = {
        {"missing file", dir + "/missing.bin", "Cannot open source file.\n"},
        {"a folder", dir, "Cannot open source file.\n"},
    };
    // On Linux this file opens, but reading at offset 0 fails because nothing is mapped there,
    // which reaches the read error apart from the open error.
    if (!ForeignRunner())
        cases.push_back({"read error", "/proc/self/mem", "Cannot read source file.\n"});
    for (const auto &c : cases) {
        const Outcome r = RunTool(Program::Tapesum, {c.path});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(TapesumTitle)) << c.name;
        EXPECT_EQ(r.err, Text(c.err)) << c.name;
    }
}

// Writes to /dev/full fail for lack of space, so the status must reflect whether the report was
// really written.
TEST(Tapesum, LostReportGivesAFailingStatus) {
    if (ForeignRunner()) GTEST_SKIP() << "needs /dev/full";
    const std::string dir = NewDir();
    WriteFile(dir + "/in.bin", {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22});
    const Outcome r = RunTool(Program::Tapesum, {dir + "/in.bin"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Text("Cannot write standard output.\n"));
}

TEST(Tapesum, BundledExampleIsAGoodImage) {
    const Outcome r = RunTool(Program::Tapesum, {EXAMPLE_IMAGE});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner(TapesumTitle) + Text("\n0\n3F\n6545"));
    EXPECT_EQ(r.err, "");
}

// The folder name is Cyrillic too, so every path mixes it with the script of the file name.
TEST(Tapesum, NamesOutsideAsciiOpenUnderEveryLocale) {
    const std::string dir = NewDir() + "/кассеты";
    mkdir(dir.c_str(), 0755);
    for (const char *locale : {"LANG=ru_RU.UTF-8", "LANG=C.UTF-8"}) {
        for (const char *name : {"/игра.bin", "/テープ.bin", "/œuvre €.bin"}) {
            WriteFile(dir + name, {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22});
            Launch how;
            how.env = {locale};
            const Outcome r = RunTool(Program::Tapesum, {dir + name}, how);
            EXPECT_EQ(r.status, 0) << locale << name;
            EXPECT_EQ(r.out, Banner(TapesumTitle) + Text("\n0\n3\n6622")) << locale << name;
            EXPECT_EQ(r.err, "") << locale << name;
        }
    }
}
