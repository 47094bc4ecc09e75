#include "merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

constexpr double WeightScale = 4; // a bit's weight: log-odds of being right, in quarters
// Matching: how far ahead of the last match a program may join one, and
// the part of the block bytes that two readings of one program share.
constexpr int MatchReach = 16;
constexpr double Agree = 0.25;
constexpr size_t AgreeLeast = 16; // block bytes to match by where the addresses differ
// Block bytes a slipped reading agrees on before it turned: two programs
// at one place share them by chance once in 2^32; or half of the first
// EarlyBytes.
constexpr size_t SlipLead = 4, EarlyBytes = 16;
// A reading this sure of the other bit contradicts the combined reading,
// unless it does so in so many bits that it slipped (its bytes are not
// the program's there).
constexpr double ContraChance = 1e-3;
constexpr int SlippedBits = 64;
// Two readings whose strengths follow each other this closely from bit to
// bit, over this many bits, share their hiss: one capture, copied (at
// another gain, rate or format). Two plays of a tape under hiss measured
// about 0.02, a copy at half the gain 1, resampled 0.96, through MP3 at
// 64 kbit/s 0.9; the margin below is for what a tape's own flaws make
// alike in every play.
constexpr double SameNoise = 0.75;
constexpr size_t SameNoiseBits = 256;

uint8_t WeightOf(double wrong) {
    const double odds = wrong > 0 ? std::log((1 - wrong) / wrong) * WeightScale : 255;
    return uint8_t(std::clamp(std::lround(odds), 0L, 255L));
}

double ChanceOf(uint8_t weight) {
    return 1 / (1 + std::exp(weight / WeightScale));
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

// How closely two readings' strengths follow each other from bit to bit,
// their slow course (the tape's own dropouts, the level) taken out: the
// correlation of what is left, over the bits neither reads at the most
// weight; `n` is how many. Two plays of a tape hiss apart; a copy of one
// capture (at another gain, rate or format) keeps its hiss.
static double NoiseLikeness(const Kept &a, const Kept &b, size_t &n) {
    const size_t bits = std::min(a.p.len, b.p.len) * 8;
    constexpr size_t Half = 8; // bits each side of the slow course
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    n = 0;
    double runa = 0, runb = 0;
    for (size_t j = 0; j < std::min(bits, 2 * Half + 1); j++)
        runa += a.weight[j], runb += b.weight[j];
    for (size_t j = Half; j + Half < bits; j++) {
        if (j > Half) {
            runa += a.weight[j + Half] - a.weight[j - Half - 1];
            runb += b.weight[j + Half] - b.weight[j - Half - 1];
        }
        if (a.weight[j] == 255 || b.weight[j] == 255) continue;
        const double x = a.weight[j] - runa / (2 * Half + 1),
                     y = b.weight[j] - runb / (2 * Half + 1);
        sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
        n++;
    }
    if (n < 2) return 0;
    const double va = saa - sa * sa / double(n), vb = sbb - sb * sb / double(n);
    return va > 0 && vb > 0 ? (sab - sa * sb / double(n)) / std::sqrt(va * vb) : 0;
}

static double Likeness(const Kept &a, const Kept &b);

// A reading of `rec` that another capture read with the same hiss.
static bool Copied(const Merging &st, int rec, const Kept &k) {
    for (int j = 0; j < st.nkept && st.kept[j].rec < rec; j++) {
        const Kept &e = st.kept[j];
        if (e.p.len != k.p.len || Likeness(e, k) == 0) continue;
        size_t n;
        if (NoiseLikeness(e, k, n) >= SameNoise && n >= SameNoiseBits) return true;
    }
    return false;
}

bool CountOnce(Merging &st, int rec, uint64_t hash) {
    if (rec < 0 || rec >= MaxRecordings) return false;
    st.heard[rec] = hash;
    bool copy = false;
    for (int k = 0; k < rec; k++) copy = copy || st.heard[k] == hash;
    // Its readings are the last kept, their bytes and times the last
    // stored: those that stay move down over those let go.
    int first = st.nkept;
    while (first > 0 && st.kept[first - 1].rec == rec) first--;
    if (first == st.nkept) return copy;
    size_t bytes = size_t(st.kept[first].raw - st.bytestore);
    size_t times = size_t(st.kept[first].took - st.timestore);
    int to = first, dropped = 0;
    for (int i = first; i < st.nkept; i++) {
        Kept k = st.kept[i];
        if (copy || Copied(st, rec, k)) {
            dropped++;
            continue;
        }
        const size_t len = k.p.len;
        memmove(st.bytestore + bytes, k.raw, len * 9);
        memmove(st.timestore + times, k.took, len * sizeof(uint16_t));
        k.raw = st.bytestore + bytes;
        k.weight = k.raw + len;
        k.took = st.timestore + times;
        bytes += len * 9;
        times += len;
        st.kept[to++] = k;
    }
    st.nkept = to;
    st.bytesused = bytes;
    st.timesused = times;
    return copy || dropped > 0;
}

int KeptReadings(const Merging &st) {
    return st.nkept;
}

double KeptUntil(const Merging &st) {
    double until = 0;
    for (int i = 0; i < st.nkept; i++) until = std::max(until, st.kept[i].p.to);
    return until;
}

// A reading's bytes as handed on: as read, with its mends.
static const uint8_t *Shown(Merging &st, const Kept &k) {
    std::copy(k.raw, k.raw + k.p.len, st.shown);
    for (int i = 0; i < k.p.mends; i++) FlipBit(st.shown, k.p.mendbit[i]);
    return st.shown;
}

// A view that read exactly what another view of its recording read, as
// surely bit for bit (the channels alike), would not change their
// average: it is not kept. The same bytes read more surely are kept: the
// mix of a comb can leave a stretch to guess that a channel reads firmly.
static bool Seen(Merging &st, int rec, const Program &p) {
    for (int i = st.nkept - 1; i >= 0 && i >= st.nkept - 2 * Views; i--) {
        const Kept &k = st.kept[i];
        if (k.rec != rec || k.p.len != p.len || !std::equal(p.bytes, p.bytes + p.len, Shown(st, k)))
            continue;
        size_t j = 0;
        while (j < p.len * 8 && WeightOf(p.wrong[j]) == k.weight[j]) j++;
        if (j == p.len * 8) return true;
    }
    return false;
}

bool KeepReading(Merging &st, int rec, int view, const Program &p) {
    const size_t len = p.len;
    if (view > 0 && Seen(st, rec, p)) return true;
    if (st.nkept == MaxKept || ByteStore - st.bytesused < len * 9 || TimeStore - st.timesused < len)
        return false;
    Kept &k = st.kept[st.nkept++];
    k.rec = rec;
    k.from = rec * Views + view;
    k.p = p;
    k.next = -1;
    uint8_t *raw = st.bytestore + st.bytesused, *weight = raw + len;
    st.bytesused += len * 9;
    std::copy(p.bytes, p.bytes + len, raw);
    for (int i = 0; i < p.mends; i++) FlipBit(raw, p.mendbit[i]);
    for (size_t j = 0; j < len * 8; j++) weight[j] = WeightOf(p.wrong[j]);
    // Rounded from the first byte on, so that the times never drift.
    uint16_t *took = st.timestore + st.timesused;
    st.timesused += len;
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
static const float *Times(Merging &st, const Kept &k) {
    uint64_t us = 0;
    for (size_t i = 0; i <= k.p.len; i++) {
        st.times[i] = float(k.first + double(us) / 1e6);
        if (i < k.p.len) us += k.took[i];
    }
    return st.times;
}

// A reading alone as handed on: its bytes with its mends, its times, and
// each bit's chance again from its weight (what the page's repair by hand
// weighs), under the capture it came from.
static Program Alone(Merging &st, const Kept &k) {
    Program p = k.p;
    p.bytes = Shown(st, k);
    p.byteat = Times(st, k);
    float chance[256];
    for (int w = 0; w < 256; w++) chance[w] = float(ChanceOf(uint8_t(w)));
    for (size_t j = 0; j < k.p.len * 8; j++) st.chance[j] = chance[k.weight[j]];
    p.wrong = st.chance;
    p.recording = k.rec;
    return p;
}

// Where byte `n` of a reading begins, s.
static double ByteAt(const Kept &k, size_t n) {
    uint64_t us = 0;
    for (size_t i = 0; i < n && i < k.p.len; i++) us += k.took[i];
    return k.first + double(us) / 1e6;
}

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
    // program, and so does one with a bit misread among its first bytes
    // before it (half of the first few alike, as two programs are by
    // chance once in 10^15); one that disagrees from its first bytes on
    // is another program saved at the same place.
    const bool bad = !(a.p.good && b.p.good);
    const size_t lead = size_t(std::mismatch(a.raw + 4, a.raw + n, b.raw + 4).first - a.raw) - 4;
    const size_t early = std::min(EarlyBytes, n - 4);
    const size_t alike = size_t(std::inner_product(a.raw + 4, a.raw + 4 + early, b.raw + 4, 0,
                                                   std::plus<>(), std::equal_to<>()));
    const bool slipped =
        lead >= std::min(SlipLead, n - 4) || (early == EarlyBytes && 2 * alike >= early);
    if (addresses && bad && a.p.total == b.p.total && slipped) return 1 + part;
    return 0;
}

// Each reading joins the program it is most like among those just ahead
// of its view's last match, or is a program of its own there. The views
// are taken in turn, each in the order it found its programs.
static void Match(Merging &st) {
    st.ngroups = 0;
    int last = 0;
    for (int i = 0; i < st.nkept; i++) last = std::max(last, st.kept[i].from);
    for (int from = 0; from <= last; from++) {
        int pos = 0;
        for (int i = 0; i < st.nkept; i++) {
            if (st.kept[i].from != from) continue;
            const Kept &e = st.kept[i];
            int best = -1;
            double score = 0;
            for (int j = pos; j < st.ngroups && j < pos + MatchReach; j++) {
                const Group &g = st.groups[st.seq[j]];
                if (st.kept[g.last].from == from) continue; // one reading per view
                double s = 0;
                for (int m = g.first; m >= 0; m = st.kept[m].next)
                    s = std::max(s, Likeness(st.kept[m], e));
                if (s > score) {
                    score = s;
                    best = j;
                }
            }
            if (best < 0) {
                std::copy_backward(st.seq + pos, st.seq + st.ngroups, st.seq + st.ngroups + 1);
                st.seq[pos] = st.ngroups;
                st.groups[st.ngroups++] = Group{i, i, 1};
                best = pos;
            } else {
                Group &g = st.groups[st.seq[best]];
                st.kept[g.last].next = i;
                g.last = i;
                g.n++;
            }
            pos = best + 1;
        }
    }
}

// The recordings a program's readings came from.
static int Recordings(const Merging &st, const Group &g) {
    int n = 0, rec = -1;
    for (int m = g.first; m >= 0; m = st.kept[m].next) {
        n += st.kept[m].rec != rec;
        rec = st.kept[m].rec;
    }
    return n;
}

static int Rank(const Program &p) {
    return Trust(p.good, p.doubt, p.mends + (p.turned > 0));
}

// Where a bit of a reading lies in its recording: the middle of its cell.
static double TimeOf(const void *ctx, size_t bit) {
    const Kept &k = *static_cast<const Kept *>(ctx);
    const size_t byte = bit / 8;
    const double at = ByteAt(k, byte), took = byte < k.p.len ? k.took[byte] / 1e6 : 0;
    return at + took * (double(bit % 8) + 0.5) / 8;
}

// How much the recordings say that bit j is as `bytes` holds it: their
// weights, each at most `cap` (past it a firm bit is as likely misread as
// the next), each recording's views averaged (they share its hiss, and
// the mix holds the channels), against where they read the other bit;
// those of recording `rec` alone (`alone`), or all but it.
static double Support(const Merging &st, const Group &g, int rec, bool alone, const uint8_t *bytes,
                      size_t j, double cap) {
    double sum = 0, part = 0;
    int views = 0;
    for (int m = g.first; m >= 0; m = st.kept[m].next) {
        const Kept &k = st.kept[m];
        if ((k.rec == rec) == alone && j < k.p.len * 8) {
            const double w = std::min(double(k.weight[j]), cap);
            part += ImageBit(k.raw, j) == ImageBit(bytes, j) ? w : -w;
            views++;
        }
        if (views > 0 && (k.next < 0 || st.kept[k.next].rec != k.rec)) {
            sum += part / views;
            part = 0;
            views = 0;
        }
    }
    return sum;
}

// Of the other readings, the first bit where one is sure of the other bit
// than `bytes` (a whole image with a right checksum) holds; none when no
// reading is, or when one with a wrong checksum is in so many bits that it
// slipped, or when what it is sure of cannot be the image: turned in
// `bytes`, those bits leave a checksum bit wrong that none of its other
// bits apart could set right. Then the image would need another error
// beside them, which its own bits' chances already weigh (a worn tape's
// capture misreads a bit firmly now and then; its own checksum says so).
// Nor is a bit one reading is sure of where its recording's other views
// are not (a channel under hiss that the mix reads right), or where two
// other recordings are sure of the image's (two captures outvote a
// third's misread).
static bool Contradicted(const Merging &st, const Group &g, int self, const uint8_t *bytes,
                         size_t len, size_t &first) {
    const double sure = std::log((1 - ContraChance) / ContraChance) * WeightScale;
    bool any = false;
    for (int m = g.first; m >= 0; m = st.kept[m].next) {
        if (m == self) continue;
        const Kept &k = st.kept[m];
        const size_t bits = std::min(len, k.p.len) * 8;
        int count = 0;
        size_t at = 0;
        // The checksum bits its sure bits apart turn, and those its other
        // bits apart could turn; whether any of them is an address bit.
        unsigned firm = 0, others = 0;
        bool addresses = false;
        for (size_t j = 0; j < bits; j++) {
            if (ImageBit(k.raw, j) == ImageBit(bytes, j)) continue;
            addresses = addresses || j < 32;
            if (k.weight[j] < sure || Support(st, g, k.rec, true, bytes, j, sure) > -sure ||
                Support(st, g, k.rec, false, bytes, j, sure) >= 2 * sure) {
                others |= SyndromeOf(j, len);
                continue;
            }
            firm ^= SyndromeOf(j, len);
            if (count++ == 0) at = j;
        }
        // A reading that slipped is no evidence; one whose own checksum
        // holds always is; so is one that read less than all of it, or
        // other addresses, whose other bits are not known.
        if (count == 0 || (count > SlippedBits && Rank(k.p) == 0)) continue;
        if (Rank(k.p) == 0 && k.p.len >= len && !addresses && (firm & ~others) != 0) continue;
        if (!any || at < first) first = at;
        any = true;
    }
    return any;
}

// The readings of one program summed bit by bit, each by its weight, and
// judged as one reading is: checksum, the chance that it hides errors,
// mending.
static Program Combine(Merging &st, const Group &g, int &ref) {
    ref = g.first;
    for (int m = g.first; m >= 0; m = st.kept[m].next)
        if (st.kept[m].p.len > st.kept[ref].p.len) ref = m;
    const Kept &r = st.kept[ref];
    const size_t held = r.p.len;
    for (size_t j = 0; j < held * 8; j++) {
        // The views of one recording share its hiss, and the mix holds the
        // channels: their weights are averaged, not summed, so that one
        // recording never counts more than once.
        double sum = 0, part = 0;
        int views = 0;
        for (int m = g.first; m >= 0; m = st.kept[m].next) {
            const Kept &k = st.kept[m];
            if (j < k.p.len * 8) {
                part += ImageBit(k.raw, j) ? k.weight[j] : -k.weight[j];
                views++;
            }
            if (views > 0 && (k.next < 0 || st.kept[k.next].rec != k.rec)) {
                sum += part / views;
                part = 0;
                views = 0;
            }
        }
        const int bit = sum > 0 || (sum == 0 && ImageBit(r.raw, j));
        if (j % 8 == 0) st.image[j / 8] = 0;
        st.image[j / 8] |= uint8_t(bit << (7 - j % 8));
        st.chance[j] = float(1 / (1 + std::exp(std::fabs(sum) / WeightScale)));
    }
    Judgement v;
    JudgeImage(st.image, held, st.chance, v);
    Program p = r.p;
    p.bytes = st.image;
    TakeVerdict(v, TimeOf, &r, p);
    p.wrong = st.chance;
    return p;
}

// The best of the readings alone and the combined reading: a reading
// alone whose right checksum no other reading contradicts (its own weak
// places are shown), then the combined reading when its checksum is right
// or mended, then a reading alone by its verdict (mended, right but
// contradicted, in doubt), then the combined reading as far as it goes.
static Program Choose(Merging &st, const Group &g) {
    Program p;
    if (g.n == 1) return Alone(st, st.kept[g.first]);
    int ref;
    const Program c = Combine(st, g, ref);
    size_t at;
    int alone[4] = {-1, -1, -1, -1}, taken = -1;
    for (int m = g.first; m >= 0; m = st.kept[m].next) {
        const Kept &k = st.kept[m];
        const int rank = Rank(k.p);
        if (alone[rank] < 0) alone[rank] = m;
        if (rank == 3 && taken < 0 && !Contradicted(st, g, m, Shown(st, k), k.p.len, at)) taken = m;
    }
    if (taken >= 0) {
        p = Alone(st, st.kept[taken]);
        p.readings = Recordings(st, g);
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
    p.byteat = Times(st, st.kept[ref]);
    p.recording = st.kept[ref].rec;
    if (self >= 0) p = Alone(st, st.kept[self]);
    const Kept &by = st.kept[self >= 0 ? self : ref];
    if (Rank(p) == 3 && Contradicted(st, g, self, p.bytes, p.len, at)) {
        Contradict(p, at, TimeOf, &by);
        PlaceWeak(p, TimeOf, &by);
    } else if (self < 0) {
        PlaceWeak(p, TimeOf, &by);
    }
    p.readings = Recordings(st, g);
    return p;
}

// Of several captures, one whose own reading of a program has a right
// checksum and differs from what was handed on for it read another
// program there (one saved again after a change), or was wrong: it is
// handed on as well, in doubt, so that nothing a capture read as good is
// lost. (The views of one capture read one stretch of one tape.)
static void HandOthers(Merging &st, const Group &g, const Program &p, FoundProgram found,
                       void *ctx) {
    std::copy(p.bytes, p.bytes + p.len, st.handed);
    const size_t len = p.len;
    for (int m = g.first; m >= 0; m = st.kept[m].next) {
        // The best view of each capture: the first of the highest rank.
        int best = m;
        while (st.kept[m].next >= 0 && st.kept[st.kept[m].next].rec == st.kept[best].rec) {
            m = st.kept[m].next;
            if (Rank(st.kept[m].p) > Rank(st.kept[best].p)) best = m;
        }
        const Kept &k = st.kept[best];
        if (Rank(k.p) != 3) continue;
        Program o = Alone(st, k);
        const size_t apart = size_t(
            std::mismatch(o.bytes, o.bytes + std::min(o.len, len), st.handed).first - o.bytes);
        if (o.len == len && apart == len) continue;
        Contradict(o, std::min(apart, o.len - 1) * 8, TimeOf, &k);
        PlaceWeak(o, TimeOf, &k);
        o.readings = 1;
        found(ctx, o);
    }
}

// Two readings of one recording over most of the time the shorter took.
static bool SameStretch(const Kept &a, const Kept &b) {
    const double overlap = std::min(a.p.to, b.p.to) - std::max(a.p.from, b.p.from);
    return a.rec == b.rec && 2 * overlap > std::min(a.p.to - a.p.from, b.p.to - b.p.from);
}

// The views of one capture read one stretch of one tape: a view's bad
// reading left a program of its own, where another view of its capture
// read a program over the same time, is a reading of that program (it
// slipped from its first bytes on), taken in beside its capture's.
static void Gather(Merging &st) {
    for (int b = 0; b < st.ngroups; b++) {
        Group &lone = st.groups[st.seq[b]];
        if (lone.n != 1 || Rank(st.kept[lone.first].p) != 0) continue;
        const int e = lone.first;
        for (int a = 0; a < st.ngroups; a++) {
            Group &g = st.groups[st.seq[a]];
            if (a == b) continue;
            int at = -1;
            bool taken = false; // that view has a reading there already
            for (int m = g.first; m >= 0; m = st.kept[m].next) {
                taken = taken || st.kept[m].from == st.kept[e].from;
                if (SameStretch(st.kept[m], st.kept[e])) at = m;
            }
            if (at < 0 || taken) continue;
            st.kept[e].next = st.kept[at].next;
            st.kept[at].next = e;
            if (g.last == at) g.last = e;
            g.n++;
            // Its slot in `groups` stays, out of the order.
            std::copy(st.seq + b + 1, st.seq + st.ngroups, st.seq + b);
            st.ngroups--;
            b--;
            break;
        }
    }
}

void MergeReadings(Merging &st, FoundProgram found, void *ctx) {
    Match(st);
    Gather(st);
    for (int j = 0; j < st.ngroups; j++) {
        const Group &g = st.groups[st.seq[j]];
        const Program p = Choose(st, g);
        found(ctx, p);
        if (Recordings(st, g) > 1) HandOthers(st, g, p, found, ctx);
    }
    st.nkept = 0;
    st.bytesused = st.timesused = 0;
}
