#pragma once
// What the user draws over a capture before sharing it, and how it is drawn:
// one routine paints a shape on the editor's screen and into the saved
// picture, so the file shows what the user saw.

#include "image.hpp"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace lumivora::core {

enum class Tool { rectangle, ellipse, arrow, line, pen, highlighter, text, step, pixelate };

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

// The colours offered, the first one the default.
inline constexpr Colour palette[]
    = {{229, 57, 53}, {253, 216, 53}, {67, 160, 71}, {30, 136, 229}, {0, 0, 0}, {255, 255, 255}};
// The stroke widths offered, in pixels; the middle one the default.
inline constexpr double stroke_widths[] = {2, 4, 8};

// Pixelated blocks are this many pixels on a side (the last row and column
// of a region may be narrower).
inline constexpr int pixelate_block = 12;
// The highlighter's strokes are this many times wider than the pen's, and
// this opaque.
inline constexpr double highlighter_scale = 4;
inline constexpr double highlighter_alpha = 0.4;

struct Point {
    double x = 0, y = 0;
};

// In the selection's pixels, (0, 0) its top-left corner.
struct Shape {
    Tool tool = Tool::rectangle;
    Colour colour = palette[0];
    double width = stroke_widths[1];
    // Two corners (rectangle, ellipse, pixelate), the ends (arrow, line),
    // every point passed (pen, highlighter), or the place (text, step).
    std::vector<Point> points;
    std::string text;
    int step = 0;
};

// The pixel rectangle a pixelate shape covers within a width × height
// picture; empty (zero width or height) when it covers nothing.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};
PixelRect pixelate_area(const Shape& shape, int width, int height);

// Replaces each block of the area of an image surface with the mean of its
// pixels, so that nothing of what was there can be read back.
void pixelate_surface(cairo_surface_t* surface, const PixelRect& area);

// The text tool's font at a stroke width: sizes follow the width, so that
// one choice sizes everything.
void select_text_font(cairo_t* cr, double width);
double text_size(double width);

// Draws a shape that is not a pixelation: one unit of `cr` is one pixel.
void draw_shape(cairo_t* cr, const Shape& shape);

// The region's pixels with the shapes drawn over them, into an image
// surface of the region's size that is kept from one drawing to the next.
void render_onto(cairo_surface_t* target, const RgbaImage& region, const std::vector<Shape>& shapes);

// The saved picture: the shapes drawn over the region's pixels in order
// (a pixelation hides what is under it then, shapes drawn before included).
// Pixels no shape touches keep their values exactly.
void render_annotations(RgbaImage& region, const std::vector<Shape>& shapes);

} // namespace lumivora::core
