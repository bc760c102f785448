// The settings, command and routing every client plug-in shares.
#include "hostkit/client_glue.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "hostkit/irc_message.h"

namespace zvdice::hostkit::client {

namespace {

std::vector<std::string> words(std::string_view text, std::string_view separators) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(separators, start)) != std::string_view::npos) {
        const std::size_t end = text.find_first_of(separators, start);
        result.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return result;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char byte) {
        return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
    });
    return lower;
}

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

bool isChannelName(std::string_view name) {
    return !name.empty() && std::string_view("#&+!").find(name[0]) != std::string_view::npos;
}

ClientSettings ClientSettings::fromStored(std::string_view channels, bool answersPrivately) {
    ClientSettings settings;
    settings.answersPrivately = answersPrivately;
    for (const auto& entry : words(channels, ", ")) {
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

std::variant<ClientCommand, std::string> parseClientCommand(std::string_view arguments) {
    const std::vector<std::string> argv = words(arguments, " \t");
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
    return "usage: /zvdice " + std::string(kClientCommandUsage);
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

}  // namespace zvdice::hostkit::client
