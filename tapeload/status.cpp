#include "status.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "report.h"

using Wall = std::chrono::steady_clock;
constexpr Wall::duration StatusEvery = std::chrono::milliseconds(250);

static bool on, drawn;
static bool below;    // standard output is the terminal too
static size_t column; // where its last line ends
static size_t shown;  // characters of the line on the terminal
static Wall::time_point last;
static Level level; // since the line was last drawn

void StartStatus(size_t col) {
#ifdef _WIN32
    on = _isatty(_fileno(stderr)) != 0;
    below = on && _isatty(_fileno(stdout)) != 0;
    // Back to the end of the report's line takes the console's escapes.
    DWORD mode;
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (below &&
        !(GetConsoleMode(h, &mode) && SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)))
        on = false;
#else
    on = isatty(fileno(stderr)) != 0;
    below = on && isatty(fileno(stdout)) != 0;
#endif
    column = col;
}

void StatusColumn(size_t col) {
    column = col;
}

size_t PathWidth(const PathChar *path) {
    size_t n = 0;
#ifdef _WIN32
    for (; path[n]; n++) {
    }
#else
    // A character of UTF-8 is one column (wide ones are two: rare in names).
    for (const char *c = path; *c; c++) n += (*c & 0xC0) != 0x80;
#endif
    return n;
}

// The terminal's width in columns, 0 when unknown.
static size_t Width() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return size_t(info.dwSize.X);
#else
    struct winsize ws;
    if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0) return ws.ws_col;
#endif
    return 0;
}

// Spaces over what is left of a longer line before, then back to its start
// when `home`. The line never reaches the terminal's last column, so
// neither they nor it wrap onto a row that \r cannot reach.
static void Blank(size_t from, bool home) {
    for (size_t i = from; i < shown; i++) fputc(' ', stderr);
    if (home) fputc('\r', stderr);
}

void ShowStatus(const Session &s, const float *x, size_t n, unsigned programs) {
    if (!on) return;
    MeasureLevel(level, x, n);
    const Wall::time_point now = Wall::now();
    if (drawn && now - last < StatusEvery) return;
    drawn = true;
    last = now;
    char line[StatusLen + 2] = "  ";
    FormatStatus(s.fed, level, LeaderSpeed(s), programs, line + 2);
    level = Level();
    if (below && shown == 0) {
        // Standard output's line is left whole: the line goes below it.
        fflush(stdout);
        fputc('\n', stderr);
    }
    // Cut to the terminal's width as it is now: it may have been resized.
    const size_t w = Width();
    if (w > 0) {
        line[std::min(strlen(line), w - 1)] = 0;
        shown = std::min(shown, w - 1);
    }
    fputc('\r', stderr);
    fputs(line, stderr);
    Blank(strlen(line), false);
    shown = strlen(line);
    // A terminal that takes nothing more is not written to again.
    if (fflush(stderr) != 0) on = false;
}

void ClearStatus() {
    if (shown == 0) return;
    const size_t w = Width();
    if (w > 0) shown = std::min(shown, w - 1);
    fputc('\r', stderr);
    Blank(0, true);
    if (below) {
        // Up to standard output's line and along it to its end (on its
        // last row, where it wraps).
        const size_t at = w > 0 ? column % w : column;
        fputs("\x1b[A", stderr);
        if (at > 0) fprintf(stderr, "\x1b[%uC", unsigned(at));
    }
    shown = 0;
    if (fflush(stderr) != 0) on = false;
}
