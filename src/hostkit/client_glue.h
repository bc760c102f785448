// What every IRC client plug-in shares beyond the responder: its settings,
// its /zvdice command, and which chat lines it offers to the module.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "hostkit/dice_responder.h"

namespace zvdice::hostkit::client {

// The channels the user turned the dice on in, each "network/#channel" (the
// client's name for the server, a blank, comma or slash in it kept as '_'),
// and whether private messages are answered.
// Off everywhere until turned on.
class ClientSettings {
public:
    // From the stored form: entries separated by commas or blanks.
    static ClientSettings fromStored(std::string_view channels, bool answersPrivately);
    std::string storedChannels() const;

    bool isEnabled(std::string_view network, std::string_view channel) const;
    // Whether anything changed.
    bool enable(std::string_view network, std::string_view channel);
    bool disable(std::string_view network, std::string_view channel);
    // The entries, case-folded ("network/#channel"), in a stable order.
    const std::set<std::string>& channels() const { return channels_; }

    bool answersPrivately = false;

private:
    // Entries keyed by their case-folded form, so "#Table" and "#table" are one.
    std::set<std::string> channels_;
};

// Whether a name is a channel's rather than a nick's.
bool isChannelName(std::string_view name);

// One "/zvdice ..." command.
struct ClientCommand {
    enum class Action { enable, disable, status, answerPrivately, stopAnsweringPrivately };
    Action action = Action::status;
    std::string channel;  // enable/disable: the channel named, or empty for the current one
};
// The command from its argument words, or the reason it is refused.
std::variant<ClientCommand, std::string> parseClientCommand(std::string_view arguments);

inline constexpr std::string_view kClientCommandUsage =
    "on [#channel] | off [#channel] | status | private on|off";

// The status report, one line per entry.
std::string statusText(const ClientSettings& settings, std::string_view modulePath);

// Where the client's user stands on a network.
struct OwnIdentity {
    std::string nick;
    // The user@host the server shows for us, when the client knows it.
    std::string userAtHost;
};

// A PRIVMSG line (received, or sent by the user, without a source) as the
// message to offer, or nothing when it is not for the dice: a channel that is
// not enabled, a private message while those are off, a CTCP, the user's own
// line echoed back by the server (the sent copy was offered already).
std::optional<ChatMessage> chatMessageFromLine(std::string_view ircLine, std::string_view network,
                                               const OwnIdentity& self,
                                               const ClientSettings& settings);

}  // namespace zvdice::hostkit::client
