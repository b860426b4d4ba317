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

// Connects as the app does at start-up; only a connected client may upload.
inline bool connect_client(int port, const std::string& uuid)
{
    auto result = client(port).Get("/api/connect", {{"AUTH_UUID", uuid}, {"VERSION_KEY", "1.8.7"}});
    return result && result->status == 200;
}

// The app's upload: multipart `image` and `userId`, the identifier in a header.
inline httplib::Result upload_png(int port, const std::string& uuid, const std::string& png)
{
    return client(port).Post("/upload", {{"AUTH_UUID", uuid}, {"VERSION_KEY", "1.8.7"}},
                             multipart_body({{"image", png, "screenshot.png", "image/png"}, {"userId", uuid}}, "bnd"),
                             "multipart/form-data; boundary=bnd");
}

inline nlohmann::json json_of(const httplib::Result& result)
{
    if (!result) return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

inline std::string path_of(const std::string& url, const std::string& base) { return url.substr(base.size()); }

} // namespace servertest
