// Packing in pieces of fuzzer-chosen sizes (plan 0), each packed on its own from an exact
// copy of its bytes and joined in order, then pack_finish: the packed bytes are exactly
// those of the tests' plain one-byte-at-a-time packer. pack_in_pieces with one piece
// size (the first byte of plan 1) must agree too.
//
// With bit 7 of the flags set, the join starts from a pending run, as if that run had
// been fed before the payload: its byte is the first byte of plan 2 (0 when plan 2 is
// empty), its length (flags & 63) + 1, or, with bit 6 set too, the longest an item can
// state less (flags & 63), so that joined runs go past the longest item.
#include "fuzz_input.h"
#include "pack_parallel.h"
#include "rle_reference.h"

#include <string>
#include <vector>

namespace {

void append(std::vector<unsigned char> &v, const unsigned char *p, size_t n)
{
    v.insert(v.end(), p, p + n);
}

}  // namespace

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

    PackState carry = start;
    std::vector<unsigned char> got;
    for (size_t at = 0; at < in.n;) {
        size_t len = next_size(in.plan[0], in.n);
        len = len == 0 ? 1 : len < in.n - at ? len : in.n - at;
        std::unique_ptr<unsigned char[]> piece = exact_copy(in.payload + at, len);
        std::vector<unsigned char> body(piece_bound(len));
        PackedPiece p = pack_piece(piece.get(), len, body.data());
        FUZZ_CHECK(p.body_size <= body.size());
        FUZZ_CHECK(!p.one_run || p.head_length == len);
        unsigned char head[join_bound];
        append(got, head, join_piece(carry, p, head));
        append(got, body.data(), p.body_size);
        FUZZ_CHECK(carry.length <= longest_item_run);
        at += len;
    }
    unsigned char tail[7];
    append(got, tail, pack_finish(carry, tail));
    FUZZ_CHECK(got == want);

    size_t piece = next_size(in.plan[1], in.n > 0 ? in.n : 1);
    piece = piece == 0 ? 1 : piece;
    carry = start;
    std::vector<unsigned char> scratch(piece_bound(piece)), whole(pack_bound(in.n) + 7);
    size_t k = pack_in_pieces(carry, in.payload, in.n, piece, scratch.data(), whole.data());
    k += pack_finish(carry, whole.data() + k);
    whole.resize(k);
    FUZZ_CHECK(whole == want);
    return 0;
}
