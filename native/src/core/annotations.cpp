/*
 * Paints the user's shapes over a picture, either into an RGBA image in place or onto a cairo
 * surface the caller keeps. Both ways turn the pixels into cairo's premultiplied words and then go
 * through the shapes in list order, so a later shape covers an earlier one. Pixelations work on
 * the surface's bytes directly, while the other tools are drawn as cairo paths or text. The image
 * path converts the words back afterwards; the surface path leaves them in cairo's form.
 */
#include "annotations.hpp"

#include "shell/cairo_holders.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace lumivora::core {

namespace {

// Each block of the area becomes the mean of its pixels, channel by channel;
// 4 bytes a pixel, in whatever order the caller keeps them.
void pixelate_bytes(std::uint8_t* data, std::size_t stride, const PixelRect& area)
{
    // Blocks are counted from the area's own corner, not the picture's: an area 30 pixels wide
    // gives blocks of 12, 12 and 6. Nothing is clipped here, so the area must already lie inside
    // the picture.
    for (int top = area.y; top < area.y + area.height; top += pixelate_block) {
        int bottom = std::min(top + pixelate_block, area.y + area.height);
        for (int left = area.x; left < area.x + area.width; left += pixelate_block) {
            int right = std::min(left + pixelate_block, area.x + area.width);
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (int y = top; y < bottom; ++y) {
                const std::uint8_t* p
                    = data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * 4;
                for (int x = left; x < right; ++x, p += 4)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += p[c];
            }
            const std::uint64_t count
                = static_cast<std::uint64_t>(bottom - top) * static_cast<std::uint64_t>(right - left);
            std::uint8_t mean[4];
            // Adding half the count rounds to the nearest value: a sum of 10 over 4 pixels gives
            // (10 + 2) / 4 = 3. The result cannot pass 255.
            for (int c = 0; c < 4; ++c)
                mean[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
            for (int y = top; y < bottom; ++y) {
                std::uint8_t* p = data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * 4;
                for (int x = left; x < right; ++x, p += 4)
                    std::copy(mean, mean + 4, p);
            }
        }
    }
}

void set_colour(cairo_t* cr, const Colour& colour, double alpha = 1.0)
{
    cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, alpha);
}

// Only builds the path; the caller strokes it. The list must not be empty, which draw_shape checks
// before it comes here.
void polyline(cairo_t* cr, const std::vector<Point>& points)
{
    cairo_move_to(cr, points[0].x, points[0].y);
    // A single point is a dot: a segment of no length, drawn with round caps.
    if (points.size() == 1)
        cairo_line_to(cr, points[0].x, points[0].y);
    for (std::size_t i = 1; i < points.size(); ++i)
        cairo_line_to(cr, points[i].x, points[i].y);
}

// The disc grows with the stroke width: widths 2, 4 and 8 give radii 13, 16 and 22.
double step_radius(double width)
{
    return 10 + width * 1.5;
}

void centred_text(cairo_t* cr, const std::string& text, double x, double y)
{
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    // Centres the ink rather than the advance box. The bearings lead from the pen position to the
    // ink's corner, so they are taken off: with x 50, ink 10 wide and a bearing of 1, the pen
    // starts at 44 and the ink covers 45 to 55.
    cairo_move_to(cr, x - extents.width / 2 - extents.x_bearing, y - extents.height / 2 - extents.y_bearing);
    cairo_show_text(cr, text.c_str());
}

// Light colours take dark numbers.
bool is_light(const Colour& colour)
{
    // Weighted by how bright each channel looks to the eye. The palette's yellow comes to about
    // 208 and takes a black number; its green comes to about 122 and takes a white one.
    return 0.299 * colour.r + 0.587 * colour.g + 0.114 * colour.b > 160;
}

} // namespace

// Widths 2, 4 and 8 give sizes 18, 24 and 36.
double text_size(double width)
{
    return 12 + width * 3;
}

void select_text_font(cairo_t* cr, double width)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, text_size(width));
}

// The corners may come in either order. Edges are rounded outwards, so that a partly covered pixel
// is hidden too: x from 10.4 to 20.2 becomes 10 to 21, a width of 11. For a shape wholly off one
// side, both edges clamp to the same value and the area is empty.
PixelRect pixelate_area(const Shape& shape, int width, int height)
{
    if (shape.points.size() < 2)
        return {};
    const Point& a = shape.points.front();
    const Point& b = shape.points.back();
    int left = std::clamp(static_cast<int>(std::floor(std::min(a.x, b.x))), 0, width);
    int top = std::clamp(static_cast<int>(std::floor(std::min(a.y, b.y))), 0, height);
    int right = std::clamp(static_cast<int>(std::ceil(std::max(a.x, b.x))), 0, width);
    int bottom = std::clamp(static_cast<int>(std::ceil(std::max(a.y, b.y))), 0, height);
    return {left, top, right - left, bottom - top};
}

void draw_shape(cairo_t* cr, const Shape& shape)
{
    if (shape.points.empty() || shape.tool == Tool::pixelate)
        return;
    // Paired with the restore at the end, so that colour, width, caps and font do not carry over
    // to the next shape. A case must therefore leave by break, not by return.
    cairo_save(cr);
    cairo_set_line_width(cr, shape.width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    set_colour(cr, shape.colour);
    const Point& a = shape.points.front();
    const Point& b = shape.points.back();
    switch (shape.tool) {
    case Tool::rectangle:
        cairo_rectangle(cr, std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
        cairo_stroke(cr);
        break;
    case Tool::ellipse: {
        double rx = std::abs(b.x - a.x) / 2, ry = std::abs(b.y - a.y) / 2;
        // A scale of zero would put the cairo context into an error state, so a flat ellipse is
        // skipped.
        if (rx > 0 && ry > 0) {
            cairo_save(cr);
            cairo_translate(cr, (a.x + b.x) / 2, (a.y + b.y) / 2);
            cairo_scale(cr, rx, ry);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            // The scale is undone before the stroke; otherwise the line itself would be stretched
            // along with the circle.
            cairo_restore(cr);
            cairo_stroke(cr);
        }
        break;
    }
    case Tool::line:
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x, b.y);
        cairo_stroke(cr);
        break;
    case Tool::arrow: {
        double dx = b.x - a.x, dy = b.y - a.y;
        double length = std::hypot(dx, dy);
        // Too short to have a direction; this also keeps the divisions below away from zero.
        if (length < 1)
            break;
        double ux = dx / length, uy = dy / length;
        // Four stroke widths long, but at least 12 and no longer than the arrow: width 2 gives 12,
        // width 4 gives 16, and an arrow of 9 pixels is all head.
        double head = std::min(length, std::max(12.0, shape.width * 4));
        // The shaft stops inside the head, so that its round cap never shows
        // past the point.
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x - ux * head * 0.8, b.y - uy * head * 0.8);
        cairo_stroke(cr);
        cairo_move_to(cr, b.x, b.y);
        // The two back corners lie half a head to either side of the shaft. For an arrow from (0,
        // 0) to (100, 0) at width 4, they are (84, 8) and (84, -8).
        cairo_line_to(cr, b.x - ux * head - uy * head * 0.5, b.y - uy * head + ux * head * 0.5);
        cairo_line_to(cr, b.x - ux * head + uy * head * 0.5, b.y - uy * head - ux * head * 0.5);
        cairo_close_path(cr);
        cairo_fill(cr);
        break;
    }
    case Tool::pen:
        polyline(cr, shape.points);
        cairo_stroke(cr);
        break;
    case Tool::highlighter:
        // One path stroked once: where the stroke crosses itself it is no
        // darker than elsewhere, as with a real marker.
        set_colour(cr, shape.colour, highlighter_alpha);
        cairo_set_line_width(cr, shape.width * highlighter_scale);
        // Butt ends stop at the stroke's first and last points; round ones would reach half the
        // widened stroke beyond them, 8 pixels at width 4.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        polyline(cr, shape.points);
        cairo_stroke(cr);
        break;
    case Tool::text: {
        select_text_font(cr, shape.width);
        cairo_font_extents_t font;
        // Cairo places text by its baseline, so the font's ascent is added below. It belongs to
        // the font, not to the letters typed, so the line does not shift with the text.
        cairo_font_extents(cr, &font);
        // The place is the text's top-left corner, where the user clicked.
        cairo_move_to(cr, a.x, a.y + font.ascent);
        cairo_show_text(cr, shape.text.c_str());
        break;
    }
    case Tool::step: {
        double radius = step_radius(shape.width);
        cairo_arc(cr, a.x, a.y, radius, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, is_light(shape.colour) ? 0 : 1, is_light(shape.colour) ? 0 : 1,
                             is_light(shape.colour) ? 0 : 1);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, radius * 1.2);
        centred_text(cr, std::to_string(shape.step), a.x, a.y);
        break;
    }
    case Tool::pixelate:
        break;
    }
    cairo_restore(cr);
}

// Works on image surfaces with 4 bytes a pixel. The flush finishes pending drawing before the
// bytes are read, and the mark afterwards tells cairo that they changed behind its back. The means
// are taken of premultiplied values, so no colour ends up above its alpha.
void pixelate_surface(cairo_surface_t* surface, const PixelRect& area)
{
    if (area.width <= 0 || area.height <= 0)
        return;
    cairo_surface_flush(surface);
    pixelate_bytes(cairo_image_surface_get_data(surface),
                   static_cast<std::size_t>(cairo_image_surface_get_stride(surface)), area);
    cairo_surface_mark_dirty(surface);
}

namespace {

// RGBA with straight alpha, in place, to cairo's premultiplied native-endian
// words and back: no copy of a picture that may be a whole 4K desktop.
void to_cairo_words(std::uint8_t* data, std::size_t pixels)
{
    auto* words = reinterpret_cast<std::uint32_t*>(data);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* in = data + i * 4;
        std::uint32_t r = in[0], g = in[1], b = in[2], a = in[3];
        // Opaque pixels skip the arithmetic and keep their colours exactly. Others are scaled with
        // rounding: 200 at alpha 128 becomes 100.
        if (a != 255) {
            r = (r * a + 127) / 255;
            g = (g * a + 127) / 255;
            b = (b * a + 127) / 255;
        }
        // The four bytes were read before this write to the same place, which is what makes the
        // conversion in place possible.
        words[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
}

void from_cairo_words(std::uint8_t* data, std::size_t pixels)
{
    const auto* words = reinterpret_cast<const std::uint32_t*>(data);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t word = words[i];
        std::uint32_t a = word >> 24, r = (word >> 16) & 0xFF, g = (word >> 8) & 0xFF, b = word & 0xFF;
        if (a != 255) {
            // Alpha 0 holds no colour to recover and would divide by zero, so it gives 0. The cap
            // matters for a colour above its alpha, whose quotient would not fit a byte.
            auto straight = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            r = straight(r), g = straight(g), b = straight(b);
        }
        std::uint8_t* out = data + i * 4;
        out[0] = static_cast<std::uint8_t>(r);
        out[1] = static_cast<std::uint8_t>(g);
        out[2] = static_cast<std::uint8_t>(b);
        out[3] = static_cast<std::uint8_t>(a);
    }
}

void draw_all(cairo_surface_t* surface, const std::vector<Shape>& shapes)
{
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    {
        shell::CairoContext cr(cairo_create(surface));
        for (const Shape& shape : shapes) {
            if (shape.tool == Tool::pixelate)
                pixelate_surface(surface, pixelate_area(shape, width, height));
            else
                draw_shape(cr.get(), shape);
        }
    }
    // Callers may read the surface's bytes next, so the drawing has to have reached them.
    cairo_surface_flush(surface);
}

} // namespace

void render_annotations(RgbaImage& region, const std::vector<Shape>& shapes)
{
    // With nothing to draw, the pixels are not converted at all.
    if (shapes.empty() || region.width == 0 || region.height == 0)
        return;
    const std::size_t pixels = static_cast<std::size_t>(region.width) * region.height;
    to_cairo_words(region.pixels.data(), pixels);
    {
        // The surface only borrows the pixels; it is gone before they are converted back.
        shell::CairoSurface surface(cairo_image_surface_create_for_data(
            region.pixels.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(region.width), static_cast<int>(region.height),
            static_cast<int>(region.width) * 4));
        draw_all(surface.get(), shapes);
    }
    from_cairo_words(region.pixels.data(), pixels);
}

void render_onto(cairo_surface_t* target, const RgbaImage& region, const std::vector<Shape>& shapes)
{
    const int stride = cairo_image_surface_get_stride(target);
    std::uint8_t* data = cairo_image_surface_get_data(target);
    cairo_surface_flush(target);
    for (std::uint32_t y = 0; y < region.height; ++y) {
        // Rows are placed by the surface's own stride, which may be longer than the region's
        // packed rows. The target must be at least as large as the region.
        std::uint8_t* row = data + static_cast<std::size_t>(y) * stride;
        std::copy_n(region.pixels.data() + static_cast<std::size_t>(y) * region.width * 4, region.width * 4, row);
        to_cairo_words(row, region.width);
    }
    // Cairo must learn of the bytes written above before it draws over them. Since the whole
    // region was copied afresh, shapes from the previous drawing are gone.
    cairo_surface_mark_dirty(target);
    draw_all(target, shapes);
}

} // namespace lumivora::core
