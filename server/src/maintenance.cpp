#include "maintenance.hpp"

#include "disk_room.hpp"

namespace share {

Result<bool> remove_image_record(RecordStore& records, BlobStore& blobs, std::string_view id)
{
    auto removed = records.remove_image(id);
    if (removed || !is_out_of_room(removed.error()))
        return removed;
    // Only the file's own file system gains the room it frees.
    const std::string records_folder = records.local_folder();
    const std::string files_folder = blobs.local_folder();
    if (records_folder.empty() || files_folder.empty() || !same_file_system(records_folder, files_folder))
        return removed;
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
    for (const ImageRecord& image : *images) {
        auto removed = remove_image_record(records, blobs, image.id);
        if (!removed)
            return fail(removed.error());
        if (auto status = blobs.remove(image.id); !status)
            return fail(status.error());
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

} // namespace share
