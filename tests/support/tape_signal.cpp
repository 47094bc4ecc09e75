/*
 * Encodes bytes as samples and reads samples back, both at 12 samples a bit. TapeBytes frames an
 * image for ExpectedSignal; DecodeTape strips everything up to the sync byte.
 */
#include "tape_signal.h"

std::vector<uint8_t> ExpectedSignal(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> out;
    int prev = 0;
    for (uint8_t byte : bytes) {
        for (int i = 7; i >= 0; i--) {
            const int bit = (byte >> i) & 1;
            // Opposite to the half-cell before it, so each cell begins with the change that
            // carries the previous bit.
            out.insert(out.end(), 6, prev ? Low : High);
            out.insert(out.end(), 6, bit ? High : Low);
            prev = bit;
        }
    }
    return out;
}

std::vector<uint8_t> DecodeTape(const uint8_t *samples, size_t n) {
    constexpr size_t Blind = 9; // three quarters of a 12-sample cell
    std::vector<uint8_t> out;
    if (n == 0) return out;
    bool high = samples[0] > 128;
    size_t deaf_until = 0;
    unsigned shift = 0;
    bool synced = false;
    int bits = 0;
    for (size_t i = 1; i < n; i++) {
        const bool now = samples[i] > 128;
        if (now == high) continue;
        // Followed even while deaf: after a change at 12, one at 18 is skipped, yet the next at 24
        // must still be seen as a change.
        high = now;
        if (i < deaf_until) continue;
        deaf_until = i + Blind;
        shift = ((shift << 1) | (now ? 0 : 1)) & 0xFF;
        if (!synced) {
            // Tested after every bit, so the sync byte also sets where bytes begin.
            synced = shift == 0xE6;
        } else if (++bits == 8) {
            out.push_back(uint8_t(shift));
            bits = 0;
        }
    }
    return out;
}

std::vector<uint8_t> TapeBytes(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> bytes(51, 0x00);
    bytes.push_back(0xE6);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Its first half-cell makes the change that carries the last data bit.
    bytes.push_back(0xFF);
    return bytes;
}
