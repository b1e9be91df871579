// The unpacker in pieces: the payload cut every P bytes (P from plan 0's first two
// bytes, little-endian, 1 to 64 KiB, so that a piece can be longer than the cut search
// reaches), each piece started where unpack_cuts finds its boundary (a piece with none,
// as after more than the reach of back-to-back long items, joins the one before),
// each unpacked from a fresh state into output rooms from plan 1, the first from the
// stream's start: the pieces' output in order, and the last piece's truncation, are
// exactly those of one serial unpack of the whole payload.
#include "fuzz_input.h"
#include "unpack.h"
#include "unpack_cuts.h"

#include <string>
#include <vector>

namespace {

// Output beyond this is not compared: a declared run of 2^31 bytes is the other
// unpacking target's to count.
constexpr size_t most_output = size_t{1} << 24;

bool unpack_into(std::string &out, UnpackState &st, const unsigned char *in, size_t n,
                 SizePlan &rooms)
{
    std::vector<unsigned char> room;
    size_t used = 0;
    do {
        size_t cap = next_size(rooms, 4096);
        room.resize(cap == 0 ? 1 : cap);
        UnpackStep step = unpack_block(st, in + used, n - used, room.data(), room.size());
        FUZZ_CHECK(step.produced <= room.size() && step.consumed <= n - used);
        used += step.consumed;
        out.append(reinterpret_cast<char *>(room.data()), step.produced);
        if (out.size() > most_output)
            return false;
    } while (used < n || unpack_pending(st));
    return true;
}

// 1 + plan 0's bytes 0 and 1, little-endian: 1 to 65536; an empty plan gives 65, a plan
// of one byte v gives 1 + v.
size_t piece_size(const SizePlan &p)
{
    if (p.count == 0)
        return 65;
    size_t low = p.bytes[0], high = p.count > 1 ? p.bytes[1] : 0;
    return 1 + (low | high << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);
    std::unique_ptr<unsigned char[]> p = exact_copy(in.payload, in.n);

    std::string want;
    UnpackState whole;
    SizePlan rooms = in.plan[1];
    if (!unpack_into(want, whole, p.get(), in.n, rooms))
        return 0;

    size_t piece = piece_size(in.plan[0]);
    std::string got;
    UnpackState st;
    size_t start = 0;
    for (size_t cut = piece; cut < in.n; cut += piece) {
        size_t q = piece_start_after_cut(p.get() + cut, in.n - cut, piece);
        if (q == no_boundary)
            continue;  // this piece joins the one before
        FUZZ_CHECK(cut + q > start && q < piece);
        FUZZ_CHECK(unpack_into(got, st, p.get() + start, cut + q - start, rooms));
        FUZZ_CHECK(!unpack_truncated(st) && !unpack_pending(st));
        st = UnpackState{};
        start = cut + q;
    }
    FUZZ_CHECK(unpack_into(got, st, p.get() + start, in.n - start, rooms));
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(unpack_truncated(st) == unpack_truncated(whole));
    return 0;
}
