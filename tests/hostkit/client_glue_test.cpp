// What the client plug-ins share: settings, the /zvdice command, and which
// lines are offered to the module.
#include "hostkit/client_glue.h"

#include <gtest/gtest.h>

#include "hostkit/line_budget.h"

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
        const auto parsed = parseClientCommand(c.arguments);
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
}

}  // namespace
}  // namespace zvdice::hostkit::client
