// An extraction whose writer threads cannot be started says so, and writes nothing.
#include "TestSupport.h"

#include <pthread.h>

namespace {

using namespace tar32_test;

class WriterStartTest : public TempDirTest {};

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

TEST_F(WriterStartTest, AWriterThatCannotStartIsReportedAsSuch) {
    write_file(m_dir / "src/a", "a");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../p.tar a"), 0);
    TarResult result;
    {
        NoNewThreads no_threads;
        ASSERT_TRUE(no_threads.set());
        result = run_tar(extract_line(m_dir / "p.tar", m_dir / "out"));
    }
    EXPECT_EQ(result.code, TAR32_ERROR_INTERNAL) << result.text;
    EXPECT_NE(result.text.find("cannot start a writer thread: Resource temporarily unavailable"),
              std::string::npos)
        << result.text;
    EXPECT_EQ(result.text.find("out of memory"), std::string::npos) << result.text;
    EXPECT_FALSE(fs::exists(m_dir / "out/a"));
}

} // namespace
