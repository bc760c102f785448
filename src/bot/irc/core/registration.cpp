// Registration, capabilities and the SASL login of one connection.
#include "bot/irc/core/registration.h"

#include <algorithm>

namespace zvdice::bot::irc {

namespace {

// A step of the login, with what it names (empty for what it does not).
event::Login loginStep(event::Login::Step step, std::string mechanism = {},
                       std::string account = {}, std::string detail = {},
                       std::string numeric = {}) {
    return {step, std::move(mechanism), std::move(account), std::move(detail), std::move(numeric)};
}

}  // namespace

bool Registration::open(bool tls, bool verified, bool certificate, Outbox& out) {
    certificate_ = certificate;
    const bool credentials = !login_.serverPassword.empty() || !login_.saslPassword.empty();
    if (credentials && !(tls && verified)) {
        if (!login_.allowPlaintextCredentials) {
            out.drop = "the link is not verified TLS; not sending credentials over it";
            return false;
        }
        out.report(event::PlaintextCredentials{});
    }
    if (!login_.serverPassword.empty()) out.send(command("PASS", {login_.serverPassword}));
    out.send(command("CAP", {"LS", "302"}));
    return true;
}

void Registration::sendUser(std::string wireRealname, Outbox& out) {
    out.send(command("USER", {login_.username, "0", "*", std::move(wireRealname)}));
}

bool Registration::onCap(const std::vector<std::string>& params, Outbox& out) {
    if (params.size() < 3 || !capNegotiating_) return false;
    const std::string& subcommand = params[1];
    const std::string& list = params.back();
    if (subcommand == "LS") {
        if (capListComplete_) return false;
        // Counted per line, so that empty continuation lines count too.
        for (const auto& param : params) capListBytes_ += param.size() + 1;
        if (capListBytes_ > kCapListBytes) {
            out.drop = "the server's capability list is longer than " +
                       std::to_string(kCapListBytes / 1024) + " KiB";
            return false;
        }
        for (auto& cap : hostkit::splitList(list, " ")) capsOffered_.push_back(std::move(cap));
        if (params.size() > 3 && params[2] == "*") return false;  // more to come
        capListComplete_ = true;
        return true;
    }
    if (subcommand == "ACK" && !saslTried_) {
        for (const auto& cap : hostkit::splitList(list, " ")) {
            if (cap == "sasl") {
                startSasl(out);
                return false;
            }
        }
        endCapNegotiation(out);
    } else if (subcommand == "NAK") {
        out.report(loginStep(event::Login::Step::capRefused));
        endCapNegotiation(out);
    }
    return false;
}

void Registration::requestSasl(Outbox& out) {
    saslOffered_ = std::any_of(
        capsOffered_.begin(), capsOffered_.end(),
        [](const std::string& cap) { return cap == "sasl" || cap.rfind("sasl=", 0) == 0; });
    if (login_.saslAccount.empty() && !certificate_) return endCapNegotiation(out);
    if (!saslOffered_) {
        out.report(loginStep(login_.nickservIdentify ? event::Login::Step::noSaslNickServ
                                                     : event::Login::Step::noSasl));
        return endCapNegotiation(out);
    }
    out.send(command("CAP", {"REQ", "sasl"}));
}

void Registration::startSasl(Outbox& out) {
    saslTried_ = true;
    std::vector<std::string> offered;
    for (const auto& cap : capsOffered_) {
        if (cap.rfind("sasl=", 0) == 0)
            offered = hostkit::splitList(std::string_view(cap).substr(5), ",");
    }
    // The certificate the transport presented, not the one configured now:
    // the login is planned with what this connection carries.
    const SaslCredentials credentials{login_.saslAccount, login_.saslPassword, certificate_,
                                      login_.saslMechanism};
    std::string why;
    const auto mechanism = chooseSaslMechanism(offered, credentials, why);
    if (!mechanism) {
        out.report(loginStep(event::Login::Step::noMechanism, {}, {}, why));
        return endCapNegotiation(out);
    }
    if (!why.empty()) {
        out.report(loginStep(event::Login::Step::mechanismChosen, *mechanism, {}, why));
    }
    sasl_ = makeSaslMechanism(*mechanism, credentials);
    if (!sasl_) {
        out.report(loginStep(event::Login::Step::mechanismMissing, *mechanism));
        return endCapNegotiation(out);
    }
    out.report(loginStep(event::Login::Step::started, *mechanism, login_.saslAccount));
    out.send(command("AUTHENTICATE", {*mechanism}));
}

void Registration::abortSasl(std::string error, Outbox& out) {
    out.report(loginStep(event::Login::Step::error, {}, {}, std::move(error)));
    // Whatever the server sends after this is not answered: it ends with 904/906.
    sasl_.reset();
    out.send(command("AUTHENTICATE", {"*"}));
}

void Registration::onAuthenticate(const std::string& param, Outbox& out) {
    if (!sasl_) return;
    std::string error;
    const auto challenge = authenticateReader_.feed(param, error);
    if (!error.empty()) return abortSasl(std::move(error), out);
    if (!challenge) return;
    const SaslStep step = sasl_->respond(*challenge);
    if (step.kind == SaslStep::Kind::fail) return abortSasl(step.error, out);
    for (auto& each : authenticateParams(step.response)) {
        out.send(command("AUTHENTICATE", {std::move(each)}));
    }
}

void Registration::onSaslSucceeded(Outbox& out) {
    if (!sasl_) return;
    if (!sasl_->serverAccepted()) {
        out.report(loginStep(event::Login::Step::unproven));
    } else {
        loggedIn_ = true;
        out.report(loginStep(event::Login::Step::succeeded));
    }
    sasl_.reset();
    endCapNegotiation(out);
}

void Registration::onSaslFailed(const std::string& numeric, std::string serverText, Outbox& out) {
    if (!capNegotiating_) return;
    // Going on without an account beats not answering at all; the operator
    // sees why in the log.
    out.report(loginStep(event::Login::Step::failed, {}, {}, std::move(serverText), numeric));
    sasl_.reset();
    endCapNegotiation(out);
}

void Registration::endCapNegotiation(Outbox& out) {
    if (!capNegotiating_) return;
    capNegotiating_ = false;
    out.send(command("CAP", {"END"}));
}

void Registration::welcomed(Outbox& out) {
    capNegotiating_ = false;
    if (login_.saslAccount.empty() || loggedIn_) return;
    // Where SASL was offered and failed, the same password would fail
    // again: it is not sent a second time.
    if (login_.nickservIdentify && !saslOffered_) {
        out.report(loginStep(event::Login::Step::identifying, {}, login_.saslAccount));
        out.send(command(
            "PRIVMSG", {"NickServ", "IDENTIFY " + login_.saslAccount + " " + login_.saslPassword}));
    } else {
        out.report(loginStep(event::Login::Step::notLoggedIn, {}, login_.saslAccount));
    }
}

}  // namespace zvdice::bot::irc
