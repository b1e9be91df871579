// The unpacking loops, compiled once for each instruction set. unpack.cpp (portable),
// unpack_sse2.cpp and unpack_avx2.cpp each define UNPACK_ISA_PORTABLE, UNPACK_ISA_SSE2 or
// UNPACK_ISA_AVX2, include <algorithm>, <bit>, <cstring> and their intrinsics headers, and
// then include this file inside an anonymous namespace: what is built here for AVX2 stays
// in the AVX2 object, and the linker never picks it for another variant.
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

#if defined(__GNUC__) || defined(__clang__)
#define UNPACK_INLINE inline __attribute__((always_inline))
#else
#define UNPACK_INLINE inline
#endif

constexpr size_t chunk = 64;

// Input a chunk needs ahead of where it starts: itself and the next chunk (whose zero
// bytes are found a chunk early), and, for a long run at the chunk's last byte, the
// 64-byte copy of the literals from where that item ends.
constexpr size_t input_ahead = 2 * chunk + 16;

// Output room needed before each item, and at the start of a chunk: the chunk's literals
// copied 64 at a time, the longest short run filled in whole 64-byte stores, and the
// chunk's last literals, again 64 bytes.
constexpr size_t output_ahead = 2 * chunk + 256;

// The bytes of a block that decide its path.
constexpr size_t sample_bytes = 4096;

enum class Path { sparse, dense, sampled };

// ---- The instruction set's loads, stores and zero-byte masks.

#if defined(UNPACK_ISA_AVX2)

UNPACK_INLINE __m256i load32(const unsigned char *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Bit j for a zero byte at p[j], j < 64.
UNPACK_INLINE uint64_t zeros64(const unsigned char *p)
{
    __m256i zero = _mm256_setzero_si256();
    uint64_t lo = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(load32(p), zero));
    uint64_t hi = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(load32(p + 32), zero));
    return lo | hi << 32;
}

// The literals between two items: one move of lead_bytes, and the rest of 64 bytes
// with copy_rest when there are more. (A 32-byte lead made runs of mean 16 a seventh
// slower here: its stores cross a cache line twice as often, and the run's fill
// overwrites most of it.)
constexpr size_t lead_bytes = 16;

UNPACK_INLINE void copy_lead(unsigned char *out, const unsigned char *p)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

UNPACK_INLINE void copy_rest(unsigned char *out, const unsigned char *p)
{
    copy_lead(out + 16, p + 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), load32(p + 32));
}

UNPACK_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    __m256i a = load32(p), b = load32(p + 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), b);
}

UNPACK_INLINE void fill64(unsigned char *out, unsigned char c)
{
    __m256i v = _mm256_set1_epi8((char)c);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), v);
}

#elif defined(UNPACK_ISA_SSE2)

UNPACK_INLINE __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

UNPACK_INLINE uint64_t zeros64(const unsigned char *p)
{
    __m128i zero = _mm_setzero_si128();
    uint64_t m = 0;
    for (unsigned k = 0; k < 64; k += 16)
        m |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + k), zero)) << k;
    return m;
}

constexpr size_t lead_bytes = 16;

UNPACK_INLINE void copy_lead(unsigned char *out, const unsigned char *p)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), load16(p));
}

UNPACK_INLINE void copy_rest(unsigned char *out, const unsigned char *p)
{
    for (unsigned k = 16; k < 64; k += 16)
        copy_lead(out + k, p + k);
}

UNPACK_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    __m128i a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 48), d);
}

UNPACK_INLINE void fill64(unsigned char *out, unsigned char c)
{
    __m128i v = _mm_set1_epi8((char)c);
    for (unsigned k = 0; k < 64; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), v);
}

#elif defined(UNPACK_ISA_PORTABLE)

// Eight bytes as a number, p[0] in its lowest byte, whatever the byte order.
UNPACK_INLINE uint64_t load_le64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// Bit k for a zero byte k of x: 0x80 in exactly the zero bytes (no carry crosses a byte,
// as the low seven bits are added apart from the top one), then gathered by a multiply
// whose partial products land on distinct bits.
UNPACK_INLINE uint64_t zeros8(uint64_t x)
{
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
    uint64_t top = ~(((x & low7) + low7) | x | low7);
    return ((top >> 7) * 0x0102040810204080ull) >> 56;
}

UNPACK_INLINE uint64_t zeros64(const unsigned char *p)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < 64; k += 8)
        m |= zeros8(load_le64(p + k)) << k;
    return m;
}

constexpr size_t lead_bytes = 16;

UNPACK_INLINE void copy_lead(unsigned char *out, const unsigned char *p)
{
    memcpy(out, p, 16);
}

UNPACK_INLINE void copy_rest(unsigned char *out, const unsigned char *p)
{
    memcpy(out + 16, p + 16, 48);
}

UNPACK_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    memcpy(out, p, 64);
}

UNPACK_INLINE void fill64(unsigned char *out, unsigned char c)
{
    memset(out, c, 64);
}

#else
#error "define the instruction set of the unpacking loops"
#endif

// ---- The loops.

UNPACK_INLINE int32_t load_le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// The bits of m from bit `from` up: none when from is 64 or more.
UNPACK_INLINE uint64_t bits_from(uint64_t m, size_t from)
{
    return from < 64 ? m >> from << from : 0;
}

// c ? a : b as a conditional move: g++ turns the conditional operator into a jump
// where the predictor would miss.
UNPACK_INLINE size_t select(bool c, size_t a, size_t b)
{
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("test %[c], %[c]\n\tcmovne %[a], %[b]" : [b] "+r"(b) : [c] "r"(c), [a] "r"(a) : "cc");
    return b;
#else
    size_t all = -(size_t)c;
    return (a & all) | (b & ~all);
#endif
}

// At least one escape byte per 16 bytes in the sample: in[0, n) has n >= input_ahead.
UNPACK_INLINE bool looks_dense(const unsigned char *in, size_t n)
{
    size_t len = std::min(n, sample_bytes) / chunk * chunk;
    size_t zeros = 0;
    for (size_t k = 0; k < len; k += chunk)
        zeros += (size_t)std::popcount(zeros64(in + k));
    return zeros * 16 >= len;
}

// Decodes the items of chunk c from c[at] one after the other, `zeros` being its zero
// bytes. Answers false when it stopped early, with `at` where the next item starts:
// when the output room runs short, or after the header of a long run that does not fit
// (st then puts it out).
UNPACK_INLINE bool serial_chunk(UnpackState &st, const unsigned char *c, size_t &at, uint64_t zeros,
                                unsigned char *out, size_t &o, size_t cap)
{
    uint64_t escapes = bits_from(zeros, at);
    while (escapes) {
        if (cap - o < output_ahead)
            return false;
        size_t j = (size_t)std::countr_zero(escapes);
        copy64(out + o, c + at);
        o += j - at;
        unsigned char b = c[j + 1];
        unsigned count = c[j + 2];
        if (count != 0) {
            fill64(out + o, b);
            for (unsigned k = 64; k < count; k += 64)
                fill64(out + o + k, b);
            o += count;
            at = j + 3;
        } else {
            int32_t declared = load_le32(c + j + 3);
            at = j + 7;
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
// c[at], copying the literals before each item 64 bytes at a time when `wide`, else
// with a short move first; o may grow to `limit` before each item. Answers false when it stopped
// for room, with `at` where the next item starts.
template <bool wide>
UNPACK_INLINE bool dense_chunk(const unsigned char *c, size_t &at, uint64_t escapes,
                               unsigned char *out, size_t &o, size_t limit)
{
    while (escapes) {
        if (o > limit)
            return false;
        size_t j = (size_t)std::countr_zero(escapes);
        escapes &= escapes - 1;
        size_t literals = j - at;
        if (wide) {
            copy64(out + o, c + at);
        } else {
            copy_lead(out + o, c + at);
            if (literals > lead_bytes)
                copy_rest(out + o, c + at);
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
        at = j + 3;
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
UNPACK_INLINE UnpackStep decode_items(UnpackState &st, const unsigned char *in, size_t i, size_t n,
                                      unsigned char *out, size_t o, size_t cap)
{
    if (n - i < input_ahead || cap - o < output_ahead)
        return {i, o};
    bool dense = path == Path::dense || (path == Path::sampled && looks_dense(in + i, n - i));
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
        // literals with one branch, not taken (measured: random 4%, text 2% faster;
        // on the dense path the test costs more than it saves).
        if (dense || escapes) {
            bool whole;
            if (escapes & zero_counts)
                whole = serial_chunk(st, c, at, zeros, out, o, cap);
            else if (dense)
                whole = dense_chunk<false>(c, at, escapes, out, o, cap - output_ahead);
            else
                whole = dense_chunk<true>(c, at, escapes, out, o, cap - output_ahead);
            if (!whole)
                return {i + at, o};
        }
        // The chunk's last literals (none, and a wasted copy, when its last item ran
        // past its end).
        copy64(out + o, c + at);
        o += select(at < chunk, chunk - at, 0);
        skip = select(at < chunk, 0, at - chunk);
        i += chunk;
    }
    return {i + skip, o};
}

// unpack_block with the bulk loop of `path`.
template <Path path>
UnpackStep unpack_with(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                       size_t cap)
{
    KERNEL_ASSERT(cap > 0 && out != nullptr);
    KERNEL_ASSERT(n == 0 || in != nullptr);
    KERNEL_ASSERT(st.phase <= UnpackState::emitting);
    KERNEL_ASSERT(st.count_got < 4);
    KERNEL_ASSERT(st.left <= (uint64_t)INT32_MAX);
    KERNEL_ASSERT(st.phase == UnpackState::emitting ? st.left > 0 : st.left <= 255);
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
            UnpackStep done = decode_items<path>(st, in, i, n, out, o, cap);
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
                st.count_got = 0;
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
