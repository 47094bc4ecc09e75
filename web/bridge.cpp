// The page's way into the programs' own code: captures are fed to the
// same decoders and merged as tapeload merges them, images are encoded by
// sonotape's encoder and WAV writer and checked by tapesum's reader. The
// page hands its data through the fixed buffers below.

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "encoder.h"
#include "image.h"
#include "report.h"
#include "wav.h"

constexpr int BlockFrames = 4096;
constexpr int MaxChannels = 32; // the page's audio has at most this many
constexpr int MaxPrograms = 4096;
constexpr size_t ImageStore = size_t(8) << 20;

static Session session;
static float input[BlockFrames * MaxChannels];
constexpr size_t MaxGiven = size_t(1) << 20;
static uint8_t given[MaxGiven]; // an image to encode or check

// What was found, in order: each image's bytes, where each byte begins,
// its report entry, and the bytes its weak places fall in (those the
// verdict rests on first).
constexpr int MaxWeak = MaxMends + MaxPlaces;
struct Found {
    size_t at, len;
    double from, to;
    bool damaged;
    char entry[ReportLen];
    int weak;
    int weakbyte[MaxWeak];
    double weakat[MaxWeak];
};
static Found found[MaxPrograms];
static int nfound;
static uint8_t images[ImageStore];
static float times[ImageStore + MaxPrograms];
static size_t imagesused;

static int dropped; // programs beyond the page's room, which it says

static void Take(void *, const Program &p) {
    if (nfound == MaxPrograms || ImageStore - imagesused < p.len) {
        dropped++;
        return;
    }
    Found &f = found[nfound++];
    f.at = imagesused;
    f.len = p.len;
    std::copy(p.bytes, p.bytes + p.len, images + imagesused);
    imagesused += p.len;
    for (size_t i = 0; i <= p.len; i++) times[f.at + size_t(nfound - 1) + i] = p.byteat[i];
    f.from = p.from;
    f.to = p.to;
    f.damaged = Damaged(p);
    FormatEntry(p, session.recordings > 1, f.entry);
    f.weak = 0;
    for (int i = 0; i < p.marks; i++) {
        f.weakbyte[f.weak] = int(p.markbyte[i]);
        f.weakat[f.weak++] = p.markat[i];
    }
    for (int i = 0; i < std::min(p.places, MaxPlaces); i++) {
        f.weakbyte[f.weak] = int(p.placebyte[i]);
        f.weakat[f.weak++] = p.place[i];
    }
}

extern "C" {

// A new run over `n` captures of one tape.
EMSCRIPTEN_KEEPALIVE void TapeBegin(int n) {
    StartSession(session, n, Take, nullptr);
    nfound = 0;
    dropped = 0;
    imagesused = 0;
}

// The next capture: its rate and channels. Returns 0 when it cannot be
// read (a rate below 8000 Hz, too many channels).
EMSCRIPTEN_KEEPALIVE int TapeStart(int rate, int nchannels) {
    if (rate < 8000 || nchannels < 1 || nchannels > MaxChannels) return 0;
    StartCapture(session, rate, nchannels);
    return 1;
}

// Where the page puts up to BlockFrames interleaved frames.
EMSCRIPTEN_KEEPALIVE float *TapeInput() {
    return input;
}

EMSCRIPTEN_KEEPALIVE void TapeFeed(int frames) {
    FeedCapture(session, input, size_t(std::clamp(frames, 0, BlockFrames)));
}

EMSCRIPTEN_KEEPALIVE void TapeFinish() {
    FinishCapture(session);
}

// After the last capture: the programs found, in the tape's order.
EMSCRIPTEN_KEEPALIVE int TapeEnd() {
    FinishSession(session);
    return nfound;
}

EMSCRIPTEN_KEEPALIVE int TapeDropped() {
    return dropped;
}

// The merging store filled up: what it held was merged there and then.
EMSCRIPTEN_KEEPALIVE int TapeUnmerged() {
    return Overflowed(session);
}

EMSCRIPTEN_KEEPALIVE const uint8_t *TapeImage(int k) {
    return images + found[k].at;
}
EMSCRIPTEN_KEEPALIVE int TapeImageLen(int k) {
    return int(found[k].len);
}
EMSCRIPTEN_KEEPALIVE const char *TapeEntry(int k) {
    return found[k].entry;
}
EMSCRIPTEN_KEEPALIVE double TapeFrom(int k) {
    return found[k].from;
}
EMSCRIPTEN_KEEPALIVE double TapeTo(int k) {
    return found[k].to;
}
EMSCRIPTEN_KEEPALIVE int TapeDamaged(int k) {
    return found[k].damaged;
}
// Where each byte of the k-th image begins (s), and where its last ends.
EMSCRIPTEN_KEEPALIVE const float *TapeTimes(int k) {
    return times + found[k].at + size_t(k);
}
EMSCRIPTEN_KEEPALIVE int TapeWeak(int k) {
    return found[k].weak;
}
EMSCRIPTEN_KEEPALIVE int TapeWeakByte(int k, int i) {
    return found[k].weakbyte[i];
}
EMSCRIPTEN_KEEPALIVE double TapeWeakAt(int k, int i) {
    return found[k].weakat[i];
}

// The buffer for an image the page encodes or checks.
EMSCRIPTEN_KEEPALIVE uint8_t *TapeGiven() {
    return given;
}

// The recording sonotape makes of the `len` bytes given, as the file
// /recording.wav; its size, or 0 when it could not be written.
EMSCRIPTEN_KEEPALIVE int TapeEncode(int len) {
    dest = fopen("/recording.wav", "wb+");
    if (dest == nullptr) return 0;
    uint8_t curlev, curamp;
    bool ok = StartRecording(curlev, curamp);
    for (int i = 0; i < len; i++) EncodeByte(given[i], curlev, curamp);
    ok = FinishRecording(curlev, curamp) && ok && !ferror(dest);
    const long size = ftell(dest);
    ok = fclose(dest) == 0 && ok;
    return ok ? int(size) : 0;
}

// What tapesum reports of the `len` bytes given: start, end, the computed
// and the stored checksum, and whether the image ended too early; and the
// checksum's finding in tapesum's words (TapeCheckText).
static unsigned check[5];
static char checktext[32];
EMSCRIPTEN_KEEPALIVE const unsigned *TapeCheck(int len) {
    src = fmemopen(given, size_t(len), "rb");
    if (src == nullptr) return nullptr;
    ReadAddresses();
    const bool whole = SumBlock();
    if (whole) ReadChecksum();
    check[0] = strt;
    check[1] = wrd;
    check[2] = actcs;
    check[3] = chksum;
    check[4] = !whole;
    if (!whole)
        snprintf(checktext, sizeof checktext, "%s", EarlyEnd);
    else if (actcs == chksum)
        snprintf(checktext, sizeof checktext, "%X", unsigned(actcs));
    else
        snprintf(checktext, sizeof checktext, "%X%s %X", unsigned(actcs), Differs,
                 unsigned(chksum));
    fclose(src);
    return check;
}

EMSCRIPTEN_KEEPALIVE const char *TapeCheckText() {
    return checktext;
}
}
