// The HexChat plug-in: HexChat's hooks, preferences and windows translated
// to the host kit's client glue.
//
// Lifecycle: HexChat calls hexchat_plugin_init once; it makes the glue
// (which reads the settings and loads the module, a missing one reported,
// not fatal) and hooks the server's PRIVMSG, the user's own messages and
// /zvdice. Each answer goes back as NOTICEs through HexChat on its next turn.
// hexchat_plugin_deinit unhooks and drops the glue with the module. Every
// callback is guarded, so nothing the module or the network sends can take
// HexChat down.
#include <hexchat-plugin.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/client_glue.h"
#include "hostkit/irc_message.h"
#include "hostkit/text_helpers.h"

namespace {

namespace client = zvdice::hostkit::client;

// HexChat's handle; on Windows the header's hexchat_* names call through it.
hexchat_plugin* ph = nullptr;

char kPluginName[] = "ZVdice";
char kPluginDescription[] = "ZVdice dice rolls in the channels you enable";
char kPluginVersion[] = ZVDICE_VERSION;

// HexChat has no editor for a plug-in's settings, so the module path is
// chosen with a form of the command only this plug-in has.
constexpr char kModuleVerb[] = "module";

// Preference names in HexChat's file for this plug-in (addon_zvdice.conf).
// The channels' stored form is cut over "channels", "channels_2", ... since
// HexChat reads back at most kPrefValueBytes - 1 bytes of one value.
constexpr std::string_view kChannelsPref = "channels";
constexpr char kPrivatePref[] = "private";
constexpr char kModulePref[] = "module";
// HexChat's pluginpref buffers: one value, and the list of all names.
constexpr std::size_t kPrefValueBytes = 512;
constexpr std::size_t kPrefListBytes = 4096;

std::string infoText(const char* id) {
    const char* value = hexchat_get_info(ph, id);
    return value != nullptr ? value : "";
}

// The current window's network as HexChat names it, or its server's name for
// a server entered by hand.
std::string networkName() {
    const std::string network = infoText("network");
    return network.empty() ? infoText("server") : network;
}

void say(std::string_view text) {
    hexchat_printf(ph, "ZVdice: %.*s", static_cast<int>(text.size()), text.data());
}

void reportFailure(const std::string& text) { say(text); }

std::string commandHelp() {
    std::string help =
        "Usage: ZVDICE " + std::string(client::kClientCommandUsage) + " | module [PATH|default]\n";
    for (const auto& form : client::kCommandHelp) {
        help += "  " + std::string(form.verb) +
                (form.arguments.empty() ? "" : std::string(" ").append(form.arguments)) + ": " +
                std::string(form.meaning) + "\n";
    }
    return help + "  module: show or choose the ZVdice module file\n" +
           client::answeredCommandsText();
}

std::vector<std::string> prefNames() {
    char names[kPrefListBytes] = {};
    if (!hexchat_pluginpref_list(ph, names)) return {};
    return zvdice::hostkit::splitList(names, ",");
}

std::string prefText(const char* name) {
    char value[kPrefValueBytes] = {};
    return hexchat_pluginpref_get_str(ph, name, value) ? value : "";
}

class HexchatPort : public client::ClientPort {
public:
    std::string readSetting(client::Setting setting) override {
        switch (setting) {
            case client::Setting::channels: {
                std::string stored;
                for (const auto& name : prefNames()) {
                    if (name.starts_with(kChannelsPref)) stored += prefText(name.c_str()) + ",";
                }
                return stored;
            }
            case client::Setting::answersPrivately:
                return prefText(kPrivatePref);
            case client::Setting::modulePath:
                return prefText(kModulePref);
        }
        return "";
    }

    void writeSetting(client::Setting setting, const std::string& value) override {
        switch (setting) {
            case client::Setting::channels:
                storeChannels(value);
                return;
            case client::Setting::answersPrivately:
                hexchat_pluginpref_set_str(ph, kPrivatePref, value.c_str());
                return;
            case client::Setting::modulePath:
                hexchat_pluginpref_set_str(ph, kModulePref, value.c_str());
                return;
        }
    }

    void tell(std::string_view text, bool) override { say(text); }
    void log(std::string_view text) override { say(text); }
    // HexChat keeps no log a plug-in writes to; the window shows each answer
    // with its time.
    void logAnswer(std::string_view) override {}

private:
    static void storeChannels(const std::string& stored) {
        for (const auto& name : prefNames()) {
            if (name.starts_with(kChannelsPref)) hexchat_pluginpref_delete(ph, name.c_str());
        }
        std::vector<std::string> chunks(1);
        for (const auto& entry : zvdice::hostkit::splitList(stored, ",")) {
            if (entry.size() >= kPrefValueBytes) {
                say(entry + " is too long to be kept when HexChat restarts");
                continue;
            }
            if (chunks.back().size() + 1 + entry.size() >= kPrefValueBytes) chunks.emplace_back();
            if (!chunks.back().empty()) chunks.back() += ',';
            chunks.back() += entry;
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].empty()) continue;
            const std::string name = std::string(kChannelsPref) +
                                     (i == 0 ? "" : std::string("_").append(std::to_string(i + 1)));
            hexchat_pluginpref_set_str(ph, name.c_str(), chunks[i].c_str());
        }
    }
};

HexchatPort port;
std::unique_ptr<client::ClientGlue> glue;
std::vector<hexchat_hook*> hooks;

// Switches HexChat to a window for the time of a scope and back.
class ContextSwitch {
public:
    explicit ContextSwitch(hexchat_context* context) : previous_(hexchat_get_context(ph)) {
        if (context != nullptr) hexchat_set_context(ph, context);
    }
    ~ContextSwitch() { hexchat_set_context(ph, previous_); }
    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    hexchat_context* previous_;
};

// The window a PRIVMSG line belongs to: its channel's, or its sender's.
hexchat_context* windowOf(const std::string& ircLine) {
    const auto message = zvdice::hostkit::parseIrcLine(ircLine);
    if (!message || message->params.empty()) return nullptr;
    const std::string& target = message->params[0];
    const std::string name = zvdice::hostkit::isChannelName(target)
                                 ? target
                                 : zvdice::hostkit::splitUserHost(message->source).nick;
    return name.empty() ? nullptr : hexchat_find_context(ph, nullptr, name.c_str());
}

// HexChat learns our user@host from a channel's user list; empty until then.
std::string ownUserAtHost(const std::string& nick) {
    std::string userAtHost;
    if (hexchat_list* users = hexchat_list_get(ph, "users")) {
        while (userAtHost.empty() && hexchat_list_next(ph, users)) {
            const char* name = hexchat_list_str(ph, users, "nick");
            const char* host = hexchat_list_str(ph, users, "host");
            if (name != nullptr && host != nullptr &&
                hexchat_nickcmp(ph, name, nick.c_str()) == 0) {
                userAtHost = host;
            }
        }
        hexchat_list_free(ph, users);
    }
    return userAtHost;
}

// The pending turn's timer, unhooked if HexChat unloads the plug-in first.
hexchat_hook* pendingTurn = nullptr;

void send(const client::WaitingAnswer& answer) {
    const std::string& target = answer.outgoing.target;
    // The target's window on its network, else the network's front window.
    hexchat_context* window = hexchat_find_context(ph, answer.network.c_str(), target.c_str());
    if (window == nullptr) window = hexchat_find_context(ph, answer.network.c_str(), nullptr);
    if (window == nullptr) return;  // no longer connected
    const ContextSwitch into(window);
    for (const auto& line : answer.outgoing.lines) {
        // Sent raw: HexChat's own NOTICE command would drop a line's leading
        // space and cut lines again by its own measure. Raw lines still go
        // through HexChat's flood control and the server's charset; the
        // event shows each line in the window as HexChat's NOTICE does.
        hexchat_commandf(ph, "QUOTE NOTICE %s :%s", target.c_str(), line.c_str());
        hexchat_emit_print(ph, "Notice Send", target.c_str(), line.c_str(), nullptr);
    }
}

int onTurn(void*) {
    pendingTurn = nullptr;
    client::guarded(
        [] {
            if (!glue) return;
            for (const auto& answer : glue->takeWaitingAnswers()) send(answer);
        },
        reportFailure);
    return 0;  // once
}

// HexChat shows the user's own line before it sends it: the answers wait for
// a timer on HexChat's next turn, after the line they answer.
void offer(const std::string& ircLine, hexchat_context* window) {
    if (!glue) return;
    const ContextSwitch into(window != nullptr ? window : windowOf(ircLine));
    const std::string nick = infoText("nick");
    const std::string network = networkName();
    auto outgoing = glue->answer(ircLine, network, {nick, ownUserAtHost(nick)});
    if (outgoing && glue->keepForNextTurn(network, std::move(*outgoing))) {
        pendingTurn = hexchat_hook_timer(ph, 1, &onTurn, nullptr);
    }
}

// word_eol[1] is the whole line, tags left out: ":nick!user@host PRIVMSG target :text".
int serverPrivmsgHook(char*[], char* word_eol[], void*) {
    return client::guarded(
        HEXCHAT_EAT_NONE,
        [&] {
            offer(word_eol[1], nullptr);
            return HEXCHAT_EAT_NONE;
        },
        reportFailure);
}

// "Your Message": nick, text, mode character, identified text. HexChat shows
// a /msg to a channel it has a window for with this event too.
int yourMessageHook(char* word[], void*) {
    return client::guarded(
        HEXCHAT_EAT_NONE,
        [&] {
            // The line as HexChat sent it, without a source, as the glue takes it.
            offer("PRIVMSG " + infoText("channel") + " :" + word[2], hexchat_get_context(ph));
            return HEXCHAT_EAT_NONE;
        },
        reportFailure);
}

int commandHook(char* word[], char* word_eol[], void*) {
    return client::guarded(
        HEXCHAT_EAT_ALL,
        [&] {
            if (!glue) return HEXCHAT_EAT_ALL;
            if (hexchat_nickcmp(ph, word[2], kModuleVerb) == 0 && word_eol[3][0] != '\0') {
                // The rest of the line: a path may hold spaces.
                const std::string path = word_eol[3];
                const bool isDefault = hexchat_nickcmp(ph, path.c_str(), "default") == 0;
                port.writeSetting(client::Setting::modulePath, isDefault ? "" : path);
                glue->loadModule();
                return HEXCHAT_EAT_ALL;
            }
            const bool showModule = hexchat_nickcmp(ph, word[2], kModuleVerb) == 0;
            const auto reply = glue->runCommand(showModule ? "status" : word_eol[2],
                                                {networkName(), infoText("channel")});
            for (const auto& line : reply.lines) say(line);
            if (reply.refused) say("(/help zvdice)");
            return HEXCHAT_EAT_ALL;
        },
        reportFailure);
}

}  // namespace

extern "C" {

int hexchat_plugin_init(hexchat_plugin* handle, char** name, char** description, char** version,
                        char*) {
    ph = handle;
    *name = kPluginName;
    *description = kPluginDescription;
    *version = kPluginVersion;
    return client::guarded(
        0,
        [] {
            glue = std::make_unique<client::ClientGlue>(
                port, client::ClientNames{"/zvdice", "/zvdice module PATH names a ZVdice module"});
            static const std::string help = commandHelp();
            hooks.push_back(
                hexchat_hook_server(ph, "PRIVMSG", HEXCHAT_PRI_NORM, serverPrivmsgHook, nullptr));
            hooks.push_back(
                hexchat_hook_print(ph, "Your Message", HEXCHAT_PRI_NORM, yourMessageHook, nullptr));
            hooks.push_back(hexchat_hook_command(ph, "ZVDICE", HEXCHAT_PRI_NORM, commandHook,
                                                 help.c_str(), nullptr));
            return 1;
        },
        reportFailure);
}

int hexchat_plugin_deinit(hexchat_plugin*) {
    return client::guarded(
        1,
        [] {
            for (hexchat_hook* hook : hooks) {
                if (hook != nullptr) hexchat_unhook(ph, hook);
            }
            hooks.clear();
            if (pendingTurn != nullptr) hexchat_unhook(ph, pendingTurn);
            pendingTurn = nullptr;
            glue.reset();
            return 1;
        },
        reportFailure);
}

void hexchat_plugin_get_info(char** name, char** description, char** version, void** reserved) {
    *name = kPluginName;
    *description = kPluginDescription;
    *version = kPluginVersion;
    if (reserved != nullptr) *reserved = nullptr;
}

}  // extern "C"
