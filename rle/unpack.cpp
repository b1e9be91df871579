#include "unpack.h"

#include "scan.h"

#include <algorithm>

namespace {

// The fast path decodes whole items while this much input is left: a vector of
// literals and the longest item after them.
constexpr size_t input_ahead = 2 * scan_width;
// ...and while the output has room for a vector of literals and the longest short run
// rounded up to whole vectors.
constexpr size_t output_ahead = scan_width + 256;

int32_t load_le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// Decodes whole items from in[i] into out[o] with vector loads and stores, which may
// write past o up to output_ahead bytes, and stops near either end, or after a long
// run's header (st is then emitting it). Leaves i and o after the last item decoded.
void decode_items(UnpackState &st, const unsigned char *in, size_t &i, size_t n,
                  unsigned char *out, size_t &o, size_t cap)
{
    while (n - i >= input_ahead && cap - o >= output_ahead) {
        // Literals up to the next escape byte, sixteen at a time.
        unsigned escapes = equal_mask(in + i, 0);
        copy16(out + o, in + i);
        if (escapes == 0) {
            i += scan_width;
            o += scan_width;
            continue;
        }
        unsigned literals = lowest_bit(escapes);
        i += literals;
        o += literals;

        unsigned char b = in[i + 1];
        unsigned count = in[i + 2];
        if (count != 0) {
            fill16(out + o, b);
            for (unsigned k = scan_width; k < count; k += scan_width)
                fill16(out + o + k, b);
            o += count;
            i += 3;
        } else {
            int32_t declared = load_le32(in + i + 3);
            i += 7;
            if (declared > 0) {
                st.byte = b;
                st.left = (uint64_t)declared;
                st.phase = UnpackState::emitting;
                return;
            }
        }
    }
}

}  // namespace

UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap)
{
    size_t i = 0, o = 0;
    for (;;) {
        if (st.phase == UnpackState::emitting) {
            size_t k = (size_t)std::min<uint64_t>(st.left, cap - o);
            memset(out + o, st.byte, k);
            o += k;
            st.left -= k;
            if (st.left > 0)
                break;  // output full; the run goes on in the next call
            st.phase = UnpackState::item_start;
        }
        if (st.phase == UnpackState::item_start) {
            decode_items(st, in, i, n, out, o, cap);
            if (st.phase == UnpackState::emitting)
                continue;
        }
        if (i == n)
            break;
        // Near the ends of the buffers: one step at a time.
        switch (st.phase) {
        case UnpackState::item_start: {
            // Literals up to the next escape byte, as far as the output reaches.
            size_t room = std::min(n - i, cap - o);
            const void *zero = memchr(in + i, 0, room);
            size_t lit = zero ? (size_t)(static_cast<const unsigned char *>(zero) - in) - i : room;
            memcpy(out + o, in + i, lit);
            i += lit;
            o += lit;
            if (!zero)
                return {i, o};  // input used up or output full
            ++i;
            st.phase = UnpackState::run_byte;
            break;
        }
        case UnpackState::run_byte:
            st.byte = in[i++];
            st.phase = UnpackState::count_byte;
            break;
        case UnpackState::count_byte:
            st.left = in[i++];
            if (st.left > 0) {
                st.phase = UnpackState::emitting;
            } else {
                st.count = 0;
                st.count_got = 0;
                st.phase = UnpackState::long_count;
            }
            break;
        case UnpackState::long_count:
            st.count |= (uint32_t)in[i++] << (8 * st.count_got);
            if (++st.count_got == 4) {
                // A count of zero or less stands for nothing.
                int32_t count = (int32_t)st.count;
                st.left = count > 0 ? (uint64_t)count : 0;
                st.phase = st.left > 0 ? UnpackState::emitting : UnpackState::item_start;
            }
            break;
        case UnpackState::emitting:
            break;  // handled above
        }
    }
    return {i, o};
}

bool unpack_truncated(const UnpackState &st)
{
    return st.phase == UnpackState::run_byte || st.phase == UnpackState::count_byte ||
           st.phase == UnpackState::long_count;
}
