// Degrades a recording the way a worn cassette and a deck do, for the
// decoder's harness (sox does the filters, rates and codecs):
//   degrade in.wav out.wav noise <snr dB> <seed>
//       white Gaussian noise at that ratio to the signal's power over the
//       recording's whole band
//   degrade in.wav out.wav wow <wow %> <wow Hz> <flutter %> <flutter Hz>
//       the deck's speed wanders by both sines at once
//   degrade in.wav out.wav dropout <at s> <ms> <dB> <hiss snr dB> <seed>
//       the level falls by dB for ms at the given time, over a steady hiss
//   degrade in.wav out.wav pop <at s> <samples> <dB>
//       the level falls by dB, and that many samples from the given time
//       are full scale: a pop in a quiet capture
//   degrade in.wav out.wav echo <gain> <us> <snr dB> <seed>
//       the signal plus itself times gain, that many microseconds late
//       (a head's second gap, a bad azimuth), then white noise
//   degrade in.wav out.wav wild <count> <seed>
//       that many samples, at random, become what no sound card makes:
//       not a number, infinite, or far beyond full scale
//   degrade in.wav out.wav stereo <gain> <us> <snr dB> <seed>
//       two channels: the signal, and it times gain that late, each with
//       its own noise at that ratio to the signal's power
//   degrade in.wav out.wav step <times> <snr dB> <seed>
//       once a second, at a random moment, the level jumps by that many
//       times the signal's peak and stays (a deck switched, a cable
//       touched), away from its rest and back; white noise at that ratio
//   degrade in.wav out.wav click <times> <snr dB> <seed>
//       once a second, at a random moment, a click of 0.05 to 1 ms at that
//       many times the signal's peak, either sign; white noise at that ratio
//   degrade in.wav out.wav hum <Hz> <dB> <snr dB> <seed>
//       mains hum: that frequency and its next four harmonics (each as
//       strong as the fundamental over its number, random phases), at dB
//       to the signal's power; white noise at that ratio
//   degrade in.wav out.wav asym <part> <snr dB> <seed>
//       white noise at that ratio, then the positive half clipped at that
//       part of the peak (the negative half as it was)
//   degrade in.wav out.wav print <s> <dB> <snr dB> <seed>
//       print-through: the recording that many seconds late, and itself
//       at dB below as it was (the next layer's copy, that much early);
//       white noise at that ratio to the signal's power
// Steps, clicks and hum scale the whole down, so that it stays within
// full scale.
// The output is a float WAV at the input's rate, one channel but for
// stereo.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

static std::vector<float> Load(const char *path, int &rate) {
    SF_INFO info = {};
    SNDFILE *sf = sf_open(path, SFM_READ, &info);
    if (sf == nullptr) {
        fprintf(stderr, "degrade: %s: %s\n", path, sf_strerror(nullptr));
        exit(1);
    }
    std::vector<float> all(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(sf, all.data(), info.frames);
    sf_close(sf);
    std::vector<float> x(size_t(info.frames));
    for (size_t i = 0; i < x.size(); i++) x[i] = all[i * size_t(info.channels)];
    rate = info.samplerate;
    return x;
}

static void Save(const char *path, const std::vector<float> &x, int rate, int channels = 1) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path, SFM_WRITE, &info);
    if (sf == nullptr || sf_writef_float(sf, x.data(), sf_count_t(x.size()) / channels) !=
                             sf_count_t(x.size()) / channels) {
        fprintf(stderr, "degrade: cannot write %s\n", path);
        exit(1);
    }
    sf_close(sf);
}

// Power of the signal around its mean.
static double Power(const std::vector<float> &x) {
    double m = 0, p = 0;
    for (float v : x) m += v;
    m /= double(x.size());
    for (float v : x) p += (v - m) * (v - m);
    return p / double(x.size());
}

static void AddNoise(std::vector<float> &x, double snr, unsigned seed, double power = -1) {
    std::mt19937 gen(seed);
    if (power < 0) power = Power(x);
    std::normal_distribution<double> g(0, std::sqrt(power / std::pow(10, snr / 10)));
    for (float &v : x) v = float(v + g(gen));
}

// x, `us` microseconds late, by linear interpolation.
static std::vector<float> Late(const std::vector<float> &x, double us, int rate) {
    const double d = us / 1e6 * rate;
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); i++) {
        const double pos = double(i) - d;
        if (pos < 0) continue;
        const size_t k = size_t(pos);
        const double f = pos - double(k);
        y[i] = float(x[k] * (1 - f) + (k + 1 < x.size() ? x[k + 1] : 0.0f) * f);
    }
    return y;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fputs("usage: degrade in.wav out.wav noise|wow|dropout|pop|echo|stereo|step|click|hum|asym|"
              "print|turn|agc "
              "args...\n",
              stderr);
        return 1;
    }
    int rate = 0;
    std::vector<float> x = Load(argv[1], rate);
    const char *kind = argv[3];
    auto arg = [&](int i) { return i < argc ? atof(argv[i]) : 0.0; };
    if (strcmp(kind, "noise") == 0) {
        AddNoise(x, arg(4), unsigned(arg(5)));
    } else if (strcmp(kind, "wow") == 0) {
        const double a = arg(4) / 100, fa = arg(5), b = arg(6) / 100, fb = arg(7);
        std::vector<float> y;
        // Each output sample reads the input at a position that advances by
        // the momentary speed; linear interpolation between samples.
        for (double pos = 0, t = 0; pos + 1 < double(x.size()); t += 1.0 / rate) {
            const size_t i = size_t(pos);
            const double f = pos - double(i);
            y.push_back(float(x[i] * (1 - f) + x[i + 1] * f));
            pos += 1 + a * std::sin(2 * M_PI * fa * t) + b * std::sin(2 * M_PI * fb * t);
        }
        x = y;
    } else if (strcmp(kind, "dropout") == 0) {
        const size_t from = size_t(arg(4) * rate), len = size_t(arg(5) / 1000 * rate);
        const double gain = std::pow(10, -arg(6) / 20);
        const double p = Power(x);
        for (size_t i = from; i < from + len && i < x.size(); i++) x[i] = float(x[i] * gain);
        std::mt19937 gen(unsigned(arg(8)));
        std::normal_distribution<double> g(0, std::sqrt(p / std::pow(10, arg(7) / 10)));
        for (float &v : x) v = float(v + g(gen));
    } else if (strcmp(kind, "pop") == 0) {
        const size_t from = size_t(arg(4) * rate), len = size_t(arg(5));
        const double gain = std::pow(10, -arg(6) / 20);
        for (float &v : x) v = float(v * gain);
        for (size_t i = from; i < from + len && i < x.size(); i++) x[i] = 1.0f;
    } else if (strcmp(kind, "wild") == 0) {
        static const float Wild[] = {NAN, INFINITY, -INFINITY, 1e6f, -3e3f, 999.0f, 1000.5f};
        std::mt19937 gen(unsigned(arg(5)));
        for (long k = 0; k < long(arg(4)) && !x.empty(); k++)
            x[gen() % x.size()] = Wild[gen() % (sizeof Wild / sizeof Wild[0])];
    } else if (strcmp(kind, "echo") == 0) {
        const double p = Power(x);
        const std::vector<float> late = Late(x, arg(5), rate);
        for (size_t i = 0; i < x.size(); i++) x[i] = float(x[i] + arg(4) * late[i]);
        AddNoise(x, arg(6), unsigned(arg(7)), p);
    } else if (strcmp(kind, "stereo") == 0) {
        const double p = Power(x);
        std::vector<float> r = Late(x, arg(5), rate);
        for (float &v : r) v = float(v * arg(4));
        AddNoise(x, arg(6), unsigned(arg(7)), p);
        AddNoise(r, arg(6), unsigned(arg(7)) + 1, p);
        std::vector<float> both(2 * x.size());
        for (size_t i = 0; i < x.size(); i++) {
            both[2 * i] = x[i];
            both[2 * i + 1] = r[i];
        }
        Save(argv[2], both, rate, 2);
        return 0;
    } else if (strcmp(kind, "step") == 0 || strcmp(kind, "click") == 0) {
        const bool step = kind[0] == 's';
        const double times = arg(4), p = Power(x);
        double peak = 0;
        for (float v : x) peak = std::max(peak, double(std::fabs(v)));
        AddNoise(x, arg(5), unsigned(arg(6)), p);
        std::mt19937 gen(unsigned(arg(6)) + 77);
        std::uniform_real_distribution<double> u(0, 1);
        double level = 0;
        size_t from = 0;
        for (size_t second = 0; second * size_t(rate) < x.size(); second++) {
            const size_t at = std::min(x.size(), size_t((double(second) + u(gen)) * rate));
            const double sign = u(gen) < 0.5 ? -1 : 1;
            if (step) {
                for (size_t i = from; i < at; i++) x[i] = float(x[i] + level);
                level = level != 0 ? 0 : sign * times * peak;
                from = at;
            } else {
                const size_t len = size_t(std::lround((0.05 + 0.95 * u(gen)) / 1000 * rate));
                for (size_t i = at; i < at + std::max<size_t>(len, 1) && i < x.size(); i++)
                    x[i] = float(sign * times * peak);
            }
        }
        for (size_t i = from; i < x.size(); i++) x[i] = float(x[i] + level);
        const double scale = 0.9 / (peak * (times + 1.5));
        for (float &v : x) v = float(v * scale);
    } else if (strcmp(kind, "hum") == 0) {
        const double f = arg(4), p = Power(x);
        AddNoise(x, arg(6), unsigned(arg(7)), p);
        std::mt19937 gen(unsigned(arg(7)) + 99);
        std::uniform_real_distribution<double> u(0, 2 * M_PI);
        double phase[5], parts = 0;
        for (int k = 1; k <= 5; k++) {
            phase[k - 1] = u(gen);
            parts += 0.5 / (k * k);
        }
        // The hum's power: sum of (a/k)^2 / 2 over the harmonics.
        const double a = std::sqrt(p * std::pow(10, arg(5) / 10) / parts);
        double peak = 0;
        for (size_t i = 0; i < x.size(); i++) {
            double h = 0;
            for (int k = 1; k <= 5; k++)
                h += a / k * std::sin(2 * M_PI * f * k * double(i) / rate + phase[k - 1]);
            x[i] = float(x[i] + h);
            peak = std::max(peak, double(std::fabs(x[i])));
        }
        for (float &v : x) v = float(v * 0.9 / peak);
    } else if (strcmp(kind, "asym") == 0) {
        // The positive half clipped at that part of the peak, after the
        // noise: one side of the capture's path ran out of room.
        AddNoise(x, arg(5), unsigned(arg(6)), Power(x));
        double peak = 0;
        for (float v : x) peak = std::max(peak, double(std::fabs(v)));
        const float top = float(arg(4) * peak);
        for (float &v : x) v = std::min(v, top);
    } else if (strcmp(kind, "agc") == 0) {
        // A tape whose level fades by up to that many dB and back, slowly,
        // under its hiss, through a sound card's automatic gain: a peak
        // follower (fast to rise, slow to fall) that the gain divides by,
        // so that the level pumps after every change.
        const double depth = arg(4), fade = arg(5), p = Power(x);
        std::mt19937 gen(unsigned(arg(7)) + 55);
        const double phase = std::uniform_real_distribution<double>(0, 2 * M_PI)(gen);
        for (size_t i = 0; i < x.size(); i++) {
            const double u = 0.5 + 0.5 * std::sin(2 * M_PI * fade * double(i) / rate + phase);
            x[i] = float(x[i] * std::pow(10, -depth * u / 20));
        }
        AddNoise(x, arg(6), unsigned(arg(7)), p);
        const double attack = 1 - std::exp(-1 / (0.005 * rate));
        const double release = 1 - std::exp(-1 / (0.5 * rate));
        double env = 0, peak = 0;
        for (float &v : x) {
            const double a = std::fabs(v);
            env += (a - env) * (a > env ? attack : release);
            v = float(v / std::max(env, 1e-4));
            peak = std::max(peak, double(std::fabs(v)));
        }
        for (float &v : x) v = float(v * 0.9 / peak);
    } else if (strcmp(kind, "turn") == 0) {
        // From that second on the signal's polarity is turned (a capture
        // joined from two sources, a path whose phase flips), then hiss.
        const double p = Power(x);
        for (size_t i = size_t(std::max(0.0, arg(4) * rate)); i < x.size(); i++) x[i] = -x[i];
        AddNoise(x, arg(5), unsigned(arg(6)), p);
    } else if (strcmp(kind, "print") == 0) {
        const size_t early = size_t(std::lround(arg(4) * rate));
        const double gain = std::pow(10, -arg(5) / 20), p = Power(x);
        std::vector<float> y(x.size() + early, 0.0f);
        for (size_t i = 0; i < x.size(); i++) {
            y[i + early] += x[i];
            y[i] = float(y[i] + gain * x[i]);
        }
        AddNoise(y, arg(6), unsigned(arg(7)), p);
        x = y;
    } else {
        fprintf(stderr, "degrade: unknown kind %s\n", kind);
        return 1;
    }
    Save(argv[2], x, rate);
    return 0;
}
