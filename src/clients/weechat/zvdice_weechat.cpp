// The ZVdice plug-in for WeeChat: WeeChat's hooks, options and buffers
// translated to the host kit's client glue.
//
// Lifecycle: weechat_plugin_init stores the defaults of the options, makes
// the glue (which loads the module) and registers the hooks; WeeChat removes
// the hooks itself when it unloads the plug-in, and weechat_plugin_end drops
// the glue and with it the module. Received channel and private messages
// arrive through the irc_in2_privmsg signal (the line already decoded to
// UTF-8 by WeeChat), the user's own through irc_out1_privmsg; answers go out
// on WeeChat's next turn through the network's buffer as NOTICE lines, so
// WeeChat's anti-flood and charset apply, and show in the channel.
#include <weechat/weechat-plugin.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hostkit/client_glue.h"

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

namespace client = zvdice::hostkit::client;

// WeeChat measures a long line with the server's announced limits for nick,
// user and host, or these, before it cuts it.
constexpr std::size_t kWeechatNickBytes = 16;
constexpr std::size_t kWeechatUserBytes = 10;
constexpr std::size_t kWeechatHostBytes = 63;

const char* optionName(client::Setting setting) {
    switch (setting) {
        case client::Setting::channels:
            return "channels";
        case client::Setting::answersPrivately:
            return "private";
        case client::Setting::modulePath:
            return "module";
    }
    return "";
}

// A string WeeChat allocated for us.
std::string takeInfo(const char* name, const std::string& arguments) {
    char* value = weechat_info_get(name, arguments.c_str());
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
}

void printLine(struct t_gui_buffer* buffer, std::string_view text, bool isProblem) {
    weechat_printf(buffer, "%szvdice: %.*s", isProblem ? weechat_prefix("error") : "",
                   static_cast<int>(text.size()), text.data());
}

void reportFailure(const std::string& text) { printLine(nullptr, text, true); }

class WeechatPort : public client::ClientPort {
public:
    std::string readSetting(client::Setting setting) override {
        const char* value = weechat_config_get_plugin(optionName(setting));
        return value != nullptr ? value : "";
    }
    void writeSetting(client::Setting setting, const std::string& value) override {
        weechat_config_set_plugin(optionName(setting), value.c_str());
    }
    void tell(std::string_view text, bool isProblem) override {
        printLine(nullptr, text, isProblem);
    }
    void log(std::string_view text) override {
        weechat_log_printf("zvdice: %.*s", static_cast<int>(text.size()), text.data());
    }
    void logAnswer(std::string_view replayCommand) override {
        log("answered: " + std::string(replayCommand));
    }
};

WeechatPort port;
std::unique_ptr<client::ClientGlue> glue;

std::size_t announcedLength(const std::string& network, const char* name, std::size_t fallback) {
    const std::string value = takeInfo("irc_server_isupport_value", network + "," + name);
    const long announced = std::strtol(value.c_str(), nullptr, 10);
    return announced > 0 ? static_cast<std::size_t>(announced) : fallback;
}

// The user@host WeeChat learnt for us on the network (from our own JOIN).
std::string ownUserAtHost(const std::string& network) {
    struct t_hdata* servers = weechat_hdata_get("irc_server");
    for (void* server = weechat_hdata_get_list(servers, "irc_servers"); server != nullptr;
         server = weechat_hdata_move(servers, server, 1)) {
        const char* name = weechat_hdata_string(servers, server, "name");
        if (name != nullptr && network == name) {
            const char* host = weechat_hdata_string(servers, server, "host");
            return host != nullptr ? host : "";
        }
    }
    return "";
}

void send(const std::string& network, const client::Outgoing& outgoing) {
    struct t_gui_buffer* serverBuffer = weechat_buffer_search("irc", ("server." + network).c_str());
    if (serverBuffer == nullptr) return;
    struct t_gui_buffer* shownIn =
        weechat_buffer_search("irc", (network + "." + outgoing.target).c_str());
    for (const auto& line : outgoing.lines) {
        // /notice would drop a piece's leading blank (it reads its text as
        // words); /quote keeps the text whole and still goes through
        // WeeChat's queue, its own line cutting and the server's charset.
        weechat_command(serverBuffer, ("/quote NOTICE " + outgoing.target + " :" + line).c_str());
        weechat_printf_date_tags(shownIn != nullptr ? shownIn : serverBuffer, 0,
                                 "irc_notice,self_msg,notify_none,no_highlight",
                                 "%sNotice%s -> %s%s%s: %s", weechat_color("chat_prefix_network"),
                                 weechat_color("reset"), weechat_color("chat_channel"),
                                 outgoing.target.c_str(), weechat_color("reset"), line.c_str());
    }
}

// WeeChat signals the user's own line just before it writes it to the
// server, so a line sent from the signal would go first: the answers wait
// for a timer on WeeChat's next turn, after the line they answer.
int onTurn(const void*, void*, int) {
    return client::guarded(
        WEECHAT_RC_OK,
        [] {
            if (!glue) return WEECHAT_RC_OK;
            for (const auto& answer : glue->takeWaitingAnswers()) {
                send(answer.network, answer.outgoing);
            }
            return WEECHAT_RC_OK;
        },
        reportFailure);
}

// "server,irc_in2_privmsg" → "server"
std::string networkOfSignal(const char* signal) {
    const std::string_view name(signal != nullptr ? signal : "");
    return std::string(name.substr(0, name.find(',')));
}

int onPrivmsg(const void*, void*, const char* signal, const char*, void* signalData) {
    return client::guarded(
        WEECHAT_RC_OK,
        [&] {
            if (signalData == nullptr || !glue) return WEECHAT_RC_OK;
            const std::string network = networkOfSignal(signal);
            const client::OwnIdentity self{takeInfo("irc_nick", network), ownUserAtHost(network)};
            const client::ClientLineMeasure weechatMeasure{
                announcedLength(network, "NICKLEN", kWeechatNickBytes),
                announcedLength(network, "USERLEN", kWeechatUserBytes),
                announcedLength(network, "HOSTLEN", kWeechatHostBytes)};
            auto outgoing =
                glue->answer(static_cast<const char*>(signalData), network, self, weechatMeasure);
            if (outgoing && glue->keepForNextTurn(network, std::move(*outgoing))) {
                weechat_hook_timer(1, 0, 1, &onTurn, nullptr, nullptr);
            }
            return WEECHAT_RC_OK;
        },
        reportFailure);
}

int onOption(const void*, void*, const char*, const char*) {
    return client::guarded(
        WEECHAT_RC_OK,
        [] {
            if (glue) glue->settingsChanged();
            return WEECHAT_RC_OK;
        },
        reportFailure);
}

std::string localVariable(struct t_gui_buffer* buffer, const char* name) {
    const char* value = weechat_buffer_get_string(buffer, name);
    return value != nullptr ? value : "";
}

int onCommand(const void*, void*, struct t_gui_buffer* buffer, int, char**, char** argvEol) {
    return client::guarded(
        WEECHAT_RC_OK,
        [&] {
            if (!glue) return WEECHAT_RC_ERROR;
            const client::CommandPlace place{localVariable(buffer, "localvar_server"),
                                             localVariable(buffer, "localvar_type") == "channel"
                                                 ? localVariable(buffer, "localvar_channel")
                                                 : ""};
            const auto reply = glue->runCommand(argvEol[1] != nullptr ? argvEol[1] : "", place);
            for (const auto& line : reply.lines) printLine(buffer, line, reply.refused);
            return reply.refused ? WEECHAT_RC_ERROR : WEECHAT_RC_OK;
        },
        reportFailure);
}

// WeeChat's forms of the help: the arguments ("on [#channel] || off ...")
// and their meanings, one line each, aligned.
std::pair<std::string, std::string> commandHelp() {
    std::string arguments;
    std::string meanings;
    for (const auto& form : client::kCommandHelp) {
        if (!arguments.empty()) arguments += " || ";
        arguments += std::string(form.verb) +
                     (form.arguments.empty() ? "" : std::string(" ").append(form.arguments));
        meanings += std::string(7 - std::min<std::size_t>(7, form.verb.size()), ' ') +
                    std::string(form.verb) + ": " + std::string(form.meaning) + "\n";
    }
    return {arguments, meanings + "\n" + client::answeredCommandsText()};
}

void setDefault(client::Setting setting, const char* value, const char* description) {
    const char* option = optionName(setting);
    if (!weechat_config_is_set_plugin(option)) weechat_config_set_plugin(option, value);
    weechat_config_set_desc_plugin(option, description);
}

}  // namespace

#pragma GCC visibility push(default)

int weechat_plugin_init(struct t_weechat_plugin* plugin, int, char*[]) {
    weechat_plugin = plugin;
    return client::guarded(
        WEECHAT_RC_ERROR,
        [] {
            setDefault(client::Setting::channels, "",
                       "channels where dice are answered, as server/#channel separated by "
                       "commas (/zvdice on|off)");
            setDefault(client::Setting::answersPrivately, "off",
                       "answer dice in private messages to you, privately (on/off)");
            setDefault(client::Setting::modulePath, "",
                       "path of the ZVdice module; empty: ZVdice.so beside this plug-in, then "
                       "the installed lib/zvdice");
            glue = std::make_unique<client::ClientGlue>(
                port, client::ClientNames{"/zvdice",
                                          "/set plugins.var.zvdice.module names a ZVdice module"});
            const auto help = commandHelp();
            weechat_hook_command(
                "zvdice", "ZVdice dice answered from your nick", help.first.c_str(),
                help.second.c_str(),
                "on %(irc_channels) || off %(irc_channels) || status || private on|off", &onCommand,
                nullptr, nullptr);
            weechat_hook_signal("*,irc_in2_privmsg", &onPrivmsg, nullptr, nullptr);
            weechat_hook_signal("*,irc_out1_privmsg", &onPrivmsg, nullptr, nullptr);
            weechat_hook_config("plugins.var.zvdice.*", &onOption, nullptr, nullptr);
            return WEECHAT_RC_OK;
        },
        reportFailure);
}

int weechat_plugin_end(struct t_weechat_plugin*) {
    return client::guarded(
        WEECHAT_RC_OK,
        [] {
            glue.reset();
            return WEECHAT_RC_OK;
        },
        reportFailure);
}

#pragma GCC visibility pop
