#pragma once
// A running server in a scratch data folder, for tests over real HTTP.

#include "server_process.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace servertest {

struct RunningServer {
    explicit RunningServer(std::vector<std::string> args = {})
        : data(dir.path() + "/data"), process(std::make_unique<ServerProcess>(data, args)), extra(std::move(args))
    {
    }
    // Stops the server and starts it again on the same data folder.
    void restart()
    {
        process.reset();
        process = std::make_unique<ServerProcess>(data, extra);
    }
    int port() const { return process->port(); }
    std::string base() const { return process->base(); }
    httplib::Client http() const { return client(port()); }

    // Image files on disk, half-written ones included.
    std::size_t image_files() const
    {
        std::size_t count = 0;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(data + "/images", error);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) ++count;
        return count;
    }

    TempDir dir;
    std::string data;
    std::unique_ptr<ServerProcess> process;
    std::vector<std::string> extra;
};

inline nlohmann::json json_of(const httplib::Result& result)
{
    if (!result) return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

inline std::string path_of(const std::string& url, const std::string& base) { return url.substr(base.size()); }

} // namespace servertest
