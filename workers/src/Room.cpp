/*
 * Works out what the process may still take by subtracting what is in use, read from /proc, from
 * the limits getrlimit reports. Each figure is a snapshot taken anew at every call and reserves
 * nothing, so two callers can be told of the same room. Pools go from spare_memory() to
 * threads_fitting() for a thread count; cap_arenas() stands apart, changing a malloc setting once.
 */
#include "workers/Room.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace workers {
namespace {

// Reads a small file of /proc whole into `text`; false where it cannot be read.
bool read_proc(const char* path, char* text, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// The address space mapped now, in bytes; 0 where it cannot be read.
std::size_t mapped() {
    char text[256];
    unsigned long long pages = 0;
    if (!read_proc("/proc/self/statm", text, sizeof text) || std::sscanf(text, "%llu", &pages) != 1)
        return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// MemAvailable of /proc/meminfo, in bytes; k_unlimited where it cannot be read.
std::size_t available() {
    char text[4096];
    if (!read_proc("/proc/meminfo", text, sizeof text))
        return k_unlimited;
    const char* line = std::strstr(text, "MemAvailable:");
    unsigned long long kib = 0;
    // 13 is the length of "MemAvailable:"; sscanf skips the blanks after it.
    if (line == nullptr || std::sscanf(line + 13, "%llu", &kib) != 1)
        return k_unlimited;
    return static_cast<std::size_t>(kib) << 10;
}

std::size_t address_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return k_unlimited;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

std::size_t address_room() {
    std::size_t limit = address_limit();
    if (limit == k_unlimited)
        return k_unlimited;
    std::size_t used = mapped();
    // A running process has pages mapped, so 0 can only mean the figure was not read.
    if (used == 0)
        return k_unlimited;
    // Unsigned: with more mapped than a lowered limit allows, the bare difference would wrap to a
    // huge room.
    return limit > used ? limit - used : 0;
}

std::size_t memory_room() {
    return std::min(address_room(), available());
}

std::size_t descriptor_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return k_unlimited;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return 0; // not even one more could be opened
    std::size_t open = 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++open;
    }
    closedir(folder);
    // With a limit of 1024 and 11 entries listed, 10 count as open and 1014 are left.
    open = open > 0 ? open - 1 : 0; // the listing's own
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur) - open : 0;
}

std::size_t spare_memory() {
    std::size_t room = memory_room();
    if (room == k_unlimited)
        return k_unlimited;
    return room > k_kept_free ? room - k_kept_free : 0;
}

unsigned threads_fitting(std::size_t budget, std::size_t each, unsigned most) {
    if (budget == k_unlimited)
        return most;
    // A budget of 8 MiB with `each` at 512 KiB gives 8 threads of 1 MiB.
    std::size_t fit = budget / (each + k_thread_stack);
    return static_cast<unsigned>(std::min<std::size_t>(fit, most));
}

void cap_arenas() {
    static std::atomic<bool> capped{false};
    if (capped.load())
        return;
    std::size_t limit = address_limit();
    // Without a limit `capped` stays false, so one set later still counts; the exchange lets a
    // single thread through.
    if (limit == k_unlimited || capped.exchange(true))
        return;
    // 512 MiB shifts down to 0 and is raised to 1; 3.5 GiB gives 3.
    std::size_t arenas = std::max<std::size_t>(1, limit >> 30);
    mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(arenas, 64)));
}

} // namespace workers
