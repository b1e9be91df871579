// How the packing targets drive the packer: one of its variants (or pack_block, which
// picks them) over blocks of the payload cut at the plan's sizes, each block an exact
// heap copy and each output room exactly what pack_bound promises suffices, then
// pack_finish into a room of long_item_size bytes.
#pragma once

#include "fuzz_input.h"
#include "pack.h"
#include "runnable.h"

#include <algorithm>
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
