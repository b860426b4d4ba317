#include "history.hpp"

#include "../api/uploader.hpp"
#include "../core/png_encoder.hpp"
#include "../core/utf8.hpp"
#include "../ui/history_window.hpp"
#include "screenshot.hpp"
#include "shell/base64.hpp"
#include "shell/http.hpp"

#include <cstdio>

namespace lumivora::commands {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<core::CaptureHistory> HistoryLink::get(const shell::AppHandle& app)
{
    std::lock_guard lock(m_mutex);
    if (!m_history) {
        auto folder = app->app_data_dir();
        if (!folder)
            return nullptr;
        m_history = std::make_shared<core::CaptureHistory>(core::history_file(*folder));
    }
    return m_history;
}

void HistoryLink::use(std::shared_ptr<core::CaptureHistory> history)
{
    std::lock_guard lock(m_mutex);
    m_history = std::move(history);
}

std::shared_ptr<core::CaptureHistory> capture_history(const shell::AppHandle& app)
{
    auto link = app->state<HistoryLink>();
    return link ? link->get(app) : nullptr;
}

void history_changed(const shell::AppHandle& app, const std::string& change, std::int64_t id)
{
    // Only an open Recent Captures window listens; without one there is
    // nobody to tell.
    auto window = app->get_window(ui::history_label);
    if (!window)
        return;
    json payload {{"change", change}};
    if (id > 0)
        payload["id"] = id;
    (void)window->emit(history_changed_event, payload.dump());
}

std::string server_of(const std::string& url)
{
    // The host and port only: what follows is the link's own (a delete
    // link's path is its key), and so is anything before an "@".
    std::string_view rest(url);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    return rest.empty() ? std::string("the server") : core::valid_utf8(std::string(rest));
}

std::string without_link(std::string text, const std::string& url)
{
    // The link itself, then any piece of it past the host (a client library
    // may quote the path alone), each becomes the host.
    const std::string host = server_of(url);
    auto replace_all = [&](const std::string& secret, const std::string& with) {
        if (secret.empty())
            return;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + with.size()))
            text.replace(at, secret.size(), with);
    };
    replace_all(url, host);
    std::string_view rest(url);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    if (auto path = rest.find_first_of("/?#"); path != std::string_view::npos && rest.size() - path > 1)
        replace_all(std::string(rest.substr(path)), "");
    return text;
}

void record_saved_capture(const shell::AppHandle& app, const core::RgbaImage& image, const fs::path& path,
                          std::uint64_t size, std::int64_t seconds)
{
    auto history = capture_history(app);
    if (!history)
        return;
    core::HistoryEntry entry;
    entry.path = path.string();
    entry.time = seconds;
    entry.size = size;
    entry.width = image.width;
    entry.height = image.height;
    // A list without pictures is still a list: a thumbnail that fails is left out.
    if (auto thumbnail = core::encode_png(core::shrink_to_fit(image, thumbnail_width, thumbnail_height)))
        entry.thumbnail = std::move(*thumbnail);
    auto recorded = history->record_saved(entry);
    if (!recorded) {
        std::printf("The capture was not added to the history: %s\n", recorded.error().c_str());
        return;
    }
    history_changed(app, "recorded", static_cast<std::int64_t>(*recorded));
}

void record_shared_capture(const shell::AppHandle& app, const fs::path& path, const std::string& link,
                           const std::string& image_link, const std::string& delete_link)
{
    auto history = capture_history(app);
    if (!history)
        return;
    if (auto recorded = history->record_shared(path.string(), link, image_link, delete_link); !recorded) {
        std::printf("The capture's link was not added to the history: %s\n", recorded.error().c_str());
        return;
    }
    history_changed(app, "shared");
}

namespace {

// What the page shows of an entry. The delete link stays in the core: the
// page only learns whether there is one. Paths are bytes and the answer
// carries only UTF-8 text, so names are shown with stand-ins for the rest.
json entry_json(const core::HistoryEntry& entry)
{
    std::error_code missing;
    bool file_exists = fs::is_regular_file(entry.path, missing);
    return json {
        {"id", entry.id},
        {"time", entry.time},
        {"path", core::valid_utf8(entry.path)},
        {"name", core::valid_utf8(fs::path(entry.path).filename().string())},
        {"size", entry.size},
        {"width", entry.width},
        {"height", entry.height},
        {"link", core::valid_utf8(entry.link)},
        {"image_link", core::valid_utf8(entry.image_link)},
        {"deleted", entry.deleted},
        {"can_delete", !entry.delete_link.empty() && !entry.deleted},
        {"upload_pending", entry.upload_pending},
        {"file_exists", file_exists},
        {"thumbnail",
         entry.thumbnail.empty() ? std::string() : "data:image/png;base64," + shell::base64_encode(entry.thumbnail)},
    };
}

shell::Result<std::shared_ptr<core::CaptureHistory>> history_of(const CommandContext& context)
{
    auto history = capture_history(context.app);
    if (!history)
        return shell::fail("No capture history is kept: the application data folder is unknown");
    return history;
}

// Links an older version kept without checking them (a javascript: or
// file: address from a hostile server) are neither shown, copied, opened
// nor used: the entry reads as not uploaded.
core::HistoryEntry with_web_links_only(core::HistoryEntry entry)
{
    for (std::string* link : {&entry.link, &entry.image_link, &entry.delete_link})
        if (!link->empty() && !api::is_web_link(*link))
            link->clear();
    return entry;
}

shell::Result<core::HistoryEntry> entry_of(const Args& args, const CommandContext& context)
{
    auto history = history_of(context);
    if (!history)
        return shell::fail(history.error());
    auto found = (*history)->find(args.u32("id"));
    if (!found)
        return shell::fail(found.error());
    if (!*found)
        return shell::fail("This capture is no longer in the history");
    return with_web_links_only(std::move(**found));
}

// The page asks for a window of the list at a time, so that a long history
// opens as fast as a short one.
constexpr std::uint32_t largest_page = 200;

CommandResult get_capture_history(const Args& args, const CommandContext& context)
{
    auto history = history_of(context);
    if (!history)
        return shell::fail(history.error());
    auto page = (*history)->page(args.u32("offset"), std::min(args.u32("limit"), largest_page));
    if (!page)
        return shell::fail(page.error());
    json entries = json::array();
    for (auto& entry : page->entries)
        entries.push_back(entry_json(with_web_links_only(std::move(entry))));
    json answer {{"total", page->total}, {"entries", std::move(entries)}};
    if (auto aside = (*history)->set_aside(); !aside.empty())
        answer["set_aside"] = core::valid_utf8(aside.string());
    return answer;
}

CommandResult copy_capture_link(const Args& args, const CommandContext& context)
{
    auto entry = entry_of(args, context);
    if (!entry)
        return shell::fail(entry.error());
    // Without a web link (never uploaded, or deleted) the file's address is
    // what the capture road copies too.
    std::string text = !entry->link.empty() && !entry->deleted ? entry->link : file_url(entry->path);
    if (auto copied = context.app->write_clipboard_text(text); !copied)
        return shell::fail("The link could not be copied: " + copied.error());
    return json(core::valid_utf8(text));
}

CommandResult open_capture_link(const Args& args, const CommandContext& context)
{
    auto entry = entry_of(args, context);
    if (!entry)
        return shell::fail(entry.error());
    if (entry->link.empty())
        return shell::fail("This capture was not uploaded");
    if (entry->deleted)
        return shell::fail("This capture was deleted from the server");
    if (auto opened = context.app->open(entry->link); !opened)
        return shell::fail("The link could not be opened: " + opened.error());
    return json(nullptr);
}

CommandResult open_capture_file(const Args& args, const CommandContext& context)
{
    auto entry = entry_of(args, context);
    if (!entry)
        return shell::fail(entry.error());
    std::error_code missing;
    if (!fs::is_regular_file(entry->path, missing))
        return shell::fail("The file is no longer there: " + core::valid_utf8(entry->path));
    if (auto opened = context.app->open_file(entry->path); !opened)
        return shell::fail("The file could not be opened: " + opened.error());
    return json(nullptr);
}

CommandResult show_capture_file(const Args& args, const CommandContext& context)
{
    auto entry = entry_of(args, context);
    if (!entry)
        return shell::fail(entry.error());
    std::error_code missing;
    fs::path path(entry->path);
    if (!fs::is_regular_file(path, missing)) {
        // The folder is still worth showing: the user may have renamed the file.
        if (!fs::is_directory(path.parent_path(), missing))
            return shell::fail("The file is no longer there: " + core::valid_utf8(entry->path));
        if (auto opened = context.app->open_folder(path.parent_path()); !opened) {
            std::printf("The file could not be shown in its folder: %s\n", opened.error().c_str());
            return shell::fail("The folder could not be opened: " + opened.error());
        }
        return json(nullptr);
    }
    if (auto shown = context.app->show_file(path); !shown) {
        std::printf("The file could not be shown in its folder: %s\n", shown.error().c_str());
        return shell::fail("The folder could not be opened: " + shown.error());
    }
    return json(nullptr);
}

CommandResult delete_capture_upload(const Args& args, const CommandContext& context)
{
    auto history = history_of(context);
    if (!history)
        return shell::fail(history.error());
    auto entry = entry_of(args, context);
    if (!entry)
        return shell::fail(entry.error());
    if (entry->deleted)
        return entry_json(*entry);
    if (entry->delete_link.empty())
        return shell::fail("The server gave no way to delete this capture");
    std::printf("Deleting the upload of %s\n", entry->path.c_str());
    // The delete link's path is its key: neither the page nor the log ever
    // sees more of it than the server's name.
    const std::string server = server_of(entry->delete_link);
    auto answer = shell::http_delete(entry->delete_link);
    if (!answer) {
        std::string reason = without_link(answer.error(), entry->delete_link);
        // The client's own preamble says nothing the message does not.
        const std::string preamble = "error sending request for url (" + server + "): ";
        if (reason.rfind(preamble, 0) == 0)
            reason.erase(0, preamble.size());
        std::printf("The delete link at %s could not be reached: %s\n", server.c_str(), reason.c_str());
        return shell::fail("The server " + server + " could not be reached: " + reason);
    }
    std::printf("The delete link at %s answered %s\n", server.c_str(), shell::status_text(answer->status).c_str());
    // 404: gone already (deleted from the link in a browser, or expired);
    // either way the link no longer works, which is what the user asked.
    if (answer->status != 204 && answer->status != 200 && answer->status != 404)
        return shell::fail("The server " + server + " did not delete it: " + shell::status_text(answer->status));
    if (auto marked = (*history)->mark_deleted(entry->id); !marked)
        return shell::fail("Deleted from the server, but the history could not be updated: " + marked.error());
    std::printf("Deleted from the server: %s\n", entry->link.c_str());
    entry->deleted = true;
    history_changed(context.app, "deleted", entry->id);
    return entry_json(*entry);
}

CommandResult remove_capture(const Args& args, const CommandContext& context)
{
    auto history = history_of(context);
    if (!history)
        return shell::fail(history.error());
    if (auto removed = (*history)->remove(args.u32("id")); !removed)
        return shell::fail(removed.error());
    history_changed(context.app, "removed", args.u32("id"));
    return json(nullptr);
}

CommandResult open_recent_captures(const Args&, const CommandContext& context)
{
    ui::open_history_window(context.app);
    return json(nullptr);
}

} // namespace

nlohmann::json capture_entry_json(const core::HistoryEntry& entry)
{
    return entry_json(entry);
}

void append_history_commands(CommandTable& table)
{
    table.push_back({"open_recent_captures", {}, Execution::Synchronous, open_recent_captures});
    // Each reads the history file or the network: off the UI thread.
    table.push_back({"get_capture_history",
                     {{"offset", decode_u32}, {"limit", decode_u32}},
                     Execution::Asynchronous,
                     get_capture_history});
    table.push_back({"copy_capture_link", {{"id", decode_u32}}, Execution::Asynchronous, copy_capture_link});
    table.push_back({"open_capture_link", {{"id", decode_u32}}, Execution::Asynchronous, open_capture_link});
    table.push_back({"open_capture_file", {{"id", decode_u32}}, Execution::Asynchronous, open_capture_file});
    table.push_back({"show_capture_file", {{"id", decode_u32}}, Execution::Asynchronous, show_capture_file});
    table.push_back({"delete_capture_upload", {{"id", decode_u32}}, Execution::Asynchronous, delete_capture_upload});
    table.push_back({"remove_capture", {{"id", decode_u32}}, Execution::Asynchronous, remove_capture});
}

} // namespace lumivora::commands
