// evensift: copies standard input to standard output keeping the bytes at even
// positions (the first, third, fifth...) and dropping the others.
#include "blockio.h"
#include "byte_tool.h"
#include "overlapped_output.h"
#include "sift.h"
#include "sift_threads.h"

namespace {

bool odd = false;  // parity of the stream position of the next byte

void sift_block(const ToolSteps &, InputSource &input, InputBlock in)
{
    OutputSpace out = output_space(in.size / 2 + 1);
    size_t kept = sift_even(in.data, in.size, out.data, odd);
    confirm_held(input);  // the file still held what was sifted
    output_commit(kept);
    odd ^= (in.size & 1) != 0;
}

void sift_threaded(const ToolSteps &, InputSource &input, int workers)
{
    sift_mapped_on_threads(input, odd, workers);
}

}  // namespace

int main()
{
    static unsigned char block[io_block_size];
    // One thread sifts each block in place.
    run_byte_tool({ByteTool::sift, block, sizeof block, block, sizeof block, nullptr, sift_block,
                   sift_threaded});
    finish_output();
    return 0;
}
