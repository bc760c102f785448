// What the HTTP server's listener and its connections share: the limits, the
// handler and log, the counts of connections open and by address, and the
// list of connections a stopping server closes. Used by http_server.cpp and
// http_session.cpp alone.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bot/server/http_server.h"

namespace zvdice::bot::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// What the server asks of a connection when it stops: each is called from
// any thread and does its work on the connection's own strand.
class Connection {
public:
    virtual ~Connection() = default;
    // Closes the connection if it waits for a request; one being read or
    // answered is answered, with Connection: close.
    virtual void stopGently() = 0;
    virtual void stopNow() = 0;
};

// What every connection shares; kept alive by the connections themselves.
struct ServerCore {
    ServerCore(const ServerLimits& limits, const HttpHandler& handler, BufferedLog& log,
               ssl::context* tls)
        : limits(limits), handler(handler), log(log), tls(tls), limiter(limits.rate) {}

    // Takes a place for a connection from `address` (a rateLimitKey) unless
    // that address holds its share already.
    bool admitFrom(const std::string& address) {
        const std::lock_guard lock(mutex);
        std::size_t& count = perAddress[address];
        if (count >= limits.maxConnectionsPerAddress) return false;
        ++count;
        return true;
    }

    void leave(const std::string& address) {
        const std::lock_guard lock(mutex);
        const auto found = perAddress.find(address);
        if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
    }

    // Whether the server is stopping: then the connection closes at once.
    bool enroll(Connection* connection, std::weak_ptr<Connection> handle) {
        const std::lock_guard lock(mutex);
        connections.emplace(connection, std::move(handle));
        return stopping;
    }

    void withdraw(Connection* connection) {
        const std::lock_guard lock(mutex);
        connections.erase(connection);
    }

    std::vector<std::shared_ptr<Connection>> liveConnections() {
        const std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Connection>> live;
        for (const auto& [key, handle] : connections) {
            if (auto connection = handle.lock()) live.push_back(std::move(connection));
        }
        return live;
    }

    std::size_t connectionCount() {
        const std::lock_guard lock(mutex);
        return connections.size();
    }

    const ServerLimits limits;
    const HttpHandler& handler;
    BufferedLog& log;
    ssl::context* tls;
    RateLimiter limiter;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> shedding{0};
    std::function<void(unsigned)> refused;  // see HttpServer::onRefusal
    std::atomic<bool> stopping{false};
    std::mutex mutex;                                         // guards what follows
    std::unordered_map<std::string, std::size_t> perAddress;  // open connections by address
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

enum class Admission { serve, busy, addressFull };

// Serves one accepted connection (TLS when the core has a context): admitted,
// or turned away with 503 or 429 as `admission` says.
void startSession(tcp::socket socket, std::shared_ptr<ServerCore> core, const tcp::endpoint& peer,
                  Admission admission, std::string address);

}  // namespace zvdice::bot::server
