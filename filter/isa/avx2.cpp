// The sift kernel for AVX2: 128 input bytes give 64.
#include "isa_target.h"
#include "sift_paths.h"

#if KERNEL_X86

#include <immintrin.h>

KERNEL_REGION_BEGIN(avx2)
namespace {

#include "sift_loops.h"

// As for SSE2, mask each 16-bit lane to its low (even) byte and pack the lanes to bytes.
// The 256-bit pack works within each 128-bit half, leaving the 64-bit quarters as
// a-low, b-low, a-high, b-high; one permute puts them back in order.
inline __m256i even_bytes_of_64(const unsigned char *in)
{
    const __m256i low_bytes = _mm256_set1_epi16(0x00ff);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    __m256i packed =
        _mm256_packus_epi16(_mm256_and_si256(a, low_bytes), _mm256_and_si256(b, low_bytes));
    return _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
}

void step128(const unsigned char *in, unsigned char *out)
{
    __m256i lo = even_bytes_of_64(in);
    __m256i hi = even_bytes_of_64(in + 64);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), hi);
}

size_t sift_avx2(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    return sift_blocks<128>(in, n, out, first_odd, step128);
}

}  // namespace
KERNEL_REGION_END

const IsaPaths<SiftFn> sift_paths_avx2 = {Isa::avx2, sift_avx2};

#endif
