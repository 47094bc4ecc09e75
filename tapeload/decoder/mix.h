// The channels of a recording as the decoders take them: their mix, and
// the first two alone.
#pragma once

#include <cstddef>

// Smoothed power of the sum and of the difference, and which one is used.
struct ChannelMix {
    double sump, diffp;
    bool usediff;
};

// Mixes `frames` interleaved frames of `channels` channels (more than one)
// into one sample each in `out`: the channels summed, or their difference
// when that carries more (two channels of opposite polarity would cancel
// in the sum); the first two channels alone go to `first` and `second`.
void MixFrames(ChannelMix &m, const float *block, size_t frames, int channels, float *out,
               float *first, float *second);
