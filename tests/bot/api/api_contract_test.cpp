// The BCDice-API v2 contract as a client meets it, over loopback: every
// endpoint, the roll's forms and refusals, and every text against replay.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "api_support.h"
#include "bot/api/dice/common_dice.h"
#include "bot/api/roll_command.h"

namespace zvdice::bot::api::testing {
namespace {

// Sends requests to a running server over loopback and checks the status, headers and JSON of what
// comes back. A module roll names its clock second and its command in two headers; the tests hand
// both to the bot's own replay and expect the same text, so no dice are fixed in advance. The
// contract tests share one server, which is why those that roll come from loopback addresses of
// their own. The tests of origins, log and saved answers each start a server for themselves.
constexpr std::string_view kRoll = "/v2/game_system/ZVdice/roll";

// Collects only what the command writes to standard output; a caller that wants the error stream
// silent redirects it in the command. The pipe is read to its end before pclose, which waits for
// the process and gives the status that the exit code is taken from.
std::string run(const std::string& command, int* status = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int exit = pclose(pipe);
    if (status) *status = WEXITSTATUS(exit);
    return output;
}

// Single quotes keep the shell from treating # as a comment or splitting at blanks. A quote inside
// the text closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellWord(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What `zvdice-bot replay` prints for the command in that second, each
// line without the "NOTICE #api :api -> " the API leaves out.
std::string replayedText(std::int64_t second, const std::string& command) {
    // The nick and target must be the ones the API rolls under, since the replayed line is
    // addressed with them. The target is quoted because a bare word starting with # would begin a
    // shell comment.
    const std::string printed =
        run(std::string(ZVDICE_BOT_PATH) + " replay --at " + std::to_string(second) +
            " --nick api --target '#api' " + shellWord(command));
    const std::string prefix = "NOTICE #api :api -> ";
    std::string text;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        // An unexpected line is returned as the text, so the caller's comparison fails and shows
        // what replay printed instead.
        if (line.rfind(prefix, 0) != 0) return "(unexpected replay line: " + line + ")";
        text += (text.empty() ? "" : "\n") + line.substr(prefix.size());
    }
    return text;
}

// The keys of an answer, in order.
std::vector<std::string> keysOf(const nlohmann::json& body) {
    // Anything but an object gives an empty list. The result is sorted, so the lists it is
    // compared with must be in alphabetical order.
    std::vector<std::string> keys;
    if (!body.is_object()) return keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Compared as a whole with keysOf, so a key that is added to an answer fails a test just as a
// missing one does.
const std::vector<std::string> kRollKeys = {"critical", "failure", "fumble",  "ok",
                                            "rands",    "secret",  "success", "text"};
const std::vector<std::string> kErrorKeys = {"ok", "reason"};

// The seconds and commands of a ZVdice roll's headers, decoded.
struct RolledIn {
    // Both lists follow the order of the rolls: a request for x3 gives three seconds and three
    // commands.
    std::vector<std::int64_t> seconds;
    std::vector<std::string> commands;
};
// Absent headers read as empty text and give two empty lists. A second that is no number makes
// stoll throw, which fails the test.
RolledIn rolledIn(const Reply& reply) {
    RolledIn rolled;
    std::istringstream seconds(reply.header("ZVdice-Second"));
    for (std::string second; std::getline(seconds, second, ',');)
        rolled.seconds.push_back(std::stoll(second));
    std::istringstream commands(reply.header("ZVdice-Command"));
    // The header is cut at its commas first and each piece decoded afterwards, so an encoded comma
    // inside a command does not split it.
    for (std::string command; std::getline(commands, command, ',');)
        rolled.commands.push_back(percentDecode(command, false).value_or("(malformed)"));
    return rolled;
}

// Headers every answer of the router carries.
void expectCommonHeaders(const Reply& reply) {
    // A script on another origin can read these two headers only when the server exposes them.
    // Both names are looked for as one piece of text, so their order and the separator count too.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(reply.header("Access-Control-Expose-Headers").find("ZVdice-Second, ZVdice-Command"),
              std::string::npos);
}

// One server is started before the first test of the suite and stopped after the last, so whatever
// a test leaves behind in it, such as seconds already used by an address, is still there for the
// next.
class ApiContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerLimits limits;
        // Each server in these tests gets 0 here and is then sent requests back to back, none of
        // which may be refused for their pace.
        limits.rate.perSecond = 0;
        RouterSettings settings;
        // The test that describes the server expects exactly these three values from /v2/admin;
        // change both together.
        settings.admin = {"卓の主", "https://example.org/terms", "dice@example.org"};
        server_ = new RunningServer(limits, settings);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Static because googletest builds a new fixture object for each test, while the server has to
    // outlive them all.
    static RunningServer* server_;
};
RunningServer* ApiContract::server_ = nullptr;

// One request and what must come back. The rows fill the fields by position, so a new field
// belongs at the end with a default, as the secret mark has.
struct Case {
    const char* name;
    http::verb method;
    std::string target;
    // Left empty, no Content-Type header is sent at all.
    std::string contentType;  // with a body
    std::string body;
    int status;
    // 200: the module's command rolled, or "" for the common dice; otherwise
    // the reason given.
    std::string expected;
    // Compared with the answer's own "secret" value, and only in rows that expect 200.
    bool secret = false;
};

TEST_F(ApiContract, RollsAndRefusesAsTheContractSays) {
    const std::string roll(kRoll);
    const std::string diceBot = "/v2/game_system/DiceBot/roll";
    // In the targets %23 is #, %2C a comma and + a blank, so #ZVdamage10,3,1 is expected to run as
    // "#ZVdamage 10 3 1". The expected command never carries the secret mark, which shows only in
    // the last field. A 400 row with nothing expected accepts any reason that is not empty. The
    // loop at the end of the test picks out four rows by name, so renaming one of them means
    // changing it there as well.
    const std::vector<Case> cases = {
        {"ability roll", http::verb::get, roll + "?command=%23ZVmake1", "", "", 200, "#ZVmake1"},
        {"background draw", http::verb::get, roll + "?command=%23ZVmake2", "", "", 200, "#ZVmake2"},
        {"damage, module form", http::verb::get, roll + "?command=%23ZVdamage%205%203", "", "", 200,
         "#ZVdamage 5 3"},
        {"plus as blank", http::verb::get, roll + "?command=%23ZVdice+6+4+2+0", "", "", 200,
         "#ZVdice 6 4 2 0"},
        {"one word", http::verb::get, roll + "?command=%23ZVdamage5,3", "", "", 200,
         "#ZVdamage 5 3"},
        {"one word, encoded commas", http::verb::get, roll + "?command=%23ZVdice5%2C3%2C1%2C6", "",
         "", 200, "#ZVdice 5 3 1 6"},
        {"one word, threshold only", http::verb::get, roll + "?command=%23ZVdamage10,3,1", "", "",
         200, "#ZVdamage 10 3 1"},
        {"secret", http::verb::get, roll + "?command=S%23ZVdamage5,3", "", "", 200, "#ZVdamage 5 3",
         true},
        {"secret background draw", http::verb::get, roll + "?x=1&command=S%23ZVmake2&y", "", "",
         200, "#ZVmake2", true},
        {"lower case", http::verb::get, roll + "?command=%23zvmake1", "", "", 200, "#ZVmake1"},
        {"upper case", http::verb::get, roll + "?command=%23ZVMAKE2", "", "", 200, "#ZVmake2"},
        {"lower-case secret mark", http::verb::get, roll + "?command=s%23zvmake1", "", "", 200,
         "#ZVmake1", true},
        {"lower-case one word", http::verb::get, roll + "?command=%23zvdamage5,3", "", "", 200,
         "#ZVdamage 5 3"},
        {"lower case, module form", http::verb::get, roll + "?command=%23zvdice+5+3", "", "", 200,
         "#ZVdice 5 3"},
        {"post form", http::verb::post, roll, "application/x-www-form-urlencoded",
         "command=%23ZVmake1", 200, "#ZVmake1"},
        {"post json", http::verb::post, roll, "application/json; charset=utf-8",
         R"({"command": "S#ZVdice 6 4"})", 200, "#ZVdice 6 4", true},
        {"post, query only", http::verb::post, roll + "?command=%23ZVmake1", "", "", 200,
         "#ZVmake1"},
        {"common dice in ZVdice", http::verb::get, roll + "?command=2D6", "", "", 200, ""},
        {"common dice, lower case", http::verb::get, roll + "?command=2d6%3E%3D7", "", "", 200, ""},
        {"secret common dice", http::verb::get, roll + "?command=S1D100", "", "", 200, "", true},
        {"DiceBot rolls the common dice", http::verb::get, diceBot + "?command=1d6", "", "", 200,
         ""},
        {"DiceBot, post json", http::verb::post, diceBot, "application/json",
         R"({"command": "x3 3B6>=4"})", 200, ""},
        {"DiceBot has no ZVdice words", http::verb::get, diceBot + "?command=%23ZVmake1", "", "",
         400, "unsupported command"},
        {"a refused common roll says why", http::verb::get, roll + "?command=2D6%2F0", "", "", 400,
         ""},
        {"repeats past the bound", http::verb::get, roll + "?command=x101+%23ZVmake1", "", "", 400,
         "repeat a command 1 to 100 times"},
        {"full-width is the client's to narrow", http::verb::get,
         roll + "?command=%EF%BC%83%EF%BC%BA%EF%BC%B6%EF%BD%8D%EF%BD%81%EF%BD%8B%EF%BD%85%EF%BC%91",
         "", "", 400, "unsupported command"},
        {"plain chat", http::verb::get, roll + "?command=hello", "", "", 400,
         "unsupported command"},
        {"damage without numbers", http::verb::get, roll + "?command=%23ZVdamage", "", "", 400,
         "unsupported command"},
        {"one word with one number", http::verb::get, roll + "?command=%23ZVdamage5", "", "", 400,
         "unsupported command"},
        {"one word with five numbers", http::verb::get, roll + "?command=%23ZVdamage5,3,1,6,7", "",
         "", 400, "unsupported command"},
        {"a blank before the secret mark's command", http::verb::get,
         roll + "?command=S+%23ZVmake1", "", "", 400, "unsupported command"},
        {"pool too large for one reply", http::verb::get, roll + "?command=%23ZVdamage+100000+3",
         "", "", 400, "unsupported command"},
        {"argument beyond 32 bits", http::verb::get, roll + "?command=%23ZVdamage+2147483648+3", "",
         "", 400, "unsupported command"},
        {"bad percent-encoding", http::verb::get, roll + "?command=%ZZ", "", "", 400,
         "malformed percent-encoding in the query"},
        {"cut percent-encoding", http::verb::get, roll + "?command=%23ZVmake1%2", "", "", 400,
         "malformed percent-encoding in the query"},
        {"bad percent-encoding in a form", http::verb::post, roll,
         "application/x-www-form-urlencoded", "command=%G1", 400,
         "malformed percent-encoding in the body"},
        {"not UTF-8", http::verb::get, roll + "?command=%23ZVmake1%FF", "", "", 400,
         "the command is not valid UTF-8"},
        {"NUL", http::verb::get, roll + "?command=%23ZVmake1%00", "", "", 400,
         "the command holds a NUL character"},
        {"NUL in JSON", http::verb::post, roll, "application/json",
         R"({"command": "#ZVmake1\u0000"})", 400, "the command holds a NUL character"},
        {"no command", http::verb::get, roll, "", "", 400, "no command was given"},
        {"json not an object", http::verb::post, roll, "application/json", "[1]", 400,
         "the body is not a JSON object with a command string"},
        {"json command not a string", http::verb::post, roll, "application/json",
         R"({"command": 5})", 400, "the body is not a JSON object with a command string"},
        {"other body type", http::verb::post, roll, "text/plain", "command=%23ZVmake1", 415,
         "the body must be application/x-www-form-urlencoded or application/json"},
        {"unknown system", http::verb::get, "/v2/game_system/Cthulhu7th/roll?command=1D6", "", "",
         400, "unsupported game system"},
        {"unknown system info", http::verb::get, "/v2/game_system/zvdice", "", "", 400,
         "unsupported game system"},
        {"unknown endpoint", http::verb::get, "/v2/nothing", "", "", 404, "no such endpoint"},
        {"bad percent-encoding in the path", http::verb::get, "/v2/game_system/%Z", "", "", 400,
         "malformed percent-encoding in the path"},
        {"method not allowed", http::verb::post, "/v2/version", "", "", 405, "method not allowed"},
        {"tables are posted", http::verb::get, "/v2/original_table", "", "", 405,
         "method not allowed"},
    };
    // Ignores case because the rows in lower and upper case are answered like the others.
    const std::regex pattern(commandPattern(), std::regex::ECMAScript | std::regex::icase);
    // One kept-alive connection for all, as a web page would use; each roll
    // from an address of its own, so that none waits for a second.
    int source = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server_->port(), "127.0.1." + std::to_string(++source));
        http::request<http::string_body> request(c.method, c.target, 11);
        if (!c.contentType.empty()) request.set(http::field::content_type, c.contentType);
        request.body() = c.body;
        const Reply reply = client.send(request);
        // A wrong status ends the whole test here, and the rows after it are not tried; the body
        // is printed because it usually holds the reason.
        ASSERT_EQ(reply.status(), c.status) << reply.message.body();
        expectCommonHeaders(reply);
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        ASSERT_TRUE(reply.json.is_object()) << reply.message.body();
        if (c.status != 200) {
            EXPECT_EQ(keysOf(reply.json), kErrorKeys);
            EXPECT_EQ(reply.json["ok"], false);
            // The common dice's own reasons are theirs to word.
            if (!c.expected.empty()) {
                EXPECT_EQ(reply.json["reason"], c.expected);
            }
            // Holds for the common dice's refusals too, whose wording is not compared above.
            EXPECT_FALSE(reply.json["reason"].get<std::string>().empty());
            continue;
        }
        const auto& body = reply.json;
        EXPECT_EQ(keysOf(body), kRollKeys) << body.dump();
        EXPECT_EQ(body["ok"], true);
        EXPECT_EQ(body["secret"], c.secret);
        ASSERT_TRUE(body["rands"].is_array());
        EXPECT_FALSE(body["rands"].empty());
        for (const auto& rand : body["rands"]) {
            // Each die is reported with its sides, so the range can be checked without knowing the
            // command: a D6 must lie in 1 to 6, a D100 in 1 to 100.
            EXPECT_EQ(rand["kind"], "normal");
            EXPECT_GE(rand["value"], 1);
            EXPECT_LE(rand["value"], rand["sides"]);
        }
        if (c.expected.empty()) {
            // The common dice: no second of the module behind them.
            EXPECT_EQ(reply.header("ZVdice-Second"), "");
            EXPECT_EQ(reply.header("ZVdice-Command"), "");
            continue;
        }
        const RolledIn rolled = rolledIn(reply);
        // Must stop the test on failure, since the first element is read just below.
        ASSERT_EQ(rolled.seconds.size(), 1u) << reply.header("ZVdice-Second");
        ASSERT_EQ(rolled.commands, std::vector<std::string>{c.expected});
        // The replay gets the expected command, not the one that was sent. Equal texts therefore
        // show both that the spelling was normalised and that the dice belong to the second in the
        // header.
        EXPECT_EQ(body["text"], replayedText(rolled.seconds[0], c.expected));
        // The module's rolls never set these three verdicts; only "critical" can be true, and it
        // has to agree with the word in the text.
        for (const char* verdict : {"success", "failure", "fumble"})
            EXPECT_EQ(body[verdict], false);
        EXPECT_EQ(body["critical"],
                  body["text"].get<std::string>().find("クリティカル") != std::string::npos);
    }
    // The pattern a client tests lines against admits what the server
    // answers and nothing it refuses (but a pool too large to answer).
    for (const Case& c : cases) {
        const std::string prefix = std::string(kRoll) + "?command=";
        // Keeps the GET rows whose query starts with the command, so that all that follows the
        // prefix is the command itself. Rows with another parameter in front, a POST or the
        // DiceBot system are left out.
        if (c.method != http::verb::get || c.target.rfind(prefix, 0) != 0) continue;
        const auto command = percentDecode(c.target.substr(prefix.size()), true);
        // Malformed encoding leaves no command to test. The four named rows are well formed but
        // refused for their values: 100000 dice, 2147483648 (one more than a signed 32-bit number
        // holds), 101 repeats and a division by zero. A pattern of this kind judges the form, so
        // they are left out. The names are turned into strings because comparing two char pointers
        // would compare addresses.
        if (!command || c.name == std::string("pool too large for one reply") ||
            c.name == std::string("argument beyond 32 bits") ||
            c.name == std::string("repeats past the bound") ||
            c.name == std::string("a refused common roll says why")) {
            continue;
        }
        // Checks both directions: a line the server rolls must match, and a line it refuses must
        // not.
        EXPECT_EQ(std::regex_search(*command, pattern), c.status == 200) << c.name;
    }
}

// Two rolls of the same command in one second would show the same dice, so each has to get a
// second of its own, within one request as well as between requests that arrive together.
TEST_F(ApiContract, RollsARepeatedCommandInSecondsOfItsOwn) {
    // One request of three rolls, and the same command asked three times at
    // once from another address: three seconds each, each roll what replay
    // gives for its own.
    Client client(server_->port(), "127.0.2.1");
    const Reply repeated = client.get(std::string(kRoll) + "?command=x3+%23ZVdamage5,3");
    ASSERT_EQ(repeated.status(), 200) << repeated.message.body();
    EXPECT_EQ(keysOf(repeated.json), kRollKeys);
    const RolledIn rolled = rolledIn(repeated);
    ASSERT_EQ(rolled.seconds.size(), 3u);
    EXPECT_EQ(rolled.commands, std::vector<std::string>(3, "#ZVdamage 5 3"));
    // The seconds must rise, but they need not follow one another directly.
    EXPECT_LT(rolled.seconds[0], rolled.seconds[1]);
    EXPECT_LT(rolled.seconds[1], rolled.seconds[2]);
    std::vector<std::string> texts;
    std::size_t dice = 0;
    for (const std::int64_t second : rolled.seconds) {
        texts.push_back(replayedText(second, "#ZVdamage 5 3"));
        // Each roll throws five dice, and four more when its text reports a critical: with one
        // critical among the three rolls, 5 + 9 + 5 = 19 dice are expected in "rands".
        dice += 5 + (texts.back().find("クリティカル") != std::string::npos ? 4 : 0);
    }
    // A repeated request has one text for all its rolls, put together here by the same function
    // from the three replays.
    EXPECT_EQ(repeated.json["text"], joinRepeatedTexts(texts));
    EXPECT_EQ(repeated.json["rands"].size(), dice);

    std::vector<std::thread> clients;
    // Sized before the threads start, so that each can write its own element without a lock and
    // without the vector moving under it.
    std::vector<Reply> replies(3);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // The index is copied into the lambda; by reference, a thread could see it after the loop
        // has moved on.
        clients.emplace_back([&, i] {
            // All three use one address on purpose: the server has to keep their seconds apart
            // although they come from the same client.
            Client own(server_->port(), "127.0.2.2");
            replies[i] = own.get(std::string(kRoll) + "?command=%23ZVdamage5,3");
        });
    }
    // Joined before the replies are read, since nothing else orders the writes before the checks
    // below.
    for (auto& thread : clients) thread.join();
    std::set<std::int64_t> seconds;
    for (const Reply& reply : replies) {
        ASSERT_EQ(reply.status(), 200) << reply.message.body();
        const RolledIn one = rolledIn(reply);
        ASSERT_EQ(one.seconds.size(), 1u);
        // insert reports false when the second is already in the set. Which of the three requests
        // got the earliest second is left open.
        EXPECT_TRUE(seconds.insert(one.seconds[0]).second) << "second used twice";
        EXPECT_EQ(reply.json["text"], replayedText(one.seconds[0], "#ZVdamage 5 3"));
    }
}

// Sends a good table as JSON, a bad one as a form and then a form without any table, all over one
// connection, so a refusal must also leave that connection usable.
TEST_F(ApiContract, RollsUserTablesAndSaysWhyOneDoesNotRead) {
    Client client(server_->port());
    const std::string table =
        "飲み物表\n1D6\n1:水\n2:緑茶\n3:麦茶\n4:コーラ\n5:オレンジジュース\n6:"
        "選ばれし者の知的飲料\n";
    http::request<http::string_body> json(http::verb::post, "/v2/original_table", 11);
    json.set(http::field::content_type, "application/json");
    json.body() = nlohmann::json{{"table", table}}.dump();
    const Reply rolled = client.send(json);
    ASSERT_EQ(rolled.status(), 200) << rolled.message.body();
    expectCommonHeaders(rolled);
    // A table's answer has no verdicts and no "secret", unlike a roll's.
    EXPECT_EQ(keysOf(rolled.json), (std::vector<std::string>{"ok", "rands", "text"}));
    ASSERT_EQ(rolled.json["rands"].size(), 1u);
    const int face = rolled.json["rands"][0]["value"];
    const std::vector<std::string> rows = {
        "水", "緑茶", "麦茶", "コーラ", "オレンジジュース", "選ばれし者の知的飲料"};
    // The expected text is built from the face the server reports: for 2 it is the table's name,
    // (2) and the second row. Rows count from 0 and faces from 1, and at() throws if the face is
    // outside 1 to 6.
    EXPECT_EQ(rolled.json["text"],
              "飲み物表(" + std::to_string(face) + ") ＞ " + rows.at(face - 1));

    http::request<http::string_body> form(http::verb::post, "/v2/original_table", 11);
    form.set(http::field::content_type, "application/x-www-form-urlencoded");
    // Decodes to three lines: a title, 1D6+1 and 2:a. The reason has to quote the second line, so
    // that the user sees which one was not understood.
    form.body() = "table=%E8%A1%A8%0A1D6%2B1%0A2%3Aa";  // no dice line of a table
    const Reply malformed = client.send(form);
    EXPECT_EQ(malformed.status(), 400) << malformed.message.body();
    EXPECT_EQ(keysOf(malformed.json), kErrorKeys);
    EXPECT_NE(malformed.json["reason"].get<std::string>().find("1D6+1"), std::string::npos);
    expectCommonHeaders(malformed);

    http::request<http::string_body> none(http::verb::post, "/v2/original_table", 11);
    none.set(http::field::content_type, "application/x-www-form-urlencoded");
    // A well-formed body whose only field is not the one this endpoint reads.
    none.body() = "command=1D6";
    const Reply missing = client.send(none);
    EXPECT_EQ(missing.status(), 400);
    EXPECT_EQ(missing.json["reason"], "no table was given");
}

// Each path is asked by GET first, and HEAD must then give the same status and headers. The list
// includes an unknown system and an unknown endpoint, so refusals are held to this as well.
TEST_F(ApiContract, AnswersHeadLikeGetWithoutTheBody) {
    Client client(server_->port(), "127.0.3.1");
    for (const std::string target :
         {"/", "/v2/version", "/v2/admin", "/v2/game_system", "/v2/game_system/ZVdice",
          "/v2/game_system/DiceBot", "/v2/game_system/Cthulhu7th", "/v2/nothing"}) {
        SCOPED_TRACE(target);
        const Reply got = client.get(target);
        const Reply head = client.head(target);
        EXPECT_EQ(head.status(), got.status());
        // The length announced is that of the body GET would send, although HEAD sends none.
        EXPECT_EQ(head.header("Content-Length"), std::to_string(got.message.body().size()));
        EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type"));
        expectCommonHeaders(head);
        EXPECT_TRUE(head.message.body().empty());
    }
    // The connection goes on after them.
    const Reply health = client.get("/");
    // Had the server sent a body after a HEAD, its bytes would be read as the start of this answer
    // and the request would fail.
    EXPECT_EQ(health.status(), 200);
    EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(health.message.body().find("zvdice-bot api"), std::string::npos);
}

TEST_F(ApiContract, DescribesTheServerAndItsSystems) {
    Client client(server_->port());
    const Reply version = client.get("/v2/version");
    EXPECT_EQ(version.status(), 200);
    EXPECT_EQ(keysOf(version.json), (std::vector<std::string>{"api", "bcdice"}));
    // Clients speak v2 to a server whose "api" is 2.x.y.
    const std::string api = version.json["api"];
    // Takes the part before the first dot, so "2.3.0" gives "2"; a change of the later parts does
    // not break the test.
    EXPECT_EQ(api.substr(0, api.find('.')), "2") << api;
    EXPECT_EQ(version.json["bcdice"], "ZVdice 9.9.9");

    const Reply admin = client.get("/v2/admin");
    // Parsed before comparing, so blanks and the order of keys do not matter, but a missing or
    // additional key does.
    EXPECT_EQ(admin.json, nlohmann::json::parse(R"({"name": "卓の主",
        "url": "https://example.org/terms", "email": "dice@example.org"})"));

    const Reply systems = client.get("/v2/game_system");
    // Here order matters: the systems form an array, with DiceBot before ZVdice.
    EXPECT_EQ(systems.json, nlohmann::json::parse(R"({"game_system": [
        {"id": "DiceBot", "name": "DiceBot", "sort_key": "*たいすほつと"},
        {"id": "ZVdice", "name": "ZVダイス", "sort_key": "ZVたいす"}]})"));

    const std::vector<std::string> infoKeys = {
        "command_pattern", "help_message", "id", "name", "ok", "sort_key"};
    const Reply system = client.get("/v2/game_system/ZVdice");
    EXPECT_EQ(keysOf(system.json), infoKeys);
    EXPECT_EQ(system.json["id"], "ZVdice");
    // The same pattern that the table of rolls tests against the server's answers, so what a
    // client receives here is what was checked there.
    EXPECT_EQ(system.json["command_pattern"], commandPattern());
    const std::string help = system.json["help_message"];
    // Words the help has to contain somewhere; the rest of its wording is free to change.
    for (const char* mentioned :
         {"#ZVmake1", "#ZVmake2", "#ZVdamage", "#ZVdice", "#ZVdamage5,3", "#ZVdamage5,3,1,6",
          "S#ZVmake1", "シークレット", "区別しません", "x3", "ZVdice-Second", "【共通コマンド】"}) {
        EXPECT_NE(help.find(mentioned), std::string::npos) << mentioned;
    }

    const Reply diceBot = client.get("/v2/game_system/DiceBot");
    EXPECT_EQ(keysOf(diceBot.json), infoKeys);
    EXPECT_EQ(diceBot.json["ok"], true);
    EXPECT_EQ(diceBot.json["id"], "DiceBot");
    EXPECT_EQ(diceBot.json["name"], "DiceBot");
    EXPECT_EQ(diceBot.json["help_message"], commonDiceHelp());
    // Compiled from the text in the answer rather than from a function of the server, as a client
    // would have to do it.
    const std::regex common(diceBot.json["command_pattern"].get<std::string>(),
                            std::regex::ECMAScript | std::regex::icase);
    for (const char* command :
         {"2D6", "2d6+1>=8", "S1D100", "x3 3B6>=4", "D66", "C(1+2)", "choice[a,b]", "(1+2)D6"}) {
        EXPECT_TRUE(std::regex_search(command, common)) << command;
    }
    for (const char* chat : {"#ZVmake1", "hello", "こんにちは"}) {
        // regex_search looks for a match anywhere in the line, so the pattern itself must keep
        // chat from matching in part.
        EXPECT_FALSE(std::regex_search(chat, common)) << chat;
    }
}

// Before a page may post JSON to another origin, its browser asks with OPTIONS whether the method
// and the Content-Type header are allowed. The answer is 204 with no body, and the real request
// may follow on the same connection.
TEST_F(ApiContract, AnswersThePreflightOfABrowser) {
    Client client(server_->port());
    http::request<http::string_body> preflight(http::verb::options, std::string(kRoll), 11);
    preflight.set(http::field::origin, "https://tabletop.example.org");
    preflight.set(http::field::access_control_request_method, "POST");
    preflight.set(http::field::access_control_request_headers, "content-type");
    const Reply reply = client.send(preflight);
    EXPECT_EQ(reply.status(), 204);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, HEAD, POST, OPTIONS");
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_TRUE(reply.message.body().empty());
    // The connection stays usable.
    EXPECT_EQ(client.get("/v2/version").status(), 200);
}

// Requests that are too large or not HTTP are still answered with a status and a JSON reason
// before the connection is closed. The last part sends a body of exactly the largest size and
// expects a roll.
TEST_F(ApiContract, RefusesOversizeAndMalformedRequestsWithAReasonAndCloses) {
    struct Refusal {
        const char* name;
        std::string request;
        int status;
        std::string reason;
    };
    const std::string roll(kRoll);
    // The limit is 8192 bytes. The 8300 letters pass it on their own, whatever the rest of the
    // header adds, and the body passes it by a single byte, with a Content-Length that has to
    // agree with the blanks sent.
    const std::vector<Refusal> refusals = {
        {"header over 8 KiB",
         "GET /v2/version HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(8300, 'a') + "\r\n\r\n",
         431, "the request line and headers exceed 8 KiB"},
        {"request line over 8 KiB",
         "GET " + roll + "?command=" + std::string(8300, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
         "the request line and headers exceed 8 KiB"},
        {"body over 8 KiB",
         "POST " + roll +
             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 8193\r\n\r\n" +
             std::string(8193, ' '),
         413, "the body exceeds 8 KiB"},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, "malformed HTTP request"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // A new connection for each row, because the server closes it after refusing.
        Client client(server_->port());
        // Sent as raw bytes, since a request built by the HTTP library could not be as malformed
        // as the last row.
        client.sendRaw(refusal.request);
        const Reply reply = client.read();
        EXPECT_EQ(reply.status(), refusal.status);
        EXPECT_EQ(reply.json["reason"], refusal.reason);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        // The header announces the close and the next check sees it happen. Without it, the unread
        // rest of a refused request could be taken for the next one.
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer());
    }
    // Just at the limits, both are served.
    Client client(server_->port());
    http::request<http::string_body> largest(http::verb::post, roll, 11);
    largest.set(http::field::content_type, "application/json");
    // The JSON text is 23 characters long, and blanks, which JSON allows after a value, fill it up
    // to 8192 bytes. A different command needs a different number here.
    largest.body() = R"({"command": "#ZVmake1"})" + std::string(8192 - 23, ' ');
    EXPECT_EQ(client.send(largest).status(), 200);
}

// With a list of origins the server names the caller's own origin instead of *. For one that is
// not listed the header is absent, which reads as empty here, and a browser then keeps the answer
// from the page.
TEST(ApiCors, EchoesOnlyTheOriginsItWasGiven) {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    RouterSettings settings;
    settings.corsOrigins = {"https://a.example", "https://b.example"};
    RunningServer server(limits, settings);
    Client client(server.port());
    for (const std::string origin :
         {"https://a.example", "https://b.example", "https://c.example"}) {
        SCOPED_TRACE(origin);
        http::request<http::string_body> request(http::verb::get, "/v2/game_system", 11);
        request.set(http::field::origin, origin);
        const Reply reply = client.send(request);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"),
                  origin == "https://c.example" ? "" : origin);
        // Expected for the unlisted origin too: the answer depends on who asks, and a shared cache
        // must not hand one origin's copy to another.
        EXPECT_EQ(reply.header("Vary"), "Origin");
    }
}

// Makes one secret roll and one refused request, then reads the log. The roll must appear as a
// command that can be run to get it again, and the refused text must not appear at all.
TEST(ApiLog, LogsEachRollAsTheReplayThatRecomputesIt) {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    RunningServer server(limits);
    Client client(server.port());
    const Reply rolled = client.get(std::string(kRoll) + "?command=S%23ZVdamage5,3");
    ASSERT_EQ(rolled.status(), 200);
    ASSERT_EQ(client.get(std::string(kRoll) + "?command=hello").status(), 400);
    // Stops the server, so every request has to be made before this.
    const std::string log = server.stopAndReadLog();
    const std::string second = rolled.header("ZVdice-Second");
    // The command is logged without its secret mark and in the module's form with blanks. The # at
    // the end starts a shell comment, so whatever follows does not disturb the line when it is
    // pasted into a shell.
    const std::string line = "info: answered: zvdice-bot replay --at " + second +
                             " --nick 'api' --target '#api' '#ZVdamage 5 3'  # ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("hello"), std::string::npos) << log;
    // The first and the last occurrence are the same, so the roll was logged exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// The answer as `curl -i` prints it: status line, headers, blank line, body.
std::string curlOutput(const Reply& reply, const std::string& body) {
    std::ostringstream text;
    text << "HTTP/1.1 100 Continue\r\n\r\n";  // as curl shows it after a POST
    text << "HTTP/1.1 " << reply.status() << " OK\r\n";
    for (const auto& field : reply.message)
        text << field.name_string() << ": " << field.value() << "\r\n";
    text << "\r\n" << body;
    return text.str();
}

// Saves one real answer in several forms and runs the bot's verify on each. Its exit status tells
// the outcomes apart: 0 when the second gives the reply, 1 when it does not, 2 when what it was
// given cannot be checked.
TEST(ApiVerify, ChecksASavedAnswerInItsSecond) {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    RunningServer server(limits);
    Client client(server.port());
    const Reply rolled = client.get(std::string(kRoll) + "?command=%23ZVdamage20,3");
    ASSERT_EQ(rolled.status(), 200);
    const std::string second = rolled.header("ZVdice-Second");
    const std::string saved = ::testing::TempDir() + "zvdice-api-reply.txt";
    // Each call replaces the file, so a check always reads the form that was saved last.
    const auto save = [&saved](const std::string& text) {
        FILE* file = std::fopen(saved.c_str(), "w");
        std::fputs(text.c_str(), file);
        std::fclose(file);
    };
    const std::string verify = std::string(ZVDICE_BOT_PATH) + " verify --api-reply ";
    // Overwritten by each run that is given it, so it has to be checked before the next one.
    int status = 0;

    save(curlOutput(rolled, rolled.message.body()));
    const std::string found = run(verify + saved, &status);
    EXPECT_EQ(status, 0) << found;
    EXPECT_NE(found.find("1 second gives this reply:\n  " + second), std::string::npos) << found;
    // The command text ends in a blank, so the dash becomes the file name and stands for standard
    // input.
    run(verify + "- < " + saved + " >/dev/null", &status);
    EXPECT_EQ(status, 0) << "from standard input";

    // The body alone, with the headers' values as options.
    save(rolled.message.body());
    // The header's value is passed on still percent-encoded, just as a user would copy it.
    const std::string options =
        " --api-second " + second + " --api-command " + shellWord(rolled.header("ZVdice-Command"));
    run(verify + saved + options + " >/dev/null", &status);
    EXPECT_EQ(status, 0) << "body and options";
    run(verify + saved + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2) << "the body alone names no second";

    nlohmann::json forged = rolled.json;
    std::string text = forged["text"];
    // Replaces the second byte with a 6, or with a 5 if it is a 6 already, so the text is sure to
    // differ from the real one.
    text.replace(1, 1, text[1] == '6' ? "5" : "6");
    forged["text"] = text;
    save(curlOutput(rolled, forged.dump()));
    // The headers still name the genuine second, so the check finds its place but not this text
    // there.
    EXPECT_NE(run(verify + saved, &status).find("No second in this window gives this reply."),
              std::string::npos);
    EXPECT_EQ(status, 1);

    save(nlohmann::json{{"ok", false}, {"reason", "unsupported command"}}.dump());
    // The options name a second and a command, yet a refusal holds no roll to check.
    run(verify + saved + options + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2);

    // A repeated roll is checked roll by roll.
    save(rolled.message.body());
    // Two seconds and two commands are named for a body that holds a single roll.
    run(verify + saved + " --api-second " + second + "," + second + " --api-command x,y" +
            " 2>/dev/null",
        &status);
    EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace zvdice::bot::api::testing
