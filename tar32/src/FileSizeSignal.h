#ifndef TAR32_FILE_SIZE_SIGNAL_H
#define TAR32_FILE_SIZE_SIGNAL_H

#include <mutex>
#include <signal.h>

namespace tar32 {

// A write past the process's file-size limit must fail (EFBIG, reported as a write error) and
// not kill the caller: SIGXFSZ is ignored while commands run, unless the caller handles it.
class FileSizeSignalIgnored {
  public:
    FileSizeSignalIgnored() {
        std::lock_guard lock(s_mutex);
        if (s_users++ > 0)
            return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        s_changed = sigaction(SIGXFSZ, nullptr, &s_previous) == 0 &&
                    s_previous.sa_handler == SIG_DFL && sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }
    ~FileSizeSignalIgnored() {
        std::lock_guard lock(s_mutex);
        if (--s_users == 0 && s_changed)
            sigaction(SIGXFSZ, &s_previous, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

  private:
    static inline std::mutex s_mutex;
    static inline int s_users = 0;
    static inline bool s_changed = false;
    static inline struct sigaction s_previous {};
};

} // namespace tar32

#endif
