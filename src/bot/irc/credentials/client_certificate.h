// The bot's TLS client certificate: loaded once, checked against its key,
// shown as the fingerprint services register, and presented on every TLS
// connection (the credential of a SASL EXTERNAL login).
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zvdice::bot::irc {

// Lifecycle: load() reads and checks the files at start-up (a mistake shows
// then, not at the first connection); applyTo() hands the very certificate
// and key that were checked to each new TLS context, so the files are not
// read again and the fingerprint printed is the one presented.
class ClientCertificate {
public:
    // `certificateFile`: PEM with the certificate first, then any
    // intermediate certificates, and the private key unless `keyFile` names
    // the file holding it. An encrypted key is refused (the bot runs
    // unattended; nothing may prompt). Throws std::runtime_error with the
    // file's name and OpenSSL's reason, never the key.
    static ClientCertificate load(const std::filesystem::path& certificateFile,
                                  const std::filesystem::path& keyFile = {});

    // SHA-256 of the certificate (DER), lower-case hex without colons: what
    // "/msg NickServ CERT ADD" takes and InspIRCd reports.
    std::string sha256Fingerprint() const;

    // Sets certificate, chain and key on `context`; throws std::runtime_error.
    void applyTo(SSL_CTX* context) const;

    // Whether the file holding the key could be read by other users when it
    // was loaded (for a warning: the key is the account's only credential).
    bool keyReadableByOthers() const { return keyReadableByOthers_; }

private:
    // Shared: a copy presents the same, unchanging objects.
    std::shared_ptr<X509> certificate_;
    std::shared_ptr<STACK_OF(X509)> chain_;
    std::shared_ptr<EVP_PKEY> key_;
    bool keyReadableByOthers_ = false;
};

}  // namespace zvdice::bot::irc
