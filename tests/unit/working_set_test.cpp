/*
 * Checks that trimming the working set takes clean file pages out of the process without changing
 * what its memory holds. Each test maps an 8 MiB temporary file privately, makes its pages
 * resident by reading or writing them, and then trims. The kernel's own count for that mapping and
 * the page contents tell what happened.
 */
#include "shell/working_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Resident KiB of the mapping that starts at `address`, as the kernel counts
// it for this process.
long resident_kib(const void* address)
{
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        // A mapping's header line starts with "start-end" in hex, so it has a hyphen before its
        // first space. The hyphen included in `start` keeps one address from matching as the
        // prefix of a longer one.
        if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') && std::isxdigit(line[0])) {
            inside = line.rfind(start, 0) == 0;
            continue;
        }
        if (inside && line.rfind("Rss:", 0) == 0) {
            long kib = 0;
            std::istringstream(line.substr(4)) >> kib;
            return kib;
        }
    }
    return -1;
}

// The address stays MAP_FAILED if the file cannot be created or filled, so tests assert on it
// first. The file is unlinked at once and lives on through the descriptor.
struct Mapped {
    int fd = -1;
    void* address = MAP_FAILED;
    std::size_t size = 0;
    Mapped(std::size_t bytes, int protection)
        : size(bytes)
    {
        char name[] = "/tmp/lumivora-working-set-XXXXXX";
        fd = ::mkstemp(name);
        ::unlink(name);
        std::string pattern(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i)
            pattern[i] = static_cast<char>((i * 2654435761u) >> 24);
        if (fd >= 0 && ::write(fd, pattern.data(), bytes) == static_cast<ssize_t>(bytes))
            address = ::mmap(nullptr, bytes, protection, MAP_PRIVATE, fd, 0);
    }
    ~Mapped()
    {
        if (address != MAP_FAILED)
            ::munmap(address, size);
        if (fd >= 0)
            ::close(fd);
    }
    // One volatile read per 4096 bytes faults each page in and cannot be optimised away; the sum
    // serves as a fingerprint of the content.
    std::uint64_t touch() const
    {
        std::uint64_t sum = 0;
        auto* bytes = static_cast<const volatile unsigned char*>(address);
        for (std::size_t i = 0; i < size; i += 4096)
            sum += bytes[i];
        return sum;
    }
};

constexpr std::size_t eight_mib = 8u << 20;

TEST(WorkingSet, UntouchedFilePagesLeaveTheProcessAndReadTheSameAfterwards)
{
    Mapped file(eight_mib, PROT_READ);
    ASSERT_NE(file.address, MAP_FAILED);
    std::uint64_t before = file.touch();
    // The whole mapping is 8192 KiB, so 8000 leaves a little slack.
    ASSERT_GE(resident_kib(file.address), 8000);

    EXPECT_GE(shell::trim_working_set(), eight_mib);
    EXPECT_LT(resident_kib(file.address), 1024) << "the file's pages are still resident";
    EXPECT_EQ(file.touch(), before) << "the pages read back differently";
}

TEST(WorkingSet, PagesThisProcessWroteStayAsWritten)
{
    // Written pages of a private mapping are the process's own copy: they
    // must keep their content (there is no file to read them back from).
    Mapped file(eight_mib, PROT_READ | PROT_WRITE);
    ASSERT_NE(file.address, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(file.address);
    for (std::size_t i = 0; i < eight_mib; i += 4096)
        bytes[i] = static_cast<unsigned char>(i / 4096);
    shell::trim_working_set();
    for (std::size_t i = 0; i < eight_mib; i += 4096)
        ASSERT_EQ(bytes[i], static_cast<unsigned char>(i / 4096)) << "page " << i / 4096;
    EXPECT_GE(resident_kib(file.address), 8000) << "written pages were dropped";
}

} // namespace
