// How the packing targets drive the packer: one of its variants (or pack_block, which
// picks them) over blocks of the payload cut at the plan's sizes, each block an exact
// heap copy and each output room exactly what pack_bound promises suffices, then
// pack_finish into a room of long_item_size bytes.
#pragma once

#include "fuzz_input.h"
#include "pack.h"
#include "rle_reference.h"
#include "runnable.h"

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<unsigned char> pack_in_cuts(PackFn *pack, PackState &st, const uint8_t *payload,
                                               size_t n, SizePlan cuts)
{
    std::vector<unsigned char> packed;
    size_t pos = 0;
    do {
        size_t len = std::min(next_size(cuts, n), n - pos);
        auto block = exact_copy(payload + pos, len);
        std::unique_ptr<unsigned char[]> out(new unsigned char[pack_bound(len)]);
        size_t w = pack(st, block.get(), len, out.get());
        FUZZ_CHECK(w <= pack_bound(len));
        FUZZ_CHECK(st.length <= longest_item_run);
        packed.insert(packed.end(), out.get(), out.get() + w);
        pos += len;
    } while (pos < n);
    std::unique_ptr<unsigned char[]> tail(new unsigned char[long_item_size]);
    size_t w = pack_finish(st, tail.get());
    FUZZ_CHECK(w <= long_item_size);
    FUZZ_CHECK(st.length == 0);
    packed.insert(packed.end(), tail.get(), tail.get() + w);
    return packed;
}

// Every variant of the packer this processor runs.
inline std::vector<PackFn *> runnable_packers()
{
    std::vector<PackFn *> packers;
    for (const KernelVariant<PackFn> &v : runnable_variants(pack_variants()))
        packers.push_back(v.run);
    return packers;
}

// The pending run a packing target starts from. With bit 7 of the flags set, it is as if
// that run had been fed before the payload: its byte is the first byte of plan 2 (0 when
// plan 2 is empty), its length (flags & 63) + 1, or, with bit 6 set too, the longest an
// item can state less (flags & 63). That reaches runs longer than one item can state
// without feeding gigabytes. Otherwise it is the empty run of the letter x.
inline PackState fuzzed_start(const FuzzInput &in)
{
    PackState start;
    if (in.flags & 0x80) {
        start.byte = in.plan[2].count > 0 ? in.plan[2].bytes[0] : 0;
        start.length =
            (in.flags & 0x40) ? longest_item_run - (in.flags & 0x3F) : (in.flags & 0x3F) + 1u;
    }
    return start;
}

// What the tests' plain one-byte-at-a-time packer makes of the payload from start.
inline std::vector<unsigned char> reference_packed(const FuzzInput &in, const PackState &start)
{
    std::string plain(reinterpret_cast<const char *>(in.payload), in.n);
    std::string packed = rle_test::reference_pack_from(start.byte, (int64_t)start.length, plain);
    return {packed.begin(), packed.end()};
}
