// Replaying a message at a given clock second: the module's reply, recomputed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zvdice::hostkit {

// Seconds since the epoch from "1000000000", "2001-09-09T01:46:40Z",
// "2001-09-09 01:46:40" or "2001-09-09T01:46:40+00:00" (always UTC);
// nothing when the text is none of these.
std::optional<std::int64_t> parseClockTime(std::string_view text);

// The CP932 reply the module gives to the CP932 message in clock second `at`.
std::optional<std::string> replayReply(std::int64_t at, const std::string& senderName,
                                       const std::string& replyTarget,
                                       const std::string& messageText);

}  // namespace zvdice::hostkit
