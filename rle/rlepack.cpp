// rlepack [F]: packs standard input, or the file F into F.Z, in the run-length format.
#include "blockio.h"
#include "named_output.h"
#include "own_output.h"
#include "pack.h"
#include "wrappers.h"

#include <fcntl.h>
#include <string>

int main(int argc, char *argv[])
{
    static unsigned char in[io_block_size];
    static unsigned char out[pack_bound(io_block_size)];

    bool wrong_args = argc != 1 && argc != 2;
    if (argc == 2) {
        Close(0);
        Open(argv[1], O_RDONLY);  // becomes descriptor 0
        Close(1);
        std::string packed_name = std::string(argv[1]) + ".Z";
        // Written beside F.Z and renamed over it at the end; a failed run leaves it as it was.
        open_output(1, packed_name.c_str(), ExistingOutput::replace, "rlepack");
    } else if (wrong_args) {
        // Said, then packing goes on from standard input to standard output.
        static const char message[] = "Parametres incorrectes\n";
        Write(2, message, sizeof message - 1);
    }

    refuse_reading_own_output();
    widen_pipe(1);  // the output as set up: a pipe takes larger writes
    PackState pending;
    size_t n;
    while ((n = read_block(0, in, sizeof in)) > 0)
        write_all(1, out, pack_block(pending, in, n, out));
    write_all(1, out, pack_finish(pending, out));
    keep_output();
    return wrong_args ? 1 : 0;
}
