#pragma once
// What the portal tests run against: a private D-Bus daemon without any
// activatable services, the stand-in portal on it, and pictures of noise
// written with libpng.

#include "lumivora/result.hpp"
#include "shell/image.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace portaltest {

using namespace lumivora::common::results;

// A program the test started; it ends with this object (SIGTERM, SIGKILL
// after 5 s) and also when the test process dies.
class ChildProcess {
public:
    // Starts argv and waits at most `deadline` for its first line of output.
    static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds deadline);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& first_line() const { return m_first_line; }

private:
    ChildProcess(pid_t pid, int pidfd, int output, std::string first_line);

    pid_t m_pid;
    int m_pidfd;
    int m_output;
    std::string m_first_line;
};

// A fresh folder under the temporary directory, removed with its contents.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A bus of its own for one test, and optionally the stand-in portal on it.
class PortalDesk {
public:
    // How the stand-in answers: with the picture, or as in the named case.
    enum class Answer { picture, cancel, refuse, no_uri, never };

    static Result<std::unique_ptr<PortalDesk>> start_bus(const std::filesystem::path& folder);
    Status start_portal(Answer answer, const std::filesystem::path& picture);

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
