#include "portal_test_support.hpp"

#include <gio/gio.h>
#include <png.h>

#include <fstream>
#include <random>

namespace portaltest {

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
    // Closing flushes the buffer, so a failed write shows in the check below, and the daemon finds
    // the whole file.
    out.close();
    if (!out) {
        return fail("cannot write " + config.string());
    }
    // --nofork keeps the daemon the direct child, so signals to its pid reach it. --print-address
    // supplies the first output line, which address() returns.
    auto bus = ChildProcess::start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
                                   std::chrono::seconds(10));
    if (!bus) {
        return fail(bus.error());
    }
    return std::unique_ptr<PortalDesk>(new PortalDesk(std::move(*bus)));
}

Status PortalDesk::start_portal(Answer answer, const std::filesystem::path& picture, const std::string& permission)
{
    // Indexed by the enum's value, so the order must match Answer: no_uri is 3 and picks "no-uri".
    const char* names[] = {"picture", "cancel", "refuse", "no-uri", "never", "late"};
    std::vector<std::string> command
        = {LUMIVORA_TEST_PYTHON, LUMIVORA_STAND_IN_PORTAL,        "--address", address(),
           "--answer",           names[static_cast<int>(answer)], "--picture", picture.string()};
    if (!permission.empty()) {
        command.push_back("--permission");
        command.push_back(permission);
    }
    auto portal = ChildProcess::start(command, std::chrono::seconds(20));
    if (!portal) {
        return fail(portal.error());
    }
    // ChildProcess::start accepts whatever line comes first, so the word is checked here. On a
    // mismatch the local handle ends the process and m_portal stays as it was.
    if ((*portal)->first_line() != "ready") {
        return fail("the stand-in portal said " + (*portal)->first_line());
    }
    m_portal = std::move(*portal);
    return {};
}

Result<std::uint32_t> PortalDesk::ask(const char* method) const
{
    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello call that a bus daemon requires before it
    // routes messages.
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
    // Naming the reply type turns a reply of another shape into an error, so the unpacking below
    // can rely on "(u)". The call waits at most 5 seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "test.StandIn", method,
        nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    // The reply holds its own reference, so the connection can go here, once for both outcomes.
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
    // The cast makes the product size_t; in 32 bits, 40000 × 40000 × 4 would wrap.
    shell::RgbaBuffer image {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        // One draw serves a whole pixel: 0x11223344 gives red 0x44, green 0x33 and blue 0x22, and
        // the top byte is dropped.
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
        // The zeros mean no conversion to 8 bits and a row stride that libpng derives from width
        // and format.
        if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
            return fail("cannot write " + path.string() + ": " + png.message);
        }
        return {};
    }
    std::vector<std::uint8_t> rgb;
    // Three of every four bytes remain: 16 bytes for 4 pixels become 12.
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
        // Byte offset of the row's first pixel: with image width 10, x 2 and y 1, row 0 starts at
        // (1 × 10 + 2) × 4 = 48. The rectangle must lie inside the image.
        const auto begin = image.pixels.begin()
                           + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y + row) * image.width + x) * 4);
        out.pixels.insert(out.pixels.end(), begin, begin + static_cast<std::ptrdiff_t>(width) * 4);
    }
    return out;
}

} // namespace portaltest
