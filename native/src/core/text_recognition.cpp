#include "text_recognition.hpp"

#include <omp.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace lumivora::core {

namespace {

// Screen text is small: Tesseract reads best with letters some 20 pixels
// high or more. A small selection is enlarged first (each pixel spread
// evenly over the pixels it becomes); a large one is not, since the time
// grows with the pixels and a large selection of small text is rare.
constexpr std::uint32_t enlarge_below = 1000;
constexpr int enlargement = 3;

RgbaImage enlarged(const RgbaImage& picture, int factor)
{
    RgbaImage out {
        picture.width * factor, picture.height * factor,
        std::vector<std::uint8_t>(static_cast<std::size_t>(picture.width) * factor * picture.height * factor * 4)};
    // Bilinear, from the centres of the source pixels.
    for (std::uint32_t y = 0; y < out.height; ++y) {
        double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, picture.height - 1.0);
        auto y0 = static_cast<std::uint32_t>(sy);
        std::uint32_t y1 = std::min(y0 + 1, picture.height - 1);
        double fy = sy - y0;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            double sx = std::clamp((x + 0.5) / factor - 0.5, 0.0, picture.width - 1.0);
            auto x0 = static_cast<std::uint32_t>(sx);
            std::uint32_t x1 = std::min(x0 + 1, picture.width - 1);
            double fx = sx - x0;
            auto p = [&](std::uint32_t px, std::uint32_t py, int c) {
                return picture.pixels[(static_cast<std::size_t>(py) * picture.width + px) * 4 + c];
            };
            std::uint8_t* to = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
            for (int c = 0; c < 4; ++c) {
                double top = p(x0, y0, c) * (1 - fx) + p(x1, y0, c) * fx;
                double bottom = p(x0, y1, c) * (1 - fx) + p(x1, y1, c) * fx;
                to[c] = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
            }
        }
    }
    return out;
}

std::string trimmed(std::string text)
{
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && (text[first] == '\n' || text[first] == '\r'))
        ++first;
    return text.substr(first);
}

} // namespace

shell::Result<std::string> recognise_text(const RgbaImage& picture)
{
    if (picture.width == 0 || picture.height == 0)
        return std::string();
    // Tesseract's own threads (OpenMP) spend more time waking each other
    // than reading on a small machine: one thread reads several times as
    // fast on two cores, and the capture road keeps the other core.
    // Its parallel sections name their own thread counts, so they are made
    // to run on the calling thread instead.
    omp_set_max_active_levels(0);
    tesseract::TessBaseAPI api;
    // The language data where the system put it (the package's own path).
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
        return shell::fail("The English text data of Tesseract is not installed (tesseract-ocr-eng)");
    api.SetPageSegMode(tesseract::PSM_AUTO);
    // Pictures carry no resolution; screens are near 96 per inch.
    api.SetVariable("user_defined_dpi", "96");
    const RgbaImage* source = &picture;
    RgbaImage larger;
    if (std::max(picture.width, picture.height) < enlarge_below) {
        larger = enlarged(picture, enlargement);
        source = &larger;
    }
    api.SetImage(source->pixels.data(), static_cast<int>(source->width), static_cast<int>(source->height), 4,
                 static_cast<int>(source->width) * 4);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    api.End();
    if (!text)
        return shell::fail("The text could not be recognised");
    return trimmed(text.get());
}

} // namespace lumivora::core
