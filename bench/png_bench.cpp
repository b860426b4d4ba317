// PNG encoding speed and size on a realistic 4K desktop screenshot (terminal,
// document, photo, wallpaper) and on a typical region crop from its middle.
//
// "libpng_default" is the reference; "lumivora" is encode_png as shipped.
// The other entries are the candidates the shipped settings were chosen from.
// Every benchmark reports the encoded size as the "bytes" counter, and
// scripts/run-bench.sh turns both into speed and size ratios.

#include "core/png_encode_settings.hpp"
#include "core/png_encoder.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using lumivora::core::png_detail::EncodeSettings;
using lumivora::core::png_detail::FilterChoice;

struct Fixture {
    std::string name;
    shell::RgbaBuffer image;
};

shell::RgbaBuffer load_desktop()
{
    shell::RgbaBuffer out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const char* path = LUMIVORA_TEST_DATA_DIR "/desktop-3840x2160.png";
    if (!png_image_begin_read_from_file(&image, path)) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, image.message);
        return out;
    }
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "cannot decode %s: %s\n", path, image.message);
        out.pixels.clear();
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    return out;
}

shell::RgbaBuffer crop(const shell::RgbaBuffer& source, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                       std::uint32_t height)
{
    shell::RgbaBuffer out {width, height, {}};
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(&out.pixels[static_cast<std::size_t>(row) * width * 4],
                    &source.pixels[(static_cast<std::size_t>(y + row) * source.width + x) * 4],
                    static_cast<std::size_t>(width) * 4);
    }
    return out;
}

const std::vector<Fixture>& fixtures()
{
    static const std::vector<Fixture> all = [] {
        std::vector<Fixture> list;
        shell::RgbaBuffer desktop = load_desktop();
        if (desktop.width < 2560 || desktop.height < 1440)
            return list;
        // A 1280x720 region from the middle, the size of a typical selection.
        list.push_back(
            {"crop_1280x720", crop(desktop, (desktop.width - 1280) / 2, (desktop.height - 720) / 2, 1280, 720)});
        list.push_back({"full_3840x2160", std::move(desktop)});
        return list;
    }();
    return all;
}

// libpng through its ordinary write API; level, filters and strategy stay
// at libpng's defaults unless given.
struct LibpngOptions {
    int level = -1;
    int filters = -1;
};

void write_to_vector(png_structp png, png_bytep data, png_size_t size)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void flush_nothing(png_structp) {}

Bytes encode_libpng(const shell::RgbaBuffer& image, LibpngOptions options)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_to_vector, flush_nothing);
    if (options.level >= 0)
        png_set_compression_level(png, options.level);
    if (options.filters >= 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, options.filters);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct SpngOptions {
    int level = -1;
    int filters = -1;
};

Bytes encode_spng(const shell::RgbaBuffer& image, SpngOptions options)
{
    Bytes out;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx)
        return out;
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    if (options.level >= 0)
        spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, options.level);
    if (options.filters >= 0)
        spng_set_option(ctx, SPNG_FILTER_CHOICE, options.filters);
    spng_ihdr ihdr {};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    if (spng_encode_image(ctx, image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        std::size_t size = 0;
        int error = 0;
        void* buffer = spng_get_png_buffer(ctx, &size, &error);
        if (buffer) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer);
            out.assign(bytes, bytes + size);
            std::free(buffer);
        }
    }
    spng_ctx_free(ctx);
    return out;
}

Bytes encode_ours(const shell::RgbaBuffer& image, const EncodeSettings& settings)
{
    auto result = lumivora::core::png_detail::encode_png_with(image, settings);
    return result.ok() ? std::move(result).value() : Bytes {};
}

using Encoder = std::function<Bytes(const shell::RgbaBuffer&)>;

void run(benchmark::State& state, const Fixture& fixture, const Encoder& encode)
{
    std::size_t size = 0;
    for (auto _ : state) {
        Bytes png = encode(fixture.image);
        if (png.empty()) {
            state.SkipWithError("encoding failed");
            return;
        }
        size = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations())
                            * static_cast<std::int64_t>(fixture.image.pixels.size()));
}

Encoder own(FilterChoice filter, int level, unsigned threads)
{
    EncodeSettings settings;
    settings.filter = filter;
    settings.level = level;
    settings.threads = threads; // 0: one per hardware thread
    return [settings](const shell::RgbaBuffer& image) { return encode_ours(image, settings); };
}

struct Candidate {
    std::string name;
    Encoder encode;
};

std::vector<Candidate> candidates()
{
    using Image = shell::RgbaBuffer;
    return {
        {"libpng_default", [](const Image& image) { return encode_libpng(image, {}); }},
        {"lumivora",
         [](const Image& image) {
             auto result = lumivora::core::encode_png(image);
             return result.ok() ? std::move(result).value() : Bytes {};
         }},

        {"cand/libpng_l1",
         [](const Image& image) {
             return encode_libpng(image, {1, -1});
         }},
        {"cand/libpng_l3",
         [](const Image& image) {
             return encode_libpng(image, {3, -1});
         }},
        {"cand/libpng_l1_up",
         [](const Image& image) {
             return encode_libpng(image, {1, PNG_FILTER_UP});
         }},
        {"cand/libpng_l1_sub",
         [](const Image& image) {
             return encode_libpng(image, {1, PNG_FILTER_SUB});
         }},
        {"cand/spng_default", [](const Image& image) { return encode_spng(image, {}); }},
        {"cand/spng_l1",
         [](const Image& image) {
             return encode_spng(image, {1, -1});
         }},
        {"cand/spng_l1_up",
         [](const Image& image) {
             return encode_spng(image, {1, SPNG_FILTER_CHOICE_UP});
         }},

        // Our writer over libdeflate: "t1" on one thread, "mt" on all.
        {"cand/own_none_l1_t1", own(FilterChoice::none, 1, 1)},
        {"cand/own_up_l1_t1", own(FilterChoice::up, 1, 1)},
        {"cand/own_up_l2_t1", own(FilterChoice::up, 2, 1)},
        {"cand/own_up_l4_t1", own(FilterChoice::up, 4, 1)},
        {"cand/own_up_l6_t1", own(FilterChoice::up, 6, 1)},
        {"cand/own_paeth_l2_t1", own(FilterChoice::paeth, 2, 1)},
        {"cand/own_adaptive_l2_t1", own(FilterChoice::adaptive, 2, 1)},
        {"cand/own_adaptive_l3_t1", own(FilterChoice::adaptive, 3, 1)},
        {"cand/own_adaptive_l4_t1", own(FilterChoice::adaptive, 4, 1)},
        {"cand/own_adaptive_l6_t1", own(FilterChoice::adaptive, 6, 1)},
        {"cand/own_up_l2_mt", own(FilterChoice::up, 2, 0)},
        {"cand/own_adaptive_l2_mt", own(FilterChoice::adaptive, 2, 0)},
        {"cand/own_adaptive_l4_mt", own(FilterChoice::adaptive, 4, 0)},
    };
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (fixtures().empty()) {
        std::fprintf(stderr, "the desktop fixture is missing or too small\n");
        return 1;
    }
    for (const Candidate& candidate : candidates()) {
        for (const Fixture& fixture : fixtures()) {
            benchmark::RegisterBenchmark(
                (candidate.name + "/" + fixture.name).c_str(),
                [&fixture, encode = candidate.encode](benchmark::State& state) { run(state, fixture, encode); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime(); // several threads may work for one call
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
