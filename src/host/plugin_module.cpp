// Loading the module with dlopen and calling its export.
#include "host/plugin_module.h"

#include <dlfcn.h>

#include <array>
#include <stdexcept>
#include <system_error>

namespace zvdice::host {

namespace {

constexpr std::string_view kModuleFile = "ZVdice.so";

}  // namespace

PluginModule::PluginModule(const std::filesystem::path& path) : path_(path) {
    if (!std::filesystem::exists(path_)) {
        throw std::runtime_error("plug-in module not found: " + path_.string());
    }
    // RTLD_LOCAL keeps the module's symbols out of the host's namespace.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error("cannot load plug-in module " + path_.string() + ": " + dlerror());
    }
    export_ = reinterpret_cast<ExportFunction>(dlsym(handle_, "ZVdice"));
    if (export_ == nullptr) {
        dlclose(handle_);
        throw std::runtime_error(path_.string() + " is not a ZVdice module: it exports no ZVdice");
    }
}

PluginModule::~PluginModule() { dlclose(handle_); }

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
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::path(kModuleFile);
    const auto beside = self.parent_path() / kModuleFile;
    if (std::filesystem::exists(beside)) return beside;
    const auto installed = self.parent_path().parent_path() / "lib" / "zvdice" / kModuleFile;
    if (std::filesystem::exists(installed)) return installed;
    return beside;
}

}  // namespace zvdice::host
