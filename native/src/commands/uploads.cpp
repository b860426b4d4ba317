#include "uploads.hpp"

#include "../api/uploader.hpp"
#include "../core/client_id.hpp"
#include "../core/history.hpp"
#include "connection.hpp"
#include "history.hpp"
#include "screenshot.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace lumivora::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The saved file's bytes, for an upload whose bytes are not at hand.
shell::Result<std::vector<std::uint8_t>> read_capture(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return shell::fail("the screenshot file " + path.string() + " cannot be read");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return shell::fail("the screenshot file " + path.string() + " cannot be read");
    if (bytes.empty())
        return shell::fail("the screenshot file " + path.string() + " is empty");
    return bytes;
}

// What a wait means to the user, in words.
std::string waiting_words(const api::UploadOutcome& outcome)
{
    if (outcome.status == 429)
        return "The server is busy; the link will follow.";
    if (outcome.unreachable)
        return "The server could not be reached; the link will follow.";
    return "The server is not available right now; the link will follow.";
}

shell::Status copy_text(const shell::AppHandle& app, const std::string& text)
{
    std::printf("Copying URL to clipboard: %s\n", text.c_str());
    auto copied = app->write_clipboard_text(text);
    if (!copied)
        std::printf("Error copying to clipboard: %s\n", copied.error().c_str());
    return copied;
}

// The file's address in place of the link, as when an upload fails: opened
// (which the open scope refuses) and copied. Returns whether it was copied.
bool fall_back_to_file(const shell::AppHandle& app, const fs::path& path, const std::string& reason)
{
    std::printf("Image upload failed, fallback to file path. Error: %s\n", reason.c_str());
    std::string text = file_url(path);
    auto opened = app->open(text);
    if (!opened)
        std::printf("Failed to open local file: %s\n", opened.error().c_str());
    return copy_text(app, text).ok();
}

void forget_pending(const shell::AppHandle& app, const fs::path& path)
{
    if (auto history = capture_history(app)) {
        if (auto removed = history->remove_pending_upload(path.string()); !removed)
            std::printf("The pending upload was not removed from the history: %s\n", removed.error().c_str());
        else
            history_changed(app, "pending");
    }
}

// One upload of the item: connecting first when the server was not there,
// and once more when the server has forgotten this client.
api::UploadOutcome send_once(const shell::AppHandle& app, const std::vector<std::uint8_t>& png,
                             const std::string& backend_base, const std::string& key)
{
    auto link = app->state<BackendLink>();
    const std::string base = backend_base.empty() && link ? link->backend_base() : backend_base;
    // A server that was down at start-up may be up now; it refuses uploads
    // from a client that has not connected.
    if (link && !link->connected()) {
        if (auto connected = link->connect(app); !connected)
            std::printf("Not connected to the server: %s\n", connected.error().c_str());
    }
    auto uploaded = api::upload_image(app, png, base, key);
    if (!uploaded.link && uploaded.status == 403 && link) {
        // The server may have forgotten this client (a new server, a reset
        // store): one more connect, one more try.
        std::printf("The server refused the upload; connecting again\n");
        if (link->connect(app))
            uploaded = api::upload_image(app, png, base, key);
    }
    return uploaded;
}

} // namespace

std::chrono::milliseconds UploadQueue::pause_after(int attempt, std::optional<std::int64_t> retry_after)
{
    using std::chrono::seconds;
    if (retry_after)
        return std::clamp<std::int64_t>(*retry_after, 1, 3600) * std::chrono::milliseconds(seconds(1));
    std::int64_t pause = 2;
    for (int i = 1; i < attempt && pause < 120; ++i)
        pause *= 2;
    return std::min<std::int64_t>(pause, 120) * std::chrono::milliseconds(seconds(1));
}

bool UploadQueue::take_the_turn_locked()
{
    if (m_sending || m_waiting)
        return false;
    m_sending = true;
    return true;
}

void UploadQueue::add(const shell::AppHandle& app, const fs::path& path, std::vector<std::uint8_t> png,
                      const std::string& backend_base)
{
    Item item;
    item.path = path;
    item.png = std::move(png);
    item.backend_base = backend_base;
    queue(app, std::move(item));
}

void UploadQueue::queue(const shell::AppHandle& app, Item item)
{
    const fs::path path = item.path;
    item.key = core::uuid_text(core::random_uuid_v4());
    // Noted before it is sent: if the program ends before the answer, the
    // next start sends it again under the same key.
    if (auto history = capture_history(app)) {
        auto kept = history->add_pending_upload(path.string(), item.key);
        if (kept) {
            item.key = *kept;
            // An open Recent Captures window shows it as pending.
            history_changed(app, "pending");
        } else
            std::printf("The upload was not noted in the history: %s\n", kept.error().c_str());
    }
    bool send = false;
    std::string wait_words;
    {
        std::lock_guard lock(m_mutex);
        if (std::any_of(m_items.begin(), m_items.end(), [&](const Item& queued) { return queued.path == path; }))
            return;
        if (m_waiting) {
            // Behind an upload that waits: the same wait, the same words.
            item.told = true;
            wait_words = m_wait_words;
        }
        send = take_the_turn_locked();
        // Only the upload sent at once keeps its bytes; those that wait
        // read them from the saved file when their turn comes, so that a
        // long queue holds no pictures.
        // (Replaced, not cleared: a cleared vector keeps its buffer.)
        if (!send)
            item.png = std::vector<std::uint8_t>();
        m_items.push_back(std::move(item));
    }
    if (!wait_words.empty()) {
        std::printf("The upload waits for the ones before it\n");
        bool copied = fall_back_to_file(app, path, "the uploads before it wait for the server");
        tell_user(
            app,
            {copied ? "Upload delayed — file link copied" : "Upload delayed", wait_words + "\n" + path.string(), {}});
    }
    if (send)
        send_queued(app);
}

void UploadQueue::resume(const shell::AppHandle& app)
{
    auto history = capture_history(app);
    // No history yet, nothing pending: a first start creates no file.
    std::error_code missing;
    if (!history || !fs::exists(history->file(), missing))
        return;
    auto pending = history->pending_uploads();
    if (!pending) {
        std::printf("The pending uploads cannot be read: %s\n", pending.error().c_str());
        return;
    }
    bool send = false;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& upload : *pending) {
            fs::path path = upload.path;
            if (std::any_of(m_items.begin(), m_items.end(), [&](const Item& queued) { return queued.path == path; }))
                continue;
            Item item;
            item.path = path;
            item.key = upload.key;
            item.told = true;
            item.from_earlier_run = true;
            m_items.push_back(std::move(item));
        }
        if (!pending->empty())
            std::printf("Sending %zu upload(s) left from an earlier run\n", pending->size());
        send = !m_items.empty() && take_the_turn_locked();
    }
    if (send)
        send_queued(app);
}

void UploadQueue::retry(const shell::AppHandle& app, const fs::path& path)
{
    bool queued = false;
    bool send = false;
    {
        std::lock_guard lock(m_mutex);
        for (Item& item : m_items) {
            if (item.path != path)
                continue;
            queued = true;
            item.attempts = 0;
        }
        if (queued && m_waiting) {
            // The pause pending ends with nothing to do.
            ++m_generation;
            m_waiting = false;
        }
        if (queued)
            send = take_the_turn_locked();
    }
    if (!queued) {
        Item item;
        item.path = path;
        item.asked_again = true;
        return queue(app, std::move(item));
    }
    if (send)
        send_queued(app);
}

void UploadQueue::wait_then_send(const shell::AppHandle& app, std::chrono::milliseconds pause)
{
    std::uint64_t generation;
    {
        std::lock_guard lock(m_mutex);
        generation = ++m_generation;
    }
    // A timer of the main loop, not a sleeping thread; a program that ends
    // meanwhile sends the upload at its next start.
    std::weak_ptr<shell::App> weak_app = app;
    std::weak_ptr<UploadQueue> weak_queue = weak_from_this();
    std::shared_ptr<UploadQueue> kept = app->state<UploadQueue>() ? nullptr : shared_from_this();
    app->spawn_after(pause, [weak_app, weak_queue, kept, generation] {
        auto app = weak_app.lock();
        auto queue = kept ? kept : weak_queue.lock();
        if (app && queue)
            queue->wake(app, generation);
    });
}

void UploadQueue::wake(const shell::AppHandle& app, std::uint64_t generation)
{
    {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation || !m_waiting)
            return;
        m_waiting = false;
        if (!take_the_turn_locked())
            return;
    }
    send_queued(app);
}

void UploadQueue::send_queued(const shell::AppHandle& app)
{
    for (;;) {
        Item item;
        {
            std::lock_guard lock(m_mutex);
            if (m_items.empty() || m_waiting) {
                m_sending = false;
                return;
            }
            item = m_items.front();
        }
        api::UploadOutcome uploaded;
        if (item.png.empty()) {
            if (auto bytes = read_capture(item.path))
                item.png = std::move(*bytes);
            else
                uploaded.link = shell::fail(bytes.error());
        }
        const bool readable = !item.png.empty();
        if (readable)
            uploaded = send_once(app, item.png, item.backend_base, item.key);
        ++item.attempts;

        if (uploaded.identity_failed) {
            // Fatal to this upload only: the file stays saved, nothing is shared.
            std::fprintf(stderr, "%s\n", uploaded.link.error().c_str());
            // Settled before anyone is told, so that a script or the user
            // acting on the news finds nothing left waiting.
            forget_pending(app, item.path);
            app->announce(shell::CaptureEvent::capture_failed(uploaded.link.error()));
            tell_user(app, {"Screenshot saved, not shared", uploaded.link.error(), {}});
        } else if (uploaded.link) {
            const std::string& text = *uploaded.link;
            std::printf("Image uploaded. URL: %s\n", text.c_str());
            if (item.from_earlier_run) {
                // Left from an earlier run: the clipboard has moved on since.
                tell_user(app, {"Screenshot uploaded", text, text});
            } else {
                // The browser opens only for an upload that went through at
                // once, not minutes after the capture.
                if (!item.told && !item.asked_again) {
                    auto opened = app->open(text);
                    if (!opened)
                        std::printf("Failed to open browser: %s\n", opened.error().c_str());
                }
                auto copied = copy_text(app, text);
                if (copied)
                    tell_user(app, {"Link copied", text, text});
                else
                    tell_user(
                        app, {"Screenshot uploaded", text + "\nThe link could not be copied: " + copied.error(), text});
            }
            record_shared_capture(app, item.path, text, uploaded.image_link, uploaded.delete_link);
            // Late or at once, the link is there now.
            app->announce(shell::CaptureEvent::link_shared(text));
        } else if (readable && api::upload_may_wait(uploaded) && item.attempts < most_attempts) {
            const std::string& reason = uploaded.link.error();
            auto pause = pause_after(item.attempts, uploaded.retry_after);
            const std::string words = waiting_words(uploaded);
            if (!item.told) {
                bool copied = fall_back_to_file(app, item.path, reason);
                tell_user(app, {copied ? "Upload delayed — file link copied" : "Upload delayed",
                                words + "\n" + item.path.string(),
                                {}});
                item.told = true;
            } else {
                std::printf("Image upload failed again. Error: %s\n", reason.c_str());
            }
            std::printf("The upload will be sent again in %lld s\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
            item.png = std::vector<std::uint8_t>();
            {
                std::lock_guard lock(m_mutex);
                if (!m_items.empty() && m_items.front().path == item.path)
                    m_items.front() = std::move(item);
                m_waiting = true;
                m_wait_words = words;
                m_sending = false;
            }
            wait_then_send(app, pause);
            return;
        } else {
            const std::string& reason = uploaded.link.error();
            const std::string words
                = readable ? api::upload_failure_words(uploaded) : std::string("The screenshot file cannot be read.");
            forget_pending(app, item.path);
            app->announce(shell::CaptureEvent::capture_failed(reason));
            if (!item.told) {
                bool copied = fall_back_to_file(app, item.path, reason);
                tell_user(app, {copied ? "Upload failed — file link copied" : "Upload failed",
                                words + "\n" + item.path.string(),
                                {}});
            } else {
                std::printf("The upload of %s was given up. Error: %s\n", item.path.c_str(), reason.c_str());
                tell_user(app, {"Upload failed",
                                words + " The screenshot stays on this computer; Recent Captures can send it again.\n"
                                    + item.path.string(),
                                {}});
            }
        }
        std::lock_guard lock(m_mutex);
        if (!m_items.empty() && m_items.front().path == item.path)
            m_items.pop_front();
    }
}

std::shared_ptr<UploadQueue> upload_queue(const shell::AppHandle& app)
{
    auto queue = app->state<UploadQueue>();
    return queue ? queue : std::make_shared<UploadQueue>();
}

namespace {

// "Retry upload" on the Recent Captures page: the capture is sent now; the
// answer is the entry as it is afterwards (with its link when it came).
CommandResult retry_capture_upload(const Args& args, const CommandContext& context)
{
    auto history = capture_history(context.app);
    if (!history)
        return shell::fail("No capture history is kept: the application data folder is unknown");
    auto found = history->find(args.u32("id"));
    if (!found)
        return shell::fail(found.error());
    if (!*found)
        return shell::fail("This capture is no longer in the history");
    if (!(*found)->link.empty() && !(*found)->deleted)
        return shell::fail("This capture is uploaded already");
    std::error_code missing;
    if (!fs::is_regular_file((*found)->path, missing))
        return shell::fail("The screenshot file is no longer there");
    upload_queue(context.app)->retry(context.app, (*found)->path);
    auto after = history->find(args.u32("id"));
    if (!after)
        return shell::fail(after.error());
    if (!*after)
        return shell::fail("This capture is no longer in the history");
    return capture_entry_json(**after);
}

} // namespace

void append_upload_commands(CommandTable& table)
{
    table.push_back({"retry_capture_upload", {{"id", decode_u32}}, Execution::Asynchronous, retry_capture_upload});
}

} // namespace lumivora::commands
