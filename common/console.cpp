#include "console.h"

#include <cstdlib>

// The box is drawn with code page 437 characters. A Windows console shows
// those bytes as they are; elsewhere the console speaks UTF-8, so the same
// box-drawing characters are written in that encoding.
#ifdef _WIN32
static const char TopLeft[] = "\xDA", Horizontal[] = "\xC4", TopRight[] = "\xBF";
static const char Vertical[] = "\xB3", BottomLeft[] = "\xC0", BottomRight[] = "\xD9";
#else
static const char TopLeft[] = "\xE2\x94\x8C", Horizontal[] = "\xE2\x94\x80";
static const char TopRight[] = "\xE2\x94\x90", Vertical[] = "\xE2\x94\x82";
static const char BottomLeft[] = "\xE2\x94\x94", BottomRight[] = "\xE2\x94\x98";
#endif

constexpr int BoxWidth = 44;

static void PrintBorder(const char *left, const char *right) {
    fputs("\n", stdout);
    fputs(left, stdout);
    for (int i = 0; i < BoxWidth; i++) fputs(Horizontal, stdout);
    fputs(right, stdout);
}

void PrintBanner(const char *title) {
    PrintBorder(TopLeft, TopRight);
    printf("\n%s%s%s", Vertical, title, Vertical);
    PrintBorder(BottomLeft, BottomRight);
}

void Fail(const char *msg, int status) {
    // The banner goes first on a terminal, as it was printed first.
    fflush(stdout);
    fputs(msg, stderr);
    exit(status);
}

void FailUsage(const char *usage) {
    fputs(usage, stdout);
    FinishStdout();
    exit(1);
}

FILE *OpenSource(const char *path, struct stat &st) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr || fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))
        Fail("Cannot open source file.\n", 1);
    return f;
}

bool FinishStdout() {
    if (fflush(stdout) == 0 && !ferror(stdout)) return true;
    fputs("Cannot write standard output.\n", stderr);
    return false;
}
