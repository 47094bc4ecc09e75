#include "image.h"

FILE *src;
uint16_t strt;
uint16_t wrd;
int16_t len;
uint8_t chkl;
uint8_t chkh;
uint16_t chksum;
uint16_t actcs;

static uint16_t ReadWord() {
    const int hi = getc(src);
    const int lo = getc(src);
    return uint16_t(hi * 256 + lo);
}

void ReadAddresses() {
    strt = ReadWord();
    wrd = ReadWord();
    // Signed on purpose: counts of 0x8000 and more sum nothing.
    len = int16_t(uint16_t(wrd - strt + 1));
}

bool SumBlock() {
    chkl = 0;
    chkh = 0;
    // Pairs, so an odd count takes the first checksum byte into the sum.
    // A read error ends the loop too; the caller reports it.
    while (!feof(src) && !ferror(src) && len > 0) {
        len = int16_t(len - 2);
        chkl = uint8_t(chkl ^ getc(src));
        chkh = uint8_t(chkh ^ getc(src));
    }
    return !feof(src);
}

void ReadChecksum() {
    chksum = ReadWord();
    actcs = uint16_t(chkh * 256 + chkl);
}
