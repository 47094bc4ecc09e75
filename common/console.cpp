#include "console.h"

#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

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

FILE *OpenFile(const PathChar *path, const char *mode) {
#ifdef _WIN32
    wchar_t wmode[8];
    int i = 0;
    for (; mode[i] && i < 7; i++) wmode[i] = wchar_t(mode[i]);
    wmode[i] = 0;
    return _wfopen(path, wmode);
#else
    return fopen(path, mode);
#endif
}

FILE *OpenSource(const PathChar *path, struct stat &st) {
    FILE *f = OpenFile(path, "rb");
    if (f == nullptr || fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))
        Fail("Cannot open source file.\n", 1);
    return f;
}

#ifdef _WIN32
bool SameFile(FILE *f, const wchar_t *path) {
    // Asking for no access opens any existing file or folder for a look at
    // its identity, whoever else has it open.
    HANDLE other = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a, b;
    const HANDLE mine = HANDLE(_get_osfhandle(_fileno(f)));
    const bool same = GetFileInformationByHandle(mine, &a) &&
                      GetFileInformationByHandle(other, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
}
#else
bool SameFile(FILE *f, const char *path) {
    struct stat a, b;
    if (fstat(fileno(f), &a) != 0 || stat(path, &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    // Two device nodes lead to one device when their device numbers agree.
    const bool chr = S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode);
    const bool blk = S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode);
    return (chr || blk) && a.st_rdev == b.st_rdev;
}
#endif

FILE *OpenDestination(const PathChar *path, FILE *src) {
    // Truncating the destination must never destroy the source unread.
    if (SameFile(src, path)) Fail("Source and destination are the same file.\n", 1);
    // Standard output may be the destination's file; the banner must reach
    // it now, not be flushed over the recording at exit. A lost banner
    // stays in the error indicator for FinishStdout.
    fflush(stdout);
#ifdef SIGXFSZ
    // A file size limit then fails a write like a full disk does.
    signal(SIGXFSZ, SIG_IGN);
#endif
    FILE *f = OpenFile(path, "wb+");
    if (f == nullptr) Fail("Cannot open destination file.\n", 1);
    return f;
}

void RemoveDestination(const PathChar *path, FILE *dest) {
    struct stat st;
    const bool plain = fstat(fileno(dest), &st) == 0 && S_ISREG(st.st_mode);
    const bool ours = plain && SameFile(dest, path);
    // Windows removes no file that is still open.
    fclose(dest);
    if (!ours) return;
#ifdef _WIN32
    _wremove(path);
#else
    remove(path);
#endif
}

void PrintPath(const PathChar *path) {
#ifdef _WIN32
    // In the console's own code page; what it cannot show becomes '?'.
    char buf[4 * 4096];
    const UINT cp = GetConsoleOutputCP() ? GetConsoleOutputCP() : CP_ACP;
    const int n = WideCharToMultiByte(cp, 0, path, -1, buf, sizeof buf, nullptr, nullptr);
    fputs(n > 0 ? buf : "?", stdout);
#else
    fputs(path, stdout);
#endif
}

bool FinishStdout() {
    if (fflush(stdout) == 0 && !ferror(stdout)) return true;
    fputs("Cannot write standard output.\n", stderr);
    return false;
}
