// Log text that stays one line, and quoting that survives a shell.
#include "hostkit/log_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "hostkit/text_helpers.h"

namespace zvdice::hostkit {

namespace {

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Whether one of the eight bytes of `word` is a control byte: a log line is
// mostly plain and is looked at eight bytes a step.
bool holdsControl(std::uint64_t word) {
    return holdsByteBelow(word, 0x20) || holdsByte(word, 0x7F);
}

std::string hexEscape(unsigned char byte) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    return escaped;
}

void appendShellQuoted(std::string& out, std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char byte) {
        return isControl(static_cast<unsigned char>(byte));
    });
    // Nearly every word logged is plain and has no quote: it stands as it is.
    if (plain && text.find('\'') == std::string_view::npos) {
        out += '\'';
        out += text;
        out += '\'';
        return;
    }
    out += plain ? "'" : "$'";
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if (byte == '\'') {
            out += plain ? "'\\''" : "\\'";
        } else if (!plain && byte == '\\') {
            out += "\\\\";
        } else if (isControl(value)) {
            out += hexEscape(value);
        } else {
            out += byte;
        }
    }
    out += '\'';
}

}  // namespace

std::string utcStamp(std::time_t seconds) {
    std::string stamp;
    appendUtcStamp(stamp, seconds);
    return stamp;
}

void appendUtcStamp(std::string& out, std::time_t seconds) {
    // Worked out from the civil calendar for the years 1000 to 9999 (the C
    // library writes others without padding to four digits): gmtime_r
    // takes the C library's time-zone lock, which every serving thread would
    // queue on for each line it logs.
    constexpr std::time_t kFirst = -30610224000;  // 1000-01-01T00:00:00Z
    constexpr std::time_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    // A busy server stamps the same second again and again: each thread
    // keeps its last stamp.
    thread_local std::optional<std::time_t> lastSeconds;
    thread_local std::array<char, 20> lastStamp;
    if (seconds == lastSeconds) {
        out.append(lastStamp.data(), lastStamp.size());
        return;
    }
    if (seconds >= kFirst && seconds <= kLast) {
        using namespace std::chrono;
        const sys_seconds time{std::chrono::seconds(seconds)};
        const sys_days day = floor<days>(time);
        const year_month_day date(day);
        const hh_mm_ss clock(time - day);
        const std::size_t start = out.size();
        out += "0000-00-00T00:00:00Z";
        const auto put = [&out, start](std::size_t end, int value) {
            for (std::size_t at = start + end; value > 0; value /= 10) {
                out[--at] = static_cast<char>('0' + value % 10);
            }
        };
        put(4, static_cast<int>(date.year()));
        put(7, static_cast<int>(static_cast<unsigned>(date.month())));
        put(10, static_cast<int>(static_cast<unsigned>(date.day())));
        put(13, static_cast<int>(clock.hours().count()));
        put(16, static_cast<int>(clock.minutes().count()));
        put(19, static_cast<int>(clock.seconds().count()));
        std::copy(out.end() - lastStamp.size(), out.end(), lastStamp.begin());
        lastSeconds = seconds;
        return;
    }
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &fields);
    out += stamp;
}

void appendPrintable(std::string& out, std::string_view text) {
    // Function objects, so that the tests are inlined into the scan.
    appendEscaping(
        out, text, [](std::uint64_t word) { return holdsControl(word); },
        [](unsigned char byte) { return isControl(byte); },
        [](std::string& escaped, unsigned char byte) { escaped += hexEscape(byte); });
}

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    appendPrintable(shown, text);
    return shown;
}

std::string shellQuote(std::string_view text) {
    std::string quoted;
    appendShellQuoted(quoted, text);
    return quoted;
}

std::string replayCommandLine(std::int64_t second, std::string_view senderName,
                              std::string_view replyTarget, std::string_view messageText) {
    std::string line;
    appendReplayCommandLine(line, second, senderName, replyTarget, messageText);
    return line;
}

void appendReplayCommandLine(std::string& out, std::int64_t second, std::string_view senderName,
                             std::string_view replyTarget, std::string_view messageText) {
    out.reserve(out.size() + 64 + senderName.size() + replyTarget.size() + messageText.size());
    out += "zvdice-bot replay --at ";
    std::array<char, 24> digits;
    out.append(digits.data(),
               std::to_chars(digits.data(), digits.data() + digits.size(), second).ptr);
    out += " --nick ";
    appendShellQuoted(out, senderName);
    out += " --target ";
    appendShellQuoted(out, replyTarget);
    out += ' ';
    appendShellQuoted(out, messageText);
}

}  // namespace zvdice::hostkit
