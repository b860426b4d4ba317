#pragma once
// Removing images as a whole (record and file), for the operator commands,
// retention and the start-up clean-up.

#include "store.hpp"

namespace share {

// Removes an image's record; true when there was one. When the disk is too
// full for the records to change and the image's file shares their file
// system, the file goes first to make room and the record after it: for a
// moment, or until the delete is tried again if even that room is too
// little, the record names bytes that are gone, and the image's link
// answers 404. Callers remove the file after, as usual.
Result<bool> remove_image_record(RecordStore& records, BlobStore& blobs, std::string_view id);

// Deletes every image the filter covers, the record before the file, so that
// an interruption leaves at worst a file without a record (which start-up
// removes), never a link to missing bytes (but on a full disk, see
// remove_image_record). Returns how many were deleted.
Result<std::int64_t> delete_images(RecordStore& records, BlobStore& blobs, const ImageFilter& filter);

// Removes image files that have no record (left by a crash between writing
// the file and the record), of those written before `written_before` (0:
// all). Returns how many.
Result<std::int64_t> remove_orphan_files(RecordStore& records, BlobStore& blobs, std::int64_t written_before);

} // namespace share
