// Reading a recording through libsndfile, from any file it knows, as one
// stream of samples that carries the tape signal.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdio>

// Opens the recording in the open stream `f` through libsndfile's virtual
// I/O; null on failure, with libsndfile's reason in `why`.
SNDFILE *OpenRecording(FILE *f, SF_INFO &info, const char *&why);

// Reads up to `max` frames and puts one sample per frame into `out`: the
// channels summed, or their difference when that carries more (two
// channels of opposite polarity would cancel in the sum); with several
// channels, the first two alone into `first` and `second` too. Returns
// the frames read, 0 at the end.
size_t ReadSamples(SNDFILE *sf, int channels, float *out, float *first, float *second,
                   size_t max);
