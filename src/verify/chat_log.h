// Chat logs as the clients write them (WeeChat's logger, HexChat, irssi's
// /log, ZNC's log module) and zvdice-bot's own log: the lines that can hold a
// dice command or a reply, with their times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::verify {

enum class LogFormat { weechat, hexchat, irssi, znc, bot };

std::string_view formatName(LogFormat format);
std::optional<LogFormat> formatNamed(std::string_view name);

struct LogTime {
    // The stamp as seconds since 1970 counted on the log's own clock: the
    // wall clock of the zone the client ran in, or UTC when `utc`.
    std::int64_t seconds = 0;
    // How many seconds the stamp stands for: 60 for irssi's "HH:MM".
    std::int64_t precision = 1;
    bool utc = false;
};

struct LogEntry {
    enum class Kind {
        message,   // someone said `text` to `target`
        notice,    // `nick` sent a NOTICE to `target`
        answered,  // the bot's log: it answered `text` from `nick` in `target`
    };
    std::size_t line = 0;  // from 1
    LogTime time;
    Kind kind = Kind::message;
    std::string nick;
    // The channel (or nick) the line went to; the log's channel when the
    // line does not say.
    std::string target;
    std::string text;  // UTF-8, as logged
    // The bot's log: the second whose dice it drew.
    std::optional<std::int64_t> drawnAt;
};

struct ChatLog {
    LogFormat format = LogFormat::weechat;
    std::vector<LogEntry> entries;
    // Why the text cannot be read as this format (no line of its shape, or
    // no date for its times, as in a ZNC log whose name is not its day);
    // empty when it can. Returned, not thrown: the page's build has no
    // exceptions to catch.
    std::string problem;
};

// The format whose lines the text starts with, if any.
std::optional<LogFormat> detectLogFormat(std::string_view text);

// The messages and notices of a log (lines of any other kind are left out).
// `fileName` is the log's path as the user named it: ZNC writes the date only
// there (".../#chan/2024-05-01.log"), WeeChat the channel.
ChatLog readChatLog(std::string_view text, LogFormat format, std::string_view fileName);

}  // namespace zvdice::verify
