#include "encoder.h"

#include "wav.h"

#include <cstring>

// The level byte is taken as unsigned (1 or 255); truncated to 8 bits both
// products land on 228 and 28.
static uint8_t Level(uint8_t amp) {
    return uint8_t(amp * DotVol + 128);
}
static uint8_t Opposite(uint8_t amp) {
    return uint8_t(amp * -DotVol + 128);
}

void WriteDots(uint8_t &curamp) {
    const uint8_t high = Level(curamp), low = Opposite(curamp);
    for (int n = 0; n < DotLen; n++) WriteSample(high);
    for (int n = 0; n < DotLen; n++) WriteSample(low);
}

void WriteDash(uint8_t &curamp) {
    const uint8_t level = Level(curamp);
    for (int n = 0; n < 2 * DotLen; n++) WriteSample(level);
    curamp = uint8_t(-curamp);
}

void WriteByte(uint8_t byte, uint8_t &curlev, uint8_t &curamp) {
    for (int i = 7; i >= 0; i--) {
        const uint8_t b = (byte >> i) & 1;
        if (b == curlev)
            WriteDots(curamp);
        else
            WriteDash(curamp);
        curlev = b;
    }
}

void WriteLeader(uint8_t &curlev, uint8_t &curamp) {
    for (uint32_t i = 0; i < LeaderLen; i++) WriteByte(0, curlev, curamp);
    WriteByte(SyncByte, curlev, curamp);
}

// Every byte's samples for each bit before it and each level it begins
// at, made once by the rules above: a byte's samples are the same
// wherever it falls, so that it then goes out as one copy.
constexpr size_t ByteSamples = 8 * 2 * DotLen;
static uint8_t patterns[2][2][256][ByteSamples];
static uint8_t ampafter[2][2][256]; // curamp after the byte

static int AmpIndex(uint8_t curamp) {
    return curamp == 1 ? 0 : 1;
}

static void BuildPatterns() {
    for (int lev = 0; lev < 2; lev++)
        for (int a = 0; a < 2; a++)
            for (int byte = 0; byte < 256; byte++) {
                uint8_t curlev = uint8_t(lev), curamp = a == 0 ? 1 : 0xFF;
                sfill = 0;
                WriteByte(uint8_t(byte), curlev, curamp);
                std::memcpy(patterns[lev][a][byte], sbuf, ByteSamples);
                ampafter[lev][a][byte] = curamp;
            }
    sfill = 0;
}

bool StartRecording(uint8_t &curlev, uint8_t &curamp) {
    BuildPatterns();
    curlev = 0;
    curamp = 1;
    if (!WriteHeader()) return false;
    WriteLeader(curlev, curamp);
    return true;
}

void EncodeByte(uint8_t byte, uint8_t &curlev, uint8_t &curamp) {
    if (sfill + ByteSamples > SampleBlock) FlushSamples();
    const int a = AmpIndex(curamp);
    std::memcpy(sbuf + sfill, patterns[curlev][a][byte], ByteSamples);
    sfill += ByteSamples;
    curamp = ampafter[curlev][a][byte];
    curlev = byte & 1;
}

bool FinishRecording(uint8_t &curlev, uint8_t &curamp) {
    WriteByte(ClosingByte, curlev, curamp);
    return PatchLengths();
}
