// Reads a recording through libsndfile into floats and sums them: the
// cost of reading the input, against which the decoder is measured.
#include <sndfile.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: readsum <recording>\n", stderr);
        return 1;
    }
    SF_INFO info = {};
    SNDFILE *sf = sf_open(argv[1], SFM_READ, &info);
    if (sf == nullptr) {
        fprintf(stderr, "readsum: %s\n", sf_strerror(nullptr));
        return 1;
    }
    static float buf[4096 * 8];
    const sf_count_t frames = sf_count_t(sizeof buf / sizeof buf[0]) / info.channels;
    double sum = 0;
    for (sf_count_t n; (n = sf_readf_float(sf, buf, frames)) > 0;)
        for (sf_count_t i = 0; i < n * info.channels; i++) sum += buf[i];
    sf_close(sf);
    printf("%g\n", sum);
    return 0;
}
