#pragma once
// What the portal tests run against: a private D-Bus daemon without any
// activatable services, the stand-in portal on it, and pictures of noise
// written with libpng.

#include "../support/child_process.hpp"
#include "../support/scratch_folder.hpp"
#include "lumivora/result.hpp"
#include "shell/image.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace portaltest {

using namespace lumivora::common::results;

using testsupport::ChildProcess;
using testsupport::ScratchFolder;

// A bus of its own for one test, and optionally the stand-in portal on it.
class PortalDesk {
public:
    // How the stand-in answers: with the picture, or as in the named case.
    // late: a picture 1.5 s after the request, as after a permission question.
    enum class Answer { picture, cancel, refuse, no_uri, never, late };

    static Result<std::unique_ptr<PortalDesk>> start_bus(const std::filesystem::path& folder);
    // `permission`: also serve the permission store, holding this answer to
    // the screenshot question ("unset", "yes" or "no"); empty: no store.
    Status start_portal(Answer answer, const std::filesystem::path& picture, const std::string& permission = {});

    const std::string& address() const { return m_bus->first_line(); }
    // What the stand-in counted: Screenshot requests and Close calls.
    Result<std::uint32_t> calls() const { return ask("Calls"); }
    Result<std::uint32_t> closes() const { return ask("Closes"); }

private:
    explicit PortalDesk(std::unique_ptr<ChildProcess> bus) : m_bus(std::move(bus)) {}
    Result<std::uint32_t> ask(const char* method) const;

    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_portal;
};

// Opaque RGB noise, the same for the same seed.
shell::RgbaBuffer noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed);
// Writes the image as an 8-bit RGB PNG, or RGBA with its alpha.
Status write_png(const std::filesystem::path& path, const shell::RgbaBuffer& image, bool with_alpha = false);
// The rectangle of `image` at (x, y), width × height.
shell::RgbaBuffer cut(const shell::RgbaBuffer& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                      std::uint32_t height);

} // namespace portaltest
