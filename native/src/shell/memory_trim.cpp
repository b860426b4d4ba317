#include "memory_trim.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace shell {

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = true;
    bool file = false;
    std::size_t rss_kib = 0;
    std::size_t anonymous_kib = 1; // unknown counts as changed
};

// "start-end perms offset dev inode [path]"
bool parse_header(const std::string& line, Mapping& mapping)
{
    char perms[8] = {};
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s %n", &mapping.start, &mapping.end, perms,
                    &path_at)
            < 3
        || std::strlen(perms) < 4)
        return false;
    mapping.writable = perms[1] == 'w';
    // Only files: not the heap, stacks, the vDSO or anonymous memory.
    mapping.file = path_at > 0 && static_cast<std::size_t>(path_at) < line.size() && line[path_at] == '/';
    return true;
}

std::size_t field_kib(const std::string& line)
{
    std::size_t kib = 0;
    const char* value = std::strchr(line.c_str(), ':');
    if (value)
        std::sscanf(value + 1, "%zu", &kib);
    return kib;
}

std::vector<Mapping> read_mappings(const std::filesystem::path& smaps)
{
    std::vector<Mapping> mappings;
    std::ifstream in(smaps);
    std::string line;
    while (std::getline(in, line)) {
        Mapping header;
        // Field lines start with a capitalised name, headers with an address.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos
            && parse_header(line, header)) {
            mappings.push_back(header);
        } else if (!mappings.empty()) {
            if (line.rfind("Rss:", 0) == 0)
                mappings.back().rss_kib = field_kib(line);
            else if (line.rfind("Anonymous:", 0) == 0)
                mappings.back().anonymous_kib = field_kib(line);
        }
    }
    return mappings;
}

} // namespace

std::size_t trim_idle_memory(const std::filesystem::path& smaps)
{
    malloc_trim(0);
    std::size_t released = 0;
    for (const Mapping& mapping : read_mappings(smaps)) {
        // A private mapping's changed pages live only in this process: dropping
        // them would bring back the file's bytes. Such a mapping is left whole,
        // and so is every writable one, which could change at any moment.
        if (!mapping.file || mapping.writable || mapping.anonymous_kib != 0 || mapping.rss_kib == 0)
            continue;
        if (madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED) == 0)
            released += mapping.rss_kib;
    }
    return released;
}

void keep_idle_heap_small()
{
    // Setting the bound also stops malloc from moving it (and the trim
    // threshold with it).
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_pages_from));
    mallopt(M_ARENA_MAX, worker_heaps);
}

std::size_t trim_idle_memory()
{
    return trim_idle_memory("/proc/self/smaps");
}

} // namespace shell
