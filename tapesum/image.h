// Tape image reader: the image's addresses, its block and its checksum,
// read in one forward pass.
//
//   offset  width  content
//        0      2  start address, high byte first
//        2      2  end address, high byte first
//        4      n  the block, n = end - start + 1 (mod 65536)
//    4 + n      2  checksum: XOR of the odd-offset bytes, then of the even
//
// A missing byte reads as -1 and takes part in the arithmetic like any
// other; stored reports were made that way.
#pragma once

#include <cstdint>
#include <cstdio>

extern FILE *src;
extern uint16_t strt;   // start address
extern uint16_t wrd;    // end address
extern int16_t len;     // block bytes still to read
extern uint8_t chkl;    // XOR of the bytes at even offsets
extern uint8_t chkh;    // XOR of the bytes at odd offsets
extern uint16_t chksum; // as stored
extern uint16_t actcs;  // as computed

// How the findings are worded, by tapesum and by the page alike.
constexpr char EarlyEnd[] = "Too early EOF !";
constexpr char Differs[] = " !?"; // after the computed checksum, before the stored

// Reads the start and end address and sets the count.
void ReadAddresses();

// Sums the block in pairs; false when the image ends too early.
bool SumBlock();

// Reads the stored checksum and forms the computed one.
void ReadChecksum();
