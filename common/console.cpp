#include "console.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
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

// Standard output was closed: what is printed is lost, as before.
static bool outclosed;

void PrepareStandardStreams() {
#ifndef _WIN32
    // open() takes the lowest free descriptor: a closed 0, 1 or 2 first.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (open("/dev/null", O_RDWR) != fd) exit(1);
        if (fd == 1) outclosed = true;
    }
#endif
}

void PrintBanner(const char *title) {
    // Once, however many sources a run opens.
    static bool shown;
    if (shown) return;
    shown = true;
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

void FailUsage(const char *title, const char *usage) {
    PrintBanner(title);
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

void AcceptSource(FILE *src, const char *title) {
    // Nothing has reached standard output yet: the banner would be the
    // first thing written over the source.
    if (SameStream(stdout, src)) {
        fputs("Source and standard output are the same file.\n", stderr);
        exit(1);
    }
    PrintBanner(title);
}

FILE *OpenSource(const PathChar *path, struct stat &st, const char *title) {
    FILE *f = OpenFile(path, "rb");
    if (f == nullptr || fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        PrintBanner(title);
        Fail("Cannot open source file.\n", 1);
    }
    AcceptSource(f, title);
    return f;
}

#ifdef _WIN32
// What tells an open file from another. Not every route answers for
// every handle (wine gives no file index of an inherited standard
// handle), so each is tried; a file no route names is taken for any.
struct FileId {
    bool index, wide, named;
    DWORD volume, high, low; // GetFileInformationByHandle
    FILE_ID_INFO id;         // GetFileInformationByHandleEx
    wchar_t path[MAX_PATH * 4];
};

static void Identify(HANDLE h, FileId &id) {
    BY_HANDLE_FILE_INFORMATION info;
    id.index = GetFileInformationByHandle(h, &info) != 0;
    if (id.index) {
        id.volume = info.dwVolumeSerialNumber;
        id.high = info.nFileIndexHigh;
        id.low = info.nFileIndexLow;
    }
    id.wide = GetFileInformationByHandleEx(h, FileIdInfo, &id.id, sizeof id.id) != 0;
    const DWORD n = GetFinalPathNameByHandleW(h, id.path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
    id.named = n > 0 && n < MAX_PATH * 4;
}

// 1: the same file, 0: another, -1: not known.
static int Compare(const FileId &a, const FileId &b) {
    if (a.index && b.index) return a.volume == b.volume && a.high == b.high && a.low == b.low;
    // wine gives an inherited handle's file but not its volume (0): then
    // the file alone decides, at worst refusing a file on another volume.
    if (a.wide && b.wide)
        return (a.id.VolumeSerialNumber == b.id.VolumeSerialNumber ||
                a.id.VolumeSerialNumber == 0 || b.id.VolumeSerialNumber == 0) &&
               memcmp(&a.id.FileId, &b.id.FileId, sizeof a.id.FileId) == 0;
    if (a.named && b.named) return _wcsicmp(a.path, b.path) == 0;
    return -1;
}

static HANDLE HandleOf(FILE *f) {
    return HANDLE(_get_osfhandle(_fileno(f)));
}

static bool IsDisk(HANDLE h) {
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

bool SameFile(FILE *f, const wchar_t *path) {
    const HANDLE mine = HandleOf(f);
    // A console or a pipe is no file a name can lead to.
    if (!IsDisk(mine)) return false;
    // Asking for no access opens any existing file or folder for a look at
    // its identity, whoever else has it open.
    HANDLE other = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    static FileId a, b;
    Identify(mine, a);
    Identify(other, b);
    CloseHandle(other);
    return Compare(a, b) != 0;
}

bool SameStream(FILE *x, FILE *y) {
    const HANDLE hx = HandleOf(x), hy = HandleOf(y);
    if (!IsDisk(hx) || !IsDisk(hy)) return false;
    static FileId a, b;
    Identify(hx, a);
    Identify(hy, b);
    return Compare(a, b) != 0;
}

bool SameSource(FILE *x, FILE *y) {
    if (x == y) return true;
    const HANDLE hx = HandleOf(x), hy = HandleOf(y);
    if (!IsDisk(hx) || !IsDisk(hy)) return false;
    static FileId a, b;
    Identify(hx, a);
    Identify(hy, b);
    return Compare(a, b) == 1;
}
#else
// Two device nodes lead to one device when their device numbers agree.
static bool SameNode(const struct stat &a, const struct stat &b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    const bool chr = S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode);
    const bool blk = S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode);
    return (chr || blk) && a.st_rdev == b.st_rdev;
}

bool SameFile(FILE *f, const char *path) {
    struct stat a, b;
    if (fstat(fileno(f), &a) != 0 || stat(path, &b) != 0) return false;
    return SameNode(a, b);
}

bool SameStream(FILE *x, FILE *y) {
    struct stat a, b;
    if (fstat(fileno(x), &a) != 0 || fstat(fileno(y), &b) != 0) return false;
    // What is written to a terminal, a pipe or /dev/null is never read back.
    const bool stored =
        (S_ISREG(a.st_mode) && S_ISREG(b.st_mode)) || (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode));
    return stored && SameNode(a, b);
}

bool SameSource(FILE *x, FILE *y) {
    struct stat a, b;
    if (x == y) return true;
    return fstat(fileno(x), &a) == 0 && fstat(fileno(y), &b) == 0 && SameNode(a, b);
}
#endif

FILE *OpenDestination(const PathChar *path, FILE *src, const char *mode) {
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
    FILE *f = OpenFile(path, mode);
    if (f == nullptr) Fail("Cannot open destination file.\n", 1);
    return f;
}

void RemoveDestination(const PathChar *path, FILE *dest) {
    struct stat st;
    const bool plain = fstat(fileno(dest), &st) == 0 && S_ISREG(st.st_mode);
#ifdef _WIN32
    const bool ours = plain && SameFile(dest, path);
    // Windows removes no file that is still open.
    fclose(dest);
    if (ours) _wremove(path);
#else
    // A link given as the destination stays; the file it leads to goes.
    char real[PATH_MAX];
    const char *target = realpath(path, real) != nullptr ? real : path;
    const bool ours = plain && SameFile(dest, target);
    fclose(dest);
    if (ours) remove(target);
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
    if (fflush(stdout) == 0 && !ferror(stdout) && !outclosed) return true;
    fputs("Cannot write standard output.\n", stderr);
    return false;
}
