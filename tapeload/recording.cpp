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
// The last bytes taken from the pipe are kept too: libsndfile reads a
// block past the end of a WAV's samples, and the stream may go on there.
constexpr size_t RecentLen = size_t(1) << 20;
static uint8_t recent[RecentLen];
static FILE *in;
static bool piped;
static sf_count_t pos, got; // where libsndfile reads, and how much came from the pipe

static sf_count_t FileLength(void *) {
    struct stat st;
    if (piped) return SF_COUNT_MAX; // not known: as long as it goes on
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return sf_count_t(st.st_size);
}

// Takes up to `count` new bytes from the pipe, keeping those of its start
// and the last of them.
static size_t Fetch(uint8_t *to, size_t count) {
    const size_t n = fread(to, 1, count, in);
    if (got < sf_count_t(HeadLen) && to != head + got)
        memcpy(head + got, to, std::min(n, HeadLen - size_t(got)));
    for (size_t i = n > RecentLen ? n - RecentLen : 0; i < n;) {
        const size_t at = size_t(got + sf_count_t(i)) % RecentLen;
        const size_t k = std::min(n - i, RecentLen - at);
        memcpy(recent + at, to + i, k);
        i += k;
    }
    got += sf_count_t(n);
    return n;
}

// Whether the pipe can go back to `target`, already taken from it.
static bool Kept(sf_count_t target) {
    return target < sf_count_t(HeadLen) || got - target <= sf_count_t(RecentLen);
}

// libsndfile takes every stream for a file it can seek in. A pipe goes
// back within its kept start, and on over a header's chunks; where
// libsndfile skips the audio data to look for chunks after it, the pipe
// is taken to end there for now, and nothing of it is consumed, so that
// a capture is read while it is made.
static sf_count_t PipeSeek(sf_count_t target) {
    if (target < 0 || (target < got && !Kept(target))) return -1;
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
            // Within the kept start or the last bytes (PipeSeek goes back
            // no further).
            sf_count_t n;
            if (pos < std::min(got, sf_count_t(HeadLen))) {
                n = std::min(count - done, std::min(got, sf_count_t(HeadLen)) - pos);
                memcpy(to + done, head + pos, size_t(n));
            } else if (Kept(pos)) {
                const size_t at = size_t(pos) % RecentLen;
                n = std::min({count - done, got - pos, sf_count_t(RecentLen - at)});
                memcpy(to + done, recent + at, size_t(n));
            } else {
                break;
            }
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

// The samples after a WAV header's length, read as headerless samples of
// the same kind: the stream from `base` on.
static sf_count_t base;

static sf_count_t RawLength(void *) {
    const sf_count_t all = FileLength(nullptr);
    return piped ? all : all > base ? all - base : 0;
}

static sf_count_t RawSeek(sf_count_t offset, int whence, void *) {
    if (whence == SEEK_END) return -1;
    const sf_count_t to = Seek(whence == SEEK_SET ? base + offset : offset, whence, nullptr);
    return to < base ? -1 : to - base;
}

static sf_count_t RawTell(void *) {
    return Tell(nullptr) - base;
}

static SF_VIRTUAL_IO rawio = {RawLength, RawSeek, Read, Write, RawTell};

static int format; // libsndfile's format, major and sub
static int channels, rate;
static sf_count_t at, silence; // frames read or skipped; of those skipped, still to come
static int resumes;
static bool broken, pastheader;

bool RecordingBroken() {
    return broken;
}

bool RecordingPastHeader() {
    return pastheader;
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
    format = info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK);
    channels = info.channels;
    rate = info.samplerate;
    at = silence = 0;
    resumes = 0;
    broken = pastheader = false;
    return sf;
}

// A RIFF chunk's header at `p`: an id of four printable characters.
static bool ChunkAt(const uint8_t *p) {
    for (int i = 0; i < 4; i++)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

static uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where a WAV's samples begin, and the length its header gives them, from
// its first bytes (kept from a pipe, or read again from a file); -1 when
// not found there.
static sf_count_t SamplesStart(sf_count_t &length) {
    size_t n = std::min(size_t(got), HeadLen);
    if (!piped) {
        if (Seek(0, SEEK_SET, nullptr) != 0) return -1;
        n = fread(head, 1, size_t(1) << 16, in);
    }
    for (size_t at = 12; at + 8 <= n;) {
        const uint32_t len = Le32(head + at + 4);
        if (memcmp(head + at, "data", 4) == 0) {
            length = sf_count_t(len);
            return sf_count_t(at + 8);
        }
        at += 8 + size_t(len) + (len & 1);
    }
    return -1;
}

// The bytes a sample of a WAV takes, 0 for samples packed in blocks.
static int SampleBytes(int sub) {
    switch (sub) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// After a WAV's samples ended where its header says: true when the
// stream goes on with more of them, and `sf` then reads those. A program
// that writes a WAV into a pipe cannot know its length and puts a
// placeholder there (SoX about 2 GiB, others 4 GiB), and a capture may
// run past a length that it wrote early; the chunk that may follow the
// samples of a finished file (a LIST, a cue) is no sound.
static bool ReadOn(SNDFILE *&sf) {
    const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) return false;
    sf_count_t len = 0;
    const sf_count_t start = SamplesStart(len);
    if (start < 0) return false;
    // libsndfile reads a block beyond the samples it gives: their end is
    // counted, not where it stopped (blocks end where the header says).
    const int width = SampleBytes(sub);
    const sf_count_t end = start + (width > 0 ? at * channels * width : len);
    uint8_t next[9];
    if (Seek(end, SEEK_SET, nullptr) != end || Read(next, sizeof next, nullptr) != sizeof next)
        return false; // the end, or too little for a frame
    // Samples ending near 2 GiB or beyond: the length was a placeholder,
    // and what follows is more of them, whatever it looks like.
    const bool placeholder = end >= 0x7F000000;
    if (!placeholder && (ChunkAt(next) || (next[0] == 0 && ChunkAt(next + 1)))) return false;
    if (width == 0) {
        // Samples packed in blocks cannot be taken up mid-stream.
        pastheader = true;
        return false;
    }
    base = end;
    if (Seek(end, SEEK_SET, nullptr) != end) return false;
    SF_INFO info = SF_INFO();
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_RAW | sub | SF_ENDIAN_LITTLE;
    SNDFILE *raw = sf_open_virtual(&rawio, SFM_READ, &info, nullptr);
    if (raw == nullptr) {
        pastheader = true;
        return false;
    }
    sf_command(raw, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_close(sf);
    sf = raw;
    format = SF_FORMAT_RAW | sub;
    return true;
}

// A decoder that lost its way in a damaged frame or page gives nothing
// more; opened anew and sent on past the damage, it reads the rest. The
// place it reads again from is looked for 256 frames on, doubling up to
// 65,536 (a second and a half at 44.1 kHz), then halving back to the
// first frame that reads: what is skipped is only what cannot be read,
// and a stream's true end costs nine tries.
constexpr sf_count_t FirstSkip = 256, LastSkip = 65536;
// Each resume decodes the stream anew up to the damage: this many a
// recording at most.
constexpr int MaxResumes = 64;
// Of a stream that a compressed decoder stopped in, more than this left
// unread is audio it could not pass.
constexpr sf_count_t LeftOver = 4096;

static Skipped skips[MaxResumes];

int RecordingSkips() {
    return resumes;
}

Skipped RecordingSkip(int k) {
    return skips[k];
}

// The file opened anew to read from frame `t`; null when its decoder
// cannot read there.
static SNDFILE *OpenAt(sf_count_t t) {
    if (Seek(0, SEEK_SET, nullptr) != 0) return nullptr;
    SF_INFO info = SF_INFO();
    SNDFILE *again = sf_open_virtual(&vio, SFM_READ, &info, nullptr);
    if (again == nullptr) return nullptr;
    sf_command(again, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    // A frame read to see that the stream goes on there, then back to it.
    static float frame[MaxChannels];
    if (sf_seek(again, t, SEEK_SET) == t && sf_readf_float(again, frame, 1) == 1 &&
        sf_seek(again, t, SEEK_SET) == t)
        return again;
    sf_close(again);
    return nullptr;
}

// After `sf` gave nothing: true when it is opened anew past damage (with
// `silence` the frames skipped), false at the end (`broken` when the
// decoder stopped with much of the stream unread).
static bool ReadPast(SNDFILE *&sf) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const bool compressed =
        major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG;
    if (sf_error(sf) == 0 && !compressed) return ReadOn(sf);
    if (piped) {
        // A stream cannot be read again: what its decoder left is lost.
        sf_count_t left = 0;
        while (left <= LeftOver && fgetc(in) != EOF) left++;
        broken = left > LeftOver;
        return false;
    }
    const sf_count_t stopped = Tell(nullptr);
    // The probes share the stream: each is closed, and the place found is
    // opened last.
    sf_count_t bad = 0, good = 0; // skips known to fail and to read
    for (sf_count_t skip = FirstSkip; skip <= LastSkip && resumes < MaxResumes; skip *= 2) {
        if (SNDFILE *probe = OpenAt(at + skip)) {
            sf_close(probe);
            good = skip;
            break;
        }
        bad = skip;
    }
    // The first frame that reads, between the two.
    while (good - bad > 1) {
        const sf_count_t mid = bad + (good - bad) / 2;
        SNDFILE *probe = OpenAt(at + mid);
        if (probe != nullptr) sf_close(probe);
        (probe != nullptr ? good : bad) = mid;
    }
    if (SNDFILE *again = good > 0 ? OpenAt(at + good) : nullptr) {
        sf_close(sf);
        sf = again;
        silence = good;
        skips[resumes++] = {at, good};
        return true;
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
        size_t got = size_t(sf_readf_float(sf, to, sf_count_t(frames)));
        // Read on past a header's length, or past damage (as silence).
        if (got == 0 && !ferror(in) && ReadPast(sf) && silence == 0)
            got = size_t(sf_readf_float(sf, to, sf_count_t(frames)));
        if (silence == 0) {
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
