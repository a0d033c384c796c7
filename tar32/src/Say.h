// The report's texts in the user's language. Every message is a whole sentence in English, the
// catalog's key, with numbered placeholders (%1, %2, ...) where names, paths and numbers go, so
// that a language may put them in another order. The language is the thread's LC_MESSAGES, as
// for any gettext catalog (the library's own domain, "tar32"); the catalog lies in the folder
// locale/ beside the library (locale/LANG/LC_MESSAGES/tar32.mo). Without a catalog for the
// language, or under the C locale, the English text is given as it is. What fills a placeholder
// is copied byte for byte: a path is never translated, converted or searched for placeholders.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tar32 {

namespace say_detail {

std::string fill(const char* msgid, const std::string* args, std::size_t count);

inline std::string text_of(const std::string& text) {
    return text;
}
inline std::string text_of(std::string_view text) {
    return std::string(text);
}
inline std::string text_of(const char* text) {
    return text != nullptr ? text : "";
}
template <typename T,
          typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                      !std::is_same_v<T, char>>>
std::string text_of(T number) {
    return std::to_string(number);
}

} // namespace say_detail

/// Marks a message kept in a constant or a table until it is said (say() takes it then): the
/// catalog's check finds it here. Gives `msgid` itself.
constexpr const char* message_id(const char* msgid) {
    return msgid;
}

/// `msgid` in the user's language, its placeholders %1 ... %9 replaced by `args` in one pass
/// (a number as std::to_string writes it). A placeholder without an argument stays as it is.
template <typename... Args> std::string say(const char* msgid, const Args&... args) {
    const std::array<std::string, sizeof...(Args)> texts{say_detail::text_of(args)...};
    return say_detail::fill(msgid, texts.data(), texts.size());
}

/// The system's text for the error number `error` (strerror's), in the same language, in UTF-8
/// whatever the thread's locale.
std::string system_text(int error);

/// A std::system_error for `error` with `what` in front, its text made as system_text() makes it
/// (std::system_error itself would take the thread's locale, which may not be UTF-8).
std::system_error system_failure(std::error_code error, const std::string& what);

} // namespace tar32
