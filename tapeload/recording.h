// Reading a recording through libsndfile, from any file it knows, as one
// stream of samples that carries the tape signal.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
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

// How a recording goes on after a read that gave nothing.
enum Going { Ended, Resumed, Broken };

// After `sf` gave nothing at frame `at`: Ended at the recording's end
// (also where a file was cut short);
// Resumed where a compressed stream was damaged and is read again past
// the damage (the frames lost are put in `skipped`, `sf` is a new
// handle); Broken where its decoder stopped with much of the stream
// unread and cannot go on.
Going ReadPast(SNDFILE *&sf, sf_count_t at, sf_count_t &skipped);

// What the samples read so far hash to: two recordings of the same
// samples in any container hash alike.
uint64_t SamplesHash();
