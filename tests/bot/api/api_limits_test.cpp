// The server's limits for real, over loopback: a slow client, a burst from one
// address beside another, a forwarded address, the connection cap, idle
// connections, and TLS.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api_support.h"
#include "hostkit/replay.h"
#include "hostkit/text_codec.h"

namespace zvdice::bot::api::testing {
namespace {

using namespace std::chrono_literals;

// True when the server closes the connection within `wait`.
bool closesWithin(tcp::socket& socket, std::chrono::milliseconds wait) {
    pollfd watched{socket.native_handle(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

ServerLimits withoutRateLimit() {
    ServerLimits limits;
    limits.rate.perSecond = 0;
    return limits;
}

TEST(ApiLimits, ClosesAClientThatSendsItsRequestOneByteASecond) {
    std::signal(SIGPIPE, SIG_IGN);
    RunningServer server(ServerLimits{});  // the defaults a user gets
    Client client(server.port());
    const std::string request = "GET /v2/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::size_t sent = 0;
    bool closed = false;
    while (!closed && sent < request.size()) {
        boost::system::error_code error;
        net::write(client.socket(), net::buffer(&request[sent], 1), error);
        if (error) break;
        ++sent;
        closed = closesWithin(client.socket(), 1000ms);
    }
    EXPECT_TRUE(closed) << "the whole request was sent, " << sent << " seconds";
    // One byte a second: the close came within ten seconds.
    EXPECT_LE(sent, 10u);
}

TEST(ApiLimits, SlowsABurstFromOneAddressWhileAnotherIsServed) {
    ServerLimits limits;
    limits.rate = {0.2, 5};  // a request each 5 s after a burst of 5
    RunningServer server(limits);
    Client busy(server.port(), "127.0.0.1");
    std::vector<int> statuses;
    Reply refused;
    // Common dice: a ZVdice command asked again in one second would wait for
    // a second of its own, which the bucket refills in the meantime.
    for (int i = 0; i < 8; ++i) {
        Reply reply = busy.get("/v2/game_system/ZVdice/roll?command=2D6");
        statuses.push_back(reply.status());
        if (reply.status() == 429) refused = std::move(reply);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429, 429, 429}));
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_EQ(refused.json["reason"], "too many requests from this address");
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");

    Client other(server.port(), "127.0.0.2");
    EXPECT_EQ(other.get("/v2/game_system/ZVdice/roll?command=%23ZVmake1").status(), 200);
    EXPECT_EQ(busy.get("/v2/version").status(), 429) << "the first address is still slowed";
}

TEST(ApiLimits, CountsTheForwardedAddressOnlyBehindATrustedProxy) {
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted proxy" : "no proxy trusted");
        ServerLimits limits;
        limits.rate = {0.2, 2};
        limits.trustProxy = trusted;
        RunningServer server(limits);
        Client proxy(server.port());
        const auto from = [&proxy](const std::string& forwarded) {
            http::request<http::string_body> request(http::verb::get, "/v2/version", 11);
            request.set("X-Forwarded-For", forwarded);
            return proxy.send(request).status();
        };
        EXPECT_EQ(from("203.0.113.7"), 200);
        EXPECT_EQ(from("203.0.113.7"), 200);
        EXPECT_EQ(from("203.0.113.7"), 429);
        // What the proxy saw comes last; what the client claimed before it counts for nothing.
        EXPECT_EQ(from("203.0.113.7, 198.51.100.1"), trusted ? 200 : 429);
        EXPECT_EQ(from("198.51.100.1, 203.0.113.7"), 429);
    }
}

TEST(ApiLimits, TurnsAwayConnectionsPastTheCap) {
    ServerLimits limits = withoutRateLimit();
    limits.maxConnections = 3;
    RunningServer server(limits);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(server.port()));
        ASSERT_EQ(held.back()->get("/v2/version").status(), 200);
    }
    Client extra(server.port());
    const Reply busy = extra.get("/v2/version");
    EXPECT_EQ(busy.status(), 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(busy.json["reason"], "the server has too many open connections; try again shortly");
    EXPECT_TRUE(extra.closedByServer());

    held.pop_back();
    for (int i = 0; i < 500 && server.openConnections() >= 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    Client next(server.port());
    EXPECT_EQ(next.get("/v2/version").status(), 200);
    for (const auto& client : held) EXPECT_EQ(client->get("/v2/version").status(), 200);
}

TEST(ApiLimits, ClosesAKeptAliveConnectionLeftIdle) {
    ServerLimits limits = withoutRateLimit();
    limits.idleTimeout = 200ms;
    RunningServer server(limits);
    Client client(server.port());
    ASSERT_EQ(client.get("/v2/version").status(), 200);
    EXPECT_TRUE(client.closedByServer());
    for (int i = 0; i < 500 && server.openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.openConnections(), 0u);
}

TEST(ApiThreads, ServesConnectionsFromSeveralThreadsAtOnce) {
    RunningServer server(withoutRateLimit(), {}, nullptr, 2);
    std::vector<std::thread> players;
    std::atomic<int> sound{0};
    for (int player = 0; player < 4; ++player) {
        players.emplace_back([&server, &sound, player] {
            Client client(server.port());
            for (int roll = 0; roll < 25; ++roll) {
                // A command of its own each time, so that no roll waits for
                // a second not yet used for it.
                const std::string target = std::to_string(3 + 100 * player + roll);
                const Reply reply =
                    client.get("/v2/game_system/ZVdice/roll?command=%23ZVdamage9," + target);
                if (reply.status() != 200) continue;
                const auto replayed =
                    hostkit::replayReply(std::stoll(reply.header("ZVdice-Second")), "api", "#api",
                                         "#ZVdamage 9 " + target);
                if (replayed &&
                    hostkit::cp932ToUtf8(*replayed) ==
                        "NOTICE #api :api -> " + reply.json["text"].get<std::string>()) {
                    ++sound;
                }
            }
        });
    }
    for (auto& player : players) player.join();
    EXPECT_EQ(sound.load(), 100) << "every answer the module's for its second";
    const std::string log = server.stopAndReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 100) << log;
}

TEST(ApiTls, ServesTheContractOverTls) {
    std::string folder = (std::filesystem::temp_directory_path() / "zvdice-api-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(folder.data()));
    const std::string certificate = folder + "/server.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 "
                           "-subj /CN=127.0.0.1 -nodes -keyout " +
                           certificate + " -out " + certificate + " 2>/dev/null")
                              .c_str()),
              0);
    net::ssl::context serverTls(net::ssl::context::tls_server);
    serverTls.use_certificate_chain_file(certificate);
    serverTls.use_private_key_file(certificate, net::ssl::context::pem);
    RunningServer server(withoutRateLimit(), {}, &serverTls);

    net::io_context io;
    net::ssl::context clientTls(net::ssl::context::tls_client);
    clientTls.load_verify_file(certificate);
    net::ssl::stream<tcp::socket> stream(io, clientTls);
    stream.set_verify_mode(net::ssl::verify_peer);
    stream.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(net::ssl::stream_base::client);
    http::request<http::string_body> request(http::verb::get,
                                             "/v2/game_system/ZVdice/roll?command=%23ZVmake1", 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_NE(response.body().find("所持金"), std::string::npos) << response.body();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zvdice::bot::api::testing
