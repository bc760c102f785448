// What every IRC client plug-in shares: its settings, its /zvdice command,
// which chat lines it offers to the module, the module search, one responder
// per network, the reply's line budget and the guard around each callback.
// A client's adapter only translates its client's API to this.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hostkit/dice_responder.h"
#include "hostkit/loaded_module.h"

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

// One "/zvdice ..." command.
struct ClientCommand {
    enum class Action { enable, disable, status, answerPrivately, stopAnsweringPrivately };
    Action action = Action::status;
    std::string channel;  // enable/disable: the channel named, or empty for the current one
};
// The command from its argument words, or the reason it is refused;
// `commandName` is how the user calls it ("/zvdice"), for the usage line.
std::variant<ClientCommand, std::string> parseClientCommand(std::string_view arguments,
                                                            std::string_view commandName);

inline constexpr std::string_view kClientCommandUsage =
    "on [#channel] | off [#channel] | status | private on|off";

// Each form of the command, for the clients' help.
struct CommandHelp {
    std::string_view verb;
    std::string_view arguments;
    std::string_view meaning;
};
inline constexpr std::array<CommandHelp, 4> kCommandHelp{{
    {"on", "[#channel]", "answer dice commands in the channel (the current window's if none)"},
    {"off", "[#channel]", "stop answering them there"},
    {"status", "", "the module, the channels and whether private rolls are answered"},
    {"private", "on|off",
     "answer dice commands sent to you in a private message, with a NOTICE to the sender"},
}};
// What is answered, in one sentence that names the module's command words.
std::string answeredCommandsText();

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

// The lengths a client measures its own long lines by before it cuts them
// (nick, user, host); zero where it does not. A reply cut within them is
// never cut again by the client.
struct ClientLineMeasure {
    std::size_t nickBytes = 0;
    std::size_t userBytes = 0;
    std::size_t hostBytes = 0;
};

// Bytes one NOTICE text to `target` may take: the user@host the server shows
// for us when known, else the lengths every host assumes, and never more
// than the client's own measure leaves.
std::size_t replyBudget(const OwnIdentity& self, std::string_view target,
                        const ClientLineMeasure& clientMeasure = {});

// Paths as the clients show and take them: UTF-8 (wide on Windows inside).
std::string utf8OfPath(const std::filesystem::path& path);
std::filesystem::path pathOfUtf8(std::string_view utf8);

// The settings a plug-in keeps in its client.
enum class Setting {
    channels,          // the stored form of ClientSettings' channels
    answersPrivately,  // "on" or "off"
    modulePath,        // UTF-8; empty: the module search
};

// What the glue asks of a client, in the client's own terms.
class ClientPort {
public:
    virtual ~ClientPort() = default;
    // The stored text, empty when unset.
    virtual std::string readSetting(Setting setting) = 0;
    virtual void writeSetting(Setting setting, const std::string& value) = 0;
    // What the user should see now: the module loaded or missing, a reply
    // dropped, a sender over the limit.
    virtual void tell(std::string_view text, bool isProblem) = 0;
    // What goes to the client's log: characters a conversion replaced.
    virtual void log(std::string_view text) = 0;
    // The command that recomputes an answer ("zvdice-bot replay --at ..."),
    // for the client's log: a reply is a pure function of these.
    virtual void logAnswer(std::string_view replayCommand) = 0;
};

// How the user reaches the plug-in in this client, for the texts it shows.
struct ClientNames {
    // "/zvdice", or "/msg *zvdice" in a bouncer.
    std::string command;
    // What it takes to answer dice once the module is missing, after "no
    // dice are answered until " ("/set plugins.var.zvdice.module names a
    // ZVdice module").
    std::string moduleHint;
};

// Where a /zvdice command was typed.
struct CommandPlace {
    std::string network;  // empty: a window of no network
    std::string channel;  // the channel of the window, empty elsewhere
};

// What a /zvdice command shows, in order.
struct CommandReply {
    std::vector<std::string> lines;
    bool refused = false;
};

// NOTICE texts to send to `target`, in order, from the user's nick.
struct Outgoing {
    std::string target;
    std::vector<std::string> lines;
};

// An answer kept for the client's next turn, and the network it goes to.
struct WaitingAnswer {
    std::string network;
    Outgoing outgoing;
};
// Answers kept at once; a further one is dropped with a word to the user.
inline constexpr std::size_t kMaxWaitingAnswers = 64;

// One plug-in's state in its client. Lifecycle: the adapter makes it in its
// init function (it reads the settings and loads the module, telling the
// user what it loaded or why none), feeds it the chat lines and commands,
// calls settingsChanged() when the client's settings were edited by hand,
// and destroys it in its end function, which unloads the module. Not
// thread-safe: the clients call plug-ins from one thread.
class ClientGlue {
public:
    ClientGlue(ClientPort& port, ClientNames names);
    ~ClientGlue();
    ClientGlue(const ClientGlue&) = delete;
    ClientGlue& operator=(const ClientGlue&) = delete;

    // A PRIVMSG line received on `network` (with its source), or sent by the
    // user (without one), in UTF-8: the NOTICE texts that answer it, if any.
    // Problems go to the port. `clientMeasure`: see replyBudget.
    std::optional<Outgoing> answer(std::string_view ircLine, std::string_view network,
                                   const OwnIdentity& self,
                                   const ClientLineMeasure& clientMeasure = {});

    // For a client that offers a line to plug-ins before it has passed the
    // line on (sent the user's own, shown another's): the answer is kept
    // until the client's next turn, so that it follows the line it answers.
    // True when the caller must ask the client for a turn (none is pending).
    bool keepForNextTurn(std::string_view network, Outgoing outgoing);
    // On that turn: the answers kept, oldest first.
    std::vector<WaitingAnswer> takeWaitingAnswers();

    // One /zvdice command, its arguments as typed.
    CommandReply runCommand(std::string_view arguments, const CommandPlace& place);

    // Reads the settings again; loads the module again when its setting changed.
    void settingsChanged();
    // Loads the module from its setting, or finds it: beside the plug-in's
    // file, then where the project installs it.
    void loadModule();
    bool moduleLoaded() const { return module_ != nullptr; }
    // The module's path, or why there is none.
    std::string moduleDescription() const;

private:
    void readSettings();

    ClientPort& port_;
    ClientNames names_;
    ClientSettings settings_;
    std::string configuredModule_;
    std::unique_ptr<LoadedModule> module_;
    std::string moduleProblem_;
    // One per network, each with its own per-sender limit; dropped with the
    // module they call.
    std::map<std::string, DiceResponder, std::less<>> responders_;
    std::vector<WaitingAnswer> waiting_;
};

// The text of the exception being handled, for a report.
std::string currentFailure();

// Runs a client's callback so that nothing escapes into the client: a
// failure goes to `report` (a report that fails in turn is dropped) and
// `fallback` is returned.
template <typename Result, typename Body, typename Report>
Result guarded(Result fallback, Body&& body, Report&& report) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        try {
            report(currentFailure());
        } catch (...) {
        }
    }
    return fallback;
}

template <typename Body, typename Report>
void guarded(Body&& body, Report&& report) noexcept {
    guarded(
        false,
        [&body] {
            std::forward<Body>(body)();
            return true;
        },
        std::forward<Report>(report));
}

}  // namespace zvdice::hostkit::client
