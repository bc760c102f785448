// The settings, command, routing, module and responders every client plug-in shares.
#include "hostkit/client_glue.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>
#include <vector>

#include "hostkit/irc_message.h"
#include "hostkit/line_budget.h"
#include "hostkit/module_caller.h"
#include "hostkit/text_helpers.h"
#include "module/commands/commands.h"

namespace zvdice::hostkit::client {

namespace {

// Networks are client names compared without case; channels fold as IRC does.
// A blank, comma or slash in a network's name (HexChat allows them) would
// split the stored entry, so each is kept as '_'.
std::string entryKey(std::string_view network, std::string_view channel) {
    std::string key = asciiLower(network);
    std::replace_if(
        key.begin(), key.end(),
        [](char byte) { return std::string_view(" \t,/").find(byte) != std::string_view::npos; },
        '_');
    return key + "/" + foldCase(channel);
}

}  // namespace

ClientSettings ClientSettings::fromStored(std::string_view channels, bool answersPrivately) {
    ClientSettings settings;
    settings.answersPrivately = answersPrivately;
    for (const auto& entry : splitList(channels, ", ")) {
        const std::size_t slash = entry.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == entry.size()) continue;
        settings.enable(std::string_view(entry).substr(0, slash),
                        std::string_view(entry).substr(slash + 1));
    }
    return settings;
}

std::string ClientSettings::storedChannels() const {
    std::string stored;
    for (const auto& entry : channels_) {
        if (!stored.empty()) stored += ',';
        stored += entry;
    }
    return stored;
}

bool ClientSettings::isEnabled(std::string_view network, std::string_view channel) const {
    return channels_.count(entryKey(network, channel)) == 1;
}

bool ClientSettings::enable(std::string_view network, std::string_view channel) {
    return channels_.insert(entryKey(network, channel)).second;
}

bool ClientSettings::disable(std::string_view network, std::string_view channel) {
    return channels_.erase(entryKey(network, channel)) == 1;
}

std::variant<ClientCommand, std::string> parseClientCommand(std::string_view arguments,
                                                            std::string_view commandName) {
    const std::vector<std::string> argv = splitList(arguments, " \t");
    const std::string verb = argv.empty() ? "status" : asciiLower(argv[0]);
    ClientCommand command;
    if (verb == "status" && argv.size() <= 1) {
        command.action = ClientCommand::Action::status;
        return command;
    }
    if ((verb == "on" || verb == "off") && argv.size() <= 2) {
        command.action =
            verb == "on" ? ClientCommand::Action::enable : ClientCommand::Action::disable;
        if (argv.size() == 2) {
            if (!isChannelName(argv[1])) return "not a channel: " + argv[1];
            command.channel = argv[1];
        }
        return command;
    }
    if (verb == "private" && argv.size() == 2) {
        const std::string state = asciiLower(argv[1]);
        if (state == "on" || state == "off") {
            command.action = state == "on" ? ClientCommand::Action::answerPrivately
                                           : ClientCommand::Action::stopAnsweringPrivately;
            return command;
        }
    }
    return "usage: " + std::string(commandName) + " " + std::string(kClientCommandUsage);
}

std::string answeredCommandsText() {
    std::string words;
    for (std::size_t i = 0; i < kCommandWords.size(); ++i) {
        if (i > 0) words += i + 1 == kCommandWords.size() ? " or " : ", ";
        words.append("\"").append(kCommandWords[i].word).append("\"");
    }
    return "Anyone's " + words +
           " in an enabled channel, yours included, is answered with a NOTICE from you.";
}

std::string statusText(const ClientSettings& settings, std::string_view modulePath) {
    std::ostringstream text;
    text << "module: " << modulePath << "\n";
    if (settings.channels().empty()) {
        text << "dice answered in no channel (/zvdice on to start in the current one)\n";
    } else {
        text << "dice answered in:";
        for (const auto& entry : settings.channels()) text << ' ' << entry;
        text << "\n";
    }
    text << "private rolls: " << (settings.answersPrivately ? "answered" : "not answered");
    return text.str();
}

std::optional<ChatMessage> chatMessageFromLine(std::string_view ircLine, std::string_view network,
                                               const OwnIdentity& self,
                                               const ClientSettings& settings) {
    const auto message = parseIrcLine(ircLine);
    if (!message || asciiLower(message->verb) != "privmsg" || message->params.size() != 2) {
        return std::nullopt;
    }
    const std::string& target = message->params[0];
    const std::string& text = message->params[1];
    if (text.empty() || text[0] == '\x01') return std::nullopt;
    const std::string ownNick = foldCase(self.nick);
    if (message->source.empty()) {
        // The user's own line, as the client sends it: channels only.
        if (!isChannelName(target) || !settings.isEnabled(network, target)) return std::nullopt;
        return ChatMessage{self.nick, self.userAtHost.empty() ? ownNick : self.userAtHost, target,
                           text};
    }
    const UserHost sender = splitUserHost(message->source);
    if (sender.nick.empty() || foldCase(sender.nick) == ownNick) return std::nullopt;
    const std::string key = sender.user.empty() || sender.host.empty()
                                ? foldCase(sender.nick)
                                : sender.user + "@" + sender.host;
    if (isChannelName(target)) {
        if (!settings.isEnabled(network, target)) return std::nullopt;
        return ChatMessage{sender.nick, key, target, text};
    }
    if (foldCase(target) != ownNick || !settings.answersPrivately) return std::nullopt;
    return ChatMessage{sender.nick, key, sender.nick, text};
}

std::size_t replyBudget(const OwnIdentity& self, std::string_view target,
                        const ClientLineMeasure& clientMeasure) {
    const std::size_t at = self.userAtHost.find('@');
    const bool known = at != std::string::npos;
    const std::size_t user = known ? at : kAssumedUserBytes;
    const std::size_t host = known ? self.userAtHost.size() - at - 1 : kAssumedHostBytes;
    return noticeTextBudget(std::max(self.nick.size(), clientMeasure.nickBytes),
                            std::max(user, clientMeasure.userBytes),
                            std::max(host, clientMeasure.hostBytes), target);
}

std::string utf8OfPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path pathOfUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

ClientGlue::ClientGlue(ClientPort& port, ClientNames names)
    : port_(port), names_(std::move(names)) {
    readSettings();
    loadModule();
}

ClientGlue::~ClientGlue() = default;

void ClientGlue::readSettings() {
    settings_ = ClientSettings::fromStored(port_.readSetting(Setting::channels),
                                           port_.readSetting(Setting::answersPrivately) == "on");
}

void ClientGlue::settingsChanged() {
    readSettings();
    if (port_.readSetting(Setting::modulePath) != configuredModule_) loadModule();
}

void ClientGlue::loadModule() {
    configuredModule_ = port_.readSetting(Setting::modulePath);
    const auto path =
        configuredModule_.empty() ? defaultModulePath() : pathOfUtf8(configuredModule_);
    // The responders call the module they were made with.
    responders_.clear();
    module_.reset();
    try {
        module_ = std::make_unique<LoadedModule>(path);
        moduleProblem_.clear();
        port_.tell("dice module " + utf8OfPath(path) + " loaded", false);
    } catch (const std::exception& error) {
        moduleProblem_ = error.what();
        port_.tell(moduleProblem_ + "; no dice are answered until " + names_.moduleHint, true);
    }
}

std::string ClientGlue::moduleDescription() const {
    return module_ ? utf8OfPath(module_->path()) : "(not loaded: " + moduleProblem_ + ")";
}

std::optional<Outgoing> ClientGlue::answer(std::string_view ircLine, std::string_view network,
                                           const OwnIdentity& self,
                                           const ClientLineMeasure& clientMeasure) {
    if (self.nick.empty() || !module_) return std::nullopt;
    const auto message = chatMessageFromLine(ircLine, network, self, settings_);
    if (!message) return std::nullopt;
    auto responder = responders_.find(network);
    if (responder == responders_.end()) {
        responder = responders_
                        .try_emplace(std::string(network), makeModuleCaller(*module_),
                                     WireEncoding::utf8, SenderLimits{})
                        .first;
    }
    const DiceReply reply =
        responder->second.answer(*message, replyBudget(self, message->replyTarget, clientMeasure),
                                 std::chrono::steady_clock::now());
    for (const auto& warning : reply.warnings) port_.log(warning);
    if (!reply.problem.empty()) port_.tell(reply.problem, true);
    if (reply.status != DiceReply::Status::answered) return std::nullopt;
    port_.logAnswer(reply.replayCommand);
    return Outgoing{message->replyTarget, reply.lines};
}

bool ClientGlue::keepForNextTurn(std::string_view network, Outgoing outgoing) {
    if (waiting_.size() >= kMaxWaitingAnswers) {
        port_.tell(
            "too many answers waiting to be sent; the one to " + outgoing.target + " is dropped",
            true);
        return false;
    }
    waiting_.push_back({std::string(network), std::move(outgoing)});
    return waiting_.size() == 1;
}

std::vector<WaitingAnswer> ClientGlue::takeWaitingAnswers() { return std::exchange(waiting_, {}); }

CommandReply ClientGlue::runCommand(std::string_view arguments, const CommandPlace& place) {
    const auto parsed = parseClientCommand(arguments, names_.command);
    if (const auto* problem = std::get_if<std::string>(&parsed)) return {{*problem}, true};
    const auto& command = std::get<ClientCommand>(parsed);
    CommandReply reply;
    using Action = ClientCommand::Action;
    switch (command.action) {
        case Action::status: {
            std::istringstream lines(statusText(settings_, moduleDescription()));
            for (std::string line; std::getline(lines, line);) reply.lines.push_back(line);
            return reply;
        }
        case Action::answerPrivately:
        case Action::stopAnsweringPrivately:
            settings_.answersPrivately = command.action == Action::answerPrivately;
            port_.writeSetting(Setting::answersPrivately,
                               settings_.answersPrivately ? "on" : "off");
            reply.lines.push_back(settings_.answersPrivately ? "private rolls are answered"
                                                             : "private rolls are not answered");
            return reply;
        case Action::enable:
        case Action::disable:
            break;
    }
    if (place.network.empty()) {
        return {{"no network here: run it in a channel's window or its network's"}, true};
    }
    const std::string& channel = command.channel.empty() ? place.channel : command.channel;
    if (!isChannelName(channel)) {
        return {{"which channel? name one: " + names_.command + " on #channel"}, true};
    }
    const bool on = command.action == Action::enable;
    if (on) {
        settings_.enable(place.network, channel);
    } else {
        settings_.disable(place.network, channel);
    }
    port_.writeSetting(Setting::channels, settings_.storedChannels());
    reply.lines.push_back(std::string("dice ") + (on ? "on" : "off") + " in " + channel + " (" +
                          place.network + ")");
    if (on && !module_) reply.lines.push_back(moduleDescription());
    return reply;
}

std::string currentFailure() {
    try {
        throw;
    } catch (const std::exception& error) {
        return std::string("internal error: ") + error.what();
    } catch (...) {
        return "internal error";
    }
}

}  // namespace zvdice::hostkit::client
