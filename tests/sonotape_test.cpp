/*
 * Runs the sonotape tool as a user would and compares its exit status, both output streams and the
 * files left behind with exact expected values. Inputs are staged in a new folder from NewDir,
 * RunTool gives back an Outcome, and successful conversions go through ExpectConverted, with the
 * recording checked byte for byte against ExpectedRecording or decoded again by DecodeTape. The
 * expected statuses are 0 for a conversion, 1 for a refusal, a failed read or a lost standard
 * output, and 255 for a failed write to the destination. Cases that need Linux devices, pipes or
 * limits are skipped when ForeignRunner says so.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "tape_signal.h"

namespace {

const std::string Usage = "\n\n Usage:\n sonotape <source> <destination> \n\n";
// The largest source whose sizes still fit the header's 32-bit fields: 96 * (44739189 + 53) =
// 4294967232, and with 36 added 4294967268, under the limit of 4294967295. One byte more gives
// 4294967328 samples, which no longer fits. Change it together with the 96 samples a byte or the
// 53 extra bytes.
constexpr uint32_t MaxSource = 44739189;

// Appends the low byte first, as RIFF wants whatever the host's byte order: 5280 is 0x14A0 and
// goes out as A0 14 00 00.
void Put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

// The whole recording `data` must give, built here from first principles.
std::vector<uint8_t> ExpectedRecording(const std::vector<uint8_t> &data) {
    // A byte takes 96 samples of one byte each, and 53 bytes are added to the source's own: 52
    // before the data and the closing one. The cast would wrap for a source above MaxSource, so
    // this helper must not be given one.
    const uint32_t len = uint32_t(96 * (data.size() + 53));
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows its own field: the samples and the 36 header bytes after
    // the first 8.
    Put32(v, len + 36);
    for (char c : std::string("WAVEfmt ")) v.push_back(uint8_t(c));
    // The format chunk, low bytes first: 16 bytes long, PCM, one channel, 8000 samples and 8000
    // bytes a second, 1 byte a frame, 8 bits a sample.
    const uint8_t fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0};
    v.insert(v.end(), std::begin(fmt), std::end(fmt));
    for (char c : std::string("data")) v.push_back(uint8_t(c));
    Put32(v, len);
    const std::vector<uint8_t> s = ExpectedSignal(TapeBytes(data));
    v.insert(v.end(), s.begin(), s.end());
    return v;
}

// Drops the 44 header bytes. A file shorter than that gives no samples, so a failed conversion
// shows as a mismatch in the caller and not as iterators past the end.
std::vector<uint8_t> Samples(const std::vector<uint8_t> &wav) {
    return wav.size() < 44 ? std::vector<uint8_t>()
                           : std::vector<uint8_t>(wav.begin() + 44, wav.end());
}

// Writes `n` zero bytes into the pipe `fifo` from a thread of its own.
std::thread FeedZeros(const std::string &fifo, size_t n) {
    // The tool may stop reading before the last byte is sent, and the write that follows would
    // then end the whole test process by SIGPIPE. Ignored, the signal leaves a failing write,
    // which ends the loop below. The setting holds for the process, not just for this thread.
    signal(SIGPIPE, SIG_IGN);
    return std::thread([fifo, n] {
        // Opening a FIFO for writing waits until someone opens it for reading. That is why this
        // happens in the thread: the caller must be free to start the reader, and joins
        // afterwards.
        const int fd = open(fifo.c_str(), O_WRONLY);
        static const char zeros[1 << 16] = {};
        for (size_t left = n; fd >= 0 && left > 0;) {
            const ssize_t w = write(fd, zeros, std::min(left, sizeof zeros));
            if (w <= 0) break;
            // A pipe may take less than was offered, so the count goes down by what was really
            // written.
            left -= size_t(w);
        }
        close(fd);
    });
}

// Success means silence: the banner and nothing more on standard output, and nothing on standard
// error. A stray warning fails the test even when the status is 0.
void ExpectConverted(const Outcome &r, const std::string &what) {
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.out, Banner(SonotapeTitle)) << what;
    EXPECT_EQ(r.err, "") << what;
}

} // namespace

TEST(Sonotape, WrongArgumentCountPrintsUsageAndTouchesNoFile) {
    const std::string dir = NewDir();
    // None, one and three arguments, the counts around the right one. The usage text is expected
    // on standard output after the banner, with standard error empty.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {dir + "/a.wav"},
        {dir + "/a.bin", dir + "/b.wav", dir + "/c.wav"},
    };
    for (const auto &args : cases) {
        const Outcome r = RunTool(Program::Sonotape, args);
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
        EXPECT_EQ(r.out, Banner(SonotapeTitle) + Text(Usage)) << args.size() << " arguments";
        EXPECT_EQ(r.err, "") << args.size() << " arguments";
    }
    // Checks the names of all the rows, sources too, since a tool that took a lone argument for a
    // destination would create it.
    for (const char *f : {"/a.wav", "/a.bin", "/b.wav", "/c.wav"}) EXPECT_FALSE(Exists(dir + f));
}

TEST(Sonotape, HeaderForTheSource1234IsExact) {
    const std::string dir = NewDir();
    WriteFile(dir + "/in.bin", {0x12, 0x34});
    ExpectConverted(RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"}), "12 34");
    // Written out by hand so that it also checks the arithmetic of ExpectedRecording. Two source
    // bytes give 96 * 55 = 5280 samples, 0x14A0 in the data size, and 5316, 0x14C4, in the RIFF
    // size.
    const std::vector<uint8_t> header = {
        0x52, 0x49, 0x46, 0x46, 0xC4, 0x14, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
        0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F,
        0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x64, 0x61, 0x74, 0x61, 0xA0, 0x14, 0x00, 0x00};
    const std::vector<uint8_t> wav = ReadFile(dir + "/out.wav");
    // An assertion, because the next check takes an iterator 44 bytes in, which a shorter file
    // would not have.
    ASSERT_EQ(wav.size(), 44u + 96 * 55);
    EXPECT_EQ(std::vector<uint8_t>(wav.begin(), wav.begin() + 44), header);
}

TEST(Sonotape, RecordingIsLeaderSyncDataAndClosingByteSampleForSample) {
    const std::vector<uint8_t> image = {0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x66, 0x22};
    std::vector<uint8_t> trailing = image;
    // The tool is not to interpret the source: bytes behind a complete image are recorded like the
    // rest, 14 bytes here giving 44 + 96 * 67 = 6476.
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const struct {
        const char *name;
        std::vector<uint8_t> source;
    } cases[] = {
        {"empty source", {}},
        {"one byte", {0x80}},
        {"tape image", image},
        {"bytes after the checksum", trailing},
        {"not a tape image", RandomBytes(5000, 7)},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteFile(dir + "/in.bin", c.source);
        ExpectConverted(RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"}), c.name);
        const std::vector<uint8_t> wav = ReadFile(dir + "/out.wav");
        // The length is checked by formula apart from the contents, which depend on the signal
        // helpers. An empty source still gives 44 + 96 * 53 = 5132 bytes.
        EXPECT_EQ(wav.size(), 44 + 96 * (c.source.size() + 53)) << c.name;
        EXPECT_EQ(wav, ExpectedRecording(c.source)) << c.name;
        EXPECT_EQ(ReadFile(dir + "/in.bin"), c.source) << c.name << ": source changed";
    }
}

TEST(Sonotape, ExistingLongerDestinationIsTruncatedAndRewritten) {
    const std::string dir = NewDir();
    const std::vector<uint8_t> source = {0x12, 0x34};
    WriteFile(dir + "/in.bin", source);
    // Much longer than the new recording of 5324 bytes, so a destination opened without truncation
    // would keep a tail of 0x55 and fail the comparison.
    WriteFile(dir + "/out.wav", std::vector<uint8_t>(100000, 0x55));
    ExpectConverted(RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"}), "overwrite");
    EXPECT_EQ(ReadFile(dir + "/out.wav"), ExpectedRecording(source));
}

TEST(Sonotape, LoaderRecoversRandomImagesFromTheRecording) {
    // Sizes from nothing upwards, with 255 just below a byte's range and 4096 a common buffer
    // size. This path goes back from samples to bytes, so it does not lean on ExpectedSignal as
    // the sample-for-sample test does.
    for (size_t n : {0, 1, 2, 3, 255, 1000, 4096}) {
        const std::string dir = NewDir();
        const std::vector<uint8_t> source = RandomBytes(n, uint32_t(n + 1));
        WriteFile(dir + "/in.bin", source);
        ExpectConverted(RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"}), "decode");
        const std::vector<uint8_t> s = Samples(ReadFile(dir + "/out.wav"));
        EXPECT_EQ(DecodeTape(s.data(), s.size()), source) << n << " bytes";
    }
}

TEST(Sonotape, OpenFailuresAreReportedBeforeAnyDestinationIsMade) {
    const struct {
        const char *name;
        const char *source;
        const char *destination;
        const char *err;
    } cases[] = {
        {"missing source", "/missing.bin", "/out.wav", "Cannot open source file.\n"},
        {"source is a folder", "", "/out.wav", "Cannot open source file.\n"},
        {"destination folder missing", "/in.bin", "/no/such/out.wav",
         "Cannot open destination file.\n"},
        {"destination is a folder", "/in.bin", "/sub", "Cannot open destination file.\n"},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteFile(dir + "/in.bin", {1, 2, 3});
        mkdir((dir + "/sub").c_str(), 0755);
        const Outcome r = RunTool(Program::Sonotape, {dir + c.source, dir + c.destination});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(SonotapeTitle)) << c.name;
        EXPECT_EQ(r.err, Text(c.err)) << c.name;
        // In the first two rows the destination could have been made, so this shows that the
        // source is opened first.
        EXPECT_FALSE(Exists(dir + "/out.wav")) << c.name;
        EXPECT_EQ(ReadFile(dir + "/in.bin"), std::vector<uint8_t>({1, 2, 3})) << c.name;
    }
}

TEST(Sonotape, SameFileAsSourceAndDestinationIsRefusedAndTheSourceKept) {
    // Opening the destination for writing would empty the source before it was read. The rows go
    // from equal text to a path that differs in text, and then to a hard link, where even resolved
    // paths differ and just the file's identity tells.
    const struct {
        const char *name;
        const char *destination;
    } cases[] = {
        {"same path", "/in.bin"},
        {"another path to it", "/sub/../in.bin"},
        {"a hard link", "/link.bin"},
    };
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        const std::vector<uint8_t> source = RandomBytes(300, 3);
        WriteFile(dir + "/in.bin", source);
        // The second row's path goes through this folder and would not resolve without it.
        mkdir((dir + "/sub").c_str(), 0755);
        ASSERT_EQ(link((dir + "/in.bin").c_str(), (dir + "/link.bin").c_str()), 0);
        const Outcome r = RunTool(Program::Sonotape, {dir + "/in.bin", dir + c.destination});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner(SonotapeTitle)) << c.name;
        EXPECT_EQ(r.err, Text("Source and destination are the same file.\n")) << c.name;
        EXPECT_EQ(ReadFile(dir + "/in.bin"), source) << c.name;
    }
}

// Conditions only a Linux host can stage.
TEST(Sonotape, ReadAndWriteFailuresAreReportedNeverAsSuccess) {
    if (ForeignRunner()) GTEST_SKIP() << "needs Linux device files";
    const std::string dir = NewDir();
    WriteFile(dir + "/in.bin", RandomBytes(2000, 5));
    WriteFile(dir + "/empty.bin", {});
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    const struct {
        const char *name;
        std::string source, destination;
        const char *err;
        int status;
    } cases[] = {
        {"source read error", "/proc/self/mem", dir + "/out.wav", "Cannot read source file.\n", 1},
        {"full disk", dir + "/in.bin", "/dev/full", "Cannot write destination file.\n", 255},
        {"full disk, empty source", dir + "/empty.bin", "/dev/full",
         "Cannot write destination file.\n", 255},
        {"destination cannot seek", dir + "/in.bin", dir + "/fifo",
         "Cannot write destination file.\n", 255},
    };
    for (const auto &c : cases) {
        const Outcome r = RunTool(Program::Sonotape, {c.source, c.destination});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, Banner(SonotapeTitle)) << c.name;
        EXPECT_EQ(r.err, Text(c.err)) << c.name;
    }
}

TEST(Sonotape, LostStandardOutputGivesAFailingStatus) {
    if (ForeignRunner()) GTEST_SKIP() << "needs /dev/full";
    const std::string dir = NewDir();
    const std::vector<uint8_t> source = {0x12, 0x34};
    WriteFile(dir + "/in.bin", source);
    // The banner goes to a device that is full. The recording must be complete all the same, and
    // the loss shows in the status and on standard error; r.out is not checked, as nothing could
    // be captured there.
    const Outcome r = RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Text("Cannot write standard output.\n"));
    EXPECT_EQ(ReadFile(dir + "/out.wav"), ExpectedRecording(source));
}

TEST(Sonotape, SourceTooLargeForTheHeaderIsRefusedBeforeTheDestinationIsMade) {
    const std::string dir = NewDir();
    const std::string big = dir + "/big.bin";
    WriteFile(big, {});
    // Extending the file by truncate gives it its length without writing the 44 million zeros. One
    // byte above the limit is the smallest source to refuse.
    ASSERT_EQ(truncate(big.c_str(), off_t(MaxSource) + 1), 0);
    const Outcome r = RunTool(Program::Sonotape, {big, dir + "/out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner(SonotapeTitle));
    EXPECT_EQ(r.err, Text("Source file is too large.\n"));
    EXPECT_FALSE(Exists(dir + "/out.wav"));
}

TEST(Sonotape, LargestSourceThatFitsIsStillConverted) {
    if (ForeignRunner()) GTEST_SKIP() << "needs /dev/null as destination";
    const std::string dir = NewDir();
    const std::string big = dir + "/big.bin";
    WriteFile(big, {});
    ASSERT_EQ(truncate(big.c_str(), off_t(MaxSource)), 0);
    // The recording would be 4294967276 bytes, so it goes to /dev/null, and what is checked is
    // that the tool accepts the size and reports success.
    ExpectConverted(RunTool(Program::Sonotape, {big, "/dev/null"}), "largest source");
}

TEST(Sonotape, PipedSourceIsStoppedWhenItOutgrowsTheHeader) {
    if (ForeignRunner()) GTEST_SKIP() << "needs a pipe as source";
    const std::string dir = NewDir();
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A pipe has no size to look up beforehand, so the tool can find the excess only by reading.
    // The feeder starts before the tool because each end of the FIFO waits for the other to open.
    std::thread feeder = FeedZeros(fifo, size_t(MaxSource) + 1);
    const Outcome r = RunTool(Program::Sonotape, {"/dev/stdin", "/dev/null"}, "", fifo);
    // The join must come before the function returns, since destroying a thread not yet joined
    // ends the program. It returns even if the tool stopped early, as the feeder's write then
    // fails.
    feeder.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner(SonotapeTitle));
    EXPECT_EQ(r.err, Text("Source file is too large.\n"));
}

namespace {

// Names as they reach the program: under wine, a Windows spelling of the
// same file is also given.
std::string WindowsSpelling(const std::string &path) {
    // Wine maps drive Z: to the root folder by default, so /tmp/a.bin becomes Z:\tmp\a.bin.
    std::string s = "Z:" + path;
    for (char &c : s)
        if (c == '/') c = '\\';
    return s;
}

const char *const Locales[] = {"LANG=ru_RU.UTF-8", "LANG=C.UTF-8"};

} // namespace

TEST(Sonotape, NamesOutsideAsciiConvertUnderEveryLocale) {
    const std::vector<uint8_t> source = RandomBytes(70, 11);
    for (const char *locale : Locales) {
        const std::string dir = NewDir() + "/игры";
        mkdir(dir.c_str(), 0755);
        const struct {
            const char *src, *dest;
        } names[] = {{"/игра.bin", "/запись.wav"}, {"/テープ.bin", "/œuvre €.wav"}};
        for (const auto &n : names) {
            WriteFile(dir + n.src, source);
            Launch how;
            how.env = {locale};
            ExpectConverted(RunTool(Program::Sonotape, {dir + n.src, dir + n.dest}, how), locale);
            EXPECT_EQ(ReadFile(dir + n.dest), ExpectedRecording(source)) << locale << n.dest;
            EXPECT_EQ(ReadFile(dir + n.src), source) << locale << n.src;
        }
    }
}

TEST(Sonotape, OneFileByAnyNameIsRefusedAndTheSourceKept) {
    for (const char *locale : Locales) {
        const std::string dir = NewDir() + "/кассеты";
        mkdir(dir.c_str(), 0755);
        std::vector<std::pair<std::string, std::string>> cases = {
            {dir + "/игра.bin", dir + "/игра.bin"},
            {dir + "/テープ.bin", dir + "/テープ.bin"},
            {dir + "/œuvre.bin", dir + "/./œuvre.bin"},
        };
        if (WindowsConsole()) {
            // Windows names ignore case, in every alphabet, and have drives.
            cases.push_back({dir + "/игра.bin", dir + "/ИГРА.bin"});
            cases.push_back({dir + "/игра.bin", WindowsSpelling(dir + "/игра.bin")});
            cases.push_back({WindowsSpelling(dir + "/テープ.bin"), dir + "/テープ.bin"});
        }
        for (const auto &c : cases) {
            // All three files are written anew for each case, so damage done in one does not carry
            // over, and all three are compared afterwards, so a write to the wrong one shows too.
            const std::vector<uint8_t> source = RandomBytes(300, 4);
            for (const char *name : {"/игра.bin", "/テープ.bin", "/œuvre.bin"})
                WriteFile(dir + name, source);
            Launch how;
            how.env = {locale};
            const Outcome r = RunTool(Program::Sonotape, {c.first, c.second}, how);
            const std::string what = std::string(locale) + " " + c.first + " " + c.second;
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, Banner(SonotapeTitle)) << what;
            EXPECT_EQ(r.err, Text("Source and destination are the same file.\n")) << what;
            for (const char *name : {"/игра.bin", "/テープ.bin", "/œuvre.bin"})
                EXPECT_EQ(ReadFile(dir + name), source) << what << ": " << name << " changed";
        }
    }
}

TEST(Sonotape, TwoNamesOfOneDeviceAreRefusedAndTheDeviceKept) {
    if (ForeignRunner()) GTEST_SKIP() << "needs Linux device files";
    const std::string dir = NewDir();
    // The same device by its name twice, and through a link: no privilege
    // needed, so the case always runs.
    ASSERT_EQ(symlink("/dev/null", (dir + "/null-link").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> cases = {{"/dev/null", "/dev/null"},
                                                              {"/dev/null", dir + "/null-link"}};
    // A second node for the null device: another inode, the same device.
    if (mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        cases.push_back({"/dev/null", dir + "/null"});
    // A loop device over a scratch file shows whether anything was written.
    const std::vector<uint8_t> scratch = RandomBytes(1 << 16, 9);
    WriteFile(dir + "/scratch.img", scratch);
    std::string loop;
    // Making a loop device takes privileges. Without them losetup prints nothing on standard
    // output, `loop` stays empty and its rows are left out, while the rows on the null device
    // still run.
    if (FILE *p = popen(("losetup -f --show " + dir + "/scratch.img 2>/dev/null").c_str(), "r")) {
        char line[256] = "";
        if (fgets(line, sizeof line, p)) loop = std::string(line, strcspn(line, "\n"));
        pclose(p);
    }
    if (!loop.empty()) {
        cases.push_back({loop, loop});
        struct stat st;
        // st_rdev is the device a node stands for, so the new node is a second name for the same
        // loop device with an inode of its own. Comparing inodes would not find the two equal.
        if (stat(loop.c_str(), &st) == 0 &&
            mknod((dir + "/loop").c_str(), S_IFBLK | 0600, st.st_rdev) == 0)
            cases.push_back({loop, dir + "/loop"});
    }
    for (const auto &c : cases) {
        const Outcome r = RunTool(Program::Sonotape, {c.first, c.second});
        EXPECT_EQ(r.status, 1) << c.first << " " << c.second;
        EXPECT_EQ(r.out, Banner(SonotapeTitle)) << c.first << " " << c.second;
        EXPECT_EQ(r.err, Text("Source and destination are the same file.\n"))
            << c.first << " " << c.second;
    }
    // The checks above are EXPECT and not ASSERT, so a failing row still gets here and the device
    // is released; it would outlive the test otherwise. The backing file is compared after the
    // detaching.
    if (!loop.empty()) {
        EXPECT_EQ(system(("losetup -d " + loop).c_str()), 0);
        EXPECT_EQ(ReadFile(dir + "/scratch.img"), scratch) << "the device was written";
    }
}

TEST(Sonotape, DestinationThatIsStandardOutputsFileHoldsTheRecording) {
    const std::vector<uint8_t> source = RandomBytes(500, 12);
    struct Case {
        const char *name;
        std::string destination; // relative to the test's folder unless absolute
        bool append;
    };
    std::vector<Case> cases = {{"> out.wav", "/out.wav", false}, {">> out.wav", "/out.wav", true}};
    if (!ForeignRunner()) {
        cases.push_back({"/dev/stdout > out.wav", "/dev/stdout", false});
        cases.push_back({"/proc/self/fd/1 >> out.wav", "/proc/self/fd/1", true});
    }
    for (const auto &c : cases) {
        const std::string dir = NewDir();
        WriteFile(dir + "/in.bin", source);
        // Old contents that must be gone afterwards. The file must hold the recording alone, 44 +
        // 96 * 553 = 53132 bytes, without the 0x55 bytes and without the banner, though standard
        // output leads to the same file, even in append mode.
        WriteFile(dir + "/out.wav", std::vector<uint8_t>(20000, 0x55));
        Launch how;
        how.out_path = dir + "/out.wav";
        how.append = c.append;
        // The second character tells the rows apart: 'o' in /out.wav means a name in the test's
        // folder, while /dev and /proc are taken as they stand. A new absolute path beginning with
        // /o would be misplaced by this.
        const std::string dest = c.destination[1] == 'o' ? dir + c.destination : c.destination;
        const Outcome r = RunTool(Program::Sonotape, {dir + "/in.bin", dest}, how);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(ReadFile(dir + "/out.wav"), ExpectedRecording(source)) << c.name;
    }
}

TEST(Sonotape, FileSizeLimitFailsTheWriteLikeAFullDisk) {
    if (ForeignRunner()) GTEST_SKIP() << "sets a Linux resource limit";
    const std::string dir = NewDir();
    WriteFile(dir + "/in.bin", RandomBytes(2000, 13));
    Launch how;
    // 102400 bytes, about half of the 44 + 96 * 2053 = 197132 the recording needs, so the limit is
    // hit midway. Linux also sends SIGXFSZ there, which ends a process by default; status 255 with
    // a message requires that the tool survive it.
    how.file_size_limit = 100 * 1024;
    const Outcome r = RunTool(Program::Sonotape, {dir + "/in.bin", dir + "/out.wav"}, how);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, Banner(SonotapeTitle));
    EXPECT_EQ(r.err, Text("Cannot write destination file.\n"));
    // The partial recording stays, as after any failed write.
    EXPECT_TRUE(Exists(dir + "/out.wav"));
}

TEST(Sonotape, PipedSourceTooLargeLeavesNoRecordingBehind) {
    if (ForeignRunner()) GTEST_SKIP() << "needs a pipe as source";
    // About 4 GiB of recording is written before the limit is seen; the
    // test's folder is removed at exit in any case.
    for (const bool link : {false, true}) {
        const std::string dir = NewDir();
        const std::string fifo = dir + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // Given a link, the file it leads to goes and the link stays.
        const std::string file = dir + (link ? "/real.wav" : "/old.wav");
        WriteFile(file, {1, 2, 3});
        if (link) {
            // The target is relative, so it is resolved from the link's own folder.
            ASSERT_EQ(symlink("real.wav", (dir + "/old.wav").c_str()), 0);
        }
        std::thread feeder = FeedZeros(fifo, size_t(MaxSource) + 1);
        Launch how;
        how.in_path = fifo;
        const Outcome r = RunTool(Program::Sonotape, {"/dev/stdin", dir + "/old.wav"}, how);
        feeder.join();
        EXPECT_EQ(r.status, 1) << link;
        EXPECT_EQ(r.out, Banner(SonotapeTitle)) << link;
        EXPECT_EQ(r.err, Text("Source file is too large.\n")) << link;
        EXPECT_FALSE(Exists(file)) << link;
        struct stat st;
        // lstat looks at the entry itself, as the link now leads nowhere and stat would fail on
        // it. For a plain file the entry must be gone, so lstat fails and `st` is not read; either
        // way the result must equal `link`.
        EXPECT_EQ(lstat((dir + "/old.wav").c_str(), &st) == 0 && S_ISLNK(st.st_mode), link);
        remove((dir + "/old.wav").c_str());
    }
}
