// The module loader on Linux and other POSIX systems: dlopen.
#include <dlfcn.h>
#include <link.h>

#include "hostkit/loaded_module.h"

namespace zvdice::hostkit::platform {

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
    link_map* library = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&library), RTLD_DL_LINKMAP) == 0 ||
        library == nullptr) {
        return {};
    }
    std::error_code error;
    // The program itself has no name in the loader's list (dladdr would give
    // the name it was started by, perhaps a bare one found through PATH): the
    // kernel knows its file.
    if (library->l_name == nullptr || library->l_name[0] == '\0') {
        auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path() : program;
    }
    auto file = std::filesystem::canonical(library->l_name, error);
    return error ? std::filesystem::path(library->l_name) : file;
}

}  // namespace zvdice::hostkit::platform
