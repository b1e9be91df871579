// Each variant of the packer, and pack_block, over blocks cut at fuzzer-chosen places
// (plan 0), then pack_finish: the packed bytes are exactly those of the tests' plain
// one-byte-at-a-time packer.
//
// The kernel may start from a pending run the flags choose (fuzzed_start).
#include "fuzz_pack.h"
#include "rle_reference.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);

    PackState start = fuzzed_start(in);
    std::vector<unsigned char> want = reference_packed(in, start);

    static const std::vector<PackFn *> packers = [] {
        std::vector<PackFn *> all = runnable_packers();
        all.push_back(pack_block);
        return all;
    }();
    for (PackFn *pack : packers) {
        PackState st = start;
        std::vector<unsigned char> got = pack_in_cuts(pack, st, in.payload, in.n, in.plan[0]);
        FUZZ_CHECK(got == want);
    }
    return 0;
}
