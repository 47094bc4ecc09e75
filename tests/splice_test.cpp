// Programs that overlap: a program cut anywhere and the next spliced on
// (after silence, hiss or nothing, under hiss or flutter), leaders and
// sync bytes among a program's data, a copy printed through. Each row is
// a recording made here and read by the decoder as tapeload drives it,
// with what its programs must be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver.h"
#include "tape_image.h"
#include "test_signal.h"

namespace {

constexpr size_t Any = std::numeric_limits<size_t>::max();

// A program as tapeload writes it, its times in ms.
struct Got {
    std::vector<uint8_t> bytes;
    bool whole, sure; // whole; good, neither in doubt nor mended
    double risk, from, to;
    std::vector<size_t> named; // the bytes its marks and weak places fall in
};

Session session; // large: it holds the decoders and the merging

void Collect(void *ctx, const Program &p) {
    Got g{std::vector<uint8_t>(p.bytes, p.bytes + p.len),
          p.whole,
          p.good && !p.doubt && p.mends == 0,
          p.risk,
          p.from * 1000,
          p.to * 1000,
          {}};
    for (int k = 0; k < p.marks; k++) g.named.push_back(p.markbyte[k]);
    for (int k = 0; k < std::min(p.places, MaxPlaces); k++) g.named.push_back(p.placebyte[k]);
    static_cast<std::vector<Got> *>(ctx)->push_back(g);
}

std::vector<Got> Read(const std::vector<float> &x, int rate) {
    std::vector<Got> got;
    StartSession(session, 1, Collect, &got);
    StartCapture(session, rate, 1);
    FeedCapture(session, x.data(), x.size());
    FinishCapture(session);
    FinishSession(session);
    return got;
}

std::vector<uint8_t> Image(unsigned strt, size_t n, uint32_t seed, bool right = true) {
    const std::vector<uint8_t> block = RandomBytes(n, seed);
    return ImageOf(strt, block.data(), n, right);
}

std::vector<uint8_t> ImageOf(unsigned strt, const std::vector<uint8_t> &block) {
    return ::ImageOf(strt, block.data(), block.size());
}

std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// The first `samples` of a program's recording: where its tape breaks off.
std::vector<float> Cut(const std::vector<uint8_t> &image, size_t samples) {
    std::vector<float> x = SignalOf(image);
    x.resize(std::min(x.size(), samples));
    return x;
}

// Where a program's signal ends, in ms, in an 8 kHz recording where its
// leader begins `before` samples in: half a cell after its last change.
double EndMs(size_t before, size_t len) {
    return (double(before) + 96.0 * (52 + len) + 6) / 8.0;
}

// What the first program written (the cut one) must be.
enum FirstIs {
    Whatever,
    Short,   // ended early: "Too early EOF"
    NotSure, // anything but good and sure: short, bad, in doubt or mended
    Exact,   // the image itself, good and sure
};

struct Splice {
    std::string name;
    std::vector<float> x;
    int rate = 8000;
    // The cut program; `own` of its bytes (those that ended before the cut)
    // are written as its own, `kept` bytes of it at least and at most.
    std::vector<uint8_t> first;
    size_t own = 0, keptmin = 0, keptmax = Any;
    FirstIs firstis = Short;
    bool mayvanish = false;           // cut in its addresses: it may not be written at all
    double firstend = -1, endtol = 0; // ms: where its entry ends
    // The programs after it, each written exactly, good and sure, in order;
    // nothing else is written.
    std::vector<std::vector<uint8_t>> next;
    double nextfrom = -1, fromtol = 0; // ms: where the first of them begins
    double nextend = -1;               // ms: where it ends, within 1 ms
    // Instead: whatever is good and sure is one of the images exactly (the
    // cut one, or the next, which may be lost in hiss).
    bool onlytrue = false;
};

void Check(const Splice &c) {
    SCOPED_TRACE(c.name);
    const std::vector<Got> got = Read(c.x, c.rate);
    if (c.onlytrue) {
        for (const Got &g : got) {
            if (g.sure) {
                EXPECT_TRUE(g.bytes == c.first || g.bytes == c.next[0]);
            }
        }
        return;
    }
    size_t at = 0;
    const bool vanished = c.mayvanish && !got.empty() && got.size() == c.next.size();
    if (!c.first.empty() && !vanished) {
        ASSERT_GT(got.size(), 0u);
        const Got &f = got[0];
        EXPECT_GE(f.bytes.size(), c.keptmin);
        EXPECT_LE(f.bytes.size(), c.keptmax);
        const size_t own = c.own == Any ? f.bytes.size() : c.own;
        ASSERT_GE(f.bytes.size(), own);
        EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.begin() + long(own), c.first.begin()))
            << "its bytes before the cut are its own";
        if (c.firstis == Short) {
            EXPECT_FALSE(f.whole) << "ended early";
        } else if (c.firstis == NotSure) {
            EXPECT_FALSE(f.sure) << "never good and sure";
        } else if (c.firstis == Exact) {
            EXPECT_TRUE(f.bytes == c.first && f.sure) << "the image, good";
        }
        if (c.firstend >= 0) {
            EXPECT_NEAR(f.to, c.firstend, c.endtol);
        }
        at = 1;
    }
    ASSERT_EQ(got.size(), at + c.next.size()) << "no other program";
    for (size_t k = 0; k < c.next.size(); k++) {
        EXPECT_TRUE(got[at + k].bytes == c.next[k]) << "next " << k << " exactly";
        EXPECT_TRUE(got[at + k].sure) << "next " << k << " good and sure";
    }
    if (c.next.empty()) return;
    const Got &n = got[at];
    // Its leader begins where it was spliced on, or where the bits before
    // it were as alike, or where the first one ends.
    if (c.nextfrom >= 0 && !(at > 0 && std::fabs(n.from - got[0].to) <= 1)) {
        EXPECT_NEAR(n.from, c.nextfrom, c.fromtol);
    }
    if (c.nextend >= 0) {
        EXPECT_NEAR(n.to, c.nextend, 1);
    }
}

// ---- The rows.

// A program cut and the next spliced on with no gap to speak of: the
// reading of the first runs on into the next one's leader.
void LeaderRunInto(std::vector<Splice> &rows) {
    const std::vector<uint8_t> a = Image(0x2000, 2000, 32), b = Image(0x6000, 500, 33);
    const size_t block = 96 * (52 + 1000); // 1000 bytes into the block
    const struct {
        const char *name;
        size_t at;
        std::vector<float> gap;
    } cases[] = {
        {"spliced on at a byte's end", block, {}},
        {"spliced on within a byte", block + 41, {}},
        {"after 50 ms of hiss", block + 17, Hiss(0.05, 8000, 0.02f, 35)},
    };
    for (const auto &k : cases) {
        Splice s;
        s.name = std::string("a leader run into: ") + k.name;
        const std::vector<float> cut = Cut(a, k.at);
        s.x = Joined({cut, k.gap, SignalOf(b)});
        s.first = a;
        s.own = Any;
        s.keptmin = 998;
        s.keptmax = 1000;
        s.firstend = cut.size() / 8.0;
        s.endtol = 25;
        s.next = {b};
        const size_t at = cut.size() + k.gap.size();
        s.nextfrom = at / 8.0 - 6;
        s.fromtol = 7;
        s.nextend = EndMs(at, b.size());
        rows.push_back(s);
    }
}

// The tape breaks off in the last address byte, or in the block of a
// program of one byte, and the next program follows after a short silence
// or none: the reading goes on into the next one's leader, whose bytes
// alike make a right checksum more often than not. The cut one is
// written where its addresses were read: ended early, or whole and in
// doubt where its right checksum is over that leader's bytes; never good.
void CutInTheAddresses(std::vector<Splice> &rows) {
    const std::vector<uint8_t> b = Image(0x4000, 185, 42);
    const struct {
        const char *name;
        std::vector<uint8_t> image;
        size_t from; // the byte where the cuts fall
    } cases[] = {
        {"in the addresses", Image(0x5F72, 35, 41), 3},
        {"in a block of one byte", {0x12, 0x34, 0x12, 0x34, 0x3B, 0x00, 0x3B}, 4},
    };
    for (const auto &c : cases) {
        for (const int ms : {0, 5, 15, 30, 50, 55, 65}) {
            for (size_t into = 0; into < 96; into += 6) {
                Splice s;
                s.name = std::string("cut ") + c.name + ", " + std::to_string(ms) + " ms, " +
                         std::to_string(into);
                const std::vector<float> cut = Cut(c.image, 96 * (52 + c.from) + into);
                s.x = Joined({cut, Silence(ms / 1000.0, 8000), SignalOf(b)});
                s.first = c.image;
                s.own = c.from;
                s.keptmin = 4;
                s.firstis = NotSure;
                s.mayvanish = true;
                s.next = {b};
                const size_t at = cut.size() + size_t(ms) * 8;
                s.nextfrom = at / 8.0 - 5;
                s.fromtol = 8;
                s.nextend = EndMs(at, b.size());
                rows.push_back(s);
            }
        }
    }
}

// As above, under hiss at 2 to 5 dB: the candidate that should follow the
// next one's leader may lose it, the leader finder may see it first, or
// the reading may begin later than it; none of those makes the cut one's
// checksum proof. (Recordings where it was written good.)
void CutInTheAddressesUnderHiss(std::vector<Splice> &rows) {
    const std::vector<uint8_t> a = ImageOf(0xC7CA, RandomBytes(3, 68)),
                               b = ImageOf(0x4000, RandomBytes(300, 67));
    const struct {
        double db;
        uint32_t seed;
        size_t into; // samples of the last address byte before the cut
    } cases[] = {{3, 1, 16},  {3, 2, 72},  {3, 6, 72},  {3, 8, 8},   {3, 8, 32}, {3, 40, 72},
                 {2, 26, 80}, {2, 20, 64}, {2, 27, 56}, {3, 13, 56}, {5, 2, 56}, {5, 30, 32}};
    for (const auto &k : cases) {
        Splice s;
        s.name = "cut in the addresses under hiss: " + std::to_string(int(k.db)) + " dB, seed " +
                 std::to_string(k.seed) + ", " + std::to_string(k.into);
        s.x = UnderHiss(Joined({Cut(a, 96 * (52 + 3) + k.into), SignalOf(b)}), k.db, k.seed);
        s.first = a;
        s.next = {b};
        s.onlytrue = true;
        rows.push_back(s);
    }
}

// A program cut in its block, the next spliced on after a short gap or
// none, all under hiss: the cut one's readings run on into the next one's
// leader and data, and only the candidate follows that leader on its own.
// Where its checksum comes out wrong, the cut one's readings, framed from
// the next one's sync byte, read it as well (the first six); where it
// loses the leader and takes it up again, the leader began where the cut
// one's readings began to read it (the next four); where it followed a
// reading with a fast clock, it reads with the calmest one that reads as
// steadily (the next four). Under flutter the calm clocks slip, and it
// keeps a fast one (the next two). After a second of heavy hiss the cut
// one's readings read the hiss as bits: the hiss alone shows in their
// level and in how far the strengths spread, and the cut one holds what
// was read before the cut (the last three).
void SplicedOnUnderHiss(std::vector<Splice> &rows) {
    const struct {
        double db;
        size_t first;  // block bytes
        uint32_t from; // their seed
        size_t cut;    // bytes of the image before the cut
        size_t into;   // and samples of the byte after
        int ms;        // of silence before the next
        size_t next;   // its block bytes
        uint32_t seed; // of the hiss
        double flutter = 0;
    } cases[] = {{6, 150, 71, 60, 0, 30, 200, 1},       {6, 150, 71, 60, 0, 30, 200, 5},
                 {6, 150, 71, 60, 0, 30, 200, 17},      {5, 120, 73, 40, 40, 0, 250, 4},
                 {5, 120, 73, 40, 40, 0, 250, 100},     {4, 200, 75, 100, 20, 60, 150, 13},
                 {2, 150, 81, 60, 0, 30, 200, 38},      {3, 120, 83, 40, 40, 0, 250, 5},
                 {2, 200, 85, 100, 20, 60, 150, 12},    {2, 200, 85, 100, 20, 60, 150, 14},
                 {4, 150, 91, 60, 0, 0, 200, 21},       {4, 120, 93, 40, 40, 30, 250, 1},
                 {3, 200, 95, 100, 20, 0, 150, 1},      {5, 150, 97, 60, 0, 60, 200, 6},
                 {20, 150, 91, 60, 0, 0, 200, 1, 0.05}, {20, 120, 93, 40, 40, 30, 250, 1, 0.05},
                 {2, 120, 93, 40, 40, 1000, 250, 20},   {4, 120, 93, 40, 40, 1000, 250, 5},
                 {6, 120, 93, 40, 40, 1000, 250, 8}};
    for (const auto &k : cases) {
        Splice s;
        s.name = "spliced on under hiss: " + std::to_string(int(k.db)) + " dB, " +
                 std::to_string(k.first) + " bytes cut at " + std::to_string(k.cut) + ", seed " +
                 std::to_string(k.seed) +
                 (k.flutter > 0 ? ", flutter " + std::to_string(int(k.flutter * 100)) + " %" : "");
        const std::vector<uint8_t> a = Image(0x2000, k.first, k.from),
                                   b = Image(0x4000, k.next, k.from + 1);
        std::vector<float> x =
            Joined({Cut(a, 96 * (52 + k.cut) + k.into), Silence(k.ms / 1000.0, 8000), SignalOf(b)});
        if (k.flutter > 0) x = Fluttered(x, k.flutter);
        s.x = UnderHiss(x, k.db, k.seed);
        s.first = a;
        if (k.ms >= 1000) {
            s.keptmin = k.cut - 2;
            s.keptmax = k.cut + 2;
        }
        s.next = {b};
        rows.push_back(s);
    }
}

// Zeroed memory and the sync byte are the program's own data near its end
// and the next program follows at once: the reading from them runs into
// that one's leader. Both are good.
void LeaderAmongTheDataNearItsEnd(std::vector<Splice> &rows) {
    std::vector<uint8_t> block = RandomBytes(300, 52);
    block.insert(block.end(), 60, 0x00);
    block.push_back(0xE6);
    const std::vector<uint8_t> tail = RandomBytes(20, 53);
    block.insert(block.end(), tail.begin(), tail.end());
    Splice s;
    s.name = "a leader among the data near its end";
    s.first = ImageOf(0x1000, block);
    s.firstis = Exact;
    const std::vector<uint8_t> b = Image(0x4000, 243, 51);
    s.next = {b};
    s.x = Joined({SignalOf(s.first), SignalOf(b)});
    rows.push_back(s);
}

// A long run of FF and then bytes 32 and zeros: a demodulator that follows
// the run as a leader reads on at the wrong half of each bit cell, finds a
// sync byte, and the 8 bytes it reads from there have a right checksum.
// The program it lies in is read on past their end and is the one program;
// cut in its checksum, the next after 0.1 s, it is written as read.
void FoundAtTheWrongHalfOfTheCells(std::vector<Splice> &rows) {
    const std::vector<uint8_t> image = ImageOf(
        0x4000, FromHex("00" + std::string(98, 'f') +
                        "32323232323000000000000000002500000000000000"
                        "000000000000000000000000000000000000000a00002b001200000000000000000000"
                        "00009737fd5f72f8d51c4ac95c297032ac74f068642cf7000000f5b02b3dc66671f43f"
                        "ca040040610000"));
    Splice alone;
    alone.name = "found at the wrong half of the cells, read alone";
    alone.first = image;
    alone.firstis = Exact;
    alone.x = SignalOf(image);
    rows.push_back(alone);
    Splice cut;
    cut.name = "found at the wrong half of the cells, cut in its checksum";
    const std::vector<uint8_t> b = Image(0x6000, 300, 54);
    cut.x =
        Joined({Cut(image, SignalOf(image).size() - 96 * 2 - 40), Silence(0.1, 8000), SignalOf(b)});
    cut.first = image;
    cut.own = image.size() - 2;
    cut.keptmin = image.size() - 2;
    cut.firstis = Whatever;
    cut.next = {b};
    rows.push_back(cut);
}

// Runs of FF and 32 among a program's data: a demodulator that follows one
// as a leader reads on at the wrong half of each bit cell, finds a sync
// byte and reads a short program there, which waits on the open one's
// verdict. Past it the open reading reads on as data, so it was data, and
// the program is cut there and the next spliced on: that one's leader
// must begin the next program.
void ReadAmongTheData(std::vector<Splice> &rows) {
    std::vector<uint8_t> block = RandomBytes(40, 60);
    const std::vector<uint8_t> runs =
        FromHex("ffffffffffffffffffffff3240323232320000000032073200323232323232323232"
                "32ffffffff1affffffffffffffffffffffff3232323232300023");
    block.insert(block.end(), runs.begin(), runs.end());
    const std::vector<uint8_t> rest = RandomBytes(154, 61);
    block.insert(block.end(), rest.begin(), rest.end());
    const std::vector<uint8_t> a = ImageOf(0x5F72, block), b = Image(0x4000, 200, 62);
    const std::vector<float> cut = Cut(a, 96 * (52 + 132) + 57);
    for (const int ms : {0, 55}) {
        Splice s;
        s.name = "a program read among the data, " + std::to_string(ms) + " ms";
        s.x = Joined({cut, Silence(ms / 1000.0, 8000), SignalOf(b)});
        s.first = a;
        s.own = Any;
        s.keptmin = 131;
        s.keptmax = 132;
        s.next = {b};
        s.nextend = EndMs(cut.size() + size_t(ms) * 8, b.size());
        rows.push_back(s);
    }
}

// Runs of FF or 00 in a program's data: the candidate follows one as a
// leader, finds a sync byte in the data after it (bit for bit the open
// reading's) and reads on. The program is cut and the next spliced on
// after a short gap: where the candidate went faint at the cut, the next
// one's leader must begin the next program, whether the open readings are
// still read there or have all ended; so too where it reads on firmly into
// that leader, the open readings ended at the total of their addresses,
// and where it ended before the cut and waits.
void FoundInACutOnesData(std::vector<Splice> &rows) {
    const std::string ff28(56, 'f'), ff14(28, 'f'), zero38(76, '0'), zero11(22, '0');
    const struct {
        const char *name;
        std::vector<uint8_t> block;
        unsigned strt;
        size_t cut; // samples of the first's recording
        int ms;     // of silence before the next
        size_t next;
    } cases[] = {
        {"read on over the gap",
         FromHex("24347f" + zero38 + "0618179bee9e697444fd99ddeb3243727b82e2556bb8920c" + ff14 +
                 "115ad9167a7094b2c8308a17e0e8410c" + zero11 +
                 "78ba72f15ad2458e654ff0e478d3ceebbe9943fd"),
         0x42F5, 12114, 5, 111},
        {"all ended in the gap",
         FromHex("d03e313432f59363bb29f46d72a187884bfcf8fe82033f82e90e96d89ce300fffffffffffffffffff"
                 "fffffffffffffffffffffffffff45da5d5b67a84be4929fe037711590ed3f9b08507f6f231d8f2a5d"
                 "4f36fb8a11fb0367a25035e72c56f49702ee54ad523a094dcd31d7fffffffffffffffffffffffffff"
                 "fffffffffffffffffffffffffffffffffffafcde8777a5e91c900e0" +
                 ff28 + "98cf845299890eeeca1fb2e54905f12b5b646970265390cc87f6c2d5ee"),
         0xA03D, 24981, 58, 43},
        {"read on into its leader, the open readings ended",
         FromHex("f2212fd75f37a169da8705b629e4a22ac6eef4a4617f904b92e57260bf0f524e62581b89466f11d4"
                 "5d25a509" +
                 ff28 + ff28 +
                 "8330c04403848856e665b4bd5cac98fd1b6978ec4c5dd39c757af7bece485846ae3a"),
         0x3B51, 17458, 40, 106},
        {"done among its data, the next spliced on at once",
         FromHex(
             "ffff7f3226" + std::string(70, 'f') + "26" + std::string(48, 'f') +
             "323232323200003232070032323232323232323232655dce528ea7c056873a18b8e73581c9be87c0" +
             "bc4ab8a929e2755a1897819ea00011714c94ddd5ba1843fa74170b1b01b59b36b672d3" +
             std::string(232, '0')),
         0xFFCE, 18450, 3, 149},
    };
    for (const auto &k : cases) {
        Splice s;
        s.name = std::string("found in a cut one's data: ") + k.name;
        const std::vector<uint8_t> a = ImageOf(k.strt, k.block), b = Image(0x4000, k.next, 67);
        const std::vector<float> cut = Cut(a, k.cut);
        s.x = Joined({cut, Silence(k.ms / 1000.0, 8000), SignalOf(b)});
        s.first = a;
        s.own = k.cut / 96 - 52 - 1; // every byte that ended before the cut
        s.firstis = Whatever;
        s.next = {b};
        s.nextend = EndMs(cut.size() + size_t(k.ms) * 8, b.size());
        rows.push_back(s);
    }
}

// A program cut and a short one spliced on at once, the next at once after
// it: the reading of the first runs on through both. The short one, read
// beside it, is a program of its own (no data follows it, a leader does)
// and waits on the cut one's reading, and the leader after it must still
// begin the next.
void TwoSplicedOnAtOnce(std::vector<Splice> &rows) {
    const std::vector<uint8_t> a = Image(0x1000, 2000, 63), b = Image(0x4000, 40, 64),
                               c = Image(0x6000, 200, 65);
    const struct {
        size_t bytes, into; // where the first is cut: whole bytes of it, samples of the next
    } cases[] = {{900, 30}, {942, 30}, {949, 78}};
    for (const auto &k : cases) {
        Splice s;
        s.name = "two spliced on at once after " + std::to_string(k.bytes) + " bytes and " +
                 std::to_string(k.into);
        s.x = Joined({Cut(a, 96 * (52 + k.bytes) + k.into), SignalOf(b), SignalOf(c)});
        s.first = a;
        s.own = Any;
        s.keptmin = k.bytes - 2;
        s.keptmax = k.bytes;
        s.next = {b, c};
        rows.push_back(s);
    }
}

// The next layer's copy of the signal, 1.6 s early at -35 dB, under a hiss
// as strong (at 44.1 kHz): the reading begins on the copy and must give way
// to the program itself.
void ACopyPrintedThrough(std::vector<Splice> &rows) {
    const std::vector<uint8_t> image = Image(0x3000, 1500, 36);
    const std::vector<float> clean = Resampled(SignalOf(image), 8000, 44100);
    const size_t early = 70560; // 1.6 s
    const float copy = 0.0178f;
    std::mt19937 gen(37);
    std::normal_distribution<float> hiss(0, copy * SignalLevel);
    Splice s;
    s.name = "a copy printed through ahead of a program";
    s.rate = 44100;
    s.x.resize(clean.size() + early);
    for (size_t i = 0; i < s.x.size(); i++)
        s.x[i] = 0.5f * ((i >= early ? clean[i - early] : 0.0f) +
                         (i < clean.size() ? copy * clean[i] : 0.0f) + hiss(gen));
    s.next = {image};
    s.nextfrom = early / 44.1;
    s.fromtol = 2;
    rows.push_back(s);
}

std::vector<Splice> Rows() {
    std::vector<Splice> rows;
    LeaderRunInto(rows);
    CutInTheAddresses(rows);
    CutInTheAddressesUnderHiss(rows);
    SplicedOnUnderHiss(rows);
    LeaderAmongTheDataNearItsEnd(rows);
    FoundAtTheWrongHalfOfTheCells(rows);
    ReadAmongTheData(rows);
    FoundInACutOnesData(rows);
    TwoSplicedOnAtOnce(rows);
    ACopyPrintedThrough(rows);
    return rows;
}

} // namespace

TEST(Splices, EveryProgramOnEitherSideOfASpliceIsReadAndNothingFalseIsGood) {
    for (const Splice &c : Rows()) Check(c);
}
