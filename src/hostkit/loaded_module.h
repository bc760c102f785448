// A ZVdice module loaded at run time, and the call of its export.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zvdice.h"

namespace zvdice::hostkit {

// Owns the loaded module for its lifetime: loaded by the constructor (which
// throws std::runtime_error saying what is missing), unloaded by the
// destructor. call() may come from several threads; they take turns.
class LoadedModule {
public:
    explicit LoadedModule(const std::filesystem::path& path);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // What one call gave: the CP932 reply (nothing when the module left its
    // buffer untouched), or a fault that makes the reply untrustworthy.
    struct Answer {
        std::optional<std::string> reply;
        std::string fault;  // empty when the call was sound
    };

    // Offers one CP932 message. The module gets a buffer far larger than any
    // reply capacity, so a module built with a larger capacity than this host
    // is still heard; a guard tail after it shows a write past its end. A
    // reply without its NUL, or a changed guard, is a fault: the reply is
    // dropped, the module stays loaded.
    Answer call(const std::string& senderName, const std::string& replyTarget,
                const std::string& messageText) const;

    // The reply alone, for hosts that only print it: nothing when there is
    // none or the call was faulty.
    std::optional<std::string> offer(const std::string& senderName, const std::string& replyTarget,
                                     const std::string& messageText) const;

    const std::filesystem::path& path() const { return path_; }

private:
    using ExportFunction = decltype(&::ZVdice);
    std::filesystem::path path_;
    void* handle_ = nullptr;
    ExportFunction export_ = nullptr;
    // The buffer the module writes into, kept between calls (see call()).
    mutable std::mutex bufferMutex_;
    mutable std::vector<char> buffer_;
};

// The bytes the module may write into, and the guard after them.
inline constexpr std::size_t kModuleBufferBytes = 64 * 1024;
inline constexpr std::size_t kModuleGuardBytes = 4 * 1024;

// Where the module is looked for when none is named, in order: beside the
// program or plug-in this code is built into (the build tree, or a module
// copied beside a plug-in), in ../lib/zvdice from there (an installed
// zvdice-bot), then, on Linux, in lib/zvdice under the prefix the project
// was built for (a plug-in installed in its client's own folder).
std::vector<std::filesystem::path> moduleSearchPath();
// The first of them that exists, else the first, for the message that it
// is missing.
std::filesystem::path defaultModulePath();

// The platform's loader, one implementation per platform
// (loaded_module_posix.cpp: dlopen; loaded_module_windows.cpp: LoadLibrary).
namespace platform {
// The library's handle, or nullptr with the loader's reason in `error`.
void* openLibrary(const std::filesystem::path& path, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);
// The file of the program or library that holds `address` (a function of
// the caller's own), for finding the module beside it; empty when unknown.
std::filesystem::path fileHolding(const void* address);
}  // namespace platform

}  // namespace zvdice::hostkit
