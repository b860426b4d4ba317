// The Recent Captures page with 50 and with 10,000 captures in the history:
// the time from opening the page to its first screenful (rows laid out,
// thumbnails decoded), in the web engine the app uses, under a private Xvfb.
// Both histories are opened in turn in the same run; the long one must stay
// under 300 ms and within twice the short one, which shows that the page's
// time does not grow with the history. Then the window itself is opened as
// the tray opens it, over the long history: the time to its list's answer
// adds the window and the page's start, which are the same for every page.

#include "../tests/support/xvfb_server.hpp"

#include "app_config.hpp"
#include "command_registry.hpp"
#include "commands/history.hpp"
#include "core/history.hpp"
#include "core/image.hpp"
#include "core/png_encoder.hpp"
#include "shell/builder.hpp"
#include "ui/history_window.hpp"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace bench_pages {
extern const shell::AssetTable asset_table;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int short_history = 50;
constexpr int long_history = 10000;

std::mutex mutex;
json report;
std::shared_ptr<lumivora::core::CaptureHistory> histories[2];

// Thumbnails as the capture road makes them, from parts of the 4K desktop.
std::vector<std::vector<std::uint8_t>> thumbnails()
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    std::vector<std::vector<std::uint8_t>> made;
    if (!png_image_begin_read_from_file(&image, LUMIVORA_TEST_DATA_DIR "/desktop-3840x2160.png"))
        return made;
    image.format = PNG_FORMAT_RGBA;
    shell::RgbaBuffer desktop {image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, desktop.pixels.data(), 0, nullptr))
        return made;
    for (std::uint32_t i = 0; i < 16; ++i) {
        auto part = lumivora::core::crop(desktop, (i % 4) * 960, (i / 4) * 540, 960, 540);
        auto png = lumivora::core::encode_png(lumivora::core::shrink_to_fit(part, lumivora::commands::thumbnail_width,
                                                                            lumivora::commands::thumbnail_height));
        if (png)
            made.push_back(std::move(*png));
    }
    return made;
}

std::shared_ptr<lumivora::core::CaptureHistory> write_history(const fs::path& file, int count,
                                                              const std::vector<std::vector<std::uint8_t>>& pictures)
{
    auto history = std::make_shared<lumivora::core::CaptureHistory>(file);
    for (int i = 0; i < count; ++i) {
        lumivora::core::HistoryEntry entry;
        entry.path = "/home/user/Pictures/Lumivista Screenshots/screenshot_" + std::to_string(1700000000 + i) + ".png";
        entry.time = 1700000000 + i;
        entry.size = 250000;
        entry.width = 960;
        entry.height = 540;
        entry.thumbnail = pictures[static_cast<std::size_t>(i) % pictures.size()];
        (void)history->record_saved(entry);
        (void)history->record_shared(entry.path, "https://share.example/i/" + std::to_string(i),
                                     "https://share.example/i/" + std::to_string(i) + ".png",
                                     "https://share.example/d/" + std::to_string(i) + "/key");
    }
    return history;
}

// The Recent Captures window itself, opened as the tray opens it: the time
// from asking for the window to the page's list request being answered.
using Clock = std::chrono::steady_clock;
std::condition_variable answered_signal;
std::optional<Clock::time_point> answered_at;
std::vector<double> window_ms;

void time_whole_windows(const shell::AppHandle& app)
{
    if (auto link = app->state<lumivora::commands::HistoryLink>())
        link->use(histories[1]);
    for (int round = 0; round <= 5; ++round) {
        {
            std::lock_guard lock(mutex);
            answered_at.reset();
        }
        auto start = Clock::now();
        lumivora::ui::open_history_window(app);
        std::unique_lock lock(mutex);
        if (!answered_signal.wait_for(lock, std::chrono::seconds(20), [] { return answered_at.has_value(); }))
            break;
        // The first window starts the web engine's caches and is not counted.
        if (round > 0)
            window_ms.push_back(std::chrono::duration<double, std::milli>(*answered_at - start).count());
        lock.unlock();
        if (auto window = app->get_window(lumivora::ui::history_label))
            (void)window->close();
        for (int waited = 0; app->get_window(lumivora::ui::history_label) && waited < 500; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void handle(shell::InvokeRequest request)
{
    if (request.command == "get_capture_history" && request.window
        && request.window->label() == lumivora::ui::history_label) {
        shell::Responder page = request.responder;
        request.responder = shell::Responder([page](bool resolved, const json& value) {
            {
                std::lock_guard lock(mutex);
                answered_at = Clock::now();
            }
            answered_signal.notify_all();
            resolved ? page.resolve(value) : page.reject(value);
        });
        lumivora::command_dispatcher(std::move(request));
    } else if (request.command == "use_history") {
        bool is_long = request.args.value("kind", "") == "long";
        if (auto link = request.app->state<lumivora::commands::HistoryLink>())
            link->use(histories[is_long ? 1 : 0]);
        request.responder.resolve(is_long ? long_history : short_history);
    } else if (request.command == "report") {
        {
            std::lock_guard lock(mutex);
            report = request.args;
        }
        request.responder.resolve(nullptr);
        // The run ends when the last window has gone.
        shell::AppHandle app = request.app;
        app->spawn([app] {
            time_whole_windows(app);
            for (const char* label : {"history-bench", "lumivora-debug"})
                if (auto window = app->get_window(label))
                    (void)window->close();
        });
    } else {
        lumivora::command_dispatcher(std::move(request));
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main()
{
    testsupport::ProcessDisplay xvfb;
    const fs::path scratch = fs::temp_directory_path() / ("lumivora-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    setenv("HOME", scratch.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);

    auto pictures = thumbnails();
    if (pictures.empty()) {
        std::fprintf(stderr, "The desktop fixture cannot be read\n");
        return 1;
    }
    histories[0] = write_history(scratch / "short.sqlite", short_history, pictures);
    histories[1] = write_history(scratch / "long.sqlite", long_history, pictures);

    static std::vector<shell::Asset> assets;
    for (auto& a : lumivora::app_config().assets)
        assets.push_back(a);
    for (auto& a : bench_pages::asset_table)
        assets.push_back(a);
    shell::AppConfig config = lumivora::app_config();
    config.assets = assets;

    shell::Builder builder;
    builder.manage(std::make_shared<lumivora::commands::HistoryLink>());
    builder.invoke_handler(handle).setup([](const shell::AppHandle& app) {
        shell::WindowSettings window;
        window.label = "history-bench";
        window.page = "bench/history_bench.html";
        window.title = "history bench";
        window.width = 820;
        window.height = 600;
        return app->build_window(window).ok() ? shell::Status {} : shell::Status(shell::fail("no window"));
    });
    auto ran = builder.run(config);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    std::lock_guard lock(mutex);
    if (report.contains("failed") || !report.contains("short")) {
        std::printf("history_open: failed: %s\n", report.dump().c_str());
        return 1;
    }
    std::vector<double> short_ms = report["short"], long_ms = report["long"];
    double a = median(short_ms), b = median(long_ms);
    std::printf("Recent Captures, page open to first screenful (median of %zu):\n", long_ms.size());
    std::printf("  %5d captures: %6.1f ms\n", short_history, a);
    std::printf("  %5d captures: %6.1f ms  (%.2fx the short history; target: under 300 ms, at most 2x)\n", long_history,
                b, b / a);
    if (!window_ms.empty())
        std::printf(
            "  the window with %d captures, from asking for it to its list answered: %6.1f ms (median of %zu)\n",
            long_history, median(window_ms), window_ms.size());
    if (b >= 300.0 || b > 2 * a) {
        std::printf("history_open: TARGET MISSED\n");
        return 1;
    }
    return 0;
}
