// Writes N pseudo-random bytes from a fixed seed, so that every benchmark
// run converts the same source.
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: randbytes <count> <seed>\n", stderr);
        return 1;
    }
    const unsigned long n = strtoul(argv[1], nullptr, 10);
    std::mt19937 gen(unsigned(strtoul(argv[2], nullptr, 10)));
    for (unsigned long i = 0; i < n; i++)
        if (putchar(int(gen() & 0xFF)) == EOF) return 1;
    return fclose(stdout) == 0 ? 0 : 1;
}
