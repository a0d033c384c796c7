// What every kind of test here shares: a fresh folder per test, kept when the test fails so
// that what it left can be looked at, and removed when it passes; and shell commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace test_support {

namespace fs = std::filesystem;

/// Runs a shell command; returns its exit status, with its output in `output` when given.
int shell(const std::string& command, std::string* output = nullptr);
/// A path quoted for the shell.
std::string sh(const fs::path& path);

/// A fixture whose m_dir is a new folder under the temporary folder for each test.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    fs::path m_dir;
};

} // namespace test_support
