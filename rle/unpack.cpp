#include "unpack.h"

#include <algorithm>
#include <cstring>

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
        if (i == n)
            break;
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
