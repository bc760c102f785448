// SASL SCRAM-SHA-256: a password login in which the password never crosses
// the wire and the server proves it knows the account's keys too.
#pragma once

#include <string>
#include <string_view>

#include "bot/irc/login/sasl.h"

namespace zvdice::bot::irc {

// A fresh client nonce: 24 random bytes from OpenSSL's generator, base64.
std::string makeScramNonce();

// Lifecycle: respond("") gives the client-first message; respond(server-first)
// checks the server's nonce, salt and iteration count and gives the
// client-final message with the proof; respond(server-final) checks the
// server's signature (or reports its e= error) and gives the empty response
// that closes the exchange. Any failure is final.
class ScramSha256 final : public SaslMechanism {
public:
    // The nonce is a parameter so a recorded exchange can be replayed.
    ScramSha256(std::string account, std::string password, std::string clientNonce);
    ~ScramSha256() override;
    ScramSha256(const ScramSha256&) = delete;
    ScramSha256& operator=(const ScramSha256&) = delete;

    std::string_view name() const override { return "SCRAM-SHA-256"; }
    SaslStep respond(std::string_view challenge) override;
    bool serverAccepted() const override { return stage_ == Stage::verified; }

private:
    enum class Stage { clientFirst, clientFinal, serverFinal, verified, failed };

    SaslStep startExchange();
    SaslStep answerServerFirst(std::string_view serverFirst);
    SaslStep checkServerFinal(std::string_view serverFinal);
    SaslStep fail(std::string error);

    Stage stage_ = Stage::clientFirst;
    std::string account_;
    std::string password_;
    std::string clientNonce_;
    std::string clientFirstBare_;
    std::string expectedServerSignature_;  // raw bytes, known once the proof is sent
};

}  // namespace zvdice::bot::irc
