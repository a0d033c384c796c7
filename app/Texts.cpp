/*
 * Turns a message id into text in the user's language: the first call binds the catalogs, once
 * across threads, then each lookup falls back to the id itself where no translation is found.
 */
#include "Texts.h"

#include "win32/CodePage.h"
#include "win32/Paths.h"

#include <libintl.h>

#include <mutex>
#include <vector>

namespace {

constexpr char k_domain[] = "archiver";

// The catalogs lie in locale/ beside the program, in the build as in an installed copy.
void bind_catalogs() {
    static std::once_flag bound;
    std::call_once(bound, [] {
        std::vector<char16_t> buffer(4096);
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        std::string path = win32::to_ansi(std::u16string_view(buffer.data(), length));
        // Without a slash, npos + 1 wraps to 0, so the folder is empty and no directory is bound.
        std::string folder = path.substr(0, path.rfind('/') + 1);
        if (!folder.empty())
            bindtextdomain(k_domain, (folder + "locale").c_str());
        bind_textdomain_codeset(k_domain, "UTF-8");
    });
}

} // namespace

String Say(const char* msgid, std::initializer_list<String> args) {
    bind_catalogs();
    String pattern = win32::from_ansi(dgettext(k_domain, msgid));
    String text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : u'\0';
        std::size_t index = static_cast<std::size_t>(next - u'1');
        // "%1" takes args index 0; with two args, "%3" fails the bound and stays as written, as
        // does a "%" at the end.
        if (pattern[i] == u'%' && next >= u'1' && next <= u'9' && index < args.size()) {
            text += *(args.begin() + index);
            ++i;
        } else {
            text += pattern[i];
        }
    }
    return text;
}
