#pragma once
// PNG row filters (filter method 0) for 4-byte pixels. Each function writes
// the filtered bytes of one row of `size` bytes; `above` is the unfiltered row
// above, all zeros for the first row.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumivora::core::png_detail {

enum class RowFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

void filter_row(RowFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out,
                std::size_t size);

// An estimate of how many bits a filtered row costs after DEFLATE (smaller is
// better): the magnitudes of the bytes read as signed numbers, which suits
// photographic rows, plus a penalty for every byte that differs from the
// byte one pixel before, which favours the long repeats that LZ77 turns into
// a few matches in flat or text-like rows.
std::uint64_t row_cost(const std::uint8_t* filtered, std::size_t size);

// Which of none, sub, up and paeth gives the row the lowest row_cost (the
// first of them on ties), found in one pass without filtering the row four
// times. Empty where the processor lacks the instructions it is built on;
// then each filter has to be tried in turn.
std::optional<RowFilter> choose_filter_quickly(const std::uint8_t* row, const std::uint8_t* above, std::size_t size);

} // namespace lumivora::core::png_detail
