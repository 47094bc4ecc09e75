// Console conventions shared by both programs: the banner, failures, the
// final check of standard output.
#pragma once

// Prints the three banner lines; `title` is exactly 44 characters.
void PrintBanner(const char *title);

// Flushes standard output, writes `msg` to standard error and exits.
[[noreturn]] void Fail(const char *msg, int status);

// Flushes standard output; reports and returns false if any of it was lost.
bool FinishStdout();
