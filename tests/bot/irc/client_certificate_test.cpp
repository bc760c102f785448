// The client certificate: files as openssl makes them, the fingerprint as the
// openssl tool prints it, and the certificate a TLS server actually receives.
#include "bot/irc/credentials/client_certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace zvdice::bot::irc {
namespace {

std::string run(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    return output;
}

class ClientCertificateFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zvdice-cert-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
        const std::string d = dir_.string();
        const std::string makeCertificate =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 "
            "-subj /CN=zvbot -nodes";
        ASSERT_EQ(std::system((makeCertificate + " -keyout " + d + "/key.pem -out " + d +
                               "/cert.pem 2>/dev/null")
                                  .c_str()),
                  0);
        ASSERT_EQ(
            std::system(("cat " + d + "/cert.pem " + d + "/key.pem > " + d + "/both.pem").c_str()),
            0);
        ASSERT_EQ(std::system(("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-out " +
                               d + "/other-key.pem 2>/dev/null")
                                  .c_str()),
                  0);
        ASSERT_EQ(
            std::system(("openssl pkey -in " + d + "/key.pem -aes256 -passout pass:secret -out " +
                         d + "/encrypted-key.pem 2>/dev/null")
                            .c_str()),
            0);
        // "sha256 Fingerprint=AB:CD:..." from the tool, independent of our code.
        std::string printed =
            run("openssl x509 -in " + d + "/cert.pem -noout -fingerprint -sha256");
        printed = printed.substr(printed.find('=') + 1);
        std::erase_if(printed, [](char c) { return c == ':' || c == '\n'; });
        std::transform(printed.begin(), printed.end(), printed.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        fingerprint_ = printed;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static std::filesystem::path dir_;
    static std::string fingerprint_;
};

std::filesystem::path ClientCertificateFiles::dir_;
std::string ClientCertificateFiles::fingerprint_;

TEST_F(ClientCertificateFiles, FingerprintIsTheToolsInLowerCaseHexWithoutColons) {
    ASSERT_EQ(fingerprint_.size(), 64u);
    EXPECT_EQ(ClientCertificate::load(dir_ / "both.pem").sha256Fingerprint(), fingerprint_);
    EXPECT_EQ(ClientCertificate::load(dir_ / "cert.pem", dir_ / "key.pem").sha256Fingerprint(),
              fingerprint_);
}

TEST_F(ClientCertificateFiles, TellsWhetherOthersCouldReadTheKey) {
    for (const auto mode :
         {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
          std::filesystem::perms::owner_read | std::filesystem::perms::others_read}) {
        std::filesystem::permissions(dir_ / "key.pem", mode);
        const bool shared =
            mode != (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(
            ClientCertificate::load(dir_ / "cert.pem", dir_ / "key.pem").keyReadableByOthers(),
            shared);
    }
    std::filesystem::permissions(dir_ / "key.pem", std::filesystem::perms::owner_read);
}

TEST_F(ClientCertificateFiles, RefusesAMissingForeignOrEncryptedKeyWithAClearReason) {
    struct Case {
        const char* certificate;
        const char* key;
        const char* error;
    };
    const Case cases[] = {
        {"cert.pem", "", "--tls-key"},
        {"cert.pem", "other-key.pem", "does not belong to the certificate"},
        {"cert.pem", "encrypted-key.pem", "no unencrypted PEM private key"},
        {"key.pem", "key.pem", "no PEM certificate"},
        {"missing.pem", "", "missing.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.key);
        try {
            ClientCertificate::load(dir_ / c.certificate,
                                    *c.key ? dir_ / c.key : std::filesystem::path{});
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("PRIVATE KEY-----"), std::string::npos);
        }
    }
}

// A TLS server that asks for a client certificate, over memory: what it
// receives is what an IRC server would see.
TEST_F(ClientCertificateFiles, ServerReceivesTheCertificateFromTheFile) {
    const auto certificate = ClientCertificate::load(dir_ / "both.pem");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(
        SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverContext(
        SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    certificate.applyTo(clientContext.get());
    // The server presents the same self-signed certificate; only the client's matters here.
    certificate.applyTo(serverContext.get());
    SSL_CTX_set_verify(serverContext.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });

    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientContext.get()), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverContext.get()), SSL_free);
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0), 1);
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    bool clientDone = false, serverDone = false;
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
        clientDone = clientDone || SSL_do_handshake(client.get()) == 1;
        serverDone = serverDone || SSL_do_handshake(server.get()) == 1;
    }
    ASSERT_TRUE(clientDone && serverDone);

    std::unique_ptr<X509, decltype(&X509_free)> received(SSL_get1_peer_certificate(server.get()),
                                                         X509_free);
    ASSERT_TRUE(received);
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file((dir_ / "cert.pem").c_str(), "r"),
                                                   BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> made(
        PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(made);
    EXPECT_EQ(X509_cmp(received.get(), made.get()), 0);
}

}  // namespace
}  // namespace zvdice::bot::irc
