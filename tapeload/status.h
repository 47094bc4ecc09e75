// A status line on standard error while recordings are read, when it is a
// terminal: the time into the capture, its peak level, the share of its
// samples at full scale, a leader and the deck's speed while one is
// followed, and the programs found so far. Anything else written to the
// terminal comes after the line is cleared; scripts and pipes see nothing.
#pragma once

#include "console.h"
#include "driver.h"

// Finds out whether standard error is a terminal, and whether standard
// output is one too (then the line is drawn below its last line, which
// ends `column` characters in, and cleared back to that end).
void StartStatus(size_t column);

// Standard output's last line now ends `column` characters in.
void StatusColumn(size_t column);

// The characters a file name takes on the console.
size_t PathWidth(const PathChar *path);

// Takes the level of the `n` samples just fed, and redraws the line when
// it is due (at once the first time, then a few times a second).
void ShowStatus(const Session &s, const float *x, size_t n, unsigned programs);

// Erases the line, if it is shown.
void ClearStatus();
