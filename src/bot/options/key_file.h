// Whether a private key's file lets users other than its owner read it.
#pragma once

#include <filesystem>

namespace zvdice::bot {

// True when the group or everyone may read `path`: a key that is the
// server's or the account's only credential is then said to be exposed.
// False when the file's permissions cannot be read.
bool keyReadableByOthers(const std::filesystem::path& path);

}  // namespace zvdice::bot
