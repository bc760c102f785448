// The wording of the IRC mode's log: one place for every line operators
// and tests watch for.
#include "bot/irc/transport/event_log.h"

#include "hostkit/log_text.h"

namespace zvdice::bot::irc {

namespace {

using Level = LogLine::Level;

std::string seconds(std::chrono::seconds duration) { return std::to_string(duration.count()); }

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "--" : ", --") + word;
    return text;
}

// One overload per event: a new event that is not worded here does not compile.
struct Wording {
    std::vector<LogLine> operator()(const event::InsecureTls&) const {
        return {{Level::warning,
                 "TLS certificate verification is OFF (--tls-insecure): anyone on the path "
                 "can read and change this connection"}};
    }
    std::vector<LogLine> operator()(const event::Connecting& e) const {
        std::vector<LogLine> lines;
        if (e.stsPolicy) {
            lines.push_back({Level::info, e.target.host + " takes TLS only (STS): using port " +
                                              std::to_string(e.target.port)});
        }
        lines.push_back({Level::info, "connecting to " + e.target.host + " port " +
                                          std::to_string(e.target.port) +
                                          (e.target.tls ? " with TLS" : "")});
        return lines;
    }
    std::vector<LogLine> operator()(const event::PlaintextCredentials&) const {
        return {{Level::warning,
                 "sending credentials over plain text or unverified TLS "
                 "(--allow-plaintext-credentials): anyone on the path can read them"}};
    }
    std::vector<LogLine> operator()(const event::StsRedirect& e) const {
        return {{Level::info, "the server asks for TLS on port " + std::to_string(e.port) +
                                  " (STS); reconnecting there"}};
    }
    std::vector<LogLine> operator()(const event::StsPolicyIgnored& e) const {
        return {{Level::warning, "ignored the server's STS policy: " + e.why}};
    }
    std::vector<LogLine> operator()(const event::StsPolicyLearnt& e) const {
        if (e.duration == 0)
            return {{Level::info, "STS: " + e.host + " no longer asks for TLS only"}};
        if (e.atClose) {
            return {{Level::info, "STS: " + e.host + " takes TLS only for " +
                                      std::to_string(e.duration) +
                                      " s from now (the secure connection closed)"}};
        }
        return {{Level::info, "STS: remembering for " + std::to_string(e.duration) + " s that " +
                                  e.host + " takes TLS only"}};
    }
    std::vector<LogLine> operator()(const event::Registered& e) const {
        return {{Level::info, "registered as " + e.nick}};
    }
    std::vector<LogLine> operator()(const event::Disconnected& e) const {
        return {{Level::warning, "disconnected: " + e.reason}};
    }
    std::vector<LogLine> operator()(const event::Reconnecting& e) const {
        return {{Level::info, "reconnecting in " + seconds(e.delay) + " s"}};
    }
    std::vector<LogLine> operator()(const event::Stopping& e) const {
        return {{Level::info, "stopping: " + e.reason}};
    }
    std::vector<LogLine> operator()(const event::Reloaded& e) const {
        std::vector<LogLine> lines{{Level::info, "reloaded the configuration"}};
        if (!e.fromNextConnection.empty()) {
            lines.push_back({Level::info, "the new " + joined(e.fromNextConnection) +
                                              " apply from the next connection"});
        }
        return lines;
    }
    std::vector<LogLine> operator()(const event::Login& e) const {
        using Step = event::Login::Step;
        const std::string without = "; going on without logging in";
        switch (e.step) {
            case Step::noSasl:
                return {{Level::error, "the server offers no SASL" + without}};
            case Step::noSaslNickServ:
                return {{Level::info,
                         "the server offers no SASL; identifying to NickServ after registration"}};
            case Step::capRefused:
                return {{Level::error, "the server refused the SASL capability" + without}};
            case Step::noMechanism:
                return {{Level::error,
                         "no SASL mechanism to log in with (" + e.detail + ")" + without}};
            case Step::mechanismChosen:
                return {{Level::info, "SASL " + e.mechanism + " chosen: " + e.detail}};
            case Step::mechanismMissing:
                return {{Level::error, "SASL " + e.mechanism + " is not available" + without}};
            case Step::started:
                return {{Level::info, (e.account.empty() ? std::string("logging in")
                                                         : "logging in as " + e.account) +
                                          " with SASL " + e.mechanism}};
            case Step::error:
                return {{Level::error, "SASL: " + e.detail}};
            case Step::unproven:
                return {{Level::error,
                         "the server claimed a SASL login it did not prove; going on without it"}};
            case Step::succeeded:
                return {{Level::info, "SASL authentication succeeded"}};
            case Step::failed:
                return {{Level::error,
                         "SASL authentication failed (" + e.numeric + "): " + e.detail + without}};
            case Step::loggedIn:
                return {{Level::info, "logged in as " + e.account}};
            case Step::identifying:
                return {{Level::info, "identifying to NickServ as " + e.account}};
            case Step::notLoggedIn:
                return {{Level::error, "registered without logging in as " + e.account}};
        }
        return {};
    }
    std::vector<LogLine> operator()(const event::NickRefused& e) const {
        return {{Level::warning,
                 "nick " + e.nick + " is " +
                     (e.taken ? std::string("taken") : "refused (" + e.serverText + ")") +
                     "; trying " + e.next}};
    }
    std::vector<LogLine> operator()(const event::NickStillTaken& e) const {
        return {{Level::info, "nick " + e.nick + " is still taken"}};
    }
    std::vector<LogLine> operator()(const event::NickChanged& e) const {
        return {{Level::info, (e.regained ? "regained nick " : "nick is now ") + e.nick}};
    }
    std::vector<LogLine> operator()(const event::Joined& e) const {
        return {{Level::info, "joined " + e.channel}};
    }
    std::vector<LogLine> operator()(const event::Removed& e) const {
        const std::string what =
            e.byServer ? "parted from " + e.channel + " by the server (" + e.reason + ")"
                       : "kicked from " + e.channel + " by " + e.by + " (" + e.reason + ")";
        return {{Level::warning,
                 what + (e.rejoinIn ? "; rejoining in " + seconds(*e.rejoinIn) + " s"
                                    : std::string("; not rejoining (--rejoin-delay 0)"))}};
    }
    std::vector<LogLine> operator()(const event::JoinRefused& e) const {
        const std::string why = e.numeric.empty() ? std::string("no answer within 60 s")
                                                  : e.numeric + ": " + e.serverText;
        return {
            {Level::warning, "cannot join " + e.channel + " (" + why + ")" +
                                 (e.retryIn ? "; retrying in " + seconds(*e.retryIn) + " s" : "")}};
    }
    std::vector<LogLine> operator()(const event::LeftUnwanted& e) const {
        return {{Level::warning, "leaving " + e.channel +
                                     ": the server put the bot in a channel it was not told "
                                     "to join"}};
    }
    std::vector<LogLine> operator()(const event::Invited& e) const {
        return {{Level::info, "invited to " + e.channel + " by " + e.by + "; joining"}};
    }
    std::vector<LogLine> operator()(const event::Answered& e) const {
        return {
            {Level::info, "answered: " + e.replayCommand + "  # " + hostkit::utcStamp(e.second)}};
    }
    std::vector<LogLine> operator()(const event::Dropped& e) const {
        using Why = event::Dropped::Why;
        switch (e.why) {
            case Why::cannotSend:
                return {
                    {Level::warning, "dropped: cannot send to " + e.where + " (" + e.detail + ")"}};
            case Why::queueFull:
                return {{Level::warning, "dropped: outgoing queue full (" +
                                             std::to_string(e.lines) + " lines); the reply to " +
                                             e.detail + " in " + e.where}};
            case Why::heldTooLong:
                return {{Level::warning, "dropped: " + std::to_string(e.lines) +
                                             " reply line(s) older than " + seconds(e.age) +
                                             " s held over a reconnection"}};
            case Why::refused:
                return {{Level::warning, "dropped: " + e.detail}};
            case Why::overLineLimit:
                return {{Level::warning, "dropped: " + std::to_string(e.lines) +
                                             " reply line(s) held over a reconnection, longer "
                                             "than this server's lines"}};
        }
        return {};
    }
    std::vector<LogLine> operator()(const event::NotSent& e) const {
        if (!e.why.empty()) return {{Level::error, "not sent: " + e.why}};
        return {{Level::error, "not sent: a " + e.verb + " line of " + std::to_string(e.bytes) +
                                   " bytes is over the line limit of " + std::to_string(e.limit)}};
    }
    std::vector<LogLine> operator()(const event::Resending& e) const {
        return {{Level::info, "resending " + std::to_string(e.lines) + " reply line(s)"}};
    }
    std::vector<LogLine> operator()(const event::Warning& e) const {
        if (e.about == event::Warning::About::malformedLine) {
            return {{Level::warning, "ignored a malformed line from the server: " + e.text}};
        }
        return {{Level::warning, e.text}};
    }
    std::vector<LogLine> operator()(const event::Traffic& e) const {
        return {{Level::info, (e.outgoing ? ">> " : "<< ") + e.line}};
    }
};

}  // namespace

std::vector<LogLine> logLines(const Event& event) { return std::visit(Wording{}, event); }

void logEvent(BotLog& log, const Event& event) {
    for (const auto& line : logLines(event)) {
        switch (line.level) {
            case Level::info:
                log.info(line.text);
                break;
            case Level::warning:
                log.warning(line.text);
                break;
            case Level::error:
                log.error(line.text);
                break;
        }
    }
}

std::string describeState(const IrcClient& client, Clock::time_point now) {
    static constexpr std::string_view kSteps[] = {
        "idle", "connecting", "registering", "registered as", "waiting to reconnect", "finished"};
    static constexpr std::string_view kStatuses[] = {"idle", "joining", "joined", "waiting", "out"};
    std::string text(kSteps[static_cast<int>(client.step())]);
    if (client.step() == IrcClient::Step::registered) text += " " + client.nick();
    text += ";";
    const char* separator = " ";
    for (const auto& channel : client.channels()) {
        text += separator + channel.name + " " +
                std::string(kStatuses[static_cast<int>(channel.status)]);
        if (channel.status == IrcClient::ChannelStatus::waiting && channel.retryAt) {
            text +=
                " (retry in " +
                seconds(std::chrono::duration_cast<std::chrono::seconds>(*channel.retryAt - now)) +
                " s)";
        }
        separator = ", ";
    }
    return text + "; " + std::to_string(client.queuedReplyLines()) + " reply line(s) queued";
}

}  // namespace zvdice::bot::irc
