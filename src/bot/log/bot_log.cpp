// Log lines, each stamped and kept to one line.
#include "bot/log/bot_log.h"

#include <ctime>
#include <string>

#include "hostkit/log_text.h"

namespace zvdice::bot {

void BotLog::appendLine(std::string& out, std::string_view level, std::string_view text) {
    out.reserve(out.size() + 32 + level.size() + text.size());
    hostkit::appendUtcStamp(out, std::time(nullptr));
    out += ' ';
    out += level;
    out += ": ";
    hostkit::appendPrintable(out, text);
    out += '\n';
}

void BotLog::write(std::string_view level, std::string_view text) {
    // Made whole and written at once: a busy server logs every roll.
    std::string line;
    appendLine(line, level, text);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

}  // namespace zvdice::bot
