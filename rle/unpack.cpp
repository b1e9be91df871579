#include "unpack.h"

#include "scan.h"

#include <algorithm>

namespace {

// The fast path reads a chunk of 64 input bytes at a time, and needs ahead of where it
// stands two chunks and the longest item: it copies literals 64 bytes at a time from
// anywhere in the first chunk, and an item may start at its last byte. Before each item
// it needs output room for 64 literals and the longest short run, rounded up to whole
// vectors, and 64 bytes for the chunk's last literals.
constexpr size_t chunk = 64;
constexpr size_t input_ahead = 2 * chunk + scan_width;
constexpr size_t output_ahead = 2 * chunk + 256;

KERNEL_INLINE int32_t load_le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// Bits for the zero bytes of p[0, 64).
KERNEL_INLINE uint64_t zeros_in_chunk(const unsigned char *p)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < chunk; k += scan_width)
        m |= uint64_t{equal_mask(p + k, 0)} << k;
    return m;
}

// Decodes whole items from in[i] into out[o] with vector loads and stores, which may
// write up to output_ahead bytes past o, and stops near either end, or after a long
// run's header (st is then emitting it). Answers where it stopped in both buffers, just
// after the last item decoded.
//
// The chunks follow each other at a fixed stride whatever their items, and the zero
// bytes of a chunk are found before any item in it is read: where the next chunk is,
// and where its next item is, never wait on a load, so the processor works ahead.
KERNEL_INLINE UnpackStep decode_items(UnpackState &st, const unsigned char *in, size_t i,
                                      size_t n, unsigned char *out, size_t o, size_t cap)
{
    size_t skip = 0;  // bytes at the start of the chunk that end the last chunk's item
    while (n - i >= input_ahead && cap - o >= output_ahead) {
        const unsigned char *c = in + i;
        size_t at = skip;  // bytes of the chunk decoded
        uint64_t escapes = bits_from(zeros_in_chunk(c), at);
        while (escapes) {
            if (cap - o < output_ahead)
                return {i + at, o};
            size_t j = (size_t)std::countr_zero(escapes);
            copy64(out + o, c + at);
            o += j - at;
            unsigned char b = c[j + 1];
            unsigned count = c[j + 2];
            if (count != 0) {
                fill32(out + o, b);
                for (unsigned k = 32; k < count; k += 32)
                    fill32(out + o + k, b);
                o += count;
                at = j + 3;
            } else {
                int32_t declared = load_le32(c + j + 3);
                at = j + 7;
                if (declared > 0) {
                    st.byte = b;
                    st.left = (uint64_t)declared;
                    st.phase = UnpackState::emitting;
                    return {i + at, o};
                }
            }
            escapes = bits_from(escapes, at);  // the run and count bytes may be zero too
        }
        // The chunk's last literals (none, and a wasted copy, when its last item ran
        // past its end).
        copy64(out + o, c + at);
        o += (size_t)pick(at < chunk, chunk - at, 0);
        skip = (size_t)pick(at < chunk, 0, at - chunk);
        i += chunk;
    }
    return {i + skip, o};
}

KERNEL_CLONES UnpackStep unpack_steps(UnpackState &st, const unsigned char *in, size_t n,
                                      unsigned char *out, size_t cap)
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
            UnpackStep done = decode_items(st, in, i, n, out, o, cap);
            i = done.consumed;
            o = done.produced;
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

}  // namespace

UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap)
{
    return unpack_steps(st, in, n, out, cap);
}

bool unpack_truncated(const UnpackState &st)
{
    return st.phase == UnpackState::run_byte || st.phase == UnpackState::count_byte ||
           st.phase == UnpackState::long_count;
}
