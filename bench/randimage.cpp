// Writes a proper tape image from a fixed seed: a random start address
// (the block may wrap past FFFF), a block of the given size of random
// bytes, and its right checksum.
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: randimage <block bytes 1..65536> <seed>\n", stderr);
        return 1;
    }
    const unsigned long n = strtoul(argv[1], nullptr, 10);
    if (n < 1 || n > 65536) return 1;
    std::mt19937 gen(unsigned(strtoul(argv[2], nullptr, 10)));
    const unsigned strt = gen() & 0xFFFF, end = (strt + n - 1) & 0xFFFF;
    const int head[4] = {int(strt >> 8), int(strt & 0xFF), int(end >> 8), int(end & 0xFF)};
    for (int b : head)
        if (putchar(b) == EOF) return 1;
    unsigned chkl = 0, chkh = 0;
    for (unsigned long i = 0; i < n; i++) {
        const unsigned b = gen() & 0xFF;
        (i & 1 ? chkh : chkl) ^= b;
        if (putchar(int(b)) == EOF) return 1;
    }
    if (putchar(int(chkh)) == EOF || putchar(int(chkl)) == EOF) return 1;
    return fclose(stdout) == 0 ? 0 : 1;
}
