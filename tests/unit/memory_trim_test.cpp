// Idle trimming: resident pages of unchanged read-only file mappings go, and
// nothing a mapping changed is lost.

#include "shell/memory_trim.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_size = 4 << 20;

// The Rss of the mapping that starts at `at`, from this process's smaps.
std::size_t rss_kib_at(const void* at)
{
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(at));
    while (std::getline(in, line)) {
        if (line.rfind(start, 0) == 0)
            inside = true;
        else if (inside && line.rfind("Rss:", 0) == 0)
            return std::stoul(line.substr(4));
    }
    ADD_FAILURE() << "no mapping at " << start;
    return 0;
}

// A file of noise-like bytes, mapped privately with the given protection.
class MappedFile {
public:
    explicit MappedFile(int protection)
        : m_path(fs::temp_directory_path() / ("trim-" + std::to_string(getpid()) + "-" + std::to_string(++s_count)))
    {
        m_bytes.resize(file_size);
        std::uint32_t state = 2463534242u;
        for (auto& byte : m_bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<unsigned char>(state);
        }
        std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(m_bytes.data()), file_size);
        int fd = open(m_path.c_str(), O_RDONLY);
        m_data = static_cast<unsigned char*>(mmap(nullptr, file_size, protection, MAP_PRIVATE, fd, 0));
        close(fd);
    }
    ~MappedFile()
    {
        munmap(m_data, file_size);
        fs::remove(m_path);
    }
    unsigned char* data() const { return m_data; }
    const std::vector<unsigned char>& bytes() const { return m_bytes; }
    // Reads every page, so that each is resident.
    void touch() const
    {
        const volatile unsigned char* data = m_data;
        unsigned long sum = 0;
        for (std::size_t i = 0; i < file_size; i += 4096)
            sum += data[i];
        m_sum = sum;
    }

private:
    static inline int s_count = 0;
    fs::path m_path;
    std::vector<unsigned char> m_bytes;
    unsigned char* m_data = nullptr;
    mutable unsigned long m_sum = 0;
};

TEST(MemoryTrim, UnmapsReadPagesOfAnUnchangedReadOnlyFileAndTheyReadTheSameAfterwards)
{
    MappedFile file(PROT_READ);
    ASSERT_NE(file.data(), MAP_FAILED);
    file.touch();
    ASSERT_GE(rss_kib_at(file.data()), file_size / 1024 / 2);

    EXPECT_GE(shell::trim_idle_memory(), file_size / 1024 / 2);
    EXPECT_EQ(rss_kib_at(file.data()), 0u);
    EXPECT_EQ(std::memcmp(file.data(), file.bytes().data(), file_size), 0);
}

TEST(MemoryTrim, KeepsWhatAMappingChanged)
{
    // Changed, then made read-only, as a loader does with relocated data.
    MappedFile relocated(PROT_READ | PROT_WRITE);
    ASSERT_NE(relocated.data(), MAP_FAILED);
    relocated.touch();
    relocated.data()[4096] = static_cast<unsigned char>(~relocated.bytes()[4096]);
    ASSERT_EQ(mprotect(relocated.data(), file_size, PROT_READ), 0);
    // Changed and still writable.
    MappedFile writable(PROT_READ | PROT_WRITE);
    ASSERT_NE(writable.data(), MAP_FAILED);
    writable.data()[0] = static_cast<unsigned char>(~writable.bytes()[0]);
    // Anonymous memory.
    auto* anonymous = static_cast<unsigned char*>(
        mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(anonymous, MAP_FAILED);
    std::memset(anonymous, 0x5a, 1 << 20);
    ASSERT_EQ(mprotect(anonymous, 1 << 20, PROT_READ), 0);

    shell::trim_idle_memory();

    EXPECT_EQ(relocated.data()[4096], static_cast<unsigned char>(~relocated.bytes()[4096]));
    EXPECT_EQ(std::memcmp(relocated.data() + 8192, relocated.bytes().data() + 8192, file_size - 8192), 0);
    EXPECT_GT(rss_kib_at(relocated.data()), 0u);
    EXPECT_EQ(writable.data()[0], static_cast<unsigned char>(~writable.bytes()[0]));
    EXPECT_EQ(anonymous[0], 0x5a);
    EXPECT_EQ(anonymous[(1 << 20) - 1], 0x5a);
    EXPECT_EQ(rss_kib_at(anonymous), 1024u);
    munmap(anonymous, 1 << 20);
}

TEST(MemoryTrim, AnUnreadableListChangesNothing)
{
    MappedFile file(PROT_READ);
    file.touch();
    std::size_t before = rss_kib_at(file.data());
    EXPECT_EQ(shell::trim_idle_memory("/nonexistent/smaps"), 0u);
    EXPECT_EQ(rss_kib_at(file.data()), before);
}

// Resident bytes of this process.
std::size_t resident_bytes()
{
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(MemoryTrim, ALargeBlockFreedOnAWorkerThreadGoesBackAtOnce)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
    shell::keep_idle_heap_small();
    // As a capture does on a task's thread: a frame-sized block, then
    // smaller ones (a crop, an encoded picture), each freed after use.
    // Left to its default, malloc would cut the smaller ones from this
    // thread's heap after the first was freed, and keep them resident.
    std::size_t kept = 0;
    std::thread([&kept] {
        const std::size_t before = resident_bytes();
        for (std::size_t size : {std::size_t(24) << 20, std::size_t(6) << 20, std::size_t(5) << 20,
                                 std::size_t(6) << 20, shell::own_pages_from}) {
            auto* block = static_cast<volatile unsigned char*>(std::malloc(size));
            ASSERT_NE(block, nullptr);
            for (std::size_t i = 0; i < size; i += 4096)
                block[i] = 1;
            std::free(const_cast<unsigned char*>(block));
        }
        const std::size_t after = resident_bytes();
        kept = after > before ? after - before : 0;
    }).join();
    EXPECT_LT(kept, std::size_t(1) << 20) << kept / 1024 << " KiB stayed resident";
}

} // namespace
