// rlexpand [F.Z]: unpacks standard input, or the file F.Z into a new file F.
#include "blockio.h"
#include "input_source.h"
#include "named_output.h"
#include "overlapped_output.h"
#include "own_output.h"
#include "unpack.h"
#include "unpack_threads.h"
#include "wrappers.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

bool has_packed_suffix(const char *name)
{
    size_t len = strlen(name);
    return len >= 2 && strcmp(name + len - 2, ".Z") == 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    static unsigned char in[io_block_size];
    // Up to four blocks of output a call: a block that unpacks to several times its size
    // then takes fewer writes, and fewer checks that the file still holds it (one fstat
    // a write: with 256 KiB of room they took 11% of the time on runs of mean 24).
    static unsigned char out[4 * io_block_size];

    if (argc != 1 && argc != 2) {
        static const char message[] = "Parametres incorrectes";
        Write(2, message, sizeof message - 1);
        return 1;
    }
    if (argc == 2) {
        const char *packed_name = argv[1];
        Close(0);
        Open(packed_name, O_RDONLY);  // becomes descriptor 0
        if (!has_packed_suffix(packed_name)) {
            std::string message = std::string("Fitxer ") + packed_name + " no te extensio .Z\n";
            Write(2, message.data(), message.size());
            return 1;
        }
        std::string plain_name(packed_name, strlen(packed_name) - 2);
        Close(1);
        // An existing file of that name, or one that appears meanwhile, is never touched.
        open_output(1, plain_name.c_str(), ExistingOutput::refuse, "rlexpand");
    }

    refuse_reading_own_output();
    widen_pipe(1);  // the output as set up: a pipe takes larger writes
    start_output(1, out, sizeof out);
    InputSource input = open_input(0);
    UnpackState item;
    // A large mapped input is unpacked on several threads, and what follows it, serially.
    UnpackPlan plan = unpacking_plan(mapped_left(input), usable_processors(), 1);
    if (plan.workers > 0) {
        drain_output();  // the workers write themselves
        // If none can start, the input is unpacked below.
        unpack_mapped_on_threads(input, item, 1, plan);
    }
    // Into a pipe, one block a write, so that the reader drains one while the next is made.
    size_t most = output_is_pipe(1) ? io_block_size : sizeof out;
    InputBlock block;
    while ((block = next_block(input, in, sizeof in)).size > 0) {
        size_t used = 0, n = block.size;
        do {
            OutputSpace room = output_space(io_block_size / 16);
            UnpackStep step = unpack_block(item, block.data + used, n - used, room.data,
                                           std::min(room.room, most));
            used += step.consumed;
            confirm_held(input);  // the file still held what was read
            output_commit(step.produced);
        } while (used < n || unpack_pending(item));
    }
    finish_output();  // every complete item is out before the stream is called truncated
    if (unpack_truncated(item)) {
        static const char message[] = "Flux comprimit truncat\n";
        Write(2, message, sizeof message - 1);
        return 1;  // the unfinished output is removed on the way out
    }
    keep_output();
    return 0;
}
