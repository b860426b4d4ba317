#pragma once
// The text in a capture, read with Tesseract and its English data as the
// system installs them.

#include "image.hpp"
#include "shell/result.hpp"

#include <string>

namespace lumivora::core {

// The text the picture shows, lines as the picture has them, without the
// blank lines around it; empty when it shows none. Slow (tens to hundreds
// of milliseconds): never on the UI thread.
shell::Result<std::string> recognise_text(const RgbaImage& picture);

} // namespace lumivora::core
