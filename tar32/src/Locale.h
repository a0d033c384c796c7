// libarchive converts names through the thread's locale. For the length of one call the
// thread runs in a locale of our choosing (uselocale() changes only the calling thread, never
// the program's own locale), so that names are UTF-8 bytes whatever the process's locale is:
//  - Utf8 for writing: the pax writer stores the names as they are on disk, in UTF-8.
//  - Bytes for reading: in the C locale libarchive cannot convert a non-ASCII name and keeps
//    the bytes the archive holds, exactly. In a UTF-8 locale it would convert them, folding
//    NFD names into NFC, so that two distinct files would land under one name.
// Messages stay in the user's language: both keep the LC_MESSAGES of the thread that enters.
#pragma once

#include <clocale>
#include <locale.h>
#include <string>

namespace tar32 {

enum class NameLocale { Utf8, Bytes };

/// The locale of `kind` with the thread's own LC_MESSAGES, so that the report's texts and the
/// system's keep the user's language (LC_MESSAGES touches no name). Made once for each language
/// met and kept to the process's end (making one costs about a tenth of a millisecond, which a
/// listing would otherwise pay for every entry); a locale is read-only once made, so every
/// thread may use it. Null when the system has none.
locale_t name_locale(NameLocale kind);

class ScopedLocale {
  public:
    explicit ScopedLocale(NameLocale kind) : m_locale(name_locale(kind)) {
        if (m_locale != static_cast<locale_t>(nullptr))
            m_previous = uselocale(m_locale);
    }
    ~ScopedLocale() {
        if (m_locale != static_cast<locale_t>(nullptr))
            uselocale(m_previous);
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

  private:
    locale_t m_locale = static_cast<locale_t>(nullptr);
    locale_t m_previous = static_cast<locale_t>(nullptr);
};

/// The warning libarchive gives, in the Bytes locale, for a name it kept as bytes: the name is
/// what the archive holds, so this is not a fault of the entry.
inline bool is_name_kept_as_bytes(const char* warning) {
    return warning != nullptr &&
           std::string(warning).find("can't be converted from UTF-8 to current locale") !=
               std::string::npos;
}

} // namespace tar32
