// What IrcClient keeps of one connection; shared by the files IrcClient is
// written in, used by nothing else.
#pragma once

#include <optional>
#include <string>

#include "bot/irc/core/irc_client.h"

namespace zvdice::bot::irc {

// Everything that belongs to one connection; a new connection starts from a
// fresh one.
struct IrcClient::Connection {
    Connection(const IrcSettings& current, ConnectTarget target)
        : settings(current), target(std::move(target)) {}

    // The settings as they were when it opened: the server, TLS and logins
    // of a connection do not change under it (a reload takes effect with
    // the next one). What can change live is read from settings_.
    const IrcSettings settings;
    ConnectTarget target;
    bool bySts = false;  // the target is the TLS port of an STS policy
    ConnectionInfo info;
    bool open = false;

    // Registration.
    Registration registration{settings};
    NickKeeper nicks;
    std::string ownUser;
    std::string ownHost;
    bool registered = false;

    ServerFeatures features;  // what the server announced (ISUPPORT)

    std::optional<Clock::time_point> noiseReportedAt;  // the last junk line or PING said so
};

}  // namespace zvdice::bot::irc
