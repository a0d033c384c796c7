// Modules on dlopen. "NAME.dll" is looked for as "libNAME.so" in the program's folder, then
// along the loader's search path. A copy that only a relative entry of LD_LIBRARY_PATH (which
// means the working directory) would reach is never opened, so none of its code runs.
#include "win32/Module.h"

#include "Internal.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>

namespace {

bool ends_with_dll(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix)
        c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return suffix == ".dll";
}

// "tar32.dll" and "tar32" give "libtar32.so"; a name with another suffix stays as it is.
std::string shared_object_name(const std::string& name) {
    if (ends_with_dll(name))
        return "lib" + name.substr(0, name.size() - 4) + ".so";
    if (name.find('.') == std::string::npos)
        return "lib" + name + ".so";
    return name;
}

// Why the calling thread's last load loaded nothing: the loader's reason for a file that is
// there (a missing dependency, say) wins over that of a place where there is none.
thread_local std::string t_load_error;
thread_local bool t_load_error_found = false;

void* open_path(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        bool found = path.find('/') == std::string::npos || access(path.c_str(), F_OK) == 0;
        if (why && (t_load_error.empty() || (found && !t_load_error_found))) {
            t_load_error = why;
            t_load_error_found = found && path.find('/') != std::string::npos;
        }
    }
    return handle;
}

// The loader's own search. LD_LIBRARY_PATH comes first in it: its absolute entries are tried
// here in the loader's order, and if a relative one holds the name, the search stops, as the
// loader would open that copy.
void* open_from_system_path(const std::string& name) {
    const char* variable = std::getenv("LD_LIBRARY_PATH");
    std::string entries = variable ? variable : "";
    for (size_t start = 0; variable && start <= entries.size();) {
        size_t end = entries.find_first_of(":;", start);
        if (end == std::string::npos)
            end = entries.size();
        std::string folder = entries.substr(start, end - start);
        start = end + 1;
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), F_OK) != 0)
            continue;
        if (folder.empty() || folder[0] != '/') {
            t_load_error = candidate + ": a copy that only the working directory reaches "
                                       "(a relative entry of LD_LIBRARY_PATH) is not loaded";
            t_load_error_found = true;
            return nullptr;
        }
        if (void* handle = open_path(candidate))
            return handle;
    }
    void* handle = open_path(name);
    if (!handle)
        return nullptr;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name ||
        map->l_name[0] != '/') {
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

} // namespace

std::string win32::last_load_error() {
    return t_load_error;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR file_name) {
    t_load_error.clear();
    t_load_error_found = false;
    if (!file_name || !*file_name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = win32::to_ansi(file_name);
    void* handle = nullptr;
    if (name.find('/') != std::string::npos) {
        handle = name[0] == '/' ? open_path(name) : nullptr;
        if (name[0] != '/')
            t_load_error = name + ": a relative path is not loaded";
    } else {
        std::string so_name = shared_object_name(name);
        std::string folder = win32::detail::program_folder();
        if (!folder.empty())
            handle = open_path(folder + so_name);
        if (!handle)
            handle = open_from_system_path(so_name);
    }
    if (!handle)
        SetLastError(ERROR_MOD_NOT_FOUND);
    else
        t_load_error.clear();
    return static_cast<HMODULE>(handle);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
    if (!module || !proc_name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* address = dlsym(module, proc_name);
    if (!address)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return dlclose(module) == 0 ? TRUE : FALSE;
}
