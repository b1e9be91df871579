// Every sift variant this processor runs, and sift_even, over a buffer, whole and cut
// into fuzzer-chosen blocks (plan 0, sizes 0 to 255), into a separate buffer and in
// place: every way gives the bytes at the even positions of the whole buffer, as a plain
// loop finds them.
#include "fuzz_input.h"
#include "runnable.h"
#include "sift.h"

#include <vector>

// The variant under test, named in a failed check.
static const char *variant = "";
#define SIFT_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            std::fprintf(stderr, "variant %s fails\n", variant);                                   \
        FUZZ_CHECK(cond);                                                                          \
    } while (0)

// The bytes of in[0, n) at even positions, with no cleverness.
static std::vector<unsigned char> reference_sift(const uint8_t *in, size_t n)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i < n; i++)
        if (i % 2 == 0)
            out.push_back(in[i]);
    return out;
}

// Sifts one block that starts at stream position `pos` and appends what it keeps.
// The output gets exactly as much room as the block may fill, so writing one byte more
// is a heap overflow.
static void sift_block(SiftFn *sift, const uint8_t *src, size_t len, size_t pos, bool in_place,
                       std::vector<unsigned char> &got)
{
    bool first_odd = pos % 2 == 1;
    size_t room = first_odd ? len / 2 : (len + 1) / 2;
    auto block = exact_copy(src, len);
    size_t kept;
    if (in_place) {
        kept = sift(block.get(), len, block.get(), first_odd);
        SIFT_CHECK(kept == room);
        got.insert(got.end(), block.get(), block.get() + kept);
    } else {
        std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
        kept = sift(block.get(), len, out.get(), first_odd);
        SIFT_CHECK(kept == room);
        got.insert(got.end(), out.get(), out.get() + kept);
        for (size_t i = 0; i < len; i++)
            SIFT_CHECK(block[i] == src[i]);  // the input is left alone
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);
    std::vector<unsigned char> want = reference_sift(in.payload, in.n);

    // Each variant on its own, then the entry point.
    static const std::vector<KernelVariant<SiftFn>> sifts =
        runnable_variants_and_entry(sift_variants(), sift_even, sift_even_isa());

    for (const auto &v : sifts)
        for (bool in_place : {false, true}) {
            variant = v.name;
            SiftFn *sift = v.run;
            std::vector<unsigned char> whole;
            sift_block(sift, in.payload, in.n, 0, in_place, whole);
            SIFT_CHECK(whole == want);

            std::vector<unsigned char> blocked;
            SizePlan cuts = in.plan[0];
            size_t pos = 0;
            do {
                size_t len = next_size(cuts, in.n);
                if (len > in.n - pos)
                    len = in.n - pos;
                sift_block(sift, in.payload + pos, len, pos, in_place, blocked);
                pos += len;
            } while (pos < in.n);
            SIFT_CHECK(blocked == want);
        }
    return 0;
}
