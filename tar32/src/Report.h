// What one command tells its caller: the result code of its first failure and a short readable
// text, kept within a fixed budget so that a hostile archive cannot make it grow without bound.
#pragma once

#include "tar32/Tar32.h"

#include <cstdint>
#include <string>

namespace tar32 {

class Report {
  public:
    /// Adds one line of text (no newline inside); one longer than 1024 bytes loses its middle.
    void line(const std::string& text);
    /// Adds a line and records `code` as the result unless an earlier failure was recorded (an
    /// entry left out is no failure: a failure takes its place).
    void fail(int32_t code, const std::string& text);
    /// Adds a line for an entry the command left out, and records TAR32_LEFT_OUT as the result
    /// unless another was recorded.
    void left_out(const std::string& text);
    /// Records that the command was stopped at the owner window's request: the result is
    /// TAR32_ERROR_CANCELLED, whatever was recorded before, and the text says "cancelled" once.
    void cancel();
    bool cancelled() const { return m_result == TAR32_ERROR_CANCELLED; }
    /// The number of entries left out so far.
    uint64_t left_out_count() const { return m_left_out; }

    int32_t result() const { return m_result; }
    /// True after a failure; an entry left out is none.
    bool failed() const { return m_result != TAR32_OK && m_result != TAR32_LEFT_OUT; }
    std::string text() const;

    /// Copies the text into a caller's buffer: NUL-terminated, within size - 1 bytes. A longer
    /// text keeps whole lines from its start and its last two lines (the summary), with a line
    /// that counts those not shown between them; cut at a character boundary where even that
    /// does not fit.
    void copy_to(char* output, uint32_t size) const;

  private:
    static constexpr std::size_t k_budget = 64 * 1024;
    static constexpr std::size_t k_longest_line = 1024; // longer ones lose their middle

    int32_t m_result = TAR32_OK;
    std::string m_text;
    std::size_t m_dropped = 0;
    std::string m_last_dropped[2]; // the last two lines beyond the budget, the latest second
    uint64_t m_left_out = 0;
};

} // namespace tar32
