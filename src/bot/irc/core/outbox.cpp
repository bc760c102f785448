// The helpers the parts of the protocol core share.
#include "bot/irc/core/outbox.h"

#include <algorithm>
#include <stdexcept>

namespace zvdice::bot::irc {

IrcMessage command(std::string verb, std::vector<std::string> params) {
    return IrcMessage{{}, {}, std::move(verb), std::move(params)};
}

std::chrono::seconds wholeSeconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration);
}

std::string secondsText(Clock::duration duration) {
    return std::to_string(wholeSeconds(duration).count());
}

bool dueAgain(const std::optional<Clock::time_point>& last, Clock::duration every,
              Clock::time_point now) {
    return !last || now >= *last + every;
}

bool sameName(std::string_view a, std::string_view b, CaseMapping mapping) {
    return hostkit::foldCase(a, mapping) == hostkit::foldCase(b, mapping);
}

std::optional<std::string> wireLine(const IrcMessage& message, std::size_t limit, Outbox& out) {
    std::string line;
    try {
        line = hostkit::serializeIrcMessage(message);
    } catch (const std::invalid_argument& error) {
        out.report(event::NotSent{message.verb, 0, 0, error.what()});
        return std::nullopt;
    }
    if (line.size() + 2 > limit) {
        out.report(event::NotSent{message.verb, line.size() + 2, limit, {}});
        return std::nullopt;
    }
    return line + "\r\n";
}

}  // namespace zvdice::bot::irc
