// rlepack's threaded loop as it ships, on its own threads (threaded_pack.h): the payload
// is a file on descriptor 0, packed in pieces of a size the input chooses, joined and
// written in turn by the workers, the rest packed serially, then pack_finish. The packed
// bytes are exactly those of the tests' plain one-byte-at-a-time packer.
//
// Plan 1 chooses the run: its bytes 0..2, little-endian, the piece size, 1 + v mod
// largest_piece (an empty plan: largest_piece), raised so that there are at most 8192
// pieces, which keeps a large input's run short; byte 3 the workers, 1 + b mod 4; byte 4
// how many of the payload's bytes lie before descriptor 0's offset. The join may start
// from a pending run the flags choose (fuzzed_start), so that joined runs go past the
// longest item. The seeds and the length limit in run_all.sh let inputs cross pieces of
// a mebibyte.
#include "fuzz_pack.h"
#include "threaded_pack.h"

#include <algorithm>

namespace {

struct Choice {
    size_t piece = largest_piece;
    int workers = 1;
    size_t before = 0;  // payload bytes before the offset
};

Choice choose(const FuzzInput &in)
{
    Choice c;
    const SizePlan &p = in.plan[1];
    auto at = [&](size_t i) { return i < p.count ? (size_t)p.bytes[i] : 0; };
    if (p.count > 0)
        c.piece = 1 + (at(0) | at(1) << 8 | at(2) << 16) % largest_piece;
    c.workers = 1 + (int)(at(3) % 4);
    c.before = std::min(at(4), in.n);
    c.piece = std::max(c.piece, (in.n - c.before + 8191) / 8192);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);
    Choice c = choose(in);
    PackState start = fuzzed_start(in);

    FuzzInput after = in;  // what the loop reads, from the offset on
    after.payload += c.before;
    after.n -= c.before;
    std::vector<unsigned char> want = reference_packed(after, start);

    std::string file(reinterpret_cast<const char *>(in.payload), in.n);
    ThreadedRun run = pack_on_threads(file, (off_t)c.before, c.workers, c.piece, start);
    FUZZ_CHECK(run.carry.length <= longest_item_run);
    FUZZ_CHECK(run.offset == (off_t)in.n);
    FUZZ_CHECK(run.packed.size() == want.size());
    FUZZ_CHECK(std::equal(want.begin(), want.end(), run.packed.begin(),
                          [](unsigned char a, char b) { return a == (unsigned char)b; }));
    return 0;
}
