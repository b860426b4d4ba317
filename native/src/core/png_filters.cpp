#include "png_filters.hpp"

#include <cstring>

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

LUMIVORA_PNG_CLONES std::uint64_t row_cost(const std::uint8_t* filtered, std::size_t size)
{
    // Weighed against magnitudes of at most 128 per byte; chosen by
    // measuring compressed sizes of screenshots with text, photos and flat
    // areas.
    constexpr std::uint32_t kRepeatBreak = 64;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kPixel && i < size; ++i) {
        const auto value = static_cast<std::int8_t>(filtered[i]);
        total += static_cast<std::uint32_t>(value < 0 ? -value : value);
    }
    // 32-bit partial sums vectorise better than 64-bit ones; 16384 bytes of
    // at most 192 each cannot overflow them.
    std::size_t i = kPixel;
    while (i < size) {
        const std::size_t end = size - i > 16384 ? i + 16384 : size;
        std::uint32_t sum = 0;
        for (; i < end; ++i) {
            const auto value = static_cast<std::int8_t>(filtered[i]);
            sum += static_cast<std::uint32_t>(value < 0 ? -value : value);
            sum += filtered[i] != filtered[i - kPixel] ? kRepeatBreak : 0;
        }
        total += sum;
    }
    return total;
}

} // namespace lumivora::core::png_detail
