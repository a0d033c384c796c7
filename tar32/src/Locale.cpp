#include "Locale.h"

#include <langinfo.h>
#include <mutex>
#include <vector>

namespace tar32 {

namespace {

// `base` with its LC_MESSAGES replaced by the locale `messages`; `base` as it is when the
// system has no such locale (its messages are then the portable ones, as they would be anyway).
locale_t with_messages(locale_t base, const std::string& messages) {
    if (base == static_cast<locale_t>(nullptr))
        return base;
    locale_t made = newlocale(LC_MESSAGES_MASK, messages.c_str(), base);
    return made != static_cast<locale_t>(nullptr) ? made : base;
}

locale_t utf8_locale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        if (locale_t made = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr)))
            return made;
    }
    return static_cast<locale_t>(nullptr);
}

struct NameLocales {
    std::string messages; // the LC_MESSAGES they keep
    locale_t bytes;
    locale_t utf8;
};

} // namespace

locale_t name_locale(NameLocale kind) {
    // The name of the thread's LC_MESSAGES, whether it runs in the program's locale or in one of
    // its own (one of these, when a call enters another).
    std::string messages = nl_langinfo(_NL_LOCALE_NAME(LC_MESSAGES));
    static std::mutex mutex;
    // Reachable to the end, as the locales are: one pair for each language, few in a process.
    static auto* made = new std::vector<NameLocales>;
    std::lock_guard lock(mutex);
    for (const NameLocales& locales : *made) {
        if (locales.messages == messages)
            return kind == NameLocale::Bytes ? locales.bytes : locales.utf8;
    }
    NameLocales locales{
        messages,
        with_messages(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)), messages),
        with_messages(utf8_locale(), messages)};
    made->push_back(locales);
    return kind == NameLocale::Bytes ? locales.bytes : locales.utf8;
}

} // namespace tar32
