// Option parsing and checking for the IRC mode.
#include "bot/irc/config/irc_config.h"

#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "bot/irc/credentials/sts_policy_store.h"
#include "bot/options/ini_file.h"
#include "bot/options/listen_address.h"
#include "bot/options/option_values.h"
#include "hostkit/irc_message.h"
#include "hostkit/line_budget.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {

using hostkit::Converted;
using hostkit::TextConverter;

namespace po = boost::program_options;

namespace {

constexpr std::uint16_t kTlsPort = 6697;
constexpr std::string_view kPasswordVariable = "ZVDICE_SASL_PASSWORD";
constexpr std::string_view kServerPasswordVariable = "ZVDICE_SERVER_PASSWORD";
constexpr unsigned kMostFloodBurst = 100;
constexpr unsigned kMostQueueLines = 10000;
constexpr unsigned kMostSenderCommands = 10000;
// "PRIVMSG NickServ :IDENTIFY " and CR LF around account and password.
constexpr std::size_t kIdentifyLineOverhead = 29;

std::string_view trim(std::string_view text) { return hostkit::trimBlanks(text, " \t\r"); }

// A name the server would take as one parameter and that cannot smuggle a
// second command into a line.
bool isPlainIrcWord(std::string_view word) {
    if (word.empty() || word.front() == ':') return false;
    for (const unsigned char byte : word) {
        if (byte <= ' ' || byte == ',' || byte == 0x7F) return false;
    }
    return true;
}

std::string readPasswordFile(const std::string& path, const std::string& what) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw po::error("cannot read the " + what + " file " + path);
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) throw po::error("the " + what + " file " + path + " is empty");
    if (password.find('\0') != std::string::npos) {
        throw po::error("the " + what + " file " + path + " holds a NUL byte");
    }
    return password;
}

// A secret from the file option when given, else from the environment
// variable, which is removed at once so that no child process or crash dump
// inherits it. Empty when neither holds one.
std::string readSecret(const po::variables_map& values, const char* fileOption,
                       std::string_view variable, const std::string& what,
                       const std::string* previous) {
    const std::string name(variable);
    const char* fromEnvironment = std::getenv(name.c_str());
    std::string secret = fromEnvironment != nullptr ? fromEnvironment
                         : previous != nullptr      ? *previous
                                                    : "";
    ::unsetenv(name.c_str());
    if (values.count(fileOption))
        return readPasswordFile(values[fileOption].as<std::string>(), what);
    return secret;
}

using Refusal = OptionRefusal;

// "#name" or "#name key"; the name's wire form must be one JOIN parameter.
ChannelSetting parseChannelSetting(const std::string& text, WireEncoding encoding,
                                   const Refusal& refuse) {
    const std::size_t space = text.find(' ');
    ChannelSetting channel{text.substr(0, space),
                           space == std::string::npos ? "" : std::string(trim(text.substr(space)))};
    if (!isPlainIrcWord(channel.name) || !hostkit::isChannelName(channel.name)) {
        refuse("channel", "'" + channel.name + "' is not a channel name", text);
    }
    if (space != std::string::npos && (channel.key.empty() || !isPlainIrcWord(channel.key))) {
        refuse("channel", "'" + channel.name + "' has an unusable key", text);
    }
    // Joined under another name otherwise: a character replaced, or a byte
    // of a multi-byte character (ISO-2022-JP writes some with a comma) that
    // would end the name on the wire.
    TextConverter toWire("UTF-8", std::string(hostkit::iconvName(encoding)), "?");
    const Converted wire = toWire.convert(channel.name);
    if (wire.replaced > 0 ||
        wire.text.find_first_of(std::string_view(", \a\r\n\0", 6)) != std::string::npos) {
        refuse("channel",
               "'" + channel.name + "' cannot be written in " +
                   std::string(hostkit::wireEncodingName(encoding)) + " as one channel name",
               text);
    }
    if (wire.text.size() > kLongestChannelName) {
        refuse("channel",
               "'" + channel.name.substr(0, 20) + "...' is longer than " +
                   std::to_string(kLongestChannelName) + " bytes",
               text);
    }
    if (channel.key.size() > kLongestChannelKey) {
        refuse("channel",
               "'" + channel.name + "' has a key longer than " +
                   std::to_string(kLongestChannelKey) + " bytes",
               text);
    }
    return channel;
}

// Whole seconds from `least` up to a week.
std::chrono::seconds secondsOption(const po::variables_map& values, const char* option,
                                   unsigned least, const Refusal& refuse) {
    return wholeSecondsIn(values, option, least, kLongestSeconds, refuse);
}

unsigned countOption(const po::variables_map& values, const char* option, unsigned most,
                     const Refusal& refuse) {
    return static_cast<unsigned>(wholeNumberIn(values, option, 0, most, refuse));
}

}  // namespace

po::options_description ircOptions() {
    po::options_description options("IRC options (INI keys in --config use the same names)");
    // clang-format off
    options.add_options()
        ("help,h", "show this help")
        ("config", po::value<std::string>(), "INI file with any of these options")
        ("server", po::value<std::string>(), "HOST[:PORT] of the IRC server (port 6667, "
                                             "or 6697 which means TLS)")
        ("nick", po::value<std::string>(), "the bot's nick")
        ("channel", po::value<std::vector<std::string>>()->composing(),
         "a channel to join, '#name' or '#name key' (repeat for more)")
        ("username", po::value<std::string>()->default_value("zvdice"), "user name (ident)")
        ("realname", po::value<std::string>()->default_value("ZVdice dice bot"), "real name")
        ("encoding", po::value<std::string>()->default_value("utf-8"),
         "text encoding of the network: utf-8, iso-2022-jp or cp932")
        ("tls", po::bool_switch(), "use TLS whatever the port")
        ("tls-ca", po::value<std::string>(), "PEM file of a CA to trust instead of the system's")
        ("tls-insecure", po::bool_switch(), "do not verify the server's certificate (unsafe)")
        ("tls-cert", po::value<std::string>(), "PEM file with the bot's client certificate (and "
                                               "its key), presented on every TLS connection; "
                                               "SASL EXTERNAL logs in with it where offered")
        ("tls-key", po::value<std::string>(), "PEM file of the certificate's key, when it is "
                                              "not in --tls-cert")
        ("print-cert-fingerprint", po::bool_switch(), "print the SHA-256 fingerprint of "
                                                      "--tls-cert (for NickServ CERT ADD) and exit")
        ("sasl-account", po::value<std::string>(), "log in with SASL as this account; the "
                                                   "password comes from $ZVDICE_SASL_PASSWORD")
        ("sasl-password-file", po::value<std::string>(), "file holding the SASL password")
        ("sasl-mechanism", po::value<std::string>(), "use only this SASL mechanism: EXTERNAL, "
                                                     "SCRAM-SHA-256 or PLAIN (default: the first "
                                                     "of these the server offers)")
        ("state-dir", po::value<std::string>(), "directory where STS policies are kept (default "
                                                "$STATE_DIRECTORY, $XDG_STATE_HOME/zvdice-bot or "
                                                "~/.local/state/zvdice-bot)")
        ("metrics-listen", po::value<std::string>(), "ADDRESS:PORT to serve /metrics (Prometheus "
                                                     "text format), /healthz and /readyz on")
        ("nickserv-identify", po::bool_switch(), "when the server offers no SASL, send NickServ "
                                                 "IDENTIFY with the SASL account and password")
        ("server-password-file", po::value<std::string>(), "file holding the server password "
                                                           "(PASS), else $ZVDICE_SERVER_PASSWORD")
        ("allow-plaintext-credentials", po::bool_switch(),
         "send passwords even without verified TLS (unsafe; warned at every connection)")
        ("plugin", po::value<std::string>(), "path of the ZVdice module to load")
        ("flood-burst", wholeNumber(5), "lines sent at once at most")
        ("flood-interval", decimal("1"),
         "seconds between lines once the burst is spent")
        ("queue-lines", wholeNumber(100),
         "reply lines that may wait; further replies are dropped whole")
        ("sender-commands", wholeNumber(10),
         "commands a sender may give per window before being ignored")
        ("sender-window", wholeNumber(60), "seconds of that window")
        ("sender-ignore", wholeNumber(300),
         "seconds a flooding sender is ignored")
        ("ping-after", wholeNumber(120),
         "seconds of silence before the bot pings the server")
        ("ping-timeout", wholeNumber(60),
         "seconds to wait for an answer before reconnecting")
        ("reconnect-delay", wholeNumber(10),
         "seconds before the first reconnection; doubles on each failure")
        ("reconnect-max-delay", wholeNumber(300),
         "longest wait between reconnections")
        ("stable-after", wholeNumber(300),
         "seconds registered after which the reconnect delay starts over")
        ("rejoin-delay", wholeNumber(10),
         "seconds before rejoining after a kick; 0: stay out")
        ("join-retry-delay", wholeNumber(60),
         "seconds before retrying a channel that refused the bot; doubles up to 1800")
        ("resend-within", wholeNumber(300),
         "replies held over a reconnection are sent if younger than this many seconds")
        ("regain-interval", wholeNumber(60),
         "seconds between ISON checks for the configured nick (without MONITOR)")
        ("verbose", po::bool_switch(), "log every protocol line (passwords masked)");
    // clang-format on
    return options;
}

std::optional<ServerAddress> parseServerAddress(std::string_view text) {
    const auto parsed = parseHostPort(text);
    if (!parsed || parsed->port == 0u) return std::nullopt;
    ServerAddress address{parsed->host};
    if (parsed->port) address.port = *parsed->port;
    return address;
}

namespace {

void printIrcHelp(const po::options_description& options, std::ostream& out) {
    out << "Usage: zvdice-bot irc --server HOST[:PORT] --nick NICK --channel '#a' "
           "[--channel '#b' ...] [options]\n"
           "       zvdice-bot irc --config FILE [options]\n"
           "Answers dice commands in IRC channels and in private messages.\n"
           "SIGHUP reads the configuration again; SIGINT or SIGTERM quits.\n\n"
        << options;
}

void readServer(const po::variables_map& values, const Refusal& refuse, IrcSettings& config) {
    const auto address = parseServerAddress(values["server"].as<std::string>());
    if (!address) refuse("server", "takes HOST, HOST:PORT or [IPv6]:PORT");
    config.host = address->host;
    config.port = address->port;
    config.tls = values["tls"].as<bool>() || config.port == kTlsPort;
    if (values.count("tls-ca")) {
        config.tlsCaFile = values["tls-ca"].as<std::string>();
        // Said now, with the path, rather than at every connection.
        if (::access(config.tlsCaFile.c_str(), R_OK) != 0) {
            refuse("tls-ca",
                   "names " + config.tlsCaFile + ", which cannot be read: " + std::strerror(errno));
        }
    }
    config.tlsInsecure = values["tls-insecure"].as<bool>();
}

// The nick, user name, real name and channels, each within what the
// protocol's lines can carry in the network's encoding.
void readNames(const po::variables_map& values, const Refusal& refuse, IrcSettings& config) {
    config.nick = values["nick"].as<std::string>();
    config.username = values["username"].as<std::string>();
    config.realname = values["realname"].as<std::string>();
    if (!isPlainIrcWord(config.nick) || config.nick.front() == '#') {
        refuse("nick", "'" + config.nick.substr(0, 80) + "' is not a usable nick");
    }
    if (config.nick.size() > kLongestNick) {
        refuse("nick", "is longer than " + std::to_string(kLongestNick) + " bytes");
    }
    if (!isPlainIrcWord(config.username)) refuse("username", "is not a usable user name");
    if (config.username.size() > kLongestUsername) {
        refuse("username", "is longer than " + std::to_string(kLongestUsername) + " bytes");
    }
    if (config.realname.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        refuse("realname", "may not hold line breaks");
    }
    const auto encoding = hostkit::parseWireEncoding(values["encoding"].as<std::string>());
    if (!encoding) refuse("encoding", "takes utf-8, iso-2022-jp or cp932");
    config.encoding = *encoding;
    const std::size_t realnameBytes =
        TextConverter("UTF-8", std::string(hostkit::iconvName(config.encoding)), "?")
            .convert(config.realname)
            .text.size();
    if (realnameBytes > kLongestRealname) {
        refuse("realname", "is longer than " + std::to_string(kLongestRealname) + " bytes");
    }
    for (const auto& channel : values["channel"].as<std::vector<std::string>>()) {
        config.channels.push_back(parseChannelSetting(channel, config.encoding, refuse));
    }
}

// The SASL account and mechanism, NickServ's IDENTIFY and the server
// password; passwords only where verified TLS carries them, unless allowed.
void readLogin(const po::variables_map& values, const Refusal& refuse, const IrcSettings* previous,
               IrcSettings& config) {
    config.nickservIdentify = values["nickserv-identify"].as<bool>();
    if (values.count("sasl-mechanism")) {
        config.saslMechanism =
            boost::algorithm::to_upper_copy(values["sasl-mechanism"].as<std::string>());
        if (config.saslMechanism != "EXTERNAL" && config.saslMechanism != "SCRAM-SHA-256" &&
            config.saslMechanism != "PLAIN") {
            refuse("sasl-mechanism", "takes EXTERNAL, SCRAM-SHA-256 or PLAIN");
        }
        if (config.saslMechanism == "EXTERNAL" && config.tlsCertFile.empty()) {
            throw po::error("--sasl-mechanism EXTERNAL needs --tls-cert");
        }
    }
    // A certificate is a login of its own (EXTERNAL): the password is then
    // needed only when a password mechanism is asked for by name.
    const bool passwordNeeded = config.tlsCertFile.empty() || (!config.saslMechanism.empty() &&
                                                               config.saslMechanism != "EXTERNAL");
    if (values.count("sasl-account")) {
        config.saslAccount = values["sasl-account"].as<std::string>();
        if (!isPlainIrcWord(config.saslAccount))
            refuse("sasl-account", "is not a usable account name");
        config.saslPassword =
            readSecret(values, "sasl-password-file", kPasswordVariable, "SASL password",
                       previous ? &previous->saslPassword : nullptr);
        if (config.saslPassword.empty() && passwordNeeded) {
            throw po::error("--sasl-account needs a password in $" +
                            std::string(kPasswordVariable) + " or --sasl-password-file");
        }
        if (config.nickservIdentify &&
            config.saslAccount.size() + config.saslPassword.size() + kIdentifyLineOverhead >
                hostkit::kIrcLineBytes) {
            throw po::error("--nickserv-identify: account and password do not fit one IRC line");
        }
    } else if (!config.saslMechanism.empty() && config.saslMechanism != "EXTERNAL") {
        throw po::error("--sasl-mechanism " + config.saslMechanism + " needs --sasl-account");
    } else if (config.nickservIdentify) {
        throw po::error("--nickserv-identify needs --sasl-account");
    }
    config.serverPassword =
        readSecret(values, "server-password-file", kServerPasswordVariable, "server password",
                   previous ? &previous->serverPassword : nullptr);
    if (config.serverPassword.size() > kLongestServerPassword ||
        config.serverPassword.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw po::error("the server password is longer than " +
                        std::to_string(kLongestServerPassword) + " bytes or holds a line break");
    }
    config.allowPlaintextCredentials = values["allow-plaintext-credentials"].as<bool>();
    const bool credentials = !config.saslPassword.empty() || !config.serverPassword.empty();
    if (credentials && !(config.tls && !config.tlsInsecure) && !config.allowPlaintextCredentials) {
        throw po::error(
            "passwords are only sent over TLS with certificate verification; use TLS "
            "without --tls-insecure, or accept the risk with --allow-plaintext-credentials");
    }
}

// The flood limits, the waits of the connection and its channels.
void readLimits(const po::variables_map& values, const Refusal& refuse, IrcSettings& config) {
    config.floodBurst = std::max(1u, countOption(values, "flood-burst", kMostFloodBurst, refuse));
    config.floodInterval = secondsIn(values, "flood-interval", refuse);
    config.queueLines = std::max(1u, countOption(values, "queue-lines", kMostQueueLines, refuse));
    config.senderCommands = countOption(values, "sender-commands", kMostSenderCommands, refuse);
    config.senderWindow = secondsOption(values, "sender-window", 1, refuse);
    config.senderIgnore = secondsOption(values, "sender-ignore", 1, refuse);
    config.pingAfter = secondsOption(values, "ping-after", 1, refuse);
    config.pingTimeout = secondsOption(values, "ping-timeout", 1, refuse);
    config.reconnectDelay = secondsOption(values, "reconnect-delay", 1, refuse);
    config.reconnectMaxDelay =
        std::max(config.reconnectDelay, secondsOption(values, "reconnect-max-delay", 1, refuse));
    config.stableAfter = secondsOption(values, "stable-after", 0, refuse);
    config.rejoinDelay = secondsOption(values, "rejoin-delay", 0, refuse);
    config.joinRetryDelay = secondsOption(values, "join-retry-delay", 1, refuse);
    config.joinRetryMaxDelay = std::max(config.joinRetryDelay, config.joinRetryMaxDelay);
    config.resendWithin = secondsOption(values, "resend-within", 0, refuse);
    config.regainInterval = secondsOption(values, "regain-interval", 1, refuse);
}

}  // namespace

std::optional<IrcSettings> readIrcConfig(int argc, const char* const* argv, std::ostream& helpOut,
                                         const IrcSettings* previous) {
    const po::options_description options = ircOptions();
    const ReadOptions read(argc, argv, options);
    if (read.helpAsked()) {
        printIrcHelp(options, helpOut);
        return std::nullopt;
    }
    const po::variables_map& values = read.values;
    const Refusal& refuse = read.refuse;

    IrcSettings config;
    if (values.count("tls-cert")) config.tlsCertFile = values["tls-cert"].as<std::string>();
    if (values.count("tls-key")) config.tlsKeyFile = values["tls-key"].as<std::string>();
    if (!config.tlsKeyFile.empty() && config.tlsCertFile.empty()) {
        throw po::error("--tls-key needs --tls-cert");
    }
    if (values["print-cert-fingerprint"].as<bool>()) {
        if (config.tlsCertFile.empty())
            throw po::error("--print-cert-fingerprint needs --tls-cert");
        config.printCertFingerprint = true;
        return config;
    }
    if (!values.count("server")) throw po::error("--server is required");
    if (!values.count("nick")) throw po::error("--nick is required");
    if (!values.count("channel")) throw po::error("at least one --channel is required");
    readServer(values, refuse, config);
    readNames(values, refuse, config);
    readLogin(values, refuse, previous, config);
    if (values.count("plugin")) config.pluginPath = values["plugin"].as<std::string>();
    if (values.count("metrics-listen")) {
        // Kept as text, for the core's settings hold no socket types; main
        // reads it back as the endpoint checked here.
        config.metricsListen = endpointText(listenAddressIn(values, "metrics-listen", refuse));
    }
    config.stateDir = values.count("state-dir")
                          ? std::filesystem::path(values["state-dir"].as<std::string>())
                          : defaultStateDirectory();
    readLimits(values, refuse, config);
    config.verbose = values["verbose"].as<bool>();
    return config;
}

std::vector<std::string> keepRestartOnlySettings(const IrcSettings& running, IrcSettings& next) {
    std::vector<std::string> kept;
    if (next.pluginPath != running.pluginPath) {
        kept.emplace_back("plugin");
        next.pluginPath = running.pluginPath;
    }
    if (next.metricsListen != running.metricsListen) {
        kept.emplace_back("metrics-listen");
        next.metricsListen = running.metricsListen;
    }
    if (next.stateDir != running.stateDir) {
        kept.emplace_back("state-dir");
        next.stateDir = running.stateDir;
    }
    if (next.encoding != running.encoding) {
        kept.emplace_back("encoding");
        next.encoding = running.encoding;
    }
    return kept;
}

}  // namespace zvdice::bot::irc
