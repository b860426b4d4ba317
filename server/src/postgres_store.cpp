/*
 * Keeps the service's records, and the image bytes if asked to, in a PostgreSQL database through
 * libpq. PostgresStore::open creates the pool and the tables; after that each store or blob method
 * leases one connection, runs its statements on it and gives it back when the lease goes out of
 * scope. Values travel as parameters through query(), and Rows owns each result and turns its
 * fields into C++ values. The one-row stored_total table is changed in the same statement as the
 * images table, and its row lock makes uploads from several servers pass the quota check one at a
 * time. A method that fails in the middle of a transaction just returns, since the pool rolls back
 * what is left open.
 */
#include "postgres_store.hpp"

#include "ids.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace share {

// rfind with position 0 tests the start of the text alone, so a scheme further inside does not
// count. The comparison is case-sensitive.
bool is_postgres_url(const std::string& text)
{
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// Connections opened as requests need them, up to a bound, and given back
// after each use. One broken by a lost server is dropped on its return and
// a fresh one is opened for the next request.
class PgPool {
public:
    // Opens nothing yet. `size` must be at least 1, or take() would wait forever.
    PgPool(std::string url, int size) : m_url(std::move(url)), m_size(size) {}
    // Closes the idle connections only. A lease points back at the pool with a raw pointer, so
    // every lease must end before the pool does.
    ~PgPool()
    {
        for (PGconn* c : m_idle)
            PQfinish(c);
    }

    // Owns one connection for a while and returns it on destruction, on early returns too.
    class Lease {
    public:
        Lease(PgPool* pool, PGconn* conn) : m_pool(pool), m_conn(conn) {}
        // The moved-from lease forgets its connection, otherwise both destructors would give it
        // back and two requests could share it.
        Lease(Lease&& other) noexcept : m_pool(other.m_pool), m_conn(other.m_conn) { other.m_conn = nullptr; }
        Lease& operator=(Lease&&) = delete;
        ~Lease()
        {
            if (m_conn)
                m_pool->give_back(m_conn);
        }
        PGconn* get() const { return m_conn; }

    private:
        PgPool* m_pool;
        PGconn* m_conn;
    };

    // Hands out an idle connection, or opens one while fewer than m_size exist, or else waits
    // without a time limit. A caller that already holds a lease should not take a second: with all
    // connections held that way, each holder would wait for the others.
    Result<Lease> take()
    {
        {
            std::unique_lock lock(m_mutex);
            m_free.wait(lock, [this] { return !m_idle.empty() || m_open < m_size; });
            if (!m_idle.empty()) {
                // The one returned last is used first, so under light load the same few
                // connections do the work.
                PGconn* c = m_idle.back();
                m_idle.pop_back();
                return Lease(this, c);
            }
            // The place is reserved before the lock is released, so that other threads cannot open
            // more than m_size while this one is still connecting.
            ++m_open;
        }
        // Connecting can be slow, so it happens outside the lock and does not hold up threads that
        // give back or take idle connections.
        PGconn* c = PQconnectdb(m_url.c_str());
        if (!c || PQstatus(c) != CONNECTION_OK) {
            std::string reason = c ? PQerrorMessage(c) : "out of memory";
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
                reason.pop_back();
            // A failed connection object still has to be freed, and its message had to be copied
            // before this; PQfinish accepts null.
            PQfinish(c);
            {
                std::lock_guard lock(m_mutex);
                // The reserved place is given up again, and one waiter is woken to try in its
                // turn; without this each failure would shrink the pool for good.
                --m_open;
            }
            m_free.notify_one();
            return fail("cannot connect to the database: " + reason);
        }
        return Lease(this, c);
    }

private:
    // Runs from the Lease destructor. The rollback and the closing talk to the server, so they are
    // done before the lock is taken.
    void give_back(PGconn* c)
    {
        // A transaction left open by a failed step must not leak into the
        // next request's statements.
        if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE)
            PQclear(PQexec(c, "ROLLBACK"));
        // Asked again after the rollback, because that may have failed too. A connection stuck in
        // a transaction or an unfinished COPY is not idle and is closed.
        bool keep = PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
        if (!keep)
            PQfinish(c);
        {
            std::lock_guard lock(m_mutex);
            if (keep)
                m_idle.push_back(c);
            else
                --m_open;
        }
        // Either an idle connection or a free place has appeared, and one waiter can use either.
        m_free.notify_one();
    }

    const std::string m_url;
    const int m_size;
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<PGconn*> m_idle;
    // Connections that exist or are being opened, idle and leased together. Guarded by m_mutex, as
    // is m_idle, and never above m_size.
    int m_open = 0;
};

namespace {

// One query parameter: text (copied, since libpq reads text parameters up to
// their NUL) or bytes (sent as they are, in binary format).
struct Param {
    Param(std::string_view t) : text(t) {}
    Param(const std::string& t) : text(t) {}
    Param(const char* t) : text(t) {}
    // Numbers travel as decimal text; the SQL casts them where the server needs a type.
    Param(std::int64_t n) : text(std::to_string(n)) {}
    // Keeps a view, not a copy, so the bytes must stay alive until the query has been sent.
    static Param bytes(std::string_view b)
    {
        Param p {std::string_view {}};
        p.binary = b;
        p.is_binary = true;
        return p;
    }
    std::string text;
    std::string_view binary;
    bool is_binary = false;
};

std::string trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Owns one PGresult and clears it once. A null result, which libpq gives when it has no memory or
// cannot send, is allowed: PQclear ignores it and its status reads as a fatal error, so ok() is
// false. The field readers expect ok() to have been checked and the row to exist.
class Rows {
public:
    explicit Rows(PGresult* r) : m_r(r) {}
    Rows(Rows&& other) noexcept : m_r(other.m_r) { other.m_r = nullptr; }
    Rows& operator=(Rows&&) = delete;
    ~Rows() { PQclear(m_r); }

    bool ok() const
    {
        auto s = PQresultStatus(m_r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    // Marked when the database server ran out of disk space (SQLSTATE
    // 53100, disk_full).
    std::string error() const
    {
        const std::string text = "database: " + trimmed(PQresultErrorMessage(m_r));
        return state() == "53100" ? std::string(out_of_room_prefix) + text : text;
    }
    // The five-character error code, or an empty string when the failure did not come from the
    // server, such as a lost connection.
    std::string state() const
    {
        const char* s = PQresultErrorField(m_r, PG_DIAG_SQLSTATE);
        return s ? s : "";
    }
    int count() const { return PQntuples(m_r); }
    // Built from the reported length, so bytes of a binary result that contain NULs survive. SQL
    // NULL reads as an empty string.
    std::string text(int row, int column) const
    {
        return std::string(PQgetvalue(m_r, row, column), static_cast<std::size_t>(PQgetlength(m_r, row, column)));
    }
    // For text results only. A field that does not start with a number, an SQL NULL included,
    // gives 0. Columns of a binary result need big_endian().
    std::int64_t integer(int row, int column) const
    {
        std::int64_t value = 0;
        const char* p = PQgetvalue(m_r, row, column);
        std::from_chars(p, p + PQgetlength(m_r, row, column), value);
        return value;
    }
    double real(int row, int column) const { return std::strtod(PQgetvalue(m_r, row, column), nullptr); }
    // An integer field of a binary result (network byte order).
    std::int64_t big_endian(int row, int column) const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(m_r, row, column));
        // Shifts in one byte at a time from the most significant: the bytes 01 00 give 1, then 1 *
        // 256 + 0 = 256.
        std::uint64_t value = 0;
        for (int i = 0; i < PQgetlength(m_r, row, column); ++i)
            value = (value << 8) | p[i];
        return static_cast<std::int64_t>(value);
    }
    PGresult* get() const { return m_r; }
    std::string affected() const { return PQcmdTuples(m_r); }

private:
    PGresult* m_r;
};

// The arrays hold pointers into `params`, which lives until the caller's full expression ends,
// long enough for this blocking call. `binary_result` applies to every column of the result,
// numbers included.
Rows query(PGconn* c, const char* sql, std::initializer_list<Param> params, bool binary_result = false)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
        values.push_back(p.is_binary ? p.binary.data() : p.text.c_str());
        // libpq ignores the length of a text parameter, so 0 will do there; a binary one needs its
        // real length.
        lengths.push_back(p.is_binary ? static_cast<int>(p.binary.size()) : 0);
        formats.push_back(p.is_binary ? 1 : 0);
    }
    // No parameter types are passed, so the server infers each from the SQL around it or from a
    // cast such as $1::bigint.
    return Rows(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                             formats.data(), binary_result ? 1 : 0));
}

// For statements whose rows do not matter. A DELETE or UPDATE that matches nothing is a success
// here.
Status run(PGconn* c, const char* sql, std::initializer_list<Param> params = {})
{
    Rows rows = query(c, sql, params);
    if (!rows.ok())
        return fail(rows.error());
    return {};
}

Result<bool> finds_a_row(PGconn* c, const char* sql, std::initializer_list<Param> params)
{
    Rows rows = query(c, sql, params);
    if (!rows.ok())
        return fail(rows.error());
    return rows.count() > 0;
}

// Unparameterised, for transaction control and the fixed schema only.
Status run_plain(PGconn* c, const char* sql)
{
    Rows rows(PQexec(c, sql));
    if (!rows.ok())
        return fail(rows.error());
    return {};
}

// Run in full at every open, so each statement must tolerate a database that already has its
// tables. The advisory lock lasts until the commit and makes servers that start together take
// turns. stored_total can hold just one row, counted from the images the first time and left alone
// afterwards. The unique index on lower(username) makes names unique whatever their case. An image
// without an upload key has NULL there, and NULLs do not collide in a unique index, so an owner
// may have many of them.
const char* const schema = R"(
BEGIN;
SELECT pg_advisory_xact_lock(4747000);
CREATE TABLE IF NOT EXISTS clients (
  uuid TEXT PRIMARY KEY,
  version_key TEXT NOT NULL,
  token_digest TEXT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  connects BIGINT NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS images (
  id TEXT PRIMARY KEY,
  delete_digest TEXT NOT NULL,
  owner_uuid TEXT NOT NULL,
  size BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  width BIGINT NOT NULL,
  height BIGINT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS images_by_owner ON images (owner_uuid, created_at);
CREATE INDEX IF NOT EXISTS images_by_age ON images (created_at);
CREATE TABLE IF NOT EXISTS suggestions (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id BIGSERIAL PRIMARY KEY,
  username TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS users_by_name ON users (lower(username));
CREATE TABLE IF NOT EXISTS sessions (
  token_digest TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id),
  expires_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS allowed_clients (
  uuid TEXT PRIMARY KEY,
  allowed_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS stored_total (
  only_row BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (only_row),
  images BIGINT NOT NULL,
  bytes BIGINT NOT NULL
);
INSERT INTO stored_total (images, bytes) SELECT count(*), COALESCE(sum(size), 0) FROM images
  ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS attempts (
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  at DOUBLE PRECISION NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_by_key ON attempts (kind, key, at);
CREATE TABLE IF NOT EXISTS image_blobs (
  id TEXT PRIMARY KEY,
  bytes BYTEA NOT NULL,
  stored_at BIGINT NOT NULL
);
ALTER TABLE image_blobs ALTER COLUMN bytes SET STORAGE EXTERNAL;
ALTER TABLE images ADD COLUMN IF NOT EXISTS upload_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS images_by_upload_key ON images (owner_uuid, upload_key);
COMMIT;
)";

// image_of() reads these columns by position, so both must change together. Further columns can be
// appended by a query, as find_upload does.
constexpr const char* image_columns = "id, delete_digest, owner_uuid, size, sha256, width, height, created_at";

// Expects the columns of image_columns from column 0 on. The last member, the upload key, is left
// empty for the caller to fill in.
ImageRecord image_of(const Rows& rows, int row)
{
    return ImageRecord {rows.text(row, 0),
                        rows.text(row, 1),
                        rows.text(row, 2),
                        rows.integer(row, 3),
                        rows.text(row, 4),
                        static_cast<std::uint32_t>(rows.integer(row, 5)),
                        static_cast<std::uint32_t>(rows.integer(row, 6)),
                        rows.integer(row, 7),
                        {}};
}

// Unused conditions compare with themselves, as in the embedded store.
constexpr const char* filter_clause = " WHERE ($1::text = '' OR owner_uuid = $1::text) AND created_at >= $2::bigint"
                                      " AND ($3::bigint = 0 OR created_at < $3::bigint)";

// The stored total, and what the owner stored in the last 24 hours by the
// database's clock. Records stamped more than five minutes ahead of it (by a
// clock set back since) are not of the last 24 hours; the five minutes allow
// for servers whose clocks differ a little from the database's.
constexpr const char* quota_figures
    = "SELECT t.bytes, o.n, o.b FROM stored_total t, "
      "(SELECT count(*) AS n, COALESCE(sum(size), 0) AS b FROM images WHERE owner_uuid = $1::text "
      "AND created_at >= extract(epoch FROM now())::bigint - 86400 "
      "AND created_at <= extract(epoch FROM now())::bigint + 300) o";

// Weighs one new image of `bytes` against the single row of quota_figures. Reaching a limit
// exactly is allowed: with 100 daily uploads, 99 stored ones give 100 > 100, which is false, and
// the image is admitted; at 100 stored it is refused. When several limits are broken, the first in
// this order is the one reported.
Admission judge(const Rows& figures, std::int64_t bytes, const UploadQuota& quota)
{
    const std::int64_t stored = figures.integer(0, 0);
    const std::int64_t day_count = figures.integer(0, 1);
    const std::int64_t day_bytes = figures.integer(0, 2);
    if (stored + bytes > quota.max_storage_bytes)
        return Admission::storage_full;
    if (day_count + 1 > quota.daily_uploads)
        return Admission::daily_count;
    if (day_bytes + bytes > quota.daily_upload_bytes)
        return Admission::daily_bytes;
    return Admission::admitted;
}

// The image and the stored total in one statement, so they never disagree.
constexpr const char* insert_image
    = "WITH added AS (INSERT INTO images (id, delete_digest, owner_uuid, size, sha256, width, height, created_at, "
      "upload_key) VALUES ($1, $2, $3, $4::bigint, $5, $6::bigint, $7::bigint, $8::bigint, NULLIF($9, '')) "
      "RETURNING size) "
      "UPDATE stored_total SET images = images + 1, bytes = bytes + (SELECT size FROM added)";

// The parameters follow the numbering $1 to $9 in insert_image. An empty upload key becomes NULL
// there. A taken identifier, or a key the owner has already used, fails the whole statement, so
// the total stays as it was. Takes a connection rather than leasing one, so it can run inside a
// caller's transaction.
Status add_image_on(PGconn* c, const ImageRecord& i)
{
    return run(c, insert_image,
               {i.id, i.delete_digest, i.owner_uuid, i.size, i.sha256, std::int64_t {i.width}, std::int64_t {i.height},
                i.created_at, i.upload_key});
}

// This server's clock, used to stamp image bytes; the quota and the attempts go by the database's
// clock instead.
std::int64_t seconds_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// libpq keeps each connection's input and output buffers as large as the
// largest message they ever held, for as long as the connection lives; a
// pooled connection that once carried a whole image as one parameter or one
// field would keep that much memory for good. Image bytes therefore go out
// through COPY in pieces that fit the output buffer's usual size, and come
// back in slices, so no message is much larger than a piece.
constexpr std::size_t blob_send_piece = 8000;
// An image of 300000 bytes is read as slices of 131072, 131072 and 37856 bytes.
constexpr std::int64_t blob_read_piece = 128 * 1024;

// Appends the lowest `bytes` bytes of the value, most significant first, as binary COPY wants its
// numbers: the value 3 in two bytes becomes 00 03.
void put_be(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// For failures where no result exists to ask, so the message has to come from the connection.
std::string copy_failure(PGconn* c)
{
    return "database: " + trimmed(PQerrorMessage(c));
}

// A plain insert: an identifier already taken is an error, never a
// replacement. Sent as one row of a binary COPY.
Status insert_blob(PGconn* c, std::string_view id, std::string_view bytes)
{
    // Checked before the COPY starts, so a refusal leaves the connection and any open transaction
    // as they were.
    if (!is_random_id(id))
        return fail("refused a malformed image identifier");
    {
        Rows started(PQexec(c, "COPY image_blobs (id, bytes, stored_at) FROM STDIN (FORMAT binary)"));
        // Compared directly because ok() does not count PGRES_COPY_IN, the status that means the
        // server now waits for data.
        if (PQresultStatus(started.get()) != PGRES_COPY_IN)
            return fail(started.error());
    }
    // The signature, no flags, no header extension; then one row of three
    // fields, each a length and its bytes; then the end marker.
    std::string head("PGCOPY\n\377\r\n\0", 11);
    // Four bytes of flags, four for the length of the header extension, then the field count of
    // the row in two bytes.
    put_be(head, 0, 4);
    put_be(head, 0, 4);
    put_be(head, 3, 2);
    put_be(head, id.size(), 4);
    head.append(id);
    // The length announced for the image field. The image itself follows in pieces, and together
    // they must add up to exactly this many bytes before the tail begins.
    put_be(head, bytes.size(), 4);
    std::string tail;
    // The last field, stored_at: its length of 8 bytes, then the BIGINT. After it comes 0xffff, a
    // field count of -1, which ends the data.
    put_be(tail, 8, 4);
    put_be(tail, static_cast<std::uint64_t>(seconds_now()), 8);
    put_be(tail, 0xffff, 2);
    bool sent = PQputCopyData(c, head.data(), static_cast<int>(head.size())) == 1;
    // Stops at the first piece that cannot be sent. 20000 bytes go out as 8000, 8000 and 4000. How
    // the stream is cut means nothing to the server, which joins the pieces.
    for (std::size_t at = 0; sent && at < bytes.size(); at += blob_send_piece) {
        const std::size_t n = std::min(blob_send_piece, bytes.size() - at);
        sent = PQputCopyData(c, bytes.data() + at, static_cast<int>(n)) == 1;
    }
    sent = sent && PQputCopyData(c, tail.data(), static_cast<int>(tail.size())) == 1;
    // The COPY has to be ended even after a failed send. A message instead of null makes the
    // server abort it, so a partial row is never stored.
    if (PQputCopyEnd(c, sent ? nullptr : "the image could not be sent") != 1)
        return fail(copy_failure(c));
    // The outcome, then the end of the results.
    Status outcome;
    bool first = true;
    // Results must be read until null, or the connection would refuse the next command. The first
    // one tells how the COPY went.
    while (PGresult* r = PQgetResult(c)) {
        Rows result(r);
        if (first && !result.ok())
            outcome = fail(result.error());
        first = false;
    }
    // Not a single result came back, so nothing confirms that the row was stored.
    if (first)
        return fail(copy_failure(c));
    // A send that failed is reported as a failure even if no result carried an error.
    if (outcome && !sent)
        return fail(copy_failure(c));
    return outcome;
}

// Image bytes in the image_blobs table of the same database. It shares ownership of the pool, so
// it keeps working if the store that made it is destroyed first. Each call leases its own
// connection.
class PgBlobs final : public BlobStore {
public:
    explicit PgBlobs(std::shared_ptr<PgPool> pool) : m_pool(std::move(pool)) {}

    // Outside any transaction, so the bytes are committed on their own. add_image_within calls
    // insert_blob itself to have bytes and record committed together.
    Status put(std::string_view id, std::string_view bytes) override
    {
        auto c = m_pool->take();
        if (!c)
            return fail(c.error());
        return insert_blob(c->get(), id, bytes);
    }

    bool kept_with_records() const override { return true; }

    // An empty optional means there is no such image, which includes a malformed identifier; an
    // error means the database failed.
    Result<std::optional<std::string>> get(std::string_view id) override
    {
        if (!is_random_id(id))
            return std::optional<std::string>();
        auto c = m_pool->take();
        if (!c)
            return fail(c.error());
        // Slices of the value: stored uncompressed (EXTERNAL), each slice
        // reads only its own part of it.
        Rows first = query(c->get(),
                           "SELECT length(bytes)::bigint, substring(bytes FROM 1 FOR $2::integer) "
                           "FROM image_blobs WHERE id = $1",
                           {id, blob_read_piece}, true);
        if (!first.ok())
            return fail(first.error());
        if (first.count() == 0)
            return std::optional<std::string>();
        // The query asked for binary results, so even the length arrives as eight raw bytes and
        // not as digits.
        const std::int64_t length = first.big_endian(0, 0);
        std::string bytes;
        // Reserving the full length at once avoids repeated growth and copying while the slices
        // are appended.
        bytes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
        bytes += first.text(0, 1);
        while (static_cast<std::int64_t>(bytes.size()) < length) {
            // SQL counts bytes from 1, so after 131072 bytes the next slice starts at 131073. The
            // slices are separate statements with no transaction around them, which is why the row
            // can vanish between two of them.
            Rows slice = query(
                c->get(), "SELECT substring(bytes FROM $2::integer FOR $3::integer) FROM image_blobs WHERE id = $1",
                {id, static_cast<std::int64_t>(bytes.size()) + 1, blob_read_piece}, true);
            if (!slice.ok())
                return fail(slice.error());
            if (slice.count() == 0)
                return std::optional<std::string>(); // deleted meanwhile
            const std::size_t before = bytes.size();
            bytes += slice.text(0, 0);
            // An empty slice would leave the size unchanged and the loop would never end.
            if (bytes.size() == before)
                return fail("database: an image's bytes ended before their length");
        }
        return std::optional<std::string>(std::move(bytes));
    }

    // Removing bytes that are not there succeeds, so a removal can be repeated.
    Status remove(std::string_view id) override
    {
        if (!is_random_id(id))
            return fail("refused a malformed image identifier");
        auto c = m_pool->take();
        if (!c)
            return fail(c.error());
        return run(c->get(), "DELETE FROM image_blobs WHERE id = $1", {id});
    }

    // Bytes without an image record. A blob stored through put() has no record until one is added,
    // so `written_before` lets a caller leave recent ones out; 0 means no age limit. The bound is
    // compared with stored_at, which came from the clock of the server that wrote the blob.
    Result<std::vector<std::string>> orphan_candidates(std::int64_t written_before) override
    {
        auto c = m_pool->take();
        if (!c)
            return fail(c.error());
        Rows rows = query(c->get(),
                          "SELECT b.id FROM image_blobs b WHERE ($1::bigint = 0 OR b.stored_at < $1::bigint) "
                          "AND NOT EXISTS (SELECT 1 FROM images i WHERE i.id = b.id)",
                          {written_before});
        if (!rows.ok())
            return fail(rows.error());
        std::vector<std::string> out;
        for (int i = 0; i < rows.count(); ++i)
            out.push_back(rows.text(i, 0));
        return out;
    }

private:
    std::shared_ptr<PgPool> m_pool;
};

} // namespace

// Connects once right away, so a wrong address or an unreachable server shows here and not at the
// first request. `connections` is the pool's upper bound; the others are opened when needed.
Result<std::unique_ptr<PostgresStore>> PostgresStore::open(const std::string& url, int connections)
{
    auto pool = std::make_shared<PgPool>(url, connections);
    {
        // The inner block ends this lease before the store is built, and the connection goes back
        // to the pool for the first request.
        auto c = pool->take();
        if (!c)
            return fail(c.error());
        // Messages about tables that already exist are not worth a log line.
        PQclear(PQexec(c->get(), "SET client_min_messages = warning"));
        // If a statement fails, the rest of the script is skipped and the transaction stays open;
        // the lease's return rolls it back, so the tables are never half prepared.
        if (auto status = run_plain(c->get(), schema); !status)
            return fail("cannot prepare the database: " + status.error());
    }
    return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(pool)));
}

PostgresStore::~PostgresStore() = default;

std::unique_ptr<BlobStore> PostgresStore::blobs()
{
    return std::make_unique<PgBlobs>(m_pool);
}

// Declares the lease `c` in the calling method's scope, so the connection is held until that
// method returns, or returns the failure at once. Store methods should not call each other after
// it, as the inner one would wait for a second connection and work outside the first one's
// transaction.
#define TAKE(c)                                                                                                        \
    auto c = m_pool->take();                                                                                           \
    if (!c)                                                                                                            \
        return fail(c.error());

// One row per client: the first visit inserts it with the table's default of 1 connect, later ones
// replace the version, token and last_seen and add 1. first_seen keeps the time of the first
// visit.
Status PostgresStore::record_connect(const ClientVisit& v)
{
    TAKE(c);
    return run(c->get(),
               "INSERT INTO clients (uuid, version_key, token_digest, first_seen, last_seen) "
               "VALUES ($1, $2, $3, $4::bigint, $4::bigint) "
               "ON CONFLICT (uuid) DO UPDATE SET version_key = excluded.version_key, "
               "token_digest = excluded.token_digest, last_seen = excluded.last_seen, "
               "connects = clients.connects + 1",
               {v.uuid, v.version_key, v.token_digest, v.at});
}

Result<bool> PostgresStore::client_known(std::string_view uuid)
{
    TAKE(c);
    return finds_a_row(c->get(), "SELECT 1 FROM clients WHERE uuid = $1", {uuid});
}

// Allowing a client again changes nothing and keeps the original allowed_at.
Status PostgresStore::allow_client(std::string_view uuid, std::int64_t at)
{
    TAKE(c);
    return run(c->get(),
               "INSERT INTO allowed_clients (uuid, allowed_at) VALUES ($1, $2::bigint) ON CONFLICT DO NOTHING",
               {uuid, at});
}

Result<bool> PostgresStore::client_allowed(std::string_view uuid)
{
    TAKE(c);
    return finds_a_row(c->get(), "SELECT 1 FROM allowed_clients WHERE uuid = $1", {uuid});
}

// Adds the record without looking at any quota and without storing bytes. The single statement
// also raises the stored total, so no explicit transaction is needed.
Status PostgresStore::add_image(const ImageRecord& image)
{
    TAKE(c);
    return add_image_on(c->get(), image);
}

// The record comes back with an empty upload_key, which this query does not select.
Result<std::optional<ImageRecord>> PostgresStore::find_image(std::string_view id)
{
    TAKE(c);
    const std::string sql = std::string("SELECT ") + image_columns + " FROM images WHERE id = $1";
    Rows rows = query(c->get(), sql.c_str(), {id});
    if (!rows.ok())
        return fail(rows.error());
    if (rows.count() == 0)
        return std::optional<ImageRecord>();
    return std::optional<ImageRecord>(image_of(rows, 0));
}

// The unique index on owner and key means there is one match at most. An empty key finds nothing,
// because such images are stored with NULL, which equals no value.
Result<std::optional<ImageRecord>> PostgresStore::find_upload(std::string_view owner_uuid, std::string_view upload_key)
{
    TAKE(c);
    const std::string sql
        = std::string("SELECT ") + image_columns + ", upload_key FROM images WHERE owner_uuid = $1 AND upload_key = $2";
    Rows rows = query(c->get(), sql.c_str(), {owner_uuid, upload_key});
    if (!rows.ok())
        return fail(rows.error());
    if (rows.count() == 0)
        return std::optional<ImageRecord>();
    ImageRecord record = image_of(rows, 0);
    // Column 8 is the upload_key that the query appends after the eight of image_columns.
    record.upload_key = rows.text(0, 8);
    return std::optional<ImageRecord>(std::move(record));
}

// Returns whether a record was really deleted. The total is lowered by what the DELETE returned,
// so an unknown identifier subtracts 0 and gives false, and a second removal cannot lower it
// twice. The image bytes in image_blobs are not touched.
Result<bool> PostgresStore::remove_image(std::string_view id)
{
    TAKE(c);
    Rows rows = query(c->get(),
                      "WITH gone AS (DELETE FROM images WHERE id = $1 RETURNING size) "
                      "UPDATE stored_total SET images = images - (SELECT count(*) FROM gone), "
                      "bytes = bytes - (SELECT COALESCE(sum(size), 0) FROM gone) "
                      "RETURNING (SELECT count(*) FROM gone)",
                      {id});
    if (!rows.ok())
        return fail(rows.error());
    return rows.count() > 0 && rows.integer(0, 0) > 0;
}

// Includes `since` and excludes `before`, so adjoining periods do not overlap. An empty owner or a
// `before` of 0 switches that condition off. The identifier breaks ties between images of the same
// second, which keeps the order stable.
Result<std::vector<ImageRecord>> PostgresStore::list_images(const ImageFilter& f)
{
    TAKE(c);
    const std::string sql
        = std::string("SELECT ") + image_columns + " FROM images" + filter_clause + " ORDER BY created_at, id";
    Rows rows = query(c->get(), sql.c_str(), {f.owner_uuid, f.since, f.before});
    if (!rows.ok())
        return fail(rows.error());
    std::vector<ImageRecord> out;
    for (int i = 0; i < rows.count(); ++i)
        out.push_back(image_of(rows, i));
    return out;
}

// Counted from the images themselves, since stored_total knows nothing of owners or dates. With no
// match sum() is NULL, which COALESCE turns into 0.
Result<Usage> PostgresStore::usage(const ImageFilter& f)
{
    TAKE(c);
    const std::string sql = std::string("SELECT count(*), COALESCE(sum(size), 0) FROM images") + filter_clause;
    Rows rows = query(c->get(), sql.c_str(), {f.owner_uuid, f.since, f.before});
    if (!rows.ok())
        return fail(rows.error());
    return Usage {rows.integer(0, 0), rows.integer(0, 1)};
}

// The database assigns the identifier, which is returned; one already set in `s` is not used.
Result<std::int64_t> PostgresStore::add_suggestion(const Suggestion& s)
{
    TAKE(c);
    Rows rows = query(c->get(),
                      "INSERT INTO suggestions (name, email, subject, message, created_at) "
                      "VALUES ($1, $2, $3, $4, $5::bigint) RETURNING id",
                      {s.name, s.email, s.subject, s.message, s.created_at});
    if (!rows.ok())
        return fail(rows.error());
    return rows.integer(0, 0);
}

Result<std::vector<Suggestion>> PostgresStore::suggestions()
{
    TAKE(c);
    Rows rows
        = query(c->get(), "SELECT id, name, email, subject, message, created_at FROM suggestions ORDER BY id", {});
    if (!rows.ok())
        return fail(rows.error());
    std::vector<Suggestion> out;
    // Filled in by position: the selected columns and the members of Suggestion must stay in the
    // same order.
    for (int i = 0; i < rows.count(); ++i)
        out.push_back({rows.integer(i, 0), rows.text(i, 1), rows.text(i, 2), rows.text(i, 3), rows.text(i, 4),
                       rows.integer(i, 5)});
    return out;
}

// Tries the insert and lets the unique index decide, rather than looking first: of two
// simultaneous requests for "Admin" and "admin" one is created and the other gets name_taken. The
// hash is stored as given, so it must already be a hash.
Result<AddUser> PostgresStore::add_user(std::string_view username, std::string_view password_hash, std::int64_t at)
{
    TAKE(c);
    Rows rows = query(c->get(), "INSERT INTO users (username, password_hash, created_at) VALUES ($1, $2, $3::bigint)",
                      {username, password_hash, at});
    if (rows.ok())
        return AddUser::created;
    if (rows.state() == "23505")
        return AddUser::name_taken; // unique_violation
    return fail(rows.error());
}

// Matches whatever the case, with the same lower() expression as the unique index, so one row at
// most is found. The returned name is spelled as it was registered.
Result<std::optional<UserRecord>> PostgresStore::find_user(std::string_view username)
{
    TAKE(c);
    Rows rows = query(c->get(), "SELECT id, username, password_hash FROM users WHERE lower(username) = lower($1)",
                      {username});
    if (!rows.ok())
        return fail(rows.error());
    if (rows.count() == 0)
        return std::optional<UserRecord>();
    return std::optional<UserRecord>(UserRecord {rows.integer(0, 0), rows.text(0, 1), rows.text(0, 2)});
}

// The user must exist, as the table refers to users(id). The cleanup uses the new session's
// created_at as the present time and is a statement of its own, so it stands even if the insert
// then fails.
Status PostgresStore::add_session(const SessionRecord& s)
{
    TAKE(c);
    // Expired sessions go when new ones come, so the table stays small.
    if (auto status = run(c->get(), "DELETE FROM sessions WHERE expires_at < $1::bigint", {s.created_at}); !status)
        return status;
    return run(c->get(), "INSERT INTO sessions (token_digest, user_id, expires_at) VALUES ($1, $2::bigint, $3::bigint)",
               {s.token_digest, s.user_id, s.expires_at});
}

Status PostgresStore::remove_session(std::string_view token_digest)
{
    TAKE(c);
    return run(c->get(), "DELETE FROM sessions WHERE token_digest = $1", {token_digest});
}

// A check without a lock: another upload may take the room right after it. add_image_within
// repeats the same judgement under the lock, and that one decides.
Result<Admission> PostgresStore::check_upload(std::string_view owner, std::int64_t bytes, const UploadQuota& quota)
{
    TAKE(c);
    Rows figures = query(c->get(), quota_figures, {owner});
    if (!figures.ok())
        return fail(figures.error());
    return judge(figures, bytes, quota);
}

// Stores record and, if given, bytes in one transaction, provided the quota allows it. A refusal
// is a normal result naming the limit; an error means the database failed. On each error return
// below the transaction is left open, and the pool rolls it back, bytes included, when the lease
// ends.
Result<Admission> PostgresStore::add_image_within(const ImageRecord& image, const UploadQuota& quota,
                                                  std::optional<std::string_view> bytes)
{
    TAKE(c);
    // Every step must use this one connection, because the transaction and its row lock belong to
    // it.
    PGconn* conn = c->get();
    if (auto status = run_plain(conn, "BEGIN"); !status)
        return fail(status.error());
    // The bytes first, before any lock: writing them is the slow part, and
    // other servers' uploads need not wait for it.
    if (bytes) {
        if (auto status = insert_blob(conn, image.id, *bytes); !status)
            return fail(status.error());
    }
    // The total's one row stays locked until the commit: every server's
    // uploads pass here one at a time, so two cannot both take the last room.
    if (auto status = run(conn, "SELECT 1 FROM stored_total FOR UPDATE"); !status)
        return fail(status.error());
    // Read after the lock is held. Read earlier, the figures could miss an upload that was
    // committed while this one waited.
    Rows figures = query(conn, quota_figures, {image.owner_uuid});
    if (!figures.ok())
        return fail(figures.error());
    const Admission admission = judge(figures, image.size, quota);
    if (admission != Admission::admitted) {
        // Undoes the bytes written above and releases the lock for the next upload.
        if (auto status = run_plain(conn, "ROLLBACK"); !status)
            return fail(status.error());
        return admission;
    }
    if (auto status = add_image_on(conn, image); !status)
        return fail(status.error());
    // Makes bytes, record and new total visible together and lets the next waiting upload proceed.
    if (auto status = run_plain(conn, "COMMIT"); !status)
        return fail(status.error());
    return Admission::admitted;
}

// Seconds until another attempt is allowed, 0 meaning now. The query takes the newest `limit`
// attempts inside the window, so min(at) is the one that has to expire before the count drops
// below the limit. All times come from the database's clock, so servers with differing clocks
// agree. This only reads; add_attempt does the recording.
Result<std::int64_t> PostgresStore::attempt_wait(std::string_view kind, std::string_view key, int limit,
                                                 std::int64_t window_seconds)
{
    TAKE(c);
    Rows rows
        = query(c->get(),
                "SELECT count(*), COALESCE(min(at), 0), extract(epoch FROM clock_timestamp())::double precision "
                "FROM (SELECT at FROM attempts WHERE kind = $1 AND key = $2 "
                "AND at > extract(epoch FROM clock_timestamp()) - $3::bigint ORDER BY at DESC LIMIT $4::bigint) r",
                {kind, key, window_seconds, std::int64_t {limit}});
    if (!rows.ok())
        return fail(rows.error());
    if (rows.integer(0, 0) < limit)
        return std::int64_t {0};
    // With a limit of 5, a window of 900 seconds and the fifth newest attempt made 200 seconds
    // ago, it expires in 700 seconds, which is the answer.
    const double free_at = rows.real(0, 1) + static_cast<double>(window_seconds);
    const auto wait = static_cast<std::int64_t>(std::ceil(free_at - rows.real(0, 2)));
    // At least 1, because 0 would tell the caller to go ahead although the limit was reached when
    // the rows were counted.
    return wait < 1 ? std::int64_t {1} : wait;
}

// Records one attempt and tidies up afterwards. `window_seconds` should be the longest window in
// which this kind and key are counted, since older attempts are deleted here.
Status PostgresStore::add_attempt(std::string_view kind, std::string_view key, std::int64_t window_seconds)
{
    TAKE(c);
    if (auto status
        = run(c->get(), "INSERT INTO attempts (kind, key, at) VALUES ($1, $2, extract(epoch FROM clock_timestamp()))",
              {kind, key});
        !status)
        return status;
    // This key's attempts that left the window go now; now and then, those
    // of keys that never came back (no window is longer than a week).
    if (auto status = run(c->get(),
                          "DELETE FROM attempts WHERE kind = $1 AND key = $2 "
                          "AND at <= extract(epoch FROM clock_timestamp()) - $3::bigint",
                          {kind, key, window_seconds});
        !status)
        return status;
    // Every thousandth attempt added through this store also sweeps all keys. Eight days is a day
    // more than the longest window, so nothing that still counts is lost.
    if (++m_attempts_added % 1000 == 0)
        return run(c->get(), "DELETE FROM attempts WHERE at < extract(epoch FROM clock_timestamp()) - 8 * 86400");
    return {};
}

// Forgets all attempts of this key, so its count starts again from zero; other kinds with the same
// key are kept.
Status PostgresStore::clear_attempts(std::string_view kind, std::string_view key)
{
    TAKE(c);
    return run(c->get(), "DELETE FROM attempts WHERE kind = $1 AND key = $2", {kind, key});
}

#undef TAKE

} // namespace share
