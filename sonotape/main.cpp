// sonotape: turns a Mikrosha tape image into a WAV recording that loads
// like a cassette when played into the computer's tape input.

#include <cstdint>
#include <cstdio>

#include "console.h"
#include "encoder.h"
#include "wav.h"

static const char Title[] = " Bin -> Wav   (Mikrosha format)             ";
static const char Usage[] = "\n\n Usage:\n sonotape <source> <destination> \n\n";
static const char WriteError[] = "Cannot write destination file.\n";
static const char TooLarge[] = "Source file is too large.\n";

// Largest source whose RIFF length, 96 × (N + leader + sync + closing) + 36,
// still fits the header's 32 bits.
constexpr uint32_t MaxSource = (UINT32_MAX - 36) / (16 * DotLen) - (LeaderLen + 2);

// One thread owns the stream, so it needs no lock per byte.
#ifdef _WIN32
#define getc_unlocked _getc_nolock
#endif

static FILE *src;

int ProgramMain(int argc, PathChar **argv) {
    PrepareStandardStreams();
    if (argc != 3) FailUsage(Title, Usage);

    struct stat st;
    src = OpenSource(argv[1], st, Title);
    if (S_ISREG(st.st_mode) && uintmax_t(st.st_size) > MaxSource) Fail(TooLarge, 1);
    dest = OpenDestination(argv[2], src, "wb+");

    uint8_t curlev, curamp;
    if (!StartRecording(curlev, curamp)) Fail(WriteError, 255);
    uint32_t n = 0;
    int c;
    while ((c = getc_unlocked(src)) != EOF) {
        // A pipe has no size to check up front; the recording made so far
        // is of no use to anyone.
        if (++n > MaxSource) {
            RemoveDestination(argv[2], dest);
            Fail(TooLarge, 1);
        }
        EncodeByte(uint8_t(c), curlev, curamp);
        if (ferror(dest)) Fail(WriteError, 255);
    }
    if (ferror(src)) Fail("Cannot read source file.\n", 1);
    if (!FinishRecording(curlev, curamp)) Fail(WriteError, 255);

    fclose(src);
    if (fclose(dest) != 0) Fail(WriteError, 255);
    return FinishStdout() ? 0 : 1;
}
