#include "png_filters.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The loops are written so that the compiler can vectorise them; the build
// compiles this file with -O3 for that reason. __restrict promises the rows
// never overlap, without which the vectoriser gives up.

// On x86-64 the hot loops are also built for AVX2 and picked at run time;
// that halves the Paeth filter and the row cost, the bulk of adaptive
// filtering. Other targets keep their baseline build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMIVORA_PNG_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUMIVORA_PNG_CLONES
#endif

namespace lumivora::core::png_detail {

namespace {

constexpr std::size_t kPixel = 4;

LUMIVORA_PNG_CLONES void filter_sub(const std::uint8_t* __restrict row, std::uint8_t* __restrict out, std::size_t size)
{
    for (std::size_t i = 0; i < kPixel && i < size; ++i)
        out[i] = row[i];
    for (std::size_t i = kPixel; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - row[i - kPixel]);
}

LUMIVORA_PNG_CLONES void filter_up(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
                                   std::uint8_t* __restrict out, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

LUMIVORA_PNG_CLONES void filter_average(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
                                        std::uint8_t* __restrict out, std::size_t size)
{
    for (std::size_t i = 0; i < kPixel && i < size; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - (above[i] >> 1));
    for (std::size_t i = kPixel; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - kPixel] + above[i]) >> 1));
}

// The Paeth predictor in 16-bit arithmetic so the vectoriser packs eight or
// more lanes per register; ties resolve to left, then above, as the format
// requires.
inline std::uint8_t paeth_predict(std::uint8_t left, std::uint8_t up, std::uint8_t up_left)
{
    const std::int16_t a = left, b = up, c = up_left;
    std::int16_t pa = static_cast<std::int16_t>(b - c);
    std::int16_t pb = static_cast<std::int16_t>(a - c);
    std::int16_t pc = static_cast<std::int16_t>(pa + pb);
    pa = pa < 0 ? static_cast<std::int16_t>(-pa) : pa;
    pb = pb < 0 ? static_cast<std::int16_t>(-pb) : pb;
    pc = pc < 0 ? static_cast<std::int16_t>(-pc) : pc;
    const std::uint8_t best_ab = pb < pa ? up : left;
    const std::int16_t cost_ab = pb < pa ? pb : pa;
    return pc < cost_ab ? up_left : best_ab;
}

LUMIVORA_PNG_CLONES void filter_paeth(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
                                      std::uint8_t* __restrict out, std::size_t size)
{
    for (std::size_t i = 0; i < kPixel && i < size; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
    for (std::size_t i = kPixel; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - paeth_predict(row[i - kPixel], above[i], above[i - kPixel]));
}

} // namespace

void filter_row(RowFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out,
                std::size_t size)
{
    switch (filter) {
    case RowFilter::none:
        std::memcpy(out, row, size);
        return;
    case RowFilter::sub:
        filter_sub(row, out, size);
        return;
    case RowFilter::up:
        filter_up(row, above, out, size);
        return;
    case RowFilter::average:
        filter_average(row, above, out, size);
        return;
    case RowFilter::paeth:
        filter_paeth(row, above, out, size);
        return;
    }
}

namespace {

// Weighed against magnitudes of at most 128 per byte; chosen by measuring
// compressed sizes of screenshots with text, photos and flat areas.
constexpr std::uint32_t kRepeatBreak = 64;

// One byte of a filtered row, for the few bytes past the vector loops.
std::uint8_t filtered_byte(RowFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t i)
{
    const std::uint8_t left = i >= kPixel ? row[i - kPixel] : 0;
    const std::uint8_t up_left = i >= kPixel ? above[i - kPixel] : 0;
    switch (filter) {
    case RowFilter::none:
        return row[i];
    case RowFilter::sub:
        return static_cast<std::uint8_t>(row[i] - left);
    case RowFilter::up:
        return static_cast<std::uint8_t>(row[i] - above[i]);
    case RowFilter::average:
        return static_cast<std::uint8_t>(row[i] - ((left + above[i]) >> 1));
    case RowFilter::paeth:
        return static_cast<std::uint8_t>(row[i] - paeth_predict(left, above[i], up_left));
    }
    return row[i];
}

std::uint64_t row_cost_portable(const std::uint8_t* filtered, std::size_t from, std::size_t size)
{
    std::uint64_t total = 0;
    for (std::size_t i = from; i < size; ++i) {
        const auto value = static_cast<std::int8_t>(filtered[i]);
        total += static_cast<std::uint32_t>(value < 0 ? -value : value);
        if (i >= kPixel && filtered[i] != filtered[i - kPixel])
            total += kRepeatBreak;
    }
    return total;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Row costs are most of the time adaptive filtering takes; the compiler
// does not find the byte sum-of-absolute-differences instruction on its own,
// which adds 32 magnitudes in two instructions.
__attribute__((target("avx2"))) std::uint64_t row_cost_avx2(const std::uint8_t* filtered, std::size_t size)
{
    std::uint64_t total = row_cost_portable(filtered, 0, std::min(size, kPixel));
    std::size_t i = kPixel;
    const __m256i zero = _mm256_setzero_si256();
    __m256i magnitudes = zero;
    std::uint64_t breaks = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(filtered + i));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(filtered + i - kPixel));
        magnitudes = _mm256_add_epi64(magnitudes, _mm256_sad_epu8(_mm256_abs_epi8(bytes), zero));
        const auto same = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, before)));
        breaks += 32 - static_cast<unsigned>(__builtin_popcount(same));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), magnitudes);
    total += lanes[0] + lanes[1] + lanes[2] + lanes[3] + breaks * kRepeatBreak;
    return total + row_cost_portable(filtered, i, size);
}

// The Paeth prediction of 16-bit lanes, computed as paeth_predict does.
__attribute__((target("avx2"))) inline __m256i paeth_predict_epi16(__m256i a, __m256i b, __m256i c)
{
    const __m256i pa_signed = _mm256_sub_epi16(b, c);
    const __m256i pb_signed = _mm256_sub_epi16(a, c);
    const __m256i pa = _mm256_abs_epi16(pa_signed);
    const __m256i pb = _mm256_abs_epi16(pb_signed);
    const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(pa_signed, pb_signed));
    const __m256i best_ab = _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi16(pa, pb));
    const __m256i cost_ab = _mm256_min_epi16(pa, pb);
    return _mm256_blendv_epi8(best_ab, c, _mm256_cmpgt_epi16(cost_ab, pc));
}

// The Paeth prediction of 32 bytes, eight of each 128-bit half at a time.
__attribute__((target("avx2"))) inline __m256i paeth_predict_avx2(__m256i left, __m256i up, __m256i up_left)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = paeth_predict_epi16(_mm256_unpacklo_epi8(left, zero), _mm256_unpacklo_epi8(up, zero),
                                            _mm256_unpacklo_epi8(up_left, zero));
    const __m256i high = paeth_predict_epi16(_mm256_unpackhi_epi8(left, zero), _mm256_unpackhi_epi8(up, zero),
                                             _mm256_unpackhi_epi8(up_left, zero));
    return _mm256_packus_epi16(low, high);
}

// row_cost of each candidate filter in one pass over the row, without
// writing any filtered bytes: the four are computed side by side from the
// same loads, and each one's bytes a pixel before come from shifting in the
// previous block's. Returns the index (none, sub, up, paeth) of the lowest,
// the first on ties, as trying them one after another does.
__attribute__((target("avx2,popcnt"))) RowFilter choose_filter_avx2(const std::uint8_t* row, const std::uint8_t* above,
                                                                    std::size_t size)
{
    constexpr RowFilter kOrder[4] = {RowFilter::none, RowFilter::sub, RowFilter::up, RowFilter::paeth};
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t total[4] = {};
    __m256i magnitudes[4] = {zero, zero, zero, zero};
    std::uint64_t breaks[4] = {};

    // The first pixel has nothing on its left: none and sub keep it as is,
    // up and paeth (whose prediction is then the byte above) subtract above.
    std::uint8_t first[4][kPixel] = {};
    for (std::size_t i = 0; i < kPixel && i < size; ++i) {
        first[0][i] = first[1][i] = row[i];
        first[2][i] = first[3][i] = static_cast<std::uint8_t>(row[i] - above[i]);
    }
    __m256i previous[4];
    for (int f = 0; f < 4; ++f) {
        alignas(32) std::uint8_t block[32] = {};
        std::memcpy(block + 32 - kPixel, first[f], kPixel);
        previous[f] = _mm256_load_si256(reinterpret_cast<const __m256i*>(block));
        for (std::size_t i = 0; i < kPixel && i < size; ++i) {
            const auto value = static_cast<std::int8_t>(first[f][i]);
            total[f] += static_cast<std::uint32_t>(value < 0 ? -value : value);
        }
    }

    std::size_t i = kPixel;
    for (; i + 32 <= size; i += 32) {
        const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - kPixel));
        const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
        const __m256i up_left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i - kPixel));
        const __m256i filtered[4] = {current, _mm256_sub_epi8(current, left), _mm256_sub_epi8(current, up),
                                     _mm256_sub_epi8(current, paeth_predict_avx2(left, up, up_left))};
        for (int f = 0; f < 4; ++f) {
            // The 32 filtered bytes starting one pixel back.
            const __m256i straddle = _mm256_permute2x128_si256(previous[f], filtered[f], 0x21);
            const __m256i before = _mm256_alignr_epi8(filtered[f], straddle, 16 - kPixel);
            magnitudes[f] = _mm256_add_epi64(magnitudes[f], _mm256_sad_epu8(_mm256_abs_epi8(filtered[f]), zero));
            const auto same = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(filtered[f], before)));
            breaks[f] += 32 - static_cast<unsigned>(__builtin_popcount(same));
            previous[f] = filtered[f];
        }
    }

    RowFilter best = RowFilter::none;
    std::uint64_t best_cost = 0;
    for (int f = 0; f < 4; ++f) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), magnitudes[f]);
        std::uint64_t cost = total[f] + lanes[0] + lanes[1] + lanes[2] + lanes[3] + breaks[f] * kRepeatBreak;
        // The bytes after the last whole block, one at a time.
        for (std::size_t k = i; k < size; ++k) {
            const std::uint8_t value = filtered_byte(kOrder[f], row, above, k);
            const auto magnitude = static_cast<std::int8_t>(value);
            cost += static_cast<std::uint32_t>(magnitude < 0 ? -magnitude : magnitude);
            if (value != filtered_byte(kOrder[f], row, above, k - kPixel))
                cost += kRepeatBreak;
        }
        if (f == 0 || cost < best_cost) {
            best_cost = cost;
            best = kOrder[f];
        }
    }
    return best;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif

} // namespace

std::optional<RowFilter> choose_filter_quickly(const std::uint8_t* row, const std::uint8_t* above, std::size_t size)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHasAvx2)
        return choose_filter_avx2(row, above, size);
#endif
    (void)row;
    (void)above;
    (void)size;
    return std::nullopt;
}

// An estimate of the bits a row costs: the magnitudes of its bytes read as
// signed numbers plus a penalty for each byte unlike the one a pixel before.
std::uint64_t row_cost(const std::uint8_t* filtered, std::size_t size)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHasAvx2)
        return row_cost_avx2(filtered, size);
#endif
    return row_cost_portable(filtered, 0, size);
}

} // namespace lumivora::core::png_detail
