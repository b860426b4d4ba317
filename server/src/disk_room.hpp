#pragma once
// Room on the disks that hold the images and the records. Uploads keep clear
// of a reserve of free space, so that once they have filled a disk, what
// frees room (deletes, the operator's commands) and what needs only a little
// (connects) still finds some.

#include "result.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace share {

// The free space to keep: the larger of a number of bytes and a share of the
// file system's size. Both 0 keep none.
struct DiskReserve {
    std::int64_t bytes = 0;
    int percent = 0;
};

// What statvfs says of a folder's file system: the bytes that a writer
// without root's privilege may still take, and the whole size.
struct FileSystemSpace {
    std::uint64_t available = 0;
    std::uint64_t size = 0;
};
Result<FileSystemSpace> space_of(const std::string& folder);

// The bytes `reserve` keeps free on a file system of `size` bytes.
std::uint64_t reserved_bytes(const DiskReserve& reserve, std::uint64_t size);

// Whether two existing paths are on one file system.
bool same_file_system(const std::string& a, const std::string& b);

class DiskRoom {
public:
    // What an image's record may add to the records' file system (a few pages
    // of SQLite's write-ahead log), counted beside the image's own bytes.
    static constexpr std::uint64_t record_bytes = 64 * 1024;

    // The folders on this machine that hold the image files and the records;
    // empty for either when it is kept elsewhere, which is then not checked.
    DiskRoom(std::string images, std::string records);

    // Room held for an upload from its check until its bytes are stored or
    // it is given up. Meanwhile it counts against every other upload's check,
    // so that uploads at the same time cannot together take the reserve.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        friend class DiskRoom;
        Hold(DiskRoom* room, std::uint64_t bytes) : m_room(room), m_bytes(bytes) {}
        DiskRoom* m_room;
        std::uint64_t m_bytes;
    };

    // Holds room for an image of `bytes` and its record unless that would
    // take either file system into `reserve`: refused with an out-of-room
    // failure (store.hpp) that says what is free. Any other failure means the
    // free space could not be read.
    Result<Hold> hold(std::uint64_t bytes, const DiskReserve& reserve);

private:
    void release(std::uint64_t bytes);

    const std::string m_images;
    const std::string m_records;
    std::mutex m_mutex;
    std::uint64_t m_held = 0; // image bytes checked and not yet stored
};

} // namespace share
