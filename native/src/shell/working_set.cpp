#include "working_set.hpp"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>

namespace shell {

std::size_t trim_working_set()
{
    malloc_trim(0);
#ifdef MADV_PAGEOUT
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return 0;
    std::size_t asked = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0, inode = 0;
        char permissions[5] = {};
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %lu %n", &start, &end, permissions, &inode, &path_at) < 4)
            continue;
        // Only pages that a file backs unchanged: written (private, dirty)
        // pages have nowhere to go without swap, and the kernel would skip
        // them anyway. Special mappings ([vdso] and the like) have no inode.
        if (inode == 0 || permissions[0] != 'r' || permissions[1] == 'w' || permissions[3] != 'p')
            continue;
        if (path_at > 0 && line[path_at] != '/')
            continue;
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0)
            asked += end - start;
    }
    std::fclose(maps);
    return asked;
#else
    return 0;
#endif
}

} // namespace shell
