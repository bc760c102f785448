#!/usr/bin/python3
"""Logins against real servers: certificate (SASL EXTERNAL) through InspIRCd
and Atheme, SCRAM-SHA-256 against GNU SASL's server, and STS from InspIRCd's
ircv3_sts. First an independent Python client proves each set-up; then
zvdice-bot is run against the same servers."""

import argparse
import os
import re
import shutil
import ssl
import subprocess
import sys
import time
import unittest

import irc_integration
from irc_integration import (ATHEME, INSPIRCD, Bot, ScriptedServer, connected_securely,
                             make_workdir, wait_in_channel, wait_until, welcome_numeric)
from services import (GSASL, IrcConnection, Recorder, ScramServices, TlsServices,
                      make_certificate, sasl_login, scram_steps, sts_values)

ACCOUNT, PASSWORD = "zvacct", "s3cret-pass"
CHANNEL = "#ZVlogin"


class TlsScriptedServer(ScriptedServer):
    """A ScriptedServer that speaks TLS with `certificate` (certificate and
    key in one PEM file); `handshakes` counts the connections that got
    through the handshake."""

    def __init__(self, respond, certificate):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate)
        self.handshakes = 0
        super().__init__(respond)

    def _talk(self, connection):
        try:
            secure = self.context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.handshakes += 1
        self.connection = secure
        with secure:
            super()._talk(secure)


@unittest.skipUnless(all(map(os.path.exists, (INSPIRCD, ATHEME, GSASL))),
                     "InspIRCd, Atheme and gsasl are needed (scripts/test-deps.sh installs them)")
class Logins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir("logins")
        cls.servers = TlsServices(cls.dir)
        os.mkdir(os.path.join(cls.dir, "scram"))
        cls.scram = ScramServices(os.path.join(cls.dir, "scram"), {ACCOUNT: PASSWORD})
        try:
            cls.scram.start()
            cls.servers.start()
            cls.servers.register_account(ACCOUNT, PASSWORD)
            cls.client_cert, cls.fingerprint = make_certificate(cls.dir, "bot", subject="/CN=zvbot")
            cls.stranger_cert, _ = make_certificate(cls.dir, "stranger", subject="/CN=stranger")
            cls.servers.add_certificate(ACCOUNT, PASSWORD, cls.fingerprint)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.scram.stop()
        cls.servers.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tls(self, servers, certificate=None):
        return IrcConnection(servers.tls_port, tls=True, ca=servers.cert, certificate=certificate)

    def bot(self, name, *args, servers=None, password=None):
        bot = Bot(self.dir, name, "--nick", name, "--channel", CHANNEL, "--tls-ca",
                  (servers or self.servers).cert, *args,
                  env={"ZVDICE_SASL_PASSWORD": password} if password else None)
        self.addCleanup(lambda: self.assertEqual(bot.stop(), 0))
        return bot

    # The set-ups, proven by an independent client.

    def test_server_external_logs_in_the_registered_certificate_only(self):
        cases = [(self.client_cert, "903"), (self.stranger_cert, "904"), (None, "904")]
        for index, (certificate, outcome) in enumerate(cases):
            with self.subTest(certificate=certificate), \
                    self.tls(self.servers, certificate=certificate) as irc:
                self.assertEqual(sasl_login(irc, f"zvext{index}", "EXTERNAL", lambda _: b""),
                                 outcome)

    def test_server_scram_checks_the_password_and_signs_its_answer(self):
        with self.tls(self.scram) as irc:
            irc.send("CAP LS 302")
            self.assertRegex(irc.expect(r"CAP \S+ LS :").string, r"\bsasl=PLAIN,SCRAM-SHA-256\b")
        for password, outcome in ((PASSWORD, "903"), ("not-the-pass", "904")):
            with self.subTest(password=password), self.tls(self.scram) as irc:
                steps = scram_steps(ACCOUNT, password)
                self.assertEqual(sasl_login(irc, "zvscram", "SCRAM-SHA-256", steps), outcome)
                self.assertEqual(steps.state.get("verified", False), outcome == "903")
                self.assertEqual(self.scram.outcomes[-1], ["SCRAM-SHA-256", outcome])

    def test_server_sts_names_the_tls_port_in_plain_and_a_duration_over_tls(self):
        with IrcConnection(self.servers.port) as irc:
            self.assertEqual(sts_values(irc), f"port={self.servers.tls_port}")
        with self.tls(self.servers) as irc:
            self.assertEqual(sts_values(irc), "duration=3600")

    # The bot.

    def test_bot_prints_the_fingerprint_services_take(self):
        printed = subprocess.run([irc_integration.BOT, "irc", "--tls-cert", self.client_cert,
                                  "--print-cert-fingerprint"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertEqual(printed.stdout.strip(), self.fingerprint)

    def test_bot_logs_in_with_only_a_certificate_and_not_with_an_unregistered_one(self):
        for certificate, outcome in ((self.client_cert, rf"logged in as {ACCOUNT}"),
                                     (self.stranger_cert, r"SASL authentication failed")):
            with self.subTest(certificate=certificate):
                bot = self.bot("zvcert", "--server", f"localhost:{self.servers.tls_port}", "--tls",
                               "--tls-cert", certificate)
                bot.wait_for_log(outcome)
                wait_in_channel(self.servers.port, CHANNEL, "zvcert")
                self.assertRegex(bot.text(), r"\bEXTERNAL\b")
                self.assertNotIn("PRIVATE KEY", bot.text())
                bot.stop()

    def test_bot_prefers_scram_and_is_refused_with_a_wrong_password(self):
        for password, outcome, log in ((PASSWORD, "903", rf"logged in as {ACCOUNT}"),
                                       ("not-the-pass", "904", r"SASL authentication failed")):
            with self.subTest(password=password):
                attempts = len(self.scram.outcomes)
                bot = self.bot("zvscram", "--server", f"localhost:{self.scram.tls_port}", "--tls",
                               "--sasl-account", ACCOUNT, servers=self.scram, password=password)
                bot.wait_for_log(log)
                self.assertEqual(self.scram.outcomes[attempts:], [["SCRAM-SHA-256", outcome]])
                self.assertRegex(bot.text(), r"\bSCRAM-SHA-256\b")
                self.assertNotIn(password, bot.text())
                bot.stop()

    def test_bot_sends_no_credentials_for_a_mechanism_the_server_does_not_list(self):
        # The SCRAM network lists PLAIN but refuses it: the forced mechanism is obeyed.
        attempts = len(self.scram.outcomes)
        bot = self.bot("zvforced", "--server", f"localhost:{self.scram.tls_port}", "--tls",
                       "--sasl-account", ACCOUNT, "--sasl-mechanism", "PLAIN", servers=self.scram,
                       password=PASSWORD)
        bot.wait_for_log(r"SASL authentication failed")
        bot.stop()
        self.assertEqual(self.scram.outcomes[attempts:], [["PLAIN", "904"]])

        # It does not list EXTERNAL: no AUTHENTICATE at all.
        bot = self.bot("zvnoext", "--server", f"localhost:{self.scram.tls_port}", "--tls",
                       "--tls-cert", self.client_cert, "--sasl-mechanism", "EXTERNAL",
                       servers=self.scram)
        bot.wait_for_log(r"EXTERNAL")
        wait_in_channel(self.scram.port, CHANNEL, "zvnoext")
        bot.stop()
        self.assertEqual(self.scram.outcomes[attempts + 1:], [])

    def test_bot_follows_sts_to_tls_and_then_never_speaks_plain_text_to_that_host(self):
        state = os.path.join(self.dir, "sts-state")
        # Pointed at the plain port, it moves to the TLS port the server names.
        bot = self.bot("zvsts", "--server", f"localhost:{self.servers.port}", "--state-dir", state)
        wait_in_channel(self.servers.port, CHANNEL, "zvsts")
        self.assertTrue(connected_securely(self.servers.port, "zvsts"))
        bot.stop()
        with open(os.path.join(state, "sts-policies")) as policies:
            self.assertRegex(policies.read(), rf"(?m)^localhost {self.servers.tls_port} \d+ 3600$")

        # With the policy stored, a plain address for that host is not used at all.
        recorder = Recorder()
        self.addCleanup(recorder.close)
        bot = self.bot("zvsts2", "--server", f"localhost:{recorder.port}", "--state-dir", state)
        wait_in_channel(self.servers.port, CHANNEL, "zvsts2")
        self.assertTrue(connected_securely(self.servers.port, "zvsts2"))
        bot.stop()
        self.assertEqual(recorder.connections, 0)

        # A policy pointing at a port that cannot do TLS: a failure, never plain text.
        with open(os.path.join(state, "sts-policies"), "w") as policies:
            policies.write(f"localhost {recorder.port} {int(time.time()) + 3600}\n")
        bot = self.bot("zvsts3", "--server", f"localhost:{self.servers.port}", "--state-dir", state)
        bot.wait_for_log(r"TLS handshake failed")
        time.sleep(1)  # what a fallback would send would be here by now
        bot.stop()
        self.assertNotIn(b"NICK", recorder.received)
        # Nor did the real server see it register: its nick is free there.
        self.assertEqual(welcome_numeric(self.servers.port, "zvsts3"), "001")

    def test_bot_stopped_after_a_secure_server_that_announced_nothing_restarts_on_tls(self):
        # Plain text names the TLS port; the first TLS connection announces
        # 10 s and then ERROR; the one after the back-off (11 s, past those
        # 10 s) announces nothing; SIGTERM; started again at once for the
        # plain port, the bot must go to the TLS port: stopping ended a secure
        # connection, so the policy runs 10 s from the stop.
        state = os.path.join(self.dir, "sts-restart-state")

        def respond_tls(line):
            first = tls.connections == 1
            if line.startswith(b"CAP LS"):
                return [b":srv CAP * LS :" + (b"sts=duration=10" if first else b"") + b"\r\n"]
            if line == b"CAP END":
                return [b":srv 001 zvstsre :Welcome\r\n"] + \
                    ([b"ERROR :Closing link (test)\r\n"] if first else [])
            return []

        tls = TlsScriptedServer(respond_tls, self.servers.cert)
        self.addCleanup(tls.close)
        sts_port = f"sts=port={tls.port}".encode()
        plain = ScriptedServer(
            lambda line: [b":srv CAP * LS :" + sts_port + b"\r\n"] if line.startswith(b"CAP LS")
            else [])
        self.addCleanup(plain.close)
        arguments = ("--server", f"localhost:{plain.port}", "--state-dir", state,
                     "--reconnect-delay", "11")

        bot = self.bot("zvstsre", *arguments)
        bot.wait_for_log(r"said ERROR")
        wait_until(lambda: tls.handshakes == 2 and tls.lines(b"JOIN"), 30,
                   lambda: f"the secure reconnection; log so far:\n{bot.text()}")
        self.assertEqual(plain.connections, 1)
        stopped_at = int(time.time())
        self.assertEqual(bot.stop(), 0)
        with open(os.path.join(state, "sts-policies")) as policies:
            kept = re.fullmatch(rf"localhost {tls.port} (\d+) 10\n", policies.read())
        self.assertTrue(kept, "the policy with its duration")
        self.assertGreaterEqual(int(kept.group(1)), stopped_at + 10)

        restarted = self.bot("zvstsre", *arguments)
        wait_until(lambda: tls.handshakes == 3, 20,
                   lambda: f"the TLS connection after the restart; log so far:\n{restarted.text()}")
        self.assertEqual(plain.connections, 1)
        self.assertIsNone(tls.error)
        self.assertIsNone(plain.error)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    args, rest = parser.parse_known_args()
    irc_integration.BOT = args.bot
    irc_integration.run_suite([sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
