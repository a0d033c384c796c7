#include "Report.h"

#include <cstring>

namespace tar32 {

void Report::line(const std::string& text) {
    if (m_text.size() + text.size() + 1 > k_budget) {
        ++m_dropped;
        return;
    }
    m_text += text;
    m_text += '\n';
}

void Report::fail(int32_t code, const std::string& text) {
    if (m_result == TAR32_OK)
        m_result = code;
    line(text);
}

std::string Report::text() const {
    if (m_dropped == 0)
        return m_text;
    return m_text + "(" + std::to_string(m_dropped) + " more lines left out)\n";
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
