// rlexpand [F.Z]: unpacks standard input, or the file F.Z into a new file F.
#include "blockio.h"
#include "byte_tool.h"
#include "named_output.h"
#include "output_kind.h"
#include "overlapped_output.h"
#include "unpack.h"
#include "unpack_threads.h"
#include "wrappers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

// Up to four blocks of output a call: a block that unpacks to several times its size
// then takes fewer writes, and fewer checks that the file still holds it (one fstat a
// write).
constexpr size_t out_size = 4 * io_block_size;
// The least room a call unpacks into: the rest of a buffer nearly full is handed over
// rather than filled a few bytes a call.
constexpr size_t least_room = io_block_size / 16;

UnpackState item;  // where the stream stands inside its items
size_t most_a_write = out_size;

bool has_packed_suffix(const char *name)
{
    size_t len = strlen(name);
    return len >= 2 && strcmp(name + len - 2, ".Z") == 0;
}

void unpack_serially(const ToolSteps &, InputSource &input, InputBlock block)
{
    size_t used = 0, n = block.size;
    do {
        OutputSpace room = output_space(least_room);
        UnpackStep step = unpack_block(item, block.data + used, n - used, room.data,
                                       std::min(room.room, most_a_write));
        used += step.consumed;
        confirm_held(input);  // the file still held what was read
        output_commit(step.produced);
    } while (used < n || unpack_pending(item));
}

void unpack_threaded(const ToolSteps &, InputSource &input, int workers)
{
    unpack_mapped_on_threads(input, item, unpacking_plan(workers));
}

}  // namespace

int main(int argc, char *argv[])
{
    static unsigned char in[io_block_size];
    static unsigned char out[out_size];

    if (argc != 1 && argc != 2) {
        static const char message[] = "Parametres incorrectes";
        Write(2, message, sizeof message - 1);
        return 1;
    }
    if (argc == 2) {
        const char *packed_name = argv[1];
        Close(0);
        Open(packed_name, O_RDONLY);  // becomes descriptor 0
        if (!has_packed_suffix(packed_name))
            refuse_file(packed_name, "no te extensio .Z");
        char *plain_name = name_prefix(packed_name, strlen(packed_name) - 2);
        Close(1);
        // An existing file of that name, or one that appears meanwhile, is never touched.
        open_output(1, plain_name, ExistingOutput::refuse, "rlexpand");
        free(plain_name);
    }

    // Into a pipe, one block a write, so that the reader drains one while the next is made.
    if (output_kind(1) == OutputKind::pipe)
        most_a_write = io_block_size;
    run_byte_tool({ToolKind::unpack, in, sizeof in, out, sizeof out, nullptr, unpack_serially,
                   unpack_threaded});
    finish_output();  // every complete item is out before the stream is called truncated
    if (unpack_truncated(item)) {
        static const char message[] = "Flux comprimit truncat\n";
        Write(2, message, sizeof message - 1);
        return 1;  // the unfinished output is removed on the way out
    }
    keep_output();
    return 0;
}
