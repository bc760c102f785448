// The Asio side of the IRC mode: sockets, TLS, the write queue and the timer.
#include "bot/irc/transport/irc_transport.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bot/irc/transport/event_log.h"
#include "hostkit/irc_message.h"
#include "hostkit/log_text.h"

namespace zvdice::bot::irc {

using hostkit::LineFramer;

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Tags may add up to 8191 bytes before the 512 of the message proper.
constexpr std::size_t kMaxIncomingLineBytes = 8191 + 512;
// How long a closing connection may take to write its last lines (QUIT).
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr auto kOverlongReportEvery = std::chrono::seconds(60);
// Lines handed to one write at most: a busy bot sends its queue in one system
// call instead of one per line.
constexpr std::size_t kLinesPerWrite = 64;
// The timer fires at most once per this long. With a --flood-interval below
// it, the lines whose tokens came in between leave together (never more than
// the bucket holds) instead of the bot waking for each line. Shorter when the
// bucket fills sooner, so that no token is lost to the wait.
constexpr auto kShortestWakeGap = std::chrono::milliseconds(50);

Clock::duration wakeGapFor(const IrcSettings& settings) {
    return std::min<Clock::duration>(
        kShortestWakeGap,
        settings.floodInterval * static_cast<long>(std::max<std::size_t>(settings.floodBurst, 1)));
}

bool isIpAddress(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

// The names a certificate is for: its DNS and IP subject alternative names,
// else its common name.
std::string certificateNames(X509* certificate) {
    std::string names;
    const auto add = [&names](const std::string& name) {
        names += (names.empty() ? "" : ", ") + name;
    };
    auto* alternatives = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alternatives != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
            if (name->type == GEN_DNS) {
                const ASN1_IA5STRING* dns = name->d.dNSName;
                add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<std::size_t>(ASN1_STRING_length(dns))));
            } else if (name->type == GEN_IPADD) {
                const ASN1_OCTET_STRING* ip = name->d.iPAddress;
                const int length = ASN1_STRING_length(ip);
                char text[INET6_ADDRSTRLEN] = {};
                if ((length == 4 || length == 16) &&
                    inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                              sizeof text) != nullptr) {
                    add(text);
                }
            }
        }
        GENERAL_NAMES_free(alternatives);
    }
    if (names.empty()) {
        char common[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                      sizeof common) > 0) {
            add(common);
        }
    }
    return names.empty() ? std::string("no name at all") : hostkit::printable(names);
}

}  // namespace

// The TLS side of a connection as the settings were when it opened.
struct IrcTransport::TlsSetup {
    asio::ssl::context context{asio::ssl::context::tls_client};
    bool insecure = false;
    bool certificate = false;
};

struct IrcTransport::Connection {
    explicit Connection(asio::io_context& io) : socket(io), closeTimer(io) {}

    template <typename Handler>
    void readSome(asio::mutable_buffer buffer, Handler&& handler) {
        if (tls) {
            tls->async_read_some(buffer, std::forward<Handler>(handler));
        } else {
            socket.async_read_some(buffer, std::forward<Handler>(handler));
        }
    }

    template <typename Buffers, typename Handler>
    void write(const Buffers& buffers, Handler&& handler) {
        if (tls) {
            asio::async_write(*tls, buffers, std::forward<Handler>(handler));
        } else {
            asio::async_write(socket, buffers, std::forward<Handler>(handler));
        }
    }

    void close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    tcp::socket socket;
    asio::steady_timer closeTimer;  // bounds the last writes of a closing connection
    std::shared_ptr<TlsSetup> tlsSetup;
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    std::string peerNames;  // what the server's certificate is for, once seen
    std::array<char, 4096> readBuffer{};
    LineFramer framer{kMaxIncomingLineBytes};
    bool open = false;
    bool writing = false;
    bool closeAfterWrites = false;
    std::deque<std::string> toWrite;  // a deque: lines pushed behind a write keep their place
    std::size_t writingLines = 0;     // the first lines of toWrite, being written
    std::vector<asio::const_buffer> writeBuffers;
    std::size_t unsentBytes = 0;
};

IrcTransport::IrcTransport(asio::io_context& io, IrcClient& client, const IrcSettings& settings,
                           BotLog& log, const ClientCertificate* certificate, EventSink onEvent)
    : io_(io),
      client_(client),
      log_(log),
      onEvent_(std::move(onEvent)),
      verbose_(settings.verbose),
      wakeGap_(wakeGapFor(settings)),
      tls_(makeTlsSetup(settings, certificate)),
      resolver_(io),
      wakeTimer_(io) {}

std::shared_ptr<IrcTransport::TlsSetup> IrcTransport::makeTlsSetup(
    const IrcSettings& settings, const ClientCertificate* certificate) {
    auto setup = std::make_shared<TlsSetup>();
    auto& context = setup->context;
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    if (certificate != nullptr) {
        certificate->applyTo(context.native_handle());
        setup->certificate = true;
    }
    setup->insecure = settings.tlsInsecure;
    if (settings.tlsInsecure) {
        context.set_verify_mode(asio::ssl::verify_none);
        return setup;
    }
    if (settings.tlsCaFile.empty()) {
        context.set_default_verify_paths();
    } else {
        if (!std::ifstream(settings.tlsCaFile)) {
            throw std::runtime_error("cannot read the CA file " + settings.tlsCaFile +
                                     " (--tls-ca): " + std::strerror(errno));
        }
        error_code error;
        context.load_verify_file(settings.tlsCaFile, error);
        if (error) {
            throw std::runtime_error("the CA file " + settings.tlsCaFile +
                                     " (--tls-ca) holds no usable PEM certificate");
        }
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    return setup;
}

IrcTransport::~IrcTransport() = default;

void IrcTransport::start() { apply(client_.start(Clock::now())); }

void IrcTransport::stop(const std::string& reason) { apply(client_.stop(reason, Clock::now())); }

void IrcTransport::reload(const IrcSettings& settings, const ClientCertificate* certificate) {
    auto next = makeTlsSetup(settings, certificate);  // throws before anything changes
    tls_ = std::move(next);
    verbose_ = settings.verbose;
    wakeGap_ = wakeGapFor(settings);
    const auto now = Clock::now();
    apply(client_.reload(settings, now));
    if (verbose_) log_.info("state: " + describeState(client_, now));
}

void IrcTransport::apply(Actions actions) {
    if (observer_) observer_(actions);
    for (const auto& event : actions.events) {
        logEvent(log_, event);
        if (onEvent_) onEvent_(event);
    }
    if (current_) {
        for (auto& line : actions.lines) {
            current_->unsentBytes += line.size();
            current_->toWrite.push_back(std::move(line));
        }
        // Lines that come while the timer is about to fire (more tokens of a
        // bot pacing its replies, as each write ends) go with the tick's.
        if (!current_->writing && current_->open && !holdWrites_ && !wakeIsNear(Clock::now())) {
            startWrite(current_);
        }
    }
    if (actions.close) closeCurrent();
    if (actions.connect) startConnect(*actions.connect);
    if (actions.finished) {
        finished_ = true;
        if (current_ && current_->open && !current_->writing) startWrite(current_);
        wakeTimer_.cancel();
        resolver_.cancel();
        return;
    }
    armWakeTimer(actions.wakeAt);
}

void IrcTransport::armWakeTimer(const std::optional<Clock::time_point>& wakeAt) {
    if (!wakeAt) {
        if (armedAt_) wakeTimer_.cancel();
        armedAt_.reset();
        resumeHeldRead();
        return;
    }
    const auto expiry = std::max(*wakeAt, lastWake_ + wakeGap_);
    // A timer armed no later than needed stays: the core takes a tick at any
    // time and answers with the next wake, so a busy bot whose wake time moves
    // with every line does not re-arm the timer for each.
    if (armedAt_ && *armedAt_ <= expiry) return;
    armedAt_ = expiry;
    wakeTimer_.expires_at(expiry);
    wakeTimer_.async_wait([this](const error_code& error) {
        if (error || finished_) return;
        armedAt_.reset();
        lastWake_ = Clock::now();
        apply(client_.tick(lastWake_));
        resumeHeldRead();
    });
}

bool IrcTransport::wakeIsNear(Clock::time_point now) const {
    return armedAt_ && *armedAt_ <= now + wakeGap_;
}

void IrcTransport::resumeHeldRead() {
    if (current_ && current_->open && !current_->writing) startWrite(current_);
    if (!readHeld_) return;
    readHeld_ = false;
    if (current_ && current_->open) startRead(current_);
}

void IrcTransport::closeCurrent() {
    const auto connection = std::exchange(current_, nullptr);
    resolver_.cancel();
    if (!connection) return;
    if (!connection->open || (!connection->writing && connection->toWrite.empty())) {
        return connection->close();
    }
    // Let the last lines go out, but not for ever.
    connection->closeAfterWrites = true;
    connection->closeTimer.expires_after(kCloseGrace);
    connection->closeTimer.async_wait([connection](const error_code& error) {
        if (!error) connection->close();
    });
    if (!connection->writing) startWrite(connection);  // lines held while a read was handled
}

void IrcTransport::startConnect(const ConnectTarget& target) {
    auto connection = std::make_shared<Connection>(io_);
    connection->tlsSetup = tls_;
    current_ = connection;
    resolver_.async_resolve(
        target.host, std::to_string(target.port),
        [this, connection, target](const error_code& error, tcp::resolver::results_type endpoints) {
            if (connection != current_) return;
            if (error) {
                return handleLoss(connection,
                                  "cannot resolve " + target.host + ": " + error.message());
            }
            asio::async_connect(
                connection->socket, endpoints,
                [this, connection, target](const error_code& error, const tcp::endpoint& endpoint) {
                    if (connection != current_) return;
                    if (error) return handleLoss(connection, "cannot connect: " + error.message());
                    log_.info("connected to " + endpoint.address().to_string() + " port " +
                              std::to_string(endpoint.port()));
                    // A reply's second line must not wait for the server's
                    // delayed ACK of the first.
                    error_code ignored;
                    connection->socket.set_option(tcp::no_delay(true), ignored);
                    if (!target.tls) return handleConnected(connection, false);
                    startHandshake(connection, target);
                });
        });
}

void IrcTransport::startHandshake(const ConnectionPtr& connection, const ConnectTarget& target) {
    TlsSetup& setup = *connection->tlsSetup;
    connection->tls.emplace(connection->socket, setup.context);
    SSL* ssl = connection->tls->native_handle();
    const bool ip = isIpAddress(target.host);
    if (!ip) SSL_set_tlsext_host_name(ssl, target.host.c_str());
    if (!setup.insecure) {
        // OpenSSL checks the name, so that a mismatch says so (not "unspecified").
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
        } else {
            SSL_set1_host(ssl, target.host.c_str());
        }
        // The stream that keeps this callback belongs to the connection: a
        // plain pointer, or the two would keep each other alive.
        Connection* self = connection.get();
        connection->tls->set_verify_callback(
            [self](bool preverified, asio::ssl::verify_context& context) {
                X509_STORE_CTX* store = context.native_handle();
                if (X509_STORE_CTX_get_error_depth(store) == 0) {
                    if (X509* certificate = X509_STORE_CTX_get_current_cert(store)) {
                        self->peerNames = certificateNames(certificate);
                    }
                }
                return preverified;
            });
    }
    connection->tls->async_handshake(
        asio::ssl::stream_base::client, [this, connection, target](const error_code& error) {
            if (connection != current_) return;
            if (error) {
                const long verify = SSL_get_verify_result(connection->tls->native_handle());
                std::string reason = "TLS handshake failed: ";
                if (verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                    verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
                    reason += "asked for " + target.host + ", but the certificate is for " +
                              connection->peerNames;
                } else {
                    reason += error.message();
                    if (verify != X509_V_OK) {
                        reason += std::string(" (certificate: ") +
                                  X509_verify_cert_error_string(verify) + ")";
                    }
                }
                return handleLoss(connection, reason);
            }
            log_.info(std::string("TLS established (") +
                      SSL_get_version(connection->tls->native_handle()) + ")");
            handleConnected(connection, true);
        });
}

void IrcTransport::handleConnected(const ConnectionPtr& connection, bool tls) {
    connection->open = true;
    readHeld_ = false;  // a read held for the connection before is no more
    startRead(connection);
    const TlsSetup& setup = *connection->tlsSetup;
    apply(client_.connected(Clock::now(),
                            ConnectionInfo{tls, tls && !setup.insecure, tls && setup.certificate}));
}

void IrcTransport::startRead(const ConnectionPtr& connection) {
    connection->readSome(asio::buffer(connection->readBuffer),
                         [this, connection](const error_code& error, std::size_t bytes) {
                             if (connection != current_) return;
                             if (error) {
                                 return handleLoss(connection,
                                                   error == asio::error::eof
                                                       ? "server closed the connection"
                                                       : "connection lost: " + error.message());
                             }
                             handleRead(connection, bytes);
                         });
}

void IrcTransport::handleRead(const ConnectionPtr& connection, std::size_t bytes) {
    connection->framer.feed(std::string_view(connection->readBuffer.data(), bytes));
    const std::size_t discardedBefore = connection->framer.discardedLines();
    // The answers to every line read go out together once all are handled.
    holdWrites_ = true;
    while (auto line = connection->framer.nextLine()) {
        apply(client_.received(*line, Clock::now()));
        // The line may have ended this connection (ERROR, a stop).
        if (connection != current_) {
            holdWrites_ = false;
            return;
        }
    }
    holdWrites_ = false;
    const auto now = Clock::now();
    // While the timer is about to fire anyway (a bot pacing its replies), the
    // answers and the next read wait for it: what comes in meanwhile is read,
    // and what goes out is written, in one go then, instead of a read and a
    // write for every few lines the server passes on.
    // A read that filled the buffer leaves more waiting: that is read at once.
    if (wakeIsNear(now) && bytes < connection->readBuffer.size()) {
        readHeld_ = true;
    } else {
        if (!connection->writing && connection->open) startWrite(connection);
    }
    if (connection->framer.discardedLines() != discardedBefore &&
        (!overlongReportedAt_ || now >= *overlongReportedAt_ + kOverlongReportEvery)) {
        overlongReportedAt_ = now;
        log_.warning("ignored an over-long line from the server");
    }
    if (!readHeld_) startRead(connection);
}

void IrcTransport::handleLoss(const ConnectionPtr& connection, const std::string& reason) {
    if (connection != current_) return;
    current_.reset();
    connection->close();
    apply(client_.disconnected(reason, Clock::now()));
}

void IrcTransport::startWrite(const ConnectionPtr& connection) {
    if (connection->toWrite.empty()) {
        if (connection->closeAfterWrites) {
            connection->close();
            connection->closeTimer.cancel();
        }
        return;
    }
    connection->writing = true;
    connection->writingLines = std::min(connection->toWrite.size(), kLinesPerWrite);
    connection->writeBuffers.clear();
    for (std::size_t i = 0; i < connection->writingLines; ++i) {
        connection->writeBuffers.push_back(asio::buffer(connection->toWrite[i]));
    }
    connection->write(connection->writeBuffers,
                      [this, connection](const error_code& error, std::size_t) {
                          connection->writing = false;
                          for (; connection->writingLines > 0; --connection->writingLines) {
                              connection->unsentBytes -= connection->toWrite.front().size();
                              connection->toWrite.pop_front();
                          }
                          if (error) {
                              if (connection != current_) return connection->close();
                              return handleLoss(connection, "write failed: " + error.message());
                          }
                          startWrite(connection);
                          // The core holds lines back while the server is slow to take them.
                          if (connection == current_) {
                              apply(client_.writeBacklog(connection->unsentBytes, Clock::now()));
                          }
                      });
}

}  // namespace zvdice::bot::irc
