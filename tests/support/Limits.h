// The process's limits lowered for one piece of work in a forked child: address space
// (RLIMIT_AS), threads (RLIMIT_NPROC, which binds only an ordinary user: root's child becomes
// one) and descriptors (RLIMIT_NOFILE). The sanitizers' runtimes map terabytes of shadow
// memory, so an address-space limit cannot hold under them: those cases are skipped there.
#pragma once

#include "ForkedChild.h"

#include <cstddef>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ARCHIVER_SANITIZED_ADDRESS_SPACE 1
#endif

namespace test_support {

enum class Limit { AddressSpace, Threads, Descriptors };

/// What the child is held to: for AddressSpace, the bytes it may map; for Threads, the
/// processes and threads its user may have (0: no thread starts); for Descriptors, how many
/// it may have open.
struct Held {
    Limit limit;
    std::size_t value;
};

/// Whether `held` can be set in this build; the reason it cannot, otherwise.
std::string cannot_hold(const Held& held);
/// The address space this process maps now.
std::size_t mapped_now();
/// Runs `body` in a child process under `held` (root's child runs as nobody for Threads); its
/// exit status, or -1 with `how` set to how the child ended when it did not exit (a signal).
int run_held(const Held& held, const std::function<int()>& body, std::string* how = nullptr);
/// Makes `folder` and everything below writable by the ordinary user run_held() runs as.
void open_to_nobody(const std::string& folder);

} // namespace test_support
