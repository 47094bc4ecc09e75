#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "tape_image.h"
#include "tape_signal.h"
#include "test_signal.h"

namespace {

const std::string Usage = "\n\n Usage:\n tapeload <recording>... <image> \n\n";

// A proper image of `block` loaded at `strt`: addresses, the block, the
// right checksum (or a wrong one when asked).
std::vector<uint8_t> ImageOf(unsigned strt, const std::vector<uint8_t> &block, bool right = true) {
    return ::ImageOf(strt, block.data(), block.size(), right);
}

// The bytes a string of hex digits spells.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// One of `n` random bytes.
std::vector<uint8_t> Image(unsigned strt, size_t n, uint32_t seed, bool right = true) {
    return ImageOf(strt, RandomBytes(n, seed), right);
}

// The 8 kHz recording sonotape makes of `image`, as samples around 0.
std::vector<float> Recorded(const std::vector<uint8_t> &image) {
    const std::string dir = NewDir();
    WriteFile(dir + "/in.bin", image);
    const Outcome r = RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"});
    EXPECT_EQ(r.status, 0);
    const std::vector<uint8_t> wav = ReadFile(dir + "/out.wav");
    std::vector<float> x;
    for (size_t i = 44; i < wav.size(); i++) x.push_back((float(wav[i]) - 128) / 128);
    return x;
}

void WriteRecording(const std::string &path, const std::vector<float> &frames, int rate,
                    int channels, int format) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    const sf_count_t n = sf_count_t(frames.size()) / channels;
    EXPECT_EQ(sf_writef_float(sf, frames.data(), n), n);
    sf_close(sf);
}

std::string Time(long long ms) {
    char s[32];
    snprintf(s, sizeof s, "%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
    return s;
}

// Where a program's signal ends in an 8 kHz recording that begins with
// its leader: half a cell after the change that carries its last bit.
long long EndMs(size_t before, size_t len) {
    return llround((double(before) + 96.0 * (52 + len) + 6) / 8.0);
}

std::string Hex(unsigned v) {
    char s[8];
    snprintf(s, sizeof s, "%X", v);
    return s;
}

// The report line of a whole image read back exactly.
std::string Entry(const std::string &name, long long from, long long to,
                  const std::vector<uint8_t> &image) {
    const size_t n = image.size() - 6;
    const unsigned stored = image[4 + n] << 8 | image[5 + n];
    const unsigned actcs = BlockChecksum(image.data() + 4, n);
    std::string verdict = Hex(actcs);
    if (actcs != stored) verdict += " !? " + Hex(stored);
    return "\n" + name + "  " + Time(from) + "-" + Time(to) + "  " + Hex(image[0] << 8 | image[1]) +
           "-" + Hex(image[2] << 8 | image[3]) + "  " + verdict;
}

// The first edge of a recording that starts with its leader: 6 samples.
constexpr long long FirstEdgeMs = 1;

// A report line without its time span, and the span's end in ms.
std::string WithoutSpan(const std::string &text) {
    // The entry's own line, after the line break it begins with.
    const std::string line = text.substr(0, text.find(Text("\n"), Text("\n").size()));
    const size_t a = line.find("  "), b = line.find("  ", a + 2);
    return a == std::string::npos || b == std::string::npos ? line
                                                            : line.substr(0, a) + line.substr(b);
}
double SpanEnd(const std::string &line) {
    const size_t dash = line.find('-', line.find("  ")), colon = line.find(':', dash);
    if (dash == std::string::npos || colon == std::string::npos) return -1;
    return std::stod(line.substr(dash + 1, colon - dash - 1)) * 60000 +
           std::stod(line.substr(colon + 1, 6)) * 1000;
}

// The report with every time replaced by T: where a weak place falls to
// the millisecond is the decoder's business, which byte it names is not.
std::string WithoutTimes(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && isdigit((unsigned char)s[j])) j++;
        if (j > i && j + 7 <= s.size() && s[j] == ':' && s[j + 3] == '.' &&
            std::all_of(s.begin() + long(j) + 1, s.begin() + long(j) + 3, ::isdigit) &&
            std::all_of(s.begin() + long(j) + 4, s.begin() + long(j) + 7, ::isdigit)) {
            out += 'T';
            i = j + 7;
        } else if (j > i) {
            out.append(s, i, j - i);
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

std::vector<uint8_t> Bytes(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

void SkipUnlessHere() {
    if (!Available(Program::Tapeload)) GTEST_SKIP() << "no tapeload for this runner";
}

} // namespace

TEST(Tapeload, SonotapeRecordingsReadBackByteForByte) {
    SkipUnlessHere();
    const struct {
        const char *name;
        std::vector<uint8_t> image;
    } cases[] = {
        {"count 0", {0x12, 0x34, 0x12, 0x33, 0x00, 0x00}},
        {"one byte", Image(0x100, 1, 1)},
        {"odd count", Image(0x2000, 3, 2)},
        {"even count", Image(0x2000, 4, 3)},
        {"wrapping addresses", Image(0xFFFE, 4, 4)},
        {"count over 7FFF", Image(0x0000, 0x8001, 5)},
        {"32 KiB", Image(0x4000, 0x8000, 6)},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteFile(dir + "/in.bin", c.image);
        ASSERT_EQ(RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/x.wav"}).status, 0);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, Banner(TapeloadTitle) + Text(Entry(dir + "/back.bin", FirstEdgeMs,
                                                            EndMs(0, c.image.size()), c.image)))
            << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/back.bin"), c.image) << c.name;
        EXPECT_FALSE(Exists(dir + "/back-2.bin")) << c.name;
    }
}

TEST(Tapeload, DegradedCapturesStillReadExactly) {
    SkipUnlessHere();
    const std::vector<uint8_t> image = Image(0x3000, 1024, 7);
    const std::vector<float> clean = Recorded(image);
    std::vector<float> inverted, noisy, stereo, mixed, faintsync = clean;
    for (float v : clean) inverted.push_back(-v);
    // Two changes of the sync byte (bits 408-415, bit k's change at
    // sample 12k + 12) at a fifth of the level, as hiss leaves them now
    // and then: the byte is still the sync.
    for (size_t bit : {410, 413})
        for (size_t i = 12 * bit + 6; i < 12 * bit + 18; i++) faintsync[i] *= 0.2f;
    // White noise at 8 dB below the signal's power (the square's 0.61).
    std::mt19937 gen(8);
    std::normal_distribution<float> hiss(0, std::sqrt(0.61f / 6.31f));
    for (float v : clean) noisy.push_back(v + hiss(gen));
    // A 44.1 kHz stereo capture: the left channel inverted on the right,
    // and one with the signal on the left only.
    for (float v : Resampled(clean, 8000, 44100)) {
        stereo.insert(stereo.end(), {v * 0.5f, -v * 0.5f});
        mixed.insert(mixed.end(), {v * 0.3f, 0.0f});
    }
    struct Case {
        const char *name;
        const std::vector<float> &frames;
        int rate, channels, format;
    };
    std::vector<Case> cases = {
        {"polarity inverted", inverted, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"hiss at 8 dB", noisy, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"two faint bits in the sync byte", faintsync, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"44.1 kHz 16-bit stereo, opposite channels", stereo, 44100, 2,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"44.1 kHz 16-bit stereo, one channel silent", mixed, 44100, 2,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"AIFF", mixed, 44100, 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    };
    // The Windows build reads no FLAC.
    if (!WindowsConsole())
        cases.push_back({"FLAC", mixed, 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16});
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", c.frames, c.rate, c.channels, c.format);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/back.bin"), image) << c.name;
        // The times may differ by a sample or two from the clean reading.
        const std::string want =
            Entry(dir + "/back.bin", FirstEdgeMs, EndMs(0, image.size()), image);
        const std::string got = r.out.substr(std::min(r.out.size(), Banner(TapeloadTitle).size()));
        EXPECT_EQ(WithoutSpan(got), WithoutSpan(Text(want))) << c.name;
        EXPECT_NEAR(SpanEnd(got), double(EndMs(0, image.size())), 3) << c.name << ": " << got;
    }
}

TEST(Tapeload, EveryProgramOnTheRecordingGetsItsOwnImage) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x100, 300, 9), b = Image(0x200, 5, 10),
                               c = Image(0x7000, 1000, 11);
    std::vector<float> all;
    std::vector<size_t> starts;
    // After silence, a program begins with the step to its first level.
    for (const auto *img : {&a, &b, &c}) {
        starts.push_back(all.size());
        const std::vector<float> x = Recorded(*img);
        all.insert(all.end(), x.begin(), x.end());
        const std::vector<float> gap = Silence(0.5, 8000);
        all.insert(all.end(), gap.begin(), gap.end());
    }
    const struct {
        const char *given;
        const char *names[3];
    } cases[] = {
        {"/game.bin", {"/game.bin", "/game-2.bin", "/game-3.bin"}},
        {"/tape", {"/tape", "/tape-2", "/tape-3"}},
        {"/v1.2/tape", {"/v1.2/tape", "/v1.2/tape-2", "/v1.2/tape-3"}},
        {"/side.a.bin", {"/side.a.bin", "/side.a-2.bin", "/side.a-3.bin"}},
    };
    for (const auto &cs : cases) {
        const std::string dir = NewDir();
        mkdir((dir + "/v1.2").c_str(), 0755);
        WriteRecording(dir + "/x.wav", all, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + cs.given});
        EXPECT_EQ(r.status, 0) << cs.given;
        std::string want;
        const std::vector<uint8_t> *imgs[] = {&a, &b, &c};
        for (int k = 0; k < 3; k++) {
            const long long from = k == 0 ? FirstEdgeMs : llround(double(starts[k]) / 8.0);
            want += Entry(dir + cs.names[k], from, EndMs(starts[k], imgs[k]->size()), *imgs[k]);
            EXPECT_EQ(ReadFile(dir + cs.names[k]), *imgs[k]) << cs.given << " " << k;
        }
        EXPECT_EQ(r.out, Banner(TapeloadTitle) + Text(want)) << cs.given;
        EXPECT_EQ(r.err, "") << cs.given;
    }
}

TEST(Tapeload, DamagedProgramsAreWrittenWithAllThatWasRead) {
    SkipUnlessHere();
    const std::vector<uint8_t> bad = Image(0x1000, 200, 12, false);
    const std::vector<uint8_t> whole = Image(0x1000, 2000, 13);
    std::vector<float> cut = Recorded(whole);
    // The tape ends 1000 bytes into the block.
    cut.resize(size_t(96 * (52 + 4 + 1000)));
    {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", Recorded(bad), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, Banner(TapeloadTitle) + Text(Entry(dir + "/back.bin", FirstEdgeMs,
                                                            EndMs(0, bad.size()), bad)));
        EXPECT_EQ(ReadFile(dir + "/back.bin"), bad);
    }
    {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", cut, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
        const std::vector<uint8_t> got = ReadFile(dir + "/back.bin");
        // Every byte before the end is kept, the last one's bits at most lost.
        ASSERT_GE(got.size(), 1003u);
        ASSERT_LE(got.size(), 1004u);
        EXPECT_EQ(got, std::vector<uint8_t>(whole.begin(), whole.begin() + long(got.size())));
        const std::string want = "\n" + dir + "/back.bin  0:00.001-0:00.000  1000-17CF  " +
                                 "Too early EOF ! " + std::to_string(got.size()) + " of 2006 bytes";
        EXPECT_EQ(WithoutSpan(r.out.substr(Banner(TapeloadTitle).size())), WithoutSpan(Text(want)));
        // Its one weak place is where its signal ended: the last byte read,
        // within a byte of the entry's end.
        const size_t weak =
            r.out.find(Text("\n"), Banner(TapeloadTitle).size() + Text("\n").size());
        ASSERT_NE(weak, std::string::npos);
        EXPECT_EQ(WithoutTimes(r.out.substr(weak)),
                  Text("\n  weak at T (" + Hex(unsigned(0x1000 + got.size() - 5)) + ")"));
        // The signal ends where the recording was cut, to within a byte.
        const double end = SpanEnd(r.out.substr(Banner(TapeloadTitle).size()));
        EXPECT_NEAR(end, cut.size() / 8.0, 12);
        EXPECT_NEAR(SpanEnd("x  0:00.000-" + r.out.substr(weak + Text("\n  weak at ").size(), 8)),
                    end, 12);
    }
}

TEST(Tapeload, RecordingsWithoutATapeSignalWriteNothing) {
    SkipUnlessHere();
    std::vector<float> tone, hiss;
    std::mt19937 gen(14);
    std::normal_distribution<float> g(0, 0.3f);
    for (int i = 0; i < 44100 * 5; i++) {
        tone.push_back(0.5f * float(std::sin(2 * M_PI * 1000 * i / 44100.0)));
        hiss.push_back(g(gen));
    }
    const struct {
        const char *name;
        std::vector<float> x;
    } cases[] = {
        {"silence", Silence(5, 44100)},
        {"a 1 kHz tone", tone},
        {"white noise", hiss},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", c.x, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(TapeloadTitle)) << c.name;
        EXPECT_EQ(r.err, Text("No tape signal found.\n")) << c.name;
        EXPECT_FALSE(Exists(dir + "/back.bin")) << c.name;
    }
}

TEST(Tapeload, NamesOutsideAsciiWorkUnderEveryLocale) {
    SkipUnlessHere();
    const std::vector<uint8_t> image = Image(0x100, 40, 22);
    for (const char *locale : {"LANG=ru_RU.UTF-8", "LANG=C.UTF-8"}) {
        const std::string dir = NewDir() + "/кассеты";
        mkdir(dir.c_str(), 0755);
        WriteRecording(dir + "/запись テープ.wav", Recorded(image), 8000, 1,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        Launch how;
        how.env = {locale};
        const Outcome r =
            RunTool(Program::Tapeload, {dir + "/запись テープ.wav", dir + "/игра.bin"}, how);
        EXPECT_EQ(r.status, 0) << locale;
        EXPECT_EQ(r.err, "") << locale;
        EXPECT_EQ(ReadFile(dir + "/игра.bin"), image) << locale;
        // A Windows console shows the name in its own code page.
        if (!WindowsConsole()) {
            EXPECT_EQ(r.out, Banner(TapeloadTitle) + Entry(dir + "/игра.bin", FirstEdgeMs,
                                                           EndMs(0, image.size()), image));
        }
        const Outcome same = RunTool(
            Program::Tapeload, {dir + "/запись テープ.wav", dir + "/./запись テープ.wav"}, how);
        EXPECT_EQ(same.status, 1) << locale;
        EXPECT_EQ(same.err, Text("Source and destination are the same file.\n")) << locale;
    }
}

TEST(Tapeload, BadArgumentsAndFilesGetOneMessage) {
    SkipUnlessHere();
    const std::string dir = NewDir();
    WriteFile(dir + "/junk.wav", RandomBytes(5000, 15));
    WriteFile(dir + "/empty.wav", {});
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"no arguments", {}, Usage, ""},
        {"one argument", {dir + "/junk.wav"}, Usage, ""},
        // Every recording is opened before any is read.
        {"second recording missing",
         {dir + "/junk.wav", dir + "/missing.wav", dir + "/a.bin"},
         "",
         "Cannot open source file.\n"},
        {"missing recording",
         {dir + "/missing.wav", dir + "/a.bin"},
         "",
         "Cannot open source file.\n"},
        {"a folder", {dir, dir + "/a.bin"}, "", "Cannot open source file.\n"},
        {"not audio",
         {dir + "/junk.wav", dir + "/a.bin"},
         "",
         "Not a recording: Format not recognised.\n"},
        {"empty file",
         {dir + "/empty.wav", dir + "/a.bin"},
         "",
         "Not a recording: Format not recognised.\n"},
    };
    for (const auto &c : cases) {
        const Outcome r = RunTool(Program::Tapeload, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(TapeloadTitle) + Text(c.out)) << c.name;
        EXPECT_EQ(r.err, Text(c.err)) << c.name;
        EXPECT_FALSE(Exists(dir + "/a.bin")) << c.name;
    }
}

TEST(Tapeload, NoImageEverOverwritesTheRecording) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x100, 50, 16), b = Image(0x200, 60, 17);
    std::vector<float> two = Recorded(a);
    const std::vector<float> gap = Silence(0.5, 8000), second = Recorded(b);
    two.insert(two.end(), gap.begin(), gap.end());
    two.insert(two.end(), second.begin(), second.end());
    {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", two, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        const std::vector<uint8_t> before = ReadFile(dir + "/x.wav");
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/./x.wav"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Banner(TapeloadTitle));
        EXPECT_EQ(r.err, Text("Source and destination are the same file.\n"));
        EXPECT_EQ(ReadFile(dir + "/x.wav"), before);
    }
    {
        // The second image's name is the recording's: refused before any
        // is read, so nothing is written.
        const std::string dir = NewDir();
        WriteRecording(dir + "/game-2.bin", two, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        const std::vector<uint8_t> before = ReadFile(dir + "/game-2.bin");
        const Outcome r = RunTool(Program::Tapeload, {dir + "/game-2.bin", dir + "/game.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Banner(TapeloadTitle));
        EXPECT_EQ(r.err, Text("Source and destination are the same file.\n"));
        EXPECT_EQ(ReadFile(dir + "/game-2.bin"), before);
        EXPECT_FALSE(Exists(dir + "/game.bin"));
    }
    {
        // The recording on standard input, and named as the image.
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", two, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        const std::vector<uint8_t> before = ReadFile(dir + "/x.wav");
        Launch how;
        how.in_path = dir + "/x.wav";
        const Outcome r = RunTool(Program::Tapeload, {"-", dir + "/x.wav"}, how);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Banner(TapeloadTitle));
        EXPECT_EQ(r.err, Text("Source and destination are the same file.\n"));
        EXPECT_EQ(ReadFile(dir + "/x.wav"), before);
        // Named as another image, it is read.
        const Outcome ok = RunTool(Program::Tapeload, {"-", dir + "/g.bin"}, how);
        EXPECT_EQ(ok.status, 0);
        EXPECT_EQ(ReadFile(dir + "/g.bin"), a);
        EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b);
    }
}

TEST(Tapeload, NothingIsPrintedIntoARecording) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x100, 50, 16);
    const std::string dir = NewDir();
    WriteRecording(dir + "/a.wav", Recorded(a), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    WriteRecording(dir + "/b.wav", Recorded(a), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::vector<uint8_t> b = ReadFile(dir + "/b.wav");
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool append;
    } cases[] = {
        {"the only recording", {"/b.wav", "/out.bin"}, false},
        {"the second of two", {"/a.wav", "/b.wav", "/out.bin"}, false},
        {"the second of two, appended", {"/a.wav", "/b.wav", "/out.bin"}, true},
        {"after one that cannot be opened", {"/missing.wav", "/b.wav", "/out.bin"}, false},
        {"before one that cannot be opened", {"/b.wav", "/missing.wav", "/out.bin"}, true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const auto &n : c.args) args.push_back(dir + n);
        Launch how;
        how.out_path = dir + "/b.wav";
        how.update = !c.append;
        how.append = c.append;
        const Outcome r = RunTool(Program::Tapeload, args, how);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, Text("Source and standard output are the same file.\n")) << c.name;
        EXPECT_EQ(ReadFile(dir + "/b.wav"), b) << c.name;
        EXPECT_FALSE(Exists(dir + "/out.bin")) << c.name;
    }
}

TEST(Tapeload, ARecordingGivenTwiceIsRefused) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x100, 50, 16);
    const std::string dir = NewDir();
    WriteRecording(dir + "/a.wav", Recorded(a), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    ASSERT_EQ(link((dir + "/a.wav").c_str(), (dir + "/hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("a.wav", (dir + "/soft.wav").c_str()), 0);
    WriteRecording(dir + "/other.wav", Recorded(a), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string in;
    } cases[] = {
        {"the same name", {"/a.wav", "/other.wav", "/a.wav"}, "/dev/null"},
        {"another spelling", {"/a.wav", "/./a.wav"}, "/dev/null"},
        {"a hard link", {"/hard.wav", "/a.wav"}, "/dev/null"},
        {"a symbolic link", {"/a.wav", "/soft.wav"}, "/dev/null"},
        {"standard input twice", {"-", "/other.wav", "-"}, "/a.wav"},
        {"standard input and its file", {"-", "/a.wav"}, "/a.wav"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const auto &n : c.args) args.push_back(n == "-" ? n : dir + n);
        args.push_back(dir + "/g.bin");
        Launch how;
        how.in_path = c.in[0] == '/' && c.in != "/dev/null" ? dir + c.in : c.in;
        const Outcome r = RunTool(Program::Tapeload, args, how);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(TapeloadTitle)) << c.name;
        EXPECT_EQ(r.err, Text("Two recordings are the same file.\n")) << c.name;
        EXPECT_FALSE(Exists(dir + "/g.bin")) << c.name;
    }
}

namespace {

void Put32At(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

} // namespace

TEST(Tapeload, MalformedRecordingsAreRefusedOrReadAsFarAsTheyGo) {
    SkipUnlessHere();
    const std::vector<uint8_t> image = Image(0x500, 400, 21);
    const std::vector<float> x = Recorded(image);
    const std::string dir = NewDir();
    WriteRecording(dir + "/good.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    const std::vector<uint8_t> wav = ReadFile(dir + "/good.wav");
    ASSERT_EQ(wav.size(), 44 + x.size());
    const size_t program = 96 * (52 + image.size()); // samples up to the last checksum bit
    std::vector<float> wide(x.size() * 64, 0.0f);
    for (size_t i = 0; i < x.size(); i++) wide[i * 64 + 5] = x[i];
    WriteRecording(dir + "/64.wav", wide, 8000, 64, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const bool flac = !WindowsConsole(); // the Windows build reads no FLAC
    if (flac) {
        WriteRecording(dir + "/x.flac", x, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        std::vector<uint8_t> f = ReadFile(dir + "/x.flac");
        f.resize(f.size() / 2);
        WriteFile(dir + "/cut.flac", f);
    }
    auto variant = [&](const char *name, size_t keep, uint32_t rate, uint32_t datalen) {
        ASSERT_LE(keep, wav.size()) << name;
        std::vector<uint8_t> v(wav.begin(), wav.begin() + long(keep));
        if (rate != 0xFFFFFFFF) {
            Put32At(v, 24, rate);
            Put32At(v, 28, rate);
        }
        if (datalen != 0xFFFFFFFF) Put32At(v, 40, datalen);
        WriteFile(dir + name, v);
    };
    // The header still claims all the samples; the file holds fewer.
    variant("/after.wav", 44 + program + 48, 0xFFFFFFFF, 0xFFFFFFFF);
    variant("/inside.wav", 44 + program / 2, 0xFFFFFFFF, 0xFFFFFFFF);
    variant("/empty-data.wav", 44, 0xFFFFFFFF, 0);
    variant("/0hz.wav", wav.size(), 0, 0xFFFFFFFF);
    variant("/4ghz.wav", wav.size(), 4000000000u, 0xFFFFFFFF);
    variant("/1hz.wav", wav.size(), 1, 0xFFFFFFFF);
    const std::string incomplete = "Not a recording: Internal error : SF_INFO struct incomplete.\n";
    struct Case {
        const char *name;
        int status;
        const char *err;
        size_t least; // image bytes that must be read back, 0: no image
    };
    std::vector<Case> cases = {
        {"/after.wav", 0, "", image.size()},
        {"/inside.wav", 2, "", 100},
        {"/empty-data.wav", 1, "No tape signal found.\n", 0},
        {"/0hz.wav", 1, incomplete.c_str(), 0},
        {"/4ghz.wav", 1, incomplete.c_str(), 0},
        {"/1hz.wav", 1, "Sample rate 1 Hz is below 8000 Hz.\n", 0},
        {"/64.wav", 0, "", image.size()},
    };
    if (flac) cases.push_back({"/cut.flac", 2, "", 50});
    for (const auto &c : cases) {
        const Outcome r = RunTool(Program::Tapeload, {dir + c.name, dir + "/back.bin"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, Text(c.err)) << c.name;
        if (c.least == 0) {
            EXPECT_EQ(r.out, Banner(TapeloadTitle)) << c.name;
            EXPECT_FALSE(Exists(dir + "/back.bin")) << c.name;
            continue;
        }
        const std::vector<uint8_t> got = ReadFile(dir + "/back.bin");
        EXPECT_GE(got.size(), c.least) << c.name;
        EXPECT_LE(got.size(), image.size()) << c.name;
        EXPECT_EQ(got, std::vector<uint8_t>(image.begin(), image.begin() + long(got.size())))
            << c.name;
        remove((dir + "/back.bin").c_str());
    }
}

TEST(Tapeload, ImageIsNeverWrittenIntoTheReportsFile) {
    SkipUnlessHere();
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", Recorded(Image(0x100, 500, 23)), 8000, 1,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    Launch how;
    how.out_path = dir + "/out.bin";
    const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/out.bin"}, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Text("Image and standard output are the same file.\n"));
    EXPECT_EQ(ReadFile(dir + "/out.bin"), Bytes(Banner(TapeloadTitle)));
}

TEST(Tapeload, ImageThatCannotBeWrittenFailsWithStatus255) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs /dev/full";
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", Recorded(Image(0x100, 50, 18)), 8000, 1,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", "/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, Banner(TapeloadTitle));
    EXPECT_EQ(r.err, Text("Cannot write destination file.\n"));
}

TEST(Tapeload, RecordingFromAPipeIsReadAsItArrives) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a pipe";
    const std::vector<uint8_t> a = Image(0x100, 500, 19), b = Image(0x9000, 70, 20);
    std::vector<float> two = Recorded(a);
    const std::vector<float> gap = Silence(0.5, 8000), second = Recorded(b);
    two.insert(two.end(), gap.begin(), gap.end());
    const size_t second_at = two.size();
    two.insert(two.end(), second.begin(), second.end());
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", two, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<uint8_t> wav = ReadFile(dir + "/x.wav");
    // A capture sent while it is made cannot know its length.
    Put32At(wav, 4, 0xFFFFFFFF);
    Put32At(wav, 40, 0xFFFFFFFF);
    for (const bool by_name : {false, true}) {
        const std::string fifo = dir + (by_name ? "/named" : "/stdin");
        const std::string image = dir + (by_name ? "/n.bin" : "/s.bin");
        const std::string image2 = dir + (by_name ? "/n-2.bin" : "/s-2.bin");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        signal(SIGPIPE, SIG_IGN);
        bool first_before_second = false;
        std::thread feeder([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            // The first image must be on disk before the second program
            // is sent; the pipe stays open while the test waits.
            const size_t split = 44 + 2 * (second_at + 8000 / 4);
            for (size_t at = 0; fd >= 0 && at < wav.size();) {
                const size_t end = at < split ? split : wav.size();
                const ssize_t n = write(fd, wav.data() + at, end - at);
                if (n <= 0) break;
                at += size_t(n);
                if (at == split) {
                    for (int i = 0; i < 500 && !Exists(image); i++) usleep(10000);
                    first_before_second = Exists(image);
                }
            }
            close(fd);
        });
        Launch how;
        if (!by_name) how.in_path = fifo;
        const Outcome r = RunTool(Program::Tapeload, {by_name ? fifo : "-", image}, how);
        feeder.join();
        EXPECT_EQ(r.status, 0) << fifo;
        EXPECT_EQ(r.err, "") << fifo;
        EXPECT_TRUE(first_before_second) << fifo;
        EXPECT_EQ(ReadFile(image), a) << fifo;
        EXPECT_EQ(ReadFile(image2), b) << fifo;
        EXPECT_EQ(r.out,
                  Banner(TapeloadTitle) + Text(Entry(image, FirstEdgeMs, EndMs(0, a.size()), a) +
                                               Entry(image2, llround(double(second_at) / 8.0),
                                                     EndMs(second_at, b.size()), b)))
            << fifo;
    }
}

namespace {

// The report after the banner.
std::string Report(const Outcome &r) {
    return r.out.substr(std::min(r.out.size(), Banner(TapeloadTitle).size()));
}

// The recording dir/x.wav, which begins with the leader of `image`, reads
// back as that image and nothing more.
void ExpectReadAlone(const std::string &dir, const std::vector<uint8_t> &image, const char *name) {
    const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.out, Banner(TapeloadTitle) +
                         Text(Entry(dir + "/back.bin", FirstEdgeMs, EndMs(0, image.size()), image)))
        << name;
    EXPECT_EQ(ReadFile(dir + "/back.bin"), image) << name;
    EXPECT_FALSE(Exists(dir + "/back-2.bin")) << name;
}

} // namespace

TEST(Tapeload, DataAfterAnImageIsNotAProgram) {
    SkipUnlessHere();
    const std::vector<uint8_t> image = Image(0x4000, 700, 30);
    const std::vector<uint8_t> random = RandomBytes(20000, 31);
    std::string lines;
    for (int i = 1; i <= 200; i++) lines += std::to_string(i * 10) + " PRINT \"HELLO\"\r\n";
    const std::vector<uint8_t> text = Bytes(lines);
    std::vector<uint8_t> padded = image;
    padded.resize(1024, 0x1A); // a sector filled out as CP/M does
    std::vector<uint8_t> ones = image;
    ones.resize(2048, 0xFF);
    const struct {
        const char *name;
        std::vector<uint8_t> after;
    } cases[] = {
        {"20 KB of random bytes", random},
        {"a second copy", image},
        {"text", text},
        {"sector padding", std::vector<uint8_t>(padded.begin() + long(image.size()), padded.end())},
        {"padding of FF, then random bytes",
         [&] {
             std::vector<uint8_t> v(ones.begin() + long(image.size()), ones.end());
             v.insert(v.end(), random.begin(), random.begin() + 5000);
             return v;
         }()},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        std::vector<uint8_t> file = image;
        file.insert(file.end(), c.after.begin(), c.after.end());
        WriteFile(dir + "/in.bin", file);
        ASSERT_EQ(RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/x.wav"}).status, 0);
        ExpectReadAlone(dir, image, c.name);
    }
}

TEST(Tapeload, AProgramCutShortDoesNotSwallowTheNext) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x2000, 2000, 32), b = Image(0x6000, 500, 33);
    std::vector<float> cut = Recorded(a);
    cut.resize(size_t(96 * (52 + 1000))); // the tape breaks off 996 bytes into the block
    const std::vector<float> next = Recorded(b);
    const struct {
        const char *name;
        std::vector<float> gap;
    } cases[] = {
        {"0.1 s of silence", Silence(0.1, 8000)},
        {"0.3 s of hiss", Hiss(0.3, 8000, 0.02f, 34)},
        {"0.9 s of silence", Silence(0.9, 8000)},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", Joined({cut, c.gap, next}), 8000, 1,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        const std::vector<uint8_t> got = ReadFile(dir + "/g.bin");
        // All that was read, the last byte's bits at most lost, none of the gap.
        ASSERT_GE(got.size(), 999u) << c.name;
        ASSERT_LE(got.size(), 1000u) << c.name;
        EXPECT_EQ(got, std::vector<uint8_t>(a.begin(), a.begin() + long(got.size()))) << c.name;
        EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b) << c.name;
        const size_t at = cut.size() + c.gap.size();
        const std::string first = "\n" + dir + "/g.bin  0:00.001-0:00.000  2000-27CF  " +
                                  "Too early EOF ! " + std::to_string(got.size()) +
                                  " of 2006 bytes";
        const std::string second =
            Entry(dir + "/g-2.bin", llround(double(at) / 8.0), EndMs(at, b.size()), b);
        const std::string report = Report(r);
        const size_t split = report.find(Text("\n" + dir + "/g-2.bin"));
        ASSERT_NE(split, std::string::npos) << c.name << report;
        EXPECT_EQ(WithoutSpan(report.substr(0, split)), WithoutSpan(Text(first))) << c.name;
        EXPECT_NEAR(SpanEnd(report.substr(0, split)), cut.size() / 8.0, 12) << c.name;
        EXPECT_EQ(report.substr(split), Text(second)) << c.name;
    }
}

TEST(Tapeload, DataReadAgainFromASyncByteAmongItNeverCutsTheProgram) {
    SkipUnlessHere();
    // Runs of FF, a byte that reads as a sync byte, and bytes repeated: a
    // demodulator finds a program in the block's data, in step with the
    // block's own readings, and its checksum is wrong; those readings,
    // framed anew from its sync byte, read data whose repeated bytes make
    // a right checksum at an offset of a few bits. The block's own right
    // checksum says they are data. (Found by fuzzing splices: the program
    // was cut where that sync byte lay and the bytes after it written as a
    // program of their own.)
    const std::vector<uint8_t> image = ImageOf(
        0x4000,
        FromHex("000000007F3232FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF4EFFFFFFFFFFFFFFFFFFFFFF77FF"
                "FFFFFFFF324032323232000000003207320032323232323232323232FFFFFFFF1AFFFFFFFFFFFFFF"
                "FFFFFFFFFF323232323230000000000000000B0025000000000000007F3232FFFFFFFFFFFFFFFFFF"
                "FFFFFFFFFFFFFFFFFFFF4EFFFFFFFFFFFFFFFFFFFFFF77FF46464646464646464646464646464646"
                "464646464632323232323232323201005615B8693200000000000000002500000000000000000040"
                "00000A00005615B8692AB8FF329C03FFFFCEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                "FFFFFF32323232323200000000000000003232327F3232FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF46464646232323232323232323232323FFFFFFFFFFFFFFFFFF"
                "FFFFFFFF324032323232000000003207320032323232323232323232FFFFFFFF1AFFFFFFFFFFFFFF"
                "FF0000F0FF003230009537D8FDE40D440A7C2D725D55369F800F0931638509ED7A00000000000000"
                "00E33400"));
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", Recorded(image), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ExpectReadAlone(dir, image, "data after FF and a sync byte");
}

TEST(Tapeload, ALeaderAndSyncByteAmongTheDataAreData) {
    SkipUnlessHere();
    // Zeroed memory, then the sync byte, within a program's block: what
    // follows reads as a program of its own, even one whose checksum is
    // right (an image kept in memory), yet it is the block's data.
    const std::vector<uint8_t> inner = Image(0x7000, 300, 38);
    const std::vector<uint8_t> random = RandomBytes(400, 39);
    // An image kept in memory and zeroed memory after it: the zeros begin
    // what looks like the next leader while that image waits, and may
    // last to the block's end.
    std::vector<uint8_t> zeroed = inner;
    zeroed.insert(zeroed.end(), 100, 0x00);
    const struct {
        const char *name;
        std::vector<uint8_t> after;
        bool last; // the block ends with it
    } cases[] = {{"random bytes", random, false},
                 {"an image", inner, false},
                 {"an image, then zeros", zeroed, false},
                 {"an image, then zeros to the end", zeroed, true}};
    for (const auto &c : cases) {
        std::vector<uint8_t> block = RandomBytes(500, 40);
        block.insert(block.end(), 120, 0x00);
        block.push_back(0xE6);
        block.insert(block.end(), c.after.begin(), c.after.end());
        if (!c.last) block.insert(block.end(), random.begin(), random.begin() + 200);
        const unsigned end = unsigned(0x1000 + block.size() - 1);
        std::vector<uint8_t> image(4 + block.size() + 2);
        image[0] = 0x10;
        image[2] = uint8_t(end >> 8);
        image[3] = uint8_t(end);
        for (size_t i = 0; i < block.size(); i++) {
            image[4 + i] = block[i];
            image[4 + block.size() + (i & 1 ? 0 : 1)] ^= block[i]; // odd bytes: the high one
        }
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", Recorded(image), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ExpectReadAlone(dir, image, c.name);
    }
}

TEST(Tapeload, AReadingRunOnIntoTheNextProgramIsNoProofOfTheCutOne) {
    SkipUnlessHere();
    // A program cut in its block, the next spliced on at once: the reading
    // of the first runs on through the next one's leader and sync byte into
    // its data, and here its first bytes are such that the bytes where its
    // checksum falls make it right. The checksum proves nothing: the signal
    // reads on as data past its end, where a program's tape holds a gap or
    // a leader.
    const std::vector<uint8_t> good = Image(0x4000, 243, 51), bad = Image(0x4000, 243, 51, false);
    const struct {
        size_t cut;
        bool right; // the next one's checksum
    } cases[] = {{12, true}, {28, true}, {44, true}, {28, false}};
    for (const auto &c : cases) {
        const size_t cut = c.cut;
        const std::string name = "cut after " + std::to_string(cut) + " bytes" +
                                 (c.right ? "" : ", the next one's checksum wrong");
        const std::vector<uint8_t> &b = c.right ? good : bad;
        const std::vector<float> next = Recorded(b);
        std::vector<uint8_t> a = Image(0x2000, 101, 50), runon(a.begin(), a.begin() + long(cut));
        runon.insert(runon.end(), 51, 0x00); // the next one's leader
        runon.push_back(0xE6);
        runon.insert(runon.end(), b.begin(), b.begin() + long(a.size() - runon.size()));
        uint8_t lane[2] = {runon[a.size() - 1], runon[a.size() - 2]}; // low, high
        for (size_t i = 4; i < a.size() - 2; i++) lane[i & 1] ^= runon[i];
        a[4] = runon[4] ^= lane[0];
        a[5] = runon[5] ^= lane[1];
        const std::vector<float> whole = Recorded(a);
        const std::vector<float> part(whole.begin(), whole.begin() + long(96 * (52 + cut)));
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", Joined({part, next}), 8000, 1,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, "") << name;
        if (!c.right) {
            // Neither checksum decides: both are written as read, the first
            // in doubt from where the next one's leader began.
            EXPECT_EQ(ReadFile(dir + "/g.bin"), runon) << name;
            EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b) << name;
            EXPECT_FALSE(Exists(dir + "/g-3.bin")) << name;
            const std::string report = Report(r);
            const size_t split = report.find(Text("\n" + dir + "/g-2.bin"));
            ASSERT_NE(split, std::string::npos) << name << report;
            const std::string first = report.substr(0, split);
            EXPECT_EQ(WithoutSpan(first),
                      WithoutSpan(Text(Entry(dir + "/g.bin", 0, 0, runon) + " ? 1 in 2")))
                << name;
            EXPECT_NE(first.find(Text("\n  weak at ")), std::string::npos) << name << report;
            EXPECT_NE(first.find("(2017)"), std::string::npos) << name << report; // the cut
            EXPECT_EQ(WithoutSpan(report.substr(split)),
                      WithoutSpan(Text(Entry(dir + "/g-2.bin", 0, 0, b))))
                << name;
            continue;
        }
        // What was read before the splice, but for its last few bits.
        const std::vector<uint8_t> got = ReadFile(dir + "/g.bin");
        ASSERT_GE(got.size(), cut - 2) << name;
        ASSERT_LE(got.size(), cut) << name;
        EXPECT_EQ(got, std::vector<uint8_t>(a.begin(), a.begin() + long(got.size()))) << name;
        EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b) << name;
        EXPECT_FALSE(Exists(dir + "/g-3.bin")) << name;
        const std::string first = "\n" + dir + "/g.bin  0:00.001-0:00.000  2000-2064  " +
                                  "Too early EOF ! " + std::to_string(got.size()) + " of 107 bytes";
        const std::string report = Report(r);
        const size_t split = report.find(Text("\n" + dir + "/g-2.bin"));
        ASSERT_NE(split, std::string::npos) << name << report;
        EXPECT_EQ(WithoutSpan(report.substr(0, split)), WithoutSpan(Text(first))) << name;
        EXPECT_EQ(WithoutSpan(report.substr(split)),
                  WithoutSpan(Text(Entry(dir + "/g-2.bin", 0, 0, b))))
            << name;
    }
}

TEST(Tapeload, PopsAndImpossibleSamplesCostOnlyTheBitsTheyCover) {
    SkipUnlessHere();
    const std::vector<uint8_t> image = Image(0x1000, 300, 35);
    // A quiet capture (-30 dB) at 44.1 kHz, 0.3 s of silence before it.
    const size_t lead = 13230;
    std::vector<float> quiet = Silence(0.3, 44100);
    for (float v : Resampled(Recorded(image), 8000, 44100)) quiet.push_back(v * 0.0316f);
    quiet.resize(quiet.size() + 13230, 0.0f);
    // The same opening with its leader, as a capture started late does.
    const std::vector<float> opening(quiet.begin() + long(lead), quiet.end());
    auto with = [&](size_t at, std::initializer_list<float> burst,
                    const std::vector<float> &into = {}) {
        std::vector<float> x = into.empty() ? quiet : into;
        for (float v : burst) x[at++] = v;
        return x;
    };
    const std::initializer_list<float> twelve = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<float> click(220); // a deck's click: 5 ms ringing down from full scale
    for (size_t i = 0; i < click.size(); i++)
        click[i] = float(0.9 * std::exp(-double(i) / 40) * std::cos(double(i) * 0.7));
    std::vector<float> clicked = quiet;
    std::copy(click.begin(), click.end(), clicked.begin() + 4410);
    std::copy(click.begin(), click.end(), clicked.end() - 6615);
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char *name;
        std::vector<float> x;
    } cases[] = {
        {"a pop of 6 samples in the leader", with(lead + 22050, {1, 1, 1, 1, 1, 1})},
        {"a pop of 12 samples in the leader",
         with(lead + 13230, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})},
        {"an infinite sample in the leader", with(lead + 8820, {inf})},
        {"a sample of 1e30 in the leader", with(lead + 26460, {1e30f})},
        {"clicks before and after the program", clicked},
        // The clipper is sound from the first sample on.
        {"a pop of 12 samples in the first ms", with(20, twelve, opening)},
        {"a pop of 12 samples 3.5 ms in", with(154, twelve, opening)},
        {"an infinite first sample", with(0, {inf}, opening)},
        {"a sample of 1e10 among the first 50", with(37, {1e10f}, opening)},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", c.x, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/back.bin"), image) << c.name;
        EXPECT_FALSE(Exists(dir + "/back-2.bin")) << c.name;
    }
}

namespace {

// Runs tapeload with a pipe for standard input; `feed` writes into it
// (and closes it) while the program runs.
Outcome RunFed(const std::vector<std::string> &args, const std::function<void(int)> &feed,
               Launch how = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "", "no pipe"};
    signal(SIGPIPE, SIG_IGN);
    std::thread feeder(feed, fds[1]);
    how.in_fd = fds[0];
    const Outcome r = RunTool(Program::Tapeload, args, how);
    close(fds[0]);
    feeder.join();
    return r;
}

void WriteAll(int fd, const std::vector<uint8_t> &bytes, size_t n) {
    for (size_t at = 0; at < n;) {
        const ssize_t k = write(fd, bytes.data() + at, n - at);
        if (k <= 0) return;
        at += size_t(k);
    }
}

// Sends the 8 kHz WAV of two programs (WriteTwo, the first of `len`
// bytes) into the second's leader, far enough for the reads of 4096
// frames to have taken in the whole gap and the first image to be
// written; then, once `ready` (or after 5 s), the rest; and closes the
// pipe.
void FeedInTwo(int fd, std::vector<uint8_t> wav, size_t len, const std::function<bool()> &ready) {
    // A capture sent while it is made cannot know its length.
    Put32At(wav, 4, 0xFFFFFFFF);
    Put32At(wav, 40, 0xFFFFFFFF);
    const size_t split = 44 + 96 * (53 + len) + 4000 + 4500;
    WriteAll(fd, wav, split);
    for (int i = 0; i < 500 && !ready(); i++) usleep(10000);
    const std::vector<uint8_t> rest(wav.begin() + long(split), wav.end());
    WriteAll(fd, rest, rest.size());
    close(fd);
}

} // namespace

TEST(Tapeload, EveryFormatReadsFromAPipeAsFromAFile) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a pipe";
    const std::vector<uint8_t> image = Image(0x800, 300, 36);
    const std::vector<float> clean = Recorded(image);
    const std::vector<float> at44 = Resampled(clean, 8000, 44100),
                             at48 = Resampled(clean, 8000, 48000);
    const struct {
        const char *name;
        const std::vector<float> &x;
        int rate, format;
    } cases[] = {
        {"WAV", at44, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"AIFF", at44, 44100, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"FLAC", at44, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"Ogg Vorbis", at44, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"Opus", at48, 48000, SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"MP3", at44, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x", c.x, c.rate, 1, c.format);
        const std::vector<uint8_t> bytes = ReadFile(dir + "/x");
        const Outcome file = RunTool(Program::Tapeload, {dir + "/x", dir + "/f.bin"});
        const Outcome piped = RunFed({"-", dir + "/p.bin"},
                                     [&](int fd) { WriteAll(fd, bytes, bytes.size()), close(fd); });
        EXPECT_EQ(file.status, 0) << c.name << file.err;
        EXPECT_EQ(piped.status, 0) << c.name << piped.err;
        EXPECT_EQ(piped.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/f.bin"), image) << c.name;
        EXPECT_EQ(ReadFile(dir + "/p.bin"), image) << c.name;
        std::string report = Report(file);
        const size_t name = report.find("/f.bin");
        if (name != std::string::npos) report[name + 1] = 'p';
        EXPECT_EQ(Report(piped), report) << c.name;
    }
}

TEST(Tapeload, AWavIsReadToItsEndPastTheLengthInItsHeader) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a pipe";
    const std::vector<uint8_t> a = Image(0x100, 200, 61), b = Image(0x200, 150, 62),
                               c = Image(0x300, 100, 63);
    const std::vector<float> x =
        Joined({Recorded(a), Silence(0.3, 8000), Recorded(b), Silence(0.3, 8000), Recorded(c)});
    const std::vector<float> first = Recorded(a);
    const std::vector<float> stereo = [&] {
        std::vector<float> y;
        for (const float v : x) y.insert(y.end(), {v, -v});
        return y;
    }();
    const struct {
        const char *name;
        const std::vector<float> &x;
        int channels, format;
        // Bytes of samples the header claims: those of the first program
        // and its gap, and `odd` more; or the trailing chunk after them.
        size_t odd;
        bool chunk;
    } cases[] = {
        {"8-bit mono", x, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, false},
        {"16-bit stereo, a frame cut by the length", stereo, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3,
         false},
        {"float mono, as a WAVE_FORMAT_EXTENSIBLE", x, 1, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 0,
         false},
        {"a LIST chunk after the samples", x, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, true},
        {"IMA ADPCM, which cannot be taken up mid-stream", x, 1,
         SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 0, false},
    };
    for (const auto &k : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", k.x, 8000, k.channels, k.format);
        std::vector<uint8_t> wav = ReadFile(dir + "/x.wav");
        const std::string tag = "data";
        const size_t data =
            size_t(std::search(wav.begin(), wav.end(), tag.begin(), tag.end()) - wav.begin()) + 8;
        ASSERT_LT(data, wav.size()) << k.name;
        const int sub = k.format & SF_FORMAT_SUBMASK;
        // IMA ADPCM: 4 bits a sample, in blocks of 256 bytes.
        const size_t frame = size_t(k.channels) * (sub == SF_FORMAT_PCM_U8   ? 1
                                                   : sub == SF_FORMAT_PCM_16 ? 2
                                                                             : 4);
        const size_t claimed = sub == SF_FORMAT_IMA_ADPCM ? (first.size() + 2400) / 2 / 256 * 256
                                                          : frame * (first.size() + 2400) + k.odd;
        if (k.chunk) {
            // A finished file: its samples, then a chunk of text.
            wav.resize(data + claimed);
            const std::string list = std::string("LIST\x0c\0\0\0INFOISFT\0\0\0\0", 20);
            wav.insert(wav.end(), list.begin(), list.end());
        }
        Put32At(wav, data - 4, uint32_t(claimed));
        WriteFile(dir + "/x.wav", wav);
        const bool adpcm = sub == SF_FORMAT_IMA_ADPCM;
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "from a pipe" : "from a file");
            const std::string image = dir + (piped ? "/p.bin" : "/f.bin");
            const std::string stem = dir + (piped ? "/p" : "/f");
            const Outcome r =
                piped ? RunFed({"-", image},
                               [&](int fd) { WriteAll(fd, wav, wav.size()), close(fd); })
                      : RunTool(Program::Tapeload, {dir + "/x.wav", image});
            EXPECT_EQ(ReadFile(image), a) << k.name;
            if (k.chunk || adpcm) {
                EXPECT_EQ(r.status, adpcm ? 1 : 0) << k.name;
                EXPECT_EQ(r.err, adpcm ? "Recording goes on past the length in its header.\n" : "")
                    << k.name;
                EXPECT_FALSE(Exists(stem + "-2.bin")) << k.name;
                continue;
            }
            EXPECT_EQ(r.status, 0) << k.name;
            EXPECT_EQ(r.err, "") << k.name;
            EXPECT_EQ(ReadFile(stem + "-2.bin"), b) << k.name;
            EXPECT_EQ(ReadFile(stem + "-3.bin"), c) << k.name;
        }
    }
}

TEST(Tapeload, ADamagedFrameOfACompressedStreamIsNeverTheEnd) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a pipe and Debian's formats";
    const std::vector<uint8_t> a = Image(0x1000, 600, 91), b = Image(0x2000, 600, 92),
                               c = Image(0x3000, 600, 93);
    const std::vector<float> x = Resampled(
        Joined({Recorded(a), Silence(0.3, 8000), Recorded(b), Silence(0.3, 8000), Recorded(c)}),
        8000, 44100);
    const struct {
        const char *name;
        int format;
        bool piped;
        int status;
        bool third; // read on past the damage
    } cases[] = {
        // libFLAC loses sync; opened again, the file is read past it.
        {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, 2, true},
        {"FLAC from a pipe", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, 1, false},
        // libmpg123 either finds its way again, or stops with no error
        // and most of the file unread (status 0: either).
        {"MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false, 0, false},
        {"MP3 from a pipe", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, 0, false},
    };
    for (const auto &k : cases) {
        const std::string dir = NewDir();
        WriteRecording(dir + "/x", x, 44100, 1, k.format);
        std::vector<uint8_t> bytes = ReadFile(dir + "/x");
        std::mt19937 gen(5);
        for (size_t i = 0; i < 64; i++) bytes[bytes.size() * 2 / 5 + i] = uint8_t(gen());
        WriteFile(dir + "/x", bytes);
        const Outcome r =
            k.piped ? RunFed({"-", dir + "/g.bin"},
                             [&](int fd) { WriteAll(fd, bytes, bytes.size()), close(fd); })
                    : RunTool(Program::Tapeload, {dir + "/x", dir + "/g.bin"});
        const bool third = ReadFile(dir + "/g-3.bin") == c;
        const int status = k.status ? k.status : third ? 2 : 1;
        EXPECT_EQ(r.status, status) << k.name;
        EXPECT_EQ(third, k.status ? k.third : status == 2) << k.name;
        // libmpg123 says where it lost its way before our message.
        const std::string tail = status == 1 ? "Cannot read source file.\n" : "";
        if ((k.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
            EXPECT_EQ(r.err, tail) << k.name;
        } else {
            EXPECT_TRUE(r.err.size() >= tail.size() &&
                        r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
                << k.name << r.err;
        }
        EXPECT_EQ(ReadFile(dir + "/g.bin"), a) << k.name;
        // The program under the damage is written as damaged.
        EXPECT_TRUE(Exists(dir + "/g-2.bin")) << k.name;
        EXPECT_NE(ReadFile(dir + "/g-2.bin"), b) << k.name;
    }
}

TEST(Tapeload, DamagedAudioSkippedIsOnlyWhatIsDamagedAndIsSaid) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs Debian's formats";
    const std::vector<uint8_t> a = Image(0x1000, 300, 94), b = Image(0x2000, 300, 95);
    const std::vector<float> first = Resampled(Recorded(a), 8000, 44100),
                             second = Resampled(Recorded(b), 8000, 44100);
    const size_t frame = 4096; // libFLAC's block
    // The frame damaged begins 6 frames after the first program; the
    // second begins 6 frames after it, or within it: of the 408 bits of
    // its leader (27,000 samples), 150 are left after the damaged frame,
    // where a skip of twice the frame left 88, too few to find it by.
    const size_t before = (first.size() / frame + 6) * frame;
    const struct {
        const char *name;
        size_t next; // where the second program begins
    } cases[] = {
        {"in the gap", before + 6 * frame},
        {"over the next program's leader", before + frame + 9922 - 26989},
    };
    for (const auto &c : cases) {
        // Between the programs, faint hiss: its frames are as long as the
        // signal's, so that a damaged one stays one frame.
        std::vector<float> x = first;
        const std::vector<float> hiss = Hiss(double(c.next + 1) / 44100, 44100, 0.003f, 7);
        x.insert(x.end(), hiss.begin() + long(x.size()), hiss.begin() + long(c.next));
        x.insert(x.end(), second.begin(), second.end());
        const std::vector<float> head(x.begin(), x.begin() + long(before));
        const std::string dir = NewDir();
        // The frames of the capture up to `before` are those of a file
        // that ends there: the next one is damaged in its middle.
        WriteRecording(dir + "/head.flac", head, 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        WriteRecording(dir + "/x.flac", x, 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        const size_t at = ReadFile(dir + "/head.flac").size() + 40;
        std::vector<uint8_t> bytes = ReadFile(dir + "/x.flac");
        for (size_t i = 0; i < 8; i++) bytes[at + i] ^= 0x5A;
        WriteFile(dir + "/x.flac", bytes);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.flac", dir + "/g.bin"});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/g.bin"), a) << c.name;
        EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b) << c.name;
        const std::string skip =
            Text("\n" + dir + "/x.flac  " + Time(llround(before / 44.1)) + "-" +
                 Time(llround((before + frame) / 44.1)) + "  damaged audio skipped");
        const std::string report = Report(r);
        EXPECT_NE(report.find(skip), std::string::npos) << c.name << report;
        // Said where it comes: after the first program, before the second.
        EXPECT_LT(report.find("/g.bin"), report.find(skip)) << c.name << report;
        EXPECT_GT(report.find("/g-2.bin"), report.find(skip)) << c.name << report;
    }
}

TEST(Tapeload, AReadErrorIsNeverTheEndOfTheRecording) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a socket";
    // Standard input is a TCP connection that the sender resets after
    // the first program and half the second.
    const std::vector<uint8_t> a = Image(0x100, 200, 37), b = Image(0x300, 2000, 38);
    const std::vector<float> all = Joined({Recorded(a), Silence(0.5, 8000), Recorded(b)});
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", all, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    const std::vector<uint8_t> wav = ReadFile(dir + "/x.wav");
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const int sender = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sender, 0);
    close(server);
    signal(SIGPIPE, SIG_IGN);
    std::thread feeder([&] {
        WriteAll(sender, wav, wav.size() - 96 * 1000);
        const linger reset = {1, 0};
        setsockopt(sender, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(sender);
    });
    Launch how;
    how.in_fd = client;
    const Outcome r = RunTool(Program::Tapeload, {"-", dir + "/g.bin"}, how);
    close(client);
    feeder.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Text("Cannot read source file.\n"));
    // What came before the failure is kept, the program it cut as damaged.
    EXPECT_EQ(ReadFile(dir + "/g.bin"), a);
    const std::vector<uint8_t> part = ReadFile(dir + "/g-2.bin");
    ASSERT_GE(part.size(), 900u);
    ASSERT_LT(part.size(), b.size());
    EXPECT_EQ(part, std::vector<uint8_t>(b.begin(), b.begin() + long(part.size())));
    const std::string first = Entry(dir + "/g.bin", FirstEdgeMs, EndMs(0, a.size()), a);
    const std::string second = "\n" + dir + "/g-2.bin  0:00.000-0:00.000  300-ACF  " +
                               "Too early EOF ! " + std::to_string(part.size()) + " of 2006 bytes";
    ASSERT_EQ(r.out.substr(0, Banner(TapeloadTitle).size() + Text(first).size()),
              Banner(TapeloadTitle) + Text(first));
    EXPECT_EQ(WithoutSpan(r.out.substr(Banner(TapeloadTitle).size() + Text(first).size())),
              WithoutSpan(Text(second)));
}

namespace {

// Two programs, 0.5 s apart, as an 8 kHz recording in `path`.
void WriteTwo(const std::string &path, const std::vector<uint8_t> &a,
              const std::vector<uint8_t> &b) {
    WriteRecording(path, Joined({Recorded(a), Silence(0.5, 8000), Recorded(b)}), 8000, 1,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
}

std::vector<std::string> Listing(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Tapeload, AFifoOrADeviceAsTheImageReceivesEveryProgram) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x100, 120, 40), b = Image(0x200, 80, 41);
    const std::string dir = NewDir();
    WriteTwo(dir + "/x.wav", a, b);
    const size_t second = 96 * (53 + a.size()) + 4000;
    const std::string both = Entry("@", FirstEdgeMs, EndMs(0, a.size()), a) +
                             Entry("@", llround(double(second) / 8.0), EndMs(second, b.size()), b);
    auto named = [&](const std::string &name) {
        std::string r = both;
        for (size_t at; (at = r.find('@')) != std::string::npos;) r.replace(at, 1, name);
        return Banner(TapeloadTitle) + Text(r);
    };
    {
        const std::string null = WindowsConsole() ? "NUL" : "/dev/null";
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", null});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, named(null));
        EXPECT_FALSE(Exists(null + "-2"));
    }
    if (!ForeignRunner()) {
        // The reader comes late: the images wait for it, and it gets both.
        const std::string fifo = dir + "/images";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::vector<uint8_t> got;
        std::thread reader([&] {
            usleep(300000);
            const int fd = open(fifo.c_str(), O_RDONLY);
            uint8_t buf[4096];
            for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
                got.insert(got.end(), buf, buf + n);
            close(fd);
        });
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", fifo});
        reader.join();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, named(fifo));
        std::vector<uint8_t> want = a;
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(got, want);
        EXPECT_FALSE(Exists(fifo + "-2"));
    }
}

TEST(Tapeload, AFifoWhoseReaderLeavesFailsTheWrite) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a FIFO";
    const std::vector<uint8_t> a = Image(0x100, 120, 40), b = Image(0x200, 80, 41);
    const std::string dir = NewDir();
    WriteTwo(dir + "/x.wav", a, b);
    const std::vector<uint8_t> wav = ReadFile(dir + "/x.wav");
    const std::string fifo = dir + "/images";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The reader takes the first image and leaves before the second
    // program reaches tapeload.
    std::atomic<bool> left{false};
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        std::vector<uint8_t> got(a.size());
        for (size_t at = 0; fd >= 0 && at < got.size();) {
            const ssize_t n = read(fd, got.data() + at, got.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        close(fd);
        left = true;
    });
    const Outcome r = RunFed(
        {"-", fifo}, [&](int fd) { FeedInTwo(fd, wav, a.size(), [&] { return bool(left); }); });
    reader.join();
    EXPECT_TRUE(left);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Cannot write destination file.\n");
}

TEST(Tapeload, SignalsIgnoredAtTheStartStayIgnored) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs signals";
    const std::vector<uint8_t> a = Image(0x100, 120, 40), b = Image(0x200, 80, 41);
    const std::string dir = NewDir();
    WriteTwo(dir + "/x.wav", a, b);
    const std::vector<uint8_t> wav = ReadFile(dir + "/x.wav");
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
        const std::string image = dir + "/g" + std::to_string(sig) + ".bin";
        const std::string second = dir + "/g" + std::to_string(sig) + "-2.bin";
        // Sent once the first image is written, with the second to come.
        std::atomic<int> pid{0};
        std::atomic<bool> sent{false};
        Launch how;
        how.ignored = {sig};
        how.started = [&](int p) { pid = p; };
        const Outcome r = RunFed(
            {"-", image},
            [&](int fd) {
                FeedInTwo(fd, wav, a.size(), [&] {
                    if (!Exists(image) || pid == 0) return false;
                    kill(pid, sig);
                    usleep(50000);
                    return sent = true;
                });
            },
            how);
        EXPECT_TRUE(sent) << sig;
        EXPECT_EQ(r.status, 0) << sig;
        EXPECT_EQ(ReadFile(image), a) << sig;
        EXPECT_EQ(ReadFile(second), b) << sig;
    }
}

TEST(Tapeload, AnImageAppearsWholeOrNotAtAll) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x100, 3000, 42), b = Image(0x200, 2500, 43);
    const std::vector<uint8_t> c = Image(0x300, 3000, 44), e = Image(0x400, 2500, 45);
    const std::string dir = NewDir();
    WriteTwo(dir + "/one.wav", a, b);
    WriteTwo(dir + "/two.wav", c, e);
    {
        // Two runs at once onto the same names: each name ends up holding
        // one run's image, never a mixture.
        for (int round = 0; round < 3; round++) {
            std::thread other([&] {
                RunTool(Program::Tapeload, {dir + "/two.wav", dir + "/g.bin"});
            });
            const Outcome r = RunTool(Program::Tapeload, {dir + "/one.wav", dir + "/g.bin"});
            other.join();
            EXPECT_EQ(r.status, 0);
            const std::vector<uint8_t> g = ReadFile(dir + "/g.bin"),
                                       g2 = ReadFile(dir + "/g-2.bin");
            EXPECT_TRUE(g == a || g == c) << round;
            EXPECT_TRUE(g2 == b || g2 == e) << round;
        }
    }
    if (!ForeignRunner()) {
        // A write that fails leaves the old image and no temporary file.
        const std::string sub = dir + "/full";
        mkdir(sub.c_str(), 0755);
        WriteFile(sub + "/g.bin", {1, 2, 3});
        Launch how;
        how.file_size_limit = 1000;
        const Outcome r = RunTool(Program::Tapeload, {dir + "/one.wav", sub + "/g.bin"}, how);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, Banner(TapeloadTitle));
        EXPECT_EQ(r.err, "Cannot write destination file.\n");
        EXPECT_EQ(ReadFile(sub + "/g.bin"), std::vector<uint8_t>({1, 2, 3}));
        EXPECT_EQ(Listing(sub), std::vector<std::string>({"g.bin"}));
    }
    if (!ForeignRunner()) {
        // An image name that is a link stays a link; what it names is
        // replaced, or made, with the mode a replaced file had.
        const std::string sub = dir + "/links";
        mkdir(sub.c_str(), 0755);
        WriteFile(sub + "/real.bin", {9});
        chmod((sub + "/real.bin").c_str(), 0640);
        ASSERT_EQ(symlink("real.bin", (sub + "/g.bin").c_str()), 0);
        ASSERT_EQ(symlink("made.bin", (sub + "/g-2.bin").c_str()), 0);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/one.wav", sub + "/g.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ReadFile(sub + "/real.bin"), a);
        EXPECT_EQ(ReadFile(sub + "/made.bin"), b);
        struct stat st;
        EXPECT_TRUE(lstat((sub + "/g.bin").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_TRUE(lstat((sub + "/g-2.bin").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_TRUE(stat((sub + "/real.bin").c_str(), &st) == 0 && (st.st_mode & 0777) == 0640);
        EXPECT_EQ(Listing(sub),
                  std::vector<std::string>({"g-2.bin", "g.bin", "made.bin", "real.bin"}));
    }
}

TEST(Tapeload, AnImageThatCannotBeMadeIsRefusedBeforeTheTapeIsRead) {
    SkipUnlessHere();
    const std::string dir = NewDir();
    // Two seconds without a program: read at all, the run would end with
    // "No tape signal found."
    WriteRecording(dir + "/quiet.wav", Silence(2, 8000), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    mkdir((dir + "/folder.bin").c_str(), 0755);
    mkdir((dir + "/locked").c_str(), 0555);
    const struct {
        const char *name;
        std::string image;
        bool refusedAsRoot, posix;
    } cases[] = {
        {"no such folder", dir + "/typo/game.bin", true, false},
        {"a folder in /proc takes no file", "/proc/game.bin", true, true},
        {"a name of 256 bytes", dir + "/" + std::string(252, 'n') + ".bin", true, false},
        {"a folder's name", dir + "/folder.bin", true, false},
        {"a folder without write permission", dir + "/locked/game.bin", false, true},
    };
    for (const auto &c : cases) {
        if ((!c.refusedAsRoot && geteuid() == 0) || (c.posix && ForeignRunner())) continue;
        const Outcome r = RunTool(Program::Tapeload, {dir + "/quiet.wav", c.image});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(TapeloadTitle)) << c.name;
        EXPECT_EQ(r.err, Text("Cannot open destination file.\n")) << c.name;
    }
    EXPECT_EQ(Listing(dir), std::vector<std::string>({"folder.bin", "locked", "quiet.wav"}));
}

TEST(Tapeload, ImageNamesUpToTheLongestAFolderTakesAreWritten) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "POSIX names";
    const std::vector<uint8_t> a = Image(0x100, 60, 46), b = Image(0x200, 40, 47);
    const std::string dir = NewDir();
    WriteTwo(dir + "/x.wav", a, b);
    // The second image's name is the first's with "-2": 255 bytes at most.
    for (const size_t len : {247, 248, 251, 253}) {
        const std::string sub = dir + "/" + std::to_string(len);
        mkdir(sub.c_str(), 0755);
        const std::string stem(len - 4, 'n');
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", sub + "/" + stem + ".bin"});
        EXPECT_EQ(r.status, 0) << len << r.err;
        EXPECT_EQ(ReadFile(sub + "/" + stem + ".bin"), a) << len;
        EXPECT_EQ(ReadFile(sub + "/" + stem + "-2.bin"), b) << len;
        EXPECT_EQ(Listing(sub), std::vector<std::string>({stem + "-2.bin", stem + ".bin"})) << len;
    }
}

TEST(Tapeload, EverySignalThatEndsTheRunRemovesTheTemporary) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs signals and /proc";
    const std::string dir = NewDir();
    // The temporary lives for a write's moment: what is checked is that
    // the run catches each such signal while it reads, to remove one.
    std::atomic<int> pid{0};
    unsigned long long caught = 0;
    Launch how;
    how.started = [&](int p) { pid = p; };
    const auto read_caught = [&] {
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        FILE *f = pid ? fopen(status.c_str(), "r") : nullptr;
        char line[256];
        while (f && fgets(line, sizeof line, f))
            if (strncmp(line, "SigCgt:", 7) == 0) caught = strtoull(line + 7, nullptr, 16);
        if (f) fclose(f);
    };
    RunFed(
        {"-", dir + "/g.bin"},
        [&](int fd) {
            // Once SIGTERM is caught the others are a moment away.
            for (int i = 0; i < 500 && !(caught >> (SIGTERM - 1) & 1); i++) {
                usleep(10000);
                read_caught();
            }
            usleep(100000);
            read_caught();
            close(fd);
        },
        how);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                          SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX})
        EXPECT_TRUE(caught >> (sig - 1) & 1) << strsignal(sig);
}

namespace {} // namespace

TEST(Tapeload, WeakPlacesNameTheAddressTheyFallIn) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x1F00, 2000, 51);
    std::vector<float> x = Recorded(img);
    // Silence over bits of an image byte: its cells begin 52 bytes of
    // leader and sync (96 samples each) and one half-cell into the tape.
    const auto drop = [&](size_t byte, int firstbit, int bits) {
        const size_t at = 96 * (52 + byte) + 6 + 12 * size_t(firstbit) + 3;
        std::fill(x.begin() + long(at), x.begin() + long(at + 12 * size_t(bits)), 0.0f);
    };
    drop(4 + 300, 0, 24);       // block bytes 300 to 302: from 1F00 + 300
    drop(4 + 1500, 0, 24);      // and from 1F00 + 1500
    drop(img.size() - 2, 2, 3); // bits of the stored checksum
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
    EXPECT_EQ(r.err, "");
    const std::vector<uint8_t> got = ReadFile(dir + "/g.bin");
    ASSERT_EQ(got.size(), img.size());
    for (size_t i = 0; i < img.size(); i++) {
        if (got[i] != img[i]) {
            EXPECT_TRUE((i >= 304 && i < 307) || (i >= 1504 && i < 1507) || i == img.size() - 2)
                << i;
        }
    }
    // Silence reads as whatever the hiss of it says; the verdict follows.
    // Each stretch is named once, by its likeliest wrong byte (here each
    // block stretch's second, wrong), the likeliest stretch first.
    EXPECT_EQ(r.status, got == img ? 0 : 2);
    EXPECT_EQ(
        WithoutTimes(Report(r)),
        WithoutTimes(Text(Entry(dir + "/g.bin", 0, 0, got) +
                          "\n  weak at 0:00.000 (202D) 0:00.000 (24DD) 0:00.000 (checksum)")));
    EXPECT_NE(got[4 + 0x202D - 0x1F00], img[4 + 0x202D - 0x1F00]);
    EXPECT_NE(got[4 + 0x24DD - 0x1F00], img[4 + 0x24DD - 0x1F00]);
}

TEST(Tapeload, ACaptureBegunLateInTheLeaderIsReadFrom128BitsOn) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x3000, 300, 71);
    const std::vector<float> whole = Recorded(img);
    const struct {
        size_t bits; // of leader left before the sync byte
        int status;
        const char *err;
    } cases[] = {
        {128, 0, ""},
        {135, 0, ""},
        // Too short for a leader: 110 bits of zeros are data too.
        {110, 1, "No tape signal found.\n"},
    };
    for (const auto &c : cases) {
        // sonotape's leader is 408 bits of 12 samples.
        const std::vector<float> x(whole.begin() + long((408 - c.bits) * 12), whole.end());
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, c.status) << c.bits;
        EXPECT_EQ(r.err, Text(c.err)) << c.bits;
        if (c.status == 0)
            EXPECT_EQ(ReadFile(dir + "/g.bin"), img) << c.bits;
        else
            EXPECT_FALSE(Exists(dir + "/g.bin")) << c.bits;
    }
}

TEST(Tapeload, WeakPlacesOfABadImageNameTheLikeliestWrongBytesFirst) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x1000, 2000, 61);
    std::vector<float> x = Recorded(img);
    // Faint (a tenth of their level), and turned where `turned`.
    const auto faint = [&](size_t byte, int bit, bool turned) {
        const size_t at = 96 * (52 + byte) + 12 * size_t(bit) + 6;
        for (size_t i = at; i < at + 12; i++) x[i] *= turned ? -0.1f : 0.1f;
    };
    // Five faint bits read right early on, each alone in its checksum bit;
    // then two as faint in one checksum bit, one of them turned: the
    // checksum is off there and cannot tell which.
    const int early[] = {0, 1, 2, 4, 5};
    for (int k = 0; k < 5; k++) faint(4 + 100 * size_t(k + 1), early[k], false);
    faint(4 + 1000, 7, true);
    faint(4 + 1400, 7, false);
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
    EXPECT_EQ(r.status, 2);
    std::vector<uint8_t> want = img;
    want[4 + 1000] ^= 0x01;
    EXPECT_EQ(ReadFile(dir + "/g.bin"), want);
    const std::string report = WithoutTimes(Report(r));
    EXPECT_NE(report.find(" !? "), std::string::npos) << report;
    // 1000 + 1000 and 1000 + 1400, the two the checksum cannot tell apart;
    // the early ones, alone in checksum bits that hold, are surely right.
    const size_t weak = report.find("\n  weak at ");
    ASSERT_NE(weak, std::string::npos) << report;
    EXPECT_EQ(report.substr(weak), "\n  weak at T (13E8) T (1578)");
}

TEST(Tapeload, APathThatClipsOneSideAfterADecksFiltersIsRead) {
    SkipUnlessHere();
    // Clipped so, a rise and the fall after it are no longer half a cell
    // apart: they move towards the half of the wave that kept its peaks.
    const std::vector<uint8_t> img = Image(0x1000, 500, 81);
    const struct {
        double low, high, part;
    } cases[] = {{1000, 2000, 0.3}, {600, 1200, 0.25}, {1000, 2000, 0.4}};
    for (const auto &c : cases) {
        const std::vector<float> x = ClippedAbove(
            Played(Resampled(Recorded(img), 8000, 44100), 44100, c.low, c.high), c.part);
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", x, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, 0) << c.low << " " << c.high << " " << c.part;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(dir + "/g.bin"), img);
        EXPECT_EQ(WithoutTimes(Report(r)), WithoutTimes(Text(Entry(dir + "/g.bin", 0, 0, img))));
    }
}

TEST(Tapeload, APolarityTurnedInsideTheBlockIsTurnedBackWhereItBreaksThePhaseCode) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x1000, 2000, 71);
    // The image with every byte from `from` on turned, as read where the
    // polarity turned just before it; whether its checksum holds.
    const auto turned = [&](size_t from) {
        std::vector<uint8_t> v = img;
        for (size_t b = from; b < v.size(); b++) v[b] = uint8_t(~v[b]);
        return v;
    };
    const auto holds = [](const std::vector<uint8_t> &v) {
        const size_t n = v.size() - 6;
        return BlockChecksum(v.data() + 4, n) == unsigned(v[4 + n] << 8 | v[5 + n]);
    };
    // The first bytes from 1000 on where a turn before them leaves the
    // checksum wrong, and where it keeps it right.
    size_t wrong = 1000, right = 1000;
    while (holds(turned(wrong))) wrong++;
    while (!holds(turned(right))) right++;
    const struct {
        const char *name;
        size_t byte;
        int after; // samples after the change that carries the bit before it
        std::vector<uint8_t> want;
        std::string verdict, weak;
    } cases[] = {
        // Inside the half-cell after that change, and at it: the phase
        // code breaks there, and only the bytes after it turned back make
        // the checksum right.
        {"inside a half-cell", wrong, 3, img, " turned 1 in 1000",
         Hex(unsigned(0x1000 + wrong - 4))},
        {"at a change", wrong, 0, img, " turned 1 in 1000", Hex(unsigned(0x1000 + wrong - 4))},
        // The checksum holds either way: the break alone tells.
        {"under a right checksum", right, 3, img, " turned 1 in 100",
         Hex(unsigned(0x1000 + right - 4))},
        // Between two bits the phase code stays whole: nothing shows it
        // but the checksum.
        {"between two bits", wrong, 6, turned(wrong), "", ""},
    };
    for (const auto &c : cases) {
        std::vector<float> x = Recorded(img);
        for (size_t i = 96 * (52 + c.byte) + size_t(c.after); i < x.size(); i++) x[i] = -x[i];
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/g.bin"), c.want) << c.name;
        std::string want = Entry(dir + "/g.bin", 0, 0, c.want) + c.verdict;
        if (!c.weak.empty()) want += "\n  weak at T (" + c.weak + ")";
        EXPECT_EQ(WithoutTimes(Report(r)), WithoutTimes(Text(want))) << c.name;
    }
}

TEST(Tapeload, ABadImageNamesUpToSixPlaces) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x1000, 2000, 61);
    std::vector<float> x = Recorded(img);
    // Faint and turned: each read as the other bit, each in a checksum
    // bit of its own, too many to mend.
    std::vector<uint8_t> want = img;
    for (int k = 0; k < 5; k++) {
        const size_t byte = 4 + 100 + 200 * size_t(k);
        const size_t at = 96 * (52 + byte) + 12 * size_t(k) + 6;
        for (size_t i = at; i < at + 12; i++) x[i] *= -0.1f;
        want[byte] ^= uint8_t(0x80 >> k);
    }
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ReadFile(dir + "/g.bin"), want);
    EXPECT_EQ(WithoutTimes(Report(r)),
              WithoutTimes(Text(Entry(dir + "/g.bin", 0, 0, want) +
                                "\n  weak at T (1064) T (112C) T (11F4) T (12BC) T (1384)")));
}

TEST(Tapeload, FaintBitsDecideBetweenGoodMendedAndInDoubt) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x1000, 2000, 61);
    // The change that carries a bit (the end of its 12 samples on the
    // tape) and the half-cells on both sides, faint (a tenth of their
    // level), and read as the other bit where they are turned over.
    const auto faint = [](std::vector<float> &x, size_t byte, int bit, bool turned) {
        const size_t at = 96 * (52 + byte) + 12 * size_t(bit) + 6;
        for (size_t i = at; i < at + 12; i++) x[i] *= turned ? -0.1f : 0.1f;
    };
    const auto flipped = [&](std::initializer_list<size_t> bytes) {
        std::vector<uint8_t> v = img;
        for (size_t b : bytes) v[b] ^= 0x10;
        return v;
    };
    const struct {
        const char *name;
        std::vector<size_t> bytes; // block bytes, bit 3 of each
        bool turned;
        std::vector<uint8_t> want;
        int status;
        std::string verdict, weak;
    } cases[] = {
        // Read right, if faintly: a good image with a weak place.
        {"faint", {704}, false, img, 0, "", " (12BC)"},
        // The one wrong bit the checksum points at is the faintest of
        // its lane by far: mended.
        {"one turned", {704}, true, img, 2, " mended 1 in 10000", " (12BC)"},
        // Two in one lane and bit: the checksum holds, the bits, each a
        // guess, do not: two guesses both wrong 1 time in 8.
        {"two turned", {704, 904}, true, flipped({704, 904}), 2, " ? 1 in 8", " (12BC) T (1384)"},
        // Two in different lanes: both mended.
        {"two turned apart", {704, 905}, true, img, 2, " mended 1 in 10000", " (12BC) T (1385)"},
    };
    for (const auto &c : cases) {
        std::vector<float> x = Recorded(img);
        for (size_t b : c.bytes) faint(x, b, 3, c.turned);
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/g.bin"), c.want) << c.name;
        EXPECT_EQ(WithoutTimes(Report(r)), WithoutTimes(Text(Entry(dir + "/g.bin", 0, 0, c.want) +
                                                             c.verdict + "\n  weak at T" + c.weak)))
            << c.name;
    }
}

TEST(Tapeload, TheSameSamplesCountAsOneReading) {
    SkipUnlessHere();
    // Two wrong bits in one lane: the checksum holds, the bits do not.
    const std::vector<uint8_t> img = Image(0x1000, 2000, 61);
    std::vector<float> x = Recorded(img);
    for (size_t byte : {704, 904}) {
        const size_t at = 96 * (52 + byte) + 12 * 3 + 6;
        for (size_t i = at; i < at + 12; i++) x[i] *= -0.1f;
    }
    const std::string dir = NewDir();
    WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/copy.aiff", x, 8000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/quiet.wav", Silence(1, 8000), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // As doubtful as the capture alone, beside a capture with nothing on it.
    const Outcome one =
        RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/quiet.wav", dir + "/a.bin"});
    EXPECT_EQ(one.status, 2);
    const Outcome two =
        RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/copy.aiff", dir + "/b.bin"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err, "");
    EXPECT_EQ(ReadFile(dir + "/b.bin"), ReadFile(dir + "/a.bin"));
    std::string report = Report(one);
    report.replace(report.find("/a.bin"), 6, "/b.bin");
    EXPECT_EQ(Report(two), report);
    EXPECT_NE(report.find(" ? 1 in 8  (1 reading)"), std::string::npos) << report;
}

TEST(Tapeload, ACopyAtAnotherGainOrRateCountsAsTheCaptureItCopies) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x1000, 1500, 64);
    const std::vector<float> clean = Resampled(Recorded(img), 8000, 44100);
    // Two plays of the tape: the same signal under hiss of their own.
    const auto play = [&](uint32_t seed) {
        std::vector<float> x = clean;
        const std::vector<float> hiss = Hiss(double(x.size() + 1) / 44100, 44100, 0.14f, seed);
        for (size_t i = 0; i < x.size(); i++) x[i] = 0.1f * x[i] + hiss[i];
        return x;
    };
    const std::vector<float> a = play(1), b = play(2);
    std::vector<float> half = a;
    for (float &v : half) v *= 0.5f;
    const std::string dir = NewDir();
    WriteRecording(dir + "/a.wav", a, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    WriteRecording(dir + "/b.wav", b, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    WriteRecording(dir + "/half.wav", half, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/48k.wav", Resampled(a, 44100, 48000), 48000, 1,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/quiet.wav", Silence(1, 44100), 44100, 1,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto run = [&](const std::string &second) {
        return RunTool(Program::Tapeload, {dir + "/a.wav", dir + "/" + second, dir + "/g.bin"});
    };
    // The capture alone, beside one with nothing on it.
    const Outcome one = run("quiet.wav");
    const std::string alone = Report(one);
    EXPECT_NE(alone.find("  (1 reading)"), std::string::npos) << alone;
    for (const char *copy : {"half.wav", "48k.wav"}) {
        const Outcome r = run(copy);
        EXPECT_EQ(r.status, one.status) << copy;
        EXPECT_EQ(r.err, "") << copy;
        EXPECT_EQ(Report(r), alone) << copy;
        EXPECT_EQ(ReadFile(dir + "/g.bin"), img) << copy;
    }
    // Another play of the tape is another reading.
    const Outcome two = run("b.wav");
    EXPECT_NE(Report(two).find("  (2 readings)"), std::string::npos) << Report(two);
    EXPECT_EQ(ReadFile(dir + "/g.bin"), img);
}

TEST(Tapeload, SeveralCapturesOfOneTapeAreMergedProgramByProgram) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x2000, 1500, 71), b = Image(0x5000, 800, 72);
    // Silence over three bytes of the block, in each capture elsewhere.
    const auto dropped = [&](size_t byte) {
        std::vector<float> x = Recorded(a);
        const size_t at = 96 * (52 + 4 + byte) + 9;
        std::fill(x.begin() + long(at), x.begin() + long(at + 12 * 24), 0.0f);
        return x;
    };
    std::vector<float> first = dropped(300), second = dropped(900);
    const std::vector<float> gap = Silence(1, 8000), next = Recorded(b);
    first.insert(first.end(), gap.begin(), gap.end());
    first.insert(first.end(), next.begin(), next.end()); // the second capture stops before it
    const std::string dir = NewDir();
    WriteRecording(dir + "/1.wav", first, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/2.wav", second, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteFile(dir + "/junk.wav", RandomBytes(5000, 73));

    Outcome r = RunTool(Program::Tapeload, {dir + "/1.wav", dir + "/2.wav", dir + "/g.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir + "/g.bin"), a);
    EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b);
    EXPECT_EQ(WithoutTimes(Report(r)),
              WithoutTimes(Text(Entry(dir + "/g.bin", 0, 0, a) + "  (2 readings)" +
                                Entry(dir + "/g-2.bin", 0, 0, b) + "  (1 reading)")));
    // Either capture alone loses bytes of the first program.
    for (const char *one : {"/1.wav", "/2.wav"}) {
        const Outcome alone = RunTool(Program::Tapeload, {dir + one, dir + "/h.bin"});
        EXPECT_EQ(alone.status, 2) << one;
        ASSERT_TRUE(Exists(dir + "/h.bin")) << one;
        EXPECT_NE(ReadFile(dir + "/h.bin"), a) << one;
    }

    // A capture that cannot be read ends the reading; what came before it
    // is still written.
    r = RunTool(Program::Tapeload, {dir + "/1.wav", dir + "/junk.wav", dir + "/j.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Text("Not a recording: Format not recognised.\n"));
    EXPECT_TRUE(Exists(dir + "/j.bin"));
    EXPECT_EQ(ReadFile(dir + "/j-2.bin"), b);

    // No image is written over any of the captures.
    const std::vector<uint8_t> kept = ReadFile(dir + "/2.wav");
    r = RunTool(Program::Tapeload, {dir + "/1.wav", dir + "/2.wav", dir + "/2.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Text("Source and destination are the same file.\n"));
    EXPECT_EQ(ReadFile(dir + "/2.wav"), kept);
}

TEST(Tapeload, ReadingsBeyondTheMergingStoreAreSaidAndKeepTheTapesOrder) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "thousands of images";
    // Two captures of 2,100 short programs: 4,200 readings, and the store
    // holds 4,096. What it holds is merged and written when it is full;
    // the rest of the second capture is merged on its own.
    constexpr unsigned N = 2100;
    std::vector<std::vector<uint8_t>> images;
    std::vector<float> tape;
    for (unsigned k = 0; k < N; k++) {
        images.push_back(Image(0x100 + k, 1, 100 + k));
        for (uint8_t v : ExpectedSignal(TapeBytes(images.back())))
            tape.push_back((v - 128) / 128.0f);
        tape.insert(tape.end(), 800, 0.0f);
    }
    const std::string dir = NewDir();
    WriteRecording(dir + "/1.wav", tape, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    // Another capture of the tape: not the same samples.
    tape[0] = 1 / 128.0f;
    WriteRecording(dir + "/2.wav", tape, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    const Outcome r = RunTool(Program::Tapeload, {dir + "/1.wav", dir + "/2.wav", dir + "/g.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, Text("Too many readings to merge them all.\n"));
    // The store fills at the second capture's 1,997th program.
    const unsigned first = 4096 - N + 1;
    for (unsigned k = 1; k <= N + (N - first + 1); k++) {
        const std::string name = dir + (k == 1 ? "/g.bin" : "/g-" + std::to_string(k) + ".bin");
        const unsigned program = k <= N ? k : first + (k - N - 1);
        ASSERT_EQ(ReadFile(name), images[program - 1]) << k;
    }
    EXPECT_FALSE(Exists(dir + "/g-" + std::to_string(2 * N - first + 2) + ".bin"));
}

TEST(Tapeload, EachChannelIsAlsoReadAlone) {
    SkipUnlessHere();
    const std::vector<uint8_t> img = Image(0x3000, 1500, 81);
    const std::vector<float> x = Recorded(img);
    const struct {
        const char *name;
        std::function<float(size_t)> left, right;
    } cases[] = {
        // The second channel inverted and a quarter bit late, under hiss
        // of its own on each: the sum and the difference both lose most of
        // each edge and keep all the hiss.
        {"cancelling",
         [&, h = Hiss(double(x.size()) / 8000 + 1, 8000, 0.35f, 83)](size_t i) {
             return x[i] + h[i];
         },
         [&, h = Hiss(double(x.size()) / 8000 + 1, 8000, 0.35f, 84)](size_t i) {
             return (i >= 3 ? -x[i - 3] : 0.0f) + h[i];
         }},
        // One channel nothing but hiss far louder than the signal.
        {"one all hiss", [&](size_t i) { return x[i]; },
         [hiss = Hiss(double(x.size()) / 8000 + 1, 8000, 3.0f, 82)](size_t i) { return hiss[i]; }},
        // The channels alike sample for sample until 60 % into the block,
        // then the first buried in hiss: only the second reads the rest,
        // from where the first left off.
        {"alike, then one buried",
         [&, h = Hiss(double(x.size()) / 8000 + 1, 8000, 3.0f, 85)](size_t i) {
             return i < x.size() * 6 / 10 ? x[i] : h[i];
         },
         [&](size_t i) { return x[i]; }},
    };
    for (const auto &c : cases) {
        std::vector<float> frames;
        for (size_t i = 0; i < x.size(); i++) {
            frames.push_back(c.left(i));
            frames.push_back(c.right(i));
        }
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", frames, 8000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/g.bin"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/g.bin"), img) << c.name;
        EXPECT_EQ(WithoutTimes(Report(r)), WithoutTimes(Text(Entry(dir + "/g.bin", 0, 0, img))))
            << c.name;
    }
}

namespace {

// What a terminal shows of the status line: each drawing, in order;
// whatever else came is left in `rest`.
std::vector<std::string> StatusLines(const std::string &tty, std::string &rest) {
    static const std::regex drawing(
        "\\n?\\r(  [0-9]+:[0-9]{2}\\.[0-9]{3}  peak [^ ]+ dBFS  clipped [0-9.]+ %"
        "(  leader, speed [0-9.]+)?  programs [0-9]+) *"),
        clearing("\\r *\\r(\\x1b\\[A(\\x1b\\[[0-9]+C)?)?");
    std::vector<std::string> lines;
    rest.clear();
    for (auto i = tty.begin(); i != tty.end();) {
        std::smatch m;
        if (std::regex_search(i, tty.end(), m, drawing, std::regex_constants::match_continuous)) {
            lines.push_back(m[1]);
            i = m[0].second;
        } else if (std::regex_search(i, tty.end(), m, clearing,
                                     std::regex_constants::match_continuous)) {
            i = m[0].second;
        } else {
            rest += *i++;
        }
    }
    return lines;
}

// What a terminal shows in the end after `bytes` (its driver starting a
// new line at each "\n"): the rows, trailing spaces left out, and where
// the cursor stands.
std::string Screen(const std::string &bytes, size_t width = 0) {
    std::vector<std::vector<std::string>> rows(1);
    size_t row = 0, col = 0;
    for (size_t i = 0; i < bytes.size();) {
        // A character past the last column goes on at the next row's start.
        const bool printable = bytes[i] != '\n' && bytes[i] != '\r' && bytes[i] != '\x1b';
        if (width > 0 && col >= width && printable) {
            if (++row == rows.size()) rows.emplace_back();
            col = 0;
        }
        const char c = bytes[i];
        if (c == '\n') {
            if (++row == rows.size()) rows.emplace_back();
            col = 0;
            i++;
        } else if (c == '\r') {
            col = 0;
            i++;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t n = 0, k = i + 2;
            for (; k < bytes.size() && isdigit((unsigned char)bytes[k]); k++)
                n = n * 10 + size_t(bytes[k] - '0');
            if (k < bytes.size() && bytes[k] == 'A') row -= std::min(row, std::max<size_t>(n, 1));
            if (k < bytes.size() && bytes[k] == 'C') col += std::max<size_t>(n, 1);
            i = k + 1;
        } else {
            size_t len = 1; // a character of UTF-8 takes one cell
            while (i + len < bytes.size() && (bytes[i + len] & 0xC0) == 0x80) len++;
            if (rows[row].size() <= col) rows[row].resize(col + 1, " ");
            rows[row][col++] = bytes.substr(i, len);
            i += len;
        }
    }
    std::string text, blank; // blank rows below the cursor show nothing
    for (size_t r = 0; r < rows.size(); r++) {
        std::string line;
        for (const auto &cell : rows[r]) line += cell;
        line.erase(line.find_last_not_of(' ') + 1);
        if (line.empty() && r > row) {
            blank += "\n";
            continue;
        }
        text += blank + line + "\n";
        blank.clear();
    }
    return text + "cursor at " + std::to_string(row) + ":" + std::to_string(col);
}

} // namespace

TEST(Tapeload, OnATerminalAStatusLineShowsTheCaptureAndLeavesTheReportAlone) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a pseudo-terminal";
    const std::vector<uint8_t> a = Image(0x100, 120, 40), b = Image(0x200, 80, 41);
    const std::string dir = NewDir();
    WriteTwo(dir + "/x.wav", a, b);
    std::vector<uint8_t> wav = ReadFile(dir + "/x.wav");
    const std::string image = dir + "/g.bin";
    // Read from the file, and from standard input as the tape plays (the
    // second program comes well after the first was written); the report
    // apart, and on the terminal too.
    for (const bool fed : {false, true})
        for (const bool both : {false, true}) {
            SCOPED_TRACE(fed ? "fed as the tape plays" : "read from a file");
            SCOPED_TRACE(both ? "the report on the terminal too" : "the report apart");
            const auto run = [&](bool tty) {
                remove(image.c_str());
                remove((dir + "/g-2.bin").c_str());
                Launch how;
                how.err_tty = tty;
                how.out_tty = tty && both;
                if (!fed) return RunTool(Program::Tapeload, {dir + "/x.wav", image}, how);
                // Each part once the one before has given its image and the
                // line is due again; after the second, a second of silence.
                const auto after = [&](const std::string &written) {
                    for (int i = 0; i < 500 && !Exists(written); i++) usleep(10000);
                    usleep(400000);
                };
                return RunFed(
                    {"-", image},
                    [&](int fd) {
                        std::vector<uint8_t> w = wav;
                        Put32At(w, 4, 0xFFFFFFFF);
                        Put32At(w, 40, 0xFFFFFFFF);
                        const size_t split = 44 + 96 * (53 + a.size()) + 4000 + 4500;
                        WriteAll(fd, w, split);
                        after(image);
                        const std::vector<uint8_t> rest(w.begin() + long(split), w.end());
                        WriteAll(fd, rest, rest.size());
                        after(dir + "/g-2.bin");
                        const std::vector<uint8_t> silence(8000, 0x80);
                        WriteAll(fd, silence, silence.size());
                        close(fd);
                    },
                    how);
            };
            const Outcome plain = run(false), shown = run(true);
            EXPECT_EQ(plain.err, "");
            EXPECT_EQ(shown.status, plain.status);
            EXPECT_EQ(ReadFile(image), a);
            EXPECT_EQ(ReadFile(dir + "/g-2.bin"), b);
            // The report is as it was, and a terminal that shows both
            // shows it as it did, the cursor where it was.
            std::string rest;
            const std::vector<std::string> lines = StatusLines(shown.err, rest);
            if (both) {
                EXPECT_EQ(Screen(shown.err), Screen(plain.out)) << shown.err;
                EXPECT_EQ(shown.out, "");
            } else {
                EXPECT_EQ(shown.out, plain.out);
                EXPECT_EQ(rest, "");
                // Cleared at the end.
                EXPECT_EQ(Screen(shown.err), "\ncursor at 0:0");
            }
            ASSERT_GE(lines.size(), 1u);
            // At once, in the first program's leader: 4096 frames in, the
            // file's peak (99 of 128), the speed as written.
            EXPECT_EQ(lines[0],
                      "  0:00.512  peak -2.2 dBFS  clipped 0.0 %  leader, speed 1.00  programs 0");
            if (fed) {
                // Drawn again once the first program was written.
                bool after = false;
                for (const std::string &l : lines)
                    after = after || l.find("  programs 1") != l.npos;
                EXPECT_TRUE(after) << shown.err;
            }
        }
}

TEST(Tapeload, OnANarrowTerminalTheStatusLineFitsAndMessagesHaveTheirOwnLine) {
    SkipUnlessHere();
    if (ForeignRunner()) GTEST_SKIP() << "needs a pseudo-terminal";
    const std::vector<uint8_t> a = Image(0x100, 120, 40), b = Image(0x200, 80, 41);
    const std::string dir = NewDir();
    WriteTwo(dir + "/x.wav", a, b);
    const std::string image = dir + "/g.bin";
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "the report on the terminal too" : "the report apart");
        const Outcome plain = RunTool(Program::Tapeload, {dir + "/x.wav", image});
        Launch how;
        how.err_tty = true;
        how.out_tty = both;
        how.columns = 40;
        const Outcome shown = RunTool(Program::Tapeload, {dir + "/x.wav", image}, how);
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(Screen(shown.err, 40), both ? Screen(plain.out, 40) : "\ncursor at 0:0")
            << shown.err;
        // The second image cannot be written: the message is on a line of
        // its own, as without the status line.
        remove((dir + "/g-2.bin").c_str());
        mkdir((dir + "/g-2.bin").c_str(), 0755);
        const Outcome failed = RunTool(Program::Tapeload, {dir + "/x.wav", image}, how);
        const Outcome bare = RunTool(Program::Tapeload, {dir + "/x.wav", image});
        rmdir((dir + "/g-2.bin").c_str());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(bare.err, "Cannot open destination file.\n");
        EXPECT_EQ(Screen(failed.err, 40), Screen(both ? bare.out + bare.err : bare.err, 40))
            << failed.err;
    }
}

TEST(Tapeload, MainsHumTenTimesTheSignalIsTakenOut) {
    SkipUnlessHere();
    const std::vector<uint8_t> image = Image(0x300, 600, 52);
    const std::vector<float> clean = Recorded(image);
    double power = 0;
    for (float v : clean) power += double(v) * v;
    power /= double(clean.size());
    for (const double mains : {50.0, 60.0}) {
        SCOPED_TRACE(mains);
        // The mains frequency and four harmonics, each as strong as the
        // first over its number: 20 dB over the signal's power.
        const double parts = 0.5 * (1 + 1 / 4.0 + 1 / 9.0 + 1 / 16.0 + 1 / 25.0);
        const double a = std::sqrt(100 * power / parts);
        std::vector<float> x = clean;
        for (size_t i = 0; i < x.size(); i++)
            for (int k = 1; k <= 5; k++)
                x[i] += float(a / k * std::sin(2 * M_PI * mains * k * double(i) / 8000 + k));
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(dir + "/back.bin"), image);
    }
}

TEST(Tapeload, AQuietStretchIsNoGapBeforeANewLeader) {
    SkipUnlessHere();
    // Quiet: 12 dB down with its hiss (a flaw of the coating), faint
    // against the rest, and clean. Two ways the data there or just after
    // it looks like a leader.
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    {
        // 60 zero bytes, a leader's very pattern, 200 bytes into a block,
        // the quiet stretch 200 ms within them: read firmly after it.
        std::vector<uint8_t> image = Image(0x1000, 600, 60);
        std::fill(image.begin() + 4 + 200, image.begin() + 4 + 260, uint8_t(0));
        uint8_t chk[2] = {0, 0};
        for (size_t i = 0; i < 600; i++) chk[i & 1] ^= image[4 + i];
        image[604] = chk[1];
        image[605] = chk[0];
        const std::vector<float> clean = Recorded(image);
        const std::vector<float> hiss = Hiss(double(clean.size()) / 8000 + 1, 8000, 0.08f, 61);
        const size_t from = (52 + 4 + 205) * 96, to = from + 1600;
        std::vector<float> x(clean.size());
        for (size_t i = 0; i < x.size(); i++)
            x[i] = (clean[i] + hiss[i]) * (i >= from && i < to ? 0.25f : 1.0f);
        cases.push_back({"zeros within and after it", image, x});
    }
    {
        // Random data whose first bits after 200 ms of quiet make a
        // leader's steady edges, while every reading is still faint.
        std::mt19937 gen(107);
        const unsigned strt = gen() & 0xFFFF, end = (strt + 4095) & 0xFFFF;
        std::vector<uint8_t> image = {uint8_t(strt >> 8), uint8_t(strt), uint8_t(end >> 8),
                                      uint8_t(end)};
        uint8_t chk[2] = {0, 0};
        for (size_t i = 0; i < 4096; i++) {
            image.push_back(uint8_t(gen()));
            chk[i & 1] ^= image.back();
        }
        image.push_back(chk[1]);
        image.push_back(chk[0]);
        std::vector<float> x = Recorded(image);
        double mean = 0, power = 0;
        for (float v : x) mean += v;
        mean /= double(x.size());
        for (float v : x) power += (v - mean) * (v - mean);
        std::mt19937 noise(107);
        std::normal_distribution<double> g(0, std::sqrt(power / double(x.size()) / 100));
        for (float &v : x) v = float(v + g(noise));
        const float down = float(std::pow(10, -12.0 / 20));
        for (size_t i = 20800; i < 20800 + 1600; i++) x[i] *= down;
        cases.push_back({"a leader's edges as it ends", image, x});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", c.x, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(dir + "/back.bin"), c.image);
        EXPECT_FALSE(Exists(dir + "/back-2.bin"));
    }
}

TEST(Tapeload, TwoTracksSummedOutOfLineStillOpenAProgram) {
    SkipUnlessHere();
    // A head that reads both tracks of a stereo tape, the second 0.7 ms
    // late: the sum's comb all but cancels the leader's tone, so the
    // leader's edges are far fainter than the data's after it, and some
    // bit patterns fainter still: for the last five every reading finds
    // address bits faint, and for the last two only two readings agree.
    const struct {
        unsigned strt;
        uint32_t seed;
    } cases[] = {{0x2400, 81},  {0xB1FC, 100}, {0xC553, 101},
                 {0x86B9, 111}, {0xEC01, 103}, {0xD415, 115}};
    for (const auto &c : cases) {
        const uint32_t seed = c.seed;
        const std::vector<uint8_t> image = Image(c.strt, 300, seed);
        // Taken to 44.1 kHz through the whole 4 kHz band (Lanczos, 16
        // lobes), as a sound card's converter does: edges that sharp cancel.
        const std::vector<float> clean = Recorded(image);
        std::vector<float> one;
        constexpr int Lobes = 16;
        for (double t = 0; t < double(clean.size()); t += 8000.0 / 44100) {
            const long n0 = long(t);
            double y = 0;
            for (long n = n0 - Lobes + 1; n <= n0 + Lobes; n++) {
                if (n < 0 || n >= long(clean.size())) continue;
                const double u = t - double(n);
                const double w = u == 0 ? 1
                                        : Lobes * std::sin(M_PI * u) * std::sin(M_PI * u / Lobes) /
                                              (M_PI * M_PI * u * u);
                y += clean[size_t(n)] * w;
            }
            one.push_back(float(y));
        }
        const size_t late = 31; // samples at 44.1 kHz: 0.70 ms
        std::mt19937 gen(seed);
        std::normal_distribution<float> hiss(0, 0.01f);
        std::vector<float> x(one.size());
        for (size_t i = 0; i < x.size(); i++)
            x[i] = 0.5f * (one[i] + (i >= late ? one[i - late] : 0.0f)) + hiss(gen);
        const std::string dir = NewDir();
        WriteRecording(dir + "/x.wav", x, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Outcome r = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/back.bin"});
        EXPECT_EQ(r.err, "") << seed;
        EXPECT_EQ(ReadFile(dir + "/back.bin"), image) << seed;
    }
}

// Where there are several cores, the views of a stereo capture decode on
// threads of their own, and where the processor has AVX2 the decoder runs
// its x86-64-v3 build; TAPELOAD_THREADS=1 and TAPELOAD_BASELINE=1 keep one
// thread and the baseline. Both ways give the same report, status and
// images, byte for byte: channels that differ throughout (a dropout in
// one, the other's polarity turned in a program), channels alike until one
// drops out mid-program (the second's decoder takes over the first's state
// there), a capture of a program damaged on both channels, two such
// captures merged, and one channel alone.
TEST(Tapeload, ACaptureReadsAlikeOnOneThreadAndOnSeveral) {
    SkipUnlessHere();
    const std::vector<uint8_t> a = Image(0x1000, 600, 501), b = Image(0x3000, 900, 502),
                               c = Image(0x5000, 400, 503);
    std::vector<float> mono;
    for (const auto *img : {&a, &b, &c}) {
        const std::vector<float> x = Recorded(*img);
        mono.insert(mono.end(), x.begin(), x.end());
        mono.insert(mono.end(), 4000, 0.0f);
    }
    const size_t inb = Recorded(a).size() + 4000 + 96 * (52 + 300); // block byte ~300 of b
    const size_t inc = inb + Recorded(b).size() - 96 * 300 + 4000 + 96 * (52 + 100);
    std::mt19937 gen(77);
    std::normal_distribution<float> hiss(0, 0.15f);
    const auto stereo = [&](bool alike, bool both) {
        std::vector<float> x;
        for (size_t i = 0; i < mono.size(); i++) {
            float l = 0.6f * mono[i] + hiss(gen), r = alike ? l : 0.5f * mono[i] + hiss(gen);
            if (i >= inb && i < inb + 96 * 3) r = 0; // a dropout on the right
            if (both && i >= inb + 96 && i < inb + 96 * 2) l = 0;
            if (!alike && i >= inc) r = -r;
            x.insert(x.end(), {l, r});
        }
        return x;
    };
    const std::string dir = NewDir();
    WriteRecording(dir + "/apart.wav", stereo(false, false), 8000, 2,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/alike.wav", stereo(true, false), 8000, 2,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/worn.wav", stereo(false, true), 8000, 2,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteRecording(dir + "/worn2.wav", stereo(false, true), 8000, 2,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<float> left;
    const std::vector<float> worn = stereo(false, true);
    for (size_t i = 0; i < worn.size(); i += 2) left.push_back(worn[i]);
    WriteRecording(dir + "/left.wav", left, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::vector<std::vector<std::string>> runs = {
        {"apart.wav"}, {"alike.wav"}, {"worn.wav"}, {"worn.wav", "worn2.wav"}, {"left.wav"}};
    for (const auto &given : runs) {
        Outcome r[2];
        std::vector<uint8_t> images[2][4];
        for (int threads = 0; threads < 2; threads++) {
            const std::string out = dir + "/t" + std::to_string(threads);
            Launch how;
            how.env = {threads ? "TAPELOAD_THREADS=" : "TAPELOAD_THREADS=1",
                       threads ? "TAPELOAD_BASELINE=" : "TAPELOAD_BASELINE=1"};
            std::vector<std::string> args;
            for (const auto &g : given) args.push_back(dir + "/" + g);
            args.push_back(out + ".bin");
            r[threads] = RunTool(Program::Tapeload, args, how);
            for (int k = 0; k < 4; k++)
                images[threads][k] =
                    ReadFile(out + (k ? "-" + std::to_string(k + 1) : "") + ".bin");
            // The reports differ in the images' names alone.
            size_t at;
            while ((at = r[threads].out.find(out)) != std::string::npos)
                r[threads].out.replace(at, out.size(), "OUT");
        }
        const std::string what = given.size() > 1 ? "merged" : given[0];
        EXPECT_EQ(r[0].status, r[1].status) << what;
        EXPECT_EQ(r[0].out, r[1].out) << what;
        EXPECT_EQ(r[0].err, r[1].err) << what;
        for (int k = 0; k < 4; k++) EXPECT_EQ(images[0][k], images[1][k]) << what << " image " << k;
        EXPECT_NE(r[0].out.find("OUT.bin"), std::string::npos) << what << r[0].out;
    }
}

// Where the system starts no more threads (a limit on processes), a stereo
// capture is read on one thread, as it would be with TAPELOAD_THREADS=1:
// the same report, status and image (the thread's failure aborted the run).
TEST(Tapeload, AStereoCaptureIsReadOnOneThreadWhereNoThreadMayStart) {
    SkipUnlessHere();
    const char *runner = getenv("TEST_RUNNER");
    if (runner != nullptr && *runner != 0) GTEST_SKIP() << "a runner needs processes of its own";
    const std::vector<uint8_t> image = Image(0x2000, 300, 601);
    const std::vector<float> x = Recorded(image);
    std::mt19937 gen(5);
    std::normal_distribution<float> hiss(0, 0.05f);
    std::vector<float> frames;
    for (float v : x) frames.insert(frames.end(), {0.5f * v + hiss(gen), 0.4f * v + hiss(gen)});
    // Open to whoever the program runs as.
    const std::string dir = NewDir();
    chmod(dir.c_str(), 0777);
    WriteRecording(dir + "/x.wav", frames, 8000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    chmod((dir + "/x.wav").c_str(), 0644);
    Launch limited, one;
    limited.process_limit = 1;
    // LeakSanitizer checks from a thread of its own at the exit.
    limited.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    one.env = {"TAPELOAD_THREADS=1"};
    const Outcome a = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/a.bin"}, limited);
    const Outcome b = RunTool(Program::Tapeload, {dir + "/x.wav", dir + "/b.bin"}, one);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    std::string out = a.out;
    const size_t at = out.find(dir + "/a.bin");
    if (at != std::string::npos) out.replace(at, dir.size() + 6, dir + "/b.bin");
    EXPECT_EQ(out, b.out);
    EXPECT_EQ(ReadFile(dir + "/a.bin"), image);
    EXPECT_EQ(ReadFile(dir + "/b.bin"), image);
}
