// Tape signal encoder: bytes become the phase-modulated square wave of the
// cassette signal, one cell of 2 × DotLen samples a bit, most significant
// bit first. Every sample goes out through WriteSample.
#pragma once

#include <cstdint>

constexpr uint16_t DotLen = 6;   // samples in a half-cell: 0.75 ms at 8000 Hz
constexpr uint16_t DotVol = 100; // amplitude around the midpoint 128

// A recording: the leader's zero bytes and the sync byte, the image, and
// a closing byte.
constexpr uint32_t LeaderLen = 51;
constexpr uint8_t SyncByte = 0xE6;
constexpr uint8_t ClosingByte = 0xFF;

// curamp: level at which the next cell begins, 1 for +1 or 0xFF for -1.
// curlev: the bit encoded last.

// One full cycle: a half-cell at curamp, then one at the opposite level.
void WriteDots(uint8_t &curamp);

// A whole cell at curamp; the next cell begins at the opposite level.
void WriteDash(uint8_t &curamp);

// The eight bits of `byte`: a bit equal to the previous one is a cycle,
// a changed bit a dash. Always 96 samples.
void WriteByte(uint8_t byte, uint8_t &curlev, uint8_t &curamp);

// The leader and the sync byte, from the first cell.
void WriteLeader(uint8_t &curlev, uint8_t &curamp);

// A whole recording, as the steps above make it. StartRecording builds
// the table EncodeByte copies from, writes the header (false when that
// failed), the leader and the sync byte; each image byte goes through
// EncodeByte, which writes exactly what WriteByte writes; FinishRecording
// writes the closing byte and the lengths (false when a write failed).
// A failed sample write stays in dest's error indicator.
bool StartRecording(uint8_t &curlev, uint8_t &curamp);
void EncodeByte(uint8_t byte, uint8_t &curlev, uint8_t &curamp);
bool FinishRecording(uint8_t &curlev, uint8_t &curamp);
