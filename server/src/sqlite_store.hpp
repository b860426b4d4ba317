#pragma once
// The embedded record store: one SQLite file in the data folder, written in
// WAL mode with full syncs so that an answered request survives a crash.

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

    LUMIVORA_RECORD_STORE_OVERRIDES

private:
    explicit SqliteStore(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
    std::mutex m_mutex;  // one connection, used by one request at a time
};

} // namespace share
