// rlepack [F]: packs standard input, or the file F into F.Z, in the run-length format.
#include "blockio.h"
#include "input_source.h"
#include "named_output.h"
#include "overlapped_output.h"
#include "own_output.h"
#include "pack.h"
#include "pack_threads.h"
#include "wrappers.h"

#include <cstdint>
#include <fcntl.h>
#include <string>

namespace {

struct PackedBytes {
    size_t in, out;
};

// Packs blocks of input onto pending, writing what they close, until at least `limit`
// bytes have been packed or the input has ended.
PackedBytes pack_serially(InputSource &input, PackState &pending, unsigned char *in, size_t limit)
{
    PackedBytes done{0, 0};
    InputBlock block;
    while (done.in < limit && (block = next_block(input, in, io_block_size)).size > 0) {
        unsigned char *out = output_space(pack_bound(block.size)).data;
        size_t n = pack_block(pending, block.data, block.size, out);
        confirm_held(input);  // the file still held what was packed
        output_commit(n);
        done.in += block.size;
        done.out += n;
    }
    return done;
}

}  // namespace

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
    start_output(1, out, sizeof out);
    InputSource input = open_input(0);
    PackState pending;
    // A large mapped input is packed on several threads, and what follows it, serially.
    // Into a pipe, the first blocks packed serially tell whether threads pay.
    int workers = packing_workers(mapped_left(input), usable_processors(), 1);
    if (workers > 0 && output_is_pipe(1)) {
        PackedBytes sample = pack_serially(input, pending, in, pipe_sample_size);
        if (!threads_pay_into_pipe(sample.in, sample.out))
            workers = 0;
    }
    if (workers > 0) {
        drain_output();  // the workers write themselves
        // If none can start, the input is packed below.
        pack_mapped_on_threads(input, pending, 1, workers, threads_piece_size);
    }
    pack_serially(input, pending, in, SIZE_MAX);
    output_commit(pack_finish(pending, output_space(long_item_size).data));
    finish_output();
    keep_output();
    return wrong_args ? 1 : 0;
}
