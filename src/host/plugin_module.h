// A ZVdice module loaded at run time, and the call of its export.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zvdice.h"

namespace zvdice::host {

// Owns the loaded module for its lifetime: loaded by the constructor (which
// throws std::runtime_error saying what is missing), unloaded by the
// destructor. Calls are not made concurrently by this host.
class PluginModule {
public:
    explicit PluginModule(const std::filesystem::path& path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Offers one CP932 message; the CP932 reply, or nothing when the module
    // left its buffer untouched.
    std::optional<std::string> offer(const std::string& senderName, const std::string& replyTarget,
                                     const std::string& messageText) const;

    const std::filesystem::path& path() const { return path_; }

private:
    using ExportFunction = decltype(&::ZVdice);
    std::filesystem::path path_;
    void* handle_ = nullptr;
    ExportFunction export_ = nullptr;
};

// Where the module is looked for when none is named: beside this program
// (the build tree), then in ../lib/zvdice (an installed tree).
std::filesystem::path defaultPluginPath();

// The platform's loader, one implementation per platform
// (plugin_module_posix.cpp: dlopen; plugin_module_windows.cpp: LoadLibrary).
namespace platform {
// The library's handle, or nullptr with the loader's reason in `error`.
void* openLibrary(const std::filesystem::path& path, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);
// The file of the program or library that holds `address` (a function of
// the caller's own), for finding the module beside it; empty when unknown.
std::filesystem::path fileHolding(const void* address);
}  // namespace platform

}  // namespace zvdice::host
