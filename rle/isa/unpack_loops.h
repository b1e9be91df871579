// The unpacking loops, shared by every instruction set. Each set's source
// (rle/isa/<set>.cpp) includes this header inside an anonymous namespace, after its
// instruction set's basics (basics_*.h: chunk, zeros64, copy16,
// copy48, copy64, fill64), so every instruction set gets its own copy of the loops.
//
// Each variant decodes whole items in bulk, a chunk of 64 input bytes at a time, with
// vector loads and stores that may run past the bytes they mean to write, and steps
// through the last items one at a time near either end of the buffers.
//
// In a chunk with no long run, a zero byte is an escape or, just after one, a zero run
// byte, so the escapes are found for the whole chunk at once, and its items are walked
// in order with nothing to recompute between them. A chunk with a long run is walked one
// item after the other, each search for an escape starting where the last item ended,
// so a zero run or count byte is never taken for one. The two paths differ in how they
// copy the literals before an item: the sparse path, for blocks with few items, copies
// 64 bytes every time; the dense path, where most stretches of literals are short,
// makes one 16-byte move and copies the rest only when there is more.

// Input a chunk needs ahead of where it starts: itself and the next chunk (whose zero
// bytes are found a chunk early), and, for a long run at the chunk's last byte, the
// 64-byte copy of the literals from where that item ends.
constexpr size_t input_ahead = 2 * chunk + 16;

// Output room needed before each item, and at the start of a chunk: the chunk's literals
// copied 64 at a time, the longest short run filled in whole 64-byte stores, and the
// chunk's last literals, again 64 bytes.
constexpr size_t output_ahead = 2 * chunk + 256;

enum class Path { sparse, dense };

// The bits of m from bit `from` up: none when from is 64 or more.
KERNEL_INLINE uint64_t bits_from(uint64_t m, size_t from)
{
    return from < 64 ? m >> from << from : 0;
}

// Where the first zero byte of p[0, n) is, n when there is none. Not the C library's
// memchr: that may be built for features this set's check does not ask for (the C
// library picks its AVX2 memchr by AVX2 and BMI2, and its bzhi stops qemu-user on a
// processor that lacks BMI1), and the search is short, over what is left near the ends
// of the buffers.
KERNEL_INLINE size_t first_zero(const unsigned char *p, size_t n)
{
    size_t k = 0;
    for (; k + chunk <= n; k += chunk)
        if (uint64_t z = zeros64(p + k))
            return k + ctz64(z);
    while (k < n && p[k] != 0)
        ++k;
    return k;
}

// Zero bytes among p[0, n): the unpacker's path sample, in which a zero byte stands
// for an escape.
size_t count_zero_bytes(const unsigned char *p, size_t n)
{
    size_t count = 0, k = 0;
    for (; k + chunk <= n; k += chunk)
        count += popcount64(zeros64(p + k));
    for (; k < n; ++k)
        count += p[k] == 0;
    return count;
}

// Decodes the items of chunk c from c[at] one after the other, `zeros` being its zero
// bytes. Answers false when it stopped early, with `at` where the next item starts:
// when the output room runs short, or after the header of a long run that does not fit
// (st then puts it out).
KERNEL_INLINE bool decode_chunk_in_turn(UnpackState &st, const unsigned char *c, size_t &at,
                                        uint64_t zeros, unsigned char *out, size_t &o, size_t cap)
{
    uint64_t escapes = bits_from(zeros, at);
    while (escapes) {
        if (cap - o < output_ahead)
            return false;
        size_t j = (size_t)ctz64(escapes);
        copy64(out + o, c + at);
        o += j - at;
        unsigned char b = c[j + 1];
        unsigned count = c[j + 2];
        if (count != 0) {
            fill64(out + o, b);
            for (unsigned k = 64; k < count; k += 64)
                fill64(out + o + k, b);
            o += count;
            at = j + short_item_size;
        } else {
            int32_t declared = load_le32(c + j + short_item_size);
            at = j + long_item_size;
            if (declared > 0) {
                if ((uint64_t)declared + output_ahead > cap - o) {
                    st.byte = b;
                    st.left = (uint64_t)declared;
                    st.phase = UnpackState::emitting;
                    return false;
                }
                memset(out + o, b, (size_t)declared);
                o += (size_t)declared;
            }
        }
        escapes = bits_from(escapes, at);  // the run and count bytes may be zero too
    }
    return true;
}

// Decodes the items of a chunk with no long run whose escape bytes are `escapes`, from
// c[at]. The literals before each item are copied 64 bytes at a time on the sparse
// path, and with a 16-byte move first on the dense path, the rest only when there are
// more. o may grow to `limit` before each item. Answers false when it stopped for room,
// with `at` where the next item starts.
template <Path path>
KERNEL_INLINE bool decode_chunk_of_short_items(const unsigned char *c, size_t &at, uint64_t escapes,
                                               unsigned char *out, size_t &o, size_t limit)
{
    while (escapes) {
        if (o > limit)
            return false;
        size_t j = (size_t)ctz64(escapes);
        escapes &= escapes - 1;
        size_t literals = j - at;
        if (path == Path::sparse) {
            copy64(out + o, c + at);
        } else {
            copy16(out + o, c + at);
            if (literals > 16)
                copy48(out + o + 16, c + at + 16);
        }
        o += literals;
        unsigned char b = c[j + 1];
        size_t count = c[j + 2];
        fill64(out + o, b);
        if (count > 64) {
            fill64(out + o + 64, b);
            fill64(out + o + 128, b);
            fill64(out + o + 192, b);
        }
        o += count;
        at = j + short_item_size;
    }
    return true;
}

// Decodes whole items from in[i] into out[o], in bulk while both buffers reach far enough
// ahead, and stops near either end, or after a long run's header (st is then emitting
// it). Answers where it stopped in both buffers, just after the last item decoded.
//
// The chunks follow each other at a fixed stride whatever their items, and each chunk's
// zero bytes are found a chunk ahead: where the next chunk is, and where its escapes
// are, never wait on a load, so the processor works ahead.
template <Path path>
KERNEL_INLINE UnpackStep decode_items(UnpackState &st, const unsigned char *in, size_t i, size_t n,
                                      unsigned char *out, size_t o, size_t cap)
{
    if (n - i < input_ahead || cap - o < output_ahead)
        return {i, o};
    size_t skip = 0;  // bytes at the start of the chunk that end the last chunk's item
    uint64_t next_zeros = zeros64(in + i);
    while (n - i >= input_ahead && cap - o >= output_ahead) {
        const unsigned char *c = in + i;
        uint64_t zeros = next_zeros;
        next_zeros = zeros64(c + chunk);
        size_t at = skip;
        // Without long runs a zero byte is an escape or, just after one, a zero run
        // byte: the escapes start the stretches of zeros. A long run shows as an
        // escape with a zero two bytes on.
        uint64_t own = zeros >> at << at;
        uint64_t escapes = own & ~(own << 1);
        uint64_t zero_counts = zeros >> 2 | next_zeros << 62;
        // On the sparse path most chunks hold no item, and go straight to their
        // literals with one branch, not taken (faster on random bytes and text; on the
        // dense path the test costs more than it saves: bench/README.md).
        if (path == Path::dense || escapes) {
            bool whole;
            if (escapes & zero_counts)
                whole = decode_chunk_in_turn(st, c, at, zeros, out, o, cap);
            else
                whole =
                    decode_chunk_of_short_items<path>(c, at, escapes, out, o, cap - output_ahead);
            if (!whole)
                return {i + at, o};
        }
        // The chunk's last literals (none, and a wasted copy, when its last item ran
        // past its end).
        copy64(out + o, c + at);
        o += select<size_t>(at < chunk, chunk - at, 0);
        skip = select<size_t>(at < chunk, 0, at - chunk);
        i += chunk;
    }
    return {i + skip, o};
}

// Puts out as much of the run being put out as the output holds. Answers false when the
// output filled first: the run goes on in the next call.
KERNEL_INLINE bool emit_run(UnpackState &st, unsigned char *out, size_t &o, size_t cap)
{
    size_t k = (size_t)(st.left < cap - o ? st.left : cap - o);
    memset(out + o, st.byte, k);
    o += k;
    st.left -= k;
    if (st.left > 0)
        return false;
    st.phase = UnpackState::item_start;
    return true;
}

// One step of the reader near the ends of the buffers, in[i] < n: the literals up to the
// next escape byte (as far as the output reaches), or one byte of an item's header.
// Answers false when the input or the output ran out within the literals.
KERNEL_INLINE bool item_step(UnpackState &st, const unsigned char *in, size_t &i, size_t n,
                             unsigned char *out, size_t &o, size_t cap)
{
    switch (st.phase) {
    case UnpackState::item_start: {
        size_t room = n - i < cap - o ? n - i : cap - o;
        size_t lit = first_zero(in + i, room);
        memcpy(out + o, in + i, lit);
        i += lit;
        o += lit;
        if (lit == room)
            return false;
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
            st.count_got = 0;
            st.left = count > 0 ? (uint64_t)count : 0;
            st.phase = st.left > 0 ? UnpackState::emitting : UnpackState::item_start;
        }
        break;
    case UnpackState::emitting:
        break;  // emit_run's
    }
    return true;
}

// unpack_block with the bulk loop of `path`: a run being put out, then whole items in
// bulk, then, near the ends of the buffers, one step at a time.
template <Path path>
UnpackStep unpack_with(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                       size_t cap)
{
    KERNEL_ASSERT(cap > 0 && out != nullptr);
    KERNEL_ASSERT(n == 0 || in != nullptr);
    KERNEL_ASSERT(st.phase <= UnpackState::emitting);
    KERNEL_ASSERT(st.count_got < 4);
    KERNEL_ASSERT(st.left <= (uint64_t)INT32_MAX);
    KERNEL_ASSERT(st.phase == UnpackState::emitting ? st.left > 0 : st.left <= short_run_limit);
    size_t i = 0, o = 0;
    for (;;) {
        if (st.phase == UnpackState::emitting && !emit_run(st, out, o, cap))
            break;
        if (st.phase == UnpackState::item_start) {
            UnpackStep done = decode_items<path>(st, in, i, n, out, o, cap);
            i = done.consumed;
            o = done.produced;
            if (st.phase == UnpackState::emitting)
                continue;
        }
        if (i == n || !item_step(st, in, i, n, out, o, cap))
            break;
    }
    return {i, o};
}
