// The HTTP front against a hostile client, over raw sockets on loopback:
// request smuggling, forwarded addresses, a connection flood from one
// address, Expect: 100-continue, CORS on the server's own error answers,
// Host rules and request forms; and the real program stopped by SIGTERM with
// a request in flight, and refusing option values (in every mode, alike).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "api_support.h"

namespace zvdice::bot::api::testing {
namespace {

using namespace std::chrono_literals;

// The one POST target used here. It is also asked as an absolute-form GET further down, with the
// command in the query.
constexpr std::string_view kRoll = "/v2/game_system/ZVdice/roll";

// Requests of these tests come from loopback addresses, and some tests send many in quick
// succession, so tests about other behaviour take these limits to keep 429 out of their answers.
ServerLimits withoutRateLimit() {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    return limits;
}

// Everything the server sends until it closes the connection, or what came
// within `wait` when it does not.
struct Received {
    std::string bytes;
    // True after an orderly end of stream and after a receive error alike, so a reset counts as
    // closed. False means the wait ran out first, or poll itself failed.
    bool closed = false;
};
// Reads the descriptor directly instead of through Client::read, and is used here on clients that
// have not read anything yet. The deadline covers the whole call, so a peer sending a byte now and
// then cannot stretch it.
Received readUntilClosed(tcp::socket& socket, std::chrono::milliseconds wait = 5000ms) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{socket.native_handle(), POLLIN, 0};
        // The count is checked before poll because a negative timeout would make poll wait without
        // end. The cast drops fractions, so less than one millisecond left already counts as none.
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            return received;
        }
        char bytes[4096];
        const ssize_t got = ::recv(socket.native_handle(), bytes, sizeof bytes, 0);
        if (got <= 0) {
            received.closed = true;
            return received;
        }
        received.bytes.append(bytes, static_cast<std::size_t>(got));
    }
}

// Counts status lines by their text, wherever it stands, so a body quoting "HTTP/1." would count
// too. Two answers sent back to back on one connection give 2.
std::size_t countAnswers(const std::string& bytes) {
    std::size_t answers = 0;
    for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos;
         at = bytes.find("HTTP/1.", at + 1)) {
        ++answers;
    }
    return answers;
}

TEST(ApiFront, RefusesABodyFramedTwoWaysAndNeverAnswersWhatRodeInIt) {
    // The server may close while the client is still writing, and the default action of SIGPIPE
    // would then end the whole test program. The setting is process-wide and stays in force for
    // the tests that run after this one.
    std::signal(SIGPIPE, SIG_IGN);
    RunningServer server(withoutRateLimit());
    // A complete request of 37 bytes, placed where the two ways of framing disagree. Were the
    // server to take it for a request of its own, a second answer would appear.
    const std::string smuggled = "GET /v2/version HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST " + std::string(kRoll) + " HTTP/1.1\r\nHost: x\r\n";
    // With both headers present, the chunked reading ends the body after the five bytes
    // "0\r\n\r\n" and leaves all 37 bytes as a next request. The length reading takes 37 bytes,
    // those five and the first 32 of the inner request, and leaves its last five over.
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"Transfer-Encoding, then Content-Length",
         post + "Transfer-Encoding: chunked\r\n" + length + "\r\n0\r\n\r\n" + smuggled},
        {"Content-Length, then Transfer-Encoding",
         post + length + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"gzip and Content-Length", post + length + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
        {"chunked twice", post +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              "0\r\n\r\n" + smuggled},
        {"chunked, chunked",
         post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Client client(server.port());
        client.sendRaw(each.request);
        // Waits for the close instead of reading one answer: a second answer would come after the
        // first, and only the end of the stream proves that none follows.
        const Received received = readUntilClosed(client.socket());
        // Twelve characters cover the version and the status code, as in "HTTP/1.1 400", and leave
        // the reason phrase open.
        EXPECT_EQ(received.bytes.substr(0, 12), "HTTP/1.1 400") << received.bytes;
        EXPECT_EQ(countAnswers(received.bytes), 1u) << received.bytes;
        EXPECT_TRUE(received.closed);
    }

    // Chunked alone is a body like any other: a request written inside it is
    // data, and the next request on the connection is the next one answered.
    Client client(server.port());
    std::ostringstream chunk;
    // Chunk sizes are hexadecimal: the 37 bytes of the inner request are announced as "25". A
    // decimal "37" would mean 55 bytes and swallow what follows.
    chunk << std::hex << smuggled.size();
    client.sendRaw(post + "Transfer-Encoding: chunked\r\n\r\n" + chunk.str() + "\r\n" + smuggled +
                   "\r\n0\r\n\r\nGET /v2/admin HTTP/1.1\r\nHost: x\r\n\r\n");
    const Reply roll = client.read();
    // The body is not a roll command, so the status is left open. What matters is that this answer
    // carries no version, as an answer to the inner request would.
    EXPECT_EQ(roll.json.value("version", ""), "") << roll.message;
    // The second answer must belong to /v2/admin, told by its "name" field. Had the inner request
    // been answered, its reply would stand here instead.
    const Reply admin = client.read();
    EXPECT_TRUE(admin.json.contains("name")) << admin.message;
}

TEST(ApiFront, CountsTheLastAddressOfTheLastForwardedHeader) {
    ServerLimits limits;
    // Two requests at once, then one more for every five seconds at 0.2 a second, so within this
    // quick test an address gets two answers and its third is refused.
    limits.rate = {0.2, 2};
    limits.trustProxy = true;
    RunningServer server(limits);
    Client proxy(server.port());
    // All requests go over one connection, so the peer address stays the same and just the
    // forwarded lines can change whose allowance is spent.
    const auto from = [&proxy](const std::string& lines) {
        proxy.sendRaw("GET /v2/version HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n");
        return proxy.read().status();
    };
    // These two spend the allowance of 198.51.100.1. The next request names it in its last line
    // and is refused, although its first line names a fresh address.
    EXPECT_EQ(from("X-Forwarded-For: 198.51.100.1\r\n"), 200);
    EXPECT_EQ(from("X-Forwarded-For: 198.51.100.1\r\n"), 200);
    // The proxy adds its line last: the first line is the client's own word.
    EXPECT_EQ(from("X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-For: 198.51.100.1\r\n"), 429);
    EXPECT_EQ(from("X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.9\r\n"), 200);
    EXPECT_EQ(from("X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 10.0.0.1, 203.0.113.9\r\n"),
              200);
    EXPECT_EQ(from("X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 10.0.0.1, 203.0.113.9\r\n"),
              429);
}

TEST(ApiFront, OneAddressFloodingConnectionsLeavesRoomForOthers) {
    ServerLimits limits = withoutRateLimit();
    limits.maxConnectionsPerAddress = 4;
    limits.requestTimeout = 30000ms;  // the flood holds its places for as long as it may
    RunningServer server(limits);
    std::vector<std::unique_ptr<Client>> flood;
    // Each of the four permitted connections completes a request before the next opens, which
    // proves that the server has accepted it and that it holds a place.
    for (int i = 0; i < 4; ++i) {
        flood.push_back(std::make_unique<Client>(server.port(), "127.0.0.1"));
        ASSERT_EQ(flood.back()->get("/v2/version").status(), 200);
    }
    // These are opened without reading, so refusals wait in the sockets until somebody looks. The
    // pointers stay in the vector so that no connection is closed from this side during the
    // checks.
    for (int i = 0; i < 200; ++i)
        flood.push_back(std::make_unique<Client>(server.port(), "127.0.0.1"));

    // Another address of the loopback network, so the server sees a different client with places
    // of its own.
    Client other(server.port(), "127.0.0.2");
    EXPECT_EQ(other.get("/v2/version").status(), 200);

    // Index 4 is the fifth connection, the first one beyond the limit of four.
    const Reply refused = flood[4]->read();
    EXPECT_EQ(refused.status(), 429);
    EXPECT_EQ(refused.json["reason"], "too many open connections from this address");
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_TRUE(flood[4]->closedByServer());
    // Four places held by the flood and one by the other address. Refused connections must not
    // linger in the count.
    EXPECT_LE(server.openConnections(), 5u);
}

TEST(ApiFront, GivesASilentNewConnectionTheRequestTimeNotTheIdleTime) {
    ServerLimits limits = withoutRateLimit();
    // The two times lie far apart, and the 20 s wait below lies between them: a close within it
    // can come from the 200 ms limit but not from the 60 s one.
    limits.requestTimeout = 200ms;
    limits.idleTimeout = 60000ms;
    RunningServer server(limits);
    Client silent(server.port());
    const Received received = readUntilClosed(silent.socket(), 20000ms);
    EXPECT_TRUE(received.closed) << "closed long before the idle time";
    // No request had begun, so the connection ends without an error answer.
    EXPECT_EQ(received.bytes, "");
}

TEST(ApiFront, SaysContinueBeforeTheBodyOfAnAcceptableRequest) {
    RunningServer server(withoutRateLimit());
    const std::string body = R"({"command": "#ZVmake1"})";
    Client client(server.port());
    client.sendRaw("POST " + std::string(kRoll) +
                   " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Expect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
    // The body is still unsent at this point, so the 100 can depend on the header alone. A server
    // waiting for the body first would leave both sides waiting.
    EXPECT_EQ(client.read().status(), 100);
    client.sendRaw(body);
    const Reply rolled = client.read();
    EXPECT_EQ(rolled.status(), 200) << rolled.message;

    // Too large: refused at once, no Continue.
    client.sendRaw("POST " + std::string(kRoll) +
                   " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9000\r\n\r\n");
    // The same connection serves this second request. The first status read is 413, so no 100 came
    // before it, and the 9000 announced bytes are never sent.
    EXPECT_EQ(client.read().status(), 413);
}

// A browser hides an answer from the page's script when this header is missing, so errors found
// before a request is complete need it as much as ordinary answers do.
TEST(ApiFront, ErrorAnswersOfTheServerCarryTheCorsHeader) {
    RouterSettings settings;
    settings.corsOrigins = {"https://tabletop.example"};
    RunningServer server(withoutRateLimit(), settings);
    // In each case this line comes before the faulty part, so the origin has arrived by the time
    // the server meets the error.
    const std::string origin = "Origin: https://tabletop.example\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"body too large",
         "POST " + std::string(kRoll) + " HTTP/1.1\r\nHost: x\r\n" + origin +
             "Content-Length: 9000\r\n\r\n",
         413},
        {"header too large",
         "GET /v2/version HTTP/1.1\r\nHost: x\r\n" + origin +
             "X-Padding: " + std::string(9000, 'a') + "\r\n\r\n",
         431},
        {"malformed chunk",
         "POST " + std::string(kRoll) + " HTTP/1.1\r\nHost: x\r\n" + origin +
             "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         400},
        {"malformed header",
         "GET /v2/version HTTP/1.1\r\nHost: x\r\n" + origin + "Bad header\r\n\r\n", 400},
        {"no Host", "GET /v2/version HTTP/1.1\r\n" + origin + "\r\n", 400},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Client client(server.port());
        client.sendRaw(each.request);
        const Reply reply = client.read();
        EXPECT_EQ(reply.status(), each.status);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "https://tabletop.example");
        // After such an error the server cannot rely on where the next request would start, so the
        // connection must not be used again.
        EXPECT_EQ(reply.header("Connection"), "close");
    }
}

TEST(ApiFront, HostRulesAbsoluteTargetsAndBlankLinesBeforeARequest) {
    RunningServer server(withoutRateLimit());
    // The absolute targets name a host and port other than the server's own, and one writes its
    // scheme in capitals; they are served by path and query all the same. The command's "#" is
    // sent as %23, since a bare one would start a fragment.
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"HTTP/1.1 without Host", "GET /v2/version HTTP/1.1\r\n\r\n", 400},
        {"two Host headers", "GET /v2/version HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /v2/version HTTP/1.0\r\n\r\n", 200},
        {"absolute form", "GET http://127.0.0.1:8080/v2/version HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"absolute form with a query",
         "GET HTTP://x" + std::string(kRoll) + "?command=%23ZVmake1 HTTP/1.1\r\nHost: x\r\n\r\n",
         200},
        {"blank lines first", "\r\n\r\n\nGET /v2/version HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"blank lines past a header's size",
         [] {
             std::string blanks;
             // 5000 pairs make 10000 bytes of blank lines. Skipping a few is allowed, but they
             // count towards a limit, and passing it gives 400, not the 431 of an oversized
             // header.
             for (int i = 0; i < 5000; ++i) blanks += "\r\n";
             return blanks + "GET /v2/version HTTP/1.1\r\nHost: x\r\n\r\n";
         }(),
         400},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Client client(server.port());
        client.sendRaw(each.request);
        const Reply reply = client.read();
        EXPECT_EQ(reply.status(), each.status) << reply.message;
        if (each.status == 200) {
            // A discarded value is the JSON library's mark for text that did not parse, so this
            // asks for a well-formed body as well as the status.
            EXPECT_FALSE(reply.json.is_discarded()) << reply.message;
        }
    }
}

// `zvdice-bot api ARGS` (or another mode's) as a child process, its
// standard error on a pipe.
class BotProcess {
public:
    // Takes the arguments by value because the child's argv points into these very strings.
    explicit BotProcess(std::vector<std::string> args,
                        const std::vector<std::string>& mode = {"api"}) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return;
        // Both insertions go to the front, so the later one ends up first: {"--threads", "0"}
        // becomes the program path, "api", "--threads", "0".
        args.insert(args.begin(), mode.begin(), mode.end());
        args.insert(args.begin(), ZVDICE_BOT_PATH);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeEnds[1], STDERR_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            // execv wants writable pointers and a null at the end. It returns only on failure, and
            // the child then leaves through _exit with 127, without running the test program's own
            // exit handlers.
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        // With the parent's copy of the write end closed, the child holds the remaining one, so
        // reading reports the end of the stream once the child is gone.
        errors_ = pipeEnds[0];
    }
    ~BotProcess() {
        // A child already collected by awaitExit must not be signalled, since its number may
        // belong to another process by then. SIGKILL cannot be ignored, so the blocking waitpid
        // after it comes back.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_ >= 0) ::close(errors_);
    }

    // Reads standard error until a line matches `pattern` (or 10 s pass).
    std::smatch awaitLine(const std::regex& pattern) {
        // Stays empty when the time runs out or the stream ends first; callers check empty()
        // before using a group.
        std::smatch found;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                // The line is kept in a member because a match holds iterators into the searched
                // string, not a copy. The result is therefore good until the next awaitLine call
                // and no longer than this object lives.
                line_ = pending_.substr(0, end);
                // Lines before the match are dropped, while text after it stays in pending_ for
                // the next call.
                pending_.erase(0, end + 1);
                if (std::regex_search(line_, found, pattern)) return found;
            }
            pollfd watched{errors_, POLLIN, 0};
            // Waits in steps of 100 ms so that the deadline is looked at again even when the child
            // stays silent.
            if (::poll(&watched, 1, 100) <= 0) continue;
            char bytes[512];
            const ssize_t got = ::read(errors_, bytes, sizeof bytes);
            // End of the stream: a child that ended without the expected line fails the test at
            // once instead of after ten seconds. A last line without a newline is not searched.
            if (got <= 0) break;
            pending_.append(bytes, static_cast<std::size_t>(got));
        }
        return found;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when the process has not ended within `wait`.
    int awaitExit(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Tells the destructor that the process has been collected and its number is no
                // longer ours.
                exited_ = true;
                // Death by a signal is reported the way shells do it, as 128 plus the number: an
                // unhandled SIGTERM gives 143 and cannot pass for a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // The process is still running here, and the destructor will end it.
        return -1;
    }

private:
    pid_t pid_ = -1;
    // Read end of the child's standard error, or -1 when there is no pipe.
    int errors_ = -1;
    bool exited_ = false;
    // Bytes read but not yet split into lines, possibly ending in the middle of one.
    std::string pending_;
    std::string line_;
};

TEST(ApiFront, SigtermAnswersTheRequestInFlightClosesIdleOnesAndExitsZero) {
    // Port 0 lets the system pick a free port, so the test must learn the real one from the
    // program's own "listening on" line.
    BotProcess bot({"--listen", "127.0.0.1:0", "--plugin", ZVDICE_MODULE_PATH});
    const std::smatch listening = bot.awaitLine(std::regex("listening on http://127.0.0.1:(\\d+)"));
    ASSERT_FALSE(listening.empty());
    const auto port = static_cast<unsigned short>(std::stoi(listening[1].str()));

    Client idle(port);
    // A full exchange makes this a connection waiting between requests, not a new one that has
    // sent nothing.
    ASSERT_EQ(idle.get("/v2/version").status(), 200);
    // A request whose header the server has read (it said Continue) and
    // whose body has not come yet.
    Client inFlight(port);
    const std::string body = R"({"command": "#ZVmake1"})";
    inFlight.sendRaw("POST " + std::string(kRoll) +
                     " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Expect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n");
    // Reading the 100 before the signal fixes the order: the server is known to be inside this
    // request when SIGTERM arrives.
    ASSERT_EQ(inFlight.read().status(), 100);

    bot.signal(SIGTERM);
    // Checked before the body is sent, so the idle connection has to close while the other request
    // is still open, not after it.
    EXPECT_TRUE(idle.closedByServer()) << "the idle connection is closed";
    inFlight.sendRaw(body);
    const Reply answered = inFlight.read();
    EXPECT_EQ(answered.status(), 200) << answered.message;
    EXPECT_EQ(answered.header("Connection"), "close");
    EXPECT_TRUE(inFlight.closedByServer());
    EXPECT_EQ(bot.awaitExit(10000ms), 0);
}

// Every mode reads its numbers, seconds and addresses with one grammar:
// the same refusals, worded alike, and exit status 2.
TEST(ModeOptions, EveryModeRefusesValuesOutsideTheirRangeAlike) {
    // The cases below hold references to these mode vectors, so the vectors must outlive the
    // table.
    const std::vector<std::string> api = {"api"};
    // Refused before any connection is tried; were one tried, it would fail at once.
    const std::vector<std::string> irc = {"irc",   "--server",  "127.0.0.1:1", "--nick",
                                          "zvbot", "--channel", "#a"};
    const std::vector<std::string> verify = {"verify",   "--nick",   "p",         "--target",
                                             "#t",       "--reply",  "x",         "--message",
                                             "#ZVmake1", "--around", "1000000000"};
    // The same mode reading a log, where --window has a ceiling of 86400 instead of 10000000000.
    const std::vector<std::string> audit = {"verify", "--log", "/dev/null"};
    // There are two wordings. Text that does not parse as the option's type is "invalid": a minus
    // sign, words, nan, an exponent, or twenty nines, which exceed 64 bits. A value that parses
    // but lies outside the range gets the range. One range depends on another option: with 8
    // connections in all, one address may have at most 8, so 9 is refused.
    const struct {
        const std::vector<std::string>& mode;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // clang-format off
        {api, {"--max-connections", "-1"},
         "the argument ('-1') for option '--max-connections' is invalid"},
        {api, {"--max-connections", "0"},
         "--max-connections takes whole numbers from 1 to 1000000"},
        {api, {"--max-connections", "99999999999999999999"},
         "the argument ('99999999999999999999') for option '--max-connections' is invalid"},
        {api, {"--max-connections", "many"},
         "the argument ('many') for option '--max-connections' is invalid"},
        {api, {"--max-connections", ""}, "the argument for option '--max-connections' is invalid"},
        {api, {"--max-connections-per-address", "0"},
         "--max-connections-per-address takes whole numbers from 1 to 1024"},
        {api, {"--max-connections", "8", "--max-connections-per-address", "9"},
         "--max-connections-per-address takes whole numbers from 1 to 8"},
        {api, {"--rate-burst", "-1"}, "the argument ('-1') for option '--rate-burst' is invalid"},
        {api, {"--rate-burst", "0"}, "--rate-burst takes whole numbers from 1 to 1000000"},
        {api, {"--rate-limit", "-1"}, "the argument ('-1') for option '--rate-limit' is invalid"},
        {api, {"--rate-limit", "nan"}, "the argument ('nan') for option '--rate-limit' is invalid"},
        {api, {"--rate-limit", "1e9"}, "the argument ('1e9') for option '--rate-limit' is invalid"},
        {api, {"--rate-limit", "2000000"}, "--rate-limit takes numbers from 0 to 1e+06"},
        {api, {"--request-timeout", "0"}, "--request-timeout takes seconds from 0.001 to 3600"},
        {api, {"--request-timeout", "0.0004"},
         "--request-timeout takes seconds from 0.001 to 3600"},
        {api, {"--idle-timeout", "3600.5"}, "--idle-timeout takes seconds from 0.001 to 3600"},
        {api, {"--idle-timeout", "-5"},
         "the argument ('-5') for option '--idle-timeout' is invalid"},
        {api, {"--idle-timeout", ""}, "the argument for option '--idle-timeout' is invalid"},
        {api, {"--threads", "0"}, "--threads takes whole numbers from 1 to 64"},
        {api, {"--threads", "65"}, "--threads takes whole numbers from 1 to 64"},
        {api, {"--listen", "127.0.0.1"},
         "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {api, {"--listen", "127.0.0.1:65536"},
         "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {api, {"--listen", "localhost:80"},
         "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {api, {"--metrics-listen", "127.0.0.1:"},
         "--metrics-listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},

        {irc, {"--ping-timeout", "-1"},
         "the argument ('-1') for option '--ping-timeout' is invalid"},
        {irc, {"--ping-timeout", "0"},
         "--ping-timeout takes whole seconds from 1 to 604800 (a week)"},
        {irc, {"--ping-after", "604801"},
         "--ping-after takes whole seconds from 1 to 604800 (a week)"},
        {irc, {"--queue-lines", "99999999999999999999"},
         "the argument ('99999999999999999999') for option '--queue-lines' is invalid"},
        {irc, {"--queue-lines", "10001"}, "--queue-lines takes at most 10000"},
        {irc, {"--sender-window", "soon"},
         "the argument ('soon') for option '--sender-window' is invalid"},
        {irc, {"--flood-interval", ""}, "the argument for option '--flood-interval' is invalid"},
        {irc, {"--flood-interval", "0"}, "--flood-interval takes seconds from 0.001 to 3600"},
        {irc, {"--metrics-listen", "127.0.0.1"},
         "--metrics-listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {irc, {"--metrics-listen", "localhost:9464"},
         "--metrics-listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},

        {verify, {"--window", "-1"}, "the argument ('-1') for option '--window' is invalid"},
        {verify, {"--window", "10000000001"},
         "--window takes whole seconds from 0 to 10000000000"},
        {verify, {"--window", "99999999999999999999"},
         "the argument ('99999999999999999999') for option '--window' is invalid"},
        {verify, {"--window", "1e3"}, "the argument ('1e3') for option '--window' is invalid"},
        {verify, {"--window", ""}, "the argument for option '--window' is invalid"},
        {audit, {"--window", "-1"}, "the argument ('-1') for option '--window' is invalid"},
        {audit, {"--window", "86401"}, "--window takes whole seconds from 0 to 86400 (a day)"},
        {audit, {"--window", "many"}, "the argument ('many') for option '--window' is invalid"},
        // clang-format on
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.mode.front() + ": " + each.message);
        BotProcess bot(each.args, each.mode);
        // Takes the first line with the program's prefix and captures the rest, which must then
        // equal the expected message in full.
        const std::smatch said = bot.awaitLine(std::regex("zvdice-bot: (.*)"));
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said[1].str(), each.message);
        EXPECT_EQ(bot.awaitExit(10000ms), 2);
    }
}

TEST(ApiOptions, ARefusedValueFromTheConfigFileNamesItsLine) {
    std::string folder = (std::filesystem::temp_directory_path() / "zvdice-api-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and folder holds the real
    // name afterwards.
    ASSERT_TRUE(::mkdtemp(folder.data()));
    const std::string ini = folder + "/api.ini";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the program starts.
    std::ofstream(ini) << "listen = 127.0.0.1:0\nrate-burst = 0\n";
    BotProcess bot({"--config", ini});
    const std::smatch said = bot.awaitLine(std::regex("zvdice-bot: (.*)"));
    ASSERT_FALSE(said.empty());
    // The refused value stands on the second line, hence ":2:". In a file the option is named
    // without its leading dashes, and the rest of the wording matches the command line's.
    EXPECT_EQ(said[1].str(), ini + ":2: rate-burst takes whole numbers from 1 to 1000000");
    EXPECT_EQ(bot.awaitExit(10000ms), 2);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zvdice::bot::api::testing
