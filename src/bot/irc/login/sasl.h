// SASL logins of the IRC client: the mechanisms (PLAIN, EXTERNAL,
// SCRAM-SHA-256), the choice among those a server offers, and the
// AUTHENTICATE framing (base64 in chunks of 400).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::bot::irc {

// One exchange of a mechanism: what to send next, or why the login must end.
struct SaslStep {
    enum class Kind { respond, fail };
    Kind kind = Kind::respond;
    std::string response;  // raw bytes, before base64; may be empty
    std::string error;     // for the log when kind is fail; never a secret
};

// A mechanism's side of one login. Lifecycle: made when the login starts,
// asked respond() for each challenge the server sends (the first one is the
// server's empty "+"), then told serverAccepted() when 903 arrives; thrown
// away after.
class SaslMechanism {
public:
    virtual ~SaslMechanism() = default;
    virtual std::string_view name() const = 0;  // "PLAIN", "EXTERNAL", "SCRAM-SHA-256"
    // `challenge`: the server's data, base64-decoded, empty for "+".
    virtual SaslStep respond(std::string_view challenge) = 0;
    // Whether a 903 may be believed now: SCRAM only once the server's
    // signature was checked; the others always.
    virtual bool serverAccepted() const { return true; }
};

struct SaslCredentials {
    std::string account;
    std::string password;  // empty for EXTERNAL
    bool haveCertificate = false;
    std::string forcedMechanism;  // empty: the best the server offers
};

// The mechanism to use given what the server lists ("sasl=PLAIN,EXTERNAL";
// an empty list means "sasl" without values, that is: try and see, with
// EXTERNAL when there is a certificate, else PLAIN, which every server has).
// Order: EXTERNAL (with a certificate), SCRAM-SHA-256, PLAIN; names are
// compared without regard to case. `why` is always set for the log: with a
// choice, why a better mechanism was not taken (empty when none was
// passed over); without one, why nothing fits, and then no credentials
// may be sent at all.
std::optional<std::string> chooseSaslMechanism(const std::vector<std::string>& offered,
                                               const SaslCredentials& credentials,
                                               std::string& why);

// Null for a name this client does not speak.
std::unique_ptr<SaslMechanism> makeSaslMechanism(std::string_view name,
                                                 const SaslCredentials& credentials);

// Base64 as SASL uses it (with padding, no line breaks).
std::string encodeBase64(std::string_view raw);
// Nothing for text that is not strict base64.
std::optional<std::string> decodeBase64(std::string_view text);

// The AUTHENTICATE parameters that carry `raw`: base64 in chunks of 400,
// closed by "+" when the last chunk is exactly 400 long (or the data empty).
std::vector<std::string> authenticateParams(std::string_view raw);

// Collects the server's AUTHENTICATE chunks; gives the decoded challenge
// once a chunk shorter than 400 (or "+") ends it, nothing while more is to
// come. Bad base64, a chunk longer than 400 or a challenge beyond 64 KiB
// give an error through `error` and start over.
class AuthenticateReader {
public:
    std::optional<std::string> feed(std::string_view param, std::string& error);

private:
    std::string pending_;
};

}  // namespace zvdice::bot::irc
