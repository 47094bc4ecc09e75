// Tape signal decoder: a stream of samples in, tape images out.
//
// The chain, per working sample: the samples are averaged down to a
// working rate below 24 kHz and kept as running sums, so that a box
// window of any length at any fractional time costs three lookups. A
// leader finder watches the edges at three scales for the steady square
// wave of a leader and measures its period. Then several demodulators,
// which differ in the length of their edge window and the pace of their
// clock, lock a bit clock onto the leader, take the polarity and the bit phase from the sync byte
// and read the image: each bit is the direction of the change at its cell
// boundary, judged by the difference of the signal just after and just
// before it. The checksum decides which demodulator's reading is kept.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int Demods = 4;                  // demodulators side by side
constexpr int MaxPlaces = 4;               // weak places kept for the report
constexpr size_t MaxImage = 4 + 65535 + 2; // addresses, largest block, checksum
constexpr int RingLen = 8192;              // working samples kept for the windows

// What a finished program hands to the caller.
struct Program {
    const uint8_t *bytes; // the image as read: addresses, block, checksum
    size_t len;           // bytes read
    size_t total;         // bytes its addresses call for
    bool whole;           // all `total` bytes were read
    bool good;            // whole, and the checksum over exactly the block is right
    unsigned actcs;       // when whole: that checksum, and the stored one
    unsigned chksum;
    double from, to; // seconds: start of the leader, end of the last byte
    int places;      // weak places found
    double place[MaxPlaces];
};

struct Demod {
    int state;
    double frac;        // edge window as a fraction of the half-bit
    double alpha, beta; // bit clock gains: phase and period
    double t;           // working-sample time of the next edge to judge
    int64_t due;        // the working sample after which it can be judged
    double ph;          // half-bit period in working samples
    double ref;         // typical edge strength
    int s0;             // sign of the change that carries a 0 bit
    // Leader and sync search: every edge, two lanes of alternate edges.
    int count;
    int lanesign[2];
    uint8_t reg[2];   // the last 8 bits of each lane
    float conf[2][8]; // and their strengths
    uint32_t weakhist;
    // Reading the image.
    int member; // belongs to the open program
    int bits;
    uint8_t cur;
    size_t len, total;
    double end, lastweak; // end of the last bit read, time of the last faint one
    int weakrun, weakbits, headweak;
    double headsure; // summed strength of the address bits
    size_t runstartbyte;
    int places;
    double place[MaxPlaces];
    bool done, whole;
    uint8_t image[MaxImage];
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
};

struct Decoder {
    double rate;  // working samples per second
    double decay; // of the leader finder's envelope, per working sample
    int decim;    // input samples per working sample
    double acc;
    int accn;
    double cum[RingLen]; // cum[i % RingLen]: sum of the working samples before i
    int64_t n;           // working samples so far
    Scale scale[3];
    Demod demod[Demods];
    // The program being read, by the demodulators that found its sync.
    bool open;
    bool watching;   // the leader finder runs
    int64_t nextdue; // the first working sample on which an edge is judged
    double progfrom, progsync;
    double leaderfrom; // start of the last leader found
    void (*found)(const Program &);
};

// Prepares `d` for a recording of `rate` samples per second; `found` is
// called once for each program, as soon as its last byte is read.
void StartDecoder(Decoder &d, int rate, void (*found)(const Program &));

// Takes the next samples of the recording.
void FeedDecoder(Decoder &d, const float *x, size_t n);

// The recording has ended: a program still being read ends early.
void FinishDecoder(Decoder &d);
