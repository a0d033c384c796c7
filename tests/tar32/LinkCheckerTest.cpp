// Where a link would lead, told before it is made: ways through links that exist, links that do
// not lead anywhere yet, links that were there before the extraction, chains, loops and deep
// folders, each told the same by the kernel's resolution and by the walk that kernels without
// openat2 get.
#include "LinkTarget.h"

#include "Fd.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tar32_test;

namespace {

// One step of a case: "mkdir PATH", "plant PATH TARGET" (a link that was there before, made
// without a check), or "link PATH TARGET" (checked and, when it passes, made).
struct Step {
    Step(const char* action_, std::string path_, std::string target_ = "",
         int32_t outcome_ = TAR32_OK)
        : action(action_), path(std::move(path_)), target(std::move(target_)), outcome(outcome_) {}
    const char* action;
    std::string path;
    std::string target;
    // For "link": TAR32_OK when it passes, TAR32_LEFT_OUT when a real tree may hold it,
    // TAR32_ERROR_REFUSED when only a broken archive does.
    int32_t outcome;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string deep(int levels) {
    std::string path = "d";
    for (int i = 1; i < levels; ++i)
        path += "/d";
    return path;
}

tar32::PathParts parts_of(const std::string& path) {
    return *tar32::split_entry_name(path);
}

std::vector<Case> cases() {
    const int32_t out = TAR32_LEFT_OUT;
    std::vector<Case> all;
    all.push_back({"plain_links_inside",
                   {{"mkdir", "a/b"},
                    {"link", "a/b/up", "../../a"},
                    {"link", "a/here", "b/up/b"},
                    {"link", "a/later", "not/there/yet"},
                    {"link", "a/self", "self"}}});
    all.push_back({"climbing_out",
                   {{"mkdir", "a"},
                    {"link", "a/up", "../..", out},
                    {"link", "top", "..", out},
                    {"link", "a/abs", "/etc", out},
                    {"link", "a/back", "b/../../..", out},
                    {"link", "a/empty", "", TAR32_ERROR_REFUSED}}});
    all.push_back({"through_a_link_that_was_there",
                   {{"mkdir", "a"},
                    {"plant", "a/etc", "/etc"},
                    {"plant", "a/odd", "missing/../../.."},
                    {"link", "a/passwd", "etc/passwd", out},
                    {"link", "a/later", "etc/not/there", out},
                    {"link", "a/via_odd", "odd/x", out}}});
    std::vector<Step> chain{{"mkdir", deep(300)}};
    std::string bottom = deep(300);
    for (int i = 0; i < 40; ++i)
        chain.push_back(
            {"link", bottom + "/l" + std::to_string(i),
             repeat("../", 300) + bottom + (i ? "/l" + std::to_string(i - 1) : "/gone")});
    // The chain's end lies on no folder yet; made now as a link to one that was there before.
    chain.push_back({"plant", bottom + "/gone", "/etc"});
    chain.push_back({"link", bottom + "/last", "l39/passwd", out});
    all.push_back({"a_chain_through_deep_folders", chain});
    // Checking l40 follows the 40 links below it, the most the kernel follows.
    std::vector<Step> loop{{"mkdir", "a"}, {"link", "a/l0", "missing"}};
    for (int i = 1; i <= 40; ++i)
        loop.push_back({"link", "a/l" + std::to_string(i), "l" + std::to_string(i - 1)});
    loop.push_back({"link", "a/near", "l39"});
    loop.push_back({"link", "a/far", "l40/x", out});
    all.push_back({"more_links_than_the_kernel_follows", loop});
    all.push_back({"a_remembered_way_that_changed",
                   {{"mkdir", "s"},
                    {"link", "s/l0", "x/y"}, // x is nothing yet
                    {"link", "s/x", "."},
                    {"plant", "s/y", "/etc"},
                    {"link", "s/l1", "l0/passwd", out}}});
    // Links planted deep down that climb back up, past the folders the walk holds open.
    all.push_back({"deeper_than_the_folders_held_open",
                   {{"mkdir", deep(40)},
                    {"plant", deep(40) + "/up", repeat("../", 39) + "q"},
                    {"plant", deep(40) + "/out", repeat("../", 41) + "q"},
                    {"link", "inside", deep(40) + "/up/x"},
                    {"link", "outside", deep(40) + "/out/x", out}}});
    all.push_back({"longer_than_a_link_holds",
                   {{"mkdir", "a"},
                    {"link", "a/ok", repeat("b/", 2047) + "c"},
                    {"link", "a/long", repeat("b/", 2048), TAR32_ERROR_REFUSED}}});
    return all;
}

class LinkChecks : public TempDirTest,
                   public ::testing::WithParamInterface<std::tuple<Case, tar32::KernelResolution>> {
};

TEST_P(LinkChecks, LeadOutsideNeverAndTheKernelAgrees) {
    const auto& [row, kernel] = GetParam();
    fs::path root = m_dir / "root";
    fs::create_directories(root);
    tar32::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    tar32::LinkChecker checker(folder.get(), kernel);
    for (const Step& step : row.steps) {
        SCOPED_TRACE(std::string(step.action) + " " + step.path.substr(0, 80) + " -> " +
                     step.target.substr(0, 80));
        fs::path at = root / step.path;
        if (std::string(step.action) == "mkdir") {
            fs::create_directories(at);
            continue;
        }
        if (std::string(step.action) == "plant") {
            fs::create_symlink(step.target, at);
            continue;
        }
        auto checked = checker.check(parts_of(step.path), step.target);
        EXPECT_EQ(checked.ok() ? TAR32_OK : checked.failure().code, step.outcome)
            << step.path << ": " << (checked.ok() ? "passed" : checked.failure().message);
        if (!checked.ok())
            continue;
        fs::create_symlink(step.target, at);
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        checker.made(st.st_dev, st.st_ino);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LinkChecks,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(tar32::KernelResolution::Use,
                                                              tar32::KernelResolution::Skip)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) == tar32::KernelResolution::Use
                                         ? "_kernel"
                                         : "_walked");
                         });

} // namespace
