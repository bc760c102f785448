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
    // Every byte but the first starts as a non-NUL pattern, so a reply that
    // lacks its NUL cannot borrow one left from before; the guard has a
    // pattern of its own.
    std::vector<char> buffer(kModuleBufferBytes + kModuleGuardBytes, kFillByte);
    std::fill(buffer.begin() + kModuleBufferBytes, buffer.end(), kGuardByte);
    buffer[0] = '\0';
    export_(senderName.c_str(), nullptr, nullptr, nullptr, replyTarget.c_str(), messageText.c_str(),
            buffer.data());
    const auto usableEnd = buffer.begin() + kModuleBufferBytes;
    // One memcmp, not a loop over the guard: a busy host calls this thousands of times a second.
    if (std::memcmp(buffer.data() + kModuleBufferBytes, guardPattern().data(), kModuleGuardBytes) !=
        0) {
        return {std::nullopt,
                "it wrote past the " + std::to_string(kModuleBufferBytes) + "-byte reply buffer"};
    }
    if (buffer[0] == '\0') return {};
    const auto nul = std::find(buffer.begin(), usableEnd, '\0');
    if (nul == usableEnd) return {std::nullopt, "its reply has no terminating NUL"};
    return {std::string(buffer.begin(), nul), {}};
}

std::optional<std::string> LoadedModule::offer(const std::string& senderName,
                                               const std::string& replyTarget,
                                               const std::string& messageText) const {
    return call(senderName, replyTarget, messageText).reply;
}

std::filesystem::path defaultModulePath() {
    return modulePathBeside(reinterpret_cast<const void*>(&defaultModulePath));
}

std::filesystem::path modulePathBeside(const void* anchor) {
    const auto self = platform::fileHolding(anchor);
    if (self.empty()) return std::filesystem::path(kModuleFile);
    const auto beside = self.parent_path() / kModuleFile;
    if (std::filesystem::exists(beside)) return beside;
    const auto installed = self.parent_path().parent_path() / "lib" / "zvdice" / kModuleFile;
    if (std::filesystem::exists(installed)) return installed;
    return beside;
}

}  // namespace zvdice::hostkit
