// tapeload: reads a cassette recording back into Mikrosha tape images,
// one for each program found on it.

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "console.h"
#include "driver.h"
#include "images.h"
#include "recording.h"
#include "report.h"
#include "status.h"

static const char Title[] = " Wav -> Bin   (Mikrosha format)             ";
static const char Usage[] = "\n\n Usage:\n tapeload <recording>... <image> \n\n";
static const char StdoutError[] = "Source and standard output are the same file.\n";

constexpr int MinRate = 8000;

static FILE *srcs[MaxRecordings];
static int recordings;
static unsigned programs, damaged, skipped;
static Session session;

// A line of the report: a name and what follows it (an entry may go on
// over a line more). A capture read while the tape plays shows each as it
// comes.
static void Report(const PathChar *name, const char *entry) {
    ClearStatus();
    putchar('\n');
    PrintPath(name);
    fputs(entry, stdout);
    const char *lastline = strrchr(entry, '\n');
    StatusColumn(lastline ? strlen(lastline + 1) : PathWidth(name) + strlen(entry));
    fflush(stdout);
}

static void Found(void *, const Program &p) {
    PathChar name[MaxName];
    // A write that fails says so on a line of its own.
    ClearStatus();
    WriteImage(++programs, p.bytes, p.len, name);
    char entry[ReportLen];
    FormatEntry(p, recordings > 1, false, entry);
    Report(name, entry);
    if (Damaged(p)) damaged++;
}

// A stretch of the recording `name` that could not be decoded is said in
// the report where it comes, in the recording's own times: the images
// have their weak places, but a stretch between programs has none.
static void SaySkipped(const PathChar *name, const Skipped &k, int rate) {
    char from[TimeLen], to[TimeLen], entry[2 * TimeLen + 40];
    FormatTime(double(k.from) / rate, from);
    FormatTime(double(k.from + k.frames) / rate, to);
    snprintf(entry, sizeof entry, "  %s-%s  damaged audio skipped", from, to);
    Report(name, entry);
    skipped++;
}

// How reading one recording ended.
enum Ending { Read, NotRecording, LowRate, Lost, PastHeader };

static Ending ReadRecording(FILE *src, const PathChar *name, const char *&why, int &rate) {
    SF_INFO info;
    SNDFILE *sf = OpenRecording(src, info, why);
    if (sf == nullptr) return ferror(src) ? Lost : NotRecording;
    rate = info.samplerate;
    if (info.samplerate < MinRate) {
        sf_close(sf);
        return LowRate;
    }
    StartCapture(session, info.samplerate, info.channels);
    const float *frames;
    int said = 0;
    for (size_t n; (n = ReadSamples(sf, info.channels, frames)) > 0;) {
        FeedCapture(session, frames, n);
        ShowStatus(session, frames, n * size_t(info.channels), programs);
        for (; said < RecordingSkips(); said++) SaySkipped(name, RecordingSkip(said), rate);
    }
    const bool lost = ferror(src) != 0 || RecordingBroken();
    const bool past = RecordingPastHeader();
    FinishCapture(session);
    sf_close(sf);
    return lost ? Lost : past ? PastHeader : Read;
}

int ProgramMain(int argc, PathChar **argv) {
    PrepareStandardStreams();
    if (argc < 3 || argc - 2 > MaxRecordings) FailUsage(Title, Usage);
    recordings = argc - 2;

    // Every recording is opened before any is read, a name mistyped fails
    // at once, not after the others; and every file is told apart before
    // the banner is queued, since a refusal would flush it into the file.
    int unopened = -1;
    for (int k = 0; k < recordings; k++) {
        const PathChar *name = argv[1 + k];
        struct stat st;
        if (name[0] == '-' && name[1] == 0) {
            srcs[k] = stdin;
#ifdef _WIN32
            _setmode(_fileno(stdin), _O_BINARY);
#endif
        } else if ((srcs[k] = OpenFile(name, "rb")) != nullptr &&
                   (fstat(fileno(srcs[k]), &st) != 0 || S_ISDIR(st.st_mode))) {
            fclose(srcs[k]);
            srcs[k] = nullptr;
        }
        if (srcs[k] == nullptr) {
            if (SameFile(stdout, name) && fstat(fileno(stdout), &st) == 0 && S_ISREG(st.st_mode))
                Fail(StdoutError, 1);
            if (unopened < 0) unopened = k;
        } else if (SameStream(stdout, srcs[k])) {
            Fail(StdoutError, 1);
        }
    }
    PrintBanner(Title);
    if (unopened >= 0) Fail("Cannot open source file.\n", 1);
    for (int k = 1; k < recordings; k++)
        for (int j = 0; j < k; j++)
            if (SameSource(srcs[j], srcs[k])) Fail("Two recordings are the same file.\n", 1);
    StartImages(argv[argc - 1], srcs, recordings);
    if (const char *why = RefusedImages()) Fail(why, 1);

    // A recording that cannot be read ends the reading; what the ones
    // before it gave is still merged and written.
    Ending ending = Read;
    const char *why = "";
    int rate = 0;
    StartStatus(BannerWidth);
    StartSession(session, recordings, Found, nullptr);
    for (int k = 0; k < recordings && ending == Read; k++)
        ending = ReadRecording(srcs[k], argv[1 + k], why, rate);
    FinishSession(session);
    ClearStatus();
    if (ending == Lost) Fail("Cannot read source file.\n", 1);
    if (ending == PastHeader) Fail("Recording goes on past the length in its header.\n", 1);
    if (ending == NotRecording) {
        fflush(stdout);
        fprintf(stderr, "Not a recording: %s\n", why);
        return 1;
    }
    if (ending == LowRate) {
        fflush(stdout);
        fprintf(stderr, "Sample rate %d Hz is below %d Hz.\n", rate, MinRate);
        return 1;
    }
    if (!FinishImages()) Fail("Cannot write destination file.\n", 255);
    if (programs == 0) Fail("No tape signal found.\n", 1);
    if (!FinishStdout()) return 1;
    // Programs read on both sides of a full store are written apart.
    if (Overflowed(session)) fputs("Too many readings to merge them all.\n", stderr);
    // Audio skipped is audio lost, whatever the images' verdicts.
    return damaged > 0 || skipped > 0 || Overflowed(session) ? 2 : 0;
}
