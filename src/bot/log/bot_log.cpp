// Log lines, each stamped and kept to one line.
#include "bot/log/bot_log.h"

#include <ctime>

#include "hostkit/log_text.h"

namespace zvdice::bot {

void BotLog::write(std::string_view level, std::string_view text) {
    out_ << hostkit::utcStamp(std::time(nullptr)) << ' ' << level << ": "
         << hostkit::printable(text) << std::endl;
}

}  // namespace zvdice::bot
