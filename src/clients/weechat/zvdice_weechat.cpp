// The ZVdice plug-in for WeeChat: hooks, settings and the /zvdice command
// around the shared host layer.
//
// Lifecycle: weechat_plugin_init stores the defaults of the settings, loads
// the module and registers the hooks; WeeChat removes the hooks itself when
// it unloads the plug-in, and weechat_plugin_end drops the module. Received
// channel and private messages arrive through the irc_in2_privmsg signal (the
// line already decoded to UTF-8 by WeeChat), the user's own through
// irc_out1_privmsg; answers go out through the network's buffer as NOTICE
// lines, so WeeChat's anti-flood and charset apply, and show in the channel.
#include <weechat/weechat-plugin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "hostkit/client_glue.h"
#include "hostkit/dice_responder.h"
#include "hostkit/line_budget.h"
#include "hostkit/loaded_module.h"
#include "hostkit/module_caller.h"

// WeeChat finds these by name in the loaded library.
#pragma GCC visibility push(default)
WEECHAT_PLUGIN_NAME("zvdice")
WEECHAT_PLUGIN_DESCRIPTION("ZVdice dice answered from your own nick in the channels you choose")
WEECHAT_PLUGIN_AUTHOR("ZVdice")
WEECHAT_PLUGIN_VERSION(ZVDICE_VERSION)
WEECHAT_PLUGIN_LICENSE("MIT")
WEECHAT_PLUGIN_PRIORITY(1000)
#pragma GCC visibility pop

// The header's macros call through this; it stays private to the plug-in.
struct t_weechat_plugin* weechat_plugin = nullptr;

namespace {

using zvdice::hostkit::ChatMessage;
using zvdice::hostkit::DiceReply;
using zvdice::hostkit::DiceResponder;
using zvdice::hostkit::LoadedModule;
namespace client = zvdice::hostkit::client;

constexpr const char* kChannelsOption = "channels";
constexpr const char* kPrivateOption = "private";
constexpr const char* kModuleOption = "module";
// What a server shows of a nick, user and host when it announces no limit.
constexpr std::size_t kDefaultNickBytes = 16;
constexpr std::size_t kDefaultUserBytes = 10;
constexpr std::size_t kDefaultHostBytes = 63;

// The loaded module and one responder per network (each keeps its own
// per-sender limit). Rebuilt whole when the module setting changes.
struct ModuleState {
    std::unique_ptr<LoadedModule> module;
    std::map<std::string, DiceResponder, std::less<>> responders;
};
std::unique_ptr<ModuleState> state;

std::string optionValue(const char* option) {
    const char* value = weechat_config_get_plugin(option);
    return value != nullptr ? value : "";
}

// A string WeeChat allocated for us.
std::string takeInfo(const char* name, const std::string& arguments) {
    char* value = weechat_info_get(name, arguments.c_str());
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
}

void printError(struct t_gui_buffer* buffer, std::string_view text) {
    weechat_printf(buffer, "%szvdice: %.*s", weechat_prefix("error"), static_cast<int>(text.size()),
                   text.data());
}

void printInfo(struct t_gui_buffer* buffer, std::string_view text) {
    weechat_printf(buffer, "zvdice: %.*s", static_cast<int>(text.size()), text.data());
}

// Runs a callback's body; nothing it throws reaches WeeChat.
template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        try {
            printError(nullptr, std::string("internal error: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
        printError(nullptr, "internal error");
    }
    return WEECHAT_RC_OK;
}

void symbolAnchor() {}

std::filesystem::path configuredModulePath() {
    const std::string configured = optionValue(kModuleOption);
    if (!configured.empty()) return configured;
    // Beside this plug-in, then where the project installs the module.
    const auto beside =
        zvdice::hostkit::modulePathBeside(reinterpret_cast<const void*>(&symbolAnchor));
    if (std::filesystem::exists(beside)) return beside;
    const std::filesystem::path installed =
        std::filesystem::path(ZVDICE_INSTALL_PREFIX) / "lib" / "zvdice" / beside.filename();
    return std::filesystem::exists(installed) ? installed : beside;
}

void loadModule() {
    auto next = std::make_unique<ModuleState>();
    const auto path = configuredModulePath();
    try {
        next->module = std::make_unique<LoadedModule>(path);
        printInfo(nullptr, "dice module " + path.string());
    } catch (const std::runtime_error& error) {
        printError(nullptr, std::string(error.what()) +
                                "; no dice are answered until /set plugins.var.zvdice.module names "
                                "a ZVdice module");
    }
    state = std::move(next);
}

client::ClientSettings loadSettings() {
    return client::ClientSettings::fromStored(optionValue(kChannelsOption),
                                              optionValue(kPrivateOption) == "on");
}

void storeSettings(const client::ClientSettings& settings) {
    weechat_config_set_plugin(kChannelsOption, settings.storedChannels().c_str());
    weechat_config_set_plugin(kPrivateOption, settings.answersPrivately ? "on" : "off");
}

std::size_t announcedLength(const std::string& network, const char* name, std::size_t fallback) {
    const std::string value = takeInfo("irc_server_isupport_value", network + "," + name);
    const long announced = std::strtol(value.c_str(), nullptr, 10);
    return announced > 0 ? static_cast<std::size_t>(announced) : fallback;
}

// WeeChat cuts a long NOTICE itself, measuring with the server's announced
// limits for nick, user and host (or 16, 10 and 63); a budget within its own
// keeps the pieces as the responder cut them.
std::size_t noticeBudget(const std::string& network, const std::string& ownNick,
                         const std::string& target) {
    const std::size_t nick =
        std::max(announcedLength(network, "NICKLEN", kDefaultNickBytes), ownNick.size());
    const std::size_t user = announcedLength(network, "USERLEN", kDefaultUserBytes);
    const std::size_t host = announcedLength(network, "HOSTLEN", kDefaultHostBytes);
    return zvdice::hostkit::noticeTextBudget(nick, user, host, target);
}

void answer(const std::string& network, const ChatMessage& message, const std::string& ownNick) {
    if (!state || !state->module) return;
    auto responder = state->responders.find(network);
    if (responder == state->responders.end()) {
        responder =
            state->responders
                .try_emplace(network, zvdice::hostkit::makeModuleCaller(*state->module),
                             zvdice::hostkit::WireEncoding::utf8, zvdice::hostkit::SenderLimits{})
                .first;
    }
    const DiceReply reply =
        responder->second.answer(message, noticeBudget(network, ownNick, message.replyTarget),
                                 std::chrono::steady_clock::now());
    for (const auto& warning : reply.warnings) weechat_log_printf("zvdice: %s", warning.c_str());
    if (reply.status != DiceReply::Status::answered) {
        if (!reply.problem.empty()) printError(nullptr, reply.problem);
        return;
    }
    struct t_gui_buffer* serverBuffer = weechat_buffer_search("irc", ("server." + network).c_str());
    if (serverBuffer == nullptr) return;
    struct t_gui_buffer* shownIn =
        weechat_buffer_search("irc", (network + "." + message.replyTarget).c_str());
    for (const auto& line : reply.lines) {
        // /notice would drop a piece's leading blank (it reads its text as
        // words); /quote keeps the text whole and still goes through
        // WeeChat's queue, its own line cutting and the server's charset.
        weechat_command(serverBuffer,
                        ("/quote NOTICE " + message.replyTarget + " :" + line).c_str());
        weechat_printf_date_tags(shownIn != nullptr ? shownIn : serverBuffer, 0,
                                 "irc_notice,self_msg,notify_none,no_highlight",
                                 "%sNotice%s -> %s%s%s: %s", weechat_color("chat_prefix_network"),
                                 weechat_color("reset"), weechat_color("chat_channel"),
                                 message.replyTarget.c_str(), weechat_color("reset"), line.c_str());
    }
    // The roll can be checked later: the reply is a pure function of these.
    weechat_log_printf("zvdice: answered: %s", reply.replayCommand.c_str());
}

// "server,irc_in2_privmsg" → "server"
std::string networkOfSignal(const char* signal) {
    const std::string_view name(signal != nullptr ? signal : "");
    return std::string(name.substr(0, name.find(',')));
}

int onPrivmsg(const void*, void*, const char* signal, const char*, void* signalData) {
    return guarded([&] {
        if (signalData == nullptr) return WEECHAT_RC_OK;
        const std::string network = networkOfSignal(signal);
        const client::OwnIdentity self{takeInfo("irc_nick", network), {}};
        if (self.nick.empty()) return WEECHAT_RC_OK;
        const auto message = client::chatMessageFromLine(static_cast<const char*>(signalData),
                                                         network, self, loadSettings());
        if (message) answer(network, *message, self.nick);
        return WEECHAT_RC_OK;
    });
}

int onModuleOption(const void*, void*, const char*, const char*) {
    return guarded([] {
        loadModule();
        return WEECHAT_RC_OK;
    });
}

int onCommand(const void*, void*, struct t_gui_buffer* buffer, int, char**, char** argvEol) {
    return guarded([&] {
        const auto parsed = client::parseClientCommand(argvEol[1] != nullptr ? argvEol[1] : "");
        if (const auto* problem = std::get_if<std::string>(&parsed)) {
            printError(buffer, *problem);
            return WEECHAT_RC_ERROR;
        }
        const auto& command = std::get<client::ClientCommand>(parsed);
        client::ClientSettings settings = loadSettings();
        using Action = client::ClientCommand::Action;
        switch (command.action) {
            case Action::status: {
                const std::string modulePath =
                    state && state->module ? state->module->path().string() : "(not loaded)";
                weechat_printf(buffer, "%s", client::statusText(settings, modulePath).c_str());
                return WEECHAT_RC_OK;
            }
            case Action::answerPrivately:
            case Action::stopAnsweringPrivately:
                settings.answersPrivately = command.action == Action::answerPrivately;
                storeSettings(settings);
                printInfo(buffer, settings.answersPrivately ? "private rolls are answered"
                                                            : "private rolls are not answered");
                return WEECHAT_RC_OK;
            case Action::enable:
            case Action::disable:
                break;
        }
        const char* server = weechat_buffer_get_string(buffer, "localvar_server");
        const char* current = weechat_buffer_get_string(buffer, "localvar_channel");
        const char* type = weechat_buffer_get_string(buffer, "localvar_type");
        if (server == nullptr || *server == '\0') {
            printError(buffer, "run this in a channel's buffer or its network's");
            return WEECHAT_RC_ERROR;
        }
        std::string channel = command.channel;
        if (channel.empty()) {
            if (type == nullptr || std::string_view(type) != "channel" || current == nullptr) {
                printError(buffer, "this buffer is no channel: name one, /zvdice on #channel");
                return WEECHAT_RC_ERROR;
            }
            channel = current;
        }
        const bool on = command.action == Action::enable;
        if (on) {
            settings.enable(server, channel);
        } else {
            settings.disable(server, channel);
        }
        storeSettings(settings);
        printInfo(buffer, std::string("dice ") + (on ? "on" : "off") + " in " + channel + " (" +
                              server + ")");
        return WEECHAT_RC_OK;
    });
}

void setDefault(const char* option, const char* value, const char* description) {
    if (!weechat_config_is_set_plugin(option)) weechat_config_set_plugin(option, value);
    weechat_config_set_desc_plugin(option, description);
}

}  // namespace

#pragma GCC visibility push(default)

int weechat_plugin_init(struct t_weechat_plugin* plugin, int, char*[]) {
    weechat_plugin = plugin;
    return guarded([] {
        setDefault(kChannelsOption, "",
                   "channels where dice are answered, as server/#channel separated by commas "
                   "(/zvdice on|off)");
        setDefault(kPrivateOption, "off",
                   "answer dice in private messages to you, privately (on/off)");
        setDefault(kModuleOption, "",
                   "path of the ZVdice module; empty: ZVdice.so beside this plug-in, then the "
                   "installed lib/zvdice");
        loadModule();
        weechat_hook_command(
            "zvdice", "ZVdice dice answered from your nick",
            "on [<channel>] || off [<channel>] || status || private on|off",
            "     on: answer dice commands in the channel (default: the current one)\n"
            "    off: stop answering them there\n"
            " status: the module, the channels and whether private rolls are answered\n"
            "private: answer dice in private messages to you, privately (a secret roll)\n"
            "\n"
            "Anyone's \"#ZVmake1\", \"#ZVmake2\", \"#ZVdamage\" or \"#ZVdice\" in an enabled "
            "channel, yours included, is answered with a NOTICE from you.",
            "on %(irc_channels) || off %(irc_channels) || status || private on|off", &onCommand,
            nullptr, nullptr);
        weechat_hook_signal("*,irc_in2_privmsg", &onPrivmsg, nullptr, nullptr);
        weechat_hook_signal("*,irc_out1_privmsg", &onPrivmsg, nullptr, nullptr);
        weechat_hook_config("plugins.var.zvdice.module", &onModuleOption, nullptr, nullptr);
        return WEECHAT_RC_OK;
    });
}

int weechat_plugin_end(struct t_weechat_plugin*) {
    return guarded([] {
        state.reset();
        return WEECHAT_RC_OK;
    });
}

#pragma GCC visibility pop
