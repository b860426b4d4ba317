// PNG encoding speed and size on a realistic 4K desktop screenshot (terminal,
// document, photo, wallpaper) and on a typical region crop from its middle.
//
// "libpng_default" is the reference; "lumivora" is encode_png as shipped.
// "ref/libdeflate_l1_raw" is the floor to beat: libdeflate at level 1 over
// the unfiltered rows, in bands of the encoder's size on as many threads as
// the encoder uses (the cores this process may run on, so pin it:
// `taskset -c 0-3 png_bench`). The other entries are the candidates the
// shipped settings were chosen from. Every benchmark reports the encoded size
// as the "bytes" counter; the run ends with the ratios of lumivora to both
// references, and scripts/run-bench.sh summarises them too.

#include "core/png_encode_settings.hpp"
#include "core/png_encoder.hpp"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using lumivora::core::png_detail::EncodeSettings;
using lumivora::core::png_detail::FilterChoice;

// One picture to encode. The name becomes the last part of the benchmark's name, as in
// "lumivora/crop_1280x720", and print_ratios() builds the same string to find the results again.
struct Fixture {
    std::string name;
    shell::RgbaBuffer image;
};

// Decodes the fixture to RGBA. Width and height are filled in only once the pixels are decoded, so
// after a failure the size check in fixtures() turns the image down.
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
    // Set before PNG_IMAGE_SIZE is used, since the macro takes the bytes per pixel from it.
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // The row stride of 0 asks for rows packed without gaps, as crop() and the encoders expect
    // them.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "cannot decode %s: %s\n", path, image.message);
        out.pixels.clear();
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    return out;
}

// Copies a rectangle row by row into a packed image. The caller keeps the rectangle within the
// source; nothing is clipped here. For the middle region of the 4K desktop, x is 1280 and y is
// 720, so the first row is read from byte (720 × 3840 + 1280) × 4 = 11,064,320.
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

// Loads the pictures on the first call and keeps them until exit. The registered benchmarks hold
// references to the elements, so the list must not change afterwards. An empty list means the
// fixture could not be used, and main() stops on it.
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
        // Moves the desktop away, so the crop has to be taken before this.
        list.push_back({"full_3840x2160", std::move(desktop)});
        return list;
    }();
    return all;
}

// libpng through its ordinary write API; level, filters and strategy stay
// at libpng's defaults unless given.
struct LibpngOptions {
    // -1 leaves libpng's default in place. 0 could not serve for that, as it is itself a valid
    // setting: no compression for the level, no filters for the other field.
    int level = -1;
    int filters = -1;
};

// libpng hands over the finished file in pieces. The target vector is the pointer given to
// png_set_write_fn.
void write_to_vector(png_structp png, png_bytep data, png_size_t size)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// A vector has nothing to flush, but the function is needed: given null, libpng would use its own
// flush, which takes the pointer for a FILE.
void flush_nothing(png_structp) {}

Bytes encode_libpng(const shell::RgbaBuffer& image, LibpngOptions options)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns non-zero.
    // The structures are freed and the empty result tells run() that encoding failed.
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
    // Finishes the compressed stream and writes the closing chunk; before this call the vector
    // does not hold a complete PNG.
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
    // Encodes the whole image in one call. The finalize flag adds the end of the file, so the
    // buffer fetched next is a complete PNG.
    if (spng_encode_image(ctx, image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        std::size_t size = 0;
        int error = 0;
        void* buffer = spng_get_png_buffer(ctx, &size, &error);
        if (buffer) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer);
            out.assign(bytes, bytes + size);
            // The buffer belongs to the caller once fetched, and freeing the context does not
            // release it.
            std::free(buffer);
        }
    }
    spng_ctx_free(ctx);
    return out;
}

// Runs the encoder with the given settings. An error becomes an empty result, the sign of failure
// that run() checks for with each encoder.
Bytes encode_ours(const shell::RgbaBuffer& image, const EncodeSettings& settings)
{
    auto result = lumivora::core::png_detail::encode_png_with(image, settings);
    return result.ok() ? std::move(result).value() : Bytes {};
}

// libdeflate level 1 over the raw rows, banded and threaded as the encoder
// bands its filtered rows, with the Adler-32 the zlib stream needs; no
// filtering, no joining and no PNG framing. Returns the compressed size.
Bytes compress_raw_rows(const shell::RgbaBuffer& image, unsigned threads)
{
    // Read from the default settings and not repeated as a number, so this reference follows the
    // encoder when its band size changes.
    const std::size_t band_bytes = EncodeSettings {}.band_bytes;
    const std::size_t total = image.pixels.size();
    // Rounds up so that a shorter last band is counted. With bands of 1 MiB, 33,177,600 bytes make
    // 32 bands, the last one of 671,744 bytes.
    const std::size_t bands = (total + band_bytes - 1) / band_bytes;
    std::atomic<std::size_t> next {0};
    std::atomic<std::size_t> compressed {0};
    std::atomic<bool> failed {false};
    auto work = [&] {
        // One compressor per worker, because libdeflate does not allow two threads to use the same
        // one at once.
        std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
            libdeflate_alloc_compressor(1), libdeflate_free_compressor);
        if (!compressor) {
            failed = true;
            return;
        }
        // Sized for a full band, which also covers the shorter last one. The buffer is left
        // uninitialised and reused from band to band, so no time goes into clearing it.
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), band_bytes);
        auto out = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
        // The atomic increment gives each band number to exactly one worker. A worker that draws a
        // number past the end stops, so faster threads simply take more bands.
        for (std::size_t band = next++; band < bands; band = next++) {
            const std::uint8_t* in = image.pixels.data() + band * band_bytes;
            const std::size_t size = std::min(band_bytes, total - band * band_bytes);
            const std::size_t done = libdeflate_deflate_compress(compressor.get(), in, size, out.get(), bound);
            // 1 is the starting value of an Adler-32. Nothing uses the sum, so without
            // DoNotOptimize the compiler might leave the work out.
            benchmark::DoNotOptimize(libdeflate_adler32(1, in, size));
            if (done == 0)
                failed = true;
            compressed += done;
        }
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the calling thread works too: for four threads, three helpers are
    // started.
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    // The workers use this function's locals by reference, and the totals are complete only when
    // the last of them has ended.
    for (auto& helper : helpers)
        helper.join();
    // Only the size matters to the caller; the bytes are not a PNG.
    return failed ? Bytes {} : Bytes(compressed.load(), 0);
}

using Encoder = std::function<Bytes(const shell::RgbaBuffer&)>;

// Times one encoder on one picture. An empty result counts as failure and ends the benchmark with
// an error; otherwise the size from the last iteration is reported.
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
    // RatioReporter looks the counter up by this name.
    state.counters["bytes"] = static_cast<double>(size);
    // Counts the raw pixels taken in, not the bytes put out, so the throughput of encoders with
    // different compression can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations())
                            * static_cast<std::int64_t>(fixture.image.pixels.size()));
}

// Builds an encoder for one combination of settings. They are captured by value, as the returned
// function is called long after this one has ended.
Encoder own(FilterChoice filter, int level, unsigned threads, std::size_t band_bytes = EncodeSettings {}.band_bytes)
{
    EncodeSettings settings;
    settings.band_bytes = band_bytes;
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
    // print_ratios() looks up "lumivora", "libpng_default" and "ref/libdeflate_l1_raw" by name, so
    // a rename here has to be made there too. In the braces passed to the libpng and spng
    // encoders, the level comes first and the filter second.
    return {
        {"libpng_default", [](const Image& image) { return encode_libpng(image, {}); }},
        {"lumivora",
         [](const Image& image) {
             // Goes through the public encode_png, so it measures whatever settings that function
             // uses, while the "cand/own" entries fix theirs.
             auto result = lumivora::core::encode_png(image);
             return result.ok() ? std::move(result).value() : Bytes {};
         }},

        {"ref/libdeflate_l1_raw",
         [](const Image& image) { return compress_raw_rows(image, lumivora::core::png_detail::usable_cores()); }},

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
        {"cand/own_adaptive_l1_t1", own(FilterChoice::adaptive, 1, 1)},
        {"cand/own_adaptive_l2_t1", own(FilterChoice::adaptive, 2, 1)},
        {"cand/own_adaptive_l3_t1", own(FilterChoice::adaptive, 3, 1)},
        {"cand/own_adaptive_l4_t1", own(FilterChoice::adaptive, 4, 1)},
        {"cand/own_adaptive_l6_t1", own(FilterChoice::adaptive, 6, 1)},
        {"cand/own_up_l2_mt", own(FilterChoice::up, 2, 0)},
        {"cand/own_adaptive_l1_mt", own(FilterChoice::adaptive, 1, 0)},
        {"cand/own_adaptive_l2_mt", own(FilterChoice::adaptive, 2, 0)},
        {"cand/own_adaptive_l4_mt", own(FilterChoice::adaptive, 4, 0)},
        {"cand/own_adaptive_l2_band128k_mt", own(FilterChoice::adaptive, 2, 0, 128u << 10)},
        {"cand/own_adaptive_l2_band256k_mt", own(FilterChoice::adaptive, 2, 0, 256u << 10)},
        {"cand/own_adaptive_l2_band1m_mt", own(FilterChoice::adaptive, 2, 0, 1u << 20)},
        {"cand/own_adaptive_l2_band2m_mt", own(FilterChoice::adaptive, 2, 0, 2u << 20)},
    };
}

// Keeps the wall time and size of every run (the median when repeated) for
// the ratios printed at the end, and prints the runs as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double ms = 0;
        double bytes = 0;
    };

    // Receives single runs and, when benchmarks are repeated, their aggregates. Of the aggregates
    // only the median is kept. A stored median is not replaced by a single run; without one, the
    // latest single run stands.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            // A failed run leaves no figure, so the summary omits it instead of dividing by a
            // meaningless time.
            if (run.error_occurred)
                continue;
            // The function name alone is the key. The full name would also carry the "/real_time"
            // suffix that UseRealTime adds, and find() would miss it.
            auto& figure = m_figures[run.run_name.function_name];
            if (!median && figure.median)
                continue;
            // The multiplier is the number of units in a second, so dividing by it gives seconds
            // and × 1e3 milliseconds: 12,500 µs / 1e6 × 1e3 = 12.5 ms.
            const double scale = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto bytes = run.counters.find("bytes");
            figure.value = {run.GetAdjustedRealTime() / scale * 1e3,
                            bytes == run.counters.end() ? 0.0 : static_cast<double>(bytes->second)};
            figure.median = median;
        }
    }

    void print_ratios() const
    {
        std::printf("\nlumivora against the references in this run (%u threads; median wall times when repeated):\n",
                    lumivora::core::png_detail::usable_cores());
        for (const Fixture& fixture : fixtures()) {
            const auto ours = find("lumivora/" + fixture.name);
            const auto libpng = find("libpng_default/" + fixture.name);
            const auto raw = find("ref/libdeflate_l1_raw/" + fixture.name);
            // Happens when a filter on the command line left lumivora out or its run failed; there
            // is nothing to compare then.
            if (!ours)
                continue;
            std::printf("%-15s lumivora %7.1f ms %9.0f B", fixture.name.c_str(), ours->ms, ours->bytes);
            // Time is the reference over ours and size is ours over the reference: 600 ms against
            // 50 ms prints 12.00x faster, and a size below 1 means a smaller file than libpng's.
            if (libpng)
                std::printf(" | libpng %7.1f ms %9.0f B: %5.2fx faster, %5.3fx the size", libpng->ms, libpng->bytes,
                            libpng->ms / ours->ms, ours->bytes / libpng->bytes);
            // 1 would be level with the raw reference: 40 ms against our 50 ms prints 0.80x.
            if (raw)
                std::printf(" | libdeflate l1 raw %6.1f ms: %5.2fx its speed", raw->ms, raw->ms / ours->ms);
            std::printf("\n");
        }
    }

private:
    struct Entry {
        Figure value;
        // Tells ReportRuns() whether the stored value may still be replaced by a single run.
        bool median = false;
    };

    std::optional<Figure> find(const std::string& name) const
    {
        const auto found = m_figures.find(name);
        if (found == m_figures.end())
            return std::nullopt;
        return found->second.value;
    }

    std::map<std::string, Entry> m_figures;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so what is left is a mistake and ends the
    // program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Also loads the pictures here, before a benchmark is timed.
    if (fixtures().empty()) {
        std::fprintf(stderr, "the desktop fixture is missing or too small\n");
        return 1;
    }
    for (const Candidate& candidate : candidates()) {
        for (const Fixture& fixture : fixtures()) {
            // The picture is captured by reference because fixtures() keeps it until exit. The
            // encoder is copied because the list of candidates is a temporary, gone by the time
            // the benchmarks run.
            benchmark::RegisterBenchmark(
                (candidate.name + "/" + fixture.name).c_str(),
                [&fixture, encode = candidate.encode](benchmark::State& state) { run(state, fixture, encode); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime(); // several threads may work for one call
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the run, which is what fills the reporter's figures.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
