// The permission check of private key files.
#include "bot/options/key_file.h"

namespace zvdice::bot {

bool keyReadableByOthers(const std::filesystem::path& path) {
    using std::filesystem::perms;
    std::error_code unknown;
    const perms permissions = std::filesystem::status(path, unknown).permissions();
    return !unknown && permissions != perms::unknown &&
           (permissions & (perms::group_read | perms::others_read)) != perms::none;
}

}  // namespace zvdice::bot
