// Two independent views of the tape signal for checking recordings: the
// waveform each bit must produce, and a loader that reads it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t High = 228, Low = 28;

// Samples of `bytes` encoded from the start of a recording: cell k holds
// six samples at +1 if bit k-1 was 0 (else -1), then six at -1 if bit k is
// 0 (else +1); bit 0 is taken as 0.
std::vector<uint8_t> ExpectedSignal(const std::vector<uint8_t> &bytes);

// Reads samples as a tape loader does: each accepted level change is a bit
// (a rise 0, a fall 1) and blinds the loader for three quarters of a cell;
// bytes are taken 8 bits at a time after the first sync byte 0xE6.
std::vector<uint8_t> DecodeTape(const uint8_t *samples, size_t n);

// The bytes a recording of `data` carries: leader, sync, data, closing.
std::vector<uint8_t> TapeBytes(const std::vector<uint8_t> &data);
