// Feeds the tape decoder arbitrary sample streams: the first bytes choose
// the sample rate and the channel count, the rest are 16-bit samples,
// summed into one. Every program it reports must hold together
// (program_check.h).

#include <cstdint>

#include "decoder.h"
#include "program_check.h"

static Decoder dec;
static Handout out;

static void Check(void *, const Program &p) {
    CheckProgram(p);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int Rates[8] = {8000, 11025, 22050, 44100, 48000, 96000, 8000, 192000};
    if (size < 2) return 0;
    const int rate = Rates[data[0] & 7], channels = 1 + (data[1] & 3);
    data += 2;
    size -= 2;
    StartDecoder(dec, rate, out, Check, nullptr);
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
