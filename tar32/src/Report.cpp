#include "Report.h"

#include "Say.h"

#include <cstring>

namespace tar32 {

namespace {

// A cut inside `text` that does not split a UTF-8 sequence: moved back to a sequence's start.
std::size_t character_start(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

} // namespace

void Report::line(const std::string& given) {
    // A very long name (a deep path) keeps its start and its end, so the line still fits.
    std::string text = given;
    if (text.size() > k_longest_line) {
        std::size_t head = character_start(text, k_longest_line / 2);
        std::size_t tail = character_start(text, text.size() - k_longest_line / 2 + 16);
        text = text.substr(0, head) + " ... " + text.substr(tail);
    }
    if (m_text.size() + text.size() + 1 > k_budget) {
        ++m_dropped;
        return;
    }
    m_text += text;
    m_text += '\n';
}

void Report::fail(int32_t code, const std::string& text) {
    if (code == TAR32_LEFT_OUT)
        return left_out(text);
    if (m_result == TAR32_OK || m_result == TAR32_LEFT_OUT)
        m_result = code;
    line(text);
}

void Report::cancel() {
    if (m_result == TAR32_ERROR_CANCELLED)
        return;
    m_result = TAR32_ERROR_CANCELLED;
    line(say("cancelled: stopped at the owner window's request"));
}

void Report::left_out(const std::string& text) {
    ++m_left_out;
    if (m_result == TAR32_OK)
        m_result = TAR32_LEFT_OUT;
    line(text);
}

std::string Report::text() const {
    if (m_dropped == 0)
        return m_text;
    return m_text + say("(%1 more lines left out)", m_dropped) + "\n";
}

void Report::copy_to(char* output, uint32_t size) const {
    if (output == nullptr || size == 0)
        return;
    std::string all = text();
    std::size_t n = all.size() < size ? all.size() : size - 1;
    // Do not cut a UTF-8 sequence in two: back up over continuation bytes.
    if (n < all.size()) {
        while (n > 0 && (static_cast<unsigned char>(all[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(output, all.data(), n);
    output[n] = '\0';
}

} // namespace tar32
