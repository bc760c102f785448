// What a part of the protocol core hands back to the client that routes it:
// events and protocol lines in the order they arose, and a request to end
// the connection. Plus the small helpers every part reads lines with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bot/irc/core/flood_control.h"
#include "bot/irc/core/irc_events.h"
#include "hostkit/irc_message.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {

using hostkit::CaseMapping;
using hostkit::IrcMessage;

struct Outbox {
    // An event for the log, or a protocol line for the control queue.
    std::vector<std::variant<Event, IrcMessage>> items;
    // The connection is to end, for this reason, once the items are taken.
    std::optional<std::string> drop;

    template <typename T>
    void report(T event) {
        items.emplace_back(Event(std::move(event)));
    }
    void send(IrcMessage message) { items.emplace_back(std::move(message)); }
};

IrcMessage command(std::string verb, std::vector<std::string> params = {});

std::chrono::seconds wholeSeconds(Clock::duration duration);
std::string secondsText(Clock::duration duration);
bool dueAgain(const std::optional<Clock::time_point>& last, Clock::duration every,
              Clock::time_point now);
bool sameName(std::string_view a, std::string_view b, CaseMapping mapping);

// `message` as a wire line with CR LF, or nothing (with the reason reported)
// when it does not serialise or is longer than `limit`.
std::optional<std::string> wireLine(const IrcMessage& message, std::size_t limit, Outbox& out);

template <typename T>
void keepEarliest(std::optional<Clock::time_point>& earliest, const std::optional<T>& candidate) {
    if (candidate && (!earliest || *candidate < *earliest)) earliest = *candidate;
}

}  // namespace zvdice::bot::irc
