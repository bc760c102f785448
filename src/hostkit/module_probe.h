// Finding a loaded module's reply capacity from outside: the export reports
// nothing, but it refuses any reply that would not fit its buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zvdice::hostkit {

// One call of a module: the reply to a message, or nothing.
using ModuleCall = std::function<std::optional<std::string>(
    const std::string& senderName, const std::string& replyTarget, const std::string& messageText)>;

// The largest reply buffer, NUL included, that the module fills through
// `call`: the smaller of the module's own capacity and the host's buffer.
// Nothing when even a pool of no dice is refused, or when the capacity is
// beyond what the probe tries (several megabytes).
std::optional<std::size_t> probeReplyCapacity(const ModuleCall& call);

}  // namespace zvdice::hostkit
