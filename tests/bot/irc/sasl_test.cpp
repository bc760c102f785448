// SASL: SCRAM-SHA-256 against the published exchange and forged servers,
// PLAIN and EXTERNAL, the choice of mechanism, and AUTHENTICATE framing.
#include "bot/irc/login/sasl.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bot/irc/login/sasl_scram.h"

namespace zvdice::bot::irc {
namespace {

// The example exchange of RFC 7677, section 3.
constexpr const char* kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// The combined nonce starts with the client's 20 characters and adds the server's own. Its count
// of 4096 is also the lowest the client accepts, since the refusal table below rejects 4095.
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// Compared as a whole string, so attribute order, the repeated combined nonce and the proof must
// all match to the byte. One wrong byte in the hashed transcript would change the proof.
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The signature is 44 base64 characters for the 32 bytes of a SHA-256 output. The refusal cases
// below are cut down from this value.
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// One object is driven through its whole life: an empty call for the opening, then the server's
// first and final messages. serverAccepted() is checked after each step, because it may turn true
// only with the last one.
TEST(Scram, ReplaysThePublishedExchangeAndBelievesTheServerOnlyAfterItsSignature) {
    ScramSha256 scram("user", "pencil", kClientNonce);
    EXPECT_EQ(scram.name(), "SCRAM-SHA-256");

    // SCRAM is a client-first mechanism, so the opening call has no challenge to answer and passes
    // an empty string.
    SaslStep step = scram.respond("");
    ASSERT_EQ(step.kind, SaslStep::Kind::respond) << step.error;
    EXPECT_EQ(step.response, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    EXPECT_FALSE(scram.serverAccepted());

    step = scram.respond(kServerFirst);
    ASSERT_EQ(step.kind, SaslStep::Kind::respond) << step.error;
    EXPECT_EQ(step.response, kClientFinal);
    EXPECT_FALSE(scram.serverAccepted());

    // A correct signature still yields a respond step, with empty text: the server's last message
    // needs an answer on the wire before the login can finish. Success therefore shows in
    // serverAccepted(), not in the step's kind.
    step = scram.respond(kServerFinal);
    ASSERT_EQ(step.kind, SaslStep::Kind::respond) << step.error;
    EXPECT_EQ(step.response, "");
    EXPECT_TRUE(scram.serverAccepted());

    // A finished exchange cannot be continued; a further call fails rather than restarting, so
    // each login needs a new object.
    EXPECT_EQ(scram.respond("").kind, SaslStep::Kind::fail);
}

// Each row spoils one thing in an otherwise plausible exchange. Both the failure and part of its
// text are checked, so that a row cannot pass because some other check happened to fire first.
TEST(Scram, RefusesServersThatCannotProveTheyKnowTheAccount) {
    struct Case {
        const char* name;
        std::vector<std::string> server;  // server-first, then server-final
        const char* error;                // part of the failure's text
    };
    // Exactly our nonce with nothing added, which by itself must be refused. Rows that test
    // something else append "xyz", so the nonce check passes and the later check is the one
    // reached.
    const std::string nonce = std::string("r=") + kClientNonce;
    // For the signature rows, lengths matter: the truncated one is 32 characters, valid base64 but
    // only 24 bytes, while the one without its "=" has 43 characters and is no longer a multiple
    // of four.
    const Case cases[] = {
        // The proof's own bytes where the signature belongs.
        {"forged signature",
         {kServerFirst, "v=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="},
         "signature is wrong"},
        {"truncated signature", {kServerFirst, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5n"}, "signature"},
        {"signature not base64",
         {kServerFirst, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4"},
         "signature"},
        {"no signature at all", {kServerFirst, "x=1"}, "signature"},
        {"server error", {kServerFirst, "e=invalid-proof"}, "server refused: invalid-proof"},
        {"nonce of another exchange",
         {"r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096"},
         "does not extend ours"},
        {"nonce not extended",
         {nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
         "does not extend ours"},
        {"too few iterations",
         {nonce + "xyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095"},
         "fewer than the 4096"},
        {"too many iterations",
         {nonce + "xyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4000000000"},
         "more than"},
        {"count not a number", {nonce + "xyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096x"}, "not a number"},
        {"salt not base64", {nonce + "xyz,s=W22Za!0S,i=4096"}, "salt"},
        {"salt missing", {nonce + "xyz,i=4096"}, "lacks"},
        {"unknown mandatory extension",
         {"m=ext," + nonce + "xyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
         "extension"},
        {"server error instead of its first message", {"e=unknown-user"}, "lacks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScramSha256 scram("user", "pencil", kClientNonce);
        ASSERT_EQ(scram.respond("").kind, SaslStep::Kind::respond);
        SaslStep step;
        // Feeding stops at the first failure. If no message is refused, step keeps the last
        // respond and the assertion after the loop catches it.
        for (const std::string& message : c.server) {
            step = scram.respond(message);
            if (step.kind == SaslStep::Kind::fail) break;
        }
        ASSERT_EQ(step.kind, SaslStep::Kind::fail);
        EXPECT_NE(step.error.find(c.error), std::string::npos) << step.error;
        // Error texts may end up in logs, so the password must not appear in them.
        EXPECT_EQ(step.error.find("pencil"), std::string::npos);
        // The next message is the genuine final one. In rows that began with the genuine first
        // message it carries the right signature, so only a remembered failure can keep it from
        // being accepted.
        EXPECT_FALSE(scram.serverAccepted());
        // A failed exchange stays failed, whatever the server sends next.
        EXPECT_EQ(scram.respond(kServerFinal).kind, SaslStep::Kind::fail);
        EXPECT_FALSE(scram.serverAccepted());
    }
}

// The first half covers the name, the second the password; both are settled in the opening call,
// before any server data arrives.
TEST(Scram, EscapesTheUserNameAndRefusesPasswordsItCannotPrepare) {
    // "=" and "," delimit SCRAM attributes, so they travel as "=3D" and "=2C". Escaping the comma
    // first and the equals sign afterwards would mangle the result into "=3D2C".
    ScramSha256 escaped("bot=1,x", "pencil", "nonce");
    EXPECT_EQ(escaped.respond("").response, "n,,n=bot=3D1=2Cx,r=nonce");

    // In order: a non-ASCII letter in UTF-8, a control character, and an empty password, which has
    // a message of its own.
    const std::pair<const char*, const char*> refused[] = {
        {"p\xc3\xa4ss", "printable ASCII"}, {"tab\there", "printable ASCII"}, {"", "a password"}};
    for (const auto& [password, error] : refused) {
        SCOPED_TRACE(password);
        ScramSha256 scram("user", password, "nonce");
        const SaslStep step = scram.respond("");
        ASSERT_EQ(step.kind, SaslStep::Kind::fail);
        EXPECT_NE(step.error.find(error), std::string::npos) << step.error;
    }
}

TEST(Scram, EachLoginDrawsAFreshNonceOfAtLeast24RandomBytes) {
    // The fields are account, password, whether a client certificate exists, and a forced
    // mechanism, where empty means free choice.
    const SaslCredentials credentials{"user", "pencil", false, ""};
    const auto first = makeSaslMechanism("SCRAM-SHA-256", credentials)->respond("").response;
    const auto second = makeSaslMechanism("SCRAM-SHA-256", credentials)->respond("").response;
    const std::string prefix = "n,,n=user,r=";
    ASSERT_EQ(first.rfind(prefix, 0), 0u);
    // Text that is not base64 becomes an empty string here and fails the size check, so this tests
    // the encoding as well as the length. 24 bytes take 32 characters.
    EXPECT_GE(decodeBase64(first.substr(prefix.size())).value_or("").size(), 24u);
    EXPECT_NE(first, second);
}

// GNU SASL's own SCRAM server (`gsasl --server`), fed one base64 line per
// client message; an independent implementation to log in to.
class GsaslServer {
public:
    // Starts the server with both its ends on pipes. If a pipe cannot be made, the descriptors
    // stay -1 and exchange() returns nothing because its write fails.
    explicit GsaslServer(const std::string& password) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        // In the child, stderr joins stdout on one pipe so that exchange() also sees error
        // messages. execlp returns only on failure, and _exit then leaves without flushing the
        // test process's copied buffers or running its exit handlers.
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::dup2(fromChild[1], 2);
            const std::string passwordOption = "--password=" + password;
            ::execlp("gsasl", "gsasl", "--server", "--mechanism=SCRAM-SHA-256", "--no-starttls",
                     "--quiet", passwordOption.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // The parent has just closed the child's ends. Holding on to the write end of the output
        // pipe would keep read() from ever reporting end of file after the child exits.
        input_ = toChild[1];
        output_ = fromChild[0];
    }
    ~GsaslServer() {
        // The guard matters: kill() with -1 would signal every process this user may signal. After
        // the kill, waitpid reaps the child so no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(output_);
    }
    // The object owns a process and two descriptors; a copy would kill and close them a second
    // time.
    GsaslServer(const GsaslServer&) = delete;
    GsaslServer& operator=(const GsaslServer&) = delete;

    // The server's next message, or nothing once it has refused (or gone quiet).
    std::optional<std::string> exchange(const std::string& clientMessage) {
        // The server reads one line per message, so the newline is what completes it.
        const std::string line = encodeBase64(clientMessage) + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return std::nullopt;
        }
        // Bounds the whole exchange, however many reads it takes, so a silent server cannot hang
        // the test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Handles every complete line already buffered before waiting for more. An unfinished
            // line stays in pending_ until the next read completes it, even across calls.
            for (auto end = pending_.find('\n'); end != std::string::npos;
                 end = pending_.find('\n')) {
                const std::string got = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (got.find("error") != std::string::npos) return std::nullopt;
                // It also prints the mechanism's name and warnings.
                if (got.size() >= 12) {
                    // The length test drops short words that could happen to be valid base64.
                    // "SCRAM-SHA-256" has 13 characters and passes it, but "-" is outside the
                    // alphabet, so decoding rejects it.
                    if (auto decoded = decodeBase64(got)) return decoded;
                }
            }
            pollfd ready{output_, POLLIN, 0};
            // Waking at least every 200 ms returns control to the deadline check; a timeout or an
            // interrupted poll just goes round again.
            if (::poll(&ready, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            // Zero means the server has closed its output, which counts as a refusal just like a
            // read error.
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    // Bytes read but not yet consumed as lines; kept between calls because one read can deliver
    // more than one message.
    std::string pending_;
};

TEST(Scram, LogsInToGnuSaslsServerOnlyWithTheRightPassword) {
    if (::system("gsasl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gsasl is not installed";
    for (const char* password : {"s3cret pass", "not-the-pass"}) {
        SCOPED_TRACE(password);
        const bool right = std::string(password) == "s3cret pass";
        GsaslServer server("s3cret pass");
        ScramSha256 scram("zvacct", password, makeScramNonce());
        // The server's first message comes even for the wrong password, since nothing sent so far
        // depends on it. Only the proof reveals the difference, hence the split at serverFinal.
        const auto serverFirst = server.exchange(scram.respond("").response);
        ASSERT_TRUE(serverFirst);
        const SaslStep proof = scram.respond(*serverFirst);
        ASSERT_EQ(proof.kind, SaslStep::Kind::respond) << proof.error;
        const auto serverFinal = server.exchange(proof.response);
        ASSERT_EQ(serverFinal.has_value(), right);
        if (right) {
            EXPECT_EQ(scram.respond(*serverFinal).kind, SaslStep::Kind::respond);
            EXPECT_TRUE(scram.serverAccepted());
        }
    }
}

TEST(SimpleMechanisms, PlainSendsAccountTwiceAndExternalSendsNothing) {
    const SaslCredentials credentials{"zvacct", "s3cret", true, ""};
    const auto plain = makeSaslMechanism("PLAIN", credentials);
    ASSERT_TRUE(plain);
    // The explicit length is needed because the text holds NULs: 6 + 1 + 6 + 1 + 6 = 20. Without
    // it the string would end after the first account name.
    EXPECT_EQ(plain->respond("").response, std::string("zvacct\0zvacct\0s3cret", 20));
    EXPECT_EQ(plain->respond("").kind, SaslStep::Kind::fail);

    // Asked for in lower case, the mechanism still reports its name in capitals.
    const auto external = makeSaslMechanism("external", credentials);
    ASSERT_TRUE(external);
    EXPECT_EQ(external->name(), "EXTERNAL");
    const SaslStep step = external->respond("");
    EXPECT_EQ(step.kind, SaslStep::Kind::respond);
    // An empty response cannot be sent as an empty parameter, so it is framed as a single "+".
    EXPECT_EQ(authenticateParams(step.response), std::vector<std::string>{"+"});
    // EXTERNAL has no server signature to wait for, so its one step is enough to count as
    // accepted.
    EXPECT_TRUE(external->serverAccepted());

    EXPECT_FALSE(makeSaslMechanism("DIGEST-MD5", credentials));
}

TEST(MechanismChoice, PrefersCertificateThenScramThenPlainAmongThoseOffered) {
    struct Case {
        std::vector<std::string> offered;
        bool certificate;
        const char* password;
        const char* forced;
        const char* chosen;  // empty: none
        const char* why;     // part of the reason; empty: no reason expected
    };
    // The order differs from the preference on purpose of the check: taking the first offered
    // would give PLAIN.
    const std::vector<std::string> all = {"PLAIN", "EXTERNAL", "SCRAM-SHA-256"};
    const Case cases[] = {
        {all, true, "pw", "", "EXTERNAL", ""},
        {all, false, "pw", "", "SCRAM-SHA-256", ""},
        {all, true, "", "", "EXTERNAL", ""},
        {{"PLAIN", "EXTERNAL"}, false, "pw", "", "PLAIN", "SCRAM-SHA-256 not offered"},
        {{"PLAIN", "SCRAM-SHA-256"}, true, "pw", "", "SCRAM-SHA-256", "EXTERNAL not offered"},
        {{"plain", "scram-sha-256"}, false, "pw", "", "SCRAM-SHA-256", ""},
        {{"PLAIN"}, true, "", "", "", "EXTERNAL not offered"},
        {{"SCRAM-SHA-1", "ECDSA-NIST256P-CHALLENGE"}, false, "pw", "", "", "PLAIN not offered"},
        {{"PLAIN"}, false, "", "", "", "PLAIN needs an account and a password"},
        // "sasl" without a list: the certificate if there is one, else PLAIN.
        {{}, true, "pw", "", "EXTERNAL", ""},
        {{}, false, "pw", "", "PLAIN", ""},
        // A forced mechanism is used only where offered and possible.
        {all, true, "pw", "PLAIN", "PLAIN", ""},
        {{}, false, "pw", "scram-sha-256", "SCRAM-SHA-256", ""},
        {{"PLAIN"}, false, "pw", "SCRAM-SHA-256", "", "not the SCRAM-SHA-256 asked for"},
        {all, false, "pw", "EXTERNAL", "", "needs a client certificate"},
        {all, true, "", "PLAIN", "", "needs an account and a password"},
        {all, true, "pw", "DIGEST-MD5", "", "does not speak DIGEST-MD5"},
    };
    for (const Case& c : cases) {
        std::string offered;
        for (const auto& name : c.offered) offered += name + " ";
        SCOPED_TRACE("offered: " + offered + "forced: " + c.forced +
                     (c.certificate ? " with certificate" : "") + " password: " + c.password);
        const SaslCredentials credentials{"zvacct", c.password, c.certificate, c.forced};
        std::string why;
        // A reason can accompany a successful choice: with PLAIN and EXTERNAL offered and no
        // certificate, PLAIN is chosen while why reports that SCRAM-SHA-256 was missing.
        const auto chosen = chooseSaslMechanism(c.offered, credentials, why);
        EXPECT_EQ(chosen.value_or(""), c.chosen);
        if (*c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            EXPECT_EQ(why, "");
        }
        // Choosing and making must agree: a name returned by the first has to be one the second
        // can build from the same credentials.
        if (chosen) {
            EXPECT_TRUE(makeSaslMechanism(*chosen, credentials));
        }
        EXPECT_EQ(why.find("pw"), std::string::npos);
    }
}

TEST(Base64, DecodesOnlyStrictWireBase64) {
    // Empty text decodes to an empty string, which is distinct from nullopt for malformed text.
    // The two NUL bytes need the counted constructor, as a literal would compare as empty.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"AAA=", std::string(2, '\0')},
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg=a", std::nullopt},
        {" Zm9", std::nullopt},
        {"Zm9v====", std::nullopt},
        {"Zm\n9", std::nullopt},
        {"Zm-_", std::nullopt},
        {"*", std::nullopt},
    };
    for (const auto& [text, raw] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeBase64(text), raw);
    }
}

TEST(Authenticate, ChunksOf400RoundTripWithPlusWhereTheLastIsFull) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> chunkSizes;  // 1 stands for "+"
    };
    // Base64 turns 3 bytes into 4 characters, so 300 bytes fill one chunk of 400 exactly and need
    // a closing "+", while 301 give 404 and end with a chunk of 4. 1000 bytes give 1336, three
    // full chunks and 136.
    const Case cases[] = {
        {0, {1}},
        {1, {4}},
        {297, {396}},
        {300, {400, 1}},
        {301, {400, 4}},
        {600, {400, 400, 1}},
        {1000, {400, 400, 400, 136}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string raw;
        // Multiplying by 7 and keeping the low byte runs through all 256 values, so the longer
        // cases include NULs and high bytes.
        for (std::size_t i = 0; i < c.bytes; ++i) raw += static_cast<char>(i * 7);
        const std::vector<std::string> params = authenticateParams(raw);
        std::vector<std::size_t> sizes;
        for (const auto& param : params) sizes.push_back(param.size());
        EXPECT_EQ(sizes, c.chunkSizes);
        if (c.chunkSizes.back() == 1) {
            EXPECT_EQ(params.back(), "+");
        }

        AuthenticateReader reader;
        std::string error;
        // Chunks before the last return nothing and leave error empty, which means more is
        // expected; nullopt with an error text means the data was refused.
        for (std::size_t i = 0; i + 1 < params.size(); ++i) {
            EXPECT_EQ(reader.feed(params[i], error), std::nullopt) << "chunk " << i;
            EXPECT_EQ(error, "");
        }
        EXPECT_EQ(reader.feed(params.back(), error), raw);
        EXPECT_EQ(error, "");
    }
}

TEST(Authenticate, BadServerDataIsAnErrorAndTheReaderStartsOver) {
    AuthenticateReader reader;
    std::string error;
    EXPECT_EQ(reader.feed("not base64!", error), std::nullopt);
    EXPECT_NE(error, "");
    // The same reader is used again after the error. Being under 400 characters, this chunk
    // completes a message at once, and the success also clears the old error text.
    EXPECT_EQ(reader.feed("Zm9v", error), "foo");
    EXPECT_EQ(error, "");

    // One character above the chunk limit.
    EXPECT_EQ(reader.feed(std::string(401, 'A'), error), std::nullopt);
    EXPECT_NE(error, "");

    // A server that never ends its challenge is cut off, not buffered for ever.
    const std::string full(400, 'A');
    bool refused = false;
    // The count only keeps the test finite: without a limit in the reader it would stop after
    // 400,000 characters and fail below.
    for (int i = 0; i < 1000 && !refused; ++i) {
        reader.feed(full, error);
        refused = !error.empty();
    }
    EXPECT_TRUE(refused);
    // "+" ends a message, so an empty result shows that the refused chunks were discarded;
    // anything left over would be returned here.
    EXPECT_EQ(reader.feed("+", error), "");
}

}  // namespace
}  // namespace zvdice::bot::irc
