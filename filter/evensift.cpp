// evensift: copies standard input to standard output keeping the bytes at even
// positions (the first, third, fifth...) and dropping the others.
#include "blockio.h"
#include "input_source.h"
#include "overlapped_output.h"
#include "own_output.h"
#include "sift.h"

int main()
{
    refuse_reading_own_output();
    widen_pipe(1);
    static unsigned char block[io_block_size];
    start_output(1, block, sizeof block);  // one thread: sifted in place
    InputSource input = open_input(0);
    bool odd = false;  // parity of the stream position of the block's first byte
    InputBlock in;
    while ((in = next_block(input, block, sizeof block)).size > 0) {
        OutputSpace out = output_space(in.size / 2 + 1);
        output_commit(sift_even(in.data, in.size, out.data, odd));
        odd ^= (in.size & 1) != 0;
    }
    finish_output();
    return 0;
}
