#include "upload_admission.hpp"

#include "client_address.hpp"
#include "http_helpers.hpp"
#include "rate_limiter.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace share {

namespace {

using Verdict = UploadDecision::Verdict;

UploadDecision refused(Verdict verdict, std::string message, std::chrono::seconds retry_after = {})
{
    return UploadDecision {verdict, std::move(message), retry_after, {}};
}

UploadDecision unavailable(std::string message, std::string error)
{
    return UploadDecision {Verdict::unavailable, std::move(message), {}, std::move(error)};
}

} // namespace

UploadDecision failed_to_store(const std::string& message, const std::string& error)
{
    // Asking again soon cannot help: the client learns that the disk is full.
    if (is_out_of_room(error))
        return UploadDecision {Verdict::no_room, "the server's disk is too full to store this image", {}, error};
    return unavailable(message, error);
}

namespace {

// The store's judgement of the quota, with the bounds it was held to.
UploadDecision judged(Admission admission, const UploadQuota& quota)
{
    // A client over its day may try again in an hour, when some of it has passed.
    constexpr std::chrono::seconds day_retry = std::chrono::hours(1);
    switch (admission) {
    case Admission::admitted:
        break;
    case Admission::storage_full:
        return refused(Verdict::storage_full, "the server's storage is full");
    case Admission::daily_count:
        return refused(Verdict::daily_count,
                       "this client has reached its " + std::to_string(quota.daily_uploads) + " uploads for the day",
                       day_retry);
    case Admission::daily_bytes:
        return refused(Verdict::daily_bytes,
                       "this client has reached its " + std::to_string(quota.daily_upload_bytes)
                           + " bytes of uploads for the day",
                       day_retry);
    }
    return {};
}

// Uploads per minute per client, and ten times that per address: an
// address may carry many clients (an office, a proxy without the trusted
// setting).
class UploadRates {
public:
    explicit UploadRates(int per_minute)
        : m_by_client("upload-client", per_minute, std::chrono::minutes(1)),
          m_by_address("upload-address", per_minute * 10, std::chrono::minutes(1))
    {}

    void share(SharedLimits* shared, const std::function<void(const std::string&)>& log)
    {
        m_by_client.share(shared, log);
        m_by_address.share(shared, log);
    }

    void set(int per_minute)
    {
        m_by_client.set_limit(per_minute, std::chrono::minutes(1));
        m_by_address.set_limit(per_minute * 10, std::chrono::minutes(1));
    }

    UploadDecision pace(const std::string& client, const std::string& address)
    {
        const auto now = AttemptLimiter::Clock::now();
        const std::string address_key = "address:" + limit_key(address);
        const auto wait = std::max(m_by_client.wait_for(client, now), m_by_address.wait_for(address_key, now));
        if (wait.count() > 0)
            return refused(Verdict::too_fast, "too many uploads; try again in " + retry_text(wait), wait);
        m_by_client.add(client, now);
        m_by_address.add(address_key, now);
        return {};
    }

private:
    RateLimit m_by_client;
    RateLimit m_by_address;
};

// What both kinds share: the rates, and the quota a reload may change,
// guarded by the mutex that each kind also uses for its own counts.
class PacedAdmission : public UploadAdmission {
public:
    explicit PacedAdmission(const UploadLimits& limits) : m_rates(limits.per_minute), m_quota(limits.quota) {}

    void set_limits(const UploadLimits& limits) override
    {
        m_rates.set(limits.per_minute);
        std::lock_guard lock(m_mutex);
        m_quota = limits.quota;
    }

    UploadDecision pace(const std::string& client, const std::string& address) override
    {
        return m_rates.pace(client, address);
    }

protected:
    UploadRates m_rates;
    std::mutex m_mutex;
    UploadQuota m_quota;
};

// What is stored, per client over the last day and in total, counted here
// and read again from the records now and then (the operator's commands
// change them from outside): asking the database on every upload would
// queue each upload behind the others' commits. Uploads admitted but not
// yet recorded are reserved, so that concurrent uploads cannot together
// pass a quota that each alone fits.
class InMemoryAdmission final : public PacedAdmission {
public:
    InMemoryAdmission(RecordStore& records, BlobStore& blobs, const UploadLimits& limits)
        : PacedAdmission(limits), m_records(records), m_blobs(blobs)
    {}

    UploadDecision reserve(const std::string& client, std::int64_t bytes) override
    {
        constexpr auto reread_after = std::chrono::seconds(30);
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        if (!m_stored_known || now - m_stored_read_at > reread_after) {
            auto total = m_records.usage(ImageFilter {});
            if (!total)
                return unavailable("the server cannot read its records right now", total.error());
            m_stored = *total;
            m_stored_read_at = now;
            m_stored_known = true;
        }
        // Stale tallies go, so that the map stays as small as the active clients.
        if (m_tallies.size() > 10000) {
            for (auto it = m_tallies.begin(); it != m_tallies.end();)
                it = it->second.pending.count == 0 && now - it->second.read_at > reread_after ? m_tallies.erase(it)
                                                                                              : std::next(it);
        }
        Tally& tally = m_tallies[client];
        if (tally.read_at == std::chrono::steady_clock::time_point {} || now - tally.read_at > reread_after) {
            ImageFilter mine;
            mine.owner_uuid = client;
            // Records stamped ahead of the clock (by a clock set back
            // since) are not of the last 24 hours; five minutes are allowed,
            // as for servers that share a database.
            const std::int64_t now_s = now_seconds();
            mine.since = now_s - 24 * 3600;
            mine.before = now_s + 300 + 1;
            auto day = m_records.usage(mine);
            if (!day)
                return unavailable("the server cannot read its records right now", day.error());
            tally.day = *day;
            tally.read_at = now;
        }
        Admission why = Admission::admitted;
        if (m_stored.bytes + m_pending_total.bytes + bytes > m_quota.max_storage_bytes)
            why = Admission::storage_full;
        else if (tally.day.count + tally.pending.count + 1 > m_quota.daily_uploads)
            why = Admission::daily_count;
        else if (tally.day.bytes + tally.pending.bytes + bytes > m_quota.daily_upload_bytes)
            why = Admission::daily_bytes;
        if (why != Admission::admitted)
            return judged(why, m_quota);
        ++tally.pending.count;
        tally.pending.bytes += bytes;
        ++m_pending_total.count;
        m_pending_total.bytes += bytes;
        return {};
    }

    UploadDecision store(const ImageRecord& record, std::string_view bytes) override
    {
        // The file first, then the record: a record never points at missing bytes.
        if (auto status = m_blobs.put(record.id, bytes); !status)
            return failed_to_store("the server cannot store images right now", status.error());
        if (auto status = m_records.add_image(record); !status) {
            (void)m_blobs.remove(record.id);
            return failed_to_store("the server cannot store records right now", status.error());
        }
        return {};
    }

    void release(const std::string& client, std::int64_t bytes, bool stored) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_tallies.find(client);
        if (it != m_tallies.end()) {
            --it->second.pending.count;
            it->second.pending.bytes -= bytes;
            if (stored) {
                ++it->second.day.count;
                it->second.day.bytes += bytes;
            }
        }
        --m_pending_total.count;
        m_pending_total.bytes -= bytes;
        if (stored) {
            ++m_stored.count;
            m_stored.bytes += bytes;
        }
    }

    void deleted(std::int64_t bytes) override
    {
        std::lock_guard lock(m_mutex);
        --m_stored.count;
        m_stored.bytes -= bytes;
    }

    void recount() override
    {
        std::lock_guard lock(m_mutex);
        m_stored_known = false;
    }

private:
    struct Tally {
        Usage day;     // recorded, the last 24 hours
        Usage pending; // admitted, not yet recorded
        std::chrono::steady_clock::time_point read_at;
    };

    RecordStore& m_records;
    BlobStore& m_blobs;
    std::map<std::string, Tally> m_tallies;
    Usage m_stored;
    Usage m_pending_total;
    std::chrono::steady_clock::time_point m_stored_read_at;
    bool m_stored_known = false;
};

// Every server's uploads count: the database is asked before the bytes are
// stored, and asked again, under its lock, when the image is recorded.
class SharedDatabaseAdmission final : public PacedAdmission {
public:
    SharedDatabaseAdmission(SharedLimits& shared, BlobStore& blobs, const UploadLimits& limits,
                            const std::function<void(const std::string&)>& log)
        : PacedAdmission(limits), m_shared(shared), m_blobs(blobs)
    {
        m_rates.share(&shared, log);
    }

    UploadDecision reserve(const std::string& client, std::int64_t bytes) override
    {
        const UploadQuota q = quota();
        auto admission = m_shared.check_upload(client, bytes, q);
        if (!admission)
            return unavailable("the server cannot read its records right now", admission.error());
        return judged(*admission, q);
    }

    UploadDecision store(const ImageRecord& record, std::string_view bytes) override
    {
        // The file first, then the record: a record never points at missing
        // bytes. Bytes kept in the records' database go in with the record.
        const bool with_record = m_blobs.kept_with_records();
        if (!with_record) {
            if (auto status = m_blobs.put(record.id, bytes); !status)
                return failed_to_store("the server cannot store images right now", status.error());
        }
        const UploadQuota q = quota();
        auto admission
            = m_shared.add_image_within(record, q, with_record ? std::optional<std::string_view>(bytes) : std::nullopt);
        if (!admission || *admission != Admission::admitted) {
            if (!with_record)
                (void)m_blobs.remove(record.id);
            if (!admission)
                return failed_to_store("the server cannot store records right now", admission.error());
            return judged(*admission, q);
        }
        return {};
    }

    // Nothing is counted here.
    void release(const std::string&, std::int64_t, bool) override {}
    void deleted(std::int64_t) override {}
    void recount() override {}

private:
    UploadQuota quota()
    {
        std::lock_guard lock(m_mutex);
        return m_quota;
    }

    SharedLimits& m_shared;
    BlobStore& m_blobs;
};

} // namespace

std::unique_ptr<UploadAdmission> in_memory_admission(RecordStore& records, BlobStore& blobs, const UploadLimits& limits)
{
    return std::make_unique<InMemoryAdmission>(records, blobs, limits);
}

std::unique_ptr<UploadAdmission> shared_database_admission(SharedLimits& shared, BlobStore& blobs,
                                                           const UploadLimits& limits,
                                                           std::function<void(const std::string&)> log)
{
    return std::make_unique<SharedDatabaseAdmission>(shared, blobs, limits, log);
}

} // namespace share
