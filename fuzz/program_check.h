// What every program the decoder or the merging hands on must hold: its
// length by its own addresses; one called good (also doubtful or mended)
// passes the image layout's checksum rule as computed here on its own; a
// mend flips at most as many bits as the checksum has wrong, each within
// the image, a doubt or a mend is only ever of a good image, and each
// bit's chance of being wrong, where one is handed on, and the image's
// under a doubt or a mend, is a chance.
#pragma once

#include <cmath>
#include <cstdlib>

#include "decoder.h"

inline void CheckProgram(const Program &p) {
    if (p.len < 4 || p.len > MaxImage) abort();
    const unsigned strt = p.bytes[0] << 8 | p.bytes[1], end = p.bytes[2] << 8 | p.bytes[3];
    const size_t n = (end - strt + 1) & 0xFFFF;
    if (p.total != n + 6 || p.len > p.total || p.whole != (p.len == p.total)) abort();
    if (!(p.from >= 0) || !(p.to >= 0) || !std::isfinite(p.from) || !std::isfinite(p.to)) abort();
    if (p.places < 0) abort();
    if (p.mends < 0 || p.mends > MaxMends || ((p.doubt || p.mends > 0) && !p.good)) abort();
    if (p.doubt && p.mends > 0) abort();
    if (p.marks < p.mends || p.marks > MaxMends || (p.marks > p.mends && !p.doubt)) abort();
    for (int k = 0; k < p.marks; k++)
        if (p.markbyte[k] >= p.total || !std::isfinite(p.markat[k]) || p.markat[k] < p.from ||
            p.markat[k] > p.to + 1)
            abort();
    if ((p.doubt || p.mends > 0) && !(p.risk >= 0 && p.risk <= 1)) abort();
    if (p.wrong != nullptr)
        for (size_t j = 0; j < p.len * 8; j++)
            if (!(p.wrong[j] >= 0 && p.wrong[j] <= 1)) abort();
    if (p.good) {
        if (!p.whole) abort();
        unsigned even = 0, odd = 0;
        for (size_t i = 0; i < n; i++) {
            if (i % 2 == 0)
                even ^= p.bytes[4 + i];
            else
                odd ^= p.bytes[4 + i];
        }
        if (p.bytes[4 + n] != odd || p.bytes[5 + n] != even) abort();
    }
}
