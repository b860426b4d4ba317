#pragma once
// Records, limits and, unless a shared folder holds them, image bytes in one
// PostgreSQL database, so that several servers behind a load balancer serve
// the same links and count the same quotas. Every query is parameterised.

#include "store.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace share {

class PgPool;

class PostgresStore final : public RecordStore, public SharedLimits {
public:
    // Connects (`url` is a libpq connection URI, postgresql://...) and brings
    // the schema up to date; servers starting together take turns at that.
    // At most `connections` are opened, as requests need them.
    static Result<std::unique_ptr<PostgresStore>> open(const std::string& url, int connections);
    ~PostgresStore() override;

    // Image bytes in the same database, as bytea.
    std::unique_ptr<BlobStore> blobs();

    SharedLimits* shared_limits() override { return this; }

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

    Result<Admission> check_upload(std::string_view owner, std::int64_t bytes, const UploadQuota& quota) override;
    Result<Admission> add_image_within(const ImageRecord& image, const UploadQuota& quota,
                                       std::optional<std::string_view> bytes) override;
    Result<std::int64_t> attempt_wait(std::string_view kind, std::string_view key, int limit,
                                      std::int64_t window_seconds) override;
    Status add_attempt(std::string_view kind, std::string_view key, std::int64_t window_seconds) override;
    Status clear_attempts(std::string_view kind, std::string_view key) override;

private:
    explicit PostgresStore(std::shared_ptr<PgPool> pool) : m_pool(std::move(pool)) {}
    std::shared_ptr<PgPool> m_pool;
    std::atomic<unsigned> m_attempts_added {0};
};

// True for the URIs that name a PostgreSQL database.
bool is_postgres_url(const std::string& text);

} // namespace share
