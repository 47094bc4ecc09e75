// Tape images as the tests, the fuzz targets and the benchmarks build
// them: one rule for the addresses and the checksum, in a header of its
// own so that a benchmark's single-file tools take it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// A block's checksum: the high byte the XOR of its odd bytes, the low byte
// that of its even ones.
inline unsigned BlockChecksum(const uint8_t *block, size_t n) {
    unsigned chkl = 0, chkh = 0;
    for (size_t i = 0; i < n; i++) (i & 1 ? chkh : chkl) ^= block[i];
    return chkh << 8 | chkl;
}

// The image of the `n` bytes `block` loaded at `strt`: start and end
// address, the block, its checksum (with bit 12 turned where it is to be
// wrong).
inline std::vector<uint8_t> ImageOf(unsigned strt, const uint8_t *block, size_t n,
                                    bool right = true) {
    const unsigned end = (strt + unsigned(n) - 1) & 0xFFFF;
    const unsigned sum = BlockChecksum(block, n) ^ (right ? 0 : 0x1000);
    std::vector<uint8_t> v(n + 6);
    v[0] = uint8_t(strt >> 8);
    v[1] = uint8_t(strt);
    v[2] = uint8_t(end >> 8);
    v[3] = uint8_t(end);
    for (size_t i = 0; i < n; i++) v[4 + i] = block[i];
    v[4 + n] = uint8_t(sum >> 8);
    v[5 + n] = uint8_t(sum);
    return v;
}

// `n` bytes of a seeded generator: the same block for the same seed.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(gen());
    return v;
}
