// Loading the module and calling its export.
#include "hostkit/loaded_module.h"

#include <algorithm>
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
    if (std::any_of(usableEnd, buffer.end(), [](char byte) { return byte != kGuardByte; })) {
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
