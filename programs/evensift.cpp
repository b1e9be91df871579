// evensift: copies standard input to standard output keeping the bytes at even
// positions (the first, third, fifth...) and dropping the others.
#include "blockio.h"
#include "input_source.h"
#include "overlapped_output.h"
#include "own_output.h"
#include "sift.h"
#include "sift_threads.h"

int main()
{
    refuse_reading_own_output();
    widen_pipe(1);
    static unsigned char block[io_block_size];
    start_output(1, block, sizeof block);  // one thread: sifted in place
    InputSource input = open_input(0);
    bool odd = false;  // parity of the stream position of the block's first byte
    // A large mapped input is sifted on several threads, and what follows it, serially.
    int workers = sifting_workers(mapped_left(input), usable_processors(), 1);
    if (workers > 0)
        sift_mapped_on_threads(input, odd, 1, workers);  // false: sifted below instead
    InputBlock in;
    while ((in = next_block(input, block, sizeof block)).size > 0) {
        OutputSpace out = output_space(in.size / 2 + 1);
        size_t kept = sift_even(in.data, in.size, out.data, odd);
        confirm_held(input);  // the file still held what was sifted
        output_commit(kept);
        odd ^= (in.size & 1) != 0;
    }
    finish_output();
    return 0;
}
