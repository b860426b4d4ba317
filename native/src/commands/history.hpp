#pragma once
// The capture history as the program uses it: recording each capture and its
// upload, and the commands of the Recent Captures page.

#include "../command_registry.hpp"
#include "../core/history.hpp"
#include "../core/image.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace lumivora::commands {

// Managed state: the history in the application data folder, opened on
// first use so that a start-up never waits for it.
class HistoryLink {
public:
    // Null when the application data folder is unknown.
    std::shared_ptr<core::CaptureHistory> get(const shell::AppHandle& app);
    // Keeps the history in this one from now on (tools that measure the
    // page against histories of their own).
    void use(std::shared_ptr<core::CaptureHistory> history);

private:
    std::mutex m_mutex;
    std::shared_ptr<core::CaptureHistory> m_history;
};

// The history of a running program; null when it keeps none.
std::shared_ptr<core::CaptureHistory> capture_history(const shell::AppHandle& app);

// Tells an open Recent Captures window that the history changed (a capture
// recorded, its links recorded, an upload deleted, an entry removed), so
// that it shows the change without being reopened. The payload names the
// change and, where there is one, the entry's id.
inline constexpr const char* history_changed_event = "history-changed";
void history_changed(const shell::AppHandle& app, const std::string& change, std::int64_t id = 0);

// The host (and port) of a link, for messages and logs that must not carry
// the rest of it; "the server" when it has none.
std::string server_of(const std::string& url);
// The text with the link, and any piece of it past the host, replaced by
// the host.
std::string without_link(std::string text, const std::string& url);

// Thumbnails fit in this box; the page shows them at half size on a
// double-density screen.
inline constexpr std::uint32_t thumbnail_width = 240;
inline constexpr std::uint32_t thumbnail_height = 135;

// Records a saved capture: where, when, its size and a thumbnail made from
// its pixels. Failures are printed, never passed on: the capture itself
// has succeeded.
void record_saved_capture(const shell::AppHandle& app, const core::RgbaImage& image, const std::filesystem::path& path,
                          std::uint64_t size, std::int64_t seconds);
// Records the links the upload of the capture at `path` answered with.
void record_shared_capture(const shell::AppHandle& app, const std::filesystem::path& path, const std::string& link,
                           const std::string& image_link, const std::string& delete_link);

// What the Recent Captures page shows of an entry (never its delete link).
nlohmann::json capture_entry_json(const core::HistoryEntry& entry);

void append_history_commands(CommandTable& table);

} // namespace lumivora::commands
