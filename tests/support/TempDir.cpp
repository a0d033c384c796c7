/*
 * Runs shell commands and gives each test its own folder, whose cleanup in TearDown relies on
 * those same shell helpers.
 */
#include "TempDir.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

namespace test_support {

int shell(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    std::array<char, 4096> buffer;
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe.
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        text.append(buffer.data(), n);
    int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void TempDirTest::SetUp() {
    // A fixed umask keeps the modes of created files independent of the caller's environment.
    umask(022);
    std::string pattern = (fs::temp_directory_path() / "archiver-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
}

void TempDirTest::TearDown() {
    if (HasFailure()) {
        std::printf("kept the test folder %s\n", m_dir.c_str());
        return;
    }
    std::error_code ignored;
    // A test may leave folders it cannot enter or write; they go too.
    shell("chmod -R u+rwX " + sh(m_dir));
    fs::remove_all(m_dir, ignored);
}

} // namespace test_support
