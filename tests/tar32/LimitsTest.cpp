// An extraction whose threads cannot be started says which, and writes nothing.
#include "TestSupport.h"

#include <pthread.h>

namespace {

using namespace tar32_test;

// Thread stacks larger than the address space: no thread can be created until it is undone.
class NoNewThreads {
  public:
    NoNewThreads() {
        pthread_getattr_default_np(&m_saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 47);
        m_set = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&m_saved);
        pthread_attr_destroy(&m_saved);
    }
    bool set() const { return m_set; }

  private:
    pthread_attr_t m_saved;
    bool m_set = false;
};

// The thread that cannot start: the gzip and xz decoders read ahead on one, the writers of
// small files run on others.
struct ThreadCase {
    const char* name;
    const char* tar_switch;
    const char* archive;
    const char* message;
};

const ThreadCase thread_cases[] = {
    {"Writer", "", "p.tar", "cannot start a writer thread: Resource temporarily unavailable"},
    {"GzipDecoder", "-z", "p.tar.gz",
     "p.tar.gz: cannot start a decoding thread: Resource temporarily unavailable"},
    {"XzDecoder", "-J", "p.tar.xz",
     "p.tar.xz: cannot start a decoding thread: Resource temporarily unavailable"},
};

class ThreadStartTest : public TempDirTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ThreadStartTest, AThreadThatCannotStartIsReportedAsSuch) {
    const auto& row = GetParam();
    write_file(m_dir / "src/a", "a");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar " + row.tar_switch + " -cf ../" +
                    row.archive + " a"),
              0);
    TarResult result;
    {
        NoNewThreads no_threads;
        ASSERT_TRUE(no_threads.set());
        result = run_tar(extract_line(m_dir / row.archive, m_dir / "out"));
    }
    EXPECT_EQ(result.code, TAR32_ERROR_INTERNAL) << result.text;
    EXPECT_NE(result.text.find(row.message), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("out of memory"), std::string::npos) << result.text;
    EXPECT_FALSE(fs::exists(m_dir / "out/a"));
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadStartTest, ::testing::ValuesIn(thread_cases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
