// tapesum: reports a Mikrosha tape image's addresses and checks its
// checksum.

#include <cstdio>

#include "console.h"
#include "image.h"

static const char Title[] = " checks *.bin (Mikrosha) files              ";
static const char Usage[] = "\n\n Usage:\n tapesum <source> \n\n";
static const char ReadError[] = "Cannot read source file.\n";

int ProgramMain(int argc, PathChar **argv) {
    PrepareStandardStreams();
    // A second argument is accepted and ignored.
    if (argc != 2 && argc != 3) FailUsage(Title, Usage);

    struct stat st;
    src = OpenSource(argv[1], st, Title);

    ReadAddresses();
    // getc gives the same value at the end of the source and on a read error, so ferror has to
    // tell them apart; asking before printing keeps made-up addresses out of the report.
    if (ferror(src)) Fail(ReadError, 1);
    printf("\n%X\n%X", unsigned(strt), unsigned(wrd));
    const bool whole = SumBlock();
    if (ferror(src)) Fail(ReadError, 1);
    if (!whole) {
        fputs(EarlyEnd, stdout);
    } else {
        ReadChecksum();
        if (ferror(src)) Fail(ReadError, 1);
        if (chksum == actcs)
            printf("\n%X", unsigned(actcs));
        else
            printf("\n%X%s\n%X", unsigned(actcs), Differs, unsigned(chksum));
    }

    // A differing checksum or an early end is a finding in the text, not a failing status. Lost
    // standard output gives 1 even where fclose failed.
    const int status = fclose(src) == 0 ? 0 : 255;
    return FinishStdout() ? status : 1;
}
