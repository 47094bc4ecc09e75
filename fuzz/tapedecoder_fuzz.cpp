// Feeds the tape decoder arbitrary sample streams: the first bytes choose
// the sample rate and the channel count, the rest are 16-bit samples,
// summed into one. Every program it reports must
// hold together, and one it calls good (also doubtful or mended) must pass
// the image layout's checksum rule as computed here on its own; a mend
// flips at most as many bits as the checksum has wrong, each within the
// image, and a doubt or a mend is only ever of a good image.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "decoder.h"

static Decoder dec;

static void Check(const Program &p) {
    if (p.len < 4 || p.len > MaxImage) abort();
    const unsigned strt = p.bytes[0] << 8 | p.bytes[1], end = p.bytes[2] << 8 | p.bytes[3];
    const size_t n = (end - strt + 1) & 0xFFFF;
    if (p.total != n + 6 || p.len > p.total || p.whole != (p.len == p.total)) abort();
    if (!(p.from >= 0) || !(p.to >= 0) || !std::isfinite(p.from) || !std::isfinite(p.to)) abort();
    if (p.places < 0) abort();
    if (p.mends < 0 || p.mends > MaxMends || ((p.doubt || p.mends > 0) && !p.good)) abort();
    if (p.doubt && p.mends > 0) abort();
    if (p.marks < p.mends || p.marks > MaxMends || (p.marks > p.mends && !p.doubt)) abort();
    for (int k = 0; k < p.marks; k++)
        if (p.markbyte[k] >= p.total || !std::isfinite(p.markat[k]) || p.markat[k] < p.from ||
            p.markat[k] > p.to + 1)
            abort();
    if (p.good) {
        if (!p.whole) abort();
        unsigned even = 0, odd = 0;
        for (size_t i = 0; i < n; i++) {
            if (i % 2 == 0)
                even ^= p.bytes[4 + i];
            else
                odd ^= p.bytes[4 + i];
        }
        if (p.bytes[4 + n] != odd || p.bytes[5 + n] != even) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int Rates[8] = {8000, 11025, 22050, 44100, 48000, 96000, 8000, 192000};
    if (size < 2) return 0;
    const int rate = Rates[data[0] & 7], channels = 1 + (data[1] & 3);
    data += 2;
    size -= 2;
    StartDecoder(dec, rate, Check);
    float block[1024];
    size_t fill = 0;
    const size_t frame = 2 * size_t(channels);
    for (size_t at = 0; at + frame <= size; at += frame) {
        float sum = 0;
        for (int c = 0; c < channels; c++)
            sum += float(int16_t(data[at + 2 * c] | data[at + 2 * c + 1] << 8)) / 32768;
        block[fill++] = sum;
        if (fill == 1024) {
            FeedDecoder(dec, block, fill);
            fill = 0;
        }
    }
    FeedDecoder(dec, block, fill);
    FinishDecoder(dec);
    return 0;
}
