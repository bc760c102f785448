// Strict transport security for the protocol core: the policy held for the
// server, the TLS port a plain connection was sent to, and the policy's
// new expiry when a secure connection ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bot/irc/core/outbox.h"

namespace zvdice::bot::irc {

// What the keeper needs to know of a connection.
struct StsConnection {
    std::string host;  // as configured when it opened
    std::uint16_t port = 0;
    bool bySts = false;  // sent to the TLS port by a policy
    bool open = false;
    bool tls = false;
    bool verified = false;
    Clock::time_point startedAt;
};

class StsKeeper {
public:
    // A policy kept from an earlier run (see IrcClient::knowStsPolicy).
    void know(std::string host, std::uint16_t port, Clock::duration remaining,
              std::uint64_t duration, Clock::time_point now);

    // Where a connection to the configured server goes: its TLS port when a
    // redirect or a policy names one for a plain connection. `bySts` says so.
    ConnectTarget targetFor(const ConnectTarget& configured, Clock::time_point now,
                            bool& bySts) const;

    // The capability list of a connection is complete: true when the
    // connection is to be replaced by one to the TLS port its "sts" names.
    bool heedCapabilities(const std::vector<std::string>& offered, const StsConnection& connection,
                          Clock::time_point now, Outbox& out);

    // A connection ends: a policy runs again from the end of the last secure
    // connection to its host.
    void connectionClosed(const StsConnection& connection, Clock::time_point now, Outbox& out);

    // The configured server changed: a redirect was for the old one.
    void serverChanged() { redirectPort_.reset(); }

private:
    struct Held {
        std::string host;
        std::uint16_t port = 0;
        Clock::time_point expiresAt;
        std::uint64_t duration = 0;  // seconds, as last announced
    };
    std::optional<std::uint16_t> portFor(const std::string& host, Clock::time_point now) const;

    std::optional<Held> policy_;
    std::optional<std::uint16_t> redirectPort_;  // a TLS port a plain connection was sent to
};

}  // namespace zvdice::bot::irc
