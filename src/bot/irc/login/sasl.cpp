// SASL PLAIN and EXTERNAL, the choice of mechanism, and AUTHENTICATE framing.
#include "bot/irc/login/sasl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "bot/irc/login/sasl_scram.h"

namespace zvdice::bot::irc {
namespace {

constexpr std::size_t kChunkBytes = 400;
// Far beyond any real challenge; a server sending more is not logging anyone in.
constexpr std::size_t kMaxChallengeBytes = 65536;

constexpr std::string_view kPlain = "PLAIN";
constexpr std::string_view kExternal = "EXTERNAL";
constexpr std::string_view kScram = "SCRAM-SHA-256";
constexpr std::array<std::string_view, 3> kByPreference = {kExternal, kScram, kPlain};

bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
    });
}

// The one response of PLAIN: authorization identity, account, password.
class Plain final : public SaslMechanism {
public:
    Plain(std::string account, std::string password)
        : account_(std::move(account)), password_(std::move(password)) {}
    ~Plain() override { OPENSSL_cleanse(password_.data(), password_.size()); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    std::string_view name() const override { return kPlain; }
    SaslStep respond(std::string_view) override {
        if (sent_) return {SaslStep::Kind::fail, {}, "PLAIN: the server asked twice"};
        sent_ = true;
        std::string response = account_;
        response += '\0';
        response += account_;
        response += '\0';
        response += password_;
        return {SaslStep::Kind::respond, std::move(response), {}};
    }

private:
    std::string account_, password_;
    bool sent_ = false;
};

// The certificate presented during the TLS handshake is the credential; the
// empty response lets services pick the account it is registered to.
class External final : public SaslMechanism {
public:
    std::string_view name() const override { return kExternal; }
    SaslStep respond(std::string_view) override {
        if (sent_) return {SaslStep::Kind::fail, {}, "EXTERNAL: the server asked twice"};
        sent_ = true;
        return {SaslStep::Kind::respond, {}, {}};
    }

private:
    bool sent_ = false;
};

// Why `mechanism` cannot be used with these credentials, or empty if it can.
std::string missingCredential(std::string_view mechanism, const SaslCredentials& credentials) {
    if (mechanism == kExternal) {
        return credentials.haveCertificate ? "" : "EXTERNAL needs a client certificate";
    }
    if (credentials.account.empty() || credentials.password.empty()) {
        return std::string(mechanism) + " needs an account and a password";
    }
    return "";
}

std::optional<std::string_view> knownName(std::string_view name) {
    for (std::string_view known : kByPreference) {
        if (sameName(name, known)) return known;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> chooseSaslMechanism(const std::vector<std::string>& offered,
                                               const SaslCredentials& credentials,
                                               std::string& why) {
    why.clear();
    const auto isOffered = [&](std::string_view name) {
        return offered.empty() || std::any_of(offered.begin(), offered.end(),
                                              [&](const auto& o) { return sameName(o, name); });
    };
    const std::string list = offered.empty() ? "no list" : [&] {
        std::string joined;
        for (const auto& name : offered) joined += (joined.empty() ? "" : ",") + name;
        return joined;
    }();

    if (!credentials.forcedMechanism.empty()) {
        const auto forced = knownName(credentials.forcedMechanism);
        if (!forced) {
            why = "this client does not speak " + credentials.forcedMechanism;
            return std::nullopt;
        }
        if (!isOffered(*forced)) {
            why = "the server offers " + list + ", not the " + std::string(*forced) + " asked for";
            return std::nullopt;
        }
        why = missingCredential(*forced, credentials);
        if (!why.empty()) return std::nullopt;
        return std::string(*forced);
    }

    // Without a list SCRAM is a guess that costs a failed attempt; PLAIN is
    // what every SASL server speaks.
    std::string passedOver;
    for (std::string_view name : kByPreference) {
        if (offered.empty() && name == kScram) continue;
        std::string reason = missingCredential(name, credentials);
        if (reason.empty() && !isOffered(name))
            reason = std::string(name) + " not offered (" + list + ")";
        if (reason.empty()) {
            why = passedOver;
            return std::string(name);
        }
        // A missing certificate is no news to someone who never set one up.
        if (name == kExternal && !credentials.haveCertificate) continue;
        passedOver += (passedOver.empty() ? "" : "; ") + reason;
    }
    why = passedOver;
    return std::nullopt;
}

std::unique_ptr<SaslMechanism> makeSaslMechanism(std::string_view name,
                                                 const SaslCredentials& credentials) {
    const auto known = knownName(name);
    if (known == kPlain) return std::make_unique<Plain>(credentials.account, credentials.password);
    if (known == kExternal) return std::make_unique<External>();
    if (known == kScram) {
        return std::make_unique<ScramSha256>(credentials.account, credentials.password,
                                             makeScramNonce());
    }
    return nullptr;
}

std::string encodeBase64(std::string_view raw) {
    std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(raw.data()),
                                       static_cast<int>(raw.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // EVP_DecodeBlock skips blanks and takes "=" anywhere; the wire form has
    // neither, so anything else is refused before it gets there.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padCount = 0;
    while (padCount < 2 && padCount < text.size() && text[text.size() - 1 - padCount] == '=') {
        ++padCount;
    }
    const bool inAlphabet = std::all_of(text.begin(), text.end() - padCount, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
    if (!inAlphabet) return std::nullopt;
    std::string raw(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // DecodeBlock counts the padding as zero bytes.
    raw.resize(static_cast<std::size_t>(length) - padCount);
    return raw;
}

std::vector<std::string> authenticateParams(std::string_view raw) {
    const std::string text = encodeBase64(raw);
    std::vector<std::string> params;
    for (std::size_t at = 0; at < text.size(); at += kChunkBytes) {
        params.push_back(text.substr(at, kChunkBytes));
    }
    if (text.size() % kChunkBytes == 0) params.emplace_back("+");
    return params;
}

std::optional<std::string> AuthenticateReader::feed(std::string_view param, std::string& error) {
    error.clear();
    if (param != "+") {
        if (param.size() > kChunkBytes || pending_.size() + param.size() > kMaxChallengeBytes) {
            pending_.clear();
            error = "the server's AUTHENTICATE data is too long";
            return std::nullopt;
        }
        pending_ += param;
        if (param.size() == kChunkBytes) return std::nullopt;
    }
    std::optional<std::string> challenge = decodeBase64(pending_);
    pending_.clear();
    if (!challenge) error = "the server's AUTHENTICATE data is not base64";
    return challenge;
}

}  // namespace zvdice::bot::irc
