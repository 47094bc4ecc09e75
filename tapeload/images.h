// Writing the images. Each goes to a temporary file beside its name and
// is renamed into place when whole, so an image appears whole or not at
// all, whoever else writes that name; an interruption removes the
// temporary. A device or a FIFO given as the image receives every program
// in turn, through one open stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.h"

constexpr size_t MaxName = 4096;

// Images are named after `first` and must never be a file open in one of
// the `n` streams `srcs`.
void StartImages(const PathChar *first, FILE *const *srcs, int n);

// Before anything is read or printed: the message refusing the image
// names (one of them is a recording's file, or standard output's), null
// when they are fine.
const char *RefusedImages();

// Writes the k-th image (from 1) and puts the name it went to in `name`.
// Exits with the program's message when it cannot.
void WriteImage(unsigned k, const uint8_t *bytes, size_t len, PathChar *name);

// Closes a device's stream; false when what was written to it is lost.
bool FinishImages();
