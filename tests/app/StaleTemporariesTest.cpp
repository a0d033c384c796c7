// What commands that ended without cleaning up left in Temp: the next command removes the
// library's temporary names of claims whose lock nobody holds, and keeps those of running
// commands (whatever their process is), and every other name: names that only look like the
// library's, and markers that do not name the file they are in (as an archive's entry would).
// An extraction looks below Temp's top only when an extraction's stale claim lies there.
#include "CommandSupport.h"

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Writes the marker of a claim on `folder` as the library leaves it: ".tar32-TOKEN.busy",
// naming the file it is in (its inode and birth time; `inode_off` moves the inode, as a copy
// would have another); with `held`, a child process holds its lock until the test ends.
class Claim {
  public:
    Claim(const fs::path& folder, const char* kind, const std::string& token, bool held,
          long inode_off = 0)
        : m_token(token) {
        std::string path = (folder / (".tar32-" + token + ".busy")).string();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        struct statx stx {};
        EXPECT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx), 0);
        std::string content = "tar32 claim 1\nkind " + std::string(kind) + "\ntoken " + token +
                              "\ninode " + std::to_string(stx.stx_ino + inode_off) + "\n";
        if (stx.stx_mask & STATX_BTIME)
            content += "birth " + std::to_string(stx.stx_btime.tv_sec) + "." +
                       std::to_string(stx.stx_btime.tv_nsec) + "\n";
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        if (held) {
            int ready[2];
            EXPECT_EQ(pipe(ready), 0);
            m_holder = fork();
            if (m_holder == 0) {
                struct flock lock {};
                lock.l_type = F_WRLCK;
                if (fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::write(ready[1], "r", 1) != 1)
                    _exit(1);
                for (;;)
                    pause();
            }
            char byte = 0;
            EXPECT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            ::close(ready[1]);
        }
        ::close(fd);
    }
    ~Claim() {
        if (m_holder > 0) {
            kill(m_holder, SIGKILL);
            waitpid(m_holder, nullptr, 0);
        }
    }
    std::string marker() const { return ".tar32-" + m_token + ".busy"; }

  private:
    std::string m_token;
    pid_t m_holder = -1;
};

TEST_F(CommandTest, TheNextCommandRemovesWhatEndedCommandsLeftInTemp) {
    const std::string pack_gone = "1111111111111111", pack_running = "2222222222222222";
    const std::string extract_gone = "3333333333333333", extract_running = "4444444444444444";
    const std::string copied = "5555555555555555";
    fs::create_directories(temp_folder() / "deep" / "er");
    Claim stale_pack(temp_folder(), "pack", pack_gone, false);
    Claim live_pack(temp_folder(), "pack", pack_running, true);
    Claim stale_extraction(temp_folder(), "extract", extract_gone, false);
    Claim live_extraction(temp_folder(), "extract", extract_running, true);
    Claim not_a_claim(temp_folder(), "extract", copied, false, 1);

    const std::set<std::string> stale_top = {".Test.tar.gz.tar32-" + pack_gone + "-0.tmp"};
    const std::set<std::string> kept_top = {
        ".Test.tar.gz.tar32-" + pack_running + "-3.tmp",
        ".Test.tar.gz.tar32-" + pack_gone + "-x.tmp", // not a name of ours
        ".Test.tar.gz.tar32-" + copied + "-0.tmp",
        ".tar32-notes.txt",
        "tar32-" + pack_gone + "-1.tmp",
        live_pack.marker(),
        live_extraction.marker(),
        not_a_claim.marker(),
    };
    const std::set<std::string> stale_below = {".tar32-" + extract_gone + "-0123456789abcdef"};
    const std::set<std::string> kept_below = {
        ".tar32-" + extract_running + "-0123456789abcdef",
        ".tar32-" + copied + "-0123456789abcdef",
        ".tar32-" + extract_gone + "-not-hexadecimal",
        "keep.txt",
    };
    for (const auto* names : {&stale_top, &kept_top})
        for (const auto& name : *names)
            if (!fs::exists(temp_folder() / name))
                write_file(temp_folder() / name, "left over");
    for (const auto* names : {&stale_below, &kept_below})
        for (const auto& name : *names)
            write_file(temp_folder() / "deep" / "er" / name, "left over");
    // A folder with a stale token's name is never a temporary.
    fs::create_directories(temp_folder() / "deep" /
                           (".tar32-" + extract_gone + "-fedcba9876543210"));

    fs::path source = scratch() / "source";
    write_file(source / "a.txt", "packed");
    auto packed = run_compress(source);
    EXPECT_EQ(packed->text, QStringLiteral("圧縮終了"));
    std::set<std::string> expected_top = kept_top;
    expected_top.insert({"Test.tar.gz", "deep", stale_extraction.marker()});
    EXPECT_EQ(names_in(temp_folder()), expected_top)
        << "a pack sweeps what stale packs left, and leaves extractions' claims alone";

    ASSERT_EQ(run_in(scratch(), "tar -cf x.tar -C source a.txt"), 0);
    auto extracted = run_extract(scratch() / "x.tar");
    EXPECT_EQ(extracted->text, QStringLiteral("解凍終了"));
    EXPECT_EQ(names_in(temp_folder() / "deep" / "er"), kept_below)
        << "an extraction sweeps, after a stale extraction's claim, the folders below";
    EXPECT_TRUE(fs::is_directory(temp_folder() / "deep" /
                                 (".tar32-" + extract_gone + "-fedcba9876543210")));
    expected_top.erase(stale_extraction.marker());
    expected_top.insert("a.txt");
    EXPECT_EQ(names_in(temp_folder()), expected_top)
        << "the stale marker goes, the live ones stay, and the extraction's own is gone";
}

} // namespace
