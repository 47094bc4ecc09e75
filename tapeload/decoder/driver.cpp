#include "driver.h"

#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef __EMSCRIPTEN__
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#define LANES 1
#endif

#ifdef MIKROSHA_V3
// The decoder's x86-64-v3 build (tapeload/CMakeLists.txt).
extern "C" void FeedDecoderV3(Decoder &d, const float *x, size_t n);
#endif

static void (*ChooseFeed())(Decoder &, const float *, size_t) {
#ifdef MIKROSHA_V3
    const char *base = getenv("TAPELOAD_BASELINE");
    if (!(base != nullptr && strcmp(base, "1") == 0) && __builtin_cpu_supports("x86-64-v3"))
        return FeedDecoderV3;
#endif
    return FeedDecoder;
}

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

// The check after each block, `fed` seconds into the capture: a lone
// capture's programs are handed on as the tape plays, each once every view
// has done with it (no program open).
static void CheckBlock(Session &s, bool open, double fed) {
    if (s.recordings == 1 && !open && KeptReadings(s.merging) > 0 &&
        fed >= KeptUntil(s.merging) + SettleSeconds)
        MergeReadings(s.merging, s.found, s.ctx);
}

// While a demodulator of `d` follows a leader, the deck's speed it implies.
static double ViewSpeed(const Decoder &d);

// Channels alike sample for sample need one decoder: whether the first
// two (`first`, `second`, `k` samples) part here, and where they do, the
// second's decoder taking over the first's state.
static bool Parted(const Session &s, const float *first, const float *second, size_t k) {
    return s.twins && std::memcmp(first, second, k * sizeof(float)) != 0;
}
static void TakeOver(Session &s) {
    CopyDecoder(s.dec[2], s.dec[1]);
    s.dec[2].ctx = &s.view[2];
    s.twins = false;
}

// The decoders that run: while the first two channels are alike, the
// second's is not even started (it takes over the first's state).
static int Running(const Session &s) {
    return s.twins ? Views - 1 : s.views;
}

// ---- The lanes. A session's threads are started once and never stopped,
// so that a program that exits mid-way (a failed write) leaves no thread
// to be joined. What they wait on is one set for every session, never
// destroyed; a wake reaches every waiter, and each looks at its own state.
#ifdef LANES
namespace {
struct Sync {
    std::mutex mu;
    std::condition_variable main, lane[Views];
};
} // namespace

static Sync &TheSync() {
    alignas(Sync) static unsigned char room[sizeof(Sync)];
    static Sync *sync = new (room) Sync;
    return *sync;
}

// Views running as block `b` was handed out.
static int RunningAt(const Lanes &l, size_t b) {
    return l.running[b % LaneBlocks];
}

// Every view that ran block `b` has decoded it.
static bool BlockDone(const Lanes &l, size_t b) {
    for (int u = 0; u < RunningAt(l, b); u++)
        if (l.done[u] <= b) return false;
    return true;
}

// Block `b`'s turn for view `v`: the views before it have decoded the
// block, the views after it the one before, and every block before it has
// been checked.
static bool TurnCame(const Lanes &l, int v, size_t b) {
    if (l.checked < b) return false;
    for (int u = 0; u < RunningAt(l, b); u++)
        if (u != v && l.done[u] < (u < v ? b + 1 : b)) return false;
    return true;
}

// A lane's view may take its next block.
static bool HasBlock(const Lanes &l, int v) {
    return l.done[v] < l.mixed && v < RunningAt(l, l.done[v]);
}

// Wakes the lanes waiting for their turn (or their program kept), and
// those asleep with at least `least` blocks to take. Lanes and the caller
// wake each other in batches of blocks: a block takes a few tens of
// microseconds, as much as a wake.
static void WakeLanes(Lanes &l, Sync &y, size_t least) {
    for (int u = 0; u < Views; u++)
        if (l.waits[u] || (l.idle[u] && HasBlock(l, u) && l.mixed - l.done[u] >= least))
            y.lane[u].notify_all();
}

// The blocks from the first unchecked one on that every view has decoded.
static size_t Ready(const Lanes &l) {
    size_t b = l.checked;
    while (b < l.mixed && BlockDone(l, b)) b++;
    return b - l.checked;
}

// After a lane's block: the caller wakes once half the ring can be
// checked, or all it handed out.
static void WakeMain(Lanes &l, Sync &y) {
    if (!l.mainwaits) return;
    const size_t ready = Ready(l);
    if (ready >= LaneBlocks / 2 || l.checked + ready == l.mixed) y.main.notify_all();
}

static void Lane(Session *ps, int v) {
    Session &s = *ps;
    Lanes &l = s.lanes;
    Sync &y = TheSync();
    std::unique_lock<std::mutex> lock(y.mu);
    for (;;) {
        if (!HasBlock(l, v)) {
            l.idle[v] = true;
            y.lane[v].wait(lock);
            l.idle[v] = false;
            continue;
        }
        const size_t b = l.done[v], slot = b % LaneBlocks;
        lock.unlock();
        s.feed(s.dec[v], l.in[slot][v], l.frames[slot]);
        const bool open = ProgramOpen(s.dec[v]);
        const double speed = ViewSpeed(s.dec[v]);
        lock.lock();
        l.open[v][slot] = open;
        l.speed[v] = speed;
        l.done[v] = b + 1;
        WakeMain(l, y);
        for (int u = 0; u < Views; u++)
            if (l.waits[u]) y.lane[u].notify_all();
    }
}

// Before a view uses the handout or hands a program on: waits for its turn.
static void Turn(void *ctx) {
    const View &v = *static_cast<const View *>(ctx);
    Lanes &l = v.session->lanes;
    if (!l.on) return; // the decoders finish on the caller's thread
    Sync &y = TheSync();
    std::unique_lock<std::mutex> lock(y.mu);
    const size_t b = l.done[v.index];
    while (!TurnCame(l, v.index, b)) {
        // What it waits for comes now: the blocks before it checked, the
        // other views' blocks taken.
        l.waits[v.index] = true;
        if (l.mainwaits) y.main.notify_all();
        WakeLanes(l, y, 1);
        y.lane[v.index].wait(lock);
        l.waits[v.index] = false;
    }
}

// A lane's program: kept by the caller's thread, the lane waiting.
static void KeepFromLane(void *ctx, const Program &p) {
    const View &v = *static_cast<const View *>(ctx);
    Lanes &l = v.session->lanes;
    if (!l.on) return Keep(ctx, p);
    Sync &y = TheSync();
    std::unique_lock<std::mutex> lock(y.mu);
    l.asking = v.index;
    l.asked = &p;
    if (l.mainwaits) y.main.notify_all();
    while (l.asking == v.index) {
        l.waits[v.index] = true;
        y.lane[v.index].wait(lock);
        l.waits[v.index] = false;
    }
}

// What the caller's thread does for the lanes: keeps the program a lane
// hands on, and checks each block every view has decoded, in order.
static void Serve(Session &s, std::unique_lock<std::mutex> &lock) {
    Lanes &l = s.lanes;
    Sync &y = TheSync();
    for (;;) {
        if (l.asking >= 0) {
            const int v = l.asking;
            lock.unlock();
            Keep(&s.view[v], *l.asked);
            lock.lock();
            l.asking = -1;
            y.lane[v].notify_all();
        } else if (l.checked < l.mixed && BlockDone(l, l.checked)) {
            const size_t b = l.checked, slot = b % LaneBlocks;
            bool open = false;
            for (int u = 0; u < RunningAt(l, b); u++) open = open || l.open[u][slot];
            const double fed = l.fedat[slot];
            lock.unlock();
            CheckBlock(s, open, fed);
            lock.lock();
            l.checked = b + 1;
            WakeLanes(l, y, LaneBlocks / 2);
        } else {
            return;
        }
    }
}

// Serves the lanes until `until` holds.
template <typename Until>
static void ServeUntil(Session &s, std::unique_lock<std::mutex> &lock, Until until) {
    Lanes &l = s.lanes;
    Sync &y = TheSync();
    for (;;) {
        Serve(s, lock);
        if (until()) return;
        WakeLanes(l, y, 1);
        l.mainwaits = true;
        y.main.wait(lock);
        l.mainwaits = false;
    }
}

// A thread the system would not start (a limit on processes) leaves the
// program on one thread for good: lanes started before it idle, and none
// is started again beside them.
static bool nolanes;

static void StartLanes(Session &s) {
    Lanes &l = s.lanes;
    Sync &y = TheSync();
    std::unique_lock<std::mutex> lock(y.mu);
    l.mixed = l.checked = 0;
    for (int v = 0; v < Views; v++) l.done[v] = 0;
    l.asking = -1;
    l.mainwaits = false;
    if (!l.started) {
        try {
            for (int v = 0; v < Views; v++) {
                l.idle[v] = l.waits[v] = false;
                std::thread(Lane, &s, v).detach();
            }
        } catch (const std::system_error &) {
            nolanes = true;
            l.allowed = l.on = false;
            return;
        }
        l.started = true;
    }
    for (int v = 0; v < Running(s); v++) {
        s.dec[v].found = KeepFromLane;
        s.dec[v].turn = Turn;
    }
}

// The lanes' part of FeedCapture: each block mixed into the ring, handed
// out, and served.
static void FeedLanes(Session &s, const float *frames, size_t n) {
    Lanes &l = s.lanes;
    Sync &y = TheSync();
    std::unique_lock<std::mutex> lock(y.mu);
    while (n > 0) {
        const size_t k = std::min(n, DriveFrames);
        const size_t values = k * size_t(s.channels);
        // A slot is free once every view has decoded its block and the
        // block has been checked.
        ServeUntil(s, lock, [&]() { return l.mixed < l.checked + LaneBlocks; });
        const size_t slot = l.mixed % LaneBlocks;
        lock.unlock();
        if (s.hashed) s.hash = HashSamples(s.hash, frames, values);
        MixFrames(s.mix, frames, k, s.channels, l.in[slot][0], l.in[slot][1], l.in[slot][2]);
        lock.lock();
        if (Parted(s, l.in[slot][1], l.in[slot][2], k)) {
            // The first channel's decoder as it stands after the blocks
            // before this one.
            const size_t b = l.mixed;
            ServeUntil(s, lock, [&]() { return l.done[1] >= b; });
            TakeOver(s);
            l.done[2] = b;
        }
        s.fed += double(k) / s.rate;
        l.frames[slot] = k;
        l.fedat[slot] = s.fed;
        l.running[slot] = Running(s);
        l.mixed++;
        WakeLanes(l, y, LaneBlocks / 2);
        Serve(s, lock);
        frames += values;
        n -= k;
    }
}

// Every block handed out decoded and checked; the lanes idle.
static void DrainLanes(Session &s) {
    Lanes &l = s.lanes;
    Sync &y = TheSync();
    std::unique_lock<std::mutex> lock(y.mu);
    ServeUntil(s, lock, [&]() { return l.checked == l.mixed; });
    l.on = false;
}

static double LaneSpeed(const Session &s) {
    const Lanes &l = s.lanes;
    std::unique_lock<std::mutex> lock(TheSync().mu);
    for (int v = 0; v < Running(s); v++)
        if (l.speed[v] > 0) return l.speed[v];
    return 0;
}

static bool LanesAllowed() {
    if (nolanes) return false;
    const char *one = getenv("TAPELOAD_THREADS");
    if (one != nullptr && strcmp(one, "1") == 0) return false;
    return std::thread::hardware_concurrency() > 1;
}
#else
static void StartLanes(Session &) {}
static void FeedLanes(Session &, const float *, size_t) {}
static void DrainLanes(Session &) {}
static double LaneSpeed(const Session &) {
    return 0;
}
static bool LanesAllowed() {
    return false;
}
#endif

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
    s.lanes.allowed = LanesAllowed();
    s.lanes.on = false;
    s.feed = ChooseFeed();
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
    s.lanes.on = s.lanes.allowed && s.views > 1;
    if (s.lanes.on) StartLanes(s);
}

void FeedCapture(Session &s, const float *frames, size_t n) {
    if (s.lanes.on) return FeedLanes(s, frames, n);
    while (n > 0) {
        const size_t k = std::min(n, DriveFrames);
        const size_t values = k * size_t(s.channels);
        if (s.hashed) s.hash = HashSamples(s.hash, frames, values);
        if (s.channels == 1) {
            s.feed(s.dec[0], frames, k);
        } else {
            MixFrames(s.mix, frames, k, s.channels, s.samples[0], s.samples[1], s.samples[2]);
            if (Parted(s, s.samples[1], s.samples[2], k)) TakeOver(s);
            for (int v = 0; v < Running(s); v++) s.feed(s.dec[v], s.samples[v], k);
        }
        s.fed += double(k) / s.rate;
        frames += values;
        n -= k;
        bool open = false;
        for (int v = 0; v < Running(s); v++) open = open || ProgramOpen(s.dec[v]);
        CheckBlock(s, open, s.fed);
    }
}

void FinishCapture(Session &s) {
    if (s.lanes.on) DrainLanes(s);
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

static double ViewSpeed(const Decoder &d) {
    for (const Demod &m : d.demod)
        if (m.state == Leader && m.sync.count >= HeardEdges && m.clock.half > 0)
            return WrittenHalfMs / 1000 * d.rate / m.clock.half;
    return 0;
}

double LeaderSpeed(const Session &s) {
    if (s.lanes.on) return LaneSpeed(s);
    for (int v = 0; v < Running(s); v++)
        if (const double speed = ViewSpeed(s.dec[v])) return speed;
    return 0;
}

bool Overflowed(const Session &s) {
    return s.overflowed;
}
