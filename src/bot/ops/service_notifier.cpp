// The NOTIFY_SOCKET datagrams, and the watchdog's keep-alive timer.
#include "bot/ops/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hostkit/text_helpers.h"

namespace zvdice::bot::ops {

ServiceNotifier::ServiceNotifier() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return;
    const std::string_view name(path);
    sockaddr_un address{};
    // Only unix socket paths and abstract names; the sun_path must hold it.
    if (name.size() < 2 || name.size() >= sizeof address.sun_path ||
        (name.front() != '/' && name.front() != '@')) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    const std::size_t length =
        offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '@' ? 0 : 1);
    address_.assign(reinterpret_cast<const char*>(&address), length);
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) ::close(socket_);
}

void ServiceNotifier::notify(std::string_view state) const {
    if (socket_ < 0) return;
    ::sendto(socket_, state.data(), state.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(address_.data()),
             static_cast<socklen_t>(address_.size()));
}

namespace {
// One line: a STATUS= value ends at the first line feed.
std::string oneLine(std::string_view status) {
    return std::string(status.substr(0, status.find('\n')));
}
}  // namespace

void ServiceNotifier::ready(std::string_view status) const {
    notify("READY=1\nSTATUS=" + oneLine(status));
}

void ServiceNotifier::reloading() const {
    // The manager matches the reload to this time (sd_notify(3)).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros) +
           "\nSTATUS=reloading the configuration");
}

void ServiceNotifier::stopping() const { notify("STOPPING=1\nSTATUS=stopping"); }

void ServiceNotifier::status(std::string_view status) const { notify("STATUS=" + oneLine(status)); }

std::optional<std::chrono::microseconds> ServiceNotifier::watchdogInterval() const {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return std::nullopt;
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
        const auto owner = hostkit::parseNumber<long long>(pid);
        if (!owner || *owner != static_cast<long long>(::getpid())) return std::nullopt;
    }
    const auto micros = hostkit::parseNumber<long long>(usec);
    if (!micros || *micros <= 0) return std::nullopt;
    return std::chrono::microseconds(*micros / 2);
}

WatchdogTimer::WatchdogTimer(boost::asio::io_context& io, const ServiceNotifier& notifier)
    : timer_(io), notifier_(notifier), interval_(notifier.watchdogInterval()) {}

void WatchdogTimer::start() {
    if (!notifier_.enabled() || !interval_) return;
    notifier_.notify("WATCHDOG=1");
    arm();
}

void WatchdogTimer::stop() {
    stopped_ = true;
    timer_.cancel();
}

void WatchdogTimer::arm() {
    timer_.expires_after(*interval_);
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (error || stopped_) return;
        notifier_.notify("WATCHDOG=1");
        arm();
    });
}

}  // namespace zvdice::bot::ops
