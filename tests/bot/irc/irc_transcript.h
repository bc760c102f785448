// The fixture of the protocol core's transcripts: a client with the real
// module behind it (its clock second fixed), timed inputs, and the lines,
// actions and events that came out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bot/irc/core/irc_client.h"
#include "bot/irc/transport/event_log.h"
#include "module/plugin/dispatch.h"

namespace zvdice::bot::irc {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

inline constexpr std::int64_t kRollSecond = 1000000000;
inline const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

inline Clock::time_point at(double secondsIn) {
    return kStart +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsIn));
}

inline IrcSettings baseSettings() {
    IrcSettings settings;
    settings.host = "irc.example.net";
    settings.port = 6697;
    settings.tls = true;
    settings.nick = "zvbot";
    settings.username = "zvdice";
    settings.realname = "ZVdice dice bot";
    settings.channels = {{"#dice", ""}};
    // Pacing has a test of its own; elsewhere it would only hide the lines.
    settings.floodBurst = 50;
    return settings;
}

// A reply line shown up to the player's name: the dice are the module's
// business, which lines go where and when is the client's.
inline std::string shown(const std::string& wire) {
    std::string line = wire.substr(0, wire.size() - 2);  // CR LF
    if (const std::size_t arrow = line.find(" -> ");
        line.rfind("NOTICE ", 0) == 0 && arrow != std::string::npos) {
        line = line.substr(0, arrow + 4) + "...";
    }
    return line;
}

class Transcript : public ::testing::Test {
protected:
    void make(IrcSettings settings = baseSettings()) {
        client_ = std::make_unique<IrcClient>(
            std::move(settings),
            [](const std::string& sender, const std::string& target, const std::string& text) {
                return hostkit::ModuleOutcome{
                    composeReply(sender, target, text, static_cast<std::uint32_t>(kRollSecond)),
                    kRollSecond,
                    {}};
            });
        events_.clear();
    }

    Lines keep(Actions actions) {
        for (auto& event : actions.events) events_.push_back(event);
        last_ = std::move(actions);
        Lines lines;
        for (const auto& line : last_.lines) lines.push_back(shown(line));
        return lines;
    }
    Lines server(const std::string& line, double when) {
        return keep(client_->received(line, at(when)));
    }
    Lines tick(double when) { return keep(client_->tick(at(when))); }

    // Connected and welcomed as `nick`, in #dice, at time 0.
    void registerAs(const std::string& nick = "zvbot") {
        keep(client_->start(at(0)));
        keep(client_->connected(at(0), {true, true}));
        server(":srv CAP * LS :multi-prefix", 0);
        server(":srv 001 " + nick + " :Welcome", 0);
        server(":" + nick + "!zvdice@bot.host JOIN #dice", 0);
    }

    // Every event of type T so far, in order.
    template <typename T>
    std::vector<T> seen() const {
        std::vector<T> found;
        for (const auto& event : events_) {
            if (const T* each = std::get_if<T>(&event)) found.push_back(*each);
        }
        return found;
    }
    template <typename T>
    bool saw(const T& expected) const {
        for (const auto& event : events_) {
            if (const T* each = std::get_if<T>(&event); each && *each == expected) return true;
        }
        return false;
    }
    // Whether the log these events make would hold `text` anywhere.
    bool logWouldShow(const std::string& text) const {
        for (const auto& event : events_) {
            for (const auto& line : logLines(event)) {
                if (line.text.find(text) != std::string::npos) return true;
            }
        }
        return false;
    }

    std::unique_ptr<IrcClient> client_;
    std::vector<Event> events_;
    Actions last_;
};

}  // namespace zvdice::bot::irc
