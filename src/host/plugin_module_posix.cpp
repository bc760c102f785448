// The module loader on Linux and other POSIX systems: dlopen.
#include <dlfcn.h>

#include "host/plugin_module.h"

namespace zvdice::host::platform {

void* openLibrary(const std::filesystem::path& path, std::string& error) {
    // RTLD_LOCAL keeps the module's symbols out of the host's namespace.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown error";
    }
    return library;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void closeLibrary(void* library) { dlclose(library); }

std::filesystem::path fileHolding(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code error;
    auto file = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path(info.dli_fname) : file;
}

}  // namespace zvdice::host::platform
