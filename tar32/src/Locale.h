// libarchive converts names through the thread's locale. For the length of one call the
// thread runs in a UTF-8 locale, so names stay UTF-8 bytes whatever the process's locale is;
// uselocale() changes only the calling thread, never the program's own locale.
#pragma once

#include <clocale>
#include <locale.h>

namespace tar32 {

class ScopedUtf8Locale {
  public:
    ScopedUtf8Locale() {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            m_locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
            if (m_locale != static_cast<locale_t>(nullptr))
                break;
        }
        if (m_locale != static_cast<locale_t>(nullptr))
            m_previous = uselocale(m_locale);
    }
    ~ScopedUtf8Locale() {
        if (m_locale == static_cast<locale_t>(nullptr))
            return;
        uselocale(m_previous);
        freelocale(m_locale);
    }
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

  private:
    locale_t m_locale = static_cast<locale_t>(nullptr);
    locale_t m_previous = static_cast<locale_t>(nullptr);
};

} // namespace tar32
