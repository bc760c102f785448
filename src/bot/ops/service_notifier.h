// Telling the service manager how the process is doing: the NOTIFY_SOCKET
// datagram protocol of sd_notify(3) (READY=1, RELOADING=1, STOPPING=1,
// STATUS=..., WATCHDOG=1), written out rather than linked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zvdice::bot::ops {

// Reads NOTIFY_SOCKET once; without it every call does nothing. A path that
// starts with '@' names the abstract namespace. Sends are datagrams that
// never block the caller for long; one that fails is dropped (the manager
// may be gone at a stop).
class ServiceNotifier {
public:
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool enabled() const { return socket_ >= 0; }
    // "READY=1\nSTATUS=..." etc.: newline-separated assignments.
    void notify(std::string_view state) const;
    void ready(std::string_view status) const;
    void reloading() const;
    void stopping() const;
    void status(std::string_view status) const;

    // Half of WATCHDOG_USEC, when the manager asked for keep-alives from
    // this process (WATCHDOG_PID unset or ours); nothing otherwise.
    std::optional<std::chrono::microseconds> watchdogInterval() const;

private:
    int socket_ = -1;
    std::string address_;  // the socket address as sendto() wants it
};

// Sends WATCHDOG=1 from the io_context at the notifier's pace, so that a
// serving loop that hangs stops the keep-alives. Does nothing without a
// watchdog. Stops with stop() or when the io_context is destroyed.
class WatchdogTimer {
public:
    WatchdogTimer(boost::asio::io_context& io, const ServiceNotifier& notifier);
    void start();
    void stop();

private:
    void arm();
    boost::asio::steady_timer timer_;
    const ServiceNotifier& notifier_;
    std::optional<std::chrono::microseconds> interval_;
    bool stopped_ = false;
};

}  // namespace zvdice::bot::ops
