/*
 * Keeps captures, their links, uploads still waiting and forgotten paths in a SQLite file, through
 * one connection opened on first use. The public calls that touch the database pass a lambda to
 * with_database, which takes the mutex, opens the file if needed, runs the lambda and, when the
 * failure was damage, sets the file aside and runs it once more on a fresh one. Damage is
 * recognised through last_failure, a per-thread code that failed() and execute() fill, so a lambda
 * has to report its errors through one of them. Changes of several statements share one
 * transaction.
 */
#include "history.hpp"

#include "lumivora/files.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <type_traits>

namespace lumivora::core {

namespace fs = std::filesystem;

namespace {

// One prepared statement, finalized with its owner.
class Statement {
public:
    // A failed prepare throws nothing: it leaves m_statement null and its code in m_status, and
    // step() hands that code back. This is why callers chain their binds unchecked and look only
    // at the result of step().
    Statement(sqlite3* db, const char* sql) { m_status = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
    // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
    ~Statement() { sqlite3_finalize(m_statement); }
    // A copy would finalize the same handle a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ready() const { return m_status == SQLITE_OK; }
    Statement& bind(int index, std::int64_t value)
    {
        keep(sqlite3_bind_int64(m_statement, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& value)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may change or go before
        // step(). data() of an empty string is not null, so it is stored as empty text and
        // satisfies the NOT NULL columns.
        keep(sqlite3_bind_text(m_statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const std::vector<std::uint8_t>& value)
    {
        // An empty vector may have a null data(), so the NULL is bound explicitly; blob() turns it
        // back into an empty vector.
        if (value.empty())
            keep(sqlite3_bind_null(m_statement, index));
        else
            keep(sqlite3_bind_blob(m_statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step()
    {
        // After a failed prepare or bind the statement is not run at all, so a half-bound insert
        // cannot write NULLs in place of values.
        if (m_status != SQLITE_OK)
            return m_status;
        return sqlite3_step(m_statement);
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    std::string text(int column) const
    {
        // The text is fetched before its length because fetching may convert the value, and the
        // length has to be that of the converted text. A NULL column gives a null pointer and
        // becomes an empty string.
        const auto* bytes = sqlite3_column_text(m_statement, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), sqlite3_column_bytes(m_statement, column))
                     : std::string();
    }
    std::vector<std::uint8_t> blob(int column) const
    {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, column));
        return bytes ? std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(m_statement, column))
                     : std::vector<std::uint8_t>();
    }

private:
    // Keeps the first failure; a later bind that succeeds would otherwise hide it behind
    // SQLITE_OK.
    void keep(int status)
    {
        if (m_status == SQLITE_OK)
            m_status = status;
    }
    sqlite3_stmt* m_statement = nullptr;
    int m_status;
};

// A capture's own columns, as ?1 to ?6 of an insert into captures.
Statement& bind_capture(Statement& statement, const HistoryEntry& entry)
{
    return statement.bind(1, entry.path)
        .bind(2, entry.time)
        .bind(3, static_cast<std::int64_t>(entry.size))
        .bind(4, std::int64_t(entry.width))
        .bind(5, std::int64_t(entry.height))
        .bind(6, entry.thumbnail);
}

// The code of the last failure on this thread: a rollback after it would
// reset the connection's own.
thread_local int last_failure = SQLITE_OK;

// Has to run before a ROLLBACK or COMMIT, which would replace the connection's code and message.
// Written as an argument of rollback() or done(), it is evaluated first, so the order holds.
shell::Status failed(sqlite3* db, const char* what)
{
    last_failure = sqlite3_extended_errcode(db);
    return shell::fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Runs statements that return no rows.
shell::Status execute(sqlite3* db, const char* sql)
{
    // SQLite allocates the message, so it is freed with sqlite3_free, which accepts null; the text
    // is copied before that.
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // Written on failure only: a ROLLBACK that succeeds leaves the code of the error that led
        // to it.
        last_failure = sqlite3_extended_errcode(db);
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return shell::fail(text);
    }
    return {};
}

// An extended code carries its primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and 779
// & 0xFF is 11, SQLITE_CORRUPT. A busy database or a full disk is not damage, so those failures
// leave the file where it is.
bool damaged()
{
    int code = last_failure & 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

fs::path journal_of(const fs::path& file)
{
    // += extends the file name where / would add a folder: "history.sqlite" becomes
    // "history.sqlite-journal", the name SQLite gives its rollback journal.
    fs::path journal = file;
    journal += "-journal";
    return journal;
}

// The name itself, not what a link at it points to.
bool regular_or_missing(const fs::path& path)
{
    std::error_code error;
    auto kind = fs::symlink_status(path, error).type();
    return kind == fs::file_type::regular || kind == fs::file_type::not_found;
}

// read_entry reads by position: 0 to 9 are these columns, 10 is the thumbnail and 11 the pending
// flag. A column added or moved here shifts the indexes there, and both page() and find() build
// their SELECT from this list.
constexpr const char* entry_columns = "id, time, path, size, width, height, link, image_link, delete_link, deleted";
// After the thumbnail: whether an upload of the entry is pending.
constexpr const char* pending_column = ", EXISTS (SELECT 1 FROM pending_uploads p WHERE p.path = captures.path)";

// Valid only while `row` stands on a result, after step() returned SQLITE_ROW. The values are
// copied out, so the entry outlives the statement.
HistoryEntry read_entry(const Statement& row)
{
    HistoryEntry entry;
    entry.id = row.integer(0);
    entry.time = row.integer(1);
    entry.path = row.text(2);
    entry.size = static_cast<std::uint64_t>(row.integer(3));
    entry.width = static_cast<std::uint32_t>(row.integer(4));
    entry.height = static_cast<std::uint32_t>(row.integer(5));
    entry.link = row.text(6);
    entry.image_link = row.text(7);
    entry.delete_link = row.text(8);
    entry.deleted = row.integer(9) != 0;
    entry.thumbnail = row.blob(10);
    entry.upload_pending = row.integer(11) != 0;
    return entry;
}

} // namespace

fs::path history_file(const fs::path& app_data_dir)
{
    return app_data_dir / "history.sqlite";
}

CaptureHistory::CaptureHistory(fs::path file) : m_file(std::move(file)) {}

// Takes no lock: no other call may still be running when the object is destroyed.
CaptureHistory::~CaptureHistory()
{
    close_locked();
}

fs::path CaptureHistory::set_aside() const
{
    // The path is copied under the mutex, since a call on another thread may be replacing it.
    std::lock_guard lock(m_mutex);
    return m_set_aside;
}

// Called with m_mutex held, except from the destructor. The null m_db is what makes the next
// open_locked open the file anew.
void CaptureHistory::close_locked()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Called with m_mutex held. Moves the unusable database and its journal out of the way, so that
// the next open_locked can create an empty one. The connection is closed first, or SQLite would go
// on using a file that is being renamed.
void CaptureHistory::set_aside_locked()
{
    close_locked();
    const fs::path journal = journal_of(m_file);
    std::error_code ignored;
    if (fs::symlink_status(m_file, ignored).type() == fs::file_type::not_found) {
        // Only a journal, and no file it could belong to.
        if (auto aside = common::set_aside(journal))
            std::printf("The capture history's journal %s cannot be used; it was set aside as %s\n", journal.c_str(),
                        aside->c_str());
        else
            fs::remove(journal, ignored);
        return;
    }
    auto aside = common::set_aside(m_file);
    // A journal belongs to the file it was written for; left behind, it
    // would be rolled into the fresh one.
    if (aside)
        fs::rename(journal, journal_of(*aside), ignored);
    // With no new name to be had, the file is deleted instead, because the next open would meet
    // the same damage. m_set_aside keeps its earlier value, as there is no moved file to point to.
    if (!aside) {
        std::printf("The capture history %s cannot be read and cannot be set aside (%s); starting afresh\n",
                    m_file.c_str(), aside.error().text().c_str());
        fs::remove(m_file, ignored);
        fs::remove(journal, ignored);
        return;
    }
    m_set_aside = *aside;
    std::printf("The capture history %s cannot be read; it was set aside as %s and a new one started\n", m_file.c_str(),
                aside->c_str());
}

// Called with m_mutex held. On success m_db is open and its tables exist; on failure m_db is null,
// so a later call tries again from the start.
shell::Status CaptureHistory::open_locked()
{
    if (m_db)
        return {};
    std::error_code made;
    fs::create_directories(m_file.parent_path(), made);
    if (made)
        return shell::fail("The history folder cannot be created: " + made.message());
    // Anything but a regular file under either name (a folder, a FIFO that
    // would hang the reader, a link to a device) is no history of ours.
    if (!regular_or_missing(m_file) || !regular_or_missing(journal_of(m_file)))
        set_aside_locked();
    // Two rounds at most: damage found in the first sets the file aside, and the second starts on
    // an empty one. Other errors return at once, so a file that is merely locked is not moved
    // away.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int opened = sqlite3_open_v2(m_file.c_str(), &m_db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed, so failed() reads it before close_locked().
        if (opened != SQLITE_OK) {
            auto status = failed(m_db, "The history cannot be opened");
            close_locked();
            return status;
        }
        // A lock held by another connection is waited for up to 2000 milliseconds before a
        // statement fails with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, 2000);
        last_failure = SQLITE_OK;
        // The rollback journal, synced at each commit: a crash or a power cut
        // leaves the last committed state. The count walks a whole b-tree, so
        // most truncated files are found here; damage found later is handled
        // where it shows (with_database).
        // The page cache is held for the life of the program, which is
        // mostly idle: a small one (256 KiB, against 2 MiB by default)
        // keeps a long history from growing the program's memory, and the
        // system's file cache serves the rest.
        auto schema = execute(m_db, "PRAGMA synchronous = FULL;"
                                    "PRAGMA cache_size = -256;"
                                    "CREATE TABLE IF NOT EXISTS captures ("
                                    " id INTEGER PRIMARY KEY,"
                                    " path TEXT NOT NULL UNIQUE,"
                                    " time INTEGER NOT NULL DEFAULT 0,"
                                    " size INTEGER NOT NULL DEFAULT 0,"
                                    " width INTEGER NOT NULL DEFAULT 0,"
                                    " height INTEGER NOT NULL DEFAULT 0,"
                                    " link TEXT NOT NULL DEFAULT '',"
                                    " image_link TEXT NOT NULL DEFAULT '',"
                                    " delete_link TEXT NOT NULL DEFAULT '',"
                                    " deleted INTEGER NOT NULL DEFAULT 0,"
                                    " thumbnail BLOB);"
                                    "CREATE INDEX IF NOT EXISTS captures_newest ON captures (time DESC, id DESC);"
                                    "CREATE TABLE IF NOT EXISTS pending_uploads ("
                                    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                    " path TEXT NOT NULL UNIQUE,"
                                    " upload_key TEXT NOT NULL);"
                                    "CREATE TABLE IF NOT EXISTS forgotten (path TEXT PRIMARY KEY) WITHOUT ROWID;"
                                    "SELECT count(*) FROM captures;");
        if (schema)
            return {};
        if (attempt == 0 && damaged()) {
            set_aside_locked();
            continue;
        }
        close_locked();
        return shell::fail("The history cannot be opened: " + schema.error());
    }
    return shell::fail("The history cannot be opened");
}

// Runs `work` on the open connection with m_mutex held and returns its result. After damage `work`
// runs again from its beginning, so it has to build its result inside itself and end any
// transaction it began. It must not call a public method that locks: the mutex is not recursive.
template <typename Work>
auto CaptureHistory::with_database(Work work) -> decltype(work(static_cast<sqlite3*>(nullptr)))
{
    std::lock_guard lock(m_mutex);
    for (int attempt = 0;; ++attempt) {
        if (auto opened = open_locked(); !opened)
            return shell::fail(opened.error());
        // A code left by an earlier call on this thread must not pass for damage in this one.
        last_failure = SQLITE_OK;
        auto result = work(m_db);
        // The second result is returned whatever it is. When page() meets damage, its second run
        // reads the new empty file and gives a total of 0 instead of an error.
        if (result || attempt > 0 || !damaged())
            return result;
        // Damage found past the opening checks: what the file held is lost
        // to this program either way, but captures from now on are kept.
        set_aside_locked();
    }
}

shell::Result<std::int64_t> CaptureHistory::record_saved(const HistoryEntry& entry)
{
    return with_database([&](sqlite3* db) -> shell::Result<std::int64_t> {
        // IMMEDIATE takes the write lock here, so waiting for another writer happens before
        // anything has changed and not between two statements.
        if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun)
            return shell::fail("The history cannot be written: " + begun.error());
        // Without the ROLLBACK the shared connection would stay inside this transaction, and the
        // BEGIN of the next call would fail.
        auto rollback = [db](shell::Status status) -> shell::Result<std::int64_t> {
            (void)execute(db, "ROLLBACK");
            return shell::fail(status.error());
        };
        // An entry of an earlier capture at the same path (a file the user
        // removed, its name used again) is not this capture's.
        Statement stale(db, "DELETE FROM captures WHERE path = ?1 AND time <> 0");
        // Time 0 marks a row that record_shared made before the save was recorded. Such a row
        // survives this delete, and the upsert below fills in its time and size while its id and
        // links stay. A row with time 1700000000 belongs to an older capture and goes, together
        // with its links.
        if (stale.bind(1, entry.path).step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        // A new capture under a name the user had removed is listed again.
        Statement remembered(db, "DELETE FROM forgotten WHERE path = ?1");
        if (remembered.bind(1, entry.path).step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        Statement upsert(db, "INSERT INTO captures (path, time, size, width, height, thumbnail)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                             " ON CONFLICT (path) DO UPDATE SET time = excluded.time, size = excluded.size,"
                             " width = excluded.width, height = excluded.height, thumbnail = excluded.thumbnail"
                             " RETURNING id");
        bind_capture(upsert, entry);
        if (upsert.step() != SQLITE_ROW)
            return rollback(failed(db, "The history cannot be written"));
        std::int64_t id = upsert.integer(0);
        // The first step gave the RETURNING row; this one finishes the statement. COMMIT is
        // refused while a writing statement is still in progress.
        if (upsert.step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        // A COMMIT can fail with the transaction still open, on SQLITE_BUSY for instance, so this
        // failure is rolled back too.
        if (auto committed = execute(db, "COMMIT"); !committed)
            return rollback(committed);
        return id;
    });
}

shell::Status CaptureHistory::record_shared(const std::string& path, const std::string& link,
                                            const std::string& image_link, const std::string& delete_link)
{
    return with_database([&](sqlite3* db) -> shell::Status {
        // The links and the end of the pending upload together: a crash
        // between them would send it once more, to be answered the same.
        if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun)
            return shell::fail("The history cannot be written: " + begun.error());
        auto rollback = [db](shell::Status status) -> shell::Status {
            (void)execute(db, "ROLLBACK");
            return status;
        };
        // When the path has no row yet, one is made with the default time 0 for record_saved to
        // complete; until then page() sorts it last. An existing row keeps its time, size and
        // thumbnail, and loses its deleted mark because the links are new.
        Statement upsert(db, "INSERT INTO captures (path, link, image_link, delete_link) VALUES (?1, ?2, ?3, ?4)"
                             " ON CONFLICT (path) DO UPDATE SET link = excluded.link,"
                             " image_link = excluded.image_link, delete_link = excluded.delete_link, deleted = 0");
        upsert.bind(1, path).bind(2, link).bind(3, image_link).bind(4, delete_link);
        if (upsert.step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        Statement done(db, "DELETE FROM pending_uploads WHERE path = ?1");
        // A path without a pending upload is no error: a DELETE that matches nothing also ends
        // with SQLITE_DONE.
        if (done.bind(1, path).step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        if (auto committed = execute(db, "COMMIT"); !committed)
            return rollback(committed);
        return {};
    });
}

shell::Result<std::string> CaptureHistory::add_pending_upload(const std::string& path, const std::string& key)
{
    return with_database([&](sqlite3* db) -> shell::Result<std::string> {
        // The update writes back the key it finds, because DO NOTHING would return no row. With
        // "k1" already noted, a call with "k2" returns "k1", and the row keeps its id and so its
        // place in pending_uploads().
        Statement insert(db, "INSERT INTO pending_uploads (path, upload_key) VALUES (?1, ?2)"
                             " ON CONFLICT (path) DO UPDATE SET upload_key = upload_key RETURNING upload_key");
        insert.bind(1, path).bind(2, key);
        if (insert.step() != SQLITE_ROW)
            return shell::fail(failed(db, "The history cannot be written").error());
        std::string kept = insert.text(0);
        // Outside an explicit transaction the insert is committed as the statement finishes, so
        // the key counts as kept only after this second step.
        if (insert.step() != SQLITE_DONE)
            return shell::fail(failed(db, "The history cannot be written").error());
        return kept;
    });
}

shell::Result<std::vector<PendingUpload>> CaptureHistory::pending_uploads()
{
    return with_database([&](sqlite3* db) -> shell::Result<std::vector<PendingUpload>> {
        // AUTOINCREMENT ids grow and are not reused, so their order is the order in which the
        // uploads were noted.
        Statement rows(db, "SELECT path, upload_key FROM pending_uploads ORDER BY id");
        std::vector<PendingUpload> pending;
        int step;
        while ((step = rows.step()) == SQLITE_ROW)
            pending.push_back({rows.text(0), rows.text(1)});
        // The loop also ends on an error; without this check a list cut short would pass for the
        // whole one.
        if (step != SQLITE_DONE)
            return shell::fail(failed(db, "The history cannot be read").error());
        return pending;
    });
}

shell::Status CaptureHistory::remove_pending_upload(const std::string& path)
{
    return with_database([&](sqlite3* db) -> shell::Status {
        Statement removal(db, "DELETE FROM pending_uploads WHERE path = ?1");
        if (removal.bind(1, path).step() != SQLITE_DONE)
            return failed(db, "The history cannot be written");
        return {};
    });
}

shell::Result<HistoryPage> CaptureHistory::page(std::uint64_t offset, std::uint64_t limit)
{
    return with_database([&](sqlite3* db) -> shell::Result<HistoryPage> {
        HistoryPage page;
        // One read transaction, so the count and the rows agree.
        if (auto begun = execute(db, "BEGIN"); !begun)
            return shell::fail("The history cannot be read: " + begun.error());
        // Every return after the BEGIN goes through here, on success and on error, or the
        // connection would stay in the read transaction.
        auto done = [db](shell::Result<HistoryPage> result) {
            (void)execute(db, "COMMIT");
            return result;
        };
        Statement count(db, "SELECT count(*) FROM captures");
        if (count.step() != SQLITE_ROW)
            return done(shell::fail(failed(db, "The history cannot be read").error()));
        page.total = static_cast<std::uint64_t>(count.integer(0));
        // The id settles ties between captures of the same second; without it their order could
        // differ between two calls, and an entry could show on two pages or on none.
        std::string sql = std::string("SELECT ") + entry_columns + ", thumbnail" + pending_column
                          + " FROM captures ORDER BY time DESC, id DESC LIMIT ?1 OFFSET ?2";
        Statement rows(db, sql.c_str());
        // SQLite's integers are signed. A limit above INT64_MAX would turn negative, which SQLite
        // takes as no limit, so both values are capped.
        rows.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)))
            .bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
        int step;
        while ((step = rows.step()) == SQLITE_ROW)
            page.entries.push_back(read_entry(rows));
        if (step != SQLITE_DONE)
            return done(shell::fail(failed(db, "The history cannot be read").error()));
        return done(std::move(page));
    });
}

shell::Result<std::optional<HistoryEntry>> CaptureHistory::find(std::int64_t id)
{
    return with_database([&](sqlite3* db) -> shell::Result<std::optional<HistoryEntry>> {
        std::string sql
            = std::string("SELECT ") + entry_columns + ", thumbnail" + pending_column + " FROM captures WHERE id = ?1";
        Statement row(db, sql.c_str());
        row.bind(1, id);
        int step = row.step();
        // An id without a row is a success holding an empty optional; a failed Result means that
        // the query itself went wrong.
        if (step == SQLITE_DONE)
            return std::optional<HistoryEntry>();
        if (step != SQLITE_ROW)
            return shell::fail(failed(db, "The history cannot be read").error());
        return std::optional<HistoryEntry>(read_entry(row));
    });
}

shell::Status CaptureHistory::mark_deleted(std::int64_t id)
{
    return with_database([&](sqlite3* db) -> shell::Status {
        // Only the flag changes: the entry and its links stay listed. An unknown id updates no row
        // and still succeeds.
        Statement update(db, "UPDATE captures SET deleted = 1 WHERE id = ?1");
        if (update.bind(1, id).step() != SQLITE_DONE)
            return failed(db, "The history cannot be written");
        return {};
    });
}

shell::Status CaptureHistory::remove(std::int64_t id)
{
    return with_database([&](sqlite3* db) -> shell::Status {
        if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun)
            return shell::fail("The history cannot be written: " + begun.error());
        auto rollback = [db](shell::Status status) -> shell::Status {
            (void)execute(db, "ROLLBACK");
            return status;
        };
        // A forgotten capture is not sent again at the next start either.
        Statement pending(db, "DELETE FROM pending_uploads WHERE path = (SELECT path FROM captures WHERE id = ?1)");
        // This statement and the next look the path up through the entry's id, so both have to run
        // before the entry is deleted. With an unknown id all three change nothing, and the call
        // succeeds.
        if (pending.bind(1, id).step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        // Its file stays in the screenshots folder: remembered, so that the
        // search for captures without an entry does not bring it back.
        Statement forget(db, "INSERT OR IGNORE INTO forgotten (path) SELECT path FROM captures WHERE id = ?1");
        if (forget.bind(1, id).step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        Statement removal(db, "DELETE FROM captures WHERE id = ?1");
        if (removal.bind(1, id).step() != SQLITE_DONE)
            return rollback(failed(db, "The history cannot be written"));
        if (auto committed = execute(db, "COMMIT"); !committed)
            return rollback(committed);
        return {};
    });
}

shell::Result<std::unordered_set<std::string>> CaptureHistory::known_paths()
{
    return with_database([&](sqlite3* db) -> shell::Result<std::unordered_set<std::string>> {
        std::unordered_set<std::string> paths;
        // The set drops a path that stands in both tables, so UNION ALL can skip the work of
        // removing duplicates.
        Statement rows(db, "SELECT path FROM captures UNION ALL SELECT path FROM forgotten");
        int step;
        while ((step = rows.step()) == SQLITE_ROW)
            paths.insert(rows.text(0));
        if (step != SQLITE_DONE)
            return shell::fail(failed(db, "The history cannot be read").error());
        return paths;
    });
}

shell::Result<bool> CaptureHistory::record_found(const HistoryEntry& entry)
{
    return with_database([&](sqlite3* db) -> shell::Result<bool> {
        // One statement: a capture recording its own entry meanwhile wins.
        Statement insert(db, "INSERT INTO captures (path, time, size, width, height, thumbnail)"
                             " SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE NOT EXISTS (SELECT 1 FROM forgotten WHERE path = ?1)"
                             " ON CONFLICT (path) DO NOTHING");
        bind_capture(insert, entry);
        if (insert.step() != SQLITE_DONE)
            return shell::fail(failed(db, "The history cannot be written").error());
        // Counts the rows of the insert just run: 1 when the entry was added, 0 when the path was
        // forgotten or already had one. It is read before the mutex is released, as another call's
        // write would change it.
        return sqlite3_changes(db) > 0;
    });
}

} // namespace lumivora::core
