/*
 * Deletes images together with their files, sweeps up files that have no record, and decides
 * whether the clock is sound enough to delete by age. delete_images takes each record out through
 * remove_image_record and then removes the file. The clock check sets `now` against the marks file
 * in the data folder and the creation times in the record store: clock_doubt gathers these, and
 * judge_clock turns them into a sentence, empty when nothing is wrong. confirm_clock rewrites the
 * marks, and later checks measure from there.
 */
#include "maintenance.hpp"

#include "disk_room.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace share {

Result<bool> remove_image_record(RecordStore& records, BlobStore& blobs, std::string_view id)
{
    auto removed = records.remove_image(id);
    // Only a lack of room is worth the detour below; success and other errors go straight back.
    if (removed || !is_out_of_room(removed.error()))
        return removed;
    // Only the file's own file system gains the room it frees.
    const std::string records_folder = records.local_folder();
    const std::string files_folder = blobs.local_folder();
    if (records_folder.empty() || files_folder.empty() || !same_file_system(records_folder, files_folder))
        return removed;
    // If this fails the record is still in place, and the caller gets the file's error instead of
    // the full disk's.
    if (auto status = blobs.remove(id); !status)
        return fail(status.error());
    return records.remove_image(id);
}

Result<std::int64_t> delete_images(RecordStore& records, BlobStore& blobs, const ImageFilter& filter)
{
    auto images = records.list_images(filter);
    if (!images)
        return fail(images.error());
    std::int64_t deleted = 0;
    // The first failure ends the loop: what was deleted stays deleted, and the count so far is
    // lost.
    for (const ImageRecord& image : *images) {
        auto removed = remove_image_record(records, blobs, image.id);
        if (!removed)
            return fail(removed.error());
        if (auto status = blobs.remove(image.id); !status)
            return fail(status.error());
        // A record that something else removed since the listing is not counted, though its file
        // is still removed.
        if (*removed)
            ++deleted;
    }
    return deleted;
}

Result<std::int64_t> remove_orphan_files(RecordStore& records, BlobStore& blobs, std::int64_t written_before)
{
    auto ids = blobs.orphan_candidates(written_before);
    if (!ids)
        return fail(ids.error());
    std::int64_t removed = 0;
    for (const std::string& id : *ids) {
        auto record = records.find_image(id);
        // A failed lookup must not pass for a missing record, or a live image would lose its file.
        if (!record)
            return fail(record.error());
        if (*record)
            continue;
        if (auto status = blobs.remove(id); !status)
            return fail(status.error());
        ++removed;
    }
    return removed;
}

namespace {

std::string utc_text(std::int64_t at)
{
    std::time_t t = static_cast<std::time_t>(at);
    std::tm tm {};
    char text[32] = "?";
    if (gmtime_r(&t, &tm))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string span_text(std::int64_t seconds)
{
    // Whole units, rounded down: 259199 seconds give "71 hours", 259200 give "3 days".
    const std::int64_t hours = seconds / 3600;
    if (hours < 72)
        return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
    return std::to_string(hours / 24) + " days";
}

std::string marks_path(const std::string& data_dir)
{
    return data_dir + "/clock";
}

// Always the same length, written over itself: once the file exists, a full
// disk has no block to refuse it.
std::string marks_text(const ClockMarks& marks)
{
    char text[96];
    std::snprintf(text, sizeof text, "# lumivora-server: seen, accepted until\n%020" PRId64 " %020" PRId64 "\n",
                  marks.seen, marks.accepted_until);
    return text;
}

} // namespace

// The first reason that applies wins. With `seen` at 1000000 and the margin of 86400, a clock from
// 913600 to 1086400 passes both comparisons with it.
std::string judge_clock(std::int64_t now, const ClockMarks& marks, const RecordTimes& times)
{
    const std::string clock = "the clock (" + utc_text(now) + ")";
    if (times.newest_ahead != 0)
        return "an image record is from " + utc_text(times.newest_ahead) + ", " + span_text(times.newest_ahead - now)
               + " ahead of " + clock;
    if (marks.seen > now + clock_margin_seconds)
        return clock + " is " + span_text(marks.seen - now) + " behind the time this server last saw ("
               + utc_text(marks.seen) + ")";
    if (marks.seen != 0 && now > marks.seen + clock_margin_seconds)
        return clock + " is " + span_text(now - marks.seen) + " ahead of the time this server last saw ("
               + utc_text(marks.seen) + "): it jumped, or the server was stopped that long";
    if (marks.seen == 0 && times.any && !times.any_recent)
        return "no image record is from the day before " + clock + ", and this server has not recorded the time before";
    return {};
}

Result<std::string> clock_doubt(RecordStore& records, std::int64_t now, const ClockMarks& marks)
{
    RecordTimes times;
    ImageFilter ahead;
    // The later bound counts, so a record must be past the margin and past what was accepted; the
    // 1 leaves out the accepted time itself.
    ahead.since = std::max(now + clock_margin_seconds, marks.accepted_until + 1);
    auto beyond = records.list_images(ahead);
    if (!beyond)
        return fail(beyond.error());
    // Relies on list_images returning the oldest first.
    if (!beyond->empty())
        times.newest_ahead = beyond->back().created_at;
    if (marks.seen == 0) {
        auto all = records.usage(ImageFilter {});
        if (!all)
            return fail(all.error());
        ImageFilter recent;
        recent.since = now - clock_margin_seconds;
        auto last_day = records.usage(recent);
        if (!last_day)
            return fail(last_day.error());
        times.any = all->count > 0;
        times.any_recent = last_day->count > 0;
    }
    return judge_clock(now, marks, times);
}

Result<std::string> clock_doubt_in(RecordStore& records, const std::string& data_dir, std::int64_t now)
{
    auto marks = read_clock_marks(data_dir);
    if (!marks)
        return fail(marks.error());
    return clock_doubt(records, now, *marks);
}

Result<ClockMarks> read_clock_marks(const std::string& data_dir)
{
    const std::string path = marks_path(data_dir);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file means "never recorded"; other failures are errors, so unreadable
        // marks do not pass for absent ones.
        if (errno == ENOENT)
            return ClockMarks {};
        return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    ::flock(fd, LOCK_SH);
    char buffer[256];
    // At most 255 bytes, which leaves a place for the terminator that strchr and sscanf need.
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (n < 0)
        return fail("cannot read " + path + ": " + std::strerror(errno));
    buffer[n] = '\0';
    const char* values = std::strchr(buffer, '\n');
    long long seen = 0, accepted = 0;
    if (!values || std::sscanf(values + 1, "%lld %lld", &seen, &accepted) != 2 || seen < 0 || accepted < 0)
        return fail(path + " is not what this server writes there");
    return ClockMarks {seen, accepted};
}

Status write_clock_marks(const std::string& data_dir, const ClockMarks& marks)
{
    const std::string path = marks_path(data_dir);
    const std::string text = marks_text(marks);
    // Without O_TRUNC, which would empty the file before the lock is held and let a reader find
    // nothing.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("cannot write " + path + ": " + std::strerror(errno));
    ::flock(fd, LOCK_EX);
    bool written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())
                   && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fdatasync(fd) == 0;
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!written)
        return fail("cannot write " + path + ": " + std::strerror(error));
    return {};
}

Result<ClockMarks> confirm_clock(RecordStore& records, const std::string& data_dir, std::int64_t now)
{
    ImageFilter ahead;
    ahead.since = now + 1;
    auto beyond = records.list_images(ahead);
    if (!beyond)
        return fail(beyond.error());
    // With `now` 1000000 and a newest record at 1200000, the marks become 1000000 and 1200000;
    // clock_doubt then searches from 1200001 and no longer finds that record.
    ClockMarks marks {now, beyond->empty() ? now : std::max(now, beyond->back().created_at)};
    if (auto status = write_clock_marks(data_dir, marks); !status)
        return fail(status.error());
    return marks;
}

} // namespace share
