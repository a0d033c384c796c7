// Helpers of the hostile-input and fault tests: snapshots of whole folders, a small file system
// mounted for a full disk, a child process run as an ordinary user, and a window that adds up
// the library's progress notifications.
#pragma once

#include "TarBuilder.h"
#include "TestSupport.h"

#include "win32/Messages.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace hostile {

namespace fs = std::filesystem;

using test_support::build_archive;

/// Everything under `root`, not following links, by relative path: type, permission bits and
/// content (a file's bytes, a link's target). Unreadable folders are listed as such.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);
/// A readable difference, empty when equal.
std::string diff(const Snapshot& before, const Snapshot& after);

/// A tmpfs of `bytes` mounted on a fresh folder for the life of the object; `reason` says why
/// when it could not be mounted (not root, no mount permission).
class SmallDisk {
  public:
    SmallDisk(const fs::path& where, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
    bool m_mounted = false;
    std::string m_reason;
};

/// Runs `body` in a child process, as user and group 65534 when the test runs as root (root
/// ignores permissions); returns the child's exit status, -1 when it did not exit.
int run_as_ordinary_user(const std::function<int()>& body);

/// A window bound to the calling thread that adds up the WriteSize of every progress
/// notification; it is the library's owner window for its lifetime.
class ProgressCounter : public win32::MessageTarget {
  public:
    ProgressCounter();
    ~ProgressCounter();
    ProgressCounter(const ProgressCounter&) = delete;
    ProgressCounter& operator=(const ProgressCounter&) = delete;
    LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) override;
    uint64_t total = 0;
    int notifications = 0;
    /// Called on every notification, inside the library's command (may change files).
    std::function<void()> on_progress;

  private:
    class Loop : public win32::MessageLoop {
      public:
        void post(std::function<void()>) override {}
    } m_loop;
    HWND m_window = nullptr;
};

/// A pseudo-random byte string, the same for the same seed.
std::string noise(std::size_t size, uint32_t seed);

} // namespace hostile
