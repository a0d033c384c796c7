// Packs and extractions held to the process's limits in a child process: short of address
// space, with no thread that can start, or with few descriptors. Each completes with the bytes
// GNU tar gives (fewer threads, smaller buffers, the work on the calling thread), or, where even
// that does not fit, fails with a result and a reason: the process alive, nothing left behind.
#include "Limits.h"
#include "TestSupport.h"

#include <cstdio>
#include <fstream>

namespace {

using namespace tar32_test;
using test_support::Held;
using test_support::Limit;

// One command of the table: a pack of the tree into a .tar.gz, or an extraction of GNU tar's
// archive of it, compressed by the peer `compressor` (none: plain tar).
struct Command {
    const char* name;
    const char* archive; // null: the pack
    const char* compressor;
};

const Command k_commands[] = {
    {"pack", nullptr, nullptr},
    {"extract_tar", "a.tar", nullptr},
    {"extract_gzip", "a.tar.gz", "gzip -c"},
    {"extract_bzip2", "a.tar.bz2", "lbzip2 -c"},               // many blocks: read on several cores
    {"extract_xz", "a.tar.xz", "xz -c -T2 --block-size=1MiB"}, // blocks for liblzma's threads
    {"extract_zstd", "a.tar.zst", "zstd -q -c"},
};

// How a command under a limit ended.
struct Outcome {
    int code = -1;         // the result, or -1 when the child died
    std::string text;      // the report, or how the child died
    bool leftover = false; // a temporary or a claim stayed
};

class LimitsTest : public TempDirTest {
  protected:
    // The tree: 600 small files in 30 folders (the writers and readers of small files), a chain
    // of 40 folders (the walk's own path), a file of 3 MiB of text and one of 9 MiB of noise
    // (many compressed blocks, read by the writer; a .tar.gz large enough for the parallel gzip
    // reader on many cores), links; and GNU tar's archives of it, with GNU tar's extraction of
    // them to compare with.
    void SetUp() override {
        TempDirTest::SetUp();
        const fs::path src = m_dir / "src";
        for (int d = 0; d < 30; ++d)
            for (int f = 0; f < 20; ++f)
                write_file(src / ("many/d" + std::to_string(d)) / ("f" + std::to_string(f)),
                           "file " + std::to_string(d) + " " + std::to_string(f) + "\n");
        fs::path deep = src / "deep";
        for (int level = 0; level < 40; ++level)
            deep /= "l" + std::to_string(level);
        write_file(deep / "bottom", "at the bottom\n");
        std::string text;
        for (int line = 0; text.size() < (3u << 20); ++line)
            text += "line " + std::to_string(line * 7919 % 100003) + " of the large text\n";
        write_file(src / "big/text", text);
        write_file(src / "big/noise", incompressible(9u << 20, 7));
        fs::create_symlink("big/text", src / "link");
        fs::create_hard_link(src / "big/noise", src / "hard");
        ASSERT_EQ(shell("tar -C " + sh(src) + " -cf " + sh(m_dir / "a.tar") + " ."), 0);
        for (const Command& command : k_commands) {
            if (command.compressor == nullptr)
                continue;
            ASSERT_EQ(shell(std::string(command.compressor) + " < " + sh(m_dir / "a.tar") + " > " +
                            sh(m_dir / command.archive)),
                      0);
        }
        fs::create_directories(m_dir / "by-gnu");
        ASSERT_EQ(shell("tar -C " + sh(m_dir / "by-gnu") + " -xpf " + sh(m_dir / "a.tar")), 0);
        m_expected = as_extracted(list_tree(m_dir / "by-gnu"));
        test_support::open_to_nobody(m_dir.string());
    }

    // Runs `command` in a child under `held`, in a folder of its own.
    Outcome run(const Command& command, const Held& held, const std::string& label) {
        const fs::path box = m_dir / label;
        fs::create_directories(box / "Temp"); // the program makes it before a pack
        test_support::open_to_nobody(box.string());
        const fs::path report = box / "report.txt";
        const std::string line = command.archive == nullptr
                                     ? pack_line(box / "Temp/Test.tar.gz", m_dir / "src")
                                     : extract_line(m_dir / command.archive, box / "dest");
        Outcome outcome;
        outcome.code = test_support::run_held(
            held,
            [&] {
                TarResult result = run_tar(line);
                std::ofstream(report) << result.text;
                return static_cast<int>(result.code);
            },
            &outcome.text);
        if (outcome.code >= 0 && !fs::exists(report)) {
            outcome.text =
                "the child exited with " + std::to_string(outcome.code) + " without a report";
            outcome.code = -1;
        } else if (outcome.code >= 0) {
            outcome.text = read_file(report);
        }
        for (const std::string& name : all_names(box))
            outcome.leftover = outcome.leftover || name.find(".tar32-") != std::string::npos;
        return outcome;
    }

    // What the command made, as GNU tar's extraction shows it: the tree extracted, or the
    // archive packed extracted by GNU tar.
    std::string difference(const Command& command, const std::string& label) {
        const fs::path box = m_dir / label;
        if (command.archive != nullptr)
            return diff_trees(m_expected, list_tree(box / "dest"));
        fs::create_directories(box / "unpacked");
        std::string output;
        if (shell("tar -C " + sh(box / "unpacked") + " -xpzf " + sh(box / "Temp/Test.tar.gz"),
                  &output) != 0)
            return "GNU tar cannot read the archive: " + output;
        return diff_trees(m_expected, as_extracted(list_tree(box / "unpacked")));
    }

    // Every command under `held` completes with GNU tar's bytes.
    void expect_completed(const Held& held, const std::string& row) {
        if (std::string why = test_support::cannot_hold(held); !why.empty()) {
            std::printf("%s skipped: %s\n", row.c_str(), why.c_str());
            return;
        }
        for (const Command& command : k_commands) {
            const std::string label = row + "-" + command.name;
            SCOPED_TRACE(label);
            Outcome outcome = run(command, held, label);
            EXPECT_EQ(outcome.code, TAR32_OK) << outcome.text;
            EXPECT_FALSE(outcome.leftover);
            if (outcome.code == TAR32_OK) {
                EXPECT_EQ(difference(command, label), "");
            }
        }
    }

    Tree m_expected;
};

// With no thread that can start (RLIMIT_NPROC), every pool falls back to the calling thread:
// the compressor, the read-ahead and its walker, every decoder (the gzip reader, the parallel
// bzip2 reader, xz, zstd) and the extraction's writers. With a few, the pools that start
// first take them and the later ones make do with fewer: liblzma's own threads, which fail its
// decoder when they cannot start, leave the file to liblzma alone on the reading thread.
TEST_F(LimitsTest, WithoutThreadsEveryCommandCompletesOnTheCallingThread) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    for (std::size_t processes : {0u, 4u, 6u})
        expect_completed({Limit::Threads, processes}, std::to_string(processes) + "_processes");
}

// With few descriptors, the pack holds fewer folders and files open ahead and the extraction
// fewer writers; none of it fails for want of one.
TEST_F(LimitsTest, WithFewDescriptorsEveryCommandCompletes) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    for (std::size_t descriptors : {32u, 20u})
        expect_completed({Limit::Descriptors, descriptors},
                         std::to_string(descriptors) + "_descriptors");
}

// Under an address-space limit, the pools are sized to what is left: with tens of MiB left
// beyond what the process maps, every command completes; with no more than it maps (what its
// allocator holds free), each either completes or fails as out of memory (xz's dictionary of
// 8 MiB does not fit), alive, with nothing left behind and an older archive kept.
TEST_F(LimitsTest, ShortOfMemoryEveryCommandCompletesOrFailsCleanly) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    const std::size_t mapped = test_support::mapped_now();
    for (std::size_t room : {160u, 48u})
        expect_completed({Limit::AddressSpace, mapped + (std::size_t{room} << 20)},
                         std::to_string(room) + "_MiB_left");
    const Held starved{Limit::AddressSpace, mapped};
    if (std::string why = test_support::cannot_hold(starved); !why.empty())
        GTEST_SKIP() << why;
    for (const Command& command : k_commands) {
        const std::string label = std::string("nothing_left-") + command.name;
        SCOPED_TRACE(label);
        if (command.archive == nullptr)
            write_file(m_dir / label / "Temp/Test.tar.gz", "the older archive");
        Outcome outcome = run(command, starved, label);
        ASSERT_GE(outcome.code, 0) << outcome.text;
        EXPECT_FALSE(outcome.leftover);
        if (outcome.code == TAR32_OK) {
            EXPECT_EQ(difference(command, label), "");
            continue;
        }
        EXPECT_EQ(outcome.code, TAR32_ERROR_INTERNAL) << outcome.text;
        EXPECT_NE(outcome.text.find("out of memory"), std::string::npos) << outcome.text;
        if (command.archive == nullptr) {
            EXPECT_EQ(read_file(m_dir / label / "Temp/Test.tar.gz"), "the older archive");
        }
    }
}

} // namespace
