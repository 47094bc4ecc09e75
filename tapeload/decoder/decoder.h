// Tape signal decoder: a stream of samples in, tape images out.
//
// How a sample becomes a program, stage by stage, each in its file:
//   frontend.cpp  the input averaged down to a working rate below 24 kHz,
//                 rid of mains hum once it is found (notches at 50 or 60
//                 Hz and harmonics), clipped to a few times its running
//                 level (a pop or an impossible sample costs the bits it
//                 covers, nothing more), and kept as running sums, so that
//                 a box window of any length at any fractional time costs
//                 three lookups;
//   leader.cpp    the leader finder: the edges at three scales, watched for
//                 the steady square wave of a leader, whose period it
//                 measures;
//   demod.cpp     the demodulators, which differ in the length of their
//                 edge window and the pace of their clock: each locks a bit
//                 clock onto the leader, takes the polarity and the bit
//                 phase from the sync byte and reads the image, each bit
//                 the direction of the change at its cell boundary
//                 (reading.cpp: a reading's bytes, cut, copied, reframed);
//   arbiter.cpp   the one owner of the open program: it admits readings,
//                 votes on the addresses and takes each leader the finder
//                 sees; choose.cpp weighs each reading by its own bytes and
//                 by how the others back it, handout.cpp closes the
//                 program with the best one, and candidate.cpp weighs a
//                 program that may begin while one is open;
//   chances.cpp   each bit's strength weighed against the reading's own
//                 hiss: its chance of having been read wrong;
//   verdict.cpp   from those chances, the verdict: a right checksum in
//                 doubt, a wrong one mended, the likeliest wrong bytes; how
//                 other evidence finishes it and where the weak places are
//                 (the arbiter's and the merging's alike);
//   image.cpp     the image rule: addresses, block, checksum;
//   decoder.cpp   the chain that calls them in that order.
// driver.cpp drives the decoders of a capture's views and the merging of
// their readings (merge.cpp) for the program, the page and the fuzz target.
//
// Words, one for each idea:
//   working sample  one sample at the working rate, the unit of time here
//   half-bit        half a bit's cell, the clock's period (Clock::half)
//   edge            the change of level at a cell boundary or its middle
//   strength        an edge's size over the typical edge's (1: typical)
//   faint           a bit whose strength is below WeakBit, as the
//                   demodulators see it while they read
//   chance          the likelihood that a bit, or an image, is wrong
//   weak            a bit whose chance is WeakChance or more
//   weak place      where the report points: the likeliest wrong bytes,
//                   or the first weak bits (PlaceWeak)
//   firm            a bit or an edge at WeakBit or above: not faint
//   kept strength   a bit's strength as the verdict weighs it, against a
//                   typical edge that follows the firm bits slowly (keptref)
//   reading         one demodulator's (or view's) bytes of one program
//   open program    the program the arbiter is reading: its readings
//   candidate       a demodulator of its own reading a program that may
//                   begin while one is open; parked, one set aside in the
//                   second slot; its standing, how it stands against the
//                   open readings (unchecked, apart, in step)
//   shadow          an open reading read on beside a candidate in step
//   decide          settle between the open program and a candidate
//   view            one stream of a capture: the mix or a channel alone
// The thresholds held against strengths are in one table (stages.h).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int Demods = 5;     // demodulators side by side
constexpr int MaxPlaces = 6;  // weak places kept for the report
constexpr int MaxMends = 4;   // bits a wrong checksum may be mended by
constexpr int MaxBreaks = 16; // breaks in the phase code kept per reading
constexpr int FewBreaks = 4;  // at most so many breaks may be a turn's
// A break that alone tells of a turn is off by this many deviations: hiss
// over a comb made breaks just past the least (8).
constexpr double HiddenBreak = 16;
constexpr size_t MaxImage = 4 + 65535 + 2; // addresses, largest block, checksum
constexpr double PlaceGap = 0.05;          // s between weak bits that make two weak places
constexpr double WeakChance = 0.01;        // a bit wrong with this chance or more is weak
// A right checksum whose bits may hide an even number of errors in one
// class with this chance is in doubt.
constexpr double DoubtRisk = 1e-4;
// Where readings that each pass the checksum say otherwise, one of them is
// wrong, whatever their bits say: the chance a doubt of that kind gives.
constexpr double Contradiction = 0.5;
// A mend must be right with this chance. The mends that go wrong at the
// limit of hiss are mostly where the wrong bit was read firmly, which no
// margin sees; a higher one halves the mends for little (bench/mends
// shows both).
constexpr double MendSure = 0.98;
// A break seen where the polarity did not turn, and the rest turned back
// making the checksum right all the same: rarer than TurnRisk (none in
// about 1,850 turns turned back over bench/calibrate's captures). Where
// the checksum holds either way only the break tells, and a false one,
// though none was seen there either, is taken at HiddenTurnRisk.
constexpr double TurnRisk = 1e-3, HiddenTurnRisk = 1e-2;
constexpr int RingLen = 8192;   // working samples kept for the windows
constexpr int LeaderRing = 512; // leader edges remembered for the sync's test
constexpr int ClipLine = 256;   // working samples the clipper looks ahead
constexpr int CutRing = 256;    // cut samples remembered

// What a finished program hands to the caller.
struct Program {
    const uint8_t *bytes; // the image as read: addresses, block, checksum
    size_t len;           // bytes read, never more than `total`
    size_t total;         // bytes its addresses call for
    bool whole;           // all `total` bytes were read
    bool good;            // whole, and the checksum over exactly the block is right
    bool doubt;           // good, but its own evidence says it may not be
    int mends;            // bits flipped to make the checksum right, 0 for none
    size_t turned;        // the bit from which the rest was turned back (the
                          // signal's polarity turned there), 0 for none
    double risk;          // in doubt, mended or turned: the chance that the image is wrong
    int marks;            // the bits the verdict rests on: those mended, or those in doubt
    size_t markbyte[MaxMends];
    double markat[MaxMends];
    unsigned actcs; // when whole: that checksum, and the stored one
    unsigned chksum;
    double from, to; // seconds: start of the leader, end of the last byte
    int places;      // weak places found
    double place[MaxPlaces];
    size_t placebyte[MaxPlaces]; // the image byte each falls in
    // For weighing it against other readings of the program, and for
    // repair by hand: each bit's chance of having been read wrong (before
    // any mend; once merged, as coarse as the merging keeps it), the bits
    // mended, and where each byte begins (seconds, one more for the end of
    // the last).
    const float *wrong;
    size_t mendbit[MaxMends];
    const float *byteat;
    int readings;  // readings it was combined from
    int recording; // the capture (from 0) whose times it has
};

// ---- Each stage's state, in the order the samples flow.

// Mains hum: the strength at 50 and at 60 Hz, and at 40 and 70 Hz beside
// them, over the block being measured (Goertzel's recurrence), and once
// found, notches at its frequency and next harmonics.
constexpr int HumNotches = 5, HumBins = 4;
struct Hum {
    double coef[HumBins], s1[HumBins], s2[HumBins];
    double absum; // of the samples of the block
    double part;  // of the HumEvery samples being summed
    int parts, n, block;
    int seen[2]; // blocks in a row that held each mains frequency
    int on;      // the mains frequency notched, 0 for none
    double b1[HumNotches], a1[HumNotches], a2;
    double z1[HumNotches], z2[HumNotches];
};

// The clipper: the input's running mean and mean deviation from it, and
// the working samples it holds back.
struct Clipper {
    double dc, level;
    double dck, levelk;  // their gains per step of the followers
    double lim;          // the limit around the mean
    double sumy, sumdev; // of the samples since the followers moved
    int followed;
    double line[ClipLine];
    int64_t taken; // working samples into the line
    int hold;      // working samples held back
    double overs;  // of the last `hold` taken, about how many were over
    double signal; // overs that make a signal
    double leak;   // of overs, per working sample
    double floor;  // least limit
};

struct Scale {
    double w;   // window in working samples
    double env; // peak follower of the edge strength
    int hump;   // sign of the hump being followed, 0 between humps
    double humpmax, humpat;
    double at[64]; // times and signs of the last humps
    int sg[64];
    int n;
    double runstart;
    double lastgap;
    uint64_t steady; // one bit a hump: it followed the last one steadily
    int longrun;     // humps in a row with a mostly steady 64 behind them
};

// A leader the finder has seen, for the arbiter.
struct LeaderSeen {
    bool seen;
    bool longrun; // steady for far longer than data runs
    double from;  // where its steady run began
    double at;    // its last edge
    double gap;   // its half-bit period
};

// Where a demodulator stands. Every way out of a reading is Done: the
// reading stays for the arbiter until it closes the program.
enum DemodState { Search, Leader, Reading, Done };

struct Clock {
    double t;    // working-sample time of the next edge to judge
    int64_t due; // the working sample after which it can be judged
    double half; // half-bit period in working samples
    double ref;  // typical edge strength
};

// Leader and sync search: every edge, two lanes of alternate edges.
struct SyncSearch {
    int count; // edges judged
    int lanesign[2];
    uint8_t reg[2];       // the last 8 bits of each lane
    float strength[2][8]; // and their strengths
    uint32_t weakhist;
    uint8_t steady[LeaderRing]; // per edge: strong, and a leader's bit
    int steadyrun;              // of those among the edges before the sync's
};

// A bit read, until its neighbours' outer levels are in.
struct Recent {
    double t, half, w, e, ref; // its edge's time and clock, window, change and typical
    double s;                  // its strength, |e| / ref (0 without a typical edge)
    double cut;                // what clipping may have added to its edge, as a strength
    double outer;              // its outer level, as a strength
    double gain;               // the signal's level around it, against the typical edge
    double kept;               // its strength as kept, per strength (ImageReading::keptref)
    double mean;               // the mean level over its cell, as a strength
    bool measured;             // the outer level and the mean are in
};

struct ImageReading {
    int s0;      // sign of the change that carries a 0 bit
    double sync; // time of the sync's last edge
    int bits;
    uint8_t cur;
    int curfaint, curtail; // faint bits of the byte being read, and at its end
    size_t len;
    double end; // end of the last bit read
    int weakrun, weakbits, headweak;
    double headref;           // the leader's typical strength, which the addresses' is weighed by
    double faintfrom;         // time of the first bit of the faint run
    double faintsum, faintsq; // of the strengths of its bits, and their squares
    double headstrength;      // summed strength of the address bits
    size_t runbyte;           // bytes whole when the faint run began
    int alike;                // firm bits in a row alike, as a leader reads
    int fainted, sincefaint;  // the last faint run, and the firm bits since
    bool gapped;              // a faint stretch of a gap's length was read
    double level, jitter;     // running means of the strengths and of half their steps squared
    double last;              // the last bit's strength
    bool drowned;             // it reads hiss alone (demod.cpp)
    size_t steadybyte;        // bytes whole when its signal was last steady (demod.cpp)
    int firmrun;              // bits in a row firm against the leader's edges
    bool weakhead;            // its addresses were faint
    double keptref;           // the typical strength over many bits, which kept strengths are of
    uint8_t image[MaxImage];
    uint8_t strength[MaxImage * 8]; // each bit's, coded, first bit first, of keptref
    // Per byte: the working samples it took (from the end of the one
    // before, or the sync), and its faint bits, those at its end above.
    uint16_t took[MaxImage];
    uint8_t faint[MaxImage];
    int64_t lastend; // end of the last whole byte, whole working samples after the sync
    // A bit is hit where the clipper cut samples in its window, or where a
    // step of the level lies in it: its strength is then kept as the
    // margin its edge has over what those may have added. A step shows in
    // the level of the half-cells beyond the two its edge compares (its
    // outer level), against what the bits around make there.
    uint8_t hit[MaxImage]; // a bit each, first bit first
    Recent recent[8];      // the last bits read, by bit number
    uint32_t lately;       // their values, bit `latest` the lowest
    size_t latest;
    float outmean[32], outdev[32]; // the outer level by the bits around
    int outseen[32];
    // A break in the phase code: a bit whose cell's mean level is far
    // from what the bits around make there, at the signal's full level,
    // while its neighbours' are not (where the polarity turned inside the
    // cell; a step shifts the neighbours' too). The first MaxBreaks, by
    // bit number; `breaks` counts them all.
    float meanmean[32], meandev[32];
    int meanseen[32];
    int breaks;
    size_t breakbit[MaxBreaks];
    float breakoff[MaxBreaks]; // how far off, in its pattern's deviations
};

// Whether a candidate read in step with an open program reads on, firmly,
// past where that program ended with a right checksum.
enum RunOn { Undecided, RanOn, Stopped };

// Where a candidate stands against the open program's readings, once its
// first bytes are read.
enum Standing {
    Unchecked, // not yet tried against them
    Apart,     // its first bits are none of theirs where they fell
    InStep,    // they are an open reading's: a sync byte among its data, or
               // the next program that reading read on into
};

// The open readings, once all over, judged once against a candidate in
// step with them: one of them has a right checksum all over, or none.
enum OverJudged { Unjudged, OverBad, OverGood };

struct Demod {
    DemodState state;
    double frac;        // edge window as a fraction of the half-bit
    double alpha, beta; // bit clock gains: phase and period
    Clock clock;
    SyncSearch sync;
    ImageReading read;
};

// What a program's `wrong` and `byteat` point at: the caller's, shared by
// decoders whose programs it takes one at a time, and valid while the
// call that hands the program on runs (the arbiter weighs readings in
// `wrong` between programs as well).
struct Handout {
    float wrong[MaxImage * 8];
    float byteat[MaxImage + 1];
};

// Called with the caller's own context for each program found.
typedef void (*FoundProgram)(void *ctx, const Program &p);

// A program that may begin while one is open: what is known of it, and
// the demodulator that reads it.
struct Candidate {
    double from; // where its leader began
    Standing standing;
    RunOn run; // read on past the end of an open reading with a right checksum
    Demod m;
};

// Where the candidate reads in step with the open readings (a program cut
// and the next spliced on, read on into it), they read its program too:
// copies of those still read go on beside it, each a reading of it from
// the bit where its first lies, for where its own checksum comes out wrong
// (one reading against the open program's five). The candidate's files
// alone touch them, and only where one is.
struct Shadows {
    bool held;           // they are read
    bool wait;           // the candidate, done, waits for them
    double sync;         // the sync of the candidate they read beside
    size_t from[Demods]; // the bit of the candidate's first
    bool turn[Demods];   // the candidate reads them turned
    bool on[Demods];
    Demod m[Demods]; // last: copied as far as each reading goes
};

// Closing the open program, once a reading is whole and good (the
// arbiter's alone).
struct Closing {
    double by;     // when the others must be whole too (0: no reading is yet)
    bool inleader; // that reading's block is a leader's bytes alike
    bool unsure;   // its own bits put it in doubt
};

struct Decoder {
    double rate;  // working samples per second
    double decay; // of the leader finder's envelope, per working sample
    int decim;    // input samples per working sample
    double acc;
    int accn;
    Hum hum;
    Clipper clip;
    double cum[RingLen]; // cum[i % RingLen]: sum of the working samples before i
    // The last CutRing working samples the clipper cut, and for each how
    // far it may be from what it was (the limit and the level).
    int64_t cutat[CutRing];
    float cutby[CutRing];
    int64_t cuts;
    int64_t n;     // working samples so far
    bool finished; // the recording has ended: no sample is to come
    Scale scale[3];
    Demod demod[Demods];
    DemodState was[Demods]; // as the arbiter last saw them
    LeaderSeen leader;
    bool news;       // a demodulator synced, read a byte or stopped reading
    bool watching;   // the leader finder runs
    int64_t nextdue; // the first working sample on which an edge is judged
    // The open program: the arbiter's alone.
    bool open;
    double progfrom, progsync;
    size_t total; // by the address vote, 0 until it is taken
    Closing closing;
    double leaderfrom; // start of the last leader found
    // A leader and sync byte may begin a program while one is open (a
    // program cut and the next spliced on, the next layer's copy printed
    // through before the real one): a demodulator of its own, the
    // candidate, follows the leader that an open reading runs into and
    // reads what follows it; the arbiter lets the readings decide which
    // holds. A candidate may be set aside, parked, while the candidate
    // follows a run alike after its start (a next program and the one
    // after, spliced on; or a false sync byte among the data, read on into
    // the next program): one done waits on the open readings and is
    // settled as the open program closes; one still read in step is read
    // on and weighed against the candidate (candidate.cpp). The two are
    // slots, the candidate's by index, traded by the index; their buffers
    // are touched only where one is read.
    Candidate slots[2];
    int candslot;    // slots[candslot] is the candidate, the other the parked one
    bool haveparked; // the parked one holds a candidate set aside
    OverJudged over;
    Shadows shadows;
    Handout *out;
    FoundProgram found;
    void *ctx;
    // Where decoders that share the handout run side by side: called with
    // `ctx` before the handout is used or a program handed on, and returns
    // once that is this decoder's turn (null: always).
    void (*turn)(void *ctx);
};

// Prepares `d` for a recording of `rate` samples per second; `found` is
// called with `ctx` once for each program, as soon as its last byte is
// read.
void StartDecoder(Decoder &d, int rate, Handout &out, FoundProgram found, void *ctx);

// Takes the next samples of the recording.
void FeedDecoder(Decoder &d, const float *x, size_t n);

// The recording has ended: a program still being read ends early.
void FinishDecoder(Decoder &d);

// Makes `to` a copy of `d` (another view of the capture takes over from
// where they part), touching only the room `d`'s readings use: copied
// whole, a decoder's memory would all be in use.
void CopyDecoder(Decoder &to, const Decoder &d);

// A program is being read: its readings are not all handed on yet.
bool ProgramOpen(const Decoder &d);

// The image rule, shared with whatever combines readings: the length an
// image's addresses call for; its computed and stored checksums (true
// when they agree) for a whole image of that length.
size_t ImageTotal(const uint8_t *b);
bool ImageChecksums(const uint8_t *b, size_t total, unsigned &actcs, unsigned &chksum);

// The bit `j` of an image, first bit first, and turning it.
inline int ImageBit(const uint8_t *b, size_t j) {
    return b[j / 8] >> (7 - j % 8) & 1;
}
inline void FlipBit(uint8_t *b, size_t j) {
    b[j / 8] ^= uint8_t(0x80 >> (j % 8));
}

// ---- The verdict (verdict.cpp), the one the arbiter and the merging
// give alike.

// What an image's own bytes say of it, by the image rule: the bytes of
// the first `held` read that its addresses call for, whole or not, and
// its checksum.
struct Verdict {
    size_t len, total;
    bool whole, good;
    unsigned actcs, chksum;
};
Verdict Assess(const uint8_t *image, size_t held);

// How far a verdict can be trusted, the one order of readings and of
// programs: good (3), mended or turned back (2: `mends` counts a turn as
// one), good but in doubt (1), bad or short (0).
int Trust(bool good, bool doubt, int mends);

// The verdict on the first `held` bytes read of an image whose bits are
// each wrong with the chance in `p` (first bit first): Assess; then by the
// chances, a right checksum in doubt when it may hide errors with more
// than DoubtRisk, or a wrong one mended (its bits flipped in `image`) when
// the flips are surely right. `mark` holds the bits the verdict rests on:
// those mended, or the two likeliest wrong bits of the most doubtful
// class.
struct Judgement {
    Verdict v; // the image rule's: its good is after the mends
    bool doubt;
    int mends;
    size_t mended[MaxMends];
    size_t turned; // TakeTurn's
    double risk;   // in doubt, mended or turned: the chance that the image is wrong
    int marks;
    size_t mark[MaxMends];
};
void JudgeImage(uint8_t *image, size_t held, const float *p, Judgement &j);

// A mend that the evidence beside the bits does not allow is taken back:
// its bits flipped again in `image`, the image bad.
void Unmend(uint8_t *image, Judgement &j);

// A turn of the signal's polarity, which the checksum alone cannot tell
// from a byte as written: the bits of a reading from where it turned are
// the complement of those written, and every bit after the turn reads
// firmly. Where it turned inside a bit's cell, the phase code breaks
// there (the reading's breaks: `n` of them, the first MaxBreaks in
// `breaks`, each `off` by so many deviations; more than FewBreaks are not
// a turn's). Before the image is judged: where the rest of a whole image
// from a break (or the bit after it) turned back makes its wrong checksum
// right, or keeps a right one right (`hides`: the turn hid under the
// checksum, and only a break off by HiddenBreak or more tells), it is
// turned back and that bit returned; 0 for neither.
size_t TurnBack(uint8_t *image, size_t held, const size_t *breaks, const float *off, int n,
                bool &hides);

// A turn turned back (TurnBack) is the verdict's as a mend is: the image
// wrong with at least TurnRisk (HiddenTurnRisk where the checksum held
// either way, and the break alone tells), the turn the first bit it
// rests on.
void TakeTurn(Judgement &j, size_t turn, bool hides);

// Where bit `bit` of a program lies in its recording, s, by its caller's
// own times.
typedef double (*BitTime)(const void *ctx, size_t bit);

// A program takes the verdict: its length, whole, good, doubt, mends, risk,
// checksums and marks, these placed by `at` with the caller's `ctx`.
void TakeVerdict(const Judgement &j, BitTime at, const void *ctx, Program &p);

// Evidence beside the image's own bits (another reading that says
// otherwise, the signal going on where a leader's bytes made the
// checksum) contradicts a right checksum from bit `bit` on: a program good
// and not mended is in doubt, wrong with at least the chance
// Contradiction, and its verdict rests on that bit.
void Contradict(Program &p, size_t bit, BitTime at, const void *ctx);

// The one rule for a program's weak places, once its verdict is final:
// for a whole image that is bad, in doubt or mended, its likeliest wrong
// bytes (LikeliestBytes), the stretch of tape to capture again; for one
// good or short, the first bits wrong with WeakChance or more, PlaceGap
// apart by `byteat`, where the tape is worn, after the last bit read of
// one short: where its signal ended.
void PlaceWeak(Program &p, BitTime at, const void *ctx);

// Parts of that verdict: the chance that a right checksum hides errors,
// with the two likeliest wrong bits of the most doubtful class in `pair`;
// and, for a wrong checksum (`syndrome`: computed XOR stored), the bits
// that surely mend it, flipped in `image` and put in `mended` (which gets
// the likeliest flips even when they are not sure enough), with the chance
// that they are right in `right`; returns how many (0: none). MendChance gives the likeliest flips
// for any syndrome of at most MaxMends bits, and the chance that they are right.
double ImageRisk(const float *p, size_t total, size_t *pair);
int MendImage(uint8_t *image, const float *p, size_t total, unsigned syndrome, size_t *mended,
              double &right);
double MendChance(const float *p, size_t total, unsigned syndrome, size_t *flips);

// The checksum bits (as a syndrome: computed XOR stored) that turning bit
// `j` of a whole image of `total` bytes turns; 0 for an address bit.
unsigned SyndromeOf(size_t j, size_t total);

// The likeliest wrong bytes of a whole image (the bits that the checksum's
// `syndrome` points at weighed by their share of their class): the
// likeliest bit of each of the `most` likeliest, likeliest first, into
// `bits`; returns how many bytes are likely enough to name.
int LikeliestBytes(const float *p, size_t total, unsigned syndrome, size_t *bits, int most);

// The suspects of checksum bit `bit` (0 the lowest of the 16) of a whole
// image whose checksums differ by `syndrome`: the bits it sums (the
// stored checksum's among them), the `most` likeliest wrong first into
// `bits`, each with its chance of being wrong given that syndrome; returns
// how many.
int ClassSuspects(const float *p, size_t total, unsigned syndrome, int bit, size_t *bits,
                  double *chances, int most);
