// The loop every sift variant shares, included by each variant's source inside an
// anonymous namespace (after <cstddef>, <cstdint> and kernel_variant.h), so that each
// instruction set gets its own copy and the linker can never swap one for another.
//
// step(in, out) turns `width` input bytes that start at an even position into the
// width/2 bytes at their even offsets. In place (out == in) is safe as long as each
// step loads all its input before it stores: its result lands at half the offset of its
// input, never on input not yet loaded.

template <size_t width, class Step>
inline size_t sift_blocks(const unsigned char *in, size_t n, unsigned char *out, bool first_odd,
                          Step step)
{
    KERNEL_ASSERT(n == 0 || (in != nullptr && out != nullptr));
    // The output may be the input itself, or lie wholly apart from it.
    [[maybe_unused]] size_t room = first_odd ? n / 2 : (n + 1) / 2;
    KERNEL_ASSERT(out == in || uintptr_t(out) + room <= uintptr_t(in) ||
                  uintptr_t(in) + n <= uintptr_t(out));
    // Starting at an odd position is the even case one byte further on.
    if (first_odd) {
        if (n == 0)
            return 0;
        ++in;
        --n;
    }
    size_t i = 0, kept = 0;
    for (; i + width <= n; i += width, kept += width / 2)
        step(in + i, out + kept);
    for (; i < n; i += 2)
        out[kept++] = in[i];
    return kept;
}
