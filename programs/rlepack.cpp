// rlepack [F]: packs standard input, or the file F into F.Z, in the run-length format.
#include "blockio.h"
#include "byte_tool.h"
#include "named_output.h"
#include "output_kind.h"
#include "overlapped_output.h"
#include "pack.h"
#include "pack_threads.h"
#include "wrappers.h"

#include <cstdlib>
#include <fcntl.h>

namespace {

PackState pending;  // the run still open

void pack_serially(const ToolSteps &, InputSource &input, InputBlock block)
{
    unsigned char *out = output_space(pack_bound(block.size)).data;
    size_t n = pack_block(pending, block.data, block.size, out);
    confirm_held(input);  // the file still held what was packed
    output_commit(n);
}

// Into a pipe, the first blocks packed serially tell whether threads pay.
void pack_threaded(const ToolSteps &steps, InputSource &input, int workers)
{
    if (output_kind(1) == OutputKind::pipe) {
        size_t before = output_written();
        size_t in = work_serially(steps, input, pipe_sample_size);
        if (!threads_pay_into_pipe(in, output_written() - before))
            return;
    }
    pack_mapped_on_threads(input, pending, workers);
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
        char *packed_name = name_with_suffix(argv[1], ".Z");
        // Written beside F.Z and renamed over it at the end; a failed run leaves it as it was.
        open_output(1, packed_name, ExistingOutput::replace, "rlepack");
        free(packed_name);
    } else if (wrong_args) {
        // Said, then packing goes on from standard input to standard output.
        static const char message[] = "Parametres incorrectes\n";
        Write(2, message, sizeof message - 1);
    }

    run_byte_tool(
        {ToolKind::pack, in, sizeof in, out, sizeof out, nullptr, pack_serially, pack_threaded});
    output_commit(pack_finish(pending, output_space(long_item_size).data));
    finish_output();
    keep_output();
    return wrong_args ? 1 : 0;
}
