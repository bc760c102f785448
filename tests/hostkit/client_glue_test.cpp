// What the client plug-ins share: settings, the /zvdice command, which
// lines are offered to the module, the module search, a responder per
// network and the guard around a client's callback.
#include "hostkit/client_glue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "hostkit/line_budget.h"
#include "hostkit/replay.h"
#include "hostkit/text_codec.h"

namespace zvdice::hostkit::client {
namespace {

TEST(ClientSettings, StoresChannelsPerNetworkWithoutCaseAndReadsThemBack) {
    ClientSettings settings;
    EXPECT_FALSE(settings.isEnabled("libera", "#table"));  // off until turned on
    EXPECT_TRUE(settings.enable("Libera", "#Table[1]"));
    EXPECT_FALSE(settings.enable("libera", "#table{1}"));  // the same channel in RFC 1459
    EXPECT_TRUE(settings.enable("other", "#table"));
    EXPECT_TRUE(settings.isEnabled("LIBERA", "#TABLE[1]"));
    EXPECT_FALSE(settings.isEnabled("libera", "#table"));

    const auto stored = ClientSettings::fromStored(settings.storedChannels(), true);
    EXPECT_EQ(stored.channels(), settings.channels());
    EXPECT_TRUE(stored.answersPrivately);
    EXPECT_TRUE(ClientSettings::fromStored("a/#x, ,/#y b/ c/#z", false).channels() ==
                (std::set<std::string>{"a/#x", "c/#z"}));

    // A network named with a blank, comma or slash survives the stored form.
    ClientSettings oddNetwork;
    oddNetwork.enable("My Net,2/b", "#t");
    const auto oddStored = ClientSettings::fromStored(oddNetwork.storedChannels(), false);
    EXPECT_TRUE(oddStored.isEnabled("my net,2/B", "#T"));
    EXPECT_EQ(oddStored.channels().size(), 1u);

    EXPECT_TRUE(settings.disable("libera", "#TABLE[1]"));
    EXPECT_FALSE(settings.disable("libera", "#TABLE[1]"));
    EXPECT_FALSE(settings.isEnabled("libera", "#table{1}"));
}

TEST(ClientCommand, ParsesEachFormAndRefusesTheRest) {
    using Action = ClientCommand::Action;
    const struct {
        const char* arguments;
        std::optional<Action> action;  // nothing: refused
        const char* channel;
    } cases[] = {
        {"", Action::status, ""},
        {"status", Action::status, ""},
        {"on", Action::enable, ""},
        {"  ON   #table ", Action::enable, "#table"},
        {"off &local", Action::disable, "&local"},
        {"private on", Action::answerPrivately, ""},
        {"private OFF", Action::stopAnsweringPrivately, ""},
        {"on table", std::nullopt, ""},
        {"on #a #b", std::nullopt, ""},
        {"private", std::nullopt, ""},
        {"private maybe", std::nullopt, ""},
        {"roll", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto parsed = parseClientCommand(c.arguments, "/zvdice");
        if (!c.action) {
            EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ClientCommand>(parsed));
        EXPECT_EQ(std::get<ClientCommand>(parsed).action, *c.action);
        EXPECT_EQ(std::get<ClientCommand>(parsed).channel, c.channel);
    }
}

TEST(ChatMessageFromLine, OffersEnabledChannelsOwnLinesAndPrivateRollsOnly) {
    ClientSettings settings;
    settings.enable("net", "#table");
    ClientSettings withPrivate = settings;
    withPrivate.answersPrivately = true;
    const OwnIdentity self{"Me", ""};
    const struct {
        const char* name;
        const char* line;
        const ClientSettings& settings;
        std::optional<ChatMessage> expected;
    } cases[] = {
        {"player in an enabled channel", "@time=x :Al!al@host PRIVMSG #Table :#ZVmake1", settings,
         ChatMessage{"Al", "al@host", "#Table", "#ZVmake1"}},
        {"no user@host: the folded nick counts", ":Al[1] PRIVMSG #table :#ZVmake1", settings,
         ChatMessage{"Al[1]", "al{1}", "#table", "#ZVmake1"}},
        {"the user's own line", "PRIVMSG #table :#ZVdamage 5 3", settings,
         ChatMessage{"Me", "me", "#table", "#ZVdamage 5 3"}},
        {"another channel", ":Al!al@host PRIVMSG #other :#ZVmake1", settings, std::nullopt},
        {"another network's channel", ":Al!al@host PRIVMSG #table :#ZVmake1", settings,
         std::nullopt},
        {"own line echoed by the server", ":me!me@host PRIVMSG #table :#ZVmake1", settings,
         std::nullopt},
        {"CTCP",
         ":Al!al@host PRIVMSG #table :\x01"
         "ACTION #ZVmake1\x01",
         settings, std::nullopt},
        {"a notice", ":Al!al@host NOTICE #table :#ZVmake1", settings, std::nullopt},
        {"private while off", ":Al!al@host PRIVMSG me :#ZVmake1", settings, std::nullopt},
        {"private while on", ":Al!al@host PRIVMSG me :#ZVmake1", withPrivate,
         ChatMessage{"Al", "al@host", "Al", "#ZVmake1"}},
        {"own private line", "PRIVMSG Al :#ZVmake1", withPrivate, std::nullopt},
        {"not a line", ":Al!al@host", settings, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string network =
            std::string(c.name) == "another network's channel" ? "b" : "net";
        const auto message = chatMessageFromLine(c.line, network, self, c.settings);
        ASSERT_EQ(message.has_value(), c.expected.has_value());
        if (!message) continue;
        EXPECT_EQ(message->senderNick, c.expected->senderNick);
        EXPECT_EQ(message->senderKey, c.expected->senderKey);
        EXPECT_EQ(message->replyTarget, c.expected->replyTarget);
        EXPECT_EQ(message->text, c.expected->text);
    }
}

TEST(NoticeTextBudget, LeavesRoomForWhatTheServerPutsAround) {
    // ":" 16 "!" 10 "@" 63 " NOTICE " "#table" " :" text CR LF
    const std::size_t budget = hostkit::noticeTextBudget(16, 10, 63, "#table");
    EXPECT_EQ(1 + 16 + 1 + 10 + 1 + 63 + 8 + 6 + 2 + budget + 2, 512u);
    EXPECT_EQ(hostkit::noticeTextBudget(450, 10, 63, "#table"), 0u);

    // A client's reply: the user@host the server shows for us when known, the
    // assumed lengths until then, and never more than the client's own measure.
    const auto relayed = [](const std::string& prefix, std::size_t budget) {
        return prefix.size() + budget + 2;
    };
    EXPECT_EQ(relayed(":me!u@h.example NOTICE #t :", replyBudget({"me", "u@h.example"}, "#t")),
              512u);
    EXPECT_EQ(relayed(":me!" + std::string(kAssumedUserBytes, 'u') + "@" +
                          std::string(kAssumedHostBytes, 'h') + " NOTICE #t :",
                      replyBudget({"me", ""}, "#t")),
              512u);
    EXPECT_EQ(replyBudget({"me", "u@h"}, "#t", {16, 10, 63}),
              hostkit::noticeTextBudget(16, 10, 63, "#t"));
}

TEST(ModuleSearch, FindsTheModuleBesideTheProgramAndEndsWhereItIsInstalled) {
    EXPECT_TRUE(std::filesystem::equivalent(defaultModulePath(), ZVDICE_MODULE_PATH));
    const auto places = moduleSearchPath();
    ASSERT_GE(places.size(), 3u);
    EXPECT_EQ(places.back().parent_path().filename(), "zvdice");
    EXPECT_EQ(places.back().parent_path().parent_path().filename(), "lib");
}

// A client that keeps its settings in a map and what it was told in lists.
class RecordingPort : public ClientPort {
public:
    std::string readSetting(Setting setting) override { return settings[setting]; }
    void writeSetting(Setting setting, const std::string& value) override {
        settings[setting] = value;
    }
    void tell(std::string_view text, bool isProblem) override {
        told.push_back((isProblem ? "! " : "") + std::string(text));
    }
    void log(std::string_view text) override { logged.emplace_back(text); }
    void logAnswer(std::string_view replayCommand) override { answers.emplace_back(replayCommand); }

    std::map<Setting, std::string> settings;
    std::vector<std::string> told;
    std::vector<std::string> logged;
    std::vector<std::string> answers;
};

const ClientNames kNames{"/msg *zvdice", "the module is installed"};

// The UTF-8 reply texts the module gives in the second the logged replay
// command names.
std::vector<std::string> replayedTexts(const std::string& replayCommand, const std::string& nick,
                                       const std::string& target, const std::string& message) {
    const std::string at = replayCommand.substr(std::string("zvdice-bot replay --at ").size());
    const auto reply = replayReply(std::stoll(at), nick, target, message);
    std::vector<std::string> texts;
    const std::string prefix = "NOTICE " + target + " :";
    std::size_t start = 0;
    while (reply && start < reply->size()) {
        std::size_t end = reply->find("\r\n", start);
        if (end == std::string::npos) end = reply->size();
        texts.push_back(
            cp932ToUtf8(reply->substr(start + prefix.size(), end - start - prefix.size())));
        start = end + 2;
    }
    return texts;
}

TEST(ClientGlue, AnswersInEnabledChannelsWithTheModulesRollInPiecesWithinTheBudget) {
    RecordingPort port;
    port.settings[Setting::modulePath] = ZVDICE_MODULE_PATH;
    port.settings[Setting::channels] = "net/#table";
    ClientGlue glue(port, kNames);
    ASSERT_EQ(port.told, std::vector<std::string>{"dice module " ZVDICE_MODULE_PATH " loaded"});

    const OwnIdentity self{"me", "me@host.example"};
    const std::string message = "#ZVdamage 250 3 300";
    const auto outgoing = glue.answer(":al!al@h PRIVMSG #Table :" + message, "net", self);
    ASSERT_TRUE(outgoing);
    EXPECT_EQ(outgoing->target, "#Table");
    ASSERT_EQ(port.answers.size(), 1u);
    const auto expected = replayedTexts(port.answers[0], "al", "#Table", message);
    ASSERT_EQ(expected.size(), 1u);
    std::string joined;
    for (const auto& line : outgoing->lines) {
        EXPECT_LE(line.size(), replyBudget(self, "#Table"));
        joined += line;
    }
    EXPECT_GE(outgoing->lines.size(), 2u);
    EXPECT_EQ(joined, expected[0]);

    // The user's own line counts too; another network's channel of that name does not.
    EXPECT_TRUE(glue.answer("PRIVMSG #table :#ZVmake1", "net", self));
    EXPECT_FALSE(glue.answer(":al!al@h PRIVMSG #table :#ZVmake1", "other", self));
    EXPECT_FALSE(glue.answer(":al!al@h PRIVMSG #table :hello", "net", self));
    EXPECT_EQ(port.answers.size(), 2u);
}

TEST(ClientGlue, KeepsEachNetworksSenderLimitApart) {
    RecordingPort port;
    port.settings[Setting::modulePath] = ZVDICE_MODULE_PATH;
    port.settings[Setting::channels] = "a/#t,b/#t";
    ClientGlue glue(port, kNames);
    const std::string line = ":al!al@h PRIVMSG #t :#ZVmake1";
    for (int command = 0; command < 10; ++command) {
        ASSERT_TRUE(glue.answer(line, "a", {"me", ""})) << command;
    }
    EXPECT_FALSE(glue.answer(line, "a", {"me", ""}));
    EXPECT_NE(port.told.back().find("gave more than 10 commands"), std::string::npos);
    EXPECT_TRUE(glue.answer(line, "b", {"me", ""}));
}

TEST(ClientGlue, CommandsEditTheStoredSettingsAndSayWhatTheyDid) {
    RecordingPort port;
    port.settings[Setting::modulePath] = ZVDICE_MODULE_PATH;
    ClientGlue glue(port, kNames);
    const struct {
        const char* arguments;
        CommandPlace place;
        std::vector<std::string> lines;
        bool refused;
        const char* channelsAfter;
    } cases[] = {
        {"on", {"Net", "#Table"}, {"dice on in #Table (Net)"}, false, "net/#table"},
        {"ON #b", {"Net", ""}, {"dice on in #b (Net)"}, false, "net/#b,net/#table"},
        {"on",
         {"Net", ""},
         {"which channel? name one: /msg *zvdice on #channel"},
         true,
         "net/#b,net/#table"},
        {"on #c",
         {"", ""},
         {"no network here: run it in a channel's window or its network's"},
         true,
         "net/#b,net/#table"},
        {"off #TABLE", {"net", "#b"}, {"dice off in #TABLE (net)"}, false, "net/#b"},
        {"private on", {"", ""}, {"private rolls are answered"}, false, "net/#b"},
        {"roll",
         {"net", "#b"},
         {"usage: /msg *zvdice " + std::string(kClientCommandUsage)},
         true,
         "net/#b"},
        {"status",
         {"", ""},
         {"module: " ZVDICE_MODULE_PATH, "dice answered in: net/#b", "private rolls: answered"},
         false,
         "net/#b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandReply reply = glue.runCommand(c.arguments, c.place);
        EXPECT_EQ(reply.lines, c.lines);
        EXPECT_EQ(reply.refused, c.refused);
        EXPECT_EQ(port.settings[Setting::channels], c.channelsAfter);
    }
    EXPECT_EQ(port.settings[Setting::answersPrivately], "on");
    // Settings edited in the client itself are read again when it says so.
    port.settings[Setting::channels] = "net/#d";
    port.settings[Setting::answersPrivately] = "off";
    glue.settingsChanged();
    EXPECT_TRUE(glue.answer(":al!al@h PRIVMSG #d :#ZVmake1", "net", {"me", ""}));
    EXPECT_FALSE(glue.answer(":al!al@h PRIVMSG #b :#ZVmake1", "net", {"me", ""}));
    EXPECT_FALSE(glue.answer(":al!al@h PRIVMSG me :#ZVmake1", "net", {"me", ""}));
}

TEST(ClientGlue, SaysWhatIsWrongWithTheModuleAndLoadsAnotherWhenItsSettingChanges) {
    RecordingPort port;
    port.settings[Setting::modulePath] = "/nonexistent/ZVdice.so";
    port.settings[Setting::channels] = "net/#t";
    ClientGlue glue(port, kNames);
    ASSERT_EQ(port.told, std::vector<std::string>{"! plug-in module not found: "
                                                  "/nonexistent/ZVdice.so; no dice are answered "
                                                  "until the module is installed"});
    const std::string line = ":al!al@h PRIVMSG #t :#ZVmake1";
    EXPECT_FALSE(glue.answer(line, "net", {"me", ""}));
    EXPECT_EQ(glue.runCommand("on #u", {"net", ""}).lines.back(),
              "(not loaded: plug-in module not found: /nonexistent/ZVdice.so)");
    glue.settingsChanged();  // the same path: not loaded again
    EXPECT_EQ(port.told.size(), 1u);

    port.settings[Setting::modulePath] = ZVDICE_FAKE_NO_NUL_PATH;
    glue.settingsChanged();
    EXPECT_FALSE(glue.answer(line, "net", {"me", ""}));
    EXPECT_NE(port.told.back().find("no terminating NUL"), std::string::npos) << port.told.back();

    port.settings[Setting::modulePath] = ZVDICE_MODULE_PATH;
    glue.settingsChanged();
    EXPECT_EQ(port.told.back(), "dice module " ZVDICE_MODULE_PATH " loaded");
    EXPECT_TRUE(glue.answer(line, "net", {"me", ""}));
}

TEST(ClientGlue, KeepsAnswersForTheNextTurnInOrderUpToItsBound) {
    RecordingPort port;
    port.settings[Setting::modulePath] = ZVDICE_MODULE_PATH;
    ClientGlue glue(port, kNames);
    // Only the first answer kept asks for a turn; the turn takes them all.
    EXPECT_TRUE(glue.keepForNextTurn("a", {"#t", {"1"}}));
    EXPECT_FALSE(glue.keepForNextTurn("b", {"#u", {"2"}}));
    const auto taken = glue.takeWaitingAnswers();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].network, "a");
    EXPECT_EQ(taken[1].outgoing.lines, std::vector<std::string>{"2"});
    EXPECT_TRUE(glue.takeWaitingAnswers().empty());

    for (std::size_t kept = 0; kept < kMaxWaitingAnswers; ++kept) {
        EXPECT_EQ(glue.keepForNextTurn("a", {"#t", {"x"}}), kept == 0);
    }
    const std::size_t told = port.told.size();
    EXPECT_FALSE(glue.keepForNextTurn("a", {"#late", {"y"}}));
    ASSERT_EQ(port.told.size(), told + 1);
    EXPECT_EQ(port.told.back(),
              "! too many answers waiting to be sent; the one to #late is dropped");
    EXPECT_EQ(glue.takeWaitingAnswers().size(), kMaxWaitingAnswers);
}

TEST(Guarded, NothingEscapesAndTheFallbackIsReturned) {
    std::vector<std::string> reports;
    const auto report = [&reports](const std::string& text) { reports.push_back(text); };
    EXPECT_EQ(guarded(
                  -1, [] { return 7; }, report),
              7);
    EXPECT_EQ(guarded(
                  -1, []() -> int { throw std::runtime_error("boom"); }, report),
              -1);
    EXPECT_EQ(guarded(
                  -1, []() -> int { throw 42; }, report),
              -1);
    EXPECT_EQ(reports, (std::vector<std::string>{"internal error: boom", "internal error"}));
    // A report that fails in turn is dropped.
    const auto failingReport = [](const std::string&) { throw std::runtime_error("no window"); };
    EXPECT_EQ(guarded(
                  -1, []() -> int { throw std::runtime_error("boom"); }, failingReport),
              -1);
    bool ran = false;
    guarded([&ran] { ran = true; }, report);
    guarded([]() { throw std::logic_error("late"); }, report);
    EXPECT_TRUE(ran);
    EXPECT_EQ(reports.back(), "internal error: late");
}

}  // namespace
}  // namespace zvdice::hostkit::client
