#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

struct Text {
    char *at;
    size_t left;
};

static void Put(Text &t, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(t.at, t.left, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    const size_t k = std::min(size_t(n), t.left - 1);
    t.at += k;
    t.left -= k;
}

void FormatTime(double sec, char *out) {
    const long long ms = std::llround(sec * 1000);
    snprintf(out, TimeLen, "%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
}

static void PutTime(Text &t, double sec) {
    char time[TimeLen];
    FormatTime(sec, time);
    Put(t, "%s", time);
}

// The byte of the image a weak place falls in, by the address the
// computer loads it to: what an archivist compares with a listing.
void FormatWhere(size_t byte, unsigned strt, size_t total, char *out) {
    if (byte < 4)
        snprintf(out, WhereLen, "addresses");
    else if (byte + 2 >= total)
        snprintf(out, WhereLen, "checksum");
    else
        snprintf(out, WhereLen, "%X", unsigned((strt + byte - 4) & 0xFFFF));
}

static void PutWhere(Text &t, size_t byte, unsigned strt, size_t total) {
    char where[WhereLen];
    FormatWhere(byte, strt, total, where);
    Put(t, " (%s)", where);
}

// The chance that the image is wrong, as "1 in N": N rounded down to two
// digits (the chance shown is never smaller than the one found), and at
// most 10000: the bits' chances leave out what no margin sees (a bit read
// firmly wrong), and a finer figure could not be borne out. More likely
// wrong than right is "over 1 in 2": "1 in 1" read as certainly wrong.
constexpr double MostOdds = 10000;
void FormatChance(double risk, char *out) {
    if (risk > 0.5) {
        snprintf(out, ChanceLen, "over 1 in 2");
        return;
    }
    double n = risk > 0 ? 1 / risk : MostOdds;
    n = std::min(std::max(n, 2.0), MostOdds);
    double unit = 1;
    while (n >= 100 * unit) unit *= 10;
    // A chance of 1 in 50 made by arithmetic (1 - 0.98) is 1 in 50.
    snprintf(out, ChanceLen, "1 in %.0f", std::floor(n / unit * (1 + 1e-12)) * unit);
}

static void PutChance(Text &t, double risk) {
    char chance[ChanceLen];
    FormatChance(risk, chance);
    Put(t, " %s", chance);
}

bool Damaged(const Program &p) {
    return !p.good || p.doubt || p.mends > 0 || p.turned > 0;
}

int NamedPlaces(const Program &p, size_t *where, double *when, bool &more) {
    // The bits the verdict rests on come first (those mended, or those in
    // doubt); a weak place in a byte already named is not named again.
    int shown = 0;
    more = false;
    for (int i = 0; i < p.marks + std::min(p.places, MaxPlaces); i++) {
        const bool mark = i < p.marks;
        const size_t byte = mark ? p.markbyte[i] : p.placebyte[i - p.marks];
        if (std::find(where, where + shown, byte) != where + shown) continue;
        if (shown == MaxPlaces) {
            more = true;
            break;
        }
        where[shown] = byte;
        when[shown++] = mark ? p.markat[i] : p.place[i - p.marks];
    }
    more = more || p.places > MaxPlaces;
    return shown;
}

void FormatEntry(const Program &p, bool several, bool edited, char *out) {
    Text t = {out, ReportLen};
    out[0] = 0;
    Put(t, "  ");
    PutTime(t, p.from);
    Put(t, "-");
    PutTime(t, p.to);
    const unsigned strt = p.bytes[0] << 8 | p.bytes[1], end = p.bytes[2] << 8 | p.bytes[3];
    Put(t, "  %X-%X  ", strt, end);
    if (p.good && p.turned > 0) {
        Put(t, "%X turned", p.actcs);
        PutChance(t, p.risk);
    } else if (p.good && p.mends > 0) {
        Put(t, "%X mended", p.actcs);
        PutChance(t, p.risk);
    } else if (p.good && p.doubt) {
        Put(t, "%X ?", p.actcs);
        PutChance(t, p.risk);
    } else if (p.good)
        Put(t, "%X", p.actcs);
    else if (p.whole)
        Put(t, "%X !? %X", p.actcs, p.chksum);
    else
        Put(t, "Too early EOF ! %zu of %zu bytes", p.len, p.total);
    if (edited) Put(t, " edited");
    if (several) Put(t, "  (%d reading%s)", p.readings, p.readings == 1 ? "" : "s");
    // Also under a good checksum: the user learns where the tape is worn.
    size_t where[MaxPlaces];
    double when[MaxPlaces];
    bool more = false;
    const int shown = NamedPlaces(p, where, when, more);
    if (shown > 0) {
        Put(t, "\n  weak at");
        for (int i = 0; i < shown; i++) {
            Put(t, " ");
            PutTime(t, when[i]);
            PutWhere(t, where[i], strt, p.total);
        }
        if (more) Put(t, " ...");
    }
}

void FormatStatus(double fed, const Level &l, double speed, unsigned programs, char *out) {
    char time[TimeLen], lead[40] = "";
    FormatTime(fed, time);
    if (speed > 0) snprintf(lead, sizeof lead, "  leader, speed %.2f", speed);
    const double share = l.samples > 0 ? 100.0 * double(l.clipped) / double(l.samples) : 0;
    // A peak a hair below full scale rounds to 0.0, not to -0.0.
    double db = std::round(20 * std::log10(double(l.peak)) * 10) / 10;
    if (db == 0) db = 0;
    snprintf(out, StatusLen, "%s  peak %.1f dBFS  clipped %.1f %%%s  programs %u", time, db, share,
             lead, programs);
}
