// The packer's and the unpacker's loops with AVX2 and BMI (Haswell, 2013, and later): 32
// bytes a step, and the packer's items of eight runs of the dense path squeezed together
// with one shuffle per four.
#include "bits.h"
#include "format.h"
#include "isa_target.h"
#include "rle_paths.h"

#if KERNEL_X86

#include <immintrin.h>

#include <array>
#include <cstring>

KERNEL_REGION_BEGIN(avx2)
namespace {

#include "basics_avx2.h"

// For four runs whose items take s0..s3 bytes (1 to 3) in the four 4-byte lanes of a
// vector: the shuffle that packs those bytes together, and their total. The key has bit
// k for bit 0 of s_k and bit 4 + k for bit 1 of s_k.
struct Squeeze {
    alignas(16) unsigned char shuffle[16];
    uint32_t size;
};

constexpr std::array<Squeeze, 256> make_squeezes()
{
    std::array<Squeeze, 256> table{};
    for (unsigned key = 0; key < 256; ++key) {
        Squeeze &q = table[key];
        unsigned at = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            unsigned size = (key >> lane & 1) | (key >> (4 + lane) & 1) << 1;
            for (unsigned b = 0; b < size; ++b)
                q.shuffle[at++] = (unsigned char)(4 * lane + b);
        }
        q.size = at;
        for (; at < 16; ++at)
            q.shuffle[at] = 0x80;  // zero
    }
    return table;
}

constexpr std::array<Squeeze, 256> squeezes = make_squeezes();

KERNEL_INLINE size_t put_squeezed(__m128i items, unsigned key, unsigned char *out)
{
    const Squeeze &q = squeezes[key];
    __m128i packed =
        _mm_shuffle_epi8(items, _mm_load_si128(reinterpret_cast<const __m128i *>(q.shuffle)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
    return q.size;
}

// put_short_runs8 of the dense path, eight runs a step: each lane makes both forms of
// its run, a short run item (0, byte, length) and literals (byte, byte), and keeps one
// by a mask. Returns 0, with nothing useful written, when a run is longer than
// short_run_limit. out needs room for 32 bytes.
KERNEL_INLINE size_t put_short_runs8(const int32_t *rec, unsigned char *out)
{
    __m256i cur = load32(rec), prev = load32(rec - 1);
    __m256i len = _mm256_sub_epi32(_mm256_srai_epi32(cur, 8), _mm256_srai_epi32(prev, 8));
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(len, _mm256_set1_epi32((int)short_run_limit))))
        return 0;
    __m256i byte = _mm256_and_si256(cur, _mm256_set1_epi32(0xFF));
    __m256i as_item = _mm256_or_si256(_mm256_cmpgt_epi32(len, _mm256_set1_epi32(2)),
                                      _mm256_cmpeq_epi32(byte, _mm256_set1_epi32(escape_byte)));
    __m256i item = _mm256_or_si256(_mm256_slli_epi32(byte, 8), _mm256_slli_epi32(len, 16));
    __m256i literals = _mm256_or_si256(byte, _mm256_slli_epi32(byte, 8));
    __m256i items = _mm256_blendv_epi8(literals, item, as_item);
    __m256i sizes = _mm256_blendv_epi8(len, _mm256_set1_epi32((int)short_item_size), as_item);
    unsigned bit0 = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(sizes, 31)));
    unsigned bit1 = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(sizes, 30)));
    size_t o = put_squeezed(_mm256_castsi256_si128(items), (bit0 & 15) | (bit1 & 15) << 4, out);
    return o + put_squeezed(_mm256_extracti128_si256(items, 1), bit0 >> 4 | (bit1 & 0xF0), out + o);
}

#include "pack_loops.h"
#include "unpack_loops.h"

}  // namespace

KERNEL_REGION_END

const IsaPaths<PackFn> pack_paths_avx2 = {Isa::avx2, pack_sparse, pack_dense, count_run_ends};
const IsaPaths<UnpackFn> unpack_paths_avx2 = {Isa::avx2, unpack_with<Path::sparse>,
                                              unpack_with<Path::dense>, count_zero_bytes};

#endif
