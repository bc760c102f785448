// The bot's log: one line per event on a stream (stderr), UTC-stamped.
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

namespace zvdice::host::irc {

class BotLog {
public:
    explicit BotLog(std::ostream& out) : out_(out) {}

    void info(std::string_view text) { write("info", text); }
    void warning(std::string_view text) { write("warning", text); }
    void error(std::string_view text) { write("error", text); }

private:
    void write(std::string_view level, std::string_view text);
    std::ostream& out_;
};

// "2001-09-09T01:46:40Z"
std::string utcStamp(std::time_t seconds);

// Text as it may stand in a log: control bytes (which could rewrite a
// terminal or forge a second log line) as \xNN.
std::string printable(std::string_view text);

// One shell word that gives back exactly `text`: '...' when it has no
// control bytes, else $'...' with escapes.
std::string shellQuote(std::string_view text);

}  // namespace zvdice::host::irc
