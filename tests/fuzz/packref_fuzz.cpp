// Each variant of the packer, and pack_block, over blocks cut at fuzzer-chosen places
// (plan 0), then pack_finish: the packed bytes are exactly those of a plain encoder that
// cuts the whole stream into runs and writes each by the format's table.
//
// With bit 7 of the flags set, the kernel starts from a pending run, as if that run had
// been fed before the payload: its byte is the first byte of plan 2 (0 when plan 2 is
// empty), its length (flags & 63) + 1, or, with bit 6 set too, the longest an item can
// state less (flags & 63). That reaches runs longer than one item can state without
// feeding gigabytes.
#include "fuzz_pack.h"

#include <algorithm>
#include <vector>

namespace {

// One run, written by the table: 256 and more a long run; 3 to 255 a short run; a zero
// byte once or twice a short run; any other byte once or twice as literals.
void write_run(std::vector<unsigned char> &out, unsigned char b, uint64_t len)
{
    if (len >= 256) {
        out.insert(out.end(), {0, b, 0, (unsigned char)len, (unsigned char)(len >> 8),
                               (unsigned char)(len >> 16), (unsigned char)(len >> 24)});
    } else if (len >= 3 || (b == 0 && len >= 1)) {
        out.insert(out.end(), {0, b, (unsigned char)len});
    } else {
        out.insert(out.end(), len, b);
    }
}

// A run longer than one item can state is written as items of that longest length,
// then the rest as a run of its own.
void write_long_run(std::vector<unsigned char> &out, unsigned char b, uint64_t len)
{
    while (len > longest_item_run) {
        write_run(out, b, longest_item_run);
        len -= longest_item_run;
    }
    write_run(out, b, len);
}

// The packed form of `len` bytes `b` followed by p[0, n): runs found one byte at a
// time, the first one continuing the given run when its byte matches.
std::vector<unsigned char> reference_pack(unsigned char b, uint64_t len, const uint8_t *p, size_t n)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == b) {
            len++;
        } else {
            write_long_run(out, b, len);
            b = p[i];
            len = 1;
        }
    }
    write_long_run(out, b, len);
    return out;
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
    std::vector<unsigned char> want = reference_pack(start.byte, start.length, in.payload, in.n);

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
