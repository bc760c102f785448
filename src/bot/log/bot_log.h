// The bot's log: one line per event on a stream (stderr), UTC-stamped.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace zvdice::bot {

class BotLog {
public:
    explicit BotLog(std::ostream& out) : out_(out) {}

    void info(std::string_view text) { write("info", text); }
    void warning(std::string_view text) { write("warning", text); }
    void error(std::string_view text) { write("error", text); }

    // One whole line as write() puts it out, appended to `out`: for a log
    // that holds its lines to write them together.
    static void appendLine(std::string& out, std::string_view level, std::string_view text);

private:
    void write(std::string_view level, std::string_view text);
    std::ostream& out_;
};

}  // namespace zvdice::bot
