/*
 * Keeps clients, images, suggestions, users and sessions in one SQLite connection, which must be
 * prepared by open before a store exists. Each operation takes the store's mutex, builds a
 * statement with its values bound, steps it and turns the result code into a value or a failure; a
 * full disk gets a marked failure. The mutex stays held until the result has been read, because
 * error texts, change counts and last row ids belong to the connection and the next statement
 * would overwrite them. Schema changes run once, at opening, steered by the version number stored
 * in the database.
 */
#include "sqlite_store.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <variant>

namespace share {

namespace {

using Value = std::variant<std::int64_t, std::string_view>;

// The failure of a statement that ended with `rc`, marked when the disk was
// full: SQLite says SQLITE_FULL when a write meets ENOSPC, but an I/O error
// when growing its shared-memory file meets it or a quota (EDQUOT) stops a
// write.
Failure database_failure(sqlite3* db, int rc)
{
    // Both values describe the latest failed call on this connection, so they are read before
    // anything else uses it.
    const std::string text = std::string("database: ") + sqlite3_errmsg(db);
    const int os_error = sqlite3_system_errno(db);
    // The mask drops the detail that extended codes carry in their higher bits: 778, a failed
    // write, is 10 + 3 * 256, and 778 & 0xff gives 10, which is SQLITE_IOERR.
    if ((rc & 0xff) == SQLITE_FULL || ((rc & 0xff) == SQLITE_IOERR && (os_error == ENOSPC || os_error == EDQUOT)))
        return out_of_room(text);
    return fail(text);
}

// A prepared statement with its parameters bound in order; finalised on scope exit.
class Statement {
public:
    // Nothing is thrown or reported here: the first error of preparing or binding stays in m_rc,
    // and step() returns it. Values go to parameters 1, 2, 3 and so on, so their order must follow
    // the parameter numbers in the SQL.
    Statement(sqlite3* db, const char* sql, std::initializer_list<Value> values) : m_db(db)
    {
        // Only the first statement of the text is compiled, so scripts of several statements go
        // through sqlite3_exec in open instead.
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
        int index = 1;
        for (const Value& v : values) {
            if (m_rc != SQLITE_OK)
                break;
            if (const auto* n = std::get_if<std::int64_t>(&v))
                m_rc = sqlite3_bind_int64(m_stmt, index, *n);
            else {
                auto text = std::get<std::string_view>(v);
                // The length is passed because a view need not end in a zero byte.
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go
                // away before the step. A view whose data pointer is null binds NULL rather than
                // an empty text.
                m_rc = sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            }
            ++index;
        }
    }
    // After a failed prepare the pointer is null, which sqlite3_finalize accepts.
    ~Statement() { sqlite3_finalize(m_stmt); }
    // A copy would finalise the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step()
    {
        if (m_rc != SQLITE_OK)
            return m_rc;
        return sqlite3_step(m_stmt);
    }
    std::string text(int column) const
    {
        // The text is asked for before its size, since that call may convert the value and so
        // change its length. The result is copied because SQLite's buffer lasts only until the
        // next step or the end of the statement. A NULL column reads as an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // To be called straight after the failing step, while the connection still holds that error.
    Failure failure(int rc) const { return database_failure(m_db, rc); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

// For statements whose rows do not matter: it steps once, and a returned row counts as success and
// is dropped.
Status run(sqlite3* db, const char* sql, std::initializer_list<Value> values = {})
{
    Statement st(db, sql, values);
    int rc = st.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        return st.failure(rc);
    return {};
}

// One step is enough to tell existence; no row is an answer of false, not a failure.
Result<bool> finds_a_row(sqlite3* db, const char* sql, std::initializer_list<Value> values)
{
    Statement st(db, sql, values);
    int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return st.failure(rc);
    return rc == SQLITE_ROW;
}

// Each object is created only if missing and the version is set last. A run that stops half way
// therefore leaves the old version number, and the next opening repeats the script over whatever
// already exists. NOCASE on the user name governs both its uniqueness and look-ups by it.
const char* const schema = R"(
CREATE TABLE IF NOT EXISTS clients (
  uuid TEXT PRIMARY KEY,
  version_key TEXT NOT NULL,
  token_digest TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  connects INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS images (
  id TEXT PRIMARY KEY,
  delete_digest TEXT NOT NULL,
  owner_uuid TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS suggestions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS images_by_owner ON images (owner_uuid, created_at);
CREATE INDEX IF NOT EXISTS images_by_age ON images (created_at);
CREATE TABLE IF NOT EXISTS allowed_clients (
  uuid TEXT PRIMARY KEY,
  allowed_at INTEGER NOT NULL
);
PRAGMA user_version = 2;
)";
// Version 3: an upload may carry the client's idempotency key. Added to a
// database of any earlier version, in one transaction.
const char* const upload_key_migration = R"(
BEGIN;
ALTER TABLE images ADD COLUMN upload_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS images_by_upload_key ON images (owner_uuid, upload_key);
PRAGMA user_version = 3;
COMMIT;
)";
constexpr std::int64_t schema_version = 3;

} // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path)
{
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so m_mutex is what
    // keeps two threads from using it at once.
    int rc
        = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message and must be closed;
        // without a handle, the text comes from the code alone. The message is copied before the
        // close frees it.
        std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return fail("cannot open the database " + path + ": " + reason);
    }
    // A bare file name has no parent: "data/a.db" gives "data", while "a.db" gives an empty path
    // and becomes ".".
    std::string folder = std::filesystem::path(path).parent_path().string();
    // From here the store owns the connection, so every early return below closes it through the
    // destructor.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, folder.empty() ? "." : folder));
    // Another process (a second server, list-suggestions) may hold the lock briefly.
    sqlite3_busy_timeout(db, 5000);
    // The write-ahead log and its shared-memory index stay when the last
    // connection closes, so that an operator command run on a full disk
    // while the server is stopped need not create them, which would fail.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // Runs a whole script and stops at the first statement that fails. SQLite allocates the
    // message, so it is copied and then freed.
    auto exec = [&](const char* sql) -> Status {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return {};
        std::string reason = message ? message : "unknown error";
        sqlite3_free(message);
        return fail("cannot prepare the database " + path + ": " + reason);
    };
    // Sorts and temporary tables stay in memory: the temporary folder may
    // sit on the same full disk.
    if (auto status = exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; "
                           "PRAGMA temp_store = MEMORY;");
        !status)
        return fail(status.error());
    // The schema is written only when it is behind: opening an up-to-date
    // database writes nothing, so that it opens on a full disk too.
    std::int64_t version = 0;
    {
        // The inner block ends this statement before the schema is changed, so that no read is
        // left open on the connection.
        Statement st(db, "PRAGMA user_version", {});
        if (st.step() != SQLITE_ROW)
            return fail("cannot prepare the database " + path + ": " + sqlite3_errmsg(db));
        version = st.integer(0);
    }
    // The steps build on each other: a new file reads 0 and takes both scripts, version 2 takes
    // only the second, and version 3 takes neither.
    if (version < 2) {
        if (auto status = exec(schema); !status)
            return fail(status.error());
    }
    if (version < 3) {
        // A failure after BEGIN leaves the transaction open, so it is rolled back. The rollback's
        // own result is ignored because BEGIN itself may have failed; the first error is the one
        // reported.
        if (auto status = exec(upload_key_migration); !status) {
            (void)exec("ROLLBACK");
            return fail(status.error());
        }
    }
    return store;
}

SqliteStore::~SqliteStore()
{
    // SQLite refuses to close a connection with unfinished statements; here each one lives inside
    // a method and is gone by now.
    sqlite3_close(m_db);
}

// One statement covers both first and later visits. Visits at 100 and 250 leave first_seen 100,
// last_seen 250 and connects 2, with the key and token digest of the second.
Status SqliteStore::record_connect(const ClientVisit& v)
{
    std::lock_guard lock(m_mutex);
    return run(m_db,
               "INSERT INTO clients (uuid, version_key, token_digest, first_seen, last_seen) VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT(uuid) DO UPDATE SET version_key = excluded.version_key, "
               "token_digest = excluded.token_digest, last_seen = excluded.last_seen, connects = connects + 1",
               {v.uuid, v.version_key, v.token_digest, v.at, v.at});
}

Result<bool> SqliteStore::client_known(std::string_view uuid)
{
    std::lock_guard lock(m_mutex);
    return finds_a_row(m_db, "SELECT 1 FROM clients WHERE uuid = ?", {uuid});
}

// Allowing an identifier again succeeds and keeps the earlier time. It needs no row in clients, so
// it can be allowed before it first connects.
Status SqliteStore::allow_client(std::string_view uuid, std::int64_t at)
{
    std::lock_guard lock(m_mutex);
    return run(m_db, "INSERT OR IGNORE INTO allowed_clients (uuid, allowed_at) VALUES (?, ?)", {uuid, at});
}

Result<bool> SqliteStore::client_allowed(std::string_view uuid)
{
    std::lock_guard lock(m_mutex);
    return finds_a_row(m_db, "SELECT 1 FROM allowed_clients WHERE uuid = ?", {uuid});
}

// An empty upload key is stored as NULL, which a unique index never treats as a duplicate, so an
// owner can have many images without a key. Repeating a non-empty key for the same owner, or an
// image id, fails the insert.
Status SqliteStore::add_image(const ImageRecord& i)
{
    std::lock_guard lock(m_mutex);
    return run(m_db,
               "INSERT INTO images (id, delete_digest, owner_uuid, size, sha256, width, height, created_at, "
               "upload_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''))",
               {i.id, i.delete_digest, i.owner_uuid, i.size, i.sha256, std::int64_t {i.width}, std::int64_t {i.height},
                i.created_at, i.upload_key});
}

namespace {

// The column order is the one that one_image reads by position, so both change together. The
// trailing space lets a WHERE clause follow directly.
constexpr const char* image_columns
    = "SELECT id, delete_digest, owner_uuid, size, sha256, width, height, created_at, upload_key FROM images ";

// The one row a look-up by a unique key finds, if any.
Result<std::optional<ImageRecord>> one_image(Statement& st)
{
    int rc = st.step();
    if (rc == SQLITE_DONE)
        return std::optional<ImageRecord>();
    if (rc != SQLITE_ROW)
        return st.failure(rc);
    // The sizes were written from 32-bit values by add_image, so narrowing them back loses
    // nothing. A NULL upload key comes back as empty.
    return std::optional<ImageRecord>(ImageRecord {
        st.text(0), st.text(1), st.text(2), st.integer(3), st.text(4), static_cast<std::uint32_t>(st.integer(5)),
        static_cast<std::uint32_t>(st.integer(6)), st.integer(7), st.text(8)});
}

} // namespace

// An empty key finds nothing, since images without one hold NULL and NULL equals no value.
Result<std::optional<ImageRecord>> SqliteStore::find_upload(std::string_view owner_uuid, std::string_view upload_key)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, (std::string(image_columns) + "WHERE owner_uuid = ? AND upload_key = ?").c_str(),
                 {owner_uuid, upload_key});
    return one_image(st);
}

Result<std::optional<ImageRecord>> SqliteStore::find_image(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, (std::string(image_columns) + "WHERE id = ?").c_str(), {id});
    return one_image(st);
}

Result<bool> SqliteStore::remove_image(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    if (auto s = run(m_db, "DELETE FROM images WHERE id = ?", {id}); !s)
        return fail(s.error());
    // The count is that of the DELETE just run, 0 when the id was unknown; the lock keeps another
    // thread's write from replacing it.
    return sqlite3_changes(m_db) > 0;
}

namespace {

// The WHERE clause of a filter; unused conditions compare with themselves.
constexpr const char* filter_clause
    = " WHERE (? = '' OR owner_uuid = ?1) AND created_at >= ? AND (? = 0 OR created_at < ?3)";

} // namespace

// Returns the matches in one vector, with the id settling the order of equal times. The upload key
// is not selected and stays empty in these records. An error part way discards the rows read so
// far.
Result<std::vector<ImageRecord>> SqliteStore::list_images(const ImageFilter& f)
{
    std::lock_guard lock(m_mutex);
    const std::string sql = std::string("SELECT id, delete_digest, owner_uuid, size, sha256, width, height, "
                                        "created_at FROM images")
                            + filter_clause + " ORDER BY created_at, id";
    // Three values fill five places: ?1 and ?3 reuse earlier parameters, and the plain marks
    // become 1, 2 and 3. With no owner, since 100 and before 200, the entries of every owner from
    // 100 to 199 match.
    Statement st(m_db, sql.c_str(), {f.owner_uuid, f.since, f.before});
    std::vector<ImageRecord> out;
    while (true) {
        int rc = st.step();
        if (rc == SQLITE_DONE)
            return out;
        if (rc != SQLITE_ROW)
            return st.failure(rc);
        out.push_back({st.text(0),
                       st.text(1),
                       st.text(2),
                       st.integer(3),
                       st.text(4),
                       static_cast<std::uint32_t>(st.integer(5)),
                       static_cast<std::uint32_t>(st.integer(6)),
                       st.integer(7),
                       {}});
    }
}

Result<Usage> SqliteStore::usage(const ImageFilter& f)
{
    std::lock_guard lock(m_mutex);
    // SUM over no rows is NULL, so COALESCE turns it into 0; an aggregate without grouping gives
    // exactly one row even then.
    const std::string sql = std::string("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM images") + filter_clause;
    Statement st(m_db, sql.c_str(), {f.owner_uuid, f.since, f.before});
    if (int rc = st.step(); rc != SQLITE_ROW)
        return st.failure(rc);
    return Usage {st.integer(0), st.integer(1)};
}

Result<std::int64_t> SqliteStore::add_suggestion(const Suggestion& s)
{
    std::lock_guard lock(m_mutex);
    auto status
        = run(m_db, "INSERT INTO suggestions (name, email, subject, message, created_at) VALUES (?, ?, ?, ?, ?)",
              {s.name, s.email, s.subject, s.message, s.created_at});
    if (!status)
        return fail(status.error());
    // The row id is kept per connection, so it is read under the same lock as the insert.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(m_db));
}

Result<std::vector<Suggestion>> SqliteStore::suggestions()
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT id, name, email, subject, message, created_at FROM suggestions ORDER BY id", {});
    std::vector<Suggestion> out;
    while (true) {
        int rc = st.step();
        if (rc == SQLITE_DONE)
            return out;
        if (rc != SQLITE_ROW)
            return st.failure(rc);
        out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5)});
    }
}

// The insert itself tests the name, leaving no gap between a check and a write in which another
// process could take it. With "Anna" stored, adding "anna" gives name_taken.
Result<AddUser> SqliteStore::add_user(std::string_view username, std::string_view password_hash, std::int64_t at)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)",
                 {username, password_hash, at});
    int rc = st.step();
    if (rc == SQLITE_DONE)
        return AddUser::created;
    // Extended result codes are not turned on for this connection, so the step returns the plain
    // constraint code.
    if (rc == SQLITE_CONSTRAINT)
        return AddUser::name_taken;
    return st.failure(rc);
}

// The column's collation makes the match ignore ASCII case; the record carries the name as it was
// registered.
Result<std::optional<UserRecord>> SqliteStore::find_user(std::string_view username)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT id, username, password_hash FROM users WHERE username = ?", {username});
    int rc = st.step();
    if (rc == SQLITE_DONE)
        return std::optional<UserRecord>();
    if (rc != SQLITE_ROW)
        return st.failure(rc);
    return std::optional<UserRecord>(UserRecord {st.integer(0), st.text(1), st.text(2)});
}

// The new session's creation time serves as the current time: at 1000, a session that expired at
// 999 is deleted and one expiring at 1000 stays. The two statements commit separately, so a failed
// insert does not bring expired rows back. Foreign keys are on, so user_id must name an existing
// user.
Status SqliteStore::add_session(const SessionRecord& s)
{
    std::lock_guard lock(m_mutex);
    // Expired sessions go when new ones come, so the table stays small.
    if (auto status = run(m_db, "DELETE FROM sessions WHERE expires_at < ?", {s.created_at}); !status)
        return status;
    return run(m_db, "INSERT INTO sessions (token_digest, user_id, expires_at) VALUES (?, ?, ?)",
               {s.token_digest, s.user_id, s.expires_at});
}

// Removing an unknown digest also succeeds, so ending a session twice is no error.
Status SqliteStore::remove_session(std::string_view token_digest)
{
    std::lock_guard lock(m_mutex);
    return run(m_db, "DELETE FROM sessions WHERE token_digest = ?", {token_digest});
}

} // namespace share
