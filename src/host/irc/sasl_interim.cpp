// SASL PLAIN and EXTERNAL with the AUTHENTICATE framing, standing in until
// the full set of mechanisms (SCRAM-SHA-256 among them) joins the tree.
#include <openssl/evp.h>

#include <algorithm>

#include "host/irc/sasl.h"

namespace zvdice::host::irc {

namespace {

constexpr std::size_t kChunkBytes = 400;

std::string encodeBase64(std::string_view raw) {
    std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(raw.data()),
                                       static_cast<int>(raw.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string decoded(text.size() / 4 * 3 + 1, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    const auto padding = static_cast<std::size_t>(
        std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
    decoded.resize(static_cast<std::size_t>(length) - padding);
    return decoded;
}

class PlainMechanism : public SaslMechanism {
public:
    explicit PlainMechanism(const SaslCredentials& credentials) : credentials_(credentials) {}
    std::string_view name() const override { return "PLAIN"; }
    SaslStep respond(std::string_view) override {
        return {SaslStep::Kind::respond,
                credentials_.account + '\0' + credentials_.account + '\0' + credentials_.password,
                {}};
    }

private:
    SaslCredentials credentials_;
};

class ExternalMechanism : public SaslMechanism {
public:
    explicit ExternalMechanism(std::string account) : account_(std::move(account)) {}
    std::string_view name() const override { return "EXTERNAL"; }
    SaslStep respond(std::string_view) override { return {SaslStep::Kind::respond, account_, {}}; }

private:
    std::string account_;
};

bool offers(const std::vector<std::string>& offered, std::string_view name) {
    return offered.empty() || std::find(offered.begin(), offered.end(), name) != offered.end();
}

}  // namespace

std::optional<std::string> chooseSaslMechanism(const std::vector<std::string>& offered,
                                               const SaslCredentials& credentials,
                                               std::string& why) {
    if (!credentials.forcedMechanism.empty()) {
        if (offers(offered, credentials.forcedMechanism)) return credentials.forcedMechanism;
        why = "the server does not offer " + credentials.forcedMechanism;
        return std::nullopt;
    }
    if (credentials.haveCertificate && offers(offered, "EXTERNAL")) return "EXTERNAL";
    if (!credentials.password.empty() && offers(offered, "PLAIN")) return "PLAIN";
    why = "the server offers no mechanism this bot can use";
    return std::nullopt;
}

std::unique_ptr<SaslMechanism> makeSaslMechanism(std::string_view name,
                                                 const SaslCredentials& credentials) {
    if (name == "PLAIN") return std::make_unique<PlainMechanism>(credentials);
    if (name == "EXTERNAL") return std::make_unique<ExternalMechanism>(credentials.account);
    return nullptr;
}

std::vector<std::string> authenticateParams(std::string_view raw) {
    const std::string encoded = encodeBase64(raw);
    std::vector<std::string> params;
    for (std::size_t at = 0; at < encoded.size(); at += kChunkBytes) {
        params.push_back(encoded.substr(at, kChunkBytes));
    }
    if (encoded.size() % kChunkBytes == 0) params.emplace_back("+");
    return params;
}

std::optional<std::string> AuthenticateReader::feed(std::string_view param, std::string& error) {
    if (param != "+") pending_ += param;
    if (param != "+" && param.size() == kChunkBytes) return std::nullopt;
    auto decoded = decodeBase64(pending_);
    pending_.clear();
    if (!decoded) {
        error = "the server sent bad base64";
        return std::nullopt;
    }
    return decoded;
}

}  // namespace zvdice::host::irc
