// For the API tests: the server running on loopback in a thread of its own,
// with the real module, and a plain HTTP/1.1 client that can speak from any
// loopback address.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot/api/api_router.h"
#include "bot/api/dice_roller.h"
#include "bot/server/buffered_log.h"
#include "bot/server/http_server.h"
#include "hostkit/loaded_module.h"
#include "hostkit/module_caller.h"

namespace zvdice::bot::api::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using server::BufferedLog;
using server::ServerLimits;

class RunningServer {
public:
    // `threads` run the io_context, as --threads does.
    explicit RunningServer(const ServerLimits& limits, RouterSettings settings = {},
                           net::ssl::context* tls = nullptr, unsigned threads = 1)
        : module_(ZVDICE_MODULE_PATH),
          roller_(hostkit::makeModuleCaller(module_)),
          router_(withVersion(std::move(settings)), roller_),
          server_(io_, {net::ip::make_address("127.0.0.1"), 0}, limits, router_, log_, tls) {
        server_.start();
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~RunningServer() { stop(); }

    unsigned short port() const { return server_.localEndpoint().port(); }
    std::size_t openConnections() const { return server_.openConnections(); }

    // Stops the server and returns what it logged.
    std::string stopAndReadLog() {
        stop();
        log_.flush();
        return logText_.str();
    }

private:
    static RouterSettings withVersion(RouterSettings settings) {
        settings.version = "9.9.9";
        return settings;
    }
    void stop() {
        if (threads_.empty()) return;
        server_.stop();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    std::ostringstream logText_;
    BufferedLog log_{logText_};
    hostkit::LoadedModule module_;
    DiceRoller roller_;
    ApiRouter router_;
    net::io_context io_;
    server::HttpServer server_;
    std::vector<std::thread> threads_;
};

struct Reply {
    http::response<http::string_body> message;
    nlohmann::json json;  // the body, or discarded when it is no JSON
    int status() const { return static_cast<int>(message.result_int()); }
    std::string header(std::string_view name) const { return std::string(message[name]); }
};

// One connection, from `source` (any 127.x.y.z address is this host).
class Client {
public:
    explicit Client(unsigned short port, const std::string& source = "127.0.0.1") : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind({net::ip::make_address(source), 0});
        socket_.connect({net::ip::make_address("127.0.0.1"), port});
    }

    Reply send(http::request<http::string_body> request) {
        request.set(http::field::host, "127.0.0.1");
        request.prepare_payload();
        http::write(socket_, request);
        return read();
    }

    Reply get(const std::string& target) { return send({http::verb::get, target, 11}); }

    // HEAD: the answer's headers only, whatever length they announce.
    Reply head(const std::string& target) {
        http::request<http::string_body> request(http::verb::head, target, 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket_, request);
        http::response_parser<http::string_body> parser;
        parser.skip(true);
        http::read(socket_, buffer_, parser);
        Reply reply;
        reply.message = parser.release();
        return reply;
    }

    void sendRaw(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }

    Reply read() {
        Reply reply;
        http::read(socket_, buffer_, reply.message);
        reply.json = nlohmann::json::parse(reply.message.body(), nullptr, false);
        return reply;
    }

    // True when the server has closed the connection: a read finds its end.
    bool closedByServer() {
        boost::system::error_code error;
        char byte;
        socket_.read_some(net::buffer(&byte, 1), error);
        return error == net::error::eof || error == net::error::connection_reset;
    }

    tcp::socket& socket() { return socket_; }

private:
    net::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace zvdice::bot::api::testing
