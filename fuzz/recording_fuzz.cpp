// Feeds arbitrary bytes as a recording file through the path the program
// takes: libsndfile's virtual I/O over an open stream, and the driver's
// views, decoders and merging. Nothing may crash or grow; what is not
// audio is refused; every program handed on holds together
// (program_check.h).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver.h"
#include "program_check.h"
#include "recording.h"

static Session session;

static void Check(void *, const Program &p) {
    CheckProgram(p);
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
        StartSession(session, 1, Check, nullptr);
        StartCapture(session, info.samplerate, info.channels);
        const float *frames;
        for (size_t n; (n = ReadSamples(sf, info.channels, frames)) > 0;)
            FeedCapture(session, frames, n);
        FinishCapture(session);
        FinishSession(session);
        // A few seconds of input never fill the store.
        if (Overflowed(session)) abort();
    }
    sf_close(sf);
    return 0;
}
