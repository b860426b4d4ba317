/*
 * Draws lines of text with cairo into an RGBA buffer and scores a reading of that picture.
 * screen_text() makes the picture, joined() turns the same lines into the text to expect, and
 * character_accuracy() compares that with what was read. Both texts pass through spaced() first,
 * so line breaks and column gaps do not count as mistakes.
 */
#pragma once
// Known text drawn as a screen shows it (dark text on a light window, the
// usual interface font and size), at 100 % or a larger scale, and how much
// of it a reading got right.

#include "shell/image.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The first line holds runs of three blanks, which count as one in the score.
inline const std::vector<std::string> fixture_lines {
    "File   Edit   View   Selection   Help",
    "Settings saved at 10:42. Restart to apply the new theme.",
    "Upload the screenshot to share it with your team.",
    "Contact: support@example.com or call 555-0142",
    "Invoice #20931 total due: $1,284.50 by March 3",
    "The quick brown fox jumps over the lazy dog.",
};

inline std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    // The break goes in front of a line once there is text, so the result has none at its end: "a"
    // and "b" give "a\nb".
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// 13 px text (the common interface size at 100 %) in a window-like box.
inline shell::RgbaBuffer screen_text(const std::vector<std::string>& lines, int scale)
{
    const double size = 13.0 * scale, line_height = 20.0 * scale, margin = 16.0 * scale;
    const int width = 560 * scale;
    // A margin above and below plus the lines: six lines at scale 1 give 32 + 120 = 152 pixels, at
    // scale 2 twice that.
    const int height = static_cast<int>(margin * 2 + line_height * lines.size());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.97, 0.98, 0.98);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_set_source_rgb(cr, 0x1F / 255.0, 0x29 / 255.0, 0x37 / 255.0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // cairo places text by its baseline, here three quarters down each line's band: at scale 1
        // the first is at y = 16 + 15 = 31.
        cairo_move_to(cr, margin, margin + line_height * (i + 0.75));
        cairo_show_text(cr, lines[i].c_str());
    }
    cairo_destroy(cr);
    // Pending drawing has to reach the memory before the pixels are read directly.
    cairo_surface_flush(surface);
    shell::RgbaBuffer image {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                             std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // cairo may pad its rows, so the source advances by stride while the output is packed at width
    // * 4.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // ARGB32 is one word in the machine's own byte order, so shifts find the channels on
            // any machine: 0xFF1F2937 gives 1F, 29, 37. Its colours are premultiplied, which
            // changes nothing here as the background covers everything opaquely.
            std::uint32_t word = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
            std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            out[0] = static_cast<std::uint8_t>(word >> 16);
            out[1] = static_cast<std::uint8_t>(word >> 8);
            out[2] = static_cast<std::uint8_t>(word);
            out[3] = 255;
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

// Runs of blanks and line breaks count as one space.
inline std::string spaced(const std::string& text)
{
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (blank) {
            // A blank at the start is dropped, and a later one is added only after a non-blank.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// 1 less the edit distance over the expected length, spacing aside.
inline double character_accuracy(const std::string& expected, const std::string& read)
{
    // Edit distance with a single row kept. "abc" read as "abd" has distance 1 and scores 1 - 1/3,
    // about 0.67. It counts bytes, so a UTF-8 letter can weigh more than one, and a reading much
    // longer than expected scores below zero.
    const std::string a = spaced(expected), b = spaced(read);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            // row[j] still holds the previous row's value and row[j - 1] already the new one;
            // `diagonal` keeps the previous row's j - 1, which has been overwritten.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return a.empty() ? 1.0 : 1.0 - double(row[b.size()]) / double(a.size());
}

} // namespace testsupport
