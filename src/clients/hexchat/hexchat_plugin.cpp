// The HexChat plug-in: ZVdice answers dice commands in the channels the user enables.
//
// Lifecycle: HexChat calls hexchat_plugin_init once; it reads the settings,
// loads the module (a missing one is reported, not fatal) and hooks the
// server's PRIVMSG, the user's own messages and /zvdice. The shared client
// layer says which lines are offered and parses the command; each offered
// message goes through the shared DiceResponder, whose lines go back as
// NOTICEs through HexChat. hexchat_plugin_deinit unhooks and unloads. Every
// callback catches all, so nothing the module or the network sends can take
// HexChat down.
#include <hexchat-plugin.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hostkit/client_glue.h"
#include "hostkit/dice_responder.h"
#include "hostkit/line_budget.h"
#include "hostkit/loaded_module.h"
#include "hostkit/module_caller.h"

namespace {

using zvdice::hostkit::ChatMessage;
using zvdice::hostkit::DiceReply;
using zvdice::hostkit::DiceResponder;
using zvdice::hostkit::LoadedModule;
using zvdice::hostkit::ModuleCaller;
using zvdice::hostkit::ModuleOutcome;
namespace client = zvdice::hostkit::client;

// HexChat's handle; on Windows the header's hexchat_* names call through it.
hexchat_plugin* ph = nullptr;

char kPluginName[] = "ZVdice";
char kPluginDescription[] = "ZVdice dice rolls in the channels you enable";
char kPluginVersion[] = ZVDICE_VERSION;

// HexChat has no editor for a plug-in's settings, so the module path is
// chosen with a form of the command only this plug-in has.
constexpr char kModuleVerb[] = "module";
const std::string kCommandHelp =
    "Usage: ZVDICE " + std::string(client::kClientCommandUsage) +
    " | module [PATH|default]\n"
    "  on/off [channel]: answer dice commands in the channel (default: this one) on this "
    "network, or stop\n"
    "  private on/off: answer private messages to you privately (secret rolls)\n"
    "  module: show or choose the ZVdice module file\n"
    "  status: show the module and where ZVdice answers";

// Preference names in HexChat's file for this plug-in (addon_zvdice.conf).
// The channels' stored form is cut over "channels", "channels_2", ... since
// HexChat reads back at most kPrefValueBytes - 1 bytes of one value.
constexpr std::string_view kChannelsPref = "channels";
constexpr char kPrivatePref[] = "private";
constexpr char kModulePref[] = "module";
// HexChat's pluginpref buffers: one value, and the list of all names.
constexpr std::size_t kPrefValueBytes = 512;
constexpr std::size_t kPrefListBytes = 4096;

// What the server is assumed to show as our user and host until HexChat knows them.
constexpr std::size_t kAssumedUserBytes = 11;
constexpr std::size_t kAssumedHostBytes = 63;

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

// HexChat speaks UTF-8; paths hold wide characters on Windows.
std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path pathOf(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void say(const std::string& text) { hexchat_printf(ph, "ZVdice: %s", text.c_str()); }

std::vector<std::string> commaSeparated(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

std::vector<std::string> prefNames() {
    char names[kPrefListBytes] = {};
    if (!hexchat_pluginpref_list(ph, names)) return {};
    return commaSeparated(names);
}

// The module as the responder calls it; none while no module is loaded
// (the module can be reloaded under the responder).
ModuleCaller callerFor(const std::unique_ptr<LoadedModule>& module) {
    return [&module](const std::string& sender, const std::string& target,
                     const std::string& message) {
        if (!module) return ModuleOutcome{};
        return zvdice::hostkit::makeModuleCaller(*module)(sender, target, message);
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

    int onServerPrivmsg(char* word_eol[]);
    // A line the user sent to a channel.
    int onOwnMessage(const std::string& channel, const std::string& text, hexchat_context* context);
    int onCommand(char* word[], char* word_eol[]);

private:
    void loadSettings();
    void storeSettings();
    void loadModule();
    std::filesystem::path modulePath() const;
    void offer(const std::string& ircLine, hexchat_context* context);
    void answer(const ChatMessage& message, hexchat_context* context);
    std::string ownUserAtHost();
    void setChannel(const std::string& named, bool enabled);
    void showStatus();

    std::unique_ptr<LoadedModule> module_;
    std::string moduleProblem_;
    DiceResponder responder_;
    client::ClientSettings settings_;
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

int serverPrivmsgHook(char*[], char* word_eol[], void*) {
    return guarded([&] { return plugin->onServerPrivmsg(word_eol); });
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

DicePlugin::DicePlugin() : responder_(callerFor(module_), zvdice::hostkit::WireEncoding::utf8, {}) {
    loadSettings();
    loadModule();
    hooks_.push_back(
        hexchat_hook_server(ph, "PRIVMSG", HEXCHAT_PRI_NORM, serverPrivmsgHook, nullptr));
    hooks_.push_back(
        hexchat_hook_print(ph, "Your Message", HEXCHAT_PRI_NORM, yourMessageHook, nullptr));
    hooks_.push_back(hexchat_hook_command(ph, "ZVDICE", HEXCHAT_PRI_NORM, commandHook,
                                          kCommandHelp.c_str(), nullptr));
}

DicePlugin::~DicePlugin() {
    for (hexchat_hook* hook : hooks_) {
        if (hook != nullptr) hexchat_unhook(ph, hook);
    }
}

void DicePlugin::loadSettings() {
    std::string stored;
    for (const auto& name : prefNames()) {
        char value[kPrefValueBytes] = {};
        if (name.starts_with(kChannelsPref) &&
            hexchat_pluginpref_get_str(ph, name.c_str(), value)) {
            stored += std::string(value) + ",";
        }
    }
    char value[kPrefValueBytes] = {};
    settings_ = client::ClientSettings::fromStored(
        stored, hexchat_pluginpref_get_str(ph, kPrivatePref, value) && std::string(value) == "on");
}

void DicePlugin::storeSettings() {
    for (const auto& name : prefNames()) {
        if (name.starts_with(kChannelsPref)) hexchat_pluginpref_delete(ph, name.c_str());
    }
    std::vector<std::string> chunks(1);
    for (const auto& entry : commaSeparated(settings_.storedChannels())) {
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
        const std::string name =
            std::string(kChannelsPref) + (i == 0 ? "" : "_" + std::to_string(i + 1));
        hexchat_pluginpref_set_str(ph, name.c_str(), chunks[i].c_str());
    }
    hexchat_pluginpref_set_str(ph, kPrivatePref, settings_.answersPrivately ? "on" : "off");
}

std::filesystem::path DicePlugin::modulePath() const {
    char value[kPrefValueBytes] = {};
    if (hexchat_pluginpref_get_str(ph, kModulePref, value) && value[0] != '\0') {
        return pathOf(value);
    }
    auto path = zvdice::hostkit::defaultModulePath();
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
        module_ = std::make_unique<LoadedModule>(path);
        say("module " + utf8Of(path) + " loaded");
    } catch (const std::exception& error) {
        moduleProblem_ = error.what();
        say(moduleProblem_ +
            "; no dice until it is there (/zvdice module PATH, then /zvdice status)");
    }
}

// HexChat learns our user@host from the channel's user list; empty until then.
std::string DicePlugin::ownUserAtHost() {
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
    return userAtHost;
}

void DicePlugin::offer(const std::string& ircLine, hexchat_context* context) {
    const client::OwnIdentity self{infoText("nick"), {}};
    if (self.nick.empty()) return;
    const auto message = client::chatMessageFromLine(ircLine, networkName(), self, settings_);
    if (message) {
        answer(*message, context != nullptr
                             ? context
                             : hexchat_find_context(ph, nullptr, message->replyTarget.c_str()));
    }
}

void DicePlugin::answer(const ChatMessage& message, hexchat_context* context) {
    const ContextSwitch into(context);
    const std::string userAtHost = ownUserAtHost();
    const std::size_t at = userAtHost.find('@');
    const bool known = at != std::string::npos;
    const std::size_t budget = zvdice::hostkit::noticeTextBudget(
        infoText("nick").size(), known ? at : kAssumedUserBytes,
        known ? userAtHost.size() - at - 1 : kAssumedHostBytes, message.replyTarget);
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

// word_eol[1] is the whole line, tags left out: ":nick!user@host PRIVMSG target :text".
int DicePlugin::onServerPrivmsg(char* word_eol[]) {
    offer(word_eol[1], nullptr);
    return HEXCHAT_EAT_NONE;
}

int DicePlugin::onOwnMessage(const std::string& channel, const std::string& text,
                             hexchat_context* context) {
    // The line as HexChat sent it, without a source, as the shared layer takes it.
    offer("PRIVMSG " + channel + " :" + text, context);
    return HEXCHAT_EAT_NONE;
}

void DicePlugin::setChannel(const std::string& named, bool enabled) {
    const std::string channel = named.empty() ? infoText("channel") : named;
    if (!client::isChannelName(channel)) {
        say("this window is no channel: name one, /zvdice on #channel");
        return;
    }
    const std::string network = networkName();
    if (enabled) {
        settings_.enable(network, channel);
        say("answering dice commands in " + channel + " (" + network + ")");
        if (!module_) say(moduleProblem_);
    } else {
        settings_.disable(network, channel);
        say("no longer answering in " + channel + " (" + network + ")");
    }
    storeSettings();
}

void DicePlugin::showStatus() {
    const std::string modulePath =
        module_ ? utf8Of(module_->path()) : "(not loaded: " + moduleProblem_ + ")";
    std::istringstream lines(client::statusText(settings_, modulePath));
    std::string line;
    while (std::getline(lines, line)) say(line);
}

int DicePlugin::onCommand(char* word[], char* word_eol[]) {
    if (hexchat_nickcmp(ph, word[2], kModuleVerb) == 0) {
        // The rest of the line: a path may hold spaces.
        const std::string path = word_eol[3];
        if (path.empty()) {
            showStatus();
        } else {
            const bool isDefault = hexchat_nickcmp(ph, path.c_str(), "default") == 0;
            hexchat_pluginpref_set_str(ph, kModulePref, isDefault ? "" : path.c_str());
            loadModule();
        }
        return HEXCHAT_EAT_ALL;
    }
    const auto parsed = client::parseClientCommand(word_eol[2]);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        say(*problem + " (/help zvdice)");
        return HEXCHAT_EAT_ALL;
    }
    const auto& command = std::get<client::ClientCommand>(parsed);
    using Action = client::ClientCommand::Action;
    switch (command.action) {
        case Action::status:
            showStatus();
            break;
        case Action::answerPrivately:
        case Action::stopAnsweringPrivately:
            settings_.answersPrivately = command.action == Action::answerPrivately;
            storeSettings();
            say(std::string("private rolls ") + (settings_.answersPrivately ? "on" : "off"));
            break;
        case Action::enable:
        case Action::disable:
            setChannel(command.channel, command.action == Action::enable);
            break;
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
