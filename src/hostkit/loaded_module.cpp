// Loading the module and calling its export.
#include "hostkit/loaded_module.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace zvdice::hostkit {

namespace {

#if defined(_WIN32)
constexpr std::string_view kModuleFile = "ZVdice.dll";
#else
constexpr std::string_view kModuleFile = "ZVdice.so";
#endif

constexpr char kFillByte = '\xA5';
constexpr char kGuardByte = '\x5A';

const std::array<char, kModuleGuardBytes>& guardPattern() {
    static const auto pattern = [] {
        std::array<char, kModuleGuardBytes> guard;
        guard.fill(kGuardByte);
        return guard;
    }();
    return pattern;
}

// The whole buffer as a call expects it: the fill pattern, then the guard.
void fillBuffer(std::vector<char>& buffer) {
    buffer.assign(kModuleBufferBytes + kModuleGuardBytes, kFillByte);
    std::fill(buffer.begin() + kModuleBufferBytes, buffer.end(), kGuardByte);
}

}  // namespace

LoadedModule::LoadedModule(const std::filesystem::path& path) : path_(path) {
    if (!std::filesystem::exists(path_)) {
        throw std::runtime_error("plug-in module not found: " + path_.string());
    }
    std::string error;
    handle_ = platform::openLibrary(path_, error);
    if (handle_ == nullptr) {
        throw std::runtime_error("cannot load plug-in module " + path_.string() + ": " + error);
    }
    export_ = reinterpret_cast<ExportFunction>(platform::findSymbol(handle_, "ZVdice"));
    if (export_ == nullptr) {
        platform::closeLibrary(handle_);
        throw std::runtime_error(path_.string() + " is not a ZVdice module: it exports no ZVdice");
    }
}

LoadedModule::~LoadedModule() { platform::closeLibrary(handle_); }

LoadedModule::Answer LoadedModule::call(const std::string& senderName,
                                        const std::string& replyTarget,
                                        const std::string& messageText) const {
    // Every byte but the first holds a non-NUL pattern, so a reply that lacks
    // its NUL cannot borrow one; the guard has a pattern of its own. The
    // buffer is kept between calls and only what a reply covered is filled
    // in again: filling 68 KiB for every call would cost a busy host (the
    // HTTP API) more than the module itself, in time and in evicted cache. A
    // fault fills it anew. (A module that writes past its own NUL, which no
    // copy of a reply does, would leave bytes behind; that is not caught.)
    // The module serialises its calls anyway, so the lock costs no waiting.
    const std::lock_guard lock(bufferMutex_);
    std::vector<char>& buffer = buffer_;
    if (buffer.empty()) fillBuffer(buffer);
    buffer[0] = '\0';
    export_(senderName.c_str(), nullptr, nullptr, nullptr, replyTarget.c_str(), messageText.c_str(),
            buffer.data());
    // One memcmp, not a loop over the guard: a busy host calls this thousands of times a second.
    if (std::memcmp(buffer.data() + kModuleBufferBytes, guardPattern().data(), kModuleGuardBytes) !=
        0) {
        fillBuffer(buffer);
        return {std::nullopt,
                "it wrote past the " + std::to_string(kModuleBufferBytes) + "-byte reply buffer"};
    }
    if (buffer[0] == '\0') return {};
    const auto* nul =
        static_cast<const char*>(std::memchr(buffer.data(), '\0', kModuleBufferBytes));
    if (nul == nullptr) {
        fillBuffer(buffer);
        return {std::nullopt, "its reply has no terminating NUL"};
    }
    const auto replyBytes = static_cast<std::size_t>(nul - buffer.data());
    std::string reply(buffer.data(), replyBytes);
    std::fill_n(buffer.begin(), replyBytes + 1, kFillByte);
    return {std::move(reply), {}};
}

std::optional<std::string> LoadedModule::offer(const std::string& senderName,
                                               const std::string& replyTarget,
                                               const std::string& messageText) const {
    return call(senderName, replyTarget, messageText).reply;
}

std::vector<std::filesystem::path> moduleSearchPath() {
    std::vector<std::filesystem::path> places;
    // This function's own address names the file the host kit is linked into.
    const auto self = platform::fileHolding(reinterpret_cast<const void*>(&moduleSearchPath));
    if (self.empty()) {
        places.emplace_back(kModuleFile);
    } else {
        places.push_back(self.parent_path() / kModuleFile);
        places.push_back(self.parent_path().parent_path() / "lib" / "zvdice" / kModuleFile);
    }
#if defined(ZVDICE_INSTALLED_MODULE_DIR)
    places.push_back(std::filesystem::path(ZVDICE_INSTALLED_MODULE_DIR) / kModuleFile);
#endif
    return places;
}

std::filesystem::path defaultModulePath() {
    const auto places = moduleSearchPath();
    for (const auto& place : places) {
        std::error_code error;
        if (std::filesystem::exists(place, error)) return place;
    }
    return places.front();
}

}  // namespace zvdice::hostkit
