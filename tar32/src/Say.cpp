#include "Say.h"

#include "Locale.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <libintl.h>
#include <link.h>
#include <mutex>
#include <unistd.h>

namespace tar32 {

namespace {

constexpr char k_domain[] = "tar32";

// The folder of the object this code was linked into: the library, or a program that links the
// library's objects itself (a test); empty when it cannot be told.
std::string own_folder() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&own_folder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0)
        return {};
    std::string path;
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        path = map->l_name;
    } else {
        // The program itself, whose name the loader keeps as it was started.
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return {};
        path.assign(exe, static_cast<std::size_t>(n));
    }
    if (path[0] != '/') {
        char* absolute = realpath(path.c_str(), nullptr);
        if (absolute == nullptr)
            return {};
        path = absolute;
        std::free(absolute);
    }
    return path.substr(0, path.rfind('/') + 1);
}

// The catalog is bound once for the process: locale/ beside the library, its texts in UTF-8
// whatever the locale's character set is, as the report's are.
void bind_catalog() {
    static std::once_flag bound;
    std::call_once(bound, [] {
        std::string folder = own_folder();
        if (!folder.empty())
            bindtextdomain(k_domain, (folder + "locale").c_str());
        bind_textdomain_codeset(k_domain, "UTF-8");
    });
}

} // namespace

namespace say_detail {

std::string fill(const char* msgid, const std::string* args, std::size_t count) {
    if (msgid == nullptr || msgid[0] == '\0')
        return {}; // gettext would give the catalog's header
    bind_catalog();
    const char* text = dgettext(k_domain, msgid);
    std::string filled;
    filled.reserve(std::strlen(text) + 64);
    for (const char* at = text; *at != '\0'; ++at) {
        if (at[0] == '%' && at[1] >= '1' && at[1] <= '9' &&
            static_cast<std::size_t>(at[1] - '1') < count) {
            filled += args[at[1] - '1'];
            ++at;
        } else {
            filled += *at;
        }
    }
    return filled;
}

} // namespace say_detail

std::string system_text(int error) {
    // strerror_l in a UTF-8 locale with the thread's language: strerror would convert the text to
    // the thread's character set, which in the locale that keeps names as bytes is ASCII. errno
    // is kept for the caller, who may read it again (making the locale may set it).
    const int saved = errno;
    locale_t utf8 = name_locale(NameLocale::Utf8);
    std::string text =
        utf8 != static_cast<locale_t>(nullptr) ? strerror_l(error, utf8) : std::strerror(error);
    errno = saved;
    return text;
}

std::system_error system_failure(std::error_code error, const std::string& what) {
    ScopedLocale utf8(NameLocale::Utf8);
    return std::system_error(error, what);
}

} // namespace tar32
