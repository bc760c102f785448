// Replay runs the module's own code with the clock second given.
#include "hostkit/replay.h"

#include <charconv>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "hostkit/text_helpers.h"
#include "module/plugin/dispatch.h"

namespace zvdice::hostkit {

namespace {

// The inverse of gmtime: timegm on POSIX, _mkgmtime on Windows.
std::time_t utcTime(std::tm& fields) {
#if defined(_WIN32)
    return _mkgmtime(&fields);
#else
    return timegm(&fields);
#endif
}

}  // namespace

std::optional<std::int64_t> parseClockTime(std::string_view text) {
    if (const auto seconds = parseNumber<std::int64_t>(text)) return seconds;

    std::tm fields{};
    std::istringstream stream{std::string(text)};
    stream >> std::get_time(&fields, "%Y-%m-%d");
    if (stream.fail()) return std::nullopt;
    const int separator = stream.get();
    if (separator != 'T' && separator != ' ') return std::nullopt;
    stream >> std::get_time(&fields, "%H:%M:%S");
    if (stream.fail()) return std::nullopt;
    std::string zone;
    stream >> zone;
    if (!zone.empty() && zone != "Z" && zone != "+00:00") return std::nullopt;
    // Nothing may follow the time: "…Z junk" is no time.
    if (!(stream >> std::ws).eof()) return std::nullopt;
    fields.tm_isdst = 0;
    return static_cast<std::int64_t>(utcTime(fields));
}

std::optional<std::string> replayReply(std::int64_t at, const std::string& senderName,
                                       const std::string& replyTarget,
                                       const std::string& messageText) {
    return composeReply(senderName, replyTarget, messageText, static_cast<std::uint32_t>(at));
}

}  // namespace zvdice::hostkit
