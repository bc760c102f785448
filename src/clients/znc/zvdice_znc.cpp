// The ZVdice module for ZNC: ZNC's hooks, module store and clients
// translated to the host kit's client glue.
//
// Lifecycle: ZNC makes the module per network (or per user, for every
// network of the user) and calls OnLoad, which makes the glue: it reads the
// settings from the module's store and loads the ZVdice module. Others'
// messages arrive through OnChanTextMessage and OnPrivTextMessage, the
// user's own (from any attached client) through OnUserTextMessage, all
// before ZNC passes them on; so the answers wait in the glue for a timer on
// ZNC's next turn, after the message they answer has gone out.
// They go to the server with PutIRC, behind ZNC's flood protection, and to
// the attached clients (or the channel's playback buffer) as the user's own
// NOTICE. ZNC deletes the module, its timers with it, on unload.
#include <znc/Chan.h>
#include <znc/IRCNetwork.h>
#include <znc/Message.h>
#include <znc/Modules.h>
#include <znc/Nick.h>
#include <znc/User.h>
#include <znc/ZNCDebug.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "hostkit/client_glue.h"
#include "hostkit/log_text.h"

namespace {

namespace client = zvdice::hostkit::client;

// Answers and warnings go to this file in the module's data folder, which
// is moved aside to "zvdice.log.1" (the older one dropped) once it holds
// kLogBytes: at most twice that on disk.
constexpr char kLogFile[] = "zvdice.log";
constexpr std::uintmax_t kLogBytes = 1024 * 1024;
constexpr char kSendTimer[] = "zvdice-send-";

const client::ClientNames kNames{
    "/msg *zvdice",
    "the ZVdice module is installed, or an administrator names its file as this module's "
    "argument"};

// "nick!user@host" as the server shows us, so far as ZNC knows it.
CString ownMask(const CIRCNetwork& network) {
    CNick own = network.GetIRCNick();
    own.SetNick(network.GetCurNick());
    return own.GetHostMask();
}

class ZVdiceModule : public CModule, public client::ClientPort {
public:
    MODCONSTRUCTOR(ZVdiceModule) {}

    bool OnLoad(const CString& arguments, CString& message) override {
        return client::guarded(
            false,
            [&] {
                const CString path = arguments.Trim_n();
                // Loading a file runs its code inside ZNC: only an
                // administrator may choose which.
                if (!path.empty() && !GetUser()->IsAdmin()) {
                    message =
                        "only a ZNC administrator may name the module file; load zvdice "
                        "without an argument";
                    return false;
                }
                modulePath_ = path;
                glue_ = std::make_unique<client::ClientGlue>(*this, kNames);
                message = glue_->moduleDescription();
                return true;
            },
            [&message](const std::string& text) { message = text; });
    }

    void OnModCommand(const CString& command) override {
        guard([&] {
            if (!glue_) return;
            if (command.Token(0).Equals("help")) {
                showHelp();
                return;
            }
            const CIRCNetwork* network = GetNetwork();
            const auto reply = glue_->runCommand(command, {network ? network->GetName() : "", ""});
            for (const auto& line : reply.lines) PutModule(line);
        });
    }

    void OnClientLogin() override {
        guard([&] {
            // Whoever attaches learns why no dice are answered.
            if (glue_ && !glue_->moduleLoaded()) {
                PutModule("dice module " + glue_->moduleDescription());
            }
        });
    }

    EModRet OnChanTextMessage(CTextMessage& message) override {
        guard([&] { offer(message.ToString(CMessage::ExcludeTags)); });
        return CONTINUE;
    }

    EModRet OnPrivTextMessage(CTextMessage& message) override {
        guard([&] { offer(message.ToString(CMessage::ExcludeTags)); });
        return CONTINUE;
    }

    // The user's line, without a source, as the glue takes its own lines.
    EModRet OnUserTextMessage(CTextMessage& message) override {
        guard([&] { offer(message.ToString(CMessage::ExcludePrefix | CMessage::ExcludeTags)); });
        return CONTINUE;
    }

    void sendWaitingAnswers() {
        guard([&] {
            if (!glue_) return;
            for (const auto& answer : glue_->takeWaitingAnswers()) send(answer);
        });
    }

    std::string readSetting(client::Setting setting) override {
        switch (setting) {
            case client::Setting::channels:
                return GetNV("channels");
            case client::Setting::answersPrivately:
                return GetNV("private");
            case client::Setting::modulePath:
                return modulePath_;
        }
        return "";
    }

    void writeSetting(client::Setting setting, const std::string& value) override {
        switch (setting) {
            case client::Setting::channels:
                SetNV("channels", value);
                return;
            case client::Setting::answersPrivately:
                SetNV("private", value);
                return;
            case client::Setting::modulePath:
                return;  // the module's argument, which ZNC keeps
        }
    }

    void tell(std::string_view text, bool) override { PutModule(CString(std::string(text))); }

    void log(std::string_view text) override {
        DEBUG("zvdice: " << text);
        const std::filesystem::path folder(static_cast<const std::string&>(GetSavePath()));
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        const auto file = folder / kLogFile;
        if (std::filesystem::file_size(file, error) >= kLogBytes && !error) {
            std::filesystem::rename(file, folder / (std::string(kLogFile) + ".1"), error);
        }
        std::ofstream out(file, std::ios::app);
        out << zvdice::hostkit::utcStamp(std::time(nullptr)) << ' '
            << zvdice::hostkit::printable(text) << '\n';
    }

    void logAnswer(std::string_view replayCommand) override {
        log("answered: " + std::string(replayCommand));
    }

private:
    template <typename Body>
    void guard(Body&& body) {
        client::guarded(std::forward<Body>(body),
                        [this](const std::string& text) { PutModule(text); });
    }

    void offer(const CString& ircLine) {
        CIRCNetwork* network = GetNetwork();
        if (network == nullptr || !glue_) return;
        const CNick& own = network->GetIRCNick();
        const std::string userAtHost = own.GetIdent().empty() || own.GetHost().empty()
                                           ? ""
                                           : own.GetIdent() + "@" + own.GetHost();
        auto outgoing =
            glue_->answer(ircLine, network->GetName(), {network->GetCurNick(), userAtHost});
        if (outgoing && glue_->keepForNextTurn(network->GetName(), std::move(*outgoing))) {
            // A timer that has run stays in ZNC's list until its next turn, so
            // each gets a name of its own.
            AddTimer(new SendTimer(this, kSendTimer + std::to_string(++timers_)));
        }
    }

    void send(const client::WaitingAnswer& answer) {
        CIRCNetwork* network = GetUser()->FindNetwork(answer.network);
        if (network == nullptr || !network->IsIRCConnected()) return;
        const CString& target = answer.outgoing.target;
        const CString mask = ownMask(*network);
        CChan* channel = network->FindChan(target);
        const bool shown = channel == nullptr || !channel->IsDetached();
        // ZNC keeps a channel's lines for playback when no client sees them.
        const bool buffered =
            channel != nullptr &&
            (!channel->AutoClearChanBuffer() || !network->IsUserOnline() || channel->IsDetached());
        for (const auto& line : answer.outgoing.lines) {
            network->PutIRC("NOTICE " + target + " :" + line);
            if (shown) network->PutUser(":" + mask + " NOTICE " + target + " :" + line);
            if (buffered)
                channel->AddBuffer(CMessage(":" + mask + " NOTICE " + target + " :{text}"), line);
        }
    }

    void showHelp() {
        for (const auto& form : client::kCommandHelp) {
            // A bouncer has no current window: the channel is always named.
            const std::string_view arguments =
                form.arguments == "[#channel]" ? "#channel" : form.arguments;
            const std::string_view meaning = form.meaning.substr(0, form.meaning.find(" ("));
            PutModule(std::string(kNames.command) + " " + std::string(form.verb) +
                      (arguments.empty() ? "" : std::string(" ").append(arguments)) + ": " +
                      std::string(meaning));
        }
        PutModule(client::answeredCommandsText());
    }

    class SendTimer : public CTimer {
    public:
        SendTimer(ZVdiceModule* module, const CString& name)
            : CTimer(module, 0, 1, name, "sends the dice answers waiting") {}

    protected:
        void RunJob() override { static_cast<ZVdiceModule*>(GetModule())->sendWaitingAnswers(); }
    };

    CString modulePath_;
    std::unique_ptr<client::ClientGlue> glue_;
    unsigned long timers_ = 0;
};

}  // namespace

template <>
void TModInfo<ZVdiceModule>(CModInfo& info) {
    info.AddType(CModInfo::UserModule);
    info.SetHasArgs(true);
    info.SetArgsHelpText(
        "Optional, for administrators: the path of the ZVdice module file (ZVdice.so)");
}

NETWORKMODULEDEFS(ZVdiceModule,
                  "Answers ZVdice dice commands from your nick in the channels you turn it on in")
