#pragma once
// Joining independently compressed raw DEFLATE streams into one stream, so
// that parts of an image can be compressed on several threads and still form
// the single zlib stream a PNG requires.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumivora::core::png_detail {

struct DeflateTail {
    std::size_t final_block_bit = 0; // where the header of the final block starts
    std::size_t end_bit = 0;         // just past the final block's end-of-block code
};

// Walks the blocks of a complete raw DEFLATE stream. Nothing is inflated;
// the symbols are only decoded far enough to find where each block ends.
// Empty when the stream is malformed or truncated.
std::optional<DeflateTail> find_deflate_tail(const std::uint8_t* data, std::size_t size);

// Extra bytes make_deflate_joinable may append.
inline constexpr std::size_t kJoinableSlack = 5;

// Rewrites, in place, a complete raw DEFLATE stream of `size` bytes so that
// another stream can follow it: its final block is marked non-final and an
// empty stored block pads it to a byte boundary. `capacity` must be at least
// size + kJoinableSlack. Returns the new size, or empty (data unchanged) when
// the stream is malformed.
std::optional<std::size_t> make_deflate_joinable(std::uint8_t* data, std::size_t size, std::size_t capacity);

} // namespace lumivora::core::png_detail
