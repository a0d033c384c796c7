/*
 * Forks a child that lowers one resource limit for itself, runs the given work under it and hands
 * back an exit status. The limit is set after the fork, so the caller's own limits stay as they
 * were. When root asks for a thread limit, the child gives up root before the work starts, so the
 * folders that work writes to have to be handed over beforehand.
 */
#include "Limits.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

constexpr uid_t k_nobody = 65534;

int resource_of(Limit limit) {
    switch (limit) {
    case Limit::AddressSpace:
        return RLIMIT_AS;
    case Limit::Threads:
        return RLIMIT_NPROC;
    case Limit::Descriptors:
        break;
    }
    return RLIMIT_NOFILE;
}

} // namespace

std::string cannot_hold(const Held& held) {
#ifdef ARCHIVER_SANITIZED_ADDRESS_SPACE
    if (held.limit == Limit::AddressSpace)
        return "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    (void)held;
    return {};
}

std::size_t mapped_now() {
    unsigned long long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int run_held(const Held& held, const std::function<int()>& body, std::string* how) {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_t child = fork();
    // The group is changed before the user, because after setuid() the child would no longer have
    // the right to change it.
    if (child == 0) {
        // Root is never held to RLIMIT_NPROC: the child gives up root first.
        if (held.limit == Limit::Threads && geteuid() == 0 &&
            (setgid(k_nobody) != 0 || setuid(k_nobody) != 0))
            _exit(100);
        rlimit limit{static_cast<rlim_t>(held.value), static_cast<rlim_t>(held.value)};
        if (setrlimit(resource_of(held.limit), &limit) != 0)
            _exit(101);
        // Only the low eight bits of the result reach the parent, and 100 and 101 also stand for a
        // setup step above that failed.
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        if (how)
            *how = "no child process";
        return -1;
    }
    if (!WIFEXITED(status)) {
        if (how)
            *how = std::string("the child died of ") + strsignal(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

void open_to_nobody(const std::string& folder) {
    if (geteuid() != 0)
        return;
    namespace fs = std::filesystem;
    auto open = [](const fs::path& path) {
        if (lchown(path.c_str(), k_nobody, k_nobody) != 0)
            std::perror(path.c_str());
    };
    open(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        open(entry.path());
}

} // namespace test_support
