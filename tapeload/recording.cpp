#include "recording.h"

#include <sys/stat.h>

#include <cmath>

// Interleaved frames are read into one block: 4096 at up to 16 channels,
// fewer beyond, down to 64 at the most channels taken.
constexpr size_t BlockFrames = 4096;
constexpr int MaxChannels = 1024;
static float block[BlockFrames * 16];
static_assert(BlockFrames * 16 / MaxChannels >= 1, "a block holds a frame");

static sf_count_t FileLength(void *user) {
    FILE *f = static_cast<FILE *>(user);
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return sf_count_t(st.st_size);
}

static sf_count_t Seek(sf_count_t offset, int whence, void *user) {
    FILE *f = static_cast<FILE *>(user);
#ifdef _WIN32
    if (_fseeki64(f, offset, whence) != 0) return -1;
    return _ftelli64(f);
#else
    if (fseeko(f, off_t(offset), whence) != 0) return -1;
    return sf_count_t(ftello(f));
#endif
}

static sf_count_t Read(void *ptr, sf_count_t count, void *user) {
    return sf_count_t(fread(ptr, 1, size_t(count), static_cast<FILE *>(user)));
}

static sf_count_t Write(const void *, sf_count_t, void *) {
    return 0;
}

static sf_count_t Tell(void *user) {
    FILE *f = static_cast<FILE *>(user);
#ifdef _WIN32
    return _ftelli64(f);
#else
    return sf_count_t(ftello(f));
#endif
}

static SF_VIRTUAL_IO vio = {FileLength, Seek, Read, Write, Tell};

// Smoothed power of the sum and of the difference, and which one is used.
static double sump, diffp;
static bool usediff;

SNDFILE *OpenRecording(FILE *f, SF_INFO &info, const char *&why) {
    info = SF_INFO();
    sump = diffp = 0;
    usediff = false;
    // A pipe cannot seek back over the header; libsndfile reads one itself.
    struct stat st;
    const bool plain = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    SNDFILE *sf = plain ? sf_open_virtual(&vio, SFM_READ, &info, f)
                        : sf_open_fd(fileno(f), SFM_READ, &info, SF_FALSE);
    if (sf == nullptr) {
        why = sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels < 1 || info.channels > MaxChannels) {
        why = "Too many channels.";
        sf_close(sf);
        return nullptr;
    }
    // A float file may hold samples far beyond 1; they stay as they are.
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return sf;
}

size_t ReadSamples(SNDFILE *sf, int channels, float *out, size_t max) {
    if (channels == 1) return size_t(sf_readf_float(sf, out, sf_count_t(max)));
    size_t frames = sizeof block / sizeof block[0] / size_t(channels);
    if (frames > max) frames = max;
    const size_t got = size_t(sf_readf_float(sf, block, sf_count_t(frames)));
    double ps = 0, pd = 0;
    for (size_t i = 0; i < got; i++) {
        const float *fr = block + i * size_t(channels);
        float rest = 0;
        for (int c = 1; c < channels; c++) rest += fr[c];
        out[i] = fr[0] + rest;
        const float dif = fr[0] - rest;
        ps += double(out[i]) * out[i];
        pd += double(dif) * dif;
    }
    // The choice changes only when the other clearly carries more, so a
    // program is not read half in one polarity and half in the other.
    sump = 0.9 * sump + ps;
    diffp = 0.9 * diffp + pd;
    if (!usediff && diffp > 4 * sump) usediff = true;
    if (usediff && sump > 4 * diffp) usediff = false;
    if (usediff)
        for (size_t i = 0; i < got; i++) {
            const float *fr = block + i * size_t(channels);
            out[i] = 2 * fr[0] - out[i];
        }
    return got;
}
