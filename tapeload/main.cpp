// tapeload: reads a cassette recording back into Mikrosha tape images,
// one for each program found on it.

#include <cmath>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "console.h"
#include "decoder.h"
#include "recording.h"

static const char Title[] = " Wav -> Bin   (Mikrosha format)             ";
static const char Usage[] = "\n\n Usage:\n tapeload <recording> <image> \n\n";
static const char WriteError[] = "Cannot write destination file.\n";

constexpr int MinRate = 8000;
constexpr size_t MaxName = 4096;

static FILE *src;
static const PathChar *first; // the image name given
static unsigned programs, damaged;
static Decoder dec;
// Small reads: a pipe's capture reaches the decoder within a fraction of a
// second, and an image is written as soon as it is read.
static float samples[1 << 12];

static bool Separator(PathChar c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

// The k-th image's name: the name given, then "-k" before its extension
// (the last dot of the file's own name, unless the name starts with it).
static bool ImageName(unsigned k, PathChar *name) {
    size_t len = 0;
    while (first[len]) len++;
    if (len + 16 >= MaxName) return false;
    size_t dot = len;
    for (size_t i = len; i > 0 && !Separator(first[i - 1]); i--) {
        if (first[i - 1] == '.' && i > 1 && !Separator(first[i - 2])) {
            dot = i - 1;
            break;
        }
    }
    size_t o = 0;
    for (size_t i = 0; i < dot; i++) name[o++] = first[i];
    if (k > 1) {
        char num[16];
        snprintf(num, sizeof num, "-%u", k);
        for (const char *p = num; *p; p++) name[o++] = PathChar(*p);
    }
    for (size_t i = dot; i < len; i++) name[o++] = first[i];
    name[o] = 0;
    return true;
}

static void PrintTime(double sec) {
    const long long ms = llround(sec * 1000);
    printf("%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
}

static void Found(const Program &p) {
    PathChar name[MaxName];
    programs++;
    if (!ImageName(programs, name)) Fail("Cannot open destination file.\n", 1);
    // The report goes on after the image; written into the image's own
    // file, it would land inside it.
    struct stat st;
    if (fstat(fileno(stdout), &st) == 0 && S_ISREG(st.st_mode) && SameFile(stdout, name))
        Fail("Image and standard output are the same file.\n", 1);
    FILE *img = OpenDestination(name, src);
    if (fwrite(p.bytes, 1, p.len, img) != p.len || fclose(img) != 0) Fail(WriteError, 255);

    putchar('\n');
    PrintPath(name);
    fputs("  ", stdout);
    PrintTime(p.from);
    putchar('-');
    PrintTime(p.to);
    const unsigned strt = p.bytes[0] << 8 | p.bytes[1], end = p.bytes[2] << 8 | p.bytes[3];
    printf("  %X-%X  ", strt, end);
    if (p.good)
        printf("%X", p.actcs);
    else if (p.whole)
        printf("%X !? %X", p.actcs, p.chksum);
    else
        printf("Too early EOF ! %zu of %zu bytes", p.len, p.total);
    if (!p.good) damaged++;
    // Also under a good checksum: the user learns where the tape is worn.
    if (p.places > 0) {
        fputs("\n  weak at", stdout);
        for (int i = 0; i < p.places && i < MaxPlaces; i++) {
            putchar(' ');
            PrintTime(p.place[i]);
        }
        if (p.places > MaxPlaces) fputs(" ...", stdout);
    }
    // A capture read while the tape plays shows each program as it comes.
    fflush(stdout);
}

int ProgramMain(int argc, PathChar **argv) {
    PrintBanner(Title);
    if (argc != 3) FailUsage(Usage);

    if (argv[1][0] == '-' && argv[1][1] == 0) {
        src = stdin;
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        struct stat st;
        src = OpenSource(argv[1], st);
    }
    first = argv[2];

    SF_INFO info;
    const char *why = "";
    SNDFILE *sf = OpenRecording(src, info, why);
    if (sf == nullptr) {
        if (ferror(src)) Fail("Cannot read source file.\n", 1);
        fflush(stdout);
        fprintf(stderr, "Not a recording: %s\n", why);
        return 1;
    }
    if (info.samplerate < MinRate) {
        sf_close(sf);
        fflush(stdout);
        fprintf(stderr, "Sample rate %d Hz is below %d Hz.\n", info.samplerate, MinRate);
        return 1;
    }

    StartDecoder(dec, info.samplerate, Found);
    for (;;) {
        const size_t n =
            ReadSamples(sf, info.channels, samples, sizeof samples / sizeof samples[0]);
        if (n == 0) break;
        FeedDecoder(dec, samples, n);
    }
    const bool lost = ferror(src) != 0;
    FinishDecoder(dec);
    sf_close(sf);
    if (lost) Fail("Cannot read source file.\n", 1);
    if (programs == 0) Fail("No tape signal found.\n", 1);
    if (!FinishStdout()) return 1;
    return damaged > 0 ? 2 : 0;
}
