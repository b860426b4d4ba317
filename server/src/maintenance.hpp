#pragma once
// Removing images as a whole (record and file), for the operator commands,
// retention and the start-up clean-up.

#include "store.hpp"

namespace share {

// Deletes every image the filter covers, the record before the file, so that
// an interruption leaves at worst a file without a record (which start-up
// removes), never a link to missing bytes. Returns how many were deleted.
Result<std::int64_t> delete_images(RecordStore& records, BlobStore& blobs, const ImageFilter& filter);

// Removes image files that have no record (left by a crash between writing
// the file and the record), of those written before `written_before` (0:
// all). Returns how many.
Result<std::int64_t> remove_orphan_files(RecordStore& records, BlobStore& blobs, std::int64_t written_before);

} // namespace share
