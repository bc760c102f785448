// Auditing a whole session from a chat log: each dice command paired with the
// reply that follows it, and each pair checked around the line's time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/chat_log.h"
#include "verify/seed_lanes.h"
#include "verify/shared_work.h"

namespace zvdice::verify {

enum class Verdict {
    genuine,       // some second of the window gives exactly this reply
    noSecond,      // no second of the window does
    replyMissing,  // not checkable: no reply follows the command
    replyCut,      // not checkable: the reply stops before its end
    notAnswered,   // not checkable: the module answers this message in no second
};

bool isCheckable(Verdict verdict);

struct AuditedRoll {
    std::size_t line = 0;  // the command's line, from 1
    std::string nick;      // UTF-8, as logged
    std::string target;
    std::string command;
    std::vector<std::string> reply;  // the reply's lines, pieces joined
    Verdict verdict = Verdict::replyMissing;
    // The seconds searched (UTC): the line's time widened by the log's
    // precision and the window on each side.
    std::int64_t first = 0;
    std::int64_t last = 0;
    // The command's time (UTC), and for a genuine roll the matching second
    // nearest it and how many seconds of the window match.
    std::int64_t loggedAt = 0;
    std::optional<std::int64_t> second;
    std::uint64_t matchCount = 0;
};

struct LogAudit {
    LogFormat format = LogFormat::weechat;
    std::vector<AuditedRoll> rolls;
};

struct AuditSettings {
    // Seconds searched on each side of a line's time, beyond its precision.
    std::int64_t windowSeconds = 600;
    Engine engine = fastestEngine();
    unsigned threads = 0;  // 0: one per core
    // The log's text (UTF-8) as the module sees it (CP932).
    std::function<std::string(std::string_view)> toModuleText;
    // A time on the log's wall clock as seconds since 1970 UTC. Called on the
    // calling thread only, before any search starts.
    std::function<std::int64_t(std::int64_t)> wallClockToUtc;
    // Rolls checked so far and in all; called on the calling thread.
    Progress progress;
};

LogAudit auditChatLog(const ChatLog& log, const AuditSettings& settings);

}  // namespace zvdice::verify
