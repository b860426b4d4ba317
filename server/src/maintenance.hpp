#pragma once
// Removing images as a whole (record and file), for the operator commands,
// retention and the start-up clean-up; and whether the clock may be trusted
// to remove them by age.

#include "store.hpp"

#include <cstdint>
#include <string>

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

// Deleting by age trusts the clock, so a clock set days ahead would delete
// every image at once, and one set back would stamp new images behind old
// ones. Before it deletes by age the server compares its clock with the
// image records and with the last time it found the clock sound; a
// difference of more than this stops the deleting until an operator
// confirms the clock.
inline constexpr std::int64_t clock_margin_seconds = 24 * 3600;

// What the server keeps of time in its data folder (the file `clock`).
struct ClockMarks {
    // The last time the server found its clock sound; 0: never recorded.
    std::int64_t seen = 0;
    // Records up to this time were accepted by the operator although they
    // lay ahead of the clock then.
    std::int64_t accepted_until = 0;
};

// What the records tell of time, for judge_clock.
struct RecordTimes {
    // The newest image record beyond the margin ahead of the clock and after
    // what the operator accepted; 0: none.
    std::int64_t newest_ahead = 0;
    // Whether there are records, and whether any is from the last margin
    // (or later); only asked for when nothing was recorded before.
    bool any = false;
    bool any_recent = false;
};

// Why the clock cannot be trusted now to delete by age; empty when it can.
std::string judge_clock(std::int64_t now, const ClockMarks& marks, const RecordTimes& times);
// The same, asking the records.
Result<std::string> clock_doubt(RecordStore& records, std::int64_t now, const ClockMarks& marks);

// The same, with the marks kept in a data folder.
Result<std::string> clock_doubt_in(RecordStore& records, const std::string& data_dir, std::int64_t now);

// The marks in a data folder; zeros when none were written yet.
Result<ClockMarks> read_clock_marks(const std::string& data_dir);
Status write_clock_marks(const std::string& data_dir, const ClockMarks& marks);

// The operator's word that the clock is right at `now`: it becomes the time
// last seen, and records ahead of it are accepted as they are.
Result<ClockMarks> confirm_clock(RecordStore& records, const std::string& data_dir, std::int64_t now);

} // namespace share
