#include "disk_room.hpp"

#include "lumivora/files.hpp"
#include "store.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>

namespace share {

Result<FileSystemSpace> space_of(const std::string& folder)
{
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return fail("cannot read the free space of " + folder + ": " + lumivora::common::error_text(errno));
    const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    return FileSystemSpace {static_cast<std::uint64_t>(info.f_bavail) * unit,
                            static_cast<std::uint64_t>(info.f_blocks) * unit};
}

std::uint64_t reserved_bytes(const DiskReserve& reserve, std::uint64_t size)
{
    const auto percent = static_cast<std::uint64_t>(reserve.percent);
    // In two parts, so that no size overflows on the way.
    const std::uint64_t share = size / 100 * percent + size % 100 * percent / 100;
    const auto bytes = static_cast<std::uint64_t>(reserve.bytes);
    return bytes > share ? bytes : share;
}

bool same_file_system(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

DiskRoom::DiskRoom(std::string images, std::string records) : m_images(std::move(images)), m_records(std::move(records))
{}

DiskRoom::Hold::Hold(Hold&& other) noexcept : m_room(std::exchange(other.m_room, nullptr)), m_bytes(other.m_bytes) {}

DiskRoom::Hold::~Hold()
{
    if (m_room)
        m_room->release(m_bytes);
}

Result<DiskRoom::Hold> DiskRoom::hold(std::uint64_t bytes, const DiskReserve& reserve)
{
    // What the upload adds to each file system: the image to that of the
    // images, its record to that of the records, both when they are one.
    struct Need {
        const std::string* folder = nullptr;
        bool images = false;
        std::uint64_t bytes = 0;
        FileSystemSpace space;
    };
    Need needs[2];
    int count = 0;
    if (reserve.bytes > 0 || reserve.percent > 0) {
        if (!m_images.empty())
            needs[count++] = {&m_images, true, bytes, {}};
        if (!m_records.empty()) {
            if (count == 1 && same_file_system(m_images, m_records))
                needs[0].bytes += record_bytes;
            else
                needs[count++] = {&m_records, false, record_bytes, {}};
        }
        // Read before the lock, so that a slow file system (a shared folder
        // on the network) holds up no other upload's check. An upload that
        // finishes meanwhile is counted twice at worst, which errs on the
        // side of the reserve.
        for (int i = 0; i < count; ++i) {
            auto space = space_of(*needs[i].folder);
            if (!space)
                return fail(space.error());
            needs[i].space = *space;
        }
    }
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < count; ++i) {
        const Need& need = needs[i];
        // The images of uploads checked before this one and not yet stored.
        const std::uint64_t adds = need.bytes + (need.images ? m_held : 0);
        const std::uint64_t keep = reserved_bytes(reserve, need.space.size);
        if (need.space.available < keep || need.space.available - keep < adds)
            return out_of_room("the file system of " + *need.folder + " has " + std::to_string(need.space.available)
                               + " bytes free and keeps " + std::to_string(keep) + " of them in reserve; "
                               + std::to_string(bytes) + " bytes of image do not fit");
    }
    m_held += bytes;
    return Hold(this, bytes);
}

void DiskRoom::release(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_held -= bytes;
}

} // namespace share
