#include "screenshot.hpp"

#include "../core/settings.hpp"
#include "history.hpp"
#include "uploads.hpp"
#include "../core/image.hpp"
#include "../core/png_encoder.hpp"
#include "../core/utf8.hpp"
#include "lumivora/files.hpp"
#include "shell/known_folders.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

namespace lumivora::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Desktop notifications about a capture, unless the user turned them off.
void tell_user(const shell::AppHandle& app, const core::UserSettings& settings, const shell::Notification& notification)
{
    if (!settings.show_toast)
        return;
    if (auto shown = app->notify(notification); !shown)
        std::printf("Failed to show a notification: %s\n", shown.error().c_str());
}

// The settings as stored, read without writing; the defaults when there are none.
core::UserSettings current_settings()
{
    auto stored = core::read_user_settings();
    return stored ? *stored : core::UserSettings {};
}

// A capture that failed: the session is told why, and so is the caller.
shell::Result<std::string> capture_failed(const shell::AppHandle& app, const std::string& reason)
{
    app->announce(shell::CaptureEvent::capture_failed(reason));
    return shell::fail(reason);
}

CommandResult capture_command(const Args& args, const CommandContext& context)
{
    auto store = context.app->state<core::FrameStore>();
    if (!store)
        return shell::fail("No stored frame available");
    auto url = capture_selected_region(context.app, *store, args.i32("x"), args.i32("y"), args.u32("width"),
                                       args.u32("height"));
    if (!url)
        return shell::fail(url.error());
    return json(*url);
}

} // namespace

void tell_user(const shell::AppHandle& app, const shell::Notification& notification)
{
    tell_user(app, current_settings(), notification);
}

std::string file_url(const fs::path& path)
{
    std::error_code unresolved;
    fs::path resolved = fs::canonical(path, unresolved);
    const std::string text = unresolved ? path.string() : resolved.string();
    // Every byte but the unreserved ones and the separator is escaped, so
    // that a space or a non-ASCII name survives a paste.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

fs::path screenshots_folder()
{
    auto pictures = shell::pictures_dir();
    return (pictures ? *pictures : fs::path(".")) / "Lumivista Screenshots";
}

shell::Result<fs::path> save_screenshot(const fs::path& folder, std::int64_t seconds,
                                        const std::vector<std::uint8_t>& png)
{
    std::string stem = "screenshot_" + std::to_string(seconds);
    // Whole and on disk before it gets its name: a crash leaves a whole file
    // or none. Created 0666 so that the user's umask decides who may read it.
    auto staged = common::StagedFile::beside(folder / (stem + ".png"),
                                             std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!staged.status())
        return shell::fail(staged.status().error().text());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path target = folder / (attempt == 0 ? stem + ".png" : stem + "-" + std::to_string(attempt) + ".png");
        auto placed = staged.publish_new(target, common::WithoutLinks::rename);
        if (placed.in_place())
            return target;
        if (placed.error().step != common::FileStep::place || placed.error().code != EEXIST)
            return shell::fail(placed.error().text());
    }
    return shell::fail("too many screenshots within one second");
}

shell::Result<std::string> capture_selected_region(const shell::AppHandle& app, core::FrameStore& store, std::int32_t x,
                                                   std::int32_t y, std::uint32_t width, std::uint32_t height)
{
    std::printf("Capture Selected Region Requested: x: %d -- y: %d -- width: %u -- height: %u\n", x, y, width, height);
    if (width == 0 || height == 0)
        return capture_failed(app, "Invalid screenshot region: zero width or height");

    auto frame = store.take();
    if (!frame)
        return capture_failed(app, "No stored frame available");
    const core::RgbaImage& image = frame->image;
    std::printf("Full image dimensions: %ux%u with origin at (%d, %d)\n", image.width, image.height, frame->origin_x,
                frame->origin_y);

    // Unsigned on purpose: a region left of or above the frame wraps to a
    // huge offset and fails the bounds check below.
    std::uint32_t adjusted_x = static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(frame->origin_x);
    std::uint32_t adjusted_y = static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(frame->origin_y);
    std::uint64_t right = std::uint64_t(adjusted_x) + width;
    std::uint64_t bottom = std::uint64_t(adjusted_y) + height;
    if (right > image.width || bottom > image.height) {
        return capture_failed(app, "Capture region out of bounds: x=" + std::to_string(adjusted_x) + ".."
                                       + std::to_string(right) + ", y=" + std::to_string(adjusted_y) + ".."
                                       + std::to_string(bottom) + ", image=" + std::to_string(image.width) + "x"
                                       + std::to_string(image.height));
    }
    std::printf("Cropping at adjusted_x: %u, adjusted_y: %u, width: %u, height: %u\n", adjusted_x, adjusted_y, width,
                height);
    return save_and_share(app,
                          std::make_shared<core::RgbaImage>(core::crop(image, adjusted_x, adjusted_y, width, height)));
}

shell::Result<std::string> save_and_share(const shell::AppHandle& app, std::shared_ptr<const core::RgbaImage> region)
{
    auto png = core::encode_png(*region);
    if (!png) {
        tell_user(app, current_settings(),
                  {"Screenshot not saved", "The image could not be encoded: " + png.error(), {}});
        return capture_failed(app, "Error converting image: " + png.error());
    }
    std::printf("Image converted to PNG. Buffer length: %zu\n", png->size());

    fs::path folder = screenshots_folder();
    std::error_code made;
    fs::create_directories(folder, made);
    if (made)
        std::printf("Could not create screenshots directory\n");

    auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto saved = save_screenshot(folder, seconds.count(), *png);
    if (!saved) {
        // The overlay is gone by now: without this the user would not know.
        tell_user(app, current_settings(), {"Screenshot not saved", saved.error() + ": " + folder.string(), {}});
        return capture_failed(app, "Error saving screenshot: " + saved.error());
    }
    std::printf("Saving screenshot to %s\n", saved->c_str());
    std::printf("Screenshot saved.\n");
    app->announce(shell::CaptureEvent::file_saved(saved->string()));
    app->spawn([app, png = *png, path = *saved] { share_capture(app, png, path); });
    // The history gets its own task, so that the upload never waits for it.
    app->spawn([app, region, path = *saved, size = png->size(), seconds = seconds.count()] {
        record_saved_capture(app, *region, path, size, seconds);
    });

    std::string url = file_url(*saved);
    std::printf("Returning local URL: %s\n", url.c_str());
    return url;
}

void share_capture(const shell::AppHandle& app, const std::vector<std::uint8_t>& png, const fs::path& path,
                   const std::string& backend_base)
{
    const core::UserSettings settings = current_settings();
    auto copy = [&](const std::string& text) -> shell::Status {
        std::printf("Copying URL to clipboard: %s\n", text.c_str());
        auto copied = app->write_clipboard_text(text);
        if (!copied)
            std::printf("Error copying to clipboard: %s\n", copied.error().c_str());
        return copied;
    };

    if (!settings.upload_enabled) {
        // Nothing leaves the machine: the user gets the file's address.
        std::printf("Upload is off in the settings; the screenshot stays on this computer\n");
        std::string text = file_url(path);
        auto copied = copy(text);
        if (copied)
            app->announce(shell::CaptureEvent::link_shared(text));
        tell_user(app, settings,
                  {copied ? "Screenshot saved — file link copied" : "Screenshot saved", path.string(), {}});
        return;
    }

    // Queued, so that uploads go in the order of the captures and one that
    // must wait is sent again later.
    upload_queue(app)->add(app, path, png, backend_base);
}

namespace {

// The folder captures are saved in, as text.
CommandResult get_screenshots_dir(const Args&, const CommandContext&)
{
    fs::path folder = screenshots_folder();
    std::string text = folder.string();
    // Folder names are bytes; the page's answer is JSON, which carries only UTF-8 text.
    if (!core::is_valid_utf8(text))
        return shell::fail("Failed to convert screenshots directory to string");
    return json(text);
}

CommandResult open_screenshots_dir(const Args&, const CommandContext& context)
{
    fs::path folder = screenshots_folder();
    std::error_code status_error;
    (void)fs::status(folder, status_error);
    if (status_error) {
        std::error_code made;
        fs::create_directories(folder, made);
        if (made)
            return shell::fail("Failed to create screenshots directory: " + made.message());
    }
    auto opened = context.app->open_folder(folder);
    if (!opened)
        return shell::fail("Failed to open directory: " + opened.error());
    return json(nullptr);
}

} // namespace

void append_screenshot_commands(CommandTable& table)
{
    table.push_back({"get_screenshots_dir", {}, Execution::Synchronous, get_screenshots_dir});
    table.push_back({"open_screenshots_dir", {}, Execution::Synchronous, open_screenshots_dir});
    table.push_back({"capture_selected_region",
                     {{"x", decode_i32}, {"y", decode_i32}, {"width", decode_u32}, {"height", decode_u32}},
                     Execution::Asynchronous,
                     capture_command});
}

} // namespace lumivora::commands
