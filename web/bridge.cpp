// The page's way into the programs' own code: captures are fed to the
// same decoders and merged as tapeload merges them, images are encoded by
// sonotape's encoder and WAV writer and checked by tapesum's reader. The
// page hands its data through the fixed buffers below.

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "encoder.h"
#include "image.h"
#include "merge.h"
#include "report.h"
#include "stages.h"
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
// each bit's weight as read (before any mend), its report entry, and the
// weak places the entry names.
struct Found {
    size_t at, len;
    Program read; // as handed on, but for what it points at
    char entry[ReportLen];
    int weak;
    size_t weakbyte[MaxPlaces];
    double weakat[MaxPlaces];
};
static Found found[MaxPrograms];
static int nfound;
static uint8_t images[ImageStore];
static float times[ImageStore + MaxPrograms];
static uint8_t weights[ImageStore * 8];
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
    for (size_t j = 0; j < p.len * 8; j++) weights[f.at * 8 + j] = WeightOf(p.wrong[j]);
    f.read = p;
    f.read.bytes = nullptr;
    f.read.wrong = nullptr;
    f.read.byteat = nullptr;
    FormatEntry(p, session.recordings > 1, false, f.entry);
    bool more;
    f.weak = NamedPlaces(p, f.weakbyte, f.weakat, more);
}

extern "C" {

// A new run over `n` captures of one tape.
EMSCRIPTEN_KEEPALIVE void TapeBegin(int n) {
    StartSession(session, n, Take, nullptr);
    nfound = 0;
    dropped = 0;
    imagesused = 0;
}

static int channels;
static Level level; // of what was fed since the status was last taken
static Level whole; // of the capture up to the status last taken

// The next capture: its rate and channels. Returns 0 when it cannot be
// read (a rate below 8000 Hz, too many channels).
EMSCRIPTEN_KEEPALIVE int TapeStart(int rate, int nchannels) {
    if (rate < 8000 || nchannels < 1 || nchannels > MaxChannels) return 0;
    StartCapture(session, rate, nchannels);
    channels = nchannels;
    level = Level();
    whole = Level();
    return 1;
}

// Where the page puts up to BlockFrames interleaved frames.
EMSCRIPTEN_KEEPALIVE float *TapeInput() {
    return input;
}

EMSCRIPTEN_KEEPALIVE void TapeFeed(int frames) {
    const size_t n = size_t(std::clamp(frames, 0, BlockFrames));
    MeasureLevel(level, input, n * size_t(channels));
    FeedCapture(session, input, n);
}

// While a capture is read live: tapeload's status line for it (the level
// since the last call), and its figures for the page's meter: the peak
// (dBFS), the share of samples at full scale (%) and the deck's speed
// while a leader is followed (0: none).
static char statusline[StatusLen];
static double figures[3];
EMSCRIPTEN_KEEPALIVE const double *TapeStatus(int programs) {
    const double speed = LeaderSpeed(session);
    FormatStatus(session.fed, level, speed, unsigned(programs), statusline);
    figures[0] = 20 * std::log10(double(level.peak));
    figures[1] = level.samples > 0 ? 100.0 * double(level.clipped) / double(level.samples) : 0;
    figures[2] = speed;
    whole.peak = std::max(whole.peak, level.peak);
    whole.clipped += level.clipped;
    whole.samples += level.samples;
    level = Level();
    return figures;
}

// The level of the whole capture up to the status last taken, for its
// summary after it ends: the peak (dBFS), the share of samples at full
// scale (%) and the time they make at the capture's rate (s).
static double wholefigures[3];
EMSCRIPTEN_KEEPALIVE const double *TapeWholeLevel(int rate) {
    wholefigures[0] = 20 * std::log10(double(whole.peak));
    wholefigures[1] = whole.samples > 0 ? 100.0 * double(whole.clipped) / double(whole.samples) : 0;
    wholefigures[2] = rate > 0 && channels > 0 ? double(whole.clipped) / channels / rate : 0;
    return wholefigures;
}
EMSCRIPTEN_KEEPALIVE const char *TapeStatusText() {
    return statusline;
}

EMSCRIPTEN_KEEPALIVE void TapeFinish() {
    FinishCapture(session);
}

// After the last capture: the programs found, in the tape's order.
EMSCRIPTEN_KEEPALIVE int TapeEnd() {
    FinishSession(session);
    return nfound;
}

// The programs found so far: while a capture is read live, those the
// driver has handed on as the tape plays.
EMSCRIPTEN_KEEPALIVE int TapeFound() {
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
    return found[k].read.from;
}
EMSCRIPTEN_KEEPALIVE double TapeTo(int k) {
    return found[k].read.to;
}
EMSCRIPTEN_KEEPALIVE int TapeDamaged(int k) {
    return Damaged(found[k].read);
}
// The capture (from 0) whose times the k-th image has: the one its wave
// is shown from.
EMSCRIPTEN_KEEPALIVE int TapeRecording(int k) {
    return found[k].read.recording;
}
// The bytes its addresses call for.
EMSCRIPTEN_KEEPALIVE int TapeTotal(int k) {
    return int(found[k].read.total);
}
// Where each byte of the k-th image begins (s), and where its last ends.
EMSCRIPTEN_KEEPALIVE const float *TapeTimes(int k) {
    return times + found[k].at + size_t(k);
}
EMSCRIPTEN_KEEPALIVE int TapeWeak(int k) {
    return found[k].weak;
}
EMSCRIPTEN_KEEPALIVE int TapeWeakByte(int k, int i) {
    return int(found[k].weakbyte[i]);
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

// Repair by hand: the k-th image edited into the `len` bytes given is
// judged by tapesum's rule alone (its entry says it was edited, its weak
// places stay), and where its checksum is wrong, each checksum bit off
// has its suspects: the bits it sums, likeliest wrong first, by the
// decoder's own chances. A bit the user changed is the user's decision:
// taken as right and never a suspect. One the decoder mended and the user
// left is wrong with the chance that it was read right.
constexpr int Suspects = 5;    // named for each checksum bit off
constexpr int Candidates = 16; // looked at for them, the user's bits among them
static char judged[ReportLen];
static int suspectsum[16 * Suspects];
static size_t suspectbit[16 * Suspects];
static double suspectchance[16 * Suspects];
static float chance[MaxImage * 8];
static int offbits;      // checksum bits off
static double mendwrong; // the chance that the decoder's mend of them is wrong

EMSCRIPTEN_KEEPALIVE int TapeJudge(int k, int len) {
    judged[0] = 0;
    offbits = 0;
    mendwrong = 1;
    if (k < 0 || k >= nfound) return 0;
    const Found &f = found[k];
    len = std::clamp(len, 0, int(f.len));
    Program p = f.read;
    p.bytes = given;
    p.len = size_t(len);
    p.total = len >= 4 ? ImageTotal(given) : 4;
    p.doubt = false;
    p.mends = 0;
    p.turned = 0;
    const unsigned *c = TapeCheck(len);
    p.whole = c != nullptr && !c[4] && p.total <= p.len;
    p.good = p.whole && c[2] == c[3];
    if (p.whole) {
        p.actcs = c[2];
        p.chksum = c[3];
    }
    FormatEntry(p, session.recordings > 1, true, judged);
    if (!p.whole || p.good) return 0;
    const uint8_t *read = images + f.at;
    for (size_t j = 0; j < p.total * 8; j++) {
        const double q = ChanceOf(weights[f.at * 8 + j]);
        size_t m = 0;
        while (m < size_t(f.read.mends) && f.read.mendbit[m] != j) m++;
        const bool mended = m < size_t(f.read.mends);
        if (ImageBit(read, j) != ImageBit(given, j))
            chance[j] = 0;
        else
            chance[j] = float(mended ? 1 - q : q);
    }
    int n = 0;
    const unsigned syndrome = p.actcs ^ p.chksum;
    size_t bits[Candidates];
    double chances[Candidates];
    for (int bit = 15; bit >= 0; bit--) {
        if (!(syndrome >> bit & 1)) continue;
        const int got = ClassSuspects(chance, p.total, syndrome, bit, bits, chances, Candidates);
        for (int i = 0, kept = 0; i < got && kept < Suspects; i++) {
            if (ImageBit(read, bits[i]) != ImageBit(given, bits[i])) continue;
            suspectsum[n] = bit;
            suspectbit[n] = bits[i];
            suspectchance[n] = chances[i];
            n++;
            kept++;
        }
    }
    offbits = Ones(syndrome);
    size_t flips[MaxMends];
    mendwrong = 1 - MendChance(chance, p.total, syndrome, flips);
    return n;
}

// Why the decoder would not mend the image judged: how many checksum bits
// are off (it mends at most MaxMends), and the chance that flipping the
// likeliest bit of each group would leave it wrong (it mends only where
// that is at most 1 - MendSure).
EMSCRIPTEN_KEEPALIVE int TapeOffBits() {
    return offbits;
}
EMSCRIPTEN_KEEPALIVE int TapeMostMends() {
    return MaxMends;
}
EMSCRIPTEN_KEEPALIVE double TapeMendWrong() {
    return mendwrong;
}
EMSCRIPTEN_KEEPALIVE double TapeMendLimit() {
    return 1 - MendSure;
}

// A chance as the report writes it, for the page's own texts.
static char chancetext[ChanceLen];
EMSCRIPTEN_KEEPALIVE const char *TapeChanceText(double risk) {
    FormatChance(risk, chancetext);
    return chancetext;
}

// A time and an image's byte as the report writes them, for the page's
// own texts.
static char text[TimeLen > WhereLen ? TimeLen : WhereLen];
EMSCRIPTEN_KEEPALIVE const char *TapeTimeText(double sec) {
    FormatTime(sec, text);
    return text;
}
EMSCRIPTEN_KEEPALIVE const char *TapeWhereText(unsigned strt, int total, int byte) {
    FormatWhere(size_t(byte), strt, size_t(total), text);
    return text;
}

EMSCRIPTEN_KEEPALIVE const char *TapeJudged() {
    return judged;
}
// The i-th suspect: the checksum bit it is named for, the image's bit
// (first bit first) and its chance of being wrong.
EMSCRIPTEN_KEEPALIVE int TapeSuspectSum(int i) {
    return suspectsum[i];
}
EMSCRIPTEN_KEEPALIVE int TapeSuspectBit(int i) {
    return int(suspectbit[i]);
}
EMSCRIPTEN_KEEPALIVE double TapeSuspectChance(int i) {
    return suspectchance[i];
}
}
