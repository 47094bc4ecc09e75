#include "merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The readings are kept in two stores, touched only as far as they are
// used: per reading, its bytes as read (before any mend) and one weight
// per bit; and how long each byte took, in microseconds, from its first.
constexpr size_t ByteStore = size_t(30) << 20;
constexpr size_t TimeStore = size_t(6) << 20;
constexpr int MaxKept = 4096;
constexpr double WeightScale = 4; // a bit's weight: log-odds of being right, in quarters
// Matching: how far ahead of the last match a program may join one, and
// the part of the block bytes that two readings of one program share.
constexpr int MatchReach = 16;
constexpr double Agree = 0.25;
constexpr size_t AgreeLeast = 16; // block bytes to match by where the addresses differ
// Block bytes a slipped reading agrees on before it turned: two programs
// at one place share them by chance once in 2^32.
constexpr size_t SlipLead = 4;
// A bit of the combined reading that is wrong with this chance is weak; a
// reading this sure of the other bit contradicts it, unless it does so in
// so many bits that it slipped (its bytes are not the program's there).
constexpr double WeakChance = 0.01;
constexpr double ContraChance = 1e-3;
constexpr int SlippedBits = 64;

static uint8_t bytestore[ByteStore];
static uint16_t timestore[TimeStore];
static size_t bytesused, timesused;

struct Kept {
    int rec;
    int from;  // rec * Views + view: readings of one view are matched in order
    Program p; // as handed on, but for its bytes and times, in the stores
    const uint8_t *raw, *weight;
    double first;        // where its first byte begins, s
    const uint16_t *took; // us
    int next;            // the next reading of its program, -1 for none
};
static Kept kept[MaxKept];
static int nkept;

// A program of the tape: its readings, linked in the order of the
// recordings. seq holds them in the tape's order.
struct Group {
    int first, last, n;
};
static Group groups[MaxKept];
static int seq[MaxKept], ngroups;

// The combined reading of one program.
static uint8_t image[MaxImage];
static float chance[MaxImage * 8];

static int Bit(const uint8_t *b, size_t j) {
    return b[j / 8] >> (7 - j % 8) & 1;
}

uint64_t SamplesHashStart(int rate, int channels) {
    return 0xCBF29CE484222325ULL ^ uint64_t(channels) << 32 ^ uint64_t(rate);
}

uint64_t HashSamples(uint64_t hash, const float *x, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, &x[i], sizeof v);
        hash = (hash ^ v) * 0x100000001B3ULL;
    }
    return hash;
}

static uint64_t heard[MaxRecordings];

bool CountOnce(int rec, uint64_t hash) {
    if (rec < 0 || rec >= MaxRecordings) return false;
    heard[rec] = hash;
    bool copy = false;
    for (int k = 0; k < rec; k++) copy = copy || heard[k] == hash;
    // Its readings are the last kept.
    for (; copy && nkept > 0 && kept[nkept - 1].rec == rec; nkept--) {
        bytesused -= kept[nkept - 1].p.len * 9;
        timesused -= kept[nkept - 1].p.len;
    }
    return copy;
}

int KeptReadings() {
    return nkept;
}

double KeptUntil() {
    double until = 0;
    for (int i = 0; i < nkept; i++) until = std::max(until, kept[i].p.to);
    return until;
}

// A reading's bytes as handed on: as read, with its mends.
static uint8_t shown[MaxImage];
static const uint8_t *Shown(const Kept &k) {
    std::copy(k.raw, k.raw + k.p.len, shown);
    for (int i = 0; i < k.p.mends; i++)
        shown[k.p.mendbit[i] / 8] ^= uint8_t(0x80 >> (k.p.mendbit[i] % 8));
    return shown;
}

// A view that read exactly what another view of its recording read (the
// channels alike) would not change a bit of their average: it is not kept.
static bool Seen(int rec, const Program &p) {
    for (int i = nkept - 1; i >= 0 && i >= nkept - 2 * Views; i--) {
        const Kept &k = kept[i];
        if (k.rec == rec && k.p.len == p.len && std::equal(p.bytes, p.bytes + p.len, Shown(k)))
            return true;
    }
    return false;
}

bool KeepReading(int rec, int view, const Program &p) {
    const size_t len = p.len;
    if (view > 0 && Seen(rec, p)) return true;
    if (nkept == MaxKept || ByteStore - bytesused < len * 9 || TimeStore - timesused < len)
        return false;
    Kept &k = kept[nkept++];
    k.rec = rec;
    k.from = rec * Views + view;
    k.p = p;
    k.next = -1;
    uint8_t *raw = bytestore + bytesused, *weight = raw + len;
    bytesused += len * 9;
    std::copy(p.bytes, p.bytes + len, raw);
    for (int i = 0; i < p.mends; i++) raw[p.mendbit[i] / 8] ^= uint8_t(0x80 >> (p.mendbit[i] % 8));
    for (size_t j = 0; j < len * 8; j++) {
        const double w = p.wrong[j];
        const double odds = w > 0 ? std::log((1 - w) / w) * WeightScale : 255;
        weight[j] = uint8_t(std::clamp(std::lround(odds), 0L, 255L));
    }
    // Rounded from the first byte on, so that the times never drift.
    uint16_t *took = timestore + timesused;
    timesused += len;
    k.first = p.byteat[0];
    for (size_t i = 0; i < len; i++) {
        const double us = std::llround((p.byteat[i + 1] - p.byteat[0]) * 1e6) -
                          std::llround((p.byteat[i] - p.byteat[0]) * 1e6);
        took[i] = uint16_t(std::clamp(us, 0.0, 65535.0));
    }
    k.p.bytes = nullptr;
    k.p.byteat = nullptr;
    k.p.wrong = nullptr;
    k.raw = raw;
    k.weight = weight;
    k.took = took;
    return true;
}

// Where each byte of a reading begins, s, for what is handed on.
static float times[MaxImage + 1];
static const float *Times(const Kept &k) {
    uint64_t us = 0;
    for (size_t i = 0; i <= k.p.len; i++) {
        times[i] = float(k.first + double(us) / 1e6);
        if (i < k.p.len) us += k.took[i];
    }
    return times;
}

// Where byte `n` of a reading begins, s.
static double ByteAt(const Kept &k, size_t n) {
    uint64_t us = 0;
    for (size_t i = 0; i < n && i < k.p.len; i++) us += k.took[i];
    return k.first + double(us) / 1e6;
}

static int keeprec;
static void (*keptfound)(const Program &);
static bool overflowed;

void KeepFor(int rec, void (*found)(const Program &)) {
    keeprec = rec;
    keptfound = found;
    if (rec == 0) overflowed = false;
}

bool Overflowed() {
    return overflowed;
}

// A reading that finds the store full: what is kept is merged and handed
// on first, in the tape's order, and the reading begins the store anew.
template <int View> static void KeepView(const Program &p) {
    if (KeepReading(keeprec, View, p)) return;
    overflowed = true;
    MergeReadings(keptfound);
    if (!KeepReading(keeprec, View, p)) keptfound(p);
}
void (*const Keepers[Views])(const Program &) = {KeepView<0>, KeepView<1>, KeepView<2>};

// How alike two readings are: 0 for two programs, more for more alike.
// Their bytes decide: the same addresses are not the same program (a
// program saved again after a change, another at the usual place), and a
// good reading taken into another program would be lost. Damaged
// addresses are no obstacle where the bytes agree.
static double Likeness(const Kept &a, const Kept &b) {
    const size_t n = std::min(a.p.len, b.p.len);
    const bool addresses = std::equal(a.raw, a.raw + 4, b.raw);
    size_t same = 0;
    for (size_t i = 4; i < n; i++) same += a.raw[i] == b.raw[i];
    const double part = n > 4 ? double(same) / double(n - 4) : 1;
    if (part >= Agree && (addresses || n - 4 >= AgreeLeast)) return 1 + addresses + part;
    // A reading with a wrong checksum at the same addresses that agrees
    // up to where it turned lost its bytes there (a slip), not the
    // program; one that disagrees from its first bytes on is another
    // program saved at the same place.
    const bool bad = !(a.p.good && b.p.good);
    const size_t lead = size_t(std::mismatch(a.raw + 4, a.raw + n, b.raw + 4).first - a.raw) - 4;
    if (addresses && bad && a.p.total == b.p.total && lead >= std::min(SlipLead, n - 4))
        return 1 + part;
    return 0;
}

// Each reading joins the program it is most like among those just ahead
// of its view's last match, or is a program of its own there. The views
// are taken in turn, each in the order it found its programs.
static void Match() {
    ngroups = 0;
    int last = 0;
    for (int i = 0; i < nkept; i++) last = std::max(last, kept[i].from);
    for (int from = 0; from <= last; from++) {
        int pos = 0;
        for (int i = 0; i < nkept; i++) {
            if (kept[i].from != from) continue;
            const Kept &e = kept[i];
            int best = -1;
            double score = 0;
            for (int j = pos; j < ngroups && j < pos + MatchReach; j++) {
                const Group &g = groups[seq[j]];
                if (kept[g.last].from == from) continue; // one reading per view
                double s = 0;
                for (int m = g.first; m >= 0; m = kept[m].next)
                    s = std::max(s, Likeness(kept[m], e));
                if (s > score) {
                    score = s;
                    best = j;
                }
            }
            if (best < 0) {
                std::copy_backward(seq + pos, seq + ngroups, seq + ngroups + 1);
                seq[pos] = ngroups;
                groups[ngroups++] = Group{i, i, 1};
                best = pos;
            } else {
                Group &g = groups[seq[best]];
                kept[g.last].next = i;
                g.last = i;
                g.n++;
            }
            pos = best + 1;
        }
    }
}

// The recordings a program's readings came from.
static int Recordings(const Group &g) {
    int n = 0, rec = -1;
    for (int m = g.first; m >= 0; m = kept[m].next) {
        n += kept[m].rec != rec;
        rec = kept[m].rec;
    }
    return n;
}

// How far a verdict can be trusted: good, mended, good but in doubt, bad.
static int Rank(const Program &p) {
    if (p.good && p.mends > 0) return 2;
    if (p.good) return p.doubt ? 1 : 3;
    return 0;
}

static double TimeOf(const Kept &k, size_t bit) {
    const size_t byte = bit / 8;
    const double at = ByteAt(k, byte), took = byte < k.p.len ? k.took[byte] / 1e6 : 0;
    return at + took * (double(bit % 8) + 0.5) / 8;
}

// Of the other readings, the first bit where one is sure of the other bit
// than `bytes` holds; none when no reading is, or when one with a wrong
// checksum is in so many bits that it slipped.
static bool Contradicted(const Group &g, int self, const uint8_t *bytes, size_t len,
                         size_t &first) {
    const double sure = std::log((1 - ContraChance) / ContraChance) * WeightScale;
    bool any = false;
    for (int m = g.first; m >= 0; m = kept[m].next) {
        if (m == self) continue;
        const Kept &k = kept[m];
        const size_t bits = std::min(len, k.p.len) * 8;
        int count = 0;
        size_t at = 0;
        for (size_t j = 0; j < bits && count <= SlippedBits; j++) {
            if (Bit(k.raw, j) == Bit(bytes, j) || k.weight[j] < sure) continue;
            if (count++ == 0) at = j;
        }
        // A reading that slipped is no evidence; one whose own checksum
        // holds always is.
        if (count == 0 || (count > SlippedBits && Rank(k.p) == 0)) continue;
        if (!any || at < first) first = at;
        any = true;
    }
    return any;
}

// Where the combined reading is weak, by the times of the reading `ref`.
static void PlaceWeak(const Kept &ref, Program &p) {
    p.places = 0;
    double last = 0, at = ref.first;
    for (size_t i = 0; i < p.len; at += i < ref.p.len ? ref.took[i] / 1e6 : 0, i++) {
        float worst = 0;
        for (int k = 0; k < 8; k++) worst = std::max(worst, chance[i * 8 + size_t(k)]);
        if (worst < WeakChance) continue;
        if (p.places == 0 || at - last > PlaceGap) {
            if (p.places < MaxPlaces) {
                p.place[p.places] = at;
                p.placebyte[p.places] = i;
            }
            p.places++;
        }
        last = at;
    }
}

static void Mark(Program &p, const Kept &ref, const size_t *bits, int n) {
    p.marks = n;
    for (int k = 0; k < n; k++) {
        p.markbyte[k] = bits[k] / 8;
        p.markat[k] = TimeOf(ref, bits[k]);
    }
}

// The readings of one program summed bit by bit, each by its weight, and
// judged as one reading is: checksum, the chance that it hides errors,
// mending.
static Program Combine(const Group &g, int &ref) {
    ref = g.first;
    for (int m = g.first; m >= 0; m = kept[m].next)
        if (kept[m].p.len > kept[ref].p.len) ref = m;
    const Kept &r = kept[ref];
    const size_t held = r.p.len;
    for (size_t j = 0; j < held * 8; j++) {
        // The views of one recording share its hiss, and the mix holds the
        // channels: their weights are averaged, not summed, so that one
        // recording never counts more than once.
        double sum = 0, part = 0;
        int views = 0;
        for (int m = g.first; m >= 0; m = kept[m].next) {
            const Kept &k = kept[m];
            if (j < k.p.len * 8) {
                part += Bit(k.raw, j) ? k.weight[j] : -k.weight[j];
                views++;
            }
            if (views > 0 && (k.next < 0 || kept[k.next].rec != k.rec)) {
                sum += part / views;
                part = 0;
                views = 0;
            }
        }
        const int bit = sum > 0 || (sum == 0 && Bit(r.raw, j));
        if (j % 8 == 0) image[j / 8] = 0;
        image[j / 8] |= uint8_t(bit << (7 - j % 8));
        chance[j] = float(1 / (1 + std::exp(std::fabs(sum) / WeightScale)));
    }
    Program p = r.p;
    p.bytes = image;
    p.total = ImageTotal(image);
    p.len = std::min(held, p.total);
    p.whole = p.len == p.total;
    p.good = p.doubt = false;
    p.mends = 0;
    p.actcs = p.chksum = 0;
    size_t marks[MaxMends];
    int n = 0;
    if (p.whole) {
        p.good = ImageChecksums(image, p.total, p.actcs, p.chksum);
        if (p.good && ImageRisk(chance, p.total, marks) > DoubtRisk) {
            p.doubt = true;
            std::sort(marks, marks + 2);
            n = 2;
        } else if (!p.good) {
            p.mends = n = MendImage(image, chance, p.total, p.actcs ^ p.chksum, marks);
            std::copy(marks, marks + n, p.mendbit);
            if (n > 0) p.good = ImageChecksums(image, p.total, p.actcs, p.chksum);
        }
    }
    Mark(p, r, marks, n);
    PlaceWeak(r, p);
    p.wrong = chance;
    return p;
}

// The best of the readings alone and the combined reading: a reading
// alone whose right checksum no other reading contradicts (its own weak
// places are shown), then the combined reading when its checksum is right
// or mended, then a reading alone by its verdict (mended, right but
// contradicted, in doubt), then the combined reading as far as it goes.
static Program Judge(const Group &g) {
    Program p;
    if (g.n == 1) {
        p = kept[g.first].p;
        p.bytes = Shown(kept[g.first]);
        p.byteat = Times(kept[g.first]);
        return p;
    }
    int ref;
    const Program c = Combine(g, ref);
    size_t at;
    int alone[4] = {-1, -1, -1, -1}, taken = -1;
    for (int m = g.first; m >= 0; m = kept[m].next) {
        const Kept &k = kept[m];
        const int rank = Rank(k.p);
        if (alone[rank] < 0) alone[rank] = m;
        if (rank == 3 && taken < 0 && !Contradicted(g, m, Shown(k), k.p.len, at)) taken = m;
    }
    if (taken >= 0) {
        p = kept[taken].p;
        p.bytes = Shown(kept[taken]);
        p.byteat = Times(kept[taken]);
        p.readings = Recordings(g);
        return p;
    }
    const int rank = Rank(c);
    int self = -1;
    if (rank < 2) {
        if (alone[2] >= 0)
            self = alone[2];
        else if (alone[3] >= 0)
            self = alone[3];
        else if (rank < 1 && alone[1] >= 0)
            self = alone[1];
    }
    p = c;
    p.byteat = Times(kept[ref]);
    if (self >= 0) {
        p = kept[self].p;
        p.bytes = Shown(kept[self]);
        p.byteat = Times(kept[self]);
    }
    if (Rank(p) == 3 && Contradicted(g, self, p.bytes, p.len, at)) {
        p.doubt = true;
        Mark(p, kept[self >= 0 ? self : ref], &at, 1);
    }
    p.readings = Recordings(g);
    return p;
}

// Of several captures, one whose own reading of a program has a right
// checksum and differs from what was handed on for it read another
// program there (one saved again after a change), or was wrong: it is
// handed on as well, in doubt, so that nothing a capture read as good is
// lost. (The views of one capture read one stretch of one tape.)
static uint8_t handed[MaxImage];
static void HandOthers(const Group &g, const Program &p, void (*found)(const Program &)) {
    std::copy(p.bytes, p.bytes + p.len, handed);
    const size_t len = p.len;
    for (int m = g.first; m >= 0; m = kept[m].next) {
        // The best view of each capture: the first of the highest rank.
        int best = m;
        while (kept[m].next >= 0 && kept[kept[m].next].rec == kept[best].rec) {
            m = kept[m].next;
            if (Rank(kept[m].p) > Rank(kept[best].p)) best = m;
        }
        const Kept &k = kept[best];
        if (Rank(k.p) != 3) continue;
        Program o = k.p;
        o.bytes = Shown(k);
        o.byteat = Times(k);
        const size_t apart =
            size_t(std::mismatch(o.bytes, o.bytes + std::min(o.len, len), handed).first - o.bytes);
        if (o.len == len && apart == len) continue;
        o.doubt = true;
        const size_t at = std::min(apart, o.len - 1) * 8;
        Mark(o, k, &at, 1);
        o.readings = 1;
        found(o);
    }
}

void MergeReadings(void (*found)(const Program &)) {
    Match();
    for (int j = 0; j < ngroups; j++) {
        const Group &g = groups[seq[j]];
        const Program p = Judge(g);
        found(p);
        if (Recordings(g) > 1) HandOthers(g, p, found);
    }
    nkept = 0;
    bytesused = timesused = 0;
}
