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

    LUMIVORA_RECORD_STORE_OVERRIDES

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
    std::atomic<unsigned> m_attempts_added{0};
};

// True for the URIs that name a PostgreSQL database.
bool is_postgres_url(const std::string& text);

} // namespace share
