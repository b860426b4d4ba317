#pragma once
// Whether an upload may go ahead: its client's and its address's rate, the
// client's uploads and bytes of the last 24 hours, and the storage cap. A
// server alone counts what is stored in memory, reading its records again
// now and then; servers that share a PostgreSQL database ask the database,
// so that every server's uploads count. The server picks one at start.

#include "store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace share {

// What admission says about an upload. A refusal carries what its answer
// says; the HTTP side only picks the status.
struct UploadDecision {
    enum class Verdict {
        admitted,
        too_fast,     // the client's or its address's rate is spent
        daily_count,  // the client's uploads of the day
        daily_bytes,  // the client's bytes of the day
        storage_full, // every client's images together
        no_room,      // the disk of the images or the records: its reserve, or no space at all
        unavailable,  // the records or the image store failed
    };
    Verdict verdict = Verdict::admitted;
    std::string message;                  // the refusal's text
    std::chrono::seconds retry_after {0}; // when the client may try again; 0: not said
    std::string error;                    // unavailable, no_room: what failed, for the log

    bool admitted() const { return verdict == Verdict::admitted; }
};

// The bounds an upload is held to; a reload may change them.
struct UploadLimits {
    int per_minute = 0; // per client; ten times that per address
    UploadQuota quota;
};

// The steps of an upload, in order: pace() before the body is read,
// reserve() once the image is checked, store() to keep it, and release()
// whenever a reserved upload ends, stored or not.
class UploadAdmission {
public:
    virtual ~UploadAdmission() = default;

    // Applies from the next upload on.
    virtual void set_limits(const UploadLimits& limits) = 0;
    // Counts an attempt from `client` at `address` (the client's address)
    // unless either's rate is spent.
    virtual UploadDecision pace(const std::string& client, const std::string& address) = 0;
    // Whether `bytes` more fit the client's day and the storage cap. An
    // admitted upload may hold its room until release().
    virtual UploadDecision reserve(const std::string& client, std::int64_t bytes) = 0;
    // Keeps an admitted image: its bytes, and its record if it still fits.
    // Refused or failed, nothing of it is left.
    virtual UploadDecision store(const ImageRecord& record, std::string_view bytes) = 0;
    // `stored`: the upload was recorded, and now counts as stored.
    virtual void release(const std::string& client, std::int64_t bytes, bool stored) = 0;
    // An image of `bytes` was deleted through its link.
    virtual void deleted(std::int64_t bytes) = 0;
    // The records may have changed elsewhere (retention, the operator):
    // what is stored is read again at the next upload.
    virtual void recount() = 0;
};

// What a failure to store an upload (`error`, from a store or the disk
// check) means for the client: no room when the disk is full, else the
// server is unavailable, which `message` says.
UploadDecision failed_to_store(const std::string& message, const std::string& error);

// One server alone: counted here, between readings of `records`.
std::unique_ptr<UploadAdmission> in_memory_admission(RecordStore& records, BlobStore& blobs,
                                                     const UploadLimits& limits);

// Servers sharing one database: every figure is the database's. The store's
// failures to count an attempt are logged with `log`, and the attempt allowed.
std::unique_ptr<UploadAdmission> shared_database_admission(SharedLimits& shared, BlobStore& blobs,
                                                           const UploadLimits& limits,
                                                           std::function<void(const std::string&)> log);

} // namespace share
