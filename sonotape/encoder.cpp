#include "encoder.h"

#include "wav.h"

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
