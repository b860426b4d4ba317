#pragma once
// The knobs behind encode_png, exposed so that tests can force the
// multi-threaded path on small images and benchmarks can compare settings.

#include "shell/image.hpp"
#include "shell/result.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumivora::core::png_detail {

enum class FilterChoice : std::uint8_t {
    none,
    sub,
    up,
    average,
    paeth,
    adaptive, // per row, whichever of none, sub, up and paeth has the smallest row_cost
};

// The defaults were chosen with bench/png_bench.cpp on a 4K desktop
// screenshot and crops of it (terminal, document, photo, wallpaper).
struct EncodeSettings {
    int level = 2; // libdeflate compression level, 0..12
    FilterChoice filter = FilterChoice::adaptive;
    unsigned threads = 0;                    // 0: one per core the process may run on
    std::size_t band_bytes = 256u << 10;     // largest band of filtered rows compressed on its own
    std::size_t smallest_split = 256u << 10; // bands are not made smaller than this just to feed threads
    std::size_t idat_bytes = 1u << 20;       // largest IDAT chunk payload
};

// The cores this process may run on (its CPU affinity), which is fewer than
// the machine has under taskset, cgroup cpusets or container limits; at
// least 1. Threads beyond it only take turns and cost time.
unsigned usable_cores();

shell::Result<std::vector<std::uint8_t>> encode_png_with(const shell::RgbaBuffer& image,
                                                         const EncodeSettings& settings);

} // namespace lumivora::core::png_detail
