// Two programs recorded, the first cut anywhere and the next spliced on
// after silence of none to a quarter second: the next is always read
// exactly, of the first every byte read before the cut is its own, and
// whatever is good and sure is one of them exactly.
// The input: where the cut falls (two bytes, a part of the first's
// recording), the silence in ms, where the bytes split into the two
// programs' blocks, the first's load address, then the bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoder.h"
#include "program_check.h"
#include "record.h"
#include "tape_image.h"

static Decoder dec;
static Handout out;

// The recording sonotape makes of it, as samples around 0.
static std::vector<float> Recorded(const std::vector<uint8_t> &image) {
    FILE *file = RecordTape(image);
    const size_t len = 96 * (image.size() + 53);
    std::vector<uint8_t> wav(44 + len);
    if (fread(wav.data(), 1, wav.size(), file) != wav.size()) abort();
    std::vector<float> x(len);
    for (size_t i = 0; i < len; i++) x[i] = (float(wav[44 + i]) - 128) / 128;
    return x;
}

// The longest run of 00 or FF bytes in an image's block.
static size_t LongestRun(const std::vector<uint8_t> &image) {
    size_t run = 0, longest = 0;
    for (size_t i = 4; i + 2 < image.size(); i++) {
        const uint8_t b = image[i];
        run = (b == 0x00 || b == 0xFF) && i > 4 && b == image[i - 1] ? run + 1 : 1;
        longest = std::max(longest, (b == 0x00 || b == 0xFF) ? run : 0);
    }
    return longest;
}

// Whether half of the 8 bytes of `image` from about byte `at` on (within
// two, for where the reading's bytes fall) are 00 or FF, as a closing
// byte and a leader read, bytes past its end counted so too.
static bool LeaderlikeAt(const std::vector<uint8_t> &image, long at) {
    for (long from = at - 2; from <= at + 2; from++) {
        int like = 0;
        for (long k = from; k < from + 8; k++)
            like += k < 0 || k >= long(image.size()) || image[size_t(k)] == 0x00 ||
                    image[size_t(k)] == 0xFF;
        if (2 * like >= 8) return true;
    }
    return false;
}

struct Run {
    std::vector<uint8_t> first, next;
    double cut; // seconds
    int programs;
    bool nextread;
    bool busy;        // the known limit below, where the next may be lost
    double runat;     // where the first's data begins, if it holds a run of 8 such bytes
    double nextrunat; // the same for the next
    bool nextruns;    // the next's block holds such a run
    bool ranon;       // the third known limit below
    double nextat;    // where the next one's recording begins (seconds)
};

static void Check(void *ctx, const Program &p) {
    CheckProgram(p);
    Run &r = *static_cast<Run *>(ctx);
    r.programs++;
    const std::vector<uint8_t> got(p.bytes, p.bytes + p.len);
    if (r.nextread) abort(); // nothing after the next
    if (p.good && got == r.next) {
        r.nextread = true;
        return;
    }
    // A known limit: where the first's data holds a run of a leader's
    // bytes, a demodulator that takes it (or less before it) for a leader
    // may read on at the other half of each bit cell, as firmly, and find
    // a sync byte; where the first breaks off before its checksum can
    // vouch for it and what that one read has a right checksum (1 time in
    // 65,536, which the input can choose), it is taken for a program.
    if (p.good && p.from >= r.runat && p.from < r.cut && got != r.first) {
        r.programs--;
        return;
    }
    // What such a demodulator reads while the next one's leader passes
    // (below) is written as damaged; and where the next is lost so, or
    // under the third limit below, its own data is read as any data is
    // with no program open: what it may give is never good and sure, and
    // under the first limit good only by the same chance as above.
    if ((r.busy || r.ranon) && r.programs > 1 && !(p.good && !p.doubt)) return;
    if (r.busy && p.good && p.from >= r.nextrunat) {
        r.programs--;
        return;
    }
    // A third: the first's reading, run on from the cut through the next
    // one's leader into its data, has a right checksum 1 time in 65,536
    // (the input can choose); where the next's bytes just past that end
    // are 00 or FF (half of the 8 after it), they read as what follows a
    // program's end, the first is written good with the next one's bytes,
    // and the next is lost. (Its image begins 52 bytes into its recording.)
    const long past = std::lround((p.byteat[p.len] - r.nextat) / 0.012) - 52;
    if (p.good && (r.nextruns || LeaderlikeAt(r.next, past)) && p.from < r.cut && got.size() >= 4 &&
        std::equal(got.begin(), got.begin() + 4, r.first.begin()) && got != r.first) {
        r.ranon = true;
        return;
    }
    // Good and sure is true: a reading that ran on from the first into the
    // next one's leader is not.
    if (p.good && !p.doubt && p.mends == 0 && got != r.first) abort();
    // The first, before the next: each byte that ended a bit before the
    // cut is its own (and with its addresses, so is its length).
    if (r.programs > 1) abort();
    for (size_t k = 0; k < p.len; k++)
        if (p.byteat[k + 1] <= r.cut - 0.0015 && (k >= r.first.size() || got[k] != r.first[k]))
            abort();
    if (p.byteat[4] <= r.cut - 0.0015 && p.total != r.first.size()) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const unsigned part = data[0] | data[1] << 8, silence = data[2];
    const size_t split = 1 + data[3] % (size - 7); // a byte at least for each block
    const unsigned strt =
        (data[4] << 8 | data[5]) ^ (data[4] == 0x40 ? 0x8000 : 0); // not the next's
    data += 6;
    size -= 6;
    Run r = {ImageOf(strt, data, split),
             ImageOf(0x4000, data + split, size - split),
             0,
             0,
             false,
             false,
             1e9,
             1e9,
             false,
             false,
             0};
    // The blocks' runs of 00 or FF, as they bear on the known limits; the
    // data begins about 50 bytes after the leader does.
    const double dataat = (52 - 2) * 0.012;
    const bool firstruns = LongestRun(r.first) >= 8, nextruns = LongestRun(r.next) >= 8;
    r.busy = firstruns && silence < 100;
    if (firstruns) r.runat = dataat;
    if (nextruns) r.nextrunat = dataat;
    r.nextruns = nextruns;
    std::vector<float> x = Recorded(r.first);
    x.resize(x.size() * part / 65536);
    r.cut = double(x.size()) / 8000;
    r.nextat = r.cut + silence / 1000.0;
    r.nextrunat += r.nextat;
    x.resize(x.size() + silence * 8, 0.0f);
    const std::vector<float> next = Recorded(r.next);
    x.insert(x.end(), next.begin(), next.end());
    StartDecoder(dec, 8000, out, Check, &r);
    FeedDecoder(dec, x.data(), x.size());
    FinishDecoder(dec);
    // A known limit: where the first's data holds runs of 8 bytes or
    // more of 00 or FF (with what reads alike around them, as long as a
    // leader the candidate takes) and the next follows within 0.1 s, a
    // false sync byte after them can keep the candidate busy while the
    // next program's leader passes. (Before the candidate, every next
    // program within 0.1 s was lost.)
    if (!r.nextread && !r.busy && !r.ranon) abort();
    return 0;
}
