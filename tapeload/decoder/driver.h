// The one way to drive the decoders: captures one after another, each
// read in views (a mono capture as it is; several channels as their mix
// and the first two alone), a decoder for each view, and the merging of
// their readings and of the captures'. Each finished program goes to one
// callback with the caller's context, in the tape's order.
#pragma once

#include "decoder.h"
#include "merge.h"
#include "mix.h"

constexpr size_t DriveFrames = 4096; // frames taken at a time, at most

struct View {
    struct Session *session;
    int index;
};

struct Session {
    int recordings, current, channels, views;
    bool hashed;   // several captures: the samples are hashed (CountOnce)
    bool twins;    // the first two channels alike so far: the first's decoder reads both
    uint64_t hash; // of the current capture's samples
    double fed;    // seconds of the current capture
    double rate;
    bool overflowed;
    ChannelMix mix;
    View view[Views];
    Decoder dec[Views];
    Handout out; // what the decoders' programs point at
    float samples[Views][DriveFrames];
    Merging merging;
    FoundProgram found;
    void *ctx;
};

// A run over `recordings` captures of one tape; `found` gets `ctx` and
// each program. The program and what it points at hold for the call.
void StartSession(Session &s, int recordings, FoundProgram found, void *ctx);

// The next capture, of `rate` frames a second of `channels` channels.
void StartCapture(Session &s, int rate, int channels);

// Takes `frames` interleaved frames (any number: they are taken
// DriveFrames at a time).
void FeedCapture(Session &s, const float *frames, size_t n);

// The capture has ended.
void FinishCapture(Session &s);

// After the last capture: every program still held is handed on.
void FinishSession(Session &s);

// A meter of what a capture brings: its peak and its samples at full
// scale since it was last read (and zeroed) by whoever shows it.
struct Level {
    float peak;
    size_t clipped, samples;
};
constexpr float FullScale = 0.99f; // of 1: an 8-bit capture's top is 127/128
void MeasureLevel(Level &l, const float *x, size_t n);

// While a demodulator follows a leader, the deck's speed it implies (1:
// the speed the computer writes at); 0 otherwise.
double LeaderSpeed(const Session &s);

// The merging store filled up at least once: the readings of a program on
// either side of that moment were not merged.
bool Overflowed(const Session &s);
