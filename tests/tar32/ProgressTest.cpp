// Progress: "wm_arcextract" to the owner window, first parameter 1, coalesced, the last one
// before Tar returns, WriteSize adding up to the file bytes of the command.
#include "TestSupport.h"

#include "win32/Messages.h"

#include <chrono>
#include <functional>

using namespace tar32_test;

namespace {

// Adds up the bytes and counts the notifications that reach the owner window while a pack or an
// extraction runs. The fixture supplies the window and its target, and the source tree it builds
// has a known total to compare with. TarSetOwnerWindow must come before the command, and the
// counters are read once run_tar has returned. They keep adding from one command to the next
// unless a test resets them.
class CountingWindow : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) override {
        if (msg != RegisterWindowMessageW(u"wm_arcextract")) {
            ++other_messages;
            return 0;
        }
        EXPECT_EQ(wparam, 1u);
        const auto* info = reinterpret_cast<const TArcProgressInfo*>(lparam);
        total += info->WriteSize;
        ++notifications;
        return 0;
    }
    uint64_t total = 0;
    int notifications = 0;
    int other_messages = 0;
};

class ProgressTest : public OwnerWindowTest<CountingWindow> {
  protected:
    // Files whose sizes add up to `total_size`, one of them sparse.
    uint64_t make_source() {
        uint64_t total = 0;
        for (int i = 0; i < 40; ++i) {
            // Sizes run from 7 to 39007 bytes in steps of 1000, which makes 780280 bytes for the
            // 40 files.
            std::string data(static_cast<std::size_t>(1000 * i + 7),
                             static_cast<char>('a' + i % 26));
            write_file(m_dir / "src" / ("f" + std::to_string(i)), data);
            total += data.size();
        }
        // The empty file and the link add nothing to the expected total.
        write_file(m_dir / "src/empty", "");
        fs::create_symlink("f1", m_dir / "src/link");
        std::string output;
        // This file is one large hole, yet its full length counts as progress, for 3780280 bytes
        // in all.
        EXPECT_EQ(shell("truncate -s 3000000 " + sh(m_dir / "src/holes"), &output), 0);
        return total + 3000000;
    }
};

TEST_F(ProgressTest, NotificationsAddUpToTheDataWrittenWhenPackingAndExtracting) {
    uint64_t expected = make_source();
    TarSetOwnerWindow(m_window);
    auto packed = run_tar(pack_line(m_dir / "p.tar.gz", m_dir / "src"));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    EXPECT_EQ(m_target.total, expected);
    EXPECT_GE(m_target.notifications, 1);

    // Starts the counters at zero again, so that the extraction is measured without the pack's
    // bytes.
    m_target = CountingWindow{};
    auto start = std::chrono::steady_clock::now();
    auto extracted = run_tar(extract_line(m_dir / "p.tar.gz", m_dir / "dest"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(m_target.total, expected);
    EXPECT_GE(m_target.notifications, 1);
    // Coalesced in time: at most about 30 a second, plus the last one.
    auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 30 + 2;
    // A run of 900 ms may send 900 / 30 + 2 = 32 notifications, and one shorter than 30 ms still
    // gets 2.
    EXPECT_LE(m_target.notifications, allowed);

    // The listing's sizes, as the program sums them, match the bytes reported.
    TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / "p.tar.gz").c_str(), TAR32_OPEN_READ);
    uint64_t listed = 0;
    TArcEntryInfo info{};
    for (int32_t r = TarFindFirst(handle, "*.*", &info); r >= 0; r = TarFindNext(handle, &info))
        listed += info.OriginalSize;
    TarCloseArchive(handle);
    EXPECT_EQ(listed, expected);
}

TEST_F(ProgressTest, NoNotificationsWithoutAnOwnerWindow) {
    make_source();
    struct Row {
        const char* name;
        std::function<void()> set_owner;
    } rows[] = {
        {"never set", [] {}},
        {"handle 0", [] { TarSetOwnerWindow(nullptr); }},
        {"cleared",
         [this] {
             TarSetOwnerWindow(m_window);
             TarClearOwnerWindow();
         }},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.set_owner();
        // The counter gives each round its own archive, p0.tgz to p2.tgz, beside the source folder
        // and not in it.
        auto packed =
            run_tar(pack_line(m_dir / ("p" + std::to_string(round++) + ".tgz"), m_dir / "src"));
        ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
        // The count is not reset between rows, so a stray notification would fail the later rows
        // as well.
        EXPECT_EQ(m_target.notifications, 0);
    }
}

TEST_F(ProgressTest, AFailedCommandStillEndsWithItsLastNotification) {
    TarSetOwnerWindow(m_window);
    auto result = run_tar(extract_line(m_dir / "missing.tgz", m_dir / "dest"));
    EXPECT_NE(result.code, TAR32_OK);
    EXPECT_EQ(m_target.total, 0u);
    // Exactly one arrives, and with the total at 0 it reports no bytes.
    EXPECT_EQ(m_target.notifications, 1);
}

} // namespace
