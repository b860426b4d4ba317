#pragma once
// The capture history: every saved capture and, once the upload answers, its
// links, kept in a small SQLite database in the application data folder.
// Writes are transactions, so a crash leaves the file as it was before or
// after a change. A file that cannot be read (damaged, truncated, not a
// database) is set aside under a new name and a fresh one started.

#include "shell/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace lumivora::core {

struct HistoryEntry {
    std::int64_t id = 0;
    std::int64_t time = 0; // seconds since the epoch, when it was saved
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string link;
    std::string image_link;
    std::string delete_link;
    bool deleted = false;
    std::vector<std::uint8_t> thumbnail; // PNG; empty when none was made
    bool upload_pending = false;         // an upload of it waits to be sent (again)
};

// An upload that was started and has not been answered with a link yet:
// after a crash or a refusal that asks to wait, it is sent again with the
// same key, so that the server stores it once.
struct PendingUpload {
    std::string path;
    std::string key;
};

struct HistoryPage {
    std::uint64_t total = 0;
    std::vector<HistoryEntry> entries; // newest first
};

class CaptureHistory {
public:
    // Nothing is opened until the first call.
    explicit CaptureHistory(std::filesystem::path file);
    ~CaptureHistory();
    CaptureHistory(const CaptureHistory&) = delete;
    CaptureHistory& operator=(const CaptureHistory&) = delete;

    const std::filesystem::path& file() const { return m_file; }

    // A capture saved at `entry.path`; its links, when they are already
    // known (the upload may answer first), are kept. Returns its id.
    shell::Result<std::int64_t> record_saved(const HistoryEntry& entry);
    // The upload's links for the capture saved at `path`; recorded before
    // or after the capture itself.
    shell::Status record_shared(const std::string& path, const std::string& link, const std::string& image_link,
                                const std::string& delete_link);

    // Notes an upload of the capture at `path` before it is sent; returns
    // the key to send, the one noted earlier when it is already pending.
    shell::Result<std::string> add_pending_upload(const std::string& path, const std::string& key);
    // Oldest first.
    shell::Result<std::vector<PendingUpload>> pending_uploads();
    // The upload was given up; recording its links also ends it.
    shell::Status remove_pending_upload(const std::string& path);

    shell::Result<HistoryPage> page(std::uint64_t offset, std::uint64_t limit);
    shell::Result<std::optional<HistoryEntry>> find(std::int64_t id);
    shell::Status mark_deleted(std::int64_t id);
    // Forgets the entry; the file on disk stays, and is not found again
    // (record_found) unless a new capture takes its name.
    shell::Status remove(std::int64_t id);

    // Every path the history holds or was told to forget.
    shell::Result<std::unordered_set<std::string>> known_paths();
    // A capture found on disk without its entry: added unless the path has
    // an entry (which stays as it is) or was forgotten. Whether it was.
    shell::Result<bool> record_found(const HistoryEntry& entry);

    // Where a damaged file was set aside, the last time one was; empty
    // when none was.
    std::filesystem::path set_aside() const;

private:
    template <typename Work>
    auto with_database(Work work) -> decltype(work(static_cast<sqlite3*>(nullptr)));
    shell::Status open_locked();
    void close_locked();
    void set_aside_locked();

    std::filesystem::path m_file;
    std::filesystem::path m_set_aside;
    sqlite3* m_db = nullptr;
    mutable std::mutex m_mutex;
};

// The history in the application data folder, "history.sqlite".
std::filesystem::path history_file(const std::filesystem::path& app_data_dir);

} // namespace lumivora::core
