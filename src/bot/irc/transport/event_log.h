// How the protocol core's events read in the bot's log.
#pragma once

#include <string>
#include <vector>

#include "bot/irc/core/irc_client.h"
#include "bot/irc/core/irc_events.h"
#include "bot/log/bot_log.h"

namespace zvdice::bot::irc {

struct LogLine {
    enum class Level { info, warning, error };
    Level level = Level::info;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// The lines an event makes (most make one; a few none or two).
std::vector<LogLine> logLines(const Event& event);

void logEvent(BotLog& log, const Event& event);

// The client's state in one line, for the verbose log and for tests:
// "registered as N; #a joined, #b waiting (retry in 60 s); 0 reply line(s) queued".
std::string describeState(const IrcClient& client, Clock::time_point now);

}  // namespace zvdice::bot::irc
