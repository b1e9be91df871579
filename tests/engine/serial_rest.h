// What a run of the thread engine leaves, worked on one thread as the byte tools work
// it: for the tests and fuzzers that drive the engine's adapters in their own process.
#pragma once

#include "input_source.h"
#include "overlapped_output.h"
#include "pack.h"
#include "sift.h"
#include "unpack.h"

#include <cstdlib>
#include <vector>

enum class RestKind { copy, pack, unpack, sift };

// The stream's state where the threads left it: the packer's open run, the unpacker's
// item, the parity of the sifter's next byte.
struct SerialCarry {
    PackState pending;
    UnpackState item;
    bool odd = false;
};

// Reads every block left in input into buf (at most 64 KiB), works it on c and writes it
// through output_write, once the file is known to still hold it; then closes the
// packer's last run. Returns whether the unpacker ended inside an item.
inline bool work_rest(RestKind kind, InputSource &input, SerialCarry &c,
                      std::vector<unsigned char> &buf)
{
    constexpr size_t most = size_t{1} << 16;
    static unsigned char room[pack_bound(most) + long_item_size];
    if (buf.size() > most)
        abort();
    for (InputBlock b; (b = next_block(input, buf.data(), buf.size())).size > 0;) {
        if (kind == RestKind::copy) {
            output_write(b.data, b.size);
        } else if (kind == RestKind::sift) {
            output_write(room, sift_even(b.data, b.size, room, c.odd));
            c.odd ^= (b.size & 1) != 0;
        } else if (kind == RestKind::pack) {
            output_write(room, pack_block(c.pending, b.data, b.size, room));
        } else {
            size_t used = 0;
            do {
                UnpackStep st = unpack_block(c.item, b.data + used, b.size - used, room, most);
                used += st.consumed;
                output_write(room, st.produced);
            } while (used < b.size || unpack_pending(c.item));
        }
        confirm_held(input);
    }
    if (kind == RestKind::pack)
        output_write(room, pack_finish(c.pending, room));
    return kind == RestKind::unpack && unpack_truncated(c.item);
}
