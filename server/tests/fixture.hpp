#pragma once
// A running server in a scratch data folder, for tests over real HTTP.

#include "server_process.hpp"
#ifdef LUMIVORA_SERVER_POSTGRESQL
#include "pg_cluster.hpp"
#endif
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace servertest {

// Where a test's servers keep their records: SQLite in the data folder, or,
// when the suite runs against PostgreSQL, a database of the test's own on
// the test cluster, dropped at the end (images then live in it too).
struct TestStore {
#ifdef LUMIVORA_SERVER_POSTGRESQL
    TestStore() : TestStore(suite_on_postgres()) {}
    explicit TestStore(bool on_postgres) : postgres(on_postgres)
    {
        if (postgres)
            database = PgCluster::instance().create_database();
    }
    ~TestStore()
    {
        if (!postgres)
            return;
        try {
            PgCluster::instance().drop_database(database);
        } catch (const std::exception&) {}
    }
    std::vector<std::string> args() const
    {
        if (!postgres)
            return {};
        return {"--database", PgCluster::instance().url(database)};
    }
    std::vector<std::string> query(const std::string& sql, const std::vector<std::string>& params = {}) const
    {
        return PgCluster::instance().query(database, sql, params);
    }
#else
    TestStore() = default;
    std::vector<std::string> args() const
    {
        return {};
    }
    std::vector<std::string> query(const std::string&, const std::vector<std::string>& = {}) const
    {
        return {};
    }
#endif
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    bool postgres = false;
    std::string database;
};

struct RunningServer {
    explicit RunningServer(std::vector<std::string> args = {})
        : data(dir.path() / "data"), extra(std::move(args)), process(start())
    {}
    // With the data in a folder of the test's choosing, such as a file
    // system of its own.
    RunningServer(std::string data_folder, std::vector<std::string> args)
        : data(std::move(data_folder)), extra(std::move(args)), process(start())
    {}
    // Stops the server and starts it again on the same data folder.
    void restart()
    {
        process.reset();
        process = start();
    }
    int port() const { return process->port(); }
    std::string base() const { return process->base(); }
    httplib::Client http() const { return client(port()); }
    // What an operator command needs to find this server's records.
    std::vector<std::string> tool_args() const
    {
        std::vector<std::string> args = {"--data-dir", data};
        for (const std::string& a : store.args())
            args.push_back(a);
        return args;
    }

    // Stored image bytes: files on disk, half-written ones included, or
    // rows of the database.
    std::size_t image_files() const
    {
        if (store.postgres)
            return std::stoul(store.query("SELECT count(*) FROM image_blobs").at(0));
        std::size_t count = 0;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(data + "/images", error);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->is_regular_file())
                ++count;
        return count;
    }

    // Runs one statement on the server's records, in whichever store, with
    // $1... parameters; returns the first column of its first row, if any.
    std::string sql(const std::string& statement, const std::vector<std::string>& params = {}) const
    {
        if (store.postgres) {
            auto rows = store.query(statement, params);
            return rows.empty() ? std::string() : rows[0];
        }
        sqlite3* db = nullptr;
        std::string value;
        EXPECT_EQ(sqlite3_open((data + "/lumivora.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(st);
        EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << statement << ": " << sqlite3_errmsg(db);
        if (rc == SQLITE_ROW && sqlite3_column_text(st, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }

    TempDir dir;
    std::string data;
    TestStore store;
    std::vector<std::string> extra;
    std::unique_ptr<ServerProcess> process;

private:
    std::unique_ptr<ServerProcess> start() const
    {
        std::vector<std::string> args = store.args();
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ServerProcess>(data, args);
    }
};

// An operator command's arguments, aimed at this server's records.
inline std::vector<std::string> with(const RunningServer& server, std::vector<std::string> args)
{
    for (const std::string& a : server.tool_args())
        args.push_back(a);
    return args;
}

// Connects as the app does at start-up; only a connected client may upload.
inline bool connect_client(int port, const std::string& uuid)
{
    auto result = client(port).Get("/api/connect", {{"AUTH_UUID", uuid}, {"VERSION_KEY", app_version_key}});
    return result && result->status == 200;
}

// The app's upload: multipart `image` and `userId`, the identifier in a header.
inline httplib::Result upload_png(int port, const std::string& uuid, const std::string& png)
{
    return client(port).Post("/upload", {{"AUTH_UUID", uuid}, {"VERSION_KEY", app_version_key}},
                             multipart_body({{"image", png, "screenshot.png", "image/png"}, {"userId", uuid}}, "bnd"),
                             "multipart/form-data; boundary=bnd");
}

inline nlohmann::json json_of(const httplib::Result& result)
{
    if (!result)
        return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

inline std::string path_of(const std::string& url, const std::string& base)
{
    return url.substr(base.size());
}

} // namespace servertest
