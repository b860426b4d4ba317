// lumivora-server: the share, update and account server of Lumivista.

#include "file_blobs.hpp"
#include "ids.hpp"
#include "options.hpp"
#include "share_server.hpp"
#include "sqlite_store.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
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
        nlohmann::json line = {{"id", s.id},         {"created_at", s.created_at}, {"name", s.name},
                               {"email", s.email},   {"subject", s.subject},       {"message", s.message}};
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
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
    share::Options options = invocation->options;
    if (!share::init_crypto()) {
        std::cerr << "lumivora-server: the cryptography library cannot start\n";
        return 1;
    }
    if (options.data_dir.empty()) options.data_dir = share::default_data_dir();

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

    auto records = share::SqliteStore::open(options.data_dir + "/lumivora.sqlite3");
    if (!records) {
        std::cerr << "lumivora-server: " << records.error() << "\n";
        return 1;
    }
    if (invocation->command == share::Command::list_suggestions) return list_suggestions(**records);

    auto blobs = share::FileBlobs::open(options.data_dir + "/images");
    if (!blobs) {
        std::cerr << "lumivora-server: " << blobs.error() << "\n";
        return 1;
    }

    // Termination signals are taken by one thread with sigwait, so that the
    // stop runs as ordinary code; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    share::ShareServer server(options, **records, **blobs, releases_dir, std::cerr);
    auto port = server.bind();
    if (!port) {
        std::cerr << "lumivora-server: " << port.error() << "\n";
        return 1;
    }

    std::thread signal_thread([&server, stop_signals] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    });

    std::cout << "lumivora-server listening on " << share::origin_of(options.host, *port) << ", links on "
              << server.public_url() << ", data in " << options.data_dir << std::endl;
    if (options.host != "127.0.0.1" && options.host != "::1")
        std::cerr << "lumivora-server: listening beyond loopback; put TLS in front of it\n";

    bool served = server.run();
    if (!served) {
        // The loop ended on its own (not by a signal): wake the signal thread.
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    }
    signal_thread.join();
    std::cout << "lumivora-server stopped" << std::endl;
    return served ? 0 : 1;
}
