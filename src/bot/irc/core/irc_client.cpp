// The bot's IRC protocol: registration, logins, nicks, channels, answers and
// the paced outgoing queue, driven by lines and the time the caller gives.
#include "bot/irc/core/irc_client.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "hostkit/line_budget.h"
#include "hostkit/log_text.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {

using hostkit::foldCase;
using hostkit::iconvName;
using hostkit::parseCaseMapping;
using hostkit::parseIrcLine;
using hostkit::SenderLimits;
using hostkit::serializeIrcMessage;
using hostkit::splitUserHost;
using hostkit::TextConverter;
using hostkit::utcStamp;

namespace {

// Numerics, by the names the IRC documents give them.
constexpr std::string_view kRplWelcome = "001";
constexpr std::string_view kRplIsupport = "005";
constexpr std::string_view kRplIson = "303";
constexpr std::string_view kRplVisibleHost = "396";
constexpr std::string_view kErrNoSuchChannel = "403";
constexpr std::string_view kErrCannotSendToChan = "404";
constexpr std::string_view kErrTooManyChannels = "405";
constexpr std::string_view kErrErroneousNickname = "432";
constexpr std::string_view kErrNicknameInUse = "433";
constexpr std::string_view kErrNickCollision = "436";
constexpr std::string_view kErrUnavailableResource = "437";
constexpr std::string_view kErrChannelIsFull = "471";
constexpr std::string_view kErrInviteOnlyChan = "473";
constexpr std::string_view kErrBannedFromChan = "474";
constexpr std::string_view kErrBadChannelKey = "475";
constexpr std::string_view kErrNeedRegisteredNick = "477";
constexpr std::string_view kErrSecureOnlyChan = "489";
constexpr std::string_view kErrCannotJoin = "520";
constexpr std::string_view kRplMonOffline = "731";
constexpr std::string_view kRplLoggedIn = "900";
constexpr std::string_view kErrNickLocked = "902";
constexpr std::string_view kRplSaslSuccess = "903";
constexpr std::string_view kErrSaslFail = "904";
constexpr std::string_view kErrSaslTooLong = "905";
constexpr std::string_view kErrSaslAborted = "906";

using hostkit::kAssumedHostBytes;
constexpr std::size_t kDefaultLineBytes = hostkit::kIrcLineBytes;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A server that answers PINGs but never welcomes the bot (a login that
// hangs, a CAP negotiation that never ends) would hold it for ever.
constexpr auto kRegistrationTimeout = std::chrono::seconds(90);
// A JOIN the server never answers stops holding replies back after this.
constexpr auto kJoinAnswerWait = std::chrono::seconds(30);
constexpr auto kCannotSendLogEvery = std::chrono::seconds(60);
constexpr std::size_t kMaxNickAttempts = 15;
constexpr std::size_t kNumberedNicks = 9;
constexpr std::size_t kCtcpBurst = 3;
constexpr auto kCtcpInterval = std::chrono::seconds(10);
constexpr std::string_view kVersionReply = "zvdice-bot " ZVDICE_VERSION " (ZVdice dice for IRC)";

IrcMessage command(std::string verb, std::vector<std::string> params = {}) {
    return IrcMessage{{}, {}, std::move(verb), std::move(params)};
}

std::string secondsText(Clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// A line as the verbose log may show it: no password or SASL payload.
std::string loggable(std::string_view line) {
    const auto message = parseIrcLine(line);
    if (!message || message->params.empty()) return std::string(line);
    const std::string& first = message->params[0];
    if (message->verb == "AUTHENTICATE" && first != "+" && first != "*" && first != "PLAIN" &&
        first != "EXTERNAL" && first != "SCRAM-SHA-256") {
        return "AUTHENTICATE <hidden>";
    }
    if (message->verb == "PASS") return "PASS <hidden>";
    if (message->verb == "PRIVMSG" && message->params.size() > 1 &&
        message->params[1].rfind("IDENTIFY", 0) == 0) {
        return "PRIVMSG " + first + " :IDENTIFY <hidden>";
    }
    return std::string(line);
}

std::optional<std::size_t> parseCount(std::string_view text) {
    const auto value = hostkit::parseNumber<std::size_t>(text);
    if (value == 0u) return std::nullopt;
    return value;
}

std::vector<std::string> splitList(std::string_view list, char separator) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(separator, start), list.size());
        if (end > start) items.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

template <typename T>
void keepEarliest(std::optional<Clock::time_point>& earliest, const std::optional<T>& candidate) {
    if (candidate && (!earliest || *candidate < *earliest)) earliest = *candidate;
}

}  // namespace

// Everything that belongs to one connection; a new connection starts from a
// fresh one.
struct IrcClient::Connection {
    Connection(const IrcConfig& config, ConnectTarget target, Clock::time_point now)
        : target(std::move(target)),
          startedAt(now),
          lastTraffic(now),
          bucket(config.floodBurst, config.floodInterval) {}

    ConnectTarget target;
    ConnectionInfo info;
    bool open = false;
    Clock::time_point startedAt;

    // Registration.
    std::string nick;
    std::vector<std::string> triedNicks;
    std::size_t nickLimit = std::numeric_limits<std::size_t>::max();  // learned from 432
    std::string ownUser;
    std::string ownHost;
    bool capNegotiating = true;
    std::vector<std::string> capsOffered;
    bool saslOffered = false;
    std::unique_ptr<SaslMechanism> sasl;
    AuthenticateReader authenticateReader;
    bool loggedIn = false;
    bool registered = false;
    std::optional<Clock::time_point> registeredAt;

    // What the server announced (ISUPPORT).
    CaseMapping caseMapping = CaseMapping::rfc1459;
    std::string chanTypes = "#&";
    std::string statusPrefixes;
    std::optional<std::size_t> nickLen;
    std::optional<std::size_t> lineLen;
    bool monitor = false;

    // Regaining the configured nick.
    bool monitoring = false;
    std::optional<Clock::time_point> nextIsonAt;

    // Liveness and pacing.
    Clock::time_point lastTraffic;
    std::optional<Clock::time_point> pingSent;
    TokenBucket bucket;
    std::optional<Clock::time_point> sendAt;
};

IrcClient::IrcClient(IrcConfig config, ModuleCaller module, BotLog& log)
    : config_(std::move(config)),
      module_(std::move(module)),
      log_(log),
      queue_(config_.queueLines),
      ctcpBucket_(kCtcpBurst, kCtcpInterval),
      reconnectDelay_(config_.reconnectDelay) {
    responder_ = std::make_unique<DiceResponder>(
        module_, config_.encoding,
        SenderLimits{config_.senderCommands, config_.senderWindow, config_.senderIgnore});
    channels_ = channelsFor(config_);
}

IrcClient::~IrcClient() = default;

const std::map<std::string, IrcClient::Handler, std::less<>>& IrcClient::handlers() {
    static const std::map<std::string, Handler, std::less<>> table = [] {
        std::map<std::string, Handler, std::less<>> verbs = {
            {"PING", &IrcClient::onPing},
            {"CAP", &IrcClient::onCap},
            {"AUTHENTICATE", &IrcClient::onAuthenticate},
            {"ERROR", &IrcClient::onError},
            {"PRIVMSG", &IrcClient::onPrivmsg},
            {"JOIN", &IrcClient::onJoin},
            {"PART", &IrcClient::onPart},
            {"KICK", &IrcClient::onKick},
            {"INVITE", &IrcClient::onInvite},
            {"NICK", &IrcClient::onNick},
            {std::string(kRplWelcome), &IrcClient::onWelcome},
            {std::string(kRplIsupport), &IrcClient::onIsupport},
            {std::string(kRplIson), &IrcClient::onIson},
            {std::string(kRplVisibleHost), &IrcClient::onVisibleHost},
            {std::string(kErrCannotSendToChan), &IrcClient::onCannotSend},
            {std::string(kErrErroneousNickname), &IrcClient::onNickRefused},
            {std::string(kRplMonOffline), &IrcClient::onMonitorOffline},
            {std::string(kRplLoggedIn), &IrcClient::onLoggedIn},
            {std::string(kRplSaslSuccess), &IrcClient::onSaslSucceeded},
        };
        for (const auto taken : {kErrNicknameInUse, kErrNickCollision, kErrUnavailableResource}) {
            verbs.emplace(taken, &IrcClient::onNickTaken);
        }
        for (const auto refused : {kErrNoSuchChannel, kErrTooManyChannels, kErrChannelIsFull,
                                   kErrInviteOnlyChan, kErrBannedFromChan, kErrBadChannelKey,
                                   kErrNeedRegisteredNick, kErrSecureOnlyChan, kErrCannotJoin}) {
            verbs.emplace(refused, &IrcClient::onJoinRefused);
        }
        for (const auto failed : {kErrNickLocked, kErrSaslFail, kErrSaslTooLong, kErrSaslAborted}) {
            verbs.emplace(failed, &IrcClient::onSaslFailed);
        }
        return verbs;
    }();
    return table;
}

// ---- Inputs ----

Actions IrcClient::start(Clock::time_point now) {
    if (config_.tls && config_.tlsInsecure) {
        log_.warning(
            "TLS certificate verification is OFF (--tls-insecure): anyone on the path "
            "can read and change this connection");
    }
    openConnection(now);
    return finish(now);
}

Actions IrcClient::connected(Clock::time_point now, ConnectionInfo info) {
    if (!connection_ || connection_->open) return finish(now);
    connection_->open = true;
    connection_->info = info;
    connection_->lastTraffic = now;
    const bool credentials = !config_.serverPassword.empty() || !config_.saslPassword.empty();
    if (credentials && !(info.tls && info.verified)) {
        if (!config_.allowPlaintextCredentials) {
            dropConnection("the link is not verified TLS; not sending credentials over it", now);
            return finish(now);
        }
        log_.warning(
            "sending credentials over plain text or unverified TLS "
            "(--allow-plaintext-credentials): anyone on the path can read them");
    }
    if (!config_.serverPassword.empty()) sendControl(command("PASS", {config_.serverPassword}));
    sendControl(command("CAP", {"LS", "302"}));
    connection_->nick = nickCandidate(0);
    connection_->triedNicks.push_back(connection_->nick);
    sendControl(command("NICK", {connection_->nick}));
    sendControl(command("USER", {config_.username, "0", "*", toWire(config_.realname)}));
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::received(std::string_view line, Clock::time_point now) {
    if (!connection_ || !connection_->open) return finish(now);
    connection_->lastTraffic = now;
    connection_->pingSent.reset();
    if (config_.verbose) log_.info("<< " + loggable(line));
    if (line.empty()) return finish(now);
    const auto message = parseIrcLine(line);
    if (!message) {
        log_.warning("ignored a malformed line from the server: " +
                     std::string(line.substr(0, 80)));
        return finish(now);
    }
    // Unknown verbs are of no concern to a dice bot; --verbose shows them.
    if (const auto handler = handlers().find(message->verb); handler != handlers().end()) {
        (this->*handler->second)(*message, now);
    }
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::disconnected(const std::string& reason, Clock::time_point now) {
    if (connection_) {
        // The transport has already closed it.
        const bool closeWas = pending_.close;
        dropConnection(reason, now);
        pending_.close = closeWas;
    }
    return finish(now);
}

Actions IrcClient::tick(Clock::time_point now) {
    if (reconnectAt_ && now >= *reconnectAt_) {
        reconnectAt_.reset();
        openConnection(now);
        return finish(now);
    }
    if (!connection_) return finish(now);
    if (!connection_->open) {
        if (now >= connection_->startedAt + kConnectTimeout) {
            dropConnection("no connection within " + secondsText(kConnectTimeout) + " s", now);
        }
        return finish(now);
    }
    checkLiveness(now);
    if (connection_ && connection_->registered) {
        for (auto& channel : channels_) {
            if (!channel.retryAt || now < *channel.retryAt) continue;
            if (channel.status == ChannelStatus::waiting) {
                joinChannel(channel, now);
            } else {
                channel.retryAt.reset();  // a JOIN left unanswered holds no reply back
            }
        }
        if (connection_->nextIsonAt && now >= *connection_->nextIsonAt) {
            sendControl(command("ISON", {config_.nick}));
            connection_->nextIsonAt = now + config_.regainInterval;
        }
    }
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::reload(IrcConfig config, Clock::time_point now) {
    const bool serverChanged =
        config.host != config_.host || config.port != config_.port || config.tls != config_.tls;
    const bool nickChanged = config.nick != config_.nick;
    const bool encodingChanged = config.encoding != config_.encoding;
    config_ = std::move(config);
    queue_.setCapacity(config_.queueLines);
    responder_ = std::make_unique<DiceResponder>(
        module_, config_.encoding,
        SenderLimits{config_.senderCommands, config_.senderWindow, config_.senderIgnore});
    if (encodingChanged) log_.warning("the new encoding applies to the next connection's names");

    // Channels kept keep their state; the others are left or joined.
    std::vector<Channel> wanted = channelsFor(config_);
    const bool registered = connection_ && connection_->registered;
    for (auto& old : channels_) {
        const auto kept = std::find_if(wanted.begin(), wanted.end(), [&](const Channel& each) {
            return sameName(each.wireName, old.wireName);
        });
        if (kept != wanted.end()) {
            ChannelSetting setting = kept->setting;
            *kept = std::move(old);
            kept->setting = std::move(setting);
        } else if (registered &&
                   (old.status == ChannelStatus::joined || old.status == ChannelStatus::joining)) {
            sendControl(command("PART", {old.wireName}));
        }
    }
    channels_ = std::move(wanted);
    if (registered) {
        for (auto& channel : channels_) {
            if (channel.status == ChannelStatus::idle) joinChannel(channel, now);
        }
        if (nickChanged) watchConfiguredNick(now);
    }
    log_.info("reloaded the configuration");
    if (config_.verbose) log_.info("state: " + describe(now));
    if (serverChanged) log_.info("the new server settings apply from the next connection");
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::stop(const std::string& reason, Clock::time_point now) {
    if (stopping_) return finish(now);
    stopping_ = true;
    reconnectAt_.reset();
    log_.info("stopping: " + reason);
    if (connection_) {
        // QUIT goes out past the flood queue: there is no later.
        if (connection_->open) {
            if (auto quit = wireLine(command("QUIT", {reason}))) pending_.lines.push_back(*quit);
        }
        pending_.close = true;
        connection_.reset();
    }
    finished_ = true;
    return finish(now);
}

// ---- State ----

IrcClient::Step IrcClient::step() const {
    if (finished_) return Step::finished;
    if (!connection_) return reconnectAt_ ? Step::waitingToReconnect : Step::idle;
    if (!connection_->open) return Step::connecting;
    return connection_->registered ? Step::registered : Step::registering;
}

std::string IrcClient::nick() const { return connection_ ? connection_->nick : std::string(); }

std::vector<IrcClient::ChannelView> IrcClient::channels() const {
    std::vector<ChannelView> views;
    for (const auto& channel : channels_)
        views.push_back({channel.wireName, channel.status, channel.retryAt});
    return views;
}

std::string IrcClient::describe(Clock::time_point now) const {
    static constexpr std::string_view kSteps[] = {
        "idle", "connecting", "registering", "registered as", "waiting to reconnect", "finished"};
    static constexpr std::string_view kStatuses[] = {"idle", "joining", "joined", "waiting", "out"};
    std::string text(kSteps[static_cast<int>(step())]);
    if (step() == Step::registered) text += " " + nick();
    text += ";";
    const char* separator = " ";
    for (const auto& channel : channels_) {
        text += separator + channel.wireName + " " +
                std::string(kStatuses[static_cast<int>(channel.status)]);
        if (channel.status == ChannelStatus::waiting && channel.retryAt) {
            text += " (retry in " + secondsText(*channel.retryAt - now) + " s)";
        }
        separator = ", ";
    }
    return text + "; " + std::to_string(queue_.replyLines()) + " reply line(s) queued";
}

// ---- Registration and logins ----

void IrcClient::keepStsPolicies(StsPolicyStore store, std::function<std::int64_t()> wallSeconds) {
    stsStore_ = std::move(store);
    wallSeconds_ = std::move(wallSeconds);
}

void IrcClient::openConnection(Clock::time_point now) {
    ConnectTarget target{config_.host, config_.port, config_.tls};
    if (!target.tls) {
        std::optional<std::uint16_t> stsPort = stsPort_;
        if (!stsPort && stsStore_) {
            try {
                stsPort = stsStore_->requiredTlsPort(config_.host, wallSeconds_());
            } catch (const std::exception& error) {
                log_.warning(std::string("cannot read the STS policies: ") + error.what());
            }
        }
        if (stsPort) {
            log_.info(config_.host + " takes TLS only (STS): using port " +
                      std::to_string(*stsPort));
            target = {config_.host, *stsPort, true};
        }
    }
    log_.info("connecting to " + target.host + " port " + std::to_string(target.port) +
              (target.tls ? " with TLS" : ""));
    connection_ = std::make_unique<Connection>(config_, target, now);
    pending_.connect = std::move(target);
}

// True when the connection is being replaced by a TLS one.
bool IrcClient::followStsPolicy(Clock::time_point now) {
    const auto cap =
        std::find_if(connection_->capsOffered.begin(), connection_->capsOffered.end(),
                     [](const std::string& each) { return each.rfind("sts=", 0) == 0; });
    if (cap == connection_->capsOffered.end()) return false;
    std::string error;
    const auto policy = parseStsPolicy(std::string_view(*cap).substr(4), error);
    if (!policy) {
        log_.warning("ignored the server's STS policy: " + error);
        return false;
    }
    if (!connection_->info.tls) {
        // A plain connection heeds only the port; the duration counts once
        // a verified TLS connection repeats it.
        if (!policy->port) return false;
        stsPort_ = policy->port;
        log_.info("the server asks for TLS on port " + std::to_string(*policy->port) +
                  " (STS); reconnecting there");
        closeConnection(now);
        openConnection(now);
        return true;
    }
    if (!connection_->info.verified || !policy->duration || !stsStore_) return false;
    try {
        stsStore_->record(config_.host, connection_->target.port, *policy->duration,
                          wallSeconds_());
        log_.info(*policy->duration == 0
                      ? "STS: " + config_.host + " no longer asks for TLS only"
                      : "STS: remembering for " + std::to_string(*policy->duration) + " s that " +
                            config_.host + " takes TLS only");
    } catch (const std::exception& failure) {
        log_.warning(std::string("cannot keep the STS policy: ") + failure.what());
    }
    return false;
}

void IrcClient::onPing(const IrcMessage& message, Clock::time_point) {
    sendControl(command("PONG", message.params));
}

void IrcClient::onCap(const IrcMessage& message, Clock::time_point now) {
    // CAP <nick> <subcommand> [*] :<list>
    if (message.params.size() < 3 || !connection_->capNegotiating) return;
    const std::string& subcommand = message.params[1];
    const std::string& list = message.params.back();
    if (subcommand == "LS") {
        for (auto& cap : splitList(list, ' ')) connection_->capsOffered.push_back(std::move(cap));
        if (message.params.size() > 3 && message.params[2] == "*") return;  // more to come
        if (followStsPolicy(now)) return;
        connection_->saslOffered = std::any_of(
            connection_->capsOffered.begin(), connection_->capsOffered.end(),
            [](const std::string& cap) { return cap == "sasl" || cap.rfind("sasl=", 0) == 0; });
        const bool certificateLogin = !config_.tlsCertFile.empty() && connection_->info.tls;
        if (config_.saslAccount.empty() && !certificateLogin) return endCapNegotiation();
        if (!connection_->saslOffered) {
            if (config_.nickservIdentify) {
                log_.info("the server offers no SASL; identifying to NickServ after registration");
            } else {
                log_.error("the server offers no SASL; going on without logging in");
            }
            return endCapNegotiation();
        }
        return sendControl(command("CAP", {"REQ", "sasl"}));
    }
    if (subcommand == "ACK" && !connection_->sasl) {
        for (const auto& cap : splitList(list, ' ')) {
            if (cap == "sasl") return startSasl();
        }
        return endCapNegotiation();
    }
    if (subcommand == "NAK") {
        log_.error("the server refused the SASL capability; going on without logging in");
        endCapNegotiation();
    }
}

void IrcClient::startSasl() {
    std::vector<std::string> offered;
    for (const auto& cap : connection_->capsOffered) {
        if (cap.rfind("sasl=", 0) == 0) offered = splitList(std::string_view(cap).substr(5), ',');
    }
    // The certificate is only presented on TLS connections.
    const SaslCredentials credentials{config_.saslAccount, config_.saslPassword,
                                      !config_.tlsCertFile.empty() && connection_->info.tls,
                                      config_.saslMechanism};
    std::string why;
    const auto mechanism = chooseSaslMechanism(offered, credentials, why);
    if (!mechanism) {
        log_.error("no SASL mechanism to log in with (" + why + "); going on without logging in");
        return endCapNegotiation();
    }
    if (!why.empty()) log_.info("SASL " + *mechanism + " chosen: " + why);
    connection_->sasl = makeSaslMechanism(*mechanism, credentials);
    if (!connection_->sasl) {
        log_.error("SASL " + *mechanism + " is not available; going on without logging in");
        return endCapNegotiation();
    }
    log_.info((config_.saslAccount.empty() ? std::string("logging in")
                                           : "logging in as " + config_.saslAccount) +
              " with SASL " + *mechanism);
    sendControl(command("AUTHENTICATE", {*mechanism}));
}

void IrcClient::onAuthenticate(const IrcMessage& message, Clock::time_point) {
    if (message.params.empty() || !connection_->sasl) return;
    std::string error;
    const auto challenge = connection_->authenticateReader.feed(message.params[0], error);
    if (!error.empty()) {
        log_.error("SASL: " + error);
        return sendControl(command("AUTHENTICATE", {"*"}));
    }
    if (!challenge) return;
    const SaslStep step = connection_->sasl->respond(*challenge);
    if (step.kind == SaslStep::Kind::fail) {
        log_.error("SASL: " + step.error);
        return sendControl(command("AUTHENTICATE", {"*"}));
    }
    for (auto& param : authenticateParams(step.response)) {
        sendControl(command("AUTHENTICATE", {std::move(param)}));
    }
}

void IrcClient::onSaslSucceeded(const IrcMessage&, Clock::time_point) {
    if (!connection_->sasl) return;
    if (!connection_->sasl->serverAccepted()) {
        log_.error("the server claimed a SASL login it did not prove; going on without it");
    } else {
        connection_->loggedIn = true;
        log_.info("SASL authentication succeeded");
    }
    connection_->sasl.reset();
    endCapNegotiation();
}

void IrcClient::onSaslFailed(const IrcMessage& message, Clock::time_point) {
    if (!connection_->capNegotiating) return;
    // Going on without an account beats not answering at all; the operator
    // sees why in the log.
    log_.error("SASL authentication failed (" + message.verb +
               "): " + (message.params.empty() ? std::string() : message.params.back()) +
               "; going on without logging in");
    connection_->sasl.reset();
    endCapNegotiation();
}

void IrcClient::onLoggedIn(const IrcMessage& message, Clock::time_point) {
    log_.info("logged in as " + (message.params.size() > 2 ? message.params[2] : "?"));
}

void IrcClient::endCapNegotiation() {
    if (!connection_->capNegotiating) return;
    connection_->capNegotiating = false;
    sendControl(command("CAP", {"END"}));
}

void IrcClient::onWelcome(const IrcMessage& message, Clock::time_point now) {
    // A second welcome would only make us join again and again.
    if (connection_->registered) return;
    if (!message.params.empty()) connection_->nick = message.params[0];
    connection_->registered = true;
    connection_->registeredAt = now;
    connection_->capNegotiating = false;
    log_.info("registered as " + connection_->nick);
    if (!config_.saslAccount.empty() && !connection_->loggedIn) {
        // Where SASL was offered and failed, the same password would fail
        // again: it is not sent a second time.
        if (config_.nickservIdentify && !connection_->saslOffered) {
            log_.info("identifying to NickServ as " + config_.saslAccount);
            sendControl(command("PRIVMSG", {"NickServ", "IDENTIFY " + config_.saslAccount + " " +
                                                            config_.saslPassword}));
        } else {
            log_.error("registered without logging in as " + config_.saslAccount);
        }
    }
    for (auto& channel : channels_) joinChannel(channel, now);
    watchConfiguredNick(now);
}

void IrcClient::onIsupport(const IrcMessage& message, Clock::time_point now) {
    // 005 <nick> TOKEN[=VALUE]... :are supported by this server
    if (message.params.size() < 3) return;
    for (std::size_t i = 1; i + 1 < message.params.size(); ++i) {
        const std::string_view token = message.params[i];
        const std::size_t equals = token.find('=');
        const std::string_view key = token.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : token.substr(equals + 1);
        if (key == "CASEMAPPING") {
            if (const auto mapping = parseCaseMapping(value)) connection_->caseMapping = *mapping;
        } else if (key == "NICKLEN") {
            connection_->nickLen = parseCount(value);
        } else if (key == "LINELEN") {
            connection_->lineLen = parseCount(value);
        } else if (key == "CHANTYPES") {
            connection_->chanTypes = std::string(value);
        } else if (key == "STATUSMSG") {
            connection_->statusPrefixes = std::string(value);
        } else if (key == "MONITOR") {
            connection_->monitor = true;
            watchConfiguredNick(now);
        }
    }
}

void IrcClient::onVisibleHost(const IrcMessage& message, Clock::time_point) {
    if (message.params.size() >= 2) connection_->ownHost = message.params[1];
}

void IrcClient::onError(const IrcMessage& message, Clock::time_point now) {
    const std::string text = message.params.empty() ? std::string() : message.params.back();
    dropConnection("the server said ERROR: " + text, now);
}

// ---- Nicks ----

std::string IrcClient::nickCandidate(std::size_t index) const {
    std::size_t limit = connection_->nickLimit;
    if (connection_->nickLen) limit = std::min(limit, *connection_->nickLen);
    const std::string& base = config_.nick;
    if (index == 0) return base.substr(0, limit);
    // Room for one character more, replacing the last ones when at the limit.
    const std::string stem = base.substr(0, std::min(base.size(), limit - 1));
    if (index == 1) return stem + "_";
    if (index <= 1 + kNumberedNicks) return stem + std::to_string(index - 1);
    // Generated: a three-digit number that differs from try to try.
    const std::string number = std::to_string(100 + (index * 389) % 900);
    return base.substr(0, std::min(base.size(), limit > 3 ? limit - 3 : 0)) + number;
}

void IrcClient::tryNextNick(std::string_view why, Clock::time_point now) {
    const std::string refused = connection_->nick;
    if (connection_->triedNicks.size() >= kMaxNickAttempts) {
        return dropConnection(
            "no nick accepted after " + std::to_string(connection_->triedNicks.size()) + " tries",
            now);
    }
    for (std::size_t index = 0; index < kMaxNickAttempts * 3; ++index) {
        std::string candidate = nickCandidate(index);
        const bool tried =
            std::any_of(connection_->triedNicks.begin(), connection_->triedNicks.end(),
                        [&](const std::string& each) { return sameName(each, candidate); });
        if (candidate.empty() || tried) continue;
        log_.warning("nick " + refused + " is " + std::string(why) + "; trying " + candidate);
        connection_->nick = candidate;
        connection_->triedNicks.push_back(candidate);
        return sendControl(command("NICK", {std::move(candidate)}));
    }
    dropConnection("no nick left to try", now);
}

void IrcClient::onNickTaken(const IrcMessage& message, Clock::time_point now) {
    // 437 also answers a JOIN of a channel that is held for a while.
    if (message.params.size() > 1 && isChannel(message.params[1])) {
        return onJoinRefused(message, now);
    }
    if (connection_->registered) {
        // A regain attempt lost the race; the watch goes on.
        log_.info("nick " + (message.params.size() > 1 ? message.params[1] : config_.nick) +
                  " is still taken");
        return;
    }
    tryNextNick("taken", now);
}

void IrcClient::onNickRefused(const IrcMessage& message, Clock::time_point now) {
    if (connection_->registered) return;
    // Too long or invalid: the length is what a server most often refuses
    // (a NICKLEN that 005 only announces after 001), so the next tries are
    // shorter than this one.
    if (connection_->nick.size() <= 1) {
        return dropConnection("the server refuses even the nick " + connection_->nick, now);
    }
    connection_->nickLimit = std::min(connection_->nickLimit, connection_->nick.size() - 1);
    tryNextNick(
        "refused (" + (message.params.empty() ? std::string() : message.params.back()) + ")", now);
}

void IrcClient::onNick(const IrcMessage& message, Clock::time_point) {
    const UserHost source = splitUserHost(message.source);
    if (message.params.empty() || !sameName(source.nick, connection_->nick)) return;
    connection_->nick = message.params[0];
    if (sameName(connection_->nick, config_.nick)) {
        log_.info("regained nick " + connection_->nick);
        connection_->nextIsonAt.reset();
        if (connection_->monitoring) sendControl(command("MONITOR", {"-", config_.nick}));
        connection_->monitoring = false;
        return;
    }
    log_.info("nick is now " + connection_->nick);
}

void IrcClient::watchConfiguredNick(Clock::time_point now) {
    if (!connection_->registered || sameName(connection_->nick, config_.nick)) return;
    if (connection_->monitor) {
        connection_->nextIsonAt.reset();
        if (connection_->monitoring) return;
        connection_->monitoring = true;
        return sendControl(command("MONITOR", {"+", config_.nick}));
    }
    if (!connection_->nextIsonAt) connection_->nextIsonAt = now + config_.regainInterval;
}

void IrcClient::claimConfiguredNick() {
    if (sameName(connection_->nick, config_.nick)) return;
    sendControl(command("NICK", {config_.nick}));
}

void IrcClient::onIson(const IrcMessage& message, Clock::time_point) {
    // 303 <nick> :<online nicks>
    if (message.params.size() < 2 || !connection_->registered) return;
    for (const auto& online : splitList(message.params[1], ' ')) {
        if (sameName(online, config_.nick)) return;
    }
    claimConfiguredNick();
}

void IrcClient::onMonitorOffline(const IrcMessage& message, Clock::time_point) {
    // 731 <nick> :target[!user@host][,target...]
    if (message.params.size() < 2 || !connection_->registered) return;
    for (const auto& target : splitList(message.params[1], ',')) {
        if (sameName(splitUserHost(target).nick, config_.nick)) return claimConfiguredNick();
    }
}

// ---- Channels ----

std::vector<IrcClient::Channel> IrcClient::channelsFor(const IrcConfig& config) const {
    std::vector<Channel> channels;
    TextConverter toWireText("UTF-8", std::string(iconvName(config.encoding)), "?");
    for (const auto& setting : config.channels) {
        Channel channel;
        channel.setting = setting;
        channel.wireName = toWireText.convert(setting.name).text;
        channel.retryDelay = config.joinRetryDelay;
        channels.push_back(std::move(channel));
    }
    return channels;
}

IrcClient::Channel* IrcClient::findChannel(std::string_view wireName) {
    for (auto& channel : channels_) {
        if (sameName(channel.wireName, wireName)) return &channel;
    }
    return nullptr;
}

void IrcClient::joinChannel(Channel& channel, Clock::time_point now) {
    std::vector<std::string> params{channel.wireName};
    if (!channel.setting.key.empty()) params.push_back(channel.setting.key);
    sendControl(command("JOIN", std::move(params)));
    channel.status = ChannelStatus::joining;
    channel.retryAt = now + kJoinAnswerWait;  // replies stop waiting for it then
}

void IrcClient::onJoin(const IrcMessage& message, Clock::time_point) {
    const UserHost source = splitUserHost(message.source);
    if (message.params.empty() || !sameName(source.nick, connection_->nick)) return;
    connection_->ownUser = source.user;
    connection_->ownHost = source.host;
    Channel* channel = findChannel(message.params[0]);
    if (!channel) return;
    channel->status = ChannelStatus::joined;
    channel->retryAt.reset();
    channel->retryDelay = config_.joinRetryDelay;
    log_.info("joined " + channel->setting.name);
}

void IrcClient::onPart(const IrcMessage& message, Clock::time_point) {
    const UserHost source = splitUserHost(message.source);
    if (message.params.empty() || !sameName(source.nick, connection_->nick)) return;
    if (Channel* channel = findChannel(message.params[0])) channel->status = ChannelStatus::out;
}

void IrcClient::onKick(const IrcMessage& message, Clock::time_point now) {
    // KICK <channel> <nick> [:reason]
    if (message.params.size() < 2 || !sameName(message.params[1], connection_->nick)) return;
    Channel* channel = findChannel(message.params[0]);
    if (!channel) return;
    const std::string by = splitUserHost(message.source).nick;
    const std::string reason = message.params.size() > 2 ? message.params[2] : "";
    const std::string what =
        "kicked from " + channel->setting.name + " by " + by + " (" + reason + ")";
    if (config_.rejoinDelay.count() == 0) {
        channel->status = ChannelStatus::out;
        log_.warning(what + "; not rejoining (--rejoin-delay 0)");
        return;
    }
    channel->status = ChannelStatus::waiting;
    channel->retryAt = now + config_.rejoinDelay;
    log_.warning(what + "; rejoining in " + secondsText(config_.rejoinDelay) + " s");
}

void IrcClient::onJoinRefused(const IrcMessage& message, Clock::time_point now) {
    // <numeric> <nick> <channel> :reason
    if (message.params.size() < 2) return;
    Channel* channel = findChannel(message.params[1]);
    const std::string reason = message.params.size() > 2 ? message.params.back() : "";
    const std::string what = "cannot join " +
                             (channel ? channel->setting.name : message.params[1]) + " (" +
                             message.verb + ": " + reason + ")";
    if (!channel || channel->status == ChannelStatus::joined) {
        log_.warning(what);
        return;
    }
    channel->status = ChannelStatus::waiting;
    channel->retryAt = now + channel->retryDelay;
    log_.warning(what + "; retrying in " + secondsText(channel->retryDelay) + " s");
    channel->retryDelay =
        std::min<Clock::duration>(channel->retryDelay * 2, config_.joinRetryMaxDelay);
}

void IrcClient::onInvite(const IrcMessage& message, Clock::time_point now) {
    // INVITE <nick> <channel>
    if (message.params.size() < 2 || !sameName(message.params[0], connection_->nick) ||
        !connection_->registered) {
        return;
    }
    Channel* channel = findChannel(message.params[1]);
    if (!channel || channel->status == ChannelStatus::joined ||
        channel->status == ChannelStatus::joining) {
        return;
    }
    log_.info("invited to " + channel->setting.name + " by " + splitUserHost(message.source).nick +
              "; joining");
    joinChannel(*channel, now);
}

void IrcClient::onCannotSend(const IrcMessage& message, Clock::time_point now) {
    // 404 <nick> <channel> :reason
    if (message.params.size() < 2) return;
    Channel* channel = findChannel(message.params[1]);
    if (channel) {
        // Once a minute is enough: every reply line would say it again.
        if (channel->cannotSendLogged && now < *channel->cannotSendLogged + kCannotSendLogEvery) {
            return;
        }
        channel->cannotSendLogged = now;
    }
    log_.warning("dropped: cannot send to " +
                 (channel ? channel->setting.name : message.params[1]) + " (" + message.verb +
                 ": " + (message.params.size() > 2 ? message.params.back() : "") + ")");
}

void IrcClient::resendHeldReplies(Clock::time_point now) {
    holdingReplies_ = false;
    if (const std::size_t old = queue_.dropRepliesQueuedBefore(now - config_.resendWithin);
        old > 0) {
        log_.warning("dropped: " + std::to_string(old) + " reply line(s) older than " +
                     secondsText(config_.resendWithin) + " s held over a reconnection");
    }
    if (queue_.replyLines() > 0) {
        log_.info("resending " + std::to_string(queue_.replyLines()) + " reply line(s)");
    }
}

// ---- Answering ----

bool IrcClient::isChannel(std::string_view target) const {
    return !target.empty() && connection_->chanTypes.find(target.front()) != std::string::npos;
}

void IrcClient::onPrivmsg(const IrcMessage& message, Clock::time_point now) {
    if (message.params.size() < 2 || !connection_->registered) return;
    const UserHost sender = splitUserHost(message.source);
    if (sender.nick.empty() || sameName(sender.nick, connection_->nick)) return;
    const std::string& target = message.params[0];
    const std::string& text = message.params[1];
    std::string replyTarget;
    if (sameName(target, connection_->nick)) {
        replyTarget = sender.nick;  // a secret roll: the answer goes to the player alone
    } else {
        // "@#chan" (STATUSMSG) is answered to the same members.
        const std::size_t name = target.find_first_not_of(connection_->statusPrefixes);
        if (name == std::string::npos || !isChannel(std::string_view(target).substr(name))) return;
        replyTarget = target;
    }
    if (!text.empty() && text.front() == '\x01') return answerCtcp(sender, text, now);
    answerCommand(sender, replyTarget, text, now);
}

void IrcClient::answerCtcp(const UserHost& sender, std::string_view request,
                           Clock::time_point now) {
    request.remove_prefix(1);
    const std::string word(request.substr(0, request.find_first_of(" \x01")));
    if (word != "VERSION" || !ctcpBucket_.tryTake(now)) return;
    if (auto line = wireLine(command(
            "NOTICE", {sender.nick, "\x01VERSION " + std::string(kVersionReply) + "\x01"}))) {
        queue_.pushReply("ctcp " + sender.nick, {std::move(*line)}, now);
    }
}

void IrcClient::answerCommand(const UserHost& sender, const std::string& wireTarget,
                              const std::string& wireText, Clock::time_point now) {
    const std::string senderKey = sender.host.empty()
                                      ? foldCase(sender.nick, connection_->caseMapping)
                                      : sender.user + '@' + sender.host;
    DiceReply reply = responder_->answer({sender.nick, senderKey, wireTarget, wireText},
                                         relayBudget(wireTarget), now);
    for (const auto& warning : reply.warnings) log_.warning(warning);
    if (reply.status == DiceReply::Status::notACommand) return;
    if (reply.status != DiceReply::Status::answered) {
        if (!reply.problem.empty()) log_.warning("dropped: " + reply.problem);
        return;
    }
    std::vector<std::string> lines;
    for (auto& piece : reply.lines) {
        auto line = wireLine(command("NOTICE", {wireTarget, std::move(piece)}));
        if (!line) return;  // all of it or none of it; wireLine said why
        lines.push_back(std::move(*line));
    }
    const std::string what = "the reply to " + sender.nick + " in " + wireTarget;
    if (!queue_.pushReply(senderKey, std::move(lines), now)) {
        log_.warning("dropped: outgoing queue full (" + std::to_string(config_.queueLines) +
                     " lines); " + what);
        return;
    }
    log_.info("answered: " + reply.replayCommand + "  # " + utcStamp(reply.second));
}

std::size_t IrcClient::relayBudget(const std::string& wireTarget) const {
    // What the server puts before our text when it relays it to others:
    // ":nick!user@host NOTICE target :" and, after it, CR LF.
    const Connection& connection = *connection_;
    const std::size_t lineBytes = connection.lineLen.value_or(kDefaultLineBytes);
    const std::size_t user =
        connection.ownUser.empty() ? config_.username.size() + 1 : connection.ownUser.size();
    const std::size_t host =
        connection.ownHost.empty() ? kAssumedHostBytes : connection.ownHost.size();
    return hostkit::noticeTextBudget(connection.nick.size(), user, host, wireTarget, lineBytes);
}

// ---- Leaving and coming back ----

void IrcClient::checkLiveness(Clock::time_point now) {
    Connection& connection = *connection_;
    if (!connection.registered && now >= connection.startedAt + kRegistrationTimeout) {
        return dropConnection("not registered within " + secondsText(kRegistrationTimeout) + " s",
                              now);
    }
    if (connection.pingSent && now >= *connection.pingSent + config_.pingTimeout) {
        return dropConnection("no answer to PING within " + secondsText(config_.pingTimeout) + " s",
                              now);
    }
    if (!connection.pingSent && now >= connection.lastTraffic + config_.pingAfter) {
        connection.pingSent = now;
        sendControl(command("PING", {"zvdice"}));
    }
}

void IrcClient::dropConnection(const std::string& reason, Clock::time_point now) {
    log_.warning("disconnected: " + reason);
    closeConnection(now);
    if (stopping_) {
        finished_ = true;
        return;
    }
    scheduleReconnect(now);
}

void IrcClient::closeConnection(Clock::time_point now) {
    pending_.close = true;
    // A connection that stayed up long enough was a good one: start over
    // with the short delay. One that fails right after registering must not
    // (a bot banned on sight would reconnect every few seconds).
    if (connection_ && connection_->registeredAt &&
        now - *connection_->registeredAt >= config_.stableAfter) {
        reconnectDelay_ = config_.reconnectDelay;
    }
    connection_.reset();
    queue_.clearControl();
    holdingReplies_ = holdingReplies_ || queue_.hasReplies();
    for (auto& channel : channels_) {
        channel.status = ChannelStatus::idle;
        channel.retryAt.reset();
    }
}

void IrcClient::scheduleReconnect(Clock::time_point now) {
    log_.info("reconnecting in " + secondsText(reconnectDelay_) + " s");
    reconnectAt_ = now + reconnectDelay_;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, config_.reconnectMaxDelay);
}

// ---- Output ----

std::optional<std::string> IrcClient::wireLine(const IrcMessage& message) {
    std::string line;
    try {
        line = serializeIrcMessage(message);
    } catch (const std::invalid_argument& error) {
        log_.error(std::string("not sent: ") + error.what());
        return std::nullopt;
    }
    const std::size_t limit =
        connection_ ? connection_->lineLen.value_or(kDefaultLineBytes) : kDefaultLineBytes;
    if (line.size() + 2 > limit) {
        log_.error("not sent: a " + message.verb + " line of " + std::to_string(line.size() + 2) +
                   " bytes is over the line limit of " + std::to_string(limit));
        return std::nullopt;
    }
    return line + "\r\n";
}

void IrcClient::sendControl(IrcMessage message) {
    if (auto line = wireLine(message)) queue_.pushControl(std::move(*line));
}

void IrcClient::pumpQueue(Clock::time_point now) {
    if (!connection_ || !connection_->open) return;
    Connection& connection = *connection_;
    connection.sendAt.reset();
    // Replies wait for the channels they go to: after a reconnection until
    // every JOIN is answered (or given up on).
    const bool channelsSettled =
        connection.registered &&
        std::none_of(channels_.begin(), channels_.end(), [&](const Channel& each) {
            return each.status == ChannelStatus::joining && each.retryAt && now < *each.retryAt;
        });
    if (holdingReplies_ && channelsSettled) resendHeldReplies(now);
    while (queue_.hasControl() || (channelsSettled && queue_.hasReplies())) {
        if (!connection.bucket.tryTake(now)) {
            connection.sendAt = now + connection.bucket.waitTime(now);
            return;
        }
        std::string line = queue_.hasControl() ? queue_.popControl() : queue_.popReply();
        if (config_.verbose) log_.info(">> " + loggable(line.substr(0, line.size() - 2)));
        pending_.lines.push_back(std::move(line));
    }
}

std::optional<Clock::time_point> IrcClient::nextWake() const {
    std::optional<Clock::time_point> wake = reconnectAt_;
    if (!connection_) return wake;
    const Connection& connection = *connection_;
    if (!connection.open) {
        keepEarliest(wake, std::optional(connection.startedAt + kConnectTimeout));
        return wake;
    }
    keepEarliest(wake,
                 std::optional(connection.pingSent ? *connection.pingSent + config_.pingTimeout
                                                   : connection.lastTraffic + config_.pingAfter));
    keepEarliest(wake, connection.sendAt);
    if (!connection.registered) {
        keepEarliest(wake, std::optional(connection.startedAt + kRegistrationTimeout));
    }
    if (connection.registered) {
        for (const auto& channel : channels_) {
            if (channel.status == ChannelStatus::waiting ||
                channel.status == ChannelStatus::joining)
                keepEarliest(wake, channel.retryAt);
        }
        keepEarliest(wake, connection.nextIsonAt);
    }
    return wake;
}

Actions IrcClient::finish(Clock::time_point) {
    if (!finished_) pending_.wakeAt = nextWake();
    pending_.finished = finished_;
    return std::exchange(pending_, {});
}

bool IrcClient::sameName(std::string_view a, std::string_view b) const {
    const CaseMapping mapping = connection_ ? connection_->caseMapping : CaseMapping::rfc1459;
    return foldCase(a, mapping) == foldCase(b, mapping);
}

std::string IrcClient::toWire(const std::string& utf8) const {
    return TextConverter("UTF-8", std::string(iconvName(config_.encoding)), "?").convert(utf8).text;
}

}  // namespace zvdice::bot::irc
