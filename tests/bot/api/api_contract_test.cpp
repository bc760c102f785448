// The BCDice-API v2 contract as a client meets it, over loopback: every
// endpoint, the roll's forms and refusals, and every text against replay.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "api_support.h"
#include "bot/api/roll_command.h"

namespace zvdice::bot::api::testing {
namespace {

constexpr std::string_view kRoll = "/v2/game_system/ZVdice/roll";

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

std::string shellWord(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What `zvdice-bot replay` prints for the command in that second, each
// line without the "NOTICE #api :api -> " the API leaves out.
std::string replayedText(std::int64_t second, const std::string& command) {
    const std::string printed =
        run(std::string(ZVDICE_BOT_PATH) + " replay --at " + std::to_string(second) +
            " --nick api --target '#api' " + shellWord(command));
    const std::string prefix = "NOTICE #api :api -> ";
    std::string text;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) return "(unexpected replay line: " + line + ")";
        text += (text.empty() ? "" : "\n") + line.substr(prefix.size());
    }
    return text;
}

class ApiContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerLimits limits;
        limits.rate.perSecond = 0;
        server_ = new RunningServer(
            limits, {{"*"}, {"卓の主", "https://example.org/terms", "dice@example.org"}, ""});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static RunningServer* server_;
};
RunningServer* ApiContract::server_ = nullptr;

struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::string contentType;  // with a body
    std::string body;
    int status;
    // 200: the command rolled; otherwise the reason given.
    std::string expected;
    bool secret = false;
};

TEST_F(ApiContract, RollsAndRefusesAsTheContractSays) {
    const std::string roll(kRoll);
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
        {"post form", http::verb::post, roll, "application/x-www-form-urlencoded",
         "command=%23ZVmake1", 200, "#ZVmake1"},
        {"post json", http::verb::post, roll, "application/json; charset=utf-8",
         R"({"command": "S#ZVdice 6 4"})", 200, "#ZVdice 6 4", true},
        {"post, query only", http::verb::post, roll + "?command=%23ZVmake1", "", "", 200,
         "#ZVmake1"},
        {"full-width is the client's to narrow", http::verb::get,
         roll + "?command=%EF%BC%83%EF%BC%BA%EF%BC%B6%EF%BD%8D%EF%BD%81%EF%BD%8B%EF%BD%85%EF%BC%91",
         "", "", 400, "unsupported command"},
        {"plain chat", http::verb::get, roll + "?command=hello", "", "", 400,
         "unsupported command"},
        {"letter case counts", http::verb::get, roll + "?command=%23zvmake1", "", "", 400,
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
        {"no command", http::verb::get, roll, "", "", 400, "no command was given"},
        {"json not an object", http::verb::post, roll, "application/json", "[1]", 400,
         "the body is not a JSON object with a command string"},
        {"json command not a string", http::verb::post, roll, "application/json",
         R"({"command": 5})", 400, "the body is not a JSON object with a command string"},
        {"other body type", http::verb::post, roll, "text/plain", "command=%23ZVmake1", 415,
         "the body must be application/x-www-form-urlencoded or application/json"},
        {"unknown system", http::verb::get, "/v2/game_system/DiceBot/roll?command=1D6", "", "", 400,
         "unsupported game system"},
        {"unknown system info", http::verb::get, "/v2/game_system/zvdice", "", "", 400,
         "unsupported game system"},
        {"unknown endpoint", http::verb::get, "/v2/original_table", "", "", 404,
         "no such endpoint"},
        {"bad percent-encoding in the path", http::verb::get, "/v2/game_system/%Z", "", "", 400,
         "malformed percent-encoding in the path"},
        {"method not allowed", http::verb::post, "/v2/version", "", "", 405, "method not allowed"},
    };
    const std::regex pattern(commandPattern(), std::regex::ECMAScript | std::regex::icase);
    // One kept-alive connection for all, as a web page would use.
    Client client(server_->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::request<http::string_body> request(c.method, c.target, 11);
        if (!c.contentType.empty()) request.set(http::field::content_type, c.contentType);
        request.body() = c.body;
        const Reply reply = client.send(request);
        ASSERT_EQ(reply.status(), c.status) << reply.message.body();
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        ASSERT_TRUE(reply.json.is_object()) << reply.message.body();
        if (c.status != 200) {
            EXPECT_EQ(reply.json["ok"], false);
            EXPECT_EQ(reply.json["reason"], c.expected);
            continue;
        }
        const auto& body = reply.json;
        EXPECT_EQ(body["ok"], true);
        EXPECT_EQ(body["command"], c.expected);
        EXPECT_EQ(body["secret"], c.secret);
        for (const char* verdict : {"success", "failure", "fumble"})
            EXPECT_EQ(body[verdict], false);
        ASSERT_TRUE(body["second"].is_number_integer());
        EXPECT_EQ(body["text"], replayedText(body["second"], c.expected));
        ASSERT_TRUE(body["rands"].is_array());
        EXPECT_FALSE(body["rands"].empty());
        for (const auto& rand : body["rands"]) {
            EXPECT_EQ(rand["kind"], "normal");
            EXPECT_GE(rand["value"], 1);
            EXPECT_LE(rand["value"], rand["sides"]);
        }
        EXPECT_EQ(body["critical"],
                  body["text"].get<std::string>().find("クリティカル") != std::string::npos);
    }
    // The pattern a client tests lines against admits what the server
    // answers and nothing it refuses (but a pool too large to answer).
    for (const Case& c : cases) {
        const std::string prefix = std::string(kRoll) + "?command=";
        if (c.method != http::verb::get || c.target.rfind(prefix, 0) != 0) continue;
        const auto command = percentDecode(c.target.substr(prefix.size()), true);
        if (!command || c.name == std::string("pool too large for one reply") ||
            c.name == std::string("argument beyond 32 bits") ||
            c.name == std::string("letter case counts")) {
            continue;
        }
        EXPECT_EQ(std::regex_search(*command, pattern), c.status == 200) << c.name;
    }
}

TEST_F(ApiContract, DescribesTheServerAndItsOneSystem) {
    Client client(server_->port());
    const Reply version = client.get("/v2/version");
    EXPECT_EQ(version.status(), 200);
    EXPECT_EQ(version.json["api"], "9.9.9");
    EXPECT_EQ(version.json["bcdice"], "ZVdice 9.9.9");

    const Reply admin = client.get("/v2/admin");
    EXPECT_EQ(admin.json, nlohmann::json::parse(R"({"name": "卓の主",
        "url": "https://example.org/terms", "email": "dice@example.org"})"));

    const Reply systems = client.get("/v2/game_system");
    ASSERT_EQ(systems.json["game_system"].size(), 1u);
    EXPECT_EQ(systems.json["game_system"][0]["id"], "ZVdice");
    EXPECT_EQ(systems.json["game_system"][0]["name"], "ZVダイス");
    EXPECT_EQ(systems.json["game_system"][0]["sort_key"], "ZVたいす");

    const Reply system = client.get("/v2/game_system/ZVdice");
    EXPECT_EQ(system.json["ok"], true);
    EXPECT_EQ(system.json["id"], "ZVdice");
    EXPECT_EQ(system.json["command_pattern"], commandPattern());
    const std::string help = system.json["help_message"];
    for (const char* mentioned : {"#ZVmake1", "#ZVmake2", "#ZVdamage", "#ZVdice", "#ZVdamage5,3",
                                  "#ZVdamage5,3,1,6", "S#ZVmake1", "シークレット"}) {
        EXPECT_NE(help.find(mentioned), std::string::npos) << mentioned;
    }
}

TEST_F(ApiContract, AnswersThePreflightOfABrowser) {
    Client client(server_->port());
    http::request<http::string_body> preflight(http::verb::options, std::string(kRoll), 11);
    preflight.set(http::field::origin, "https://tabletop.example.org");
    preflight.set(http::field::access_control_request_method, "POST");
    preflight.set(http::field::access_control_request_headers, "content-type");
    const Reply reply = client.send(preflight);
    EXPECT_EQ(reply.status(), 204);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_TRUE(reply.message.body().empty());
    // The connection stays usable.
    EXPECT_EQ(client.get("/v2/version").status(), 200);
}

TEST_F(ApiContract, RefusesOversizeAndMalformedRequestsWithAReasonAndCloses) {
    struct Refusal {
        const char* name;
        std::string request;
        int status;
        std::string reason;
    };
    const std::string roll(kRoll);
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
        Client client(server_->port());
        client.sendRaw(refusal.request);
        const Reply reply = client.read();
        EXPECT_EQ(reply.status(), refusal.status);
        EXPECT_EQ(reply.json["reason"], refusal.reason);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer());
    }
    // Just at the limits, both are served.
    Client client(server_->port());
    http::request<http::string_body> largest(http::verb::post, roll, 11);
    largest.set(http::field::content_type, "application/json");
    largest.body() = R"({"command": "#ZVmake1"})" + std::string(8192 - 23, ' ');
    EXPECT_EQ(client.send(largest).status(), 200);
}

TEST(ApiCors, EchoesOnlyTheOriginsItWasGiven) {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    RunningServer server(limits, {{"https://a.example", "https://b.example"}, {}, ""});
    Client client(server.port());
    for (const std::string origin :
         {"https://a.example", "https://b.example", "https://c.example"}) {
        SCOPED_TRACE(origin);
        http::request<http::string_body> request(http::verb::get, "/v2/game_system", 11);
        request.set(http::field::origin, origin);
        const Reply reply = client.send(request);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"),
                  origin == "https://c.example" ? "" : origin);
        EXPECT_EQ(reply.header("Vary"), "Origin");
    }
}

TEST(ApiLog, LogsEachRollAsTheReplayThatRecomputesIt) {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    RunningServer server(limits);
    Client client(server.port());
    const Reply rolled = client.get(std::string(kRoll) + "?command=S%23ZVdamage5,3");
    ASSERT_EQ(rolled.status(), 200);
    ASSERT_EQ(client.get(std::string(kRoll) + "?command=hello").status(), 400);
    const std::string log = server.stopAndReadLog();
    const std::string second = std::to_string(rolled.json["second"].get<std::int64_t>());
    const std::string line = "info: answered: zvdice-bot replay --at " + second +
                             " --nick 'api' --target '#api' '#ZVdamage 5 3'  # ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("hello"), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST(ApiVerify, ChecksASavedAnswerInItsSecond) {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    RunningServer server(limits);
    Client client(server.port());
    const Reply rolled = client.get(std::string(kRoll) + "?command=%23ZVdamage20,3");
    ASSERT_EQ(rolled.status(), 200);
    const std::string saved = ::testing::TempDir() + "zvdice-api-reply.json";
    const auto save = [&saved](const nlohmann::json& reply) {
        FILE* file = std::fopen(saved.c_str(), "w");
        std::fputs(reply.dump().c_str(), file);
        std::fclose(file);
    };
    const std::string verify = std::string(ZVDICE_BOT_PATH) + " verify --api-reply ";
    int status = 0;

    save(rolled.json);
    const std::string found = run(verify + saved, &status);
    EXPECT_EQ(status, 0) << found;
    EXPECT_NE(found.find("1 second gives this reply:\n  " +
                         std::to_string(rolled.json["second"].get<std::int64_t>())),
              std::string::npos)
        << found;
    run(verify + "- < " + saved + " >/dev/null", &status);
    EXPECT_EQ(status, 0) << "from standard input";

    nlohmann::json forged = rolled.json;
    std::string text = forged["text"];
    text.replace(1, 1, text[1] == '6' ? "5" : "6");
    forged["text"] = text;
    save(forged);
    EXPECT_NE(run(verify + saved, &status).find("No second in this window gives this reply."),
              std::string::npos);
    EXPECT_EQ(status, 1);

    save(nlohmann::json{{"ok", false}, {"reason", "unsupported command"}});
    run(verify + saved + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace zvdice::bot::api::testing
