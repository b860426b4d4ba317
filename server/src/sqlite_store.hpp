#pragma once
// The embedded record store: one SQLite file in the data folder, written in
// WAL mode with full syncs so that an answered request survives a crash.
// Opening an up-to-date database writes nothing, and its log files outlive
// the last connection, so that the operator's commands still open it when
// its disk is full.

#include "store.hpp"

#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace share {

class SqliteStore final : public RecordStore {
public:
    // Opens (creating when missing) the database file and brings its schema
    // up to date.
    static Result<std::unique_ptr<SqliteStore>> open(const std::string& path);
    ~SqliteStore() override;

    Status record_connect(const ClientVisit& visit) override;
    Result<bool> client_known(std::string_view uuid) override;
    Status allow_client(std::string_view uuid, std::int64_t at) override;
    Result<bool> client_allowed(std::string_view uuid) override;
    Status add_image(const ImageRecord& image) override;
    Result<std::optional<ImageRecord>> find_image(std::string_view id) override;
    Result<std::optional<ImageRecord>> find_upload(std::string_view owner_uuid, std::string_view upload_key) override;
    Result<bool> remove_image(std::string_view id) override;
    Result<std::vector<ImageRecord>> list_images(const ImageFilter& filter) override;
    Result<Usage> usage(const ImageFilter& filter) override;
    Result<std::int64_t> add_suggestion(const Suggestion& suggestion) override;
    Result<std::vector<Suggestion>> suggestions() override;
    Result<AddUser> add_user(std::string_view username, std::string_view password_hash, std::int64_t at) override;
    Result<std::optional<UserRecord>> find_user(std::string_view username) override;
    Status add_session(const SessionRecord& session) override;
    Status remove_session(std::string_view token_digest) override;
    std::string local_folder() const override { return m_folder; }

private:
    SqliteStore(sqlite3* db, std::string folder) : m_db(db), m_folder(std::move(folder)) {}
    sqlite3* m_db;
    const std::string m_folder; // the one the database file is in
    std::mutex m_mutex;         // one connection, used by one request at a time
};

} // namespace share
