// Shared by the tests of the two commands: a fresh form, a scratch folder, the program's Temp
// folder cleared around each test, and helpers that click through a command as a user does.
#pragma once

#include "DialogDriver.h"
#include "TempDir.h"
#include "Unit1.h"
#include "vcl/QtAccess.h"
#include "win32/Messages.h"
#include "zkArchieverTAR.h"

#include <QApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

/// The form's private counters, for the tests.
struct TForm1Access {
    static UInt64 TotalSize(const TForm1& form) { return form.FTotalSize; }
    static UInt64 WriteSize(const TForm1& form) { return form.FWriteSize; }
    static bool Running(const TForm1& form) { return form.FCommandRunning; }
    static void SetCounters(TForm1& form, UInt64 total, UInt64 written) {
        form.FTotalSize = total;
        form.FWriteSize = written;
    }
};

inline QWidget* widget(const TControl* control) {
    return vcl::qt_widget(*control);
}

inline void click(TButton* button) {
    QTest::mouseClick(widget(button), Qt::LeftButton);
}

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline int run_in(const fs::path& folder, const std::string& command) {
    return std::system(("cd '" + folder.string() + "' && " + command).c_str());
}

inline std::string run_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

inline fs::path program_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

inline std::string program_folder_without_delimiter() {
    return program_folder().string();
}

/// Counts message boxes instead of showing them, while alive.
class MessageBoxRecorder {
  public:
    MessageBoxRecorder() {
        s_count = 0;
        m_previous = win32::SetMessageBoxHandler([](HWND, LPCWSTR, LPCWSTR, UINT) {
            ++s_count;
            return IDOK;
        });
    }
    ~MessageBoxRecorder() { win32::SetMessageBoxHandler(m_previous); }
    int count() const { return s_count; }

  private:
    static inline int s_count = 0;
    win32::MessageBoxHandler m_previous;
};

class CommandTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::remove_all(temp_folder());
        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
        Form1->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(Form1)));
    }
    void TearDown() override {
        delete Form1;
        Form1 = nullptr;
        fs::remove_all(temp_folder());
        TempDirTest::TearDown();
    }
    const fs::path& scratch() const { return m_dir; }
    static fs::path temp_folder() { return program_folder() / "Temp"; }

    /// Clicks "圧縮", picks `folder` and closes the result box; returns what the box showed.
    std::shared_ptr<SeenMessageBox> run_compress(const fs::path& folder) {
        DialogDriver driver;
        driver.choose_file(QString::fromStdString(folder.string()));
        auto box = driver.expect_message_box();
        click(Form1->Button1);
        driver.wait();
        return box;
    }

    /// Clicks "解凍", picks `archive` and closes the result box; returns what the box showed.
    std::shared_ptr<SeenMessageBox> run_extract(const fs::path& archive) {
        DialogDriver driver;
        driver.choose_file(QString::fromStdString(archive.string()));
        auto box = driver.expect_message_box();
        click(Form1->Button2);
        driver.wait();
        return box;
    }
};
