// Log text that stays one line, and quoting that survives a shell.
#include "hostkit/log_text.h"

#include <cstdio>

namespace zvdice::hostkit {

namespace {

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

std::string hexEscape(unsigned char byte) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    return escaped;
}

}  // namespace

std::string utcStamp(std::time_t seconds) {
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return stamp;
}

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char byte : text) {
        if (isControl(static_cast<unsigned char>(byte))) {
            shown += hexEscape(static_cast<unsigned char>(byte));
        } else {
            shown += byte;
        }
    }
    return shown;
}

std::string shellQuote(std::string_view text) {
    bool plain = true;
    for (const char byte : text) plain = plain && !isControl(static_cast<unsigned char>(byte));
    std::string quoted = plain ? "'" : "$'";
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if (byte == '\'') {
            quoted += plain ? "'\\''" : "\\'";
        } else if (!plain && byte == '\\') {
            quoted += "\\\\";
        } else if (isControl(value)) {
            quoted += hexEscape(value);
        } else {
            quoted += byte;
        }
    }
    return quoted + "'";
}

std::string replayCommandLine(std::int64_t second, std::string_view senderName,
                              std::string_view replyTarget, std::string_view messageText) {
    return "zvdice-bot replay --at " + std::to_string(second) + " --nick " +
           shellQuote(senderName) + " --target " + shellQuote(replyTarget) + " " +
           shellQuote(messageText);
}

}  // namespace zvdice::hostkit
