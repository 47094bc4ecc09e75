#include "driver.h"

#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// A lone capture's programs wait this long after the last reading ends
// for the other views' readings of them (s).
constexpr double SettleSeconds = 1.0;

// A view's program: kept for merging. Where the store is full, what it
// holds is merged and handed on first, and the reading starts it anew
// (the readings of a program on either side are then not merged).
static void Keep(void *ctx, const Program &p) {
    const View &v = *static_cast<const View *>(ctx);
    Session &s = *v.session;
    if (!KeepReading(s.merging, s.current, v.index, p)) {
        s.overflowed = true;
        MergeReadings(s.merging, s.found, s.ctx);
        if (!KeepReading(s.merging, s.current, v.index, p)) {
            Program o = p;
            o.recording = s.current;
            s.found(s.ctx, o);
        }
    }
    // The second channel's decoder would have read the same.
    if (v.index == 1 && s.twins) Keep(&s.view[2], p);
}

// The decoders that run: while the first two channels are alike, the
// second's is not even started (it takes over the first's state).
static int Running(const Session &s) {
    return s.twins ? Views - 1 : s.views;
}

void StartSession(Session &s, int recordings, FoundProgram found, void *ctx) {
    s.recordings = recordings;
    s.current = -1;
    s.hashed = recordings > 1;
    s.overflowed = false;
    s.merging.nkept = 0;
    s.merging.bytesused = s.merging.timesused = 0;
    s.found = found;
    s.ctx = ctx;
    for (int v = 0; v < Views; v++) s.view[v] = View{&s, v};
}

void StartCapture(Session &s, int rate, int channels) {
    s.current++;
    s.channels = channels;
    s.views = channels > 1 ? Views : 1;
    s.rate = rate;
    s.fed = 0;
    s.mix = ChannelMix();
    s.hash = SamplesHashStart(rate, channels);
    // A program waits for its other readings: those of the other views,
    // and of the other captures; one that finds no room among them is
    // handed on at once.
    const bool alone = s.recordings == 1 && s.views == 1;
    s.twins = s.views == Views;
    for (int v = 0; v < Running(s); v++) {
        if (alone)
            StartDecoder(s.dec[v], rate, s.out, s.found, s.ctx);
        else
            StartDecoder(s.dec[v], rate, s.out, Keep, &s.view[v]);
    }
}

void FeedCapture(Session &s, const float *frames, size_t n) {
    while (n > 0) {
        const size_t k = std::min(n, DriveFrames);
        const size_t values = k * size_t(s.channels);
        if (s.hashed) s.hash = HashSamples(s.hash, frames, values);
        if (s.channels == 1) {
            FeedDecoder(s.dec[0], frames, k);
        } else {
            MixFrames(s.mix, frames, k, s.channels, s.samples[0], s.samples[1], s.samples[2]);
            // Channels alike sample for sample need one decoder: the
            // second takes over the first's state where they part.
            if (s.twins && std::memcmp(s.samples[1], s.samples[2], k * sizeof(float)) != 0) {
                CopyDecoder(s.dec[2], s.dec[1]);
                s.dec[2].ctx = &s.view[2];
                s.twins = false;
            }
            for (int v = 0; v < Running(s); v++) FeedDecoder(s.dec[v], s.samples[v], k);
        }
        s.fed += double(k) / s.rate;
        frames += values;
        n -= k;
        // A lone capture's programs are handed on as the tape plays: each
        // once every view has done with it.
        bool open = false;
        for (int v = 0; v < Running(s); v++) open = open || ProgramOpen(s.dec[v]);
        if (s.recordings == 1 && !open && KeptReadings(s.merging) > 0 &&
            s.fed >= KeptUntil(s.merging) + SettleSeconds)
            MergeReadings(s.merging, s.found, s.ctx);
    }
}

void FinishCapture(Session &s) {
    for (int v = 0; v < Running(s); v++) FinishDecoder(s.dec[v]);
    if (s.hashed) CountOnce(s.merging, s.current, s.hash);
    if (s.recordings == 1 && KeptReadings(s.merging) > 0) MergeReadings(s.merging, s.found, s.ctx);
}

void FinishSession(Session &s) {
    if (KeptReadings(s.merging) > 0) MergeReadings(s.merging, s.found, s.ctx);
}

void MeasureLevel(Level &l, const float *x, size_t n) {
    float peak = l.peak;
    size_t clipped = 0;
    for (size_t i = 0; i < n; i++) {
        const float a = std::fabs(x[i]); // a NaN counts as nothing
        peak = a > peak ? a : peak;
        clipped += a >= FullScale;
    }
    l.peak = std::min(peak, MaxLevel);
    l.clipped += clipped;
    l.samples += n;
}

// A half-bit as the computer writes it (ms), and the edges of a leader a
// demodulator has followed before its speed is told.
constexpr double WrittenHalfMs = 0.75;
constexpr int HeardEdges = 32;

double LeaderSpeed(const Session &s) {
    for (int v = 0; v < Running(s); v++)
        for (const Demod &m : s.dec[v].demod)
            if (m.state == Leader && m.sync.count >= HeardEdges && m.clock.half > 0)
                return WrittenHalfMs / 1000 * s.dec[v].rate / m.clock.half;
    return 0;
}

bool Overflowed(const Session &s) {
    return s.overflowed;
}
