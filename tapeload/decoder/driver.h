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
constexpr int LaneBlocks = 16;       // blocks a view's thread may be handed ahead

struct View {
    struct Session *session;
    int index;
};

// Where there is more than one core, the views of a capture decode on
// threads of their own (lanes), fed from a ring of blocks. Every step that
// another view or the merging sees (the shared handout, a program kept,
// the check after each block whether a lone capture's programs are done)
// is taken in the order one thread takes it: block by block, view by view
// within a block, so that every output is what one thread makes. A program
// is kept by the caller's thread (the lane waits), so that the callback
// runs where the caller's other work does.
struct Lanes {
    bool allowed;            // more than one core, and not forced to one thread
    bool on;                 // this capture's views run on the lanes
    bool started;            // the threads are up (they stay, idle, between captures)
    size_t mixed;            // blocks handed out this capture
    size_t done[Views];      // blocks each view has decoded
    size_t checked;          // blocks whose end the caller has checked
    int running[LaneBlocks]; // views running as each block was handed out
    size_t frames[LaneBlocks];
    double fedat[LaneBlocks]; // the capture's seconds at each block's end
    bool open[Views][LaneBlocks];
    double speed[Views]; // the leader's speed each view last saw
    bool idle[Views];    // a lane sleeps for blocks
    bool waits[Views];   // a lane sleeps for its turn, or for its program kept
    bool mainwaits;
    int asking; // the view whose program the caller is to keep, or -1
    const Program *asked;
    float in[LaneBlocks][Views][DriveFrames];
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
    Lanes lanes;
    // How samples are fed to a decoder: the x86-64-v3 build where the
    // processor has it (the same arithmetic, faster), else the baseline.
    void (*feed)(Decoder &d, const float *x, size_t n);
};

// A run over `recordings` captures of one tape; `found` gets `ctx` and
// each program, always on the caller's thread. The program and what it
// points at hold for the call. Where there is more than one core the views
// of a stereo capture decode on threads of their own (unless the
// environment's TAPELOAD_THREADS is 1), and where the processor has
// x86-64-v3 its build decodes (unless TAPELOAD_BASELINE is 1); the outputs
// are the same either way.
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
