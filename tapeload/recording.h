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

// Reads the next frames, interleaved, into a block of its own that
// `frames` points at until the next read; returns how many (up to 4096,
// fewer beyond 16 channels), 0 at the end. A compressed stream whose
// decoder lost its way in a damaged frame is opened anew past the damage
// (`sf` is then a new handle), and the frames skipped come as silence, so
// that the times go on.
size_t ReadSamples(SNDFILE *&sf, int channels, const float *&frames);

// The stretches of a compressed file skipped as damaged, in frames from
// the recording's start: how many so far, and each.
struct Skipped {
    int64_t from, frames;
};
int RecordingSkips();
Skipped RecordingSkip(int k);

// Once ReadSamples gave 0: true when the decoder stopped with much of the
// stream unread and could not go on (a file cut short just ends).
bool RecordingBroken();

// Once ReadSamples gave 0: true when a WAV went on past the length in its
// header with samples that cannot be taken up there (a WAV's plain
// samples are read on to the stream's end).
bool RecordingPastHeader();
