#include "recording.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// Interleaved frames are read into one block: 4096 at up to 16 channels,
// fewer beyond, down to 64 at the most channels taken.
constexpr size_t BlockFrames = 4096;
constexpr int MaxChannels = 1024;
static float block[BlockFrames * 16];
static_assert(BlockFrames * 16 / MaxChannels >= 1, "a block holds a frame");

// libsndfile reads through our own stream, so that a failed read stays in
// its error indicator. A pipe cannot seek: its first bytes are kept, so
// that libsndfile can go back over the header while it identifies the
// file (FLAC, Ogg and MP3 look ahead further than WAV does).
constexpr size_t HeadLen = size_t(1) << 22;
constexpr sf_count_t SkipLen = sf_count_t(1) << 20;
static uint8_t head[HeadLen];
static FILE *in;
static bool piped;
static sf_count_t pos, got; // where libsndfile reads, and how much came from the pipe

static sf_count_t FileLength(void *) {
    struct stat st;
    if (piped) return SF_COUNT_MAX; // not known: as long as it goes on
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return sf_count_t(st.st_size);
}

// Takes up to `count` new bytes from the pipe, keeping those of its start.
static size_t Fetch(uint8_t *to, size_t count) {
    const size_t n = fread(to, 1, count, in);
    if (got < sf_count_t(HeadLen) && to != head + got)
        memcpy(head + got, to, std::min(n, HeadLen - size_t(got)));
    got += sf_count_t(n);
    return n;
}

// libsndfile takes every stream for a file it can seek in. A pipe goes
// back within its kept start, and on over a header's chunks; where
// libsndfile skips the audio data to look for chunks after it, the pipe
// is taken to end there for now, and nothing of it is consumed, so that
// a capture is read while it is made.
static sf_count_t PipeSeek(sf_count_t target) {
    if (target < 0 || (target < got && target >= sf_count_t(HeadLen))) return -1;
    while (got < target && target <= sf_count_t(HeadLen) && target - got <= SkipLen) {
        const size_t want = size_t(target - got);
        if (Fetch(head + got, want) == 0) break;
    }
    pos = target;
    return pos;
}

static sf_count_t Seek(sf_count_t offset, int whence, void *) {
    if (piped) {
        if (whence == SEEK_SET) return PipeSeek(offset);
        if (whence == SEEK_CUR) return PipeSeek(pos + offset);
        return -1; // its end is not known
    }
#ifdef _WIN32
    if (_fseeki64(in, offset, whence) != 0) return -1;
    return _ftelli64(in);
#else
    if (fseeko(in, off_t(offset), whence) != 0) return -1;
    return sf_count_t(ftello(in));
#endif
}

static sf_count_t Read(void *ptr, sf_count_t count, void *) {
    if (!piped) return sf_count_t(fread(ptr, 1, size_t(count), in));
    uint8_t *to = static_cast<uint8_t *>(ptr);
    sf_count_t done = 0;
    while (done < count && pos <= got) {
        if (pos < got) {
            // Within the kept start (PipeSeek goes back no further).
            if (pos >= sf_count_t(HeadLen)) break;
            const sf_count_t n = std::min(count - done, std::min(got, sf_count_t(HeadLen)) - pos);
            memcpy(to + done, head + pos, size_t(n));
            done += n;
            pos += n;
            continue;
        }
        const size_t n = Fetch(to + done, size_t(count - done));
        if (n == 0) break;
        done += sf_count_t(n);
        pos += sf_count_t(n);
    }
    return done;
}

static sf_count_t Write(const void *, sf_count_t, void *) {
    return 0;
}

static sf_count_t Tell(void *) {
    if (piped) return pos;
#ifdef _WIN32
    return _ftelli64(in);
#else
    return sf_count_t(ftello(in));
#endif
}

static SF_VIRTUAL_IO vio = {FileLength, Seek, Read, Write, Tell};

static int format;             // libsndfile's major format
static sf_count_t at, silence; // frames read or skipped; of those skipped, still to come
static int resumes;
static bool broken;

bool RecordingBroken() {
    return broken;
}

SNDFILE *OpenRecording(FILE *f, SF_INFO &info, const char *&why) {
    info = SF_INFO();
    struct stat st;
    in = f;
    piped = !(fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode));
    pos = got = 0;
    SNDFILE *sf = sf_open_virtual(&vio, SFM_READ, &info, nullptr);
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
    format = info.format & SF_FORMAT_TYPEMASK;
    at = silence = 0;
    resumes = 0;
    broken = false;
    return sf;
}

// A decoder that lost its way in a damaged frame or page gives nothing
// more; opened anew and sent on past the damage, it reads the rest. The
// skip doubles until the stream reads again: 1,024 frames to 64 times
// that, a second and a half at 44.1 kHz.
constexpr sf_count_t FirstSkip = 1024, LastSkip = 65536;
// Each resume decodes the stream anew up to the damage: this many a
// recording at most.
constexpr int MaxResumes = 64;
// Of a stream that a compressed decoder stopped in, more than this left
// unread is audio it could not pass.
constexpr sf_count_t LeftOver = 4096;

// After `sf` gave nothing: true when it is opened anew past damage (with
// `silence` the frames skipped), false at the end (`broken` when the
// decoder stopped with much of the stream unread).
static bool ReadPast(SNDFILE *&sf) {
    const bool compressed =
        format == SF_FORMAT_FLAC || format == SF_FORMAT_OGG || format == SF_FORMAT_MPEG;
    if (sf_error(sf) == 0 && !compressed) return false;
    if (piped) {
        // A stream cannot be read again: what its decoder left is lost.
        sf_count_t left = 0;
        while (left <= LeftOver && fgetc(in) != EOF) left++;
        broken = left > LeftOver;
        return false;
    }
    const sf_count_t stopped = Tell(nullptr);
    for (sf_count_t skip = FirstSkip; skip <= LastSkip && resumes < MaxResumes; skip *= 2) {
        if (Seek(0, SEEK_SET, nullptr) != 0) break;
        SF_INFO info = SF_INFO();
        SNDFILE *again = sf_open_virtual(&vio, SFM_READ, &info, nullptr);
        if (again == nullptr) break;
        sf_command(again, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        // One frame read before the place resumed, to see that the
        // stream goes on from there; it is lost with the rest.
        static float frame[MaxChannels];
        if (sf_seek(again, at + skip - 1, SEEK_SET) == at + skip - 1 &&
            sf_readf_float(again, frame, 1) == 1) {
            sf_close(sf);
            sf = again;
            silence = skip;
            resumes++;
            return true;
        }
        sf_close(again);
    }
    // Nothing read after it: the end, unless much of the file is left
    // unread (a file cut short ends where it was cut, as a WAV does).
    broken = FileLength(nullptr) - stopped > LeftOver;
    return false;
}

// Frames straight from libsndfile, or the silence that stands for frames
// lost to damage.
static size_t ReadFrames(SNDFILE *&sf, float *to, int channels, size_t frames) {
    if (silence == 0) {
        const size_t got = size_t(sf_readf_float(sf, to, sf_count_t(frames)));
        if (got > 0 || ferror(in) || !ReadPast(sf)) {
            at += sf_count_t(got);
            return got;
        }
    }
    const size_t n = size_t(std::min(silence, sf_count_t(frames)));
    std::fill(to, to + n * size_t(channels), 0.0f);
    silence -= sf_count_t(n);
    at += sf_count_t(n);
    return n;
}

size_t ReadSamples(SNDFILE *&sf, int channels, const float *&frames) {
    frames = block;
    const size_t room = sizeof block / sizeof block[0] / size_t(channels);
    return ReadFrames(sf, block, channels, std::min(BlockFrames, room));
}
