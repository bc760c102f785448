// Registering on one connection: PASS, CAP LS 302 and USER, the capability
// list, a SASL login where the account or a presented certificate allows and
// the server offers it, and NickServ IDENTIFY after 001 where it does not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bot/irc/core/irc_settings.h"
#include "bot/irc/core/outbox.h"
#include "bot/irc/login/sasl.h"

namespace zvdice::bot::irc {

class Registration {
public:
    static constexpr std::size_t kCapListBytes = 64 * 1024;

    // `login`: the settings the connection opened with; it outlives this.
    explicit Registration(const IrcSettings& login) : login_(login) {}

    // The link is open: credentials only over verified TLS (or when allowed),
    // then PASS and CAP LS. False when the connection is to end (out.drop).
    bool open(bool tls, bool verified, bool certificate, Outbox& out);
    void sendUser(std::string wireRealname, Outbox& out);

    // CAP <nick> <subcommand> [*] :<list>. True when the server's list is
    // complete: the caller looks at it (STS) before calling requestSasl.
    bool onCap(const std::vector<std::string>& params, Outbox& out);
    void requestSasl(Outbox& out);
    void onAuthenticate(const std::string& param, Outbox& out);
    void onSaslSucceeded(Outbox& out);
    void onSaslFailed(const std::string& numeric, std::string serverText, Outbox& out);
    // 001: negotiation is over; NickServ where no SASL login happened.
    void welcomed(Outbox& out);

    const std::vector<std::string>& capsOffered() const { return capsOffered_; }
    std::size_t heldBytes() const { return capListBytes_; }

private:
    void endCapNegotiation(Outbox& out);
    void startSasl(Outbox& out);
    void abortSasl(std::string error, Outbox& out);

    const IrcSettings& login_;
    bool certificate_ = false;  // presented by the transport on this connection
    bool capNegotiating_ = true;
    bool capListComplete_ = false;
    std::size_t capListBytes_ = 0;
    std::vector<std::string> capsOffered_;
    bool saslOffered_ = false;
    bool saslTried_ = false;
    std::unique_ptr<SaslMechanism> sasl_;
    AuthenticateReader authenticateReader_;
    bool loggedIn_ = false;
};

}  // namespace zvdice::bot::irc
