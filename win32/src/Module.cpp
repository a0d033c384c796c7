// Modules on dlopen. "NAME.dll" is looked for as "libNAME.so" in the program's folder, then by
// the dynamic loader's own search; a copy that the loader found through a relative search path
// (which would mean the working directory) is refused.
#include "win32/Module.h"

#include "Internal.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include <dlfcn.h>
#include <link.h>
#include <string>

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

void* open_path(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The loader's own search, accepted only when it found the module by an absolute path.
void* open_from_system_path(const std::string& name) {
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

HMODULE WINAPI LoadLibraryW(LPCWSTR file_name) {
    if (!file_name || !*file_name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = win32::to_ansi(file_name);
    void* handle = nullptr;
    if (name.find('/') != std::string::npos) {
        handle = name[0] == '/' ? open_path(name) : nullptr;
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
