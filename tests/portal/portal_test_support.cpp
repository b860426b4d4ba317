#include "portal_test_support.hpp"

#include <gio/gio.h>
#include <png.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace portaltest {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Waits on the pidfd for the child's exit, then reaps it; false when the
// deadline came first.
bool wait_exit(pid_t pid, int pidfd, Clock::time_point deadline)
{
    pollfd p {pidfd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, remaining_ms(deadline));
        if (r > 0) {
            break;
        }
        if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void end_child(pid_t pid, int pidfd)
{
    kill(pid, SIGTERM);
    if (pidfd < 0 || !wait_exit(pid, pidfd, Clock::now() + std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
}

} // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, int output, std::string first_line)
    : m_pid(pid), m_pidfd(pidfd), m_output(output), m_first_line(std::move(first_line))
{}

ChildProcess::~ChildProcess()
{
    end_child(m_pid, m_pidfd);
    close(m_output);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    // Built before fork: the child may only call async-signal-safe functions.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return fail(errno_text("pipe2"));
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return fail(errno_text("fork"));
    }
    if (pid == 0) {
        // A crashing test never runs the destructor; the child must not
        // outlive it. The check covers a parent that died before prctl.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(fds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    std::string text;
    std::string failure;
    pollfd p {fds[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos) {
        const int r = poll(&p, 1, remaining_ms(until));
        if (r == 0) {
            failure = argv[0] + " did not report readiness in time";
            break;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno_text("poll");
            break;
        }
        char buffer[256];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = argv[0] + " exited before reporting readiness (is it installed?)";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!failure.empty()) {
        end_child(pid, pidfd);
        close(fds[0]);
        return fail(failure);
    }
    text.erase(text.find('\n'));
    // The read end stays open, so that later output never hits a closed pipe.
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, fds[0], text));
}

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lumivora-portal-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error(errno_text("mkdtemp"));
    }
    m_path = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Result<std::unique_ptr<PortalDesk>> PortalDesk::start_bus(const std::filesystem::path& folder)
{
    // No service folders: nothing can be activated, so a name nobody owns
    // stays unowned, as on a desktop without the portal.
    const auto config = folder / "bus.conf";
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << folder.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    out.close();
    if (!out) {
        return fail("cannot write " + config.string());
    }
    auto bus = ChildProcess::start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
                                   std::chrono::seconds(10));
    if (!bus) {
        return fail(bus.error());
    }
    return std::unique_ptr<PortalDesk>(new PortalDesk(std::move(*bus)));
}

Status PortalDesk::start_portal(Answer answer, const std::filesystem::path& picture)
{
    const char* names[] = {"picture", "cancel", "refuse", "no-uri", "never"};
    auto portal = ChildProcess::start({LUMIVORA_TEST_PYTHON, LUMIVORA_STAND_IN_PORTAL, "--address", address(),
                                       "--answer", names[static_cast<int>(answer)], "--picture", picture.string()},
                                      std::chrono::seconds(20));
    if (!portal) {
        return fail(portal.error());
    }
    if ((*portal)->first_line() != "ready") {
        return fail("the stand-in portal said " + (*portal)->first_line());
    }
    m_portal = std::move(*portal);
    return {};
}

Result<std::uint32_t> PortalDesk::ask(const char* method) const
{
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        std::string text = error->message;
        g_error_free(error);
        return fail("cannot connect to the test bus: " + text);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "test.StandIn", method,
        nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(connection);
    if (!reply) {
        std::string text = error->message;
        g_error_free(error);
        return fail(std::string("cannot ask the stand-in for ") + method + ": " + text);
    }
    guint32 count = 0;
    g_variant_get(reply, "(u)", &count);
    g_variant_unref(reply);
    return count;
}

shell::RgbaBuffer noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    std::mt19937 random(seed);
    shell::RgbaBuffer image {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const std::uint32_t value = random();
        image.pixels[i] = static_cast<std::uint8_t>(value);
        image.pixels[i + 1] = static_cast<std::uint8_t>(value >> 8);
        image.pixels[i + 2] = static_cast<std::uint8_t>(value >> 16);
        image.pixels[i + 3] = 255;
    }
    return image;
}

Status write_png(const std::filesystem::path& path, const shell::RgbaBuffer& image, bool with_alpha)
{
    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    if (with_alpha) {
        png.format = PNG_FORMAT_RGBA;
        if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
            return fail("cannot write " + path.string() + ": " + png.message);
        }
        return {};
    }
    std::vector<std::uint8_t> rgb;
    rgb.reserve(image.pixels.size() / 4 * 3);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        rgb.insert(rgb.end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                   image.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    }
    png.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr)) {
        return fail("cannot write " + path.string() + ": " + png.message);
    }
    return {};
}

shell::RgbaBuffer cut(const shell::RgbaBuffer& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                      std::uint32_t height)
{
    shell::RgbaBuffer out {width, height, {}};
    for (std::uint32_t row = 0; row < height; ++row) {
        const auto begin = image.pixels.begin()
                           + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y + row) * image.width + x) * 4);
        out.pixels.insert(out.pixels.end(), begin, begin + static_cast<std::ptrdiff_t>(width) * 4);
    }
    return out;
}

} // namespace portaltest
