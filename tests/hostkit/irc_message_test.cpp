// The IRC line grammar against the public parser vectors, and line framing.
#include "hostkit/irc_message.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace zvdice::hostkit::irc {
namespace {

std::filesystem::path vectorFile(const char* name) {
    const char* override = std::getenv("ZVDICE_IRC_PARSER_TESTS");
    return std::filesystem::path(override != nullptr ? override : ZVDICE_IRC_PARSER_TESTS) / name;
}

// The vectors ship in tests/third_party: a missing file is a broken checkout
// and fails the test.
std::optional<YAML::Node> loadVectors(const char* name) {
    const auto path = vectorFile(name);
    if (!std::filesystem::exists(path)) return std::nullopt;
    return YAML::LoadFile(path.string())["tests"];
}

#define LOAD_VECTORS(var, name)        \
    const auto var = loadVectors(name); \
    ASSERT_TRUE(var) << "IRC parser vectors not found at " << vectorFile(name)

std::map<std::string, std::string> tagMap(const IrcMessage& message) {
    return {message.tags.begin(), message.tags.end()};
}

TEST(IrcParser, SplitsEveryPublicVectorIntoItsAtoms) {
    LOAD_VECTORS(vectors, "msg-split.yaml");
    for (const auto& vector : *vectors) {
        const auto input = vector["input"].as<std::string>();
        SCOPED_TRACE(input);
        const auto& atoms = vector["atoms"];
        const auto message = parseIrcLine(input);
        ASSERT_TRUE(message);
        std::map<std::string, std::string> tags;
        if (atoms["tags"]) {
            for (const auto& tag : atoms["tags"]) {
                tags[tag.first.as<std::string>()] =
                    tag.second.IsNull() ? std::string() : tag.second.as<std::string>();
            }
        }
        EXPECT_EQ(tagMap(*message), tags);
        EXPECT_EQ(message->source, atoms["source"] ? atoms["source"].as<std::string>() : "");
        EXPECT_EQ(message->verb, atoms["verb"].as<std::string>());
        std::vector<std::string> params;
        if (atoms["params"]) params = atoms["params"].as<std::vector<std::string>>();
        EXPECT_EQ(message->params, params);
        // What was read can always be written and read back the same.
        EXPECT_EQ(parseIrcLine(serializeIrcMessage(*message)), message);
    }
}

TEST(IrcParser, SplitsEveryPublicUserHostVector) {
    LOAD_VECTORS(vectors, "userhost-split.yaml");
    for (const auto& vector : *vectors) {
        const auto source = vector["source"].as<std::string>();
        SCOPED_TRACE(source);
        const auto& atoms = vector["atoms"];
        const auto part = [&](const char* key) {
            return atoms[key] ? atoms[key].as<std::string>() : std::string();
        };
        const UserHost parts = splitUserHost(source);
        EXPECT_EQ(parts.nick, part("nick"));
        EXPECT_EQ(parts.user, part("user"));
        EXPECT_EQ(parts.host, part("host"));
    }
}

TEST(IrcSerializer, WritesLinesThePublicJoinVectorsAccept) {
    LOAD_VECTORS(vectors, "msg-join.yaml");
    for (const auto& vector : *vectors) {
        const auto& atoms = vector["atoms"];
        IrcMessage message;
        if (atoms["tags"]) {
            for (const auto& tag : atoms["tags"]) {
                message.tags.emplace_back(tag.first.as<std::string>(),
                                          tag.second.IsNull() ? "" : tag.second.as<std::string>());
            }
        }
        if (atoms["source"]) message.source = atoms["source"].as<std::string>();
        message.verb = atoms["verb"].as<std::string>();
        if (atoms["params"]) message.params = atoms["params"].as<std::vector<std::string>>();
        const std::string line = serializeIrcMessage(message);
        SCOPED_TRACE(line);
        // Tag order is free, so a match is judged by reading the line back.
        const auto reread = parseIrcLine(line);
        ASSERT_TRUE(reread);
        EXPECT_EQ(tagMap(*reread), tagMap(message));
        EXPECT_EQ(reread->source, message.source);
        EXPECT_EQ(reread->verb, message.verb);
        EXPECT_EQ(reread->params, message.params);
        if (message.tags.size() <= 1) {
            const auto matches = vector["matches"].as<std::vector<std::string>>();
            EXPECT_NE(std::find(matches.begin(), matches.end(), line), matches.end());
        }
    }
}

TEST(IrcParser, RefusesLinesThatAreNoMessage) {
    const std::string_view refused[] = {
        "",
        "   ",
        ":",
        ":source",
        ": PRIVMSG #a :x",
        "@a=b",
        "@a=b :src",
        std::string_view("PRIVMSG #a :x\0y", 15),
        "PRIVMSG #a :x\ry",
        "PRIVMSG #a :x\ny",
    };
    for (const auto line : refused) {
        SCOPED_TRACE(std::string(line));
        EXPECT_FALSE(parseIrcLine(line));
    }
}

TEST(IrcSerializer, RefusesWhatNoLineCanCarry) {
    const IrcMessage refused[] = {
        {{}, "", "", {}},
        {{}, "", "PRIV MSG", {}},
        {{}, "", "PRIVMSG", {"#a", "x\r\nQUIT"}},
        {{}, "", "PRIVMSG", {"#a b", "x"}},
        {{}, "", "PRIVMSG", {"", "x"}},
        {{}, "", "PRIVMSG", {":a", "x"}},
        {{}, "a b", "PRIVMSG", {"x"}},
        {{{"a b", "c"}}, "", "PRIVMSG", {"x"}},
        {{}, "", "PRIVMSG", {"#a", std::string("x\0y", 3)}},
    };
    for (const auto& message : refused) {
        EXPECT_THROW(serializeIrcMessage(message), std::invalid_argument) << message.verb;
    }
}

TEST(IrcSerializer, MarksTheLastParameterTrailingOnlyWhenItMustBe) {
    EXPECT_EQ(serializeIrcMessage({{}, "", "NOTICE", {"#a", "x"}}), "NOTICE #a x");
    EXPECT_EQ(serializeIrcMessage({{}, "", "NOTICE", {"#a", "x y"}}), "NOTICE #a :x y");
    EXPECT_EQ(serializeIrcMessage({{}, "", "NOTICE", {"#a", ":x"}}), "NOTICE #a ::x");
    EXPECT_EQ(serializeIrcMessage({{}, "", "NOTICE", {"#a", ""}}), "NOTICE #a :");
}

TEST(IrcCase, FoldsAsTheNetworkSays) {
    struct Case {
        CaseMapping mapping;
        const char* name;
        const char* folded;
    };
    const Case cases[] = {
        {CaseMapping::rfc1459, "ZV[Dice]\\^~", "zv{dice}|~~"},
        {CaseMapping::strictRfc1459, "ZV[Dice]\\^~", "zv{dice}|^~"},
        {CaseMapping::ascii, "ZV[Dice]\\^~", "zv[dice]\\^~"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.folded);
        EXPECT_EQ(foldCase(each.name, each.mapping), each.folded);
    }
    EXPECT_EQ(parseCaseMapping("strict-rfc1459"), CaseMapping::strictRfc1459);
    EXPECT_EQ(parseCaseMapping("rfc7613"), std::nullopt);
}

// The same stream fed whole, in single bytes and in odd chunks gives the same lines.
TEST(LineFramer, GivesTheSameLinesWhateverTheChunking) {
    const std::string stream = "PING :a\r\n:s 001 me :hi\nNOTICE x\r\n\r\n" + std::string(40, 'z') +
                               "\r\nPRIVMSG #a :ok\r\npartial";
    const std::vector<std::string> expected = {"PING :a", ":s 001 me :hi", "NOTICE x", "",
                                               "PRIVMSG #a :ok"};
    for (const std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        LineFramer framer(32);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(std::string_view(stream).substr(at, chunk));
            while (auto line = framer.nextLine()) lines.push_back(*line);
        }
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(framer.discardedLines(), 1u);
    }
}

TEST(LineFramer, KeepsALineOfExactlyTheLimitWhereverItsCrLfIsCut) {
    // The CR of a line at the limit must not count against it while the LF is
    // still to come.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        SCOPED_TRACE(chunk);
        const std::string stream = "abcd\r\nabcde\r\nef\r\n";
        LineFramer framer(4);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(std::string_view(stream).substr(at, chunk));
            while (auto line = framer.nextLine()) lines.push_back(*line);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "ef"}));
        EXPECT_EQ(framer.discardedLines(), 1u);
    }
}

}  // namespace
}  // namespace zvdice::hostkit::irc
