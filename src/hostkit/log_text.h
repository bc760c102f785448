// Text as hosts write it into logs: one line each, and the replay command
// line that recomputes a roll.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace zvdice::hostkit {

// "2001-09-09T01:46:40Z"
std::string utcStamp(std::time_t seconds);
// The same, appended to `out`.
void appendUtcStamp(std::string& out, std::time_t seconds);

// Text as it may stand in a log: control bytes (which could rewrite a
// terminal or forge a second log line) as \xNN.
std::string printable(std::string_view text);
// The same, appended to `out`.
void appendPrintable(std::string& out, std::string_view text);

// One shell word that gives back exactly `text`: '...' when it has no
// control bytes, else $'...' with escapes.
std::string shellQuote(std::string_view text);

// The command that recomputes a roll, from the UTF-8 names and message:
// zvdice-bot replay --at S --nick 'N' --target 'T' 'MESSAGE'
std::string replayCommandLine(std::int64_t second, std::string_view senderName,
                              std::string_view replyTarget, std::string_view messageText);
void appendReplayCommandLine(std::string& out, std::int64_t second, std::string_view senderName,
                             std::string_view replyTarget, std::string_view messageText);

}  // namespace zvdice::hostkit
