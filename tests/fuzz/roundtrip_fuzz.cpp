// Packs the payload in blocks cut at fuzzer-chosen places (plan 0), with pack_block and
// with every packer variant, which all agree byte for byte, then unpacks the
// packed stream in blocks cut elsewhere (plan 1) into output buffers of fuzzer-chosen
// sizes (plan 2, 1 to 256 bytes, or with bit 4 of the flags 16 to 4096, which lets the
// unpacker's fast path run): the result is the payload, byte for byte, and the
// packed stream never ends inside an item.
#include "fuzz_pack.h"
#include "unpack.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);

    // Pack.
    PackState ps;
    std::vector<unsigned char> packed = pack_in_cuts(pack_block, ps, in.payload, in.n, in.plan[0]);
    static const std::vector<PackFn *> packers = runnable_packers();
    for (PackFn *pack : packers) {
        PackState vs;
        FUZZ_CHECK(pack_in_cuts(pack, vs, in.payload, in.n, in.plan[0]) == packed);
    }

    // Unpack. The output room sits at the end of its allocation, so writing past it is
    // caught.
    constexpr size_t most_room = 4096;
    size_t scale = (in.flags & 0x10) ? 16 : 1;
    static unsigned char *const area = new unsigned char[most_room];
    std::vector<unsigned char> plain;
    UnpackState us;
    SizePlan unpack_cuts = in.plan[1], caps = in.plan[2];
    size_t pos = 0;
    do {
        size_t len = std::min(next_size(unpack_cuts, packed.size()), packed.size() - pos);
        auto block = exact_copy(packed.data() + pos, len);
        size_t off = 0;
        bool full;
        do {
            size_t room = (next_size(caps, 255) + 1) * scale;
            unsigned char *out = area + most_room - room;
            UnpackStep s = unpack_block(us, block.get() + off, len - off, out, room);
            FUZZ_CHECK(s.consumed <= len - off && s.produced <= room);
            FUZZ_CHECK(s.consumed > 0 || s.produced > 0 || off == len);
            plain.insert(plain.end(), out, out + s.produced);
            FUZZ_CHECK(plain.size() <= in.n);
            off += s.consumed;
            full = s.produced == room;
        } while (off < len || full);
        pos += len;
    } while (pos < packed.size());

    FUZZ_CHECK(!unpack_truncated(us));
    FUZZ_CHECK(plain.size() == in.n);
    FUZZ_CHECK(std::equal(plain.begin(), plain.end(), in.payload));
    return 0;
}
