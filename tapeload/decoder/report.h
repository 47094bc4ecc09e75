// A program's entry in the report, after the image's name: where it lies
// in the recording, its addresses, the verdict, the readings it came from
// when several recordings were merged, and its weak places.
#pragma once

#include <cstddef>

#include "decoder.h"
#include "driver.h"

constexpr size_t ReportLen = 256; // longest entry, with room to spare

// Writes the entry into `out` (at most ReportLen bytes with its end). An
// image `edited` by hand says so after its verdict.
void FormatEntry(const Program &p, bool several, bool edited, char *out);

// The weak places the entry names, in its order, into `where` (the image
// byte) and `when` (s), of room for MaxPlaces each: the bits the verdict
// rests on first, then the likeliest wrong bytes, each byte once. Returns
// how many; `more` when the entry says there are more (" ...").
int NamedPlaces(const Program &p, size_t *where, double *when, bool &more);

// A time in the recording as the report writes it (m:ss.mmm), into `out`
// of at least TimeLen bytes.
constexpr size_t TimeLen = 32;
void FormatTime(double sec, char *out);

// The byte of an image whose addresses are `strt` and call for `total`
// bytes, as the report names it: "addresses", "checksum", or the address
// it loads to in hexadecimal; into `out` of at least WhereLen bytes.
constexpr size_t WhereLen = 16;
void FormatWhere(size_t byte, unsigned strt, size_t total, char *out);

// The chance that an image (or a bit) is wrong as the report writes it
// ("1 in N", "over 1 in 2"), into `out` of at least ChanceLen bytes.
constexpr size_t ChanceLen = 16;
void FormatChance(double risk, char *out);

// Whether the image counts as damaged: bad, short, in doubt or mended.
bool Damaged(const Program &p);

// The line that follows a capture as it is read: the time into it, the
// peak level and the share of samples at full scale of `l`, a leader and
// the deck's speed while one is followed (`speed` 0: none), the programs
// found so far; into `out` of at least StatusLen bytes.
constexpr size_t StatusLen = 128;
void FormatStatus(double fed, const Level &l, double speed, unsigned programs, char *out);
