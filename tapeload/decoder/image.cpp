// The image rule: the addresses, the block and the checksum over it.
#include "decoder.h"

size_t ImageTotal(const uint8_t *b) {
    const unsigned strt = b[0] << 8 | b[1], end = b[2] << 8 | b[3];
    return 4 + ((end - strt + 1) & 0xFFFF) + 2;
}

bool ImageChecksums(const uint8_t *b, size_t total, unsigned &actcs, unsigned &chksum) {
    const size_t n = total - 6;
    unsigned chkl = 0, chkh = 0;
    for (size_t i = 0; i < n; i++) (i & 1 ? chkh : chkl) ^= b[4 + i];
    actcs = chkh << 8 | chkl;
    chksum = unsigned(b[4 + n] << 8 | b[5 + n]);
    return actcs == chksum;
}
