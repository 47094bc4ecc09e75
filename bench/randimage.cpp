// Writes a proper tape image from a fixed seed: a random start address
// (the block may wrap past FFFF), a block of the given size of random
// bytes, and its right checksum.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tape_image.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: randimage <block bytes 1..65536> <seed>\n", stderr);
        return 1;
    }
    const unsigned long n = strtoul(argv[1], nullptr, 10);
    if (n < 1 || n > 65536) return 1;
    std::mt19937 gen(unsigned(strtoul(argv[2], nullptr, 10)));
    const unsigned strt = gen() & 0xFFFF;
    std::vector<uint8_t> block(n);
    for (uint8_t &b : block) b = uint8_t(gen() & 0xFF);
    const std::vector<uint8_t> image = ImageOf(strt, block.data(), n);
    if (fwrite(image.data(), 1, image.size(), stdout) != image.size()) return 1;
    return fclose(stdout) == 0 ? 0 : 1;
}
