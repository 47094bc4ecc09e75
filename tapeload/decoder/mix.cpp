#include "mix.h"

void MixFrames(ChannelMix &m, const float *block, size_t frames, int channels, float *out,
               float *first, float *second) {
    double ps = 0, pd = 0;
    for (size_t i = 0; i < frames; i++) {
        const float *fr = block + i * size_t(channels);
        float rest = 0;
        for (int c = 1; c < channels; c++) rest += fr[c];
        out[i] = fr[0] + rest;
        const float dif = fr[0] - rest;
        ps += double(out[i]) * out[i];
        pd += double(dif) * dif;
        first[i] = fr[0];
        second[i] = fr[1];
    }
    // The choice changes only when the other clearly carries more, so a
    // program is not read half in one polarity and half in the other.
    m.sump = 0.9 * m.sump + ps;
    m.diffp = 0.9 * m.diffp + pd;
    if (!m.usediff && m.diffp > 4 * m.sump) m.usediff = true;
    if (m.usediff && m.sump > 4 * m.diffp) m.usediff = false;
    if (m.usediff)
        for (size_t i = 0; i < frames; i++) out[i] = 2 * block[i * size_t(channels)] - out[i];
}
