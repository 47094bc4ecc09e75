// Console conventions shared by both programs: the banner, failures, the
// final check of standard output, opening the source.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// Prints the three banner lines; `title` is exactly 44 characters.
void PrintBanner(const char *title);

// Flushes standard output, writes `msg` to standard error and exits.
[[noreturn]] void Fail(const char *msg, int status);

// Prints the usage text and exits with status 1.
[[noreturn]] void FailUsage(const char *usage);

// Opens the source for binary reading and describes it in `st`; a folder
// opens on some systems but can never be read, so it fails the same way.
FILE *OpenSource(const char *path, struct stat &st);

// Flushes standard output; reports and returns false if any of it was lost.
bool FinishStdout();
