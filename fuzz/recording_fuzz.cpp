// Feeds arbitrary bytes as a recording file through the path the program
// takes: libsndfile's virtual I/O over an open stream, the channel mix
// and the decoder. Nothing may crash or grow; what is not audio is refused.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decoder.h"
#include "recording.h"

static Decoder dec;
static float samples[4096];

static void Found(const Program &p) {
    if (p.len < 4 || p.len > MaxImage) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *file = tmpfile();
    if (file == nullptr) abort();
    if (ftruncate(fileno(file), 0) != 0) abort();
    rewind(file);
    if (fwrite(data, 1, size, file) != size || fflush(file) != 0) abort();
    rewind(file);
    SF_INFO info;
    const char *why = nullptr;
    SNDFILE *sf = OpenRecording(file, info, why);
    if (sf == nullptr) {
        if (why == nullptr || *why == 0) abort(); // a refusal gives its reason
        return 0;
    }
    if (info.samplerate >= 8000) {
        StartDecoder(dec, info.samplerate, Found);
        for (size_t n; (n = ReadSamples(sf, info.channels, samples, 4096)) > 0;)
            FeedDecoder(dec, samples, n);
        FinishDecoder(dec);
    }
    sf_close(sf);
    return 0;
}
