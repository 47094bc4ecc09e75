// How honest the decoder's chances are, and what the mending margin buys:
//   chances <recording> <image> ...
//   chances -ideal <recording> <image> <clean 8 kHz recording> ...
// Each recording (mono) is decoded with the decoder library; its first
// program is held against the image it was made from. Prints one summary:
// images exact as read, mended by the decoder (right and wrong), not found
// or cut short; the bits' predicted errors (their chances summed, by
// decade) against the errors made, over images with at most 10 wrong bits
// (a slipped reading is no test of the chances); and, for every whole
// image with a wrong checksum, what mending at other margins would give.
// With -ideal, each noisy 8 kHz recording comes with the clean one it was
// made from, and the wrong bits of an ideal detector that is given the
// true bit timing are counted too.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoder.h"

static std::vector<uint8_t> orig;
static Decoder dec;
static Handout out;
static int programs;

static int exact, mendright, mendwrong, notfound, partial, ideal, idealexact, idealimages;
static double predicted[8];
static int made[8];
// Bits whose sign the decoder calls a guess (a chance of 1/2), and bits
// nearly so (1/4 or more: faint in a stumble).
static int guessed, guessedwrong, nearly, nearlywrong;
constexpr int SlipErrors = 200;
// Per whole image with a wrong checksum: the chance the most likely mend
// is right, and whether it is.
static std::vector<std::pair<double, bool>> mends;

static void Found(void *, const Program &p) {
    if (++programs > 1) return;
    std::vector<uint8_t> b(p.bytes, p.bytes + p.len); // as read, before any mend
    for (int k = 0; k < p.mends; k++) FlipBit(b.data(), p.mendbit[k]);
    if (!p.whole || p.len != orig.size()) {
        partial++;
        return;
    }
    int errors = 0;
    for (size_t i = 0; i < p.len; i++) errors += __builtin_popcount(b[i] ^ orig[i]);
    if (p.mends > 0) (memcmp(p.bytes, orig.data(), p.len) == 0 ? mendright : mendwrong)++;
    if (errors == 0) exact++;
    if (errors <= 10) {
        for (size_t j = 32; j < p.len * 8; j++) {
            const double q = p.wrong[j];
            const int d = q <= 0 ? 7 : std::min(7, int(-std::log10(q)));
            predicted[d] += q;
            made[d] += ImageBit(b.data(), j) != ImageBit(orig.data(), j);
        }
    }
    // The guesses are most where most is wrong: counted up to where a
    // reading may have slipped.
    if (errors <= SlipErrors) {
        for (size_t j = 32; j < p.len * 8; j++) {
            const bool wrong = ImageBit(b.data(), j) != ImageBit(orig.data(), j);
            if (p.wrong[j] == 0.5f) {
                guessed++;
                guessedwrong += wrong;
            } else if (p.wrong[j] >= 0.25f) {
                nearly++;
                nearlywrong += wrong;
            }
        }
    }
    unsigned actcs, chksum;
    ImageChecksums(b.data(), p.total, actcs, chksum);
    if (actcs == chksum || __builtin_popcount(actcs ^ chksum) > MaxMends) return;
    size_t flips[MaxMends];
    const double right = MendChance(p.wrong, p.total, actcs ^ chksum, flips);
    std::vector<uint8_t> m = b;
    for (int k = 0; k < __builtin_popcount(actcs ^ chksum); k++) FlipBit(m.data(), flips[k]);
    mends.push_back({right, m == orig});
}

static bool Load(const char *path, std::vector<float> &x, int &rate) {
    SF_INFO info = {};
    SNDFILE *sf = sf_open(path, SFM_READ, &info);
    if (sf == nullptr || info.channels != 1) {
        fprintf(stderr, "chances: %s: not a mono recording\n", path);
        if (sf != nullptr) sf_close(sf);
        return false;
    }
    x.resize(size_t(info.frames));
    const bool ok = sf_readf_float(sf, x.data(), info.frames) == info.frames;
    sf_close(sf);
    rate = info.samplerate;
    return ok;
}

// The ideal detector: each bit's change, at its true place (sonotape's
// recording: bit k changes at sample 12k + 12, the image from bit 416),
// judged over its whole cell against the clean signal.
static void Ideal(const std::vector<float> &y, const std::vector<float> &x) {
    int wrong = 0;
    for (size_t k = 416; k < 416 + orig.size() * 8; k++) {
        double s = 0;
        for (size_t t = 12 * k + 6; t < 12 * k + 18 && t < y.size() && t < x.size(); t++)
            s += double(y[t]) * x[t];
        wrong += s < 0;
    }
    ideal += wrong;
    idealexact += wrong == 0;
    idealimages++;
}

int main(int argc, char **argv) {
    int images = 0;
    const bool withideal = argc > 1 && strcmp(argv[1], "-ideal") == 0;
    const int step = withideal ? 3 : 2;
    for (int a = withideal ? 2 : 1; a + step - 1 < argc; a += step) {
        const char *rec = argv[a], *img = argv[a + 1];
        const char *clean = withideal ? argv[a + 2] : nullptr;
        FILE *f = fopen(img, "rb");
        if (f == nullptr) {
            fprintf(stderr, "chances: %s: cannot open\n", img);
            return 1;
        }
        orig.clear();
        for (int c; (c = fgetc(f)) != EOF;) orig.push_back(uint8_t(c));
        fclose(f);
        std::vector<float> x;
        int rate;
        if (!Load(rec, x, rate)) return 1;
        programs = 0;
        StartDecoder(dec, rate, out, Found, nullptr);
        FeedDecoder(dec, x.data(), x.size());
        FinishDecoder(dec);
        if (programs == 0) notfound++;
        if (clean && rate == 8000) {
            std::vector<float> c;
            int crate;
            if (Load(clean, c, crate)) Ideal(x, c);
        }
        images++;
    }
    printf("images %d: exact as read %d, mended %d right %d wrong, not found %d, cut short %d\n",
           images, exact, mendright, mendwrong, notfound, partial);
    if (idealimages > 0)
        printf("ideal detector: %d of %d exact, %.3f wrong bits an image\n", idealexact,
               idealimages, double(ideal) / idealimages);
    printf("bits' chances (decade: predicted errors / made):");
    for (int d = 0; d < 8; d++) printf("  1e-%d %.1f/%d", d, predicted[d], made[d]);
    printf("\nguessed bits (a chance of 1/2): %d, %d wrong; nearly (1/4 or more): %d, %d wrong\n",
           guessed, guessedwrong, nearly, nearlywrong);
    std::sort(mends.begin(), mends.end(), [](auto &a, auto &b) { return a.first > b.first; });
    printf("%zu whole images with a wrong checksum; mending down to a chance of\n", mends.size());
    for (double t : {0.999, 0.995, 0.99, 0.98, 0.97, 0.95, 0.9}) {
        int n = 0, wrong = 0;
        double expect = 0;
        for (auto &m : mends) {
            if (m.first < t) break;
            n++;
            wrong += !m.second;
            expect += 1 - m.first;
        }
        printf("  %.3f: %d mends, %d wrong (%.2f expected), exact or mended %.1f %%\n", t, n, wrong,
               expect, 100.0 * (exact + n - wrong) / images);
    }
    return 0;
}
