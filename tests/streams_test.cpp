// Standard streams of all three programs: what they print never lands in
// a file they read, and no file they open takes a closed stream's place.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

std::string Contents(const std::string &path) {
    const std::vector<uint8_t> v = ReadFile(path);
    return std::string(v.begin(), v.end());
}

} // namespace

TEST(Streams, StandardOutputAimedAtTheSourceIsRefusedBeforeAnythingIsWritten) {
    const std::string dir = NewDir();
    WriteFile(dir + "/src.bin", {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22});
    ASSERT_EQ(RunTool(Program::Sonotape, {dir + "/src.bin", dir + "/rec.wav"}).status, 0);
    const struct {
        const char *name;
        Program program;
        std::vector<std::string> args;
        std::string source; // the file standard output is aimed at
        bool append;
        bool stdin_source;
    } cases[] = {
        {"sonotape, 1<> source",
         Program::Sonotape,
         {dir + "/src.bin", dir + "/out.wav"},
         dir + "/src.bin",
         false,
         false},
        {"tapesum, >> source", Program::Tapesum, {dir + "/src.bin"}, dir + "/src.bin", true, false},
        {"tapeload, 1<> recording",
         Program::Tapeload,
         {dir + "/rec.wav", dir + "/g.bin"},
         dir + "/rec.wav",
         false,
         false},
        {"tapeload, >> recording",
         Program::Tapeload,
         {dir + "/rec.wav", dir + "/g.bin"},
         dir + "/rec.wav",
         true,
         false},
        {"tapeload, recording on standard input",
         Program::Tapeload,
         {"-", dir + "/g.bin"},
         dir + "/rec.wav",
         false,
         true},
    };
    for (const auto &c : cases) {
        if (!Available(c.program)) continue;
        const std::string before = Contents(c.source);
        Launch how;
        how.out_path = c.source;
        how.append = c.append;
        how.update = !c.append;
        if (c.stdin_source) how.in_path = c.source;
        const Outcome r = RunTool(c.program, c.args, how);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, Text("Source and standard output are the same file.\n")) << c.name;
        EXPECT_EQ(Contents(c.source), before) << c.name;
        EXPECT_FALSE(Exists(dir + "/out.wav")) << c.name;
        EXPECT_FALSE(Exists(dir + "/g.bin")) << c.name;
    }
}

TEST(Streams, ClosedStandardStreamsAreNeverTakenByAFile) {
    if (ForeignRunner()) GTEST_SKIP() << "needs descriptors closed at the start";
    const std::string dir = NewDir();
    // A source that opens but cannot be read: its message goes to the
    // standard error the program was given, closed here.
    Launch how;
    how.closed = {0, 2};
    const Outcome r = RunTool(Program::Sonotape, {"/proc/self/mem", dir + "/o.wav"}, how);
    EXPECT_EQ(r.status, 1);
    const std::string wav = Contents(dir + "/o.wav");
    EXPECT_EQ(wav.find("Cannot"), std::string::npos);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The banner on a closed standard output is lost, which is reported
    // as such, and never written into the recording.
    Launch out;
    out.closed = {1};
    WriteFile(dir + "/src.bin", {1, 2, 3});
    const Outcome w = RunTool(Program::Sonotape, {dir + "/src.bin", dir + "/p.wav"}, out);
    EXPECT_EQ(Contents(dir + "/p.wav").find("Wav"), std::string::npos);
    EXPECT_EQ(w.err, "Cannot write standard output.\n");
    EXPECT_EQ(w.status, 1);
}
