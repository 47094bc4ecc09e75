#include "images.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32
constexpr int ReplaceTries = 200, ReplaceWaitMs = 10; // two seconds in all
#endif

static const char OpenError[] = "Cannot open destination file.\n";
static const char WriteError[] = "Cannot write destination file.\n";
static const char SameError[] = "Source and destination are the same file.\n";
// The report goes on after the image; written into the image's own file,
// it would land inside it.
static const char StdoutError[] = "Image and standard output are the same file.\n";
// Image names checked against the recordings before any is read.
constexpr unsigned NamesChecked = 4096;

static const PathChar *first; // the image name given
static FILE *const *srcs;
static int nsrcs;
static FILE *device; // open when the name given is not a plain file
static bool todevice;
// The temporary being written, for the signal handler to remove.
static PathChar temp[MaxName + 32];
static volatile sig_atomic_t writing;
#ifndef _WIN32
static mode_t fresh; // mode of a new file: 0666 less the umask
#endif

static size_t Length(const PathChar *s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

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
    const size_t len = Length(first);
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

static void Interrupted(int sig) {
    if (writing) {
#ifdef _WIN32
        _wremove(temp);
#else
        unlink(temp);
#endif
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

#ifndef _WIN32
// The longest file name the folder of `path` takes (its first `dir`
// bytes, up to the slash).
static size_t NameMax(const char *path, size_t dir) {
    char folder[MaxName];
    snprintf(folder, sizeof folder, "%.*s", dir > 0 ? int(dir) : 1, dir > 0 ? path : ".");
    const long n = pathconf(folder, _PC_NAME_MAX);
    return n > 0 ? size_t(n) : 255;
}
#endif

// A signal ignored when the run began (nohup, a shell's background job)
// stays ignored: the capture being read must not die of it.
static void Catch(int sig) {
#ifdef _WIN32
    if (signal(sig, Interrupted) == SIG_IGN) signal(sig, SIG_IGN);
#else
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) signal(sig, Interrupted);
#endif
}

void StartImages(const PathChar *name, FILE *const *from, int n) {
    first = name;
    srcs = from;
    nsrcs = n;
#ifdef SIGXFSZ
    // A file size limit then fails a write like a full disk does.
    signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef SIGPIPE
    // A FIFO's reader that leaves fails the write, with the message; so
    // does standard output's, at the end, once every image is written.
    signal(SIGPIPE, SIG_IGN);
#endif
    // Every signal whose default ends the run, but those of a fault in the
    // run itself (the sanitizers and a debugger have them).
    static const int ending[] = {
        SIGINT,    SIGTERM, SIGABRT,
#ifdef SIGBREAK
        SIGBREAK,
#endif
#ifndef _WIN32
        SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
        SIGPOLL,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#endif
    };
    for (const int sig : ending) Catch(sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) Catch(sig);
#endif
#ifdef _WIN32
    // NUL, CON or a named pipe: anything that is not a file on a disk.
    const HANDLE h = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    todevice = h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
    struct stat st;
    todevice = stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    fresh = umask(0);
    umask(fresh);
    fresh = 0666 & ~fresh;
#endif
}

#ifndef _WIN32
// Where a name leads through its links, also to a file not made yet: the
// link stays, the file it names is replaced.
static bool Resolve(const char *name, char *out) {
    if (Length(name) >= MaxName) return false;
    strcpy(out, name);
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char link[MaxName];
        const ssize_t n = readlink(out, link, sizeof link - 1);
        if (n <= 0) return false;
        link[n] = 0;
        if (link[0] == '/') {
            strcpy(out, link);
            continue;
        }
        char *slash = strrchr(out, '/');
        const size_t keep = slash ? size_t(slash - out + 1) : 0;
        if (keep + size_t(n) >= MaxName) return false;
        memcpy(out + keep, link, size_t(n) + 1);
    }
    return false;
}
#endif

// Where the image `name` is written: the file it leads to.
static bool TargetOf(const PathChar *name, PathChar *target) {
#ifdef _WIN32
    for (size_t i = 0; (target[i] = name[i]) != 0; i++) {
    }
    return true;
#else
    return Resolve(name, target);
#endif
}

// The bytes of `path` up to its file's own name.
static size_t FolderLen(const PathChar *path) {
    size_t dir = Length(path);
    while (dir > 0 && !Separator(path[dir - 1])) dir--;
    return dir;
}

static bool IsFolder(const PathChar *path) {
#ifdef _WIN32
    struct _stat64 st;
    return _wstat64(path, &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
#else
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

// Opens a new temporary file beside `target`, with the mode the image
// would have had.
static FILE *OpenTemp(const PathChar *target) {
#ifdef _WIN32
    // A name takes at most 255 characters: the suffix's 8 come off the
    // image's name where it is that long.
    const size_t dir = FolderLen(target);
    const size_t keep = std::min<size_t>(Length(target + dir), 255 - 8);
    for (unsigned k = 0; k < 1000; k++) {
        _snwprintf(temp, sizeof temp / sizeof temp[0], L"%.*ls.%u.tmp", int(dir + keep), target, k);
        const int fd =
            _wopen(temp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            writing = 1;
            return _wfdopen(fd, L"wb");
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
#else
    const size_t dir = FolderLen(target);
    // The dot and the suffix take 8 of the folder's limit on a name: the
    // temporary keeps as much of the image's name as fits, in whole
    // characters.
    const size_t most = NameMax(target, dir);
    size_t keep = std::min(Length(target + dir), most - std::min<size_t>(most, 8));
    while (keep > 0 && (target[dir + keep] & 0xC0) == 0x80) keep--;
    snprintf(temp, sizeof temp, "%.*s.%.*s.XXXXXX", int(dir), target, int(keep), target + dir);
    const int fd = mkstemp(temp);
    if (fd < 0) return nullptr;
    writing = 1;
    struct stat st;
    const mode_t mode = stat(target, &st) == 0 ? st.st_mode & 07777 : fresh;
    FILE *f = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        close(fd);
        unlink(temp);
        writing = 0;
    }
    return f;
#endif
}

static void DropTemp() {
#ifdef _WIN32
    _wremove(temp);
#else
    unlink(temp);
#endif
    writing = 0;
}

// Moves the whole temporary onto the image's name.
static bool Commit(const PathChar *target) {
#ifdef _WIN32
    // While another program holds the name open for a moment (a second run
    // checking it, a virus scanner), a replace fails; it is tried again.
    bool moved = false;
    for (int tries = 0; !moved && tries < ReplaceTries; tries++) {
        moved = MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING) != 0;
        const DWORD e = moved ? 0 : GetLastError();
        if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) break;
        Sleep(ReplaceWaitMs);
    }
#else
    const bool moved = rename(temp, target) == 0;
#endif
    if (!moved) return false;
    writing = 0;
    return true;
}

static bool Exists(const PathChar *path) {
#ifdef _WIN32
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return stat(path, &st) == 0;
#endif
}

// What an image name must never be: a recording's file, or standard
// output's when that is a plain file.
static const char *Clash(const PathChar *target) {
    for (int i = 0; i < nsrcs; i++)
        if (SameFile(srcs[i], target)) return SameError;
    struct stat st;
    if (fstat(fileno(stdout), &st) == 0 && S_ISREG(st.st_mode) && SameFile(stdout, target))
        return StdoutError;
    return nullptr;
}

// Whether an image can be made under `target` at all: its folder is there
// and takes a new file, the name fits and is not a folder's. Found out
// before the tape is played, not after its first program.
static bool Writable(const PathChar *target) {
    const size_t dir = FolderLen(target);
#ifdef _WIN32
    const size_t most = 255;
#else
    const size_t most = NameMax(target, dir);
#endif
    if (Length(target + dir) > most || IsFolder(target)) return false;
    FILE *probe = OpenTemp(target);
    if (probe == nullptr) return false;
    fclose(probe);
    DropTemp();
    return true;
}

const char *RefusedImages() {
    if (todevice) return Clash(first);
    PathChar name[MaxName], target[MaxName];
    for (unsigned k = 1; k <= NamesChecked; k++) {
        if (!ImageName(k, name)) break;
        if (!TargetOf(name, target) || !Exists(target)) continue;
        if (const char *why = Clash(target)) return why;
    }
    if (!ImageName(1, name) || !TargetOf(name, target)) return OpenError;
    return Writable(target) ? nullptr : OpenError;
}

void WriteImage(unsigned k, const uint8_t *bytes, size_t len, PathChar *name) {
    if (todevice) {
        for (size_t i = 0; (name[i] = first[i]) != 0; i++) {
        }
        if (device == nullptr) {
            if (const char *why = Clash(name)) Fail(why, 1);
            device = OpenDestination(name, srcs[0], "wb");
        }
        if (fwrite(bytes, 1, len, device) != len || fflush(device) != 0) Fail(WriteError, 255);
        return;
    }
    if (!ImageName(k, name)) Fail(OpenError, 1);
    PathChar target[MaxName];
    if (!TargetOf(name, target)) Fail(OpenError, 1);
    const bool folder = IsFolder(target);
    // Replacing the recording's own name would lose it as surely as
    // writing over it; names beyond those checked at the start, or made
    // since, are checked again here.
    if (const char *why = Clash(target)) Fail(why, 1);
    if (folder) Fail(OpenError, 1);
    FILE *img = OpenTemp(target);
    if (img == nullptr) Fail(OpenError, 1);
    const bool written = fwrite(bytes, 1, len, img) == len;
    if (fclose(img) != 0 || !written || !Commit(target)) {
        DropTemp();
        Fail(WriteError, 255);
    }
}

bool FinishImages() {
    return device == nullptr || fclose(device) == 0;
}
