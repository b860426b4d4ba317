#pragma once
// Where the server keeps what it is given. Records (clients, image entries,
// suggestions, accounts, sessions) and image bytes sit behind two interfaces
// so that a shared database and shared file storage can replace the
// embedded SQLite file and data folder when several instances run behind a
// load balancer.

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace share {

// A failure for want of disk space (ENOSPC, SQLITE_FULL, PostgreSQL's
// disk_full) starts with this text, so that callers can tell it from any
// other: an upload then answers 507 instead of 503, which would invite a
// retry that cannot help, and a delete makes room before it writes.
inline constexpr std::string_view out_of_room_prefix = "out of disk space: ";

inline Failure out_of_room(const std::string& detail)
{
    return fail(std::string(out_of_room_prefix) + detail);
}

inline bool is_out_of_room(const std::string& error)
{
    return error.rfind(out_of_room_prefix, 0) == 0;
}

struct ClientVisit {
    std::string uuid;
    std::string version_key;
    std::string token_digest;
    std::int64_t at = 0; // seconds since the epoch
};

struct ImageRecord {
    std::string id;            // 32 lower-case hex digits
    std::string delete_digest; // digest of the delete key
    std::string owner_uuid;
    std::int64_t size = 0;
    std::string sha256;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t created_at = 0;
    // The digest of the client's idempotency key for this upload; empty when
    // it sent none. Unique per owner.
    std::string upload_key;
};

struct Suggestion {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    std::string subject;
    std::string message;
    std::int64_t created_at = 0;
};

struct UserRecord {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash; // Argon2id encoded string
};

struct SessionRecord {
    std::string token_digest;
    std::int64_t user_id = 0;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};

enum class AddUser { created, name_taken };

// What a client (or everyone) has stored.
struct Usage {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
};

// Which image entries a listing covers; empty or zero means any.
struct ImageFilter {
    std::string owner_uuid;
    std::int64_t since = 0;  // created at or after
    std::int64_t before = 0; // created before
};

// What an upload may add: the bounds of --max-storage-bytes,
// --daily-uploads and --daily-upload-bytes.
struct UploadQuota {
    std::int64_t max_storage_bytes = 0;
    std::int64_t daily_uploads = 0;
    std::int64_t daily_upload_bytes = 0;
};

enum class Admission { admitted, storage_full, daily_count, daily_bytes };

// Limits kept in the records themselves, for stores that several servers
// write at once: each server alone cannot see the others' uploads and
// attempts. Times are the store's own clock, so servers on hosts whose
// clocks differ still count the same windows.
class SharedLimits {
public:
    virtual ~SharedLimits() = default;
    // Whether an upload of `bytes` fits now, to refuse it before its bytes
    // are stored. Concurrent uploads are settled by add_image_within.
    virtual Result<Admission> check_upload(std::string_view owner, std::int64_t bytes, const UploadQuota& quota) = 0;
    // Records the image only if it still fits the quota, as one step with
    // respect to every other server's uploads. With `bytes`, the image's
    // bytes go into the records in the same transaction (for a blob store
    // that keeps them with the records), so that no crash can leave bytes
    // without a record or a record without bytes.
    virtual Result<Admission> add_image_within(const ImageRecord& image, const UploadQuota& quota,
                                               std::optional<std::string_view> bytes)
        = 0;
    // Attempts in a sliding window, by kind (what is limited) and key (who):
    // seconds until another is allowed, 0 when it is allowed now.
    virtual Result<std::int64_t> attempt_wait(std::string_view kind, std::string_view key, int limit,
                                              std::int64_t window_seconds)
        = 0;
    virtual Status add_attempt(std::string_view kind, std::string_view key, std::int64_t window_seconds) = 0;
    virtual Status clear_attempts(std::string_view kind, std::string_view key) = 0;
};

class RecordStore {
public:
    virtual ~RecordStore() = default;
    // None when one server owns the records: it keeps its limits in memory.
    virtual SharedLimits* shared_limits() { return nullptr; }
    // The folder on this machine whose file system holds the records; empty
    // when they are kept elsewhere (a database server).
    virtual std::string local_folder() const { return {}; }

    virtual Status record_connect(const ClientVisit& visit) = 0;
    // True once the identifier has connected.
    virtual Result<bool> client_known(std::string_view uuid) = 0;
    // Identifiers that the operator lets connect when only invited clients may.
    virtual Status allow_client(std::string_view uuid, std::int64_t at) = 0;
    virtual Result<bool> client_allowed(std::string_view uuid) = 0;

    virtual Status add_image(const ImageRecord& image) = 0;
    virtual Result<std::optional<ImageRecord>> find_image(std::string_view id) = 0;
    // The owner's image stored under the digest of an idempotency key.
    virtual Result<std::optional<ImageRecord>> find_upload(std::string_view owner_uuid, std::string_view upload_key)
        = 0;
    // True when an entry was removed.
    virtual Result<bool> remove_image(std::string_view id) = 0;
    // Oldest first.
    virtual Result<std::vector<ImageRecord>> list_images(const ImageFilter& filter) = 0;
    virtual Result<Usage> usage(const ImageFilter& filter) = 0;

    virtual Result<std::int64_t> add_suggestion(const Suggestion& suggestion) = 0;
    virtual Result<std::vector<Suggestion>> suggestions() = 0;

    // User names compare without regard to ASCII case.
    virtual Result<AddUser> add_user(std::string_view username, std::string_view password_hash, std::int64_t at) = 0;
    virtual Result<std::optional<UserRecord>> find_user(std::string_view username) = 0;

    virtual Status add_session(const SessionRecord& session) = 0;
    virtual Status remove_session(std::string_view token_digest) = 0;
};

class BlobStore {
public:
    virtual ~BlobStore() = default;
    // Durable once it returns: the bytes are on disk under their final name.
    virtual Status put(std::string_view id, std::string_view bytes) = 0;
    // None when no such blob exists.
    virtual Result<std::optional<std::string>> get(std::string_view id) = 0;
    virtual Status remove(std::string_view id) = 0;
    // Identifiers written before `written_before` (seconds since the epoch;
    // 0: any time) that may have lost their record: every one, or fewer
    // when the store can tell. Callers check each against the records.
    virtual Result<std::vector<std::string>> orphan_candidates(std::int64_t written_before) = 0;
    // True when the bytes live in the records' own database, written by
    // SharedLimits::add_image_within together with the record.
    virtual bool kept_with_records() const { return false; }
    // The folder on this machine whose file system holds the bytes; empty
    // when they are kept elsewhere.
    virtual std::string local_folder() const { return {}; }
};

} // namespace share
