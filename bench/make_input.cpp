// make_input KIND BYTES: writes a benchmark input (see inputs.h) to standard output.
#include "inputs.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_input text|runny|image|random|zeros BYTES\n");
        // Status 2 means a bad command line, 1 a failed write.
        return 2;
    }
    std::vector<unsigned char> data;
    if (!make_input(argv[1], strtoull(argv[2], nullptr, 10), data)) {
        fprintf(stderr, "make_input: unknown kind %s\n", argv[1]);
        return 2;
    }
    // fwrite may leave bytes in stdio's buffer, so a full disk can show up only at the flush;
    // unchecked, truncated output would exit 0.
    if (fwrite(data.data(), 1, data.size(), stdout) != data.size() || fflush(stdout) != 0) {
        perror("make_input: write");
        return 1;
    }
    return 0;
}
