// SASL SCRAM-SHA-256 on OpenSSL's PBKDF2, HMAC and SHA-256.
#include "bot/irc/login/sasl_scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "hostkit/log_text.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {
namespace {

using Digest = std::array<unsigned char, 32>;

// Fewer rounds than the mechanism's own minimum make a stolen exchange cheap
// to attack; far more would stall the bot for seconds on a hostile server's word.
constexpr std::uint32_t kMinIterations = 4096;
constexpr std::uint32_t kMaxIterations = 1'000'000;
constexpr std::size_t kNonceBytes = 24;
// No channel binding, no authorization identity; "biws" is its base64.
constexpr std::string_view kGs2Header = "n,,";
constexpr std::string_view kChannelBinding = "biws";

std::string_view asText(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

Digest hmacSha256(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return out;
}

Digest sha256(std::string_view data) {
    Digest out{};
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
    return out;
}

// Wipes the key material of one exchange when it goes out of scope.
struct Keys {
    Digest salted{}, client{}, server{};
    ~Keys() {
        OPENSSL_cleanse(salted.data(), salted.size());
        OPENSSL_cleanse(client.data(), client.size());
        OPENSSL_cleanse(server.data(), server.size());
    }
};

// "=" and "," would end the attribute early, so the user name escapes them.
std::string escapeUserName(std::string_view name) {
    std::string escaped;
    for (char c : name) {
        if (c == '=') {
            escaped += "=3D";
        } else if (c == ',') {
            escaped += "=2C";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Full SASLprep would need a Unicode normalizer; printable ASCII is the part
// of it that maps every character to itself.
bool isPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The value of each attribute ("r=abc" gives "abc" under 'r') of a message.
struct Attributes {
    std::optional<std::string_view> nonce, salt, iterations, error, verifier, mandatory;
};

Attributes parseAttributes(std::string_view message) {
    Attributes found;
    while (!message.empty()) {
        const auto comma = message.find(',');
        const std::string_view attribute = message.substr(0, comma);
        message = comma == std::string_view::npos ? std::string_view{} : message.substr(comma + 1);
        if (attribute.size() < 2 || attribute[1] != '=') continue;
        const std::string_view value = attribute.substr(2);
        std::optional<std::string_view>* slot = nullptr;
        switch (attribute[0]) {
            case 'r':
                slot = &found.nonce;
                break;
            case 's':
                slot = &found.salt;
                break;
            case 'i':
                slot = &found.iterations;
                break;
            case 'e':
                slot = &found.error;
                break;
            case 'v':
                slot = &found.verifier;
                break;
            case 'm':
                slot = &found.mandatory;
                break;
            default:
                break;
        }
        if (slot && !*slot) *slot = value;
    }
    return found;
}

// Server text goes to the log: a line of it, no longer than this.
constexpr std::size_t kShownServerText = 200;

}  // namespace

std::string makeScramNonce() {
    std::array<unsigned char, kNonceBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("OpenSSL's random generator gave no SCRAM nonce");
    }
    return encodeBase64({reinterpret_cast<const char*>(random.data()), random.size()});
}

ScramSha256::ScramSha256(std::string account, std::string password, std::string clientNonce)
    : account_(std::move(account)),
      password_(std::move(password)),
      clientNonce_(std::move(clientNonce)) {}

ScramSha256::~ScramSha256() {
    OPENSSL_cleanse(password_.data(), password_.size());
    OPENSSL_cleanse(expectedServerSignature_.data(), expectedServerSignature_.size());
}

SaslStep ScramSha256::respond(std::string_view challenge) {
    switch (stage_) {
        case Stage::clientFirst:
            return startExchange();
        case Stage::clientFinal:
            return answerServerFirst(challenge);
        case Stage::serverFinal:
            return checkServerFinal(challenge);
        case Stage::verified:
            return fail("SCRAM-SHA-256: the server sent more after its signature");
        case Stage::failed:
            break;
    }
    return fail("SCRAM-SHA-256: the login has already failed");
}

SaslStep ScramSha256::fail(std::string error) {
    stage_ = Stage::failed;
    return {SaslStep::Kind::fail, {}, std::move(error)};
}

SaslStep ScramSha256::startExchange() {
    if (account_.empty() || password_.empty()) {
        return fail("SCRAM-SHA-256 needs an account and a password");
    }
    if (!isPrintableAscii(password_)) {
        return fail(
            "SCRAM-SHA-256 takes passwords of printable ASCII characters only; "
            "use --sasl-mechanism PLAIN for this one");
    }
    clientFirstBare_ = "n=" + escapeUserName(account_) + ",r=" + clientNonce_;
    stage_ = Stage::clientFinal;
    return {SaslStep::Kind::respond, std::string(kGs2Header) + clientFirstBare_, {}};
}

SaslStep ScramSha256::answerServerFirst(std::string_view serverFirst) {
    const Attributes server = parseAttributes(serverFirst);
    if (server.mandatory) return fail("SCRAM-SHA-256: the server requires an unknown extension");
    if (!server.nonce || !server.salt || !server.iterations) {
        return fail("SCRAM-SHA-256: the server's first message lacks its nonce, salt or count");
    }
    const std::string_view nonce = *server.nonce;
    // The server only appends to our nonce; one that does not extend it
    // belongs to another exchange (or to a replay).
    if (nonce.size() <= clientNonce_.size() ||
        nonce.substr(0, clientNonce_.size()) != clientNonce_ ||
        nonce.find(',') != std::string_view::npos) {
        return fail("SCRAM-SHA-256: the server's nonce does not extend ours");
    }
    const std::optional<std::string> salt = decodeBase64(*server.salt);
    if (!salt || salt->empty()) return fail("SCRAM-SHA-256: the server's salt is not base64");
    const std::optional<std::uint32_t> iterations =
        hostkit::parseNumber<std::uint32_t>(*server.iterations);
    if (!iterations) return fail("SCRAM-SHA-256: the server's iteration count is not a number");
    if (*iterations < kMinIterations) {
        return fail("SCRAM-SHA-256: the server asks for " + std::to_string(*iterations) +
                    " iterations, fewer than the 4096 the mechanism requires");
    }
    if (*iterations > kMaxIterations) {
        return fail("SCRAM-SHA-256: the server asks for " + std::to_string(*iterations) +
                    " iterations, more than the 1000000 this client computes");
    }

    Keys keys;
    if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                          reinterpret_cast<const unsigned char*>(salt->data()),
                          static_cast<int>(salt->size()), static_cast<int>(*iterations),
                          EVP_sha256(), static_cast<int>(keys.salted.size()),
                          keys.salted.data()) != 1) {
        return fail("SCRAM-SHA-256: OpenSSL could not derive the key");
    }
    keys.client = hmacSha256(asText(keys.salted), "Client Key");
    keys.server = hmacSha256(asText(keys.salted), "Server Key");
    const Digest storedKey = sha256(asText(keys.client));

    const std::string withoutProof =
        "c=" + std::string(kChannelBinding) + ",r=" + std::string(nonce);
    const std::string authMessage =
        clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
    Digest proof = hmacSha256(asText(storedKey), authMessage);
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= keys.client[i];
    expectedServerSignature_ = std::string(asText(hmacSha256(asText(keys.server), authMessage)));

    stage_ = Stage::serverFinal;
    return {SaslStep::Kind::respond, withoutProof + ",p=" + encodeBase64(asText(proof)), {}};
}

SaslStep ScramSha256::checkServerFinal(std::string_view serverFinal) {
    const Attributes server = parseAttributes(serverFinal);
    if (server.error)
        return fail("SCRAM-SHA-256: the server refused: " +
                    hostkit::printable(server.error->substr(0, kShownServerText)));
    const std::optional<std::string> signature =
        server.verifier ? decodeBase64(*server.verifier) : std::nullopt;
    // Without this check a server that never knew the password could
    // pretend the login succeeded.
    if (!signature || signature->size() != expectedServerSignature_.size() ||
        CRYPTO_memcmp(signature->data(), expectedServerSignature_.data(), signature->size()) != 0) {
        return fail(
            "SCRAM-SHA-256: the server's signature is wrong; it does not know this account");
    }
    stage_ = Stage::verified;
    return {SaslStep::Kind::respond, {}, {}};
}

}  // namespace zvdice::bot::irc
