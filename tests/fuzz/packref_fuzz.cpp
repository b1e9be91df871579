// Each variant of the packer, and pack_block, over blocks cut at fuzzer-chosen places
// (plan 0), then pack_finish: the packed bytes are exactly those of the tests' plain
// one-byte-at-a-time packer.
//
// With bit 7 of the flags set, the kernel starts from a pending run, as if that run had
// been fed before the payload: its byte is the first byte of plan 2 (0 when plan 2 is
// empty), its length (flags & 63) + 1, or, with bit 6 set too, the longest an item can
// state less (flags & 63). That reaches runs longer than one item can state without
// feeding gigabytes.
#include "fuzz_pack.h"
#include "rle_reference.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);

    PackState start;  // the empty run of the letter x
    if (in.flags & 0x80) {
        start.byte = in.plan[2].count > 0 ? in.plan[2].bytes[0] : 0;
        start.length =
            (in.flags & 0x40) ? longest_item_run - (in.flags & 0x3F) : (in.flags & 0x3F) + 1u;
    }
    std::string plain(reinterpret_cast<const char *>(in.payload), in.n);
    std::string packed = rle_test::reference_pack_from(start.byte, (int64_t)start.length, plain);
    std::vector<unsigned char> want(packed.begin(), packed.end());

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
