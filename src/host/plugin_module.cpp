// Loading the module and calling its export.
#include "host/plugin_module.h"

#include <array>
#include <stdexcept>
#include <system_error>

namespace zvdice::host {

namespace {

#if defined(_WIN32)
constexpr std::string_view kModuleFile = "ZVdice.dll";
#else
constexpr std::string_view kModuleFile = "ZVdice.so";
#endif

}  // namespace

PluginModule::PluginModule(const std::filesystem::path& path) : path_(path) {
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

PluginModule::~PluginModule() { platform::closeLibrary(handle_); }

std::optional<std::string> PluginModule::offer(const std::string& senderName,
                                               const std::string& replyTarget,
                                               const std::string& messageText) const {
    // A NUL first byte that survives the call means the module did not answer.
    std::array<char, ZVDICE_REPLY_CAPACITY> buffer{};
    export_(senderName.c_str(), nullptr, nullptr, nullptr, replyTarget.c_str(), messageText.c_str(),
            buffer.data());
    if (buffer[0] == '\0') return std::nullopt;
    return std::string(buffer.data());
}

std::filesystem::path defaultPluginPath() {
    const auto self = platform::fileHolding(reinterpret_cast<const void*>(&defaultPluginPath));
    if (self.empty()) return std::filesystem::path(kModuleFile);
    const auto beside = self.parent_path() / kModuleFile;
    if (std::filesystem::exists(beside)) return beside;
    const auto installed = self.parent_path().parent_path() / "lib" / "zvdice" / kModuleFile;
    if (std::filesystem::exists(installed)) return installed;
    return beside;
}

}  // namespace zvdice::host
