// Capture and Edit, off screen, on the realistic 4K desktop fixture:
//  - Enter → PNG on disk for the whole desktop with annotations of every
//    kind, against the plain capture's road (encode and save, no drawing)
//    in the same run; target: at most 150 ms.
//  - Copying the text: the time Tesseract takes on the fixture's text (a
//    terminal and a document) and what it reads, and on text of known
//    content at 100 % and 200 %, with the share of characters read right;
//    target: at least 95 %.

#include "../tests/support/text_fixture.hpp"

#include "commands/screenshot.hpp"
#include "core/annotations.hpp"
#include "core/image.hpp"
#include "core/png_encoder.hpp"
#include "core/text_recognition.hpp"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumivora::core::Point;
using lumivora::core::RgbaImage;
using lumivora::core::Shape;
using lumivora::core::Tool;

// Decodes through libpng's simplified API. A failure comes back as an empty image, which main()
// recognises by its zero width.
RgbaImage load_fixture()
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    RgbaImage out;
    if (!png_image_begin_read_from_file(&image, LUMIVORA_TEST_DATA_DIR "/desktop-3840x2160.png"))
        return out;
    // Has to be set before PNG_IMAGE_SIZE, which derives the buffer size from it: four bytes a
    // pixel for RGBA, 33,177,600 for 3840×2160.
    image.format = PNG_FORMAT_RGBA;
    out = RgbaImage {image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        return {};
    return out;
}

// Annotations as a busy user leaves them: a few of every kind, a long pen
// stroke and two redactions.
std::vector<Shape> annotations()
{
    std::vector<Shape> shapes;
    auto add = [&](Tool tool, std::vector<Point> points, std::string text = {}, int step = 0) {
        Shape s;
        s.tool = tool;
        s.points = std::move(points);
        s.text = std::move(text);
        s.step = step;
        shapes.push_back(std::move(s));
    };
    // Each round moves the group 800 to the right and 350 down, from (200, 300) to (2600, 1350).
    // The four rounds give 24 shapes; the pen, the highlighter and the two redactions bring the
    // list to 28.
    for (int i = 0; i < 4; ++i) {
        double x = 200 + i * 800, y = 300 + i * 350;
        add(Tool::rectangle, {{x, y}, {x + 500, y + 300}});
        add(Tool::ellipse, {{x + 50, y + 400}, {x + 450, y + 650}});
        add(Tool::arrow, {{x, y + 800}, {x + 400, y + 600}});
        add(Tool::line, {{x, y + 900}, {x + 600, y + 950}});
        add(Tool::step, {{x - 40, y - 40}}, {}, i + 1);
        add(Tool::text, {{x + 20, y + 20}}, "Look here: this button");
    }
    // A sine wave of 400 points, 8 pixels apart, from x = 300 to 3492 and swinging 120 around y =
    // 1800.
    std::vector<Point> stroke;
    for (int i = 0; i < 400; ++i)
        stroke.push_back({300.0 + i * 8, 1800 + 120 * std::sin(i / 20.0)});
    add(Tool::pen, stroke);
    add(Tool::highlighter, {{1700, 200}, {3300, 200}});
    add(Tool::pixelate, {{1710, 420}, {2900, 520}});
    add(Tool::pixelate, {{90, 130}, {1500, 600}});
    return shapes;
}

// Times each run separately and takes the middle of the sorted times, so one slow run does not
// shift the result: index 3 of 7 runs, index 1 of 3. Needs at least one run.
double median_ms(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string first_words(const std::string& text, std::size_t limit)
{
    std::string flat = testsupport::spaced(text);
    return flat.size() > limit ? flat.substr(0, limit) + "…" : flat;
}

} // namespace

int main()
{
    RgbaImage desktop = load_fixture();
    if (desktop.width == 0) {
        std::fprintf(stderr, "The desktop fixture cannot be read\n");
        return 1;
    }
    // The process id keeps two runs at the same time from writing into, or removing, each other's
    // folder.
    const fs::path folder = fs::temp_directory_path() / ("lumivora-edit-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto shapes = annotations();
    std::int64_t name = 0;
    // Each encoded picture is saved under the next number, so the runs do not reuse a name. The
    // files stay until the folder is removed after the last timing.
    auto save = [&](const RgbaImage& picture) {
        auto png = lumivora::core::encode_png(picture);
        if (png)
            (void)lumivora::commands::save_screenshot(folder, ++name, *png);
    };
    const int runs = 7;
    // Warm the caches once, as a running program has them.
    save(desktop);
    double plain = median_ms(runs, [&] { save(desktop); });
    // Annotations are drawn into the picture itself, so each run starts from a fresh copy of the
    // desktop. The copy is therefore part of this time.
    double edited = median_ms(runs, [&] {
        RgbaImage picture = desktop;
        lumivora::core::render_annotations(picture, shapes);
        save(picture);
    });
    // The same copy and drawing without the save, to show how much of the edited time they take.
    double drawing = median_ms(runs, [&] {
        RgbaImage picture = desktop;
        lumivora::core::render_annotations(picture, shapes);
    });
    fs::remove_all(folder);
    std::printf("Capture and Edit, Enter -> PNG on disk, 3840x2160 with %zu annotations (median of %d):\n",
                shapes.size(), runs);
    std::printf("  plain capture (encode, save):        %7.1f ms\n", plain);
    std::printf("  edited capture (draw, encode, save): %7.1f ms  (%.2fx the plain road; target: <= 150 ms)\n", edited,
                edited / plain);
    std::printf("    of which drawing:                  %7.1f ms\n", drawing);
    // Only this time and the two accuracies below decide the exit code; the plain capture and the
    // fixture's regions are printed for information.
    bool met = edited <= 150;

    std::printf("\nCopying the text (Tesseract %s):\n", "eng");
    struct Region {
        const char* name;
        std::uint32_t x, y, width, height;
    };
    // Position and size in the fixture's pixels. The terminal ends at x = 84 + 1500 = 1584, left
    // of the document, which starts at 1710.
    for (auto region : {Region {"terminal", 84, 126, 1500, 1075}, Region {"document", 1710, 165, 1680, 1160}}) {
        RgbaImage part = lumivora::core::crop(desktop, region.x, region.y, region.width, region.height);
        std::string read;
        // Each run overwrites the text, so the last reading is the one printed. An error is put in
        // its place and shows up in the same line.
        double ms = median_ms(3, [&] {
            auto text = lumivora::core::recognise_text(part);
            read = text ? *text : "(failed: " + text.error() + ")";
        });
        std::printf("  4K fixture, %-8s %4ux%-4u %7.1f ms, %zu characters: \"%s\"\n", region.name, region.width,
                    region.height, ms, read.size(), first_words(read, 90).c_str());
    }
    const std::string expected = testsupport::joined(testsupport::fixture_lines);
    for (int scale : {1, 2}) {
        RgbaImage picture = testsupport::screen_text(testsupport::fixture_lines, scale);
        std::string read;
        double ms = median_ms(3, [&] {
            auto text = lumivora::core::recognise_text(picture);
            // A failed reading becomes empty text and is scored against the expected text like any
            // other.
            read = text ? *text : "";
        });
        double accuracy = testsupport::character_accuracy(expected, read);
        std::printf("  known text at %d %%: %7.1f ms, %.1f %% of characters right (target: >= 95 %%)\n", scale * 100,
                    ms, accuracy * 100);
        // Once false it stays false, so a good result at 200 % cannot hide a miss at 100 %.
        met = met && accuracy >= 0.95;
    }
    if (!met)
        std::printf("edit_bench: TARGET MISSED\n");
    // A missed target gives exit code 1, the same as an unreadable fixture, so a calling script
    // can notice either.
    return met ? 0 : 1;
}
