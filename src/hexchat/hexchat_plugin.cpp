// The HexChat plug-in: ZVdice answers dice commands in the channels the user enables.
//
// Lifecycle: HexChat calls hexchat_plugin_init once; it reads the settings,
// loads the module (a missing one is reported, not fatal) and hooks the
// server's PRIVMSG, the user's own messages and /zvdice. Each message in an
// enabled channel (or, with private rolls on, to the user) goes through the
// shared DiceResponder; its lines go back as NOTICEs through HexChat.
// hexchat_plugin_deinit unhooks and unloads. Every callback catches all,
// so nothing the module or the network sends can take HexChat down.
#include <hexchat-plugin.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/dice_responder.h"
#include "host/module_caller.h"
#include "host/plugin_module.h"

namespace {

using zvdice::host::ChatMessage;
using zvdice::host::DiceReply;
using zvdice::host::DiceResponder;
using zvdice::host::ModuleCaller;
using zvdice::host::ModuleOutcome;
using zvdice::host::PluginModule;

// HexChat's handle; on Windows the header's hexchat_* names call through it.
hexchat_plugin* ph = nullptr;

char kPluginName[] = "ZVdice";
char kPluginDescription[] = "ZVdice dice rolls in the channels you enable";
char kPluginVersion[] = ZVDICE_VERSION;

constexpr char kCommandHelp[] =
    "Usage: ZVDICE ON [channel]     answer dice commands in the channel (default: this one)\n"
    "       ZVDICE OFF [channel]    stop answering there\n"
    "       ZVDICE PRIVATE ON|OFF   answer private messages to you privately (secret rolls)\n"
    "       ZVDICE MODULE [PATH|DEFAULT]  show or choose the ZVdice module file\n"
    "       ZVDICE STATUS           show the module and where ZVdice answers";

// Preference names in HexChat's file for this plug-in (addon_zvdice.conf).
constexpr std::string_view kChannelPrefix = "channel_";
constexpr char kPrivatePref[] = "private";
constexpr char kModulePref[] = "module";
// HexChat's pluginpref buffers: one value, and the list of all names.
constexpr std::size_t kPrefValueBytes = 512;
constexpr std::size_t kPrefListBytes = 4096;

constexpr std::size_t kMaxLineBytes = 512;  // CR LF included
// What the server is assumed to show as our user and host until HexChat knows them.
constexpr std::size_t kAssumedUserBytes = 11;
constexpr std::size_t kAssumedHostBytes = 63;

std::string foldCase(std::string_view name) {
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char byte) { return static_cast<char>(std::tolower(byte)); });
    return folded;
}

bool isChannelName(std::string_view name) {
    return !name.empty() && std::string_view("#&!+").find(name.front()) != std::string_view::npos;
}

std::string infoText(const char* id) {
    const char* value = hexchat_get_info(ph, id);
    return value != nullptr ? value : "";
}

// HexChat speaks UTF-8; paths hold wide characters on Windows.
std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path pathOf(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void say(const std::string& text) { hexchat_printf(ph, "ZVdice: %s", text.c_str()); }

// The bytes a NOTICE text may take once the server puts ":nick!user@host
// NOTICE target :" before it and CR LF after it for the others in the channel.
std::size_t relayBudget(std::string_view nick, std::string_view userAtHost,
                        std::string_view target) {
    const std::size_t overhead = 1 + nick.size() + 1 + userAtHost.size() +
                                 std::string_view(" NOTICE ").size() + target.size() + 2 + 2;
    return overhead >= kMaxLineBytes ? 0 : kMaxLineBytes - overhead;
}

// The module as the responder calls it; none while no module is loaded
// (the module can be reloaded under the responder).
ModuleCaller callerFor(const std::unique_ptr<PluginModule>& module) {
    return [&module](const std::string& sender, const std::string& target,
                     const std::string& message) {
        if (!module) return ModuleOutcome{};
        return zvdice::host::makeModuleCaller(*module)(sender, target, message);
    };
}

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

class DicePlugin {
public:
    DicePlugin();
    ~DicePlugin();
    DicePlugin(const DicePlugin&) = delete;
    DicePlugin& operator=(const DicePlugin&) = delete;

    int onServerPrivmsg(char* word[], char* word_eol[]);
    // A line the user sent to a channel.
    int onOwnMessage(const std::string& channel, const std::string& text, hexchat_context* context);
    int onCommand(char* word[], char* word_eol[]);

private:
    void loadSettings();
    void loadModule();
    std::filesystem::path modulePath() const;
    void answer(const ChatMessage& message, hexchat_context* context);
    std::string ownUserAtHost();
    void setChannel(std::string channel, bool enabled);
    void showStatus();

    std::unique_ptr<PluginModule> module_;
    std::string moduleProblem_;
    DiceResponder responder_;
    std::set<std::string> channels_;  // case-folded
    bool privateRolls_ = false;
    std::vector<hexchat_hook*> hooks_;
};

std::unique_ptr<DicePlugin> plugin;

// Runs a callback so that nothing escapes into HexChat.
template <typename Callback>
int guarded(Callback callback) {
    try {
        return callback();
    } catch (const std::exception& error) {
        say(std::string("internal error: ") + error.what());
    } catch (...) {
        say("internal error");
    }
    return HEXCHAT_EAT_NONE;
}

int serverPrivmsgHook(char* word[], char* word_eol[], void*) {
    return guarded([&] { return plugin->onServerPrivmsg(word, word_eol); });
}

// "Your Message": nick, text, mode character, identified text. HexChat shows
// a /msg to a channel it has a window for with this event too.
int yourMessageHook(char* word[], void*) {
    return guarded([&] {
        return plugin->onOwnMessage(infoText("channel"), word[2], hexchat_get_context(ph));
    });
}

int commandHook(char* word[], char* word_eol[], void*) {
    return guarded([&] { return plugin->onCommand(word, word_eol); });
}

DicePlugin::DicePlugin()
    : responder_(callerFor(module_), zvdice::host::irc::WireEncoding::utf8, {}) {
    loadSettings();
    loadModule();
    hooks_.push_back(
        hexchat_hook_server(ph, "PRIVMSG", HEXCHAT_PRI_NORM, serverPrivmsgHook, nullptr));
    hooks_.push_back(
        hexchat_hook_print(ph, "Your Message", HEXCHAT_PRI_NORM, yourMessageHook, nullptr));
    hooks_.push_back(
        hexchat_hook_command(ph, "ZVDICE", HEXCHAT_PRI_NORM, commandHook, kCommandHelp, nullptr));
}

DicePlugin::~DicePlugin() {
    for (hexchat_hook* hook : hooks_) {
        if (hook != nullptr) hexchat_unhook(ph, hook);
    }
}

void DicePlugin::loadSettings() {
    char names[kPrefListBytes] = {};
    if (hexchat_pluginpref_list(ph, names)) {
        std::istringstream list(names);
        std::string name;
        while (std::getline(list, name, ',')) {
            if (name.rfind(kChannelPrefix, 0) == 0)
                channels_.insert(name.substr(kChannelPrefix.size()));
        }
    }
    char value[kPrefValueBytes] = {};
    privateRolls_ =
        hexchat_pluginpref_get_str(ph, kPrivatePref, value) && std::string(value) == "on";
}

std::filesystem::path DicePlugin::modulePath() const {
    char value[kPrefValueBytes] = {};
    if (hexchat_pluginpref_get_str(ph, kModulePref, value) && value[0] != '\0') {
        return pathOf(value);
    }
    auto path = zvdice::host::defaultPluginPath();
#if defined(ZVDICE_INSTALLED_MODULE)
    // A plug-in copied into HexChat's addons folder finds the installed module.
    if (!std::filesystem::exists(path) && std::filesystem::exists(ZVDICE_INSTALLED_MODULE)) {
        path = ZVDICE_INSTALLED_MODULE;
    }
#endif
    return path;
}

void DicePlugin::loadModule() {
    module_.reset();
    moduleProblem_.clear();
    const auto path = modulePath();
    try {
        module_ = std::make_unique<PluginModule>(path);
        say("module " + utf8Of(path) + " loaded");
    } catch (const std::exception& error) {
        moduleProblem_ = error.what();
        say(moduleProblem_ +
            "; no dice until it is there (/zvdice module PATH, then /zvdice status)");
    }
}

std::string DicePlugin::ownUserAtHost() {
    // HexChat learns our user@host from the channel's user list.
    const std::string nick = infoText("nick");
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
    if (!userAtHost.empty()) return userAtHost;
    return std::string(kAssumedUserBytes, 'u') + "@" + std::string(kAssumedHostBytes, 'h');
}

void DicePlugin::answer(const ChatMessage& message, hexchat_context* context) {
    const ContextSwitch into(context);
    const std::size_t budget = relayBudget(infoText("nick"), ownUserAtHost(), message.replyTarget);
    const DiceReply reply = responder_.answer(message, budget, std::chrono::steady_clock::now());
    for (const auto& warning : reply.warnings) say(warning);
    if (!reply.problem.empty()) say(reply.problem);
    if (reply.status != DiceReply::Status::answered) return;
    for (const auto& line : reply.lines) {
        // Sent raw: HexChat's own NOTICE command would drop a line's leading
        // space and cut lines again by its own measure. Raw lines still go
        // through HexChat's flood control and the server's charset; the
        // event shows each line in the window as HexChat's NOTICE does.
        hexchat_commandf(ph, "QUOTE NOTICE %s :%s", message.replyTarget.c_str(), line.c_str());
        hexchat_emit_print(ph, "Notice Send", message.replyTarget.c_str(), line.c_str(), nullptr);
    }
}

int DicePlugin::onServerPrivmsg(char* word[], char* word_eol[]) {
    // word: ":nick!user@host" "PRIVMSG" target ":text"
    const std::string_view source = word[1][0] == ':' ? word[1] + 1 : word[1];
    const std::string target = word[3];
    std::string_view text = word_eol[4];
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    const std::size_t bang = source.find('!');
    const std::string nick(source.substr(0, bang));
    // CTCP requests (ACTION included) are no dice commands; our own lines
    // are answered when we send them, not when a server echoes them.
    if (nick.empty() || target.empty() || text.empty() || text.front() == '\x01')
        return HEXCHAT_EAT_NONE;
    const std::string ownNick = infoText("nick");
    if (hexchat_nickcmp(ph, nick.c_str(), ownNick.c_str()) == 0) return HEXCHAT_EAT_NONE;

    ChatMessage message;
    message.senderNick = nick;
    message.senderKey =
        bang != std::string_view::npos && source.find('@', bang) != std::string_view::npos
            ? foldCase(source.substr(bang + 1))
            : foldCase(nick);
    message.text = std::string(text);
    if (isChannelName(target)) {
        if (!channels_.count(foldCase(target))) return HEXCHAT_EAT_NONE;
        message.replyTarget = target;
    } else {
        if (!privateRolls_ || hexchat_nickcmp(ph, target.c_str(), ownNick.c_str()) != 0) {
            return HEXCHAT_EAT_NONE;
        }
        message.replyTarget = nick;
    }
    answer(message, hexchat_find_context(ph, nullptr, message.replyTarget.c_str()));
    return HEXCHAT_EAT_NONE;
}

int DicePlugin::onOwnMessage(const std::string& channel, const std::string& text,
                             hexchat_context* context) {
    if (!isChannelName(channel) || !channels_.count(foldCase(channel))) return HEXCHAT_EAT_NONE;
    ChatMessage message;
    message.senderNick = infoText("nick");
    message.senderKey = foldCase(message.senderNick);
    message.replyTarget = channel;
    message.text = text;
    answer(message, context);
    return HEXCHAT_EAT_NONE;
}

void DicePlugin::setChannel(std::string channel, bool enabled) {
    if (channel.empty()) channel = infoText("channel");
    // '=' would break the line "name = value" that HexChat stores.
    if (!isChannelName(channel) || channel.find('=') != std::string::npos) {
        say("\"" + channel + "\" is not a channel; /zvdice on #channel");
        return;
    }
    const std::string folded = foldCase(channel);
    const std::string pref = std::string(kChannelPrefix) + folded;
    if (enabled) {
        hexchat_pluginpref_set_str(ph, pref.c_str(), "on");
        channels_.insert(folded);
        say("answering dice commands in " + channel);
        if (!module_) say(moduleProblem_);
    } else {
        hexchat_pluginpref_delete(ph, pref.c_str());
        channels_.erase(folded);
        say("no longer answering in " + channel);
    }
}

void DicePlugin::showStatus() {
    say(module_ ? "module " + utf8Of(module_->path()) : moduleProblem_);
    std::string channels;
    for (const auto& channel : channels_) channels += " " + channel;
    say("answering in:" + (channels.empty() ? std::string(" no channel") : channels));
    say(std::string("private rolls: ") + (privateRolls_ ? "on" : "off"));
}

int DicePlugin::onCommand(char* word[], char* word_eol[]) {
    const std::string action = foldCase(word[2]);
    const std::string argument = word[3];
    if (action == "on" || action == "off") {
        setChannel(argument, action == "on");
    } else if (action == "private" && (foldCase(argument) == "on" || foldCase(argument) == "off")) {
        privateRolls_ = foldCase(argument) == "on";
        hexchat_pluginpref_set_str(ph, kPrivatePref, privateRolls_ ? "on" : "off");
        say(std::string("private rolls ") + (privateRolls_ ? "on" : "off"));
    } else if (action == "module") {
        // The rest of the line: a path may hold spaces.
        const std::string path = word_eol[3];
        if (!path.empty()) {
            hexchat_pluginpref_set_str(ph, kModulePref,
                                       foldCase(path) == "default" ? "" : path.c_str());
            loadModule();
        } else {
            showStatus();
        }
    } else if (action == "status") {
        showStatus();
    } else {
        say(kCommandHelp);
    }
    return HEXCHAT_EAT_ALL;
}

}  // namespace

extern "C" {

int hexchat_plugin_init(hexchat_plugin* handle, char** name, char** description, char** version,
                        char*) {
    ph = handle;
    *name = kPluginName;
    *description = kPluginDescription;
    *version = kPluginVersion;
    return guarded([] {
        plugin = std::make_unique<DicePlugin>();
        return 1;
    });
}

int hexchat_plugin_deinit(hexchat_plugin*) {
    return guarded([] {
        plugin.reset();
        return 1;
    });
}

void hexchat_plugin_get_info(char** name, char** description, char** version, void** reserved) {
    *name = kPluginName;
    *description = kPluginDescription;
    *version = kPluginVersion;
    if (reserved != nullptr) *reserved = nullptr;
}

}  // extern "C"
