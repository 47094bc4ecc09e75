// Reading a recording through libsndfile, from any file it knows, as one
// stream of samples that carries the tape signal.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Opens the recording in the open stream `f` through libsndfile's virtual
// I/O; null on failure, with libsndfile's reason in `why`. With `hashed`,
// its samples are hashed as they are read (SamplesHash).
SNDFILE *OpenRecording(FILE *f, SF_INFO &info, const char *&why, bool hashed);

// Reads up to `max` frames and puts one sample per frame into `out`: the
// channels summed, or their difference when that carries more (two
// channels of opposite polarity would cancel in the sum); with several
// channels, the first two alone into `first` and `second` too. Returns
// the frames read, 0 at the end. A compressed stream whose decoder lost
// its way in a damaged frame is opened anew past the damage (`sf` is then
// a new handle), and the frames skipped come as silence, so that the
// times go on.
size_t ReadSamples(SNDFILE *&sf, int channels, float *out, float *first, float *second,
                   size_t max);

// Once ReadSamples gave 0: true when the decoder stopped with much of the
// stream unread and could not go on (a file cut short just ends).
bool RecordingBroken();

// What the samples read so far hash to: two recordings of the same
// samples in any container hash alike.
uint64_t SamplesHash();
