// evensift: copies standard input to standard output keeping the bytes at even
// positions (the first, third, fifth...) and dropping the others.
#include "blockio.h"
#include "own_output.h"
#include "sift.h"

int main()
{
    refuse_reading_own_output();
    widen_pipe(1);
    static unsigned char block[io_block_size];
    bool odd = false;  // parity of the stream position of block[0]
    size_t n;
    while ((n = read_block(0, block, sizeof block)) > 0) {
        size_t kept = sift_even(block, n, block, odd);
        write_all(1, block, kept);
        odd ^= (n & 1) != 0;
    }
    return 0;
}
