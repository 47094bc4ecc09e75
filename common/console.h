// Console and file conventions shared by the programs: the standard
// streams, the banner, failures, the final check of standard output,
// opening the source and the destination safely.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// Windows keeps file names as wide strings; only those reach every name,
// whatever the console's code page.
#ifdef _WIN32
using PathChar = wchar_t;
#define ProgramMain wmain
#else
using PathChar = char;
#define ProgramMain main
#endif

// Gives a closed standard descriptor /dev/null, so that no file the
// program opens can take its place and receive what it prints.
void PrepareStandardStreams();

// Prints the three banner lines; `title` is exactly 44 characters, each
// line BannerWidth.
constexpr size_t BannerWidth = 46;
void PrintBanner(const char *title);

// Flushes standard output, writes `msg` to standard error and exits.
[[noreturn]] void Fail(const char *msg, int status);

// Prints the banner and the usage text and exits with status 1.
[[noreturn]] void FailUsage(const char *title, const char *usage);

// fopen for our path type.
FILE *OpenFile(const PathChar *path, const char *mode);

// Opens the source for binary reading and describes it in `st` (a folder
// opens on some systems but can never be read, so it fails the same way),
// refuses a standard output that is the source's own file, then prints
// the banner: standard output is then known to be safe to write.
FILE *OpenSource(const PathChar *path, struct stat &st, const char *title);

// The same for a source already open (standard input).
void AcceptSource(FILE *src, const char *title);

// True when `path` names the file open in `f` (by any spelling, link or
// device node), or when that cannot be told of a file that may be it.
bool SameFile(FILE *f, const PathChar *path);

// True when both streams write or read one file (or may).
bool SameStream(FILE *a, FILE *b);

// True when both streams read one file, pipe or device: one source given
// twice, by any name or as standard input.
bool SameSource(FILE *a, FILE *b);

// Refuses a destination that is the source's file, sends the banner on
// before anything is written to a file that may be standard output's, and
// opens the destination with `mode`. Fails with status 1 when it cannot.
FILE *OpenDestination(const PathChar *path, FILE *src, const char *mode);

// Closes and removes the destination this run made, if `path` still names
// it (through any links, which stay) and it is a plain file; a device or
// a file put there since stays.
void RemoveDestination(const PathChar *path, FILE *dest);

// Prints a file name on standard output as the console shows it.
void PrintPath(const PathChar *path);

// Flushes standard output; reports and returns false if any of it was lost.
bool FinishStdout();
