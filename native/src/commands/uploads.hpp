#pragma once
// The uploads of saved captures, sent one at a time in the order they were
// saved. Each is noted in the history with a random key of its own before
// it is sent, so that an upload cut short (the program ended mid-way, the
// server busy or away) is sent again with that key after a pause or a
// restart, and the server, which keeps the key, stores the image once.

#include "../command_registry.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumivora::commands {

class UploadQueue : public std::enable_shared_from_this<UploadQueue> {
public:
    // Sends an upload this many times at most before giving it up.
    static constexpr int most_attempts = 8;
    // The pause after the `attempt`th failure that may pass: the server's
    // Retry-After when it gave one (an hour at most), else 2 s doubling up
    // to two minutes.
    static std::chrono::milliseconds pause_after(int attempt, std::optional<std::int64_t> retry_after);

    // Queues the capture saved at `path` (its bytes in `png`; empty: read
    // from the file when sent) and, unless another task is sending or the
    // queue waits, sends what is queued from the calling task. An empty
    // `backend_base` is the connection's own.
    void add(const shell::AppHandle& app, const std::filesystem::path& path, std::vector<std::uint8_t> png,
             const std::string& backend_base = {});
    // Queues the uploads that the history holds from an earlier run.
    void resume(const shell::AppHandle& app);
    // Sends the capture now: queued again when it is not queued, its pause
    // cut short when it waits.
    void retry(const shell::AppHandle& app, const std::filesystem::path& path);

private:
    struct Item {
        std::filesystem::path path;
        std::string key;
        std::vector<std::uint8_t> png;
        std::string backend_base;
        int attempts = 0;
        // The user was told that the link will follow (or, for one left
        // from an earlier run, was never waiting for it on the clipboard).
        bool told = false;
        bool from_earlier_run = false;
        // Sent at the user's word from Recent Captures: the link is copied,
        // the browser left alone.
        bool asked_again = false;
    };
    void queue(const shell::AppHandle& app, Item item);
    void send_queued(const shell::AppHandle& app);
    void wait_then_send(const shell::AppHandle& app, std::chrono::milliseconds pause);
    void wake(const shell::AppHandle& app, std::uint64_t generation);
    // Starts sending unless a task is at it or the queue waits; the caller holds the lock.
    bool take_the_turn_locked();

    std::mutex m_mutex;
    std::deque<Item> m_items;
    bool m_sending = false;
    bool m_waiting = false;
    std::uint64_t m_generation = 0; // of the pending pause
    std::string m_wait_words;       // why the queue waits, for those queued meanwhile
};

// The program's queue; a fresh one where the program keeps none.
std::shared_ptr<UploadQueue> upload_queue(const shell::AppHandle& app);

void append_upload_commands(CommandTable& table);

} // namespace lumivora::commands
