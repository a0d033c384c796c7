// What a killed command left in Temp: the next command removes the library's temporary files
// of processes that no longer run, and keeps those of live processes and every other name. An
// extraction looks below Temp's top only when a killed extraction left its marker there.
#include "CommandSupport.h"

#include <csignal>
#include <set>
#include <sys/wait.h>

namespace {

// The start time of process `pid` as /proc gives it (field 22 of its stat).
std::string start_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index)
        fields >> field;
    return field;
}

pid_t finished_process() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(CommandTest, TheNextCommandRemovesWhatFinishedProcessesLeftInTemp) {
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    const std::string dead = std::to_string(finished_process());
    const std::string alive = std::to_string(live);
    const std::string alive_start = start_time(live);
    const std::string reused = alive_start + "1"; // the same id, a process started later

    const std::set<std::string> stale_top = {
        ".Test.tar.gz.tar32-" + dead + "-4242-0.tmp",
        ".Test.tar.gz.tar32-" + alive + "-" + reused + "-3.tmp",
    };
    const std::set<std::string> kept_top = {
        ".Test.tar.gz.tar32-" + alive + "-" + alive_start + "-0.tmp",
        ".Test.tar.gz." + dead + ".0.tmp", // not a name of ours
        ".tar32-notes.txt",
        "tar32-" + dead + "-1-0.tmp",
        ".tar32-" + alive + "-" + alive_start + "-0.busy", // a running extraction's marker
    };
    const std::string dead_marker = ".tar32-" + dead + "-4242-0.busy";
    const std::set<std::string> stale_below = {".tar32-" + dead + "-4242-0123456789abcdef"};
    const std::set<std::string> kept_below = {
        ".tar32-" + alive + "-" + alive_start + "-0123456789abcdef",
        ".tar32-" + dead + "-4242-not-hexadecimal",
        "keep.txt",
    };
    for (const auto* names : {&stale_top, &kept_top})
        for (const auto& name : *names)
            write_file(temp_folder() / name, "left over");
    write_file(temp_folder() / dead_marker, "");
    for (const auto* names : {&stale_below, &kept_below})
        for (const auto& name : *names)
            write_file(temp_folder() / "deep" / "er" / name, "left over");

    fs::path source = scratch() / "source";
    write_file(source / "a.txt", "packed");
    auto packed = run_compress(source);
    EXPECT_EQ(packed->text, QStringLiteral("圧縮終了"));
    std::set<std::string> expected_top = kept_top;
    expected_top.insert({"Test.tar.gz", "deep"});
    EXPECT_EQ(names_in(temp_folder()), [&] {
        auto names = expected_top;
        names.insert(dead_marker);
        return names;
    }()) << "a pack sweeps the archive's folder and leaves markers for an extraction";

    ASSERT_EQ(run_in(scratch(), "tar -cf x.tar -C source a.txt"), 0);
    auto extracted = run_extract(scratch() / "x.tar");
    EXPECT_EQ(extracted->text, QStringLiteral("解凍終了"));
    EXPECT_EQ(names_in(temp_folder() / "deep" / "er"), kept_below)
        << "an extraction sweeps its destination and, after a killed one, the folders below";
    expected_top.insert("a.txt");
    EXPECT_EQ(names_in(temp_folder()), expected_top)
        << "the dead marker goes, the live one stays, and the extraction's own is gone";

    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

} // namespace
