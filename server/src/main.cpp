// lumivora-server: the share, update and account server of Lumivista.

#include "file_blobs.hpp"
#include "ids.hpp"
#include "maintenance.hpp"
#include "options.hpp"
#include "share_server.hpp"
#include "sqlite_store.hpp"
#ifdef LUMIVORA_SERVER_POSTGRESQL
#include "postgres_store.hpp"
#endif

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <ctime>
#include <map>
#include <mutex>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

int list_suggestions(share::RecordStore& records)
{
    auto all = records.suggestions();
    if (!all) {
        std::cerr << "lumivora-server: " << all.error() << "\n";
        return 1;
    }
    for (const share::Suggestion& s : *all) {
        nlohmann::json line = {{"id", s.id},       {"created_at", s.created_at}, {"name", s.name},
                               {"email", s.email}, {"subject", s.subject},       {"message", s.message}};
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}

std::string utc_time(std::int64_t at)
{
    std::time_t t = static_cast<std::time_t>(at);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

share::ImageFilter filter_of(const share::Invocation& invocation)
{
    share::ImageFilter filter;
    filter.owner_uuid = invocation.client;
    filter.since = invocation.since;
    filter.before = invocation.before;
    return filter;
}

int list_uploads(share::RecordStore& records, const share::Invocation& invocation, const std::string& public_url)
{
    auto images = records.list_images(filter_of(invocation));
    if (!images) {
        std::cerr << "lumivora-server: " << images.error() << "\n";
        return 1;
    }
    for (const share::ImageRecord& i : *images) {
        nlohmann::json line
            = {{"id", i.id},       {"client", i.owner_uuid}, {"created_at", utc_time(i.created_at)}, {"size", i.size},
               {"width", i.width}, {"height", i.height},     {"url", public_url + "/i/" + i.id}};
        std::cout << line.dump() << "\n";
    }
    return 0;
}

// Totals per client and over all, as JSON lines.
int show_usage(share::RecordStore& records, const share::Invocation& invocation)
{
    auto images = records.list_images(filter_of(invocation));
    if (!images) {
        std::cerr << "lumivora-server: " << images.error() << "\n";
        return 1;
    }
    std::map<std::string, share::Usage> by_client;
    share::Usage total;
    for (const share::ImageRecord& i : *images) {
        share::Usage& u = by_client[i.owner_uuid];
        ++u.count;
        u.bytes += i.size;
        ++total.count;
        total.bytes += i.size;
    }
    for (const auto& [client, u] : by_client)
        std::cout << nlohmann::json {{"client", client}, {"images", u.count}, {"bytes", u.bytes}}.dump() << "\n";
    std::cout << nlohmann::json {{"total", true},
                                 {"clients", by_client.size()},
                                 {"images", total.count},
                                 {"bytes", total.bytes}}
                     .dump()
              << "\n";
    return 0;
}

int run_command(const share::Invocation& invocation, share::RecordStore& records, share::BlobStore& blobs,
                const std::string& public_url)
{
    using share::Command;
    switch (invocation.command) {
    case Command::list_uploads:
        return list_uploads(records, invocation, public_url);
    case Command::usage:
        return show_usage(records, invocation);
    case Command::allow: {
        auto status = records.allow_client(invocation.client, std::time(nullptr));
        if (!status) {
            std::cerr << "lumivora-server: " << status.error() << "\n";
            return 1;
        }
        std::cout << "allowed " << invocation.client << "\n";
        return 0;
    }
    case Command::delete_upload: {
        auto record = records.find_image(invocation.image_id);
        if (!record) {
            std::cerr << "lumivora-server: " << record.error() << "\n";
            return 1;
        }
        if (!*record) {
            std::cerr << "lumivora-server: there is no image " << invocation.image_id << "\n";
            return 1;
        }
        auto removed = share::remove_image_record(records, blobs, invocation.image_id);
        if (!removed) {
            std::cerr << "lumivora-server: " << removed.error() << "\n";
            return 1;
        }
        if (auto status = blobs.remove(invocation.image_id); !status) {
            std::cerr << "lumivora-server: " << status.error() << "\n";
            return 1;
        }
        std::cout << "deleted 1 image\n";
        return 0;
    }
    case Command::delete_client_uploads:
    case Command::prune: {
        share::ImageFilter filter;
        if (invocation.command == Command::prune)
            filter.before = static_cast<std::int64_t>(std::time(nullptr))
                            - static_cast<std::int64_t>(invocation.older_than_days) * 24 * 3600;
        else
            filter.owner_uuid = invocation.client;
        auto deleted = share::delete_images(records, blobs, filter);
        if (!deleted) {
            std::cerr << "lumivora-server: " << deleted.error() << "\n";
            return 1;
        }
        std::cout << "deleted " << *deleted << (*deleted == 1 ? " image\n" : " images\n");
        return 0;
    }
    default:
        return 2;
    }
}

std::string joined(const std::vector<std::string>& keys)
{
    std::string text;
    for (const std::string& key : keys)
        text += (text.empty() ? "" : ", ") + key;
    return text;
}

void reload_configuration(share::ShareServer& server, const std::vector<std::string>& args)
{
    auto invocation = share::parse_arguments(args);
    if (!invocation) {
        server.log_line("configuration: not reloaded, the running settings stay: " + invocation.error());
        return;
    }
    // A file emptied by mistake (a failed copy, a truncating editor) would
    // put every limit back to its default without a word.
    if (invocation->config_file_empty) {
        server.log_line("configuration: not reloaded, the running settings stay: " + invocation->config_path
                        + " holds no settings (an empty file is taken for a mistake)");
        return;
    }
    share::Options next = invocation->options;
    if (next.data_dir.empty())
        next.data_dir = share::default_data_dir();
    auto outcome = server.reload(next);
    if (outcome.changed.empty())
        server.log_line("configuration: reloaded, nothing that can change while serving changed");
    else
        server.log_line("configuration: reloaded, now in effect: " + joined(outcome.changed));
    if (!outcome.need_restart.empty())
        server.log_line("configuration: changed but kept until the next start: " + joined(outcome.need_restart));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto invocation = share::parse_arguments(args);
    if (!invocation) {
        std::cerr << "lumivora-server: " << invocation.error() << "\n";
        return 2;
    }
    if (invocation->command == share::Command::help) {
        std::cout << share::usage();
        return 0;
    }
    if (invocation->command == share::Command::version) {
        std::cout << "lumivora-server " << share::server_version() << "\n";
        return 0;
    }
    share::Options options = invocation->options;
    if (!share::init_crypto()) {
        std::cerr << "lumivora-server: the cryptography library cannot start\n";
        return 1;
    }
    if (options.data_dir.empty())
        options.data_dir = share::default_data_dir();

    std::error_code error;
    std::filesystem::create_directories(options.data_dir, error);
    if (error) {
        std::cerr << "lumivora-server: cannot create the data folder " << options.data_dir << ": " << error.message()
                  << "\n";
        return 1;
    }
    std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    const std::string releases_dir = options.data_dir + "/releases";
    std::filesystem::create_directories(releases_dir, error);

    // Several servers may share a PostgreSQL database (and a folder of
    // images); the embedded SQLite file belongs to this one server.
    const bool shared = !options.database.empty();
    std::unique_ptr<share::RecordStore> records;
    std::unique_ptr<share::BlobStore> blobs;
    if (shared) {
#ifdef LUMIVORA_SERVER_POSTGRESQL
        // Each serving thread may hold a connection, and retention one more.
        auto store = share::PostgresStore::open(options.database, options.threads + 2);
        if (!store) {
            std::cerr << "lumivora-server: " << store.error() << "\n";
            return 1;
        }
        if (options.images_dir.empty())
            blobs = (*store)->blobs();
        records = std::move(*store);
#else
        std::cerr << "lumivora-server: this build has no PostgreSQL support (LUMIVORA_SERVER_POSTGRESQL=OFF)\n";
        return 1;
#endif
    } else {
        auto store = share::SqliteStore::open(options.data_dir + "/lumivora.sqlite3");
        if (!store) {
            std::cerr << "lumivora-server: " << store.error() << "\n";
            return 1;
        }
        records = std::move(*store);
    }
    if (invocation->command == share::Command::list_suggestions)
        return list_suggestions(*records);

    share::FileBlobs* image_folder = nullptr;
    if (!blobs) {
        auto folder
            = share::FileBlobs::open(options.images_dir.empty() ? options.data_dir + "/images" : options.images_dir);
        if (!folder) {
            std::cerr << "lumivora-server: " << folder.error() << "\n";
            return 1;
        }
        image_folder = folder->get();
        blobs = std::move(*folder);
    }
    if (invocation->command == share::Command::confirm_clock) {
        auto marks = share::confirm_clock(*records, options.data_dir, static_cast<std::int64_t>(std::time(nullptr)));
        if (!marks) {
            std::cerr << "lumivora-server: " << marks.error() << "\n";
            return 1;
        }
        std::cout << "clock confirmed at " << utc_time(marks->seen) << "; reload the server to delete by age at once\n";
        return 0;
    }
    if (invocation->command != share::Command::serve) {
        const std::string public_url
            = options.public_url.empty() ? share::origin_of(options.host, options.port) : options.public_url;
        return run_command(*invocation, *records, *blobs, public_url);
    }
    // One server owns a data folder: start-up clears what a killed run left
    // half done. Where other servers share the images, only what is older
    // than any upload takes is cleared: the rest may be their work in progress.
    int lock_fd = ::open((options.data_dir + "/server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "lumivora-server: another server is using the data folder " << options.data_dir << "\n";
        return 1;
    }
    const std::int64_t written_before = shared ? static_cast<std::int64_t>(std::time(nullptr)) - 3600 : 0;
    // Beside other servers that clean-up goes by age, and a clock that
    // jumped ahead would take their uploads under way for an hour old.
    bool clean_up = true;
    if (shared) {
        auto doubt = share::clock_doubt_in(*records, options.data_dir, written_before + 3600);
        clean_up = doubt && doubt->empty();
        if (!clean_up)
            std::cerr << "lumivora-server: clock: files without a record are kept for now: "
                      << (doubt ? *doubt : doubt.error()) << "\n";
    }
    if (image_folder && clean_up) {
        if (auto status = image_folder->remove_partial_files(written_before); !status) {
            std::cerr << "lumivora-server: " << status.error() << "\n";
            return 1;
        }
    }
    // A crash between writing an image's bytes and its record leaves bytes
    // that nothing links to.
    auto orphans = clean_up ? share::remove_orphan_files(*records, *blobs, written_before)
                            : share::Result<std::int64_t>(std::int64_t {0});
    if (!orphans) {
        std::cerr << "lumivora-server: " << orphans.error() << "\n";
        return 1;
    }
    if (*orphans > 0)
        std::cerr << "lumivora-server: removed " << *orphans << " image files without a record\n";

    // Termination signals are taken by one thread with sigwait, so that the
    // stop runs as ordinary code; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Request bodies of 4 MiB or more get memory of their own from the system
    // and give it back when freed. Left to itself the allocator raises that
    // bound after the first large body and keeps later ones in thread arenas
    // that it does not shrink, so a burst of large uploads would leave the
    // resident size high for good. Smaller bodies stay in the arenas, where
    // reuse keeps uploads fast.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);

    // Each waiting connection is a descriptor; the usual soft limit of 1024
    // would run out before the server's own cap on connections.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    share::ShareServer server(options, *records, *blobs, releases_dir, std::cerr);
    auto port = server.bind();
    if (!port) {
        std::cerr << "lumivora-server: " << port.error() << "\n";
        return 1;
    }

    // SIGHUP reads the configuration again, exactly as at start (the file,
    // then the command line over it); SIGINT and SIGTERM stop. The reload
    // runs on a thread of its own, so that a stop is taken at once even while
    // a reload is under way; signals that come during one fold into one more.
    std::mutex reload_mutex;
    std::condition_variable reload_wanted;
    bool reload_pending = false;
    bool stopping = false;
    std::thread reload_thread([&] {
        std::unique_lock lock(reload_mutex);
        while (true) {
            reload_wanted.wait(lock, [&] { return reload_pending || stopping; });
            if (stopping)
                return;
            reload_pending = false;
            lock.unlock();
            reload_configuration(server, args);
            lock.lock();
        }
    });
    std::thread signal_thread([&] {
        while (true) {
            int received = 0;
            if (sigwait(&stop_signals, &received) != 0)
                continue;
            if (received != SIGHUP)
                break;
            {
                std::lock_guard lock(reload_mutex);
                reload_pending = true;
            }
            reload_wanted.notify_one();
        }
        server.stop();
    });

    std::cout << "lumivora-server listening on " << share::origin_of(options.host, *port) << ", links on "
              << server.public_url() << ", data in " << options.data_dir << (shared ? ", records in PostgreSQL" : "")
              << std::endl;
    if (options.host != "127.0.0.1" && options.host != "::1")
        std::cerr << "lumivora-server: listening beyond loopback; put TLS in front of it\n";

    bool served = server.run();
    if (!served) {
        // The loop ended on its own (not by a signal): wake the signal thread.
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    }
    signal_thread.join();
    {
        std::lock_guard lock(reload_mutex);
        stopping = true;
    }
    reload_wanted.notify_one();
    reload_thread.join();
    std::cout << "lumivora-server stopped" << std::endl;
    return served ? 0 : 1;
}
