// The ZVdice module for irssi (/load zvdice): irssi's signals, settings and
// windows translated to the host kit's client glue.
//
// Lifecycle: zvdice_init registers the module and its settings, makes the
// glue (which reads them and loads the ZVdice module) and adds the signals
// and /zvdice; zvdice_deinit removes them and drops the glue with the
// module. Others' messages arrive through "event privmsg" in the server's
// charset, turned into UTF-8 the way irssi shows them; the user's own
// through "server sendmsg", the signal that sends them, after irssi's own
// handler. Answers go out on irssi's next turn with irc_send_cmd, so irssi's
// command queue and its flood limit apply, and show in the channel as irssi
// shows a /notice.
#define MODULE_NAME "zvdice"

// irssi's headers are C without C++ guards; GLib's, which they include,
// have their own and must come first.
#include <glib.h>
#include <gmodule.h>

extern "C" {
#include <irssi/src/common.h>
// irc.h first: irc-servers.h needs what it declares.
#include <irssi/src/irc/core/irc.h>
//
#include <irssi/src/core/channels.h>
#include <irssi/src/core/levels.h>
#include <irssi/src/core/modules.h>
#include <irssi/src/core/recode.h>
#include <irssi/src/core/servers.h>
#include <irssi/src/core/settings.h>
#include <irssi/src/core/signals.h>
#include <irssi/src/fe-common/core/printtext.h>
#include <irssi/src/irc/core/irc-servers.h>
}

#include <memory>
#include <string>
#include <string_view>

#include "hostkit/client_glue.h"

namespace {

namespace client = zvdice::hostkit::client;

constexpr char kChannelsSetting[] = "zvdice_channels";
constexpr char kPrivateSetting[] = "zvdice_private";
constexpr char kModuleSetting[] = "zvdice_module";

// A string irssi allocated for us.
std::string takeText(char* text) {
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// irssi reads '%' in printed text as the start of a colour code.
std::string escapedForPrinting(std::string_view text) {
    std::string escaped;
    for (const char byte : text) {
        escaped += byte;
        if (byte == '%') escaped += '%';
    }
    return escaped;
}

// Into `window`, or without one into the window irssi picks for the level
// (the status window, as irssi is set up at first).
void print(WINDOW_REC* window, int level, std::string_view text) {
    const std::string line = escapedForPrinting("zvdice: " + std::string(text));
    if (window != nullptr) {
        printtext_string_window(window, level, line.c_str());
    } else {
        printtext_string(nullptr, nullptr, level, line.c_str());
    }
}

void reportFailure(const std::string& text) { print(nullptr, MSGLEVEL_CLIENTERROR, text); }

class IrssiPort : public client::ClientPort {
public:
    std::string readSetting(client::Setting setting) override {
        switch (setting) {
            case client::Setting::channels:
                return settings_get_str(kChannelsSetting);
            case client::Setting::answersPrivately:
                return settings_get_bool(kPrivateSetting) ? "on" : "off";
            case client::Setting::modulePath:
                return settings_get_str(kModuleSetting);
        }
        return "";
    }
    void writeSetting(client::Setting setting, const std::string& value) override {
        switch (setting) {
            case client::Setting::channels:
                settings_set_str(kChannelsSetting, value.c_str());
                return;
            case client::Setting::answersPrivately:
                settings_set_bool(kPrivateSetting, value == "on");
                return;
            case client::Setting::modulePath:
                settings_set_str(kModuleSetting, value.c_str());
                return;
        }
    }
    void tell(std::string_view text, bool isProblem) override {
        print(nullptr, isProblem ? MSGLEVEL_CLIENTERROR : MSGLEVEL_CLIENTNOTICE, text);
    }
    // Quietly: no window is marked active for these.
    void log(std::string_view text) override {
        print(nullptr, MSGLEVEL_CLIENTCRAP | MSGLEVEL_NO_ACT, text);
    }
    void logAnswer(std::string_view replayCommand) override {
        log("answered: " + std::string(replayCommand));
    }
};

IrssiPort port;
std::unique_ptr<client::ClientGlue> glue;

// The glib source of the pending turn, removed if irssi unloads the module first.
guint pendingTurn = 0;

void send(const client::WaitingAnswer& answer) {
    SERVER_REC* server = server_find_tag(answer.network.c_str());
    if (server == nullptr || !IS_IRC_SERVER(server) || !server->connected) return;
    const std::string& target = answer.outgoing.target;
    for (const auto& line : answer.outgoing.lines) {
        // In the server's charset, as irssi sends the user's own lines.
        const std::string wire = takeText(recode_out(server, line.c_str(), target.c_str()));
        irc_send_cmd(IRC_SERVER(server), ("NOTICE " + target + " :" + wire).c_str());
        signal_emit("message irc own_notice", 3, server, line.c_str(), target.c_str());
    }
}

gboolean onTurn(gpointer) {
    pendingTurn = 0;
    client::guarded(
        [] {
            if (!glue) return;
            for (const auto& answer : glue->takeWaitingAnswers()) send(answer);
        },
        reportFailure);
    return G_SOURCE_REMOVE;
}

// irssi signals a line before it shows it (another's) or has shown it (the
// user's own): the answers wait for irssi's next turn, so they show after
// the line they answer.
void offer(IRC_SERVER_REC* server, const std::string& ircLine) {
    if (!glue || server == nullptr || server->nick == nullptr) return;
    const client::OwnIdentity self{server->nick,
                                   server->userhost != nullptr ? server->userhost : ""};
    auto outgoing = glue->answer(ircLine, server->tag, self);
    if (outgoing && glue->keepForNextTurn(server->tag, std::move(*outgoing))) {
        pendingTurn = g_idle_add(&onTurn, nullptr);
    }
}

// "event privmsg": the server, "target :text", the sender's nick and user@host.
void onPrivmsg(IRC_SERVER_REC* server, const char* data, const char* nick, const char* address) {
    client::guarded(
        [&] {
            if (data == nullptr || nick == nullptr) return;
            const std::string line = std::string(":").append(nick) +
                                     (address != nullptr ? std::string("!").append(address) : "") +
                                     " PRIVMSG " + data;
            offer(server, takeText(recode_in(SERVER(server), line.c_str(), nullptr)));
        },
        reportFailure);
}

// "server sendmsg": what the user sends, as typed, after irssi sent it.
void onSendMessage(SERVER_REC* server, const char* target, const char* text, void*) {
    client::guarded(
        [&] {
            if (target == nullptr || text == nullptr || !IS_IRC_SERVER(server)) return;
            offer(IRC_SERVER(server), "PRIVMSG " + std::string(target) + " :" + text);
        },
        reportFailure);
}

void onSetupChanged() {
    client::guarded(
        [] {
            if (glue) glue->settingsChanged();
        },
        reportFailure);
}

void onCommand(const char* data, SERVER_REC* server, WI_ITEM_REC* item) {
    client::guarded(
        [&] {
            if (!glue) return;
            const client::CommandPlace place{
                server != nullptr && server->tag != nullptr ? server->tag : "",
                item != nullptr && IS_CHANNEL(item) && item->visible_name != nullptr
                    ? item->visible_name
                    : ""};
            const auto reply = glue->runCommand(data != nullptr ? data : "", place);
            // In the window the command was typed in.
            for (const auto& line : reply.lines) {
                print(active_win, reply.refused ? MSGLEVEL_CLIENTERROR : MSGLEVEL_CLIENTNOTICE,
                      line);
            }
        },
        reportFailure);
}

// irssi takes every handler as one function type and calls it with the
// signal's own arguments.
template <typename Handler>
SIGNAL_FUNC signalFunction(Handler* handler) {
    return reinterpret_cast<SIGNAL_FUNC>(reinterpret_cast<void (*)()>(handler));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void zvdice_init() {
    client::guarded(
        [] {
            module_register(MODULE_NAME, "core");
            settings_add_str("zvdice", kChannelsSetting, "");
            settings_add_bool("zvdice", kPrivateSetting, FALSE);
            settings_add_str("zvdice", kModuleSetting, "");
            glue = std::make_unique<client::ClientGlue>(
                port, client::ClientNames{"/zvdice", "/set zvdice_module names a ZVdice module"});
            signal_add_last("event privmsg", signalFunction(&onPrivmsg));
            signal_add_last("server sendmsg", signalFunction(&onSendMessage));
            signal_add("setup changed", signalFunction(&onSetupChanged));
            command_bind("zvdice", nullptr, signalFunction(&onCommand));
        },
        reportFailure);
}

__attribute__((visibility("default"))) void zvdice_deinit() {
    client::guarded(
        [] {
            signal_remove("event privmsg", signalFunction(&onPrivmsg));
            signal_remove("server sendmsg", signalFunction(&onSendMessage));
            signal_remove("setup changed", signalFunction(&onSetupChanged));
            command_unbind("zvdice", signalFunction(&onCommand));
            if (pendingTurn != 0) g_source_remove(pendingTurn);
            pendingTurn = 0;
            glue.reset();
        },
        reportFailure);
}

__attribute__((visibility("default"))) void zvdice_abicheck(int* version) {
    *version = IRSSI_ABI_VERSION;
}

}  // extern "C"
