#pragma once
// Holders for cairo's reference-counted objects, for the shell files that draw
// (with or without GTK).

#include <lumivora/c_handle.hpp>

#include <cairo.h>

namespace shell {

using CairoSurface = lumivora::common::c_handle<cairo_surface_t, cairo_surface_destroy>;
using CairoContext = lumivora::common::c_handle<cairo_t, cairo_destroy>;
using CairoRegion = lumivora::common::c_handle<cairo_region_t, cairo_region_destroy>;

} // namespace shell
