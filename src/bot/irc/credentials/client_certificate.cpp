// Loading, checking and presenting the bot's TLS client certificate.
#include "bot/irc/credentials/client_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <stdexcept>

#include "bot/options/key_file.h"

namespace zvdice::bot::irc {
namespace {

// OpenSSL's most recent reason, taken off its queue so it does not linger
// for the next caller.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + " (" + openSslReason() + ")");
}

// The bot runs unattended: an encrypted key fails instead of prompting.
int refusePassphrase(char*, int, int, void*) { return -1; }

std::shared_ptr<BIO> openFile(const std::filesystem::path& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) throw failure("cannot read " + path.string());
    return {bio, BIO_free};
}

}  // namespace

ClientCertificate ClientCertificate::load(const std::filesystem::path& certificateFile,
                                          const std::filesystem::path& keyFile) {
    ERR_clear_error();
    ClientCertificate loaded;
    {
        const auto bio = openFile(certificateFile);
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr);
        if (!certificate) throw failure("no PEM certificate in " + certificateFile.string());
        loaded.certificate_.reset(certificate, X509_free);
        // Whatever certificates follow are the chain up to the issuer.
        loaded.chain_.reset(sk_X509_new_null(),
                            [](STACK_OF(X509) * chain) { sk_X509_pop_free(chain, X509_free); });
        while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)) {
            sk_X509_push(loaded.chain_.get(), next);
        }
        ERR_clear_error();  // the end of the file
    }
    const std::filesystem::path& keyPath = keyFile.empty() ? certificateFile : keyFile;
    const auto bio = openFile(keyPath);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr);
    if (!key) {
        throw failure("no unencrypted PEM private key in " + keyPath.string() +
                      (keyFile.empty() ? " (use --tls-key for a key in its own file)" : ""));
    }
    loaded.key_.reset(key, EVP_PKEY_free);
    loaded.keyReadableByOthers_ = bot::keyReadableByOthers(keyPath);
    if (X509_check_private_key(loaded.certificate_.get(), key) != 1) {
        throw failure("the private key in " + keyPath.string() +
                      " does not belong to the certificate in " + certificateFile.string());
    }
    return loaded;
}

std::string ClientCertificate::sha256Fingerprint() const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate_.get(), EVP_sha256(), digest.data(), &length) != 1) {
        throw failure("cannot hash the client certificate");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

void ClientCertificate::applyTo(SSL_CTX* context) const {
    ERR_clear_error();
    if (SSL_CTX_use_certificate(context, certificate_.get()) != 1 ||
        SSL_CTX_set1_chain(context, chain_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key_.get()) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        throw failure("cannot use the client certificate for TLS");
    }
}

}  // namespace zvdice::bot::irc
