// The settings of the IRC mode as plain values: what the protocol core runs
// by. Reading them (command line, INI file) is bot/irc/config's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/wire_encoding.h"

namespace zvdice::bot::irc {

using hostkit::WireEncoding;

// A channel to be in, and the key it may need (empty: none).
struct ChannelSetting {
    std::string name;  // UTF-8, as configured
    std::string key;
    bool operator==(const ChannelSetting&) const = default;
};

struct IrcSettings {
    std::string host;
    std::uint16_t port = 6667;
    bool tls = false;
    std::string tlsCaFile;  // empty: the system's store
    bool tlsInsecure = false;
    // The bot's client certificate (PEM), presented on every TLS connection;
    // its key is in the same file unless tlsKeyFile names another.
    std::filesystem::path tlsCertFile;
    std::filesystem::path tlsKeyFile;
    bool printCertFingerprint = false;  // print it and exit, nothing else
    // Where the bot remembers STS policies; empty: nowhere.
    std::filesystem::path stateDir;

    std::string nick;
    std::string username;
    std::string realname;
    std::vector<ChannelSetting> channels;
    WireEncoding encoding = WireEncoding::utf8;

    std::string saslAccount;  // empty: no SASL unless a certificate allows EXTERNAL
    std::string saslPassword;
    std::string saslMechanism;      // empty: the best the server offers
    bool nickservIdentify = false;  // IDENTIFY when the server offers no SASL
    std::string serverPassword;     // empty: no PASS
    bool allowPlaintextCredentials = false;

    std::optional<std::filesystem::path> pluginPath;
    // ADDRESS:PORT of /metrics, /healthz and /readyz, an address the reader
    // has checked; empty: none. Read by main, not the core.
    std::string metricsListen;

    std::size_t floodBurst = 5;
    std::chrono::milliseconds floodInterval{1000};
    std::size_t queueLines = 100;
    std::size_t senderCommands = 10;
    std::chrono::seconds senderWindow{60};
    std::chrono::seconds senderIgnore{300};

    std::chrono::seconds pingAfter{120};
    std::chrono::seconds pingTimeout{60};
    std::chrono::seconds reconnectDelay{10};
    std::chrono::seconds reconnectMaxDelay{300};
    // The reconnect delay starts over only after this long registered.
    std::chrono::seconds stableAfter{300};
    std::chrono::seconds rejoinDelay{10};  // after a KICK or a forced PART; zero: stay out
    std::chrono::seconds joinRetryDelay{60};
    std::chrono::seconds joinRetryMaxDelay{1800};
    // Replies held over a reconnection are sent when younger than this.
    std::chrono::seconds resendWithin{300};
    // How often ISON asks whether the configured nick is free again.
    std::chrono::seconds regainInterval{60};

    bool verbose = false;
};

}  // namespace zvdice::bot::irc
