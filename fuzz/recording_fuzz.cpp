// Feeds arbitrary bytes as a recording file through the path the program
// takes: libsndfile's virtual I/O over an open stream, the channel mix,
// a decoder for each view and the merging of their readings. Nothing may
// crash or grow; what is not audio is refused; every program handed on
// holds together (program_check.h).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decoder.h"
#include "merge.h"
#include "program_check.h"
#include "recording.h"

static Decoder dec[Views];
static float samples[Views][4096];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *file = tmpfile();
    if (file == nullptr) abort();
    if (ftruncate(fileno(file), 0) != 0) abort();
    rewind(file);
    if (fwrite(data, 1, size, file) != size || fflush(file) != 0) abort();
    rewind(file);
    SF_INFO info;
    const char *why = nullptr;
    SNDFILE *sf = OpenRecording(file, info, why, true);
    if (sf == nullptr) {
        if (why == nullptr || *why == 0) abort(); // a refusal gives its reason
        return 0;
    }
    if (info.samplerate >= 8000) {
        const int views = info.channels > 1 ? Views : 1;
        KeepFor(0, CheckProgram);
        for (int v = 0; v < views; v++) StartDecoder(dec[v], info.samplerate, Keepers[v]);
        for (size_t n; (n = ReadSamples(sf, info.channels, samples[0], samples[1], samples[2],
                                        4096)) > 0;)
            for (int v = 0; v < views; v++) FeedDecoder(dec[v], samples[v], n);
        for (int v = 0; v < views; v++) FinishDecoder(dec[v]);
        MergeReadings(CheckProgram);
        // A few seconds of input never fill the store.
        if (Overflowed()) abort();
    }
    sf_close(sf);
    return 0;
}
