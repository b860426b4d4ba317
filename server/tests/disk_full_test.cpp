// A disk that fills up. Uploads stop at the reserve of free space that
// --disk-reserve keeps and answer 507, as does an upload that meets a full
// disk while it is written, and none leaves a file or a record; deletes,
// connects and the operator's commands go on working, deletes and the
// commands on a disk full to the last byte too. Each test mounts a tmpfs of
// a few MiB as the server's data folder, which takes root. The images are
// on it whichever store keeps the records.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace servertest;
using nlohmann::json;

namespace {

constexpr std::uint64_t small_disk_bytes = 4u << 20;
constexpr std::uint64_t tmpfs_page = 4096;

const std::string no_room_answer = R"({"error":"the server's disk is too full to store this image"})"
                                   "\n";

// A tmpfs of its own, unmounted at the end; lazily, since a server that
// failed to stop may still hold files on it.
class SmallDisk {
public:
    SmallDisk() : m_root(m_scratch.path() / "data")
    {
        std::filesystem::create_directories(m_root);
        if (::geteuid() != 0) {
            m_unavailable = "mounting a tmpfs takes root";
            return;
        }
        const std::string options = "size=" + std::to_string(small_disk_bytes);
        if (::mount("tmpfs", m_root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            m_unavailable = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_root.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why the disk is missing; empty when it is mounted.
    const std::string& unavailable() const { return m_unavailable; }
    const std::string& root() const { return m_root; }
    std::string images() const { return m_root + "/images"; }

    std::uint64_t available() const
    {
        struct statvfs info {};
        if (::statvfs(m_root.c_str(), &info) != 0)
            return 0;
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }

    // Writes a new filler file until the disk is full, then gives back
    // `leave` bytes (whole pages) of it. False when the disk never filled.
    bool fill(std::uint64_t leave = 0)
    {
        const std::string path = m_root + "/filler-" + std::to_string(m_fillers++);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const std::string block(tmpfs_page, 'f');
        std::uint64_t written = 0;
        int error = 0;
        while (written <= small_disk_bytes) {
            ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0) {
                error = errno;
                break;
            }
            written += static_cast<std::uint64_t>(n);
        }
        bool full = error == ENOSPC;
        if (full && leave > 0)
            full = leave <= written && ::ftruncate(fd, static_cast<off_t>(written - leave)) == 0;
        ::close(fd);
        return full;
    }

private:
    TempDir m_scratch;
    std::string m_root;
    std::string m_unavailable;
    bool m_mounted = false;
    int m_fillers = 0;
};

// The server on the small disk, its images there even when PostgreSQL keeps
// the records.
std::vector<std::string> small_disk_args(const SmallDisk& disk, std::vector<std::string> args)
{
    args.insert(args.end(), {"--images-dir", disk.images()});
    return args;
}

// An operator command on that server's records and images.
std::string operator_command(const RunningServer& server, const SmallDisk& disk, std::vector<std::string> args,
                             int& status)
{
    status = -1;
    return run_tool(small_disk_args(disk, with(server, std::move(args))), &status);
}

// Image files on the disk, half-written ones included.
std::size_t files_under(const std::string& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            ++count;
    return count;
}

// Image records, as the operator lists them; -1 when listing fails.
long records_listed(const RunningServer& server, const SmallDisk& disk)
{
    int status = -1;
    const std::string out = operator_command(server, disk, {"list-uploads"}, status);
    if (status != 0)
        return -1;
    return static_cast<long>(std::count(out.begin(), out.end(), '\n'));
}

struct Stored {
    std::string id;
    std::string delete_path; // the delete link without the server's address
    std::string png;
};

// Uploads a new image; its link when it was stored.
std::optional<Stored> store_image(const RunningServer& server, const std::string& client, std::uint32_t seed,
                                  int* status = nullptr)
{
    // About 250 KB: stored, not compressed.
    const std::string png = make_png(500, 500, seed);
    auto result = upload_png(server.port(), client, png);
    if (status)
        *status = result ? result->status : 0;
    if (!result || result->status != 201)
        return std::nullopt;
    const json body = json::parse(result->body);
    return Stored {body["id"], path_of(body["delete_url"], server.base()), png};
}

// Gone as a whole: the link answers 404 and the file is no more.
bool image_gone(const RunningServer& server, const SmallDisk& disk, const std::string& id)
{
    auto link = server.http().Get("/i/" + id + ".png");
    return link && link->status == 404
           && !std::filesystem::exists(disk.images() + "/" + id.substr(0, 2) + "/" + id + ".png");
}

bool delete_by_link(const RunningServer& server, const Stored& image)
{
    auto deleted = server.http().Post(image.delete_path);
    return deleted && deleted->status == 200;
}

TEST(DiskFull, UploadsStopAtTheReserveWhileDeletesConnectsAndCommandsGoOn)
{
    SmallDisk disk;
    if (!disk.unavailable().empty())
        GTEST_SKIP() << disk.unavailable();
    constexpr std::uint64_t reserve = 1u << 20;
    const ConfigFile conf("disk-reserve = " + std::to_string(reserve) + "\nuploads-per-minute = 1000\n");
    RunningServer server(disk.root(), small_disk_args(disk, {"--config", conf.path}));
    const std::string client = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), client));

    std::vector<Stored> stored;
    int status = 0;
    std::uint64_t free_before_refusal = 0;
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        free_before_refusal = disk.available();
        auto image = store_image(server, client, seed, &status);
        if (!image)
            break;
        stored.push_back(*image);
    }
    ASSERT_EQ(status, 507) << "uploads never stopped on a disk of " << small_disk_bytes << " bytes";
    ASSERT_GE(stored.size(), 5u) << "the reserve leaves room for images until it is reached";
    // The refused image would have fit on the disk itself: the reserve turned
    // it away, and is still free.
    EXPECT_GT(free_before_refusal, stored[0].png.size());
    EXPECT_GE(disk.available(), reserve);
    auto refused = upload_png(server.port(), client, make_png(500, 500, 99));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 507);
    EXPECT_EQ(refused->body, no_room_answer);
    EXPECT_EQ(files_under(disk.images()), stored.size()) << "a refused upload leaves no file";
    EXPECT_EQ(records_listed(server, disk), static_cast<long>(stored.size())) << "and no record";

    // What needs little room or frees it still works.
    EXPECT_TRUE(connect_client(server.port(), new_client_uuid())) << "a new client connects";
    ASSERT_TRUE(delete_by_link(server, stored[0]));
    EXPECT_TRUE(image_gone(server, disk, stored[0].id));
    EXPECT_EQ(operator_command(server, disk, {"delete-upload", stored[1].id}, status), "deleted 1 image\n");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(image_gone(server, disk, stored[1].id));

    // The room freed takes uploads again.
    auto again = store_image(server, client, 100, &status);
    ASSERT_TRUE(again) << "answered " << status;
    auto served = server.http().Get("/i/" + again->id + ".png");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(served->body == again->png);
}

// Each way an upload can run out of room, with a stored image beside it.
TEST(DiskFull, EveryUploadOutOfRoomAnswers507AndLeavesNothing)
{
    const std::uint64_t image_pages = (make_png(500, 500, 0).size() + tmpfs_page - 1) / tmpfs_page * tmpfs_page;
    struct Case {
        const char* label;
        const char* reserve;
        std::uint64_t leave;      // free bytes once the disk is filled
        const char* logged;       // what the log says of it
        bool records_on_the_disk; // the case needs the records on the small disk
    } cases[] = {
        {"a disk inside its reserve", "1048576", 512 * 1024, "keeps 1048576 of them in reserve", false},
        {"an image that would reach into the reserve", "25%", 1200 * 1024, "keeps 1048576 of them in reserve", false},
        {"an image larger than the free space", "0", 100 * 1024, "cannot write an image file: No space left", false},
        {"an image that fits without its record", "0", image_pages, "database or disk is full", true},
    };
    for (const Case& c : cases) {
        SmallDisk disk;
        if (!disk.unavailable().empty())
            GTEST_SKIP() << disk.unavailable();
        RunningServer server(disk.root(), small_disk_args(disk, {"--disk-reserve", c.reserve}));
        if (c.records_on_the_disk && server.store.postgres)
            continue;
        const std::string client = new_client_uuid();
        ASSERT_TRUE(connect_client(server.port(), client)) << c.label;
        auto first = store_image(server, client, 1);
        ASSERT_TRUE(first) << c.label;

        ASSERT_TRUE(disk.fill(c.leave)) << c.label;
        ASSERT_EQ(disk.available(), c.leave) << c.label;
        auto refused = upload_png(server.port(), client, make_png(500, 500, 2));
        ASSERT_TRUE(refused) << c.label;
        EXPECT_EQ(refused->status, 507) << c.label << ": " << refused->body;
        EXPECT_EQ(refused->body, no_room_answer) << c.label;
        EXPECT_EQ(files_under(disk.images()), 1u) << c.label << ": no file, half-written or whole, is left";
        EXPECT_EQ(records_listed(server, disk), 1) << c.label << ": and no record";
        EXPECT_NE(server.process->log().find(c.logged), std::string::npos) << c.label << "\n" << server.process->log();
        // Nothing of the refused upload holds room: all of it is free again.
        EXPECT_EQ(disk.available(), c.leave) << c.label;
    }
}

// A disk full to the last byte (nothing reserved, a filler took the rest):
// every way of deleting still works, with the server running and stopped,
// and the server starts on it.
TEST(DiskFull, DeletesWorkOnACompletelyFullDisk)
{
    SmallDisk disk;
    if (!disk.unavailable().empty())
        GTEST_SKIP() << disk.unavailable();
    RunningServer server(disk.root(), small_disk_args(disk, {"--disk-reserve", "0"}));
    const std::string a = new_client_uuid();
    const std::string b = new_client_uuid();
    ASSERT_TRUE(connect_client(server.port(), a) && connect_client(server.port(), b));
    std::vector<Stored> of_a;
    std::vector<Stored> of_b;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        auto image = store_image(server, seed <= 4 ? a : b, seed);
        ASSERT_TRUE(image) << seed;
        (seed <= 4 ? of_a : of_b).push_back(*image);
    }

    struct Way {
        const char* label;
        bool server_stopped; // stopped before the disk is filled: stopping frees room
        std::vector<const Stored*> deletes;
        std::function<bool()> run;
    };
    int status = -1;
    const Way ways[] = {
        {"the delete link", false, {&of_a[0]}, [&] { return delete_by_link(server, of_a[0]); }},
        {"delete-upload",
         false,
         {&of_a[1]},
         [&] {
             return operator_command(server, disk, {"delete-upload", of_a[1].id}, status) == "deleted 1 image\n"
                    && status == 0;
         }},
        {"delete-client-uploads",
         false,
         {&of_b[0], &of_b[1]},
         [&] {
             return operator_command(server, disk, {"delete-client-uploads", b}, status) == "deleted 2 images\n"
                    && status == 0;
         }},
        // With the server stopped, the database's log files must be there
        // already; the server then starts again on the full disk.
        {"delete-upload with the server stopped",
         true,
         {&of_a[2]},
         [&] {
             return operator_command(server, disk, {"delete-upload", of_a[2].id}, status) == "deleted 1 image\n"
                    && status == 0;
         }},
    };
    for (const Way& way : ways) {
        if (way.server_stopped) {
            ASSERT_EQ(server.process->stop(), 0) << way.label;
        }
        ASSERT_TRUE(disk.fill()) << way.label;
        ASSERT_EQ(disk.available(), 0u) << way.label;
        EXPECT_TRUE(way.run()) << way.label << "\n" << server.process->log();
        if (way.server_stopped) {
            ASSERT_TRUE(disk.fill()) << way.label;
            server.restart();
        }
        for (const Stored* image : way.deletes)
            EXPECT_TRUE(image_gone(server, disk, image->id)) << way.label;
    }
    // The one image left is whole.
    auto kept = server.http().Get("/i/" + of_a[3].id + ".png");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_TRUE(kept->body == of_a[3].png);
    EXPECT_EQ(records_listed(server, disk), 1);
    EXPECT_EQ(files_under(disk.images()), 1u);
}

} // namespace
