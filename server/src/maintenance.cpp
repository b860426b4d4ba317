#include "maintenance.hpp"

namespace share {

Result<std::int64_t> delete_images(RecordStore& records, BlobStore& blobs, const ImageFilter& filter)
{
    auto images = records.list_images(filter);
    if (!images)
        return fail(images.error());
    std::int64_t deleted = 0;
    for (const ImageRecord& image : *images) {
        auto removed = records.remove_image(image.id);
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
