// Recordings as the tests make them: sonotape's signal of an image, and
// what a tape, a deck and a sound card do to it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "tape_signal.h"

// The 8 kHz recording sonotape makes of `image`, as samples around 0
// (its 8-bit samples, as a reader takes them).
inline std::vector<float> SignalOf(const std::vector<uint8_t> &image) {
    const std::vector<uint8_t> wav = ExpectedSignal(TapeBytes(image));
    std::vector<float> x(wav.size());
    for (size_t i = 0; i < wav.size(); i++) x[i] = (float(wav[i]) - 128) / 128;
    return x;
}

// The level of that signal: its power is this squared.
constexpr float SignalLevel = 100.0f / 128;

inline std::vector<float> Joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline std::vector<float> Silence(double seconds, int rate) {
    return std::vector<float>(size_t(seconds * rate), 0.0f);
}

// White noise of deviation `sd`.
inline std::vector<float> Hiss(double seconds, int rate, float sd, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0, sd);
    std::vector<float> x(size_t(seconds * rate));
    for (float &v : x) v = g(gen);
    return x;
}

// `x` under white noise `db` below the signal's power.
inline std::vector<float> UnderHiss(std::vector<float> x, double db, uint32_t seed) {
    std::mt19937 gen{seed};
    std::normal_distribution<float> hiss(0, float(SignalLevel * std::pow(10.0, -db / 20)));
    for (float &v : x) v += hiss(gen);
    return x;
}

// `x` (8 kHz) played with wow of 3 % at 0.5 Hz and flutter of `flutter`
// at 10 Hz: each sample read where the momentary speed has taken the tape.
inline std::vector<float> Fluttered(const std::vector<float> &x, double flutter) {
    std::vector<float> y;
    for (double pos = 0, t = 0; pos + 1 < double(x.size()); t += 1.0 / 8000) {
        const size_t i = size_t(pos);
        const double f = pos - double(i);
        y.push_back(float(x[i] * (1 - f) + x[i + 1] * f));
        pos += 1 + 0.03 * std::sin(2 * M_PI * 0.5 * t) + flutter * std::sin(2 * M_PI * 10 * t);
    }
    return y;
}

// The signal as a sound card at another rate hears it.
inline std::vector<float> Resampled(const std::vector<float> &x, int from, int to) {
    std::vector<float> y;
    for (double pos = 0; pos + 1 < double(x.size()); pos += double(from) / to) {
        const size_t i = size_t(pos);
        const double f = pos - double(i);
        y.push_back(float(x[i] * (1 - f) + x[i + 1] * f));
    }
    return y;
}

// A deck's playback chain at `rate`: a one-pole high-pass at `low` Hz (the
// head differentiates), two one-pole low-passes at `high` Hz.
inline std::vector<float> Played(std::vector<float> x, int rate, double low, double high) {
    const double dt = 1.0 / rate, rh = 1 / (2 * M_PI * low), rl = 1 / (2 * M_PI * high);
    const double a = rh / (rh + dt), b = dt / (rl + dt);
    double last = 0, hp = 0, l1 = 0, l2 = 0;
    for (float &v : x) {
        hp = a * (hp + v - last);
        last = v;
        l1 += (hp - l1) * b;
        l2 += (l1 - l2) * b;
        v = float(l2);
    }
    return x;
}

// `x` with its positive half clipped at `part` of its peak: one side of a
// path ran out of room.
inline std::vector<float> ClippedAbove(std::vector<float> x, double part) {
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    for (float &v : x) v = std::min(v, float(part * peak));
    return x;
}
