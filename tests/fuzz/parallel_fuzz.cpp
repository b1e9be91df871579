// Packing in pieces of fuzzer-chosen sizes (plan 0), each packed on its own from an exact
// copy of its bytes and joined in order, then pack_finish: the packed bytes are exactly
// those of the tests' plain one-byte-at-a-time packer. pack_in_pieces with one piece
// size (the first byte of plan 1) must agree too.
//
// The join may start from a pending run the flags choose (fuzzed_start), so that joined
// runs go past the longest item.
#include "fuzz_pack.h"
#include "pack_parallel.h"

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

    PackState start = fuzzed_start(in);
    std::vector<unsigned char> want = reference_packed(in, start);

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
