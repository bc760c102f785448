#!/usr/bin/python3
"""zvdice-bot irc against a real ngircd (plain and TLS) with a python3-irc
client in the channel, against InspIRCd with Atheme services for SASL, and
against small scripted servers for the SASL corner cases and hostile input.
Every server listens on a free loopback port; every wait is bounded."""

import argparse
import atexit
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import irc.buffer
import irc.client

BOT = None
NGIRCD = None
INSPIRCD = shutil.which("inspircd") or "/usr/sbin/inspircd"
ATHEME = shutil.which("atheme-services") or "/usr/bin/atheme-services"
LINE_LIMIT = 512
ANSWERED = re.compile(r"answered: zvdice-bot replay --at (\d+) --nick '([^']*)' "
                      r"--target '([^']*)' '([^']*)'")


STARTED = []


def start_process(*args, **kwargs):
    """Popen whose process cannot outlive the test run, whatever fails."""
    process = subprocess.Popen(*args, **kwargs)
    STARTED.append(process)
    return process


@atexit.register
def stop_leftovers():
    for process in STARTED:
        if process.poll() is None:
            process.kill()
            process.wait()


def make_workdir(name):
    # Under /tmp even when TMPDIR is private: the servers that drop root
    # privileges must still reach their files.
    return tempfile.mkdtemp(prefix=f"zvdice-irc-{name}-", dir="/tmp")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout, what, poll=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if poll:
            poll()
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for "
                         f"{what() if callable(what) else what}")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def welcome_numeric(port, nick):
    """The numeric a fresh connection registering as `nick` gets: 001 or an error."""
    deadline = time.monotonic() + 15
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(f"NICK {nick}\r\nUSER probe 0 * :probe\r\n".encode())
        received = b""
        while (not re.search(rb"^:\S+ (001|43\d) ", received, re.M)
               and time.monotonic() < deadline):
            data = sock.recv(4096)
            if not data:
                break
            received += data
        sock.sendall(b"QUIT\r\n")
    match = re.search(rb"^:\S+ (001|43\d) ", received, re.M)
    return match.group(1).decode() if match else received.decode("utf-8", "replace")


PROBES = iter(range(1, 1_000_000))


def ask_server(port, request, end_numeric):
    """What the server answers `request` (bytes), up to the numeric that ends
    the answer, asked on a fresh plain connection of its own: what the server
    holds, not what the bot says."""
    deadline = time.monotonic() + 15
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(f"NICK zvprobe{next(PROBES)}\r\nUSER probe 0 * :probe\r\n".encode())
        received = b""
        sent = False
        while time.monotonic() < deadline:
            if not sent and re.search(rb"^:\S+ 001 ", received, re.M):
                received = b""
                sock.sendall(request + b"\r\n")
                sent = True
            if sent and re.search(rb"^:\S+ " + end_numeric + rb" ", received, re.M):
                break
            data = sock.recv(4096)
            if not data:
                break
            received += data
        sock.sendall(b"QUIT\r\n")
    return received


def channel_members(port, channel, encoding="utf-8"):
    """The nicks the server lists in `channel` (NAMES)."""
    answer = ask_server(port, b"NAMES " + channel.encode(encoding), b"366")
    members = set()
    for names in re.findall(rb"^:\S+ 353 \S+ . \S+ :(.*?)\r?$", answer, re.M):
        members.update(name.lstrip(b"@+").decode(encoding) for name in names.split())
    return members


def connected_securely(port, nick):
    """Whether the server's WHOIS says `nick` came over TLS (671)."""
    answer = ask_server(port, b"WHOIS " + nick.encode(), b"318")
    return re.search(rb"^:\S+ 671 ", answer, re.M) is not None


def wait_in_channel(port, channel, nick, timeout=20, encoding="utf-8"):
    """Until the server lists `nick` in `channel`."""
    wait_until(lambda: nick in channel_members(port, channel, encoding), timeout,
               f"the server to list {nick} in {channel}")


class Ngircd:
    """ngircd with a generated configuration (and, for TLS, a certificate for
    localhost and 127.0.0.1 that the test makes with openssl)."""

    def __init__(self, workdir, tls):
        self.dir = workdir
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.process = None
        # Started as root, ngircd runs as nobody: it must be able to read all this.
        os.chmod(workdir, 0o755)
        ssl_section = ""
        if tls:
            self.cert = os.path.join(workdir, "cert.pem")
            key = os.path.join(workdir, "key.pem")
            dh = os.path.join(workdir, "dh.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", key, "-out", self.cert, "-days", "2",
                            "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            # 127.0.0.2 reaches the same server under a name the certificate
            # does not carry. A named DH group: generating one takes seconds.
            subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH",
                            "-pkeyopt", "group:ffdhe2048", "-out", dh],
                           check=True, capture_output=True, timeout=60)
            for path in (self.cert, key, dh):
                os.chmod(path, 0o644)
            ssl_section = (f"[SSL]\nCertFile = {self.cert}\nKeyFile = {key}\n"
                           f"DHFile = {dh}\nPorts = {self.tls_port}\n")
        self.config = os.path.join(workdir, "ngircd.conf")
        with open(self.config, "w") as config:
            config.write(f"""[Global]
Name = irc.zvdice.test
Info = ZVdice test server
AdminInfo1 = test
AdminInfo2 = test
AdminEMail = test@localhost
Listen = 127.0.0.1,127.0.0.2
Ports = {self.port}
MotdPhrase = test server
[Limits]
PingTimeout = 120
PongTimeout = 60
MaxNickLength = 30
[Options]
Ident = no
PAM = no
DNS = no
{ssl_section}""")
        os.chmod(self.config, 0o644)

    def start(self):
        self.log = open(os.path.join(self.dir, "ngircd.log"), "ab")
        self.process = start_process([NGIRCD, "-n", "-f", self.config],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: port_open(self.port), 15, "ngircd to listen")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=15)
        self.process = None
        if hasattr(self, "log"):
            self.log.close()


class Bot:
    """A zvdice-bot irc process whose log is read back by the test."""

    def __init__(self, workdir, name, *args, env=None):
        self.log_path = os.path.join(workdir, name + ".log")
        self.log = open(self.log_path, "wb")
        self.process = start_process(
            [BOT, "irc", *args], stdout=self.log, stderr=subprocess.STDOUT,
            env={**os.environ, **(env or {})})

    def text(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def answered(self):
        return ANSWERED.findall(self.text())

    def wait_for_log(self, pattern, timeout=20):
        wait_until(lambda: re.search(pattern, self.text()), timeout,
                   lambda: f"bot log line {pattern!r}; log so far:\n{self.text()}")

    def stop(self):
        """SIGTERM: the bot must QUIT and exit 0."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


def replay(at, nick, target, message):
    """The texts of the reply lines the module gives in that second, as
    zvdice-bot replay shows them."""
    out = subprocess.run([BOT, "replay", "--at", at, "--nick", nick, "--target", target, message],
                         check=True, capture_output=True, timeout=30)
    prefix = f"NOTICE {target} :"
    lines = out.stdout.decode("utf-8").splitlines()
    assert all(line.startswith(prefix) for line in lines), lines
    return [line[len(prefix):] for line in lines]


class Player:
    """A person in the channel, on python3-irc, who keeps every NOTICE with
    the size of the raw line it came in."""

    def __init__(self, port, nick, encoding="utf-8"):
        self.reactor = irc.client.IRC()
        self.connection = self.reactor.server()
        self.encoding = encoding
        buffer_encoding = encoding

        class Buffer(irc.buffer.DecodingLineBuffer):
            encoding = buffer_encoding
            errors = "strict"

        self.connection.buffer_class = Buffer
        self.notices = []  # (source nick, target, text, bytes on the wire)
        self.joined = set()
        self.reactor.add_global_handler("all_raw_messages", self._raw)
        self.connection.connect("127.0.0.1", port, nick)
        self.nick = nick
        wait_until(lambda: self.connection.is_connected() and self.welcomed, 15,
                   "registration", self.poll)

    welcomed = False

    def _raw(self, connection, event):
        line = event.arguments[0]
        size = len(line.encode(self.encoding)) + 2
        match = re.match(r"^:([^! ]+)\S* (\S+) :?(\S+)(?: :?(.*))?$", line)
        if not match:
            return
        source, verb, target, rest = match.groups()
        if verb == "001":
            self.welcomed = True
        if verb == "JOIN" and source == self.nick:
            self.joined.add(target)
        if verb == "NOTICE":
            self.notices.append((source, target, rest, size))

    def poll(self):
        self.reactor.process_once(0.05)

    def send(self, raw_line):
        self.connection.socket.send(raw_line.encode(self.encoding) + b"\r\n")

    def join(self, channel):
        self.send(f"JOIN {channel}")
        wait_until(lambda: channel in self.joined, 15, f"joining {channel}", self.poll)

    def say(self, target, text):
        self.send(f"PRIVMSG {target} :{text}")

    def bot_notices(self, bot_nick):
        return [n for n in self.notices if n[0] == bot_nick]

    def close(self):
        try:
            self.connection.disconnect("bye")
        except Exception:
            pass


class ChannelCase(unittest.TestCase):
    """Shared steps: ask in the channel, wait for the answer, check it
    against what replay says the module gave in the logged second."""

    def ask(self, player, bot, bot_nick, target, message, reply_target=None, lines=None):
        reply_target = reply_target or target
        answered_before = len(bot.answered())
        notices_before = len(player.bot_notices(bot_nick))
        player.say(target, message)
        wait_until(lambda: len(bot.answered()) > answered_before, 20,
                   f"the bot to answer {message!r}", player.poll)
        at, nick, logged_target, logged_message = bot.answered()[answered_before]
        self.assertEqual((nick, logged_target, logged_message), (player.nick, reply_target, message))
        expected = replay(at, nick, logged_target, logged_message)
        if lines is not None:
            self.assertEqual(len(expected), lines)
        whole = "".join(text for text in expected)
        wait_until(lambda: "".join(n[2] for n in player.bot_notices(bot_nick)[notices_before:])
                   == whole, 30, f"all of the reply to {message!r}", player.poll)
        received = player.bot_notices(bot_nick)[notices_before:]
        for source, notice_target, text, size in received:
            self.assertEqual(notice_target, reply_target)
            self.assertLessEqual(size, LINE_LIMIT, text)
        return expected, [n[2] for n in received]


class NgircdPlain(ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir("plain")
        cls.server = Ngircd(cls.dir, tls=False)
        cls.server.start()
        cls.player = Player(cls.server.port, "alice")
        cls.player.join("#ZVtest")
        cls.bot = Bot(cls.dir, "bot", "--server", f"127.0.0.1:{cls.server.port}",
                      "--nick", "zvbot", "--channel", "#ZVtest", "--channel", "#ZVother",
                      "--reconnect-delay", "1", "--reconnect-max-delay", "2")
        wait_in_channel(cls.server.port, "#ZVtest", "zvbot")

    @classmethod
    def tearDownClass(cls):
        cls.player.close()
        code = cls.bot.stop()
        cls.server.stop()
        if code != 0:
            print(cls.bot.text(), file=sys.stderr)
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert code == 0, f"zvdice-bot exited with {code} on SIGTERM"

    def test_1_ability_roll_one_line(self):
        expected, received = self.ask(self.player, self.bot, "zvbot", "#ZVtest", "#ZVmake1", lines=1)
        self.assertEqual(received, expected)
        self.assertRegex(received[0], r"^alice -> (\[\d+\]){5} ")

    def test_2_background_draw_three_lines(self):
        expected, received = self.ask(self.player, self.bot, "zvbot", "#ZVtest", "#ZVmake2", lines=3)
        self.assertEqual(received, expected)

    def test_3_damage_pool(self):
        expected, received = self.ask(self.player, self.bot, "zvbot", "#ZVtest", "#ZVdamage 5 3",
                                      lines=1)
        self.assertEqual(received, expected)
        # Two sixes more than ones (about one roll in eight) bring 4 bonus dice.
        self.assertRegex(received[0],
                         r"^alice -> (\[[1-6]\]){5}( <クリティカル！> (\[[1-6]\]){4})? = \dダメージ$")

    def test_4_large_pool_arrives_whole_in_order_in_short_lines(self):
        expected, received = self.ask(self.player, self.bot, "zvbot", "#ZVtest",
                                      "#ZVdamage 250 3 300", lines=1)
        self.assertGreaterEqual(len(received), 2)
        self.assertEqual("".join(received), expected[0])
        self.assertEqual(len(re.findall(r"\[[1-6]\]", "".join(received))), 250)
        for piece in received[:-1]:
            self.assertTrue(piece.endswith("]"), piece)

    def test_5_private_roll_goes_to_the_player_alone(self):
        expected, received = self.ask(self.player, self.bot, "zvbot", "zvbot", "#ZVmake1",
                                      reply_target="alice", lines=1)
        self.assertEqual(received, expected)

    def test_6_chatter_gets_no_answer(self):
        notices_before = len(self.player.bot_notices("zvbot"))
        self.player.say("#ZVtest", "hello")
        # The next answer is to the next command, not to the chatter.
        expected, received = self.ask(self.player, self.bot, "zvbot", "#ZVtest", "#ZVmake1")
        self.assertEqual(len(self.player.bot_notices("zvbot")), notices_before + 1)
        # Chatter is not logged, however a log line would quote it.
        self.assertNotIn("hello", self.bot.text())

    def test_7_ctcp_version_answered_but_not_passed_on(self):
        answered_before = len(self.bot.answered())
        self.player.say("zvbot", "\x01VERSION\x01")
        wait_until(lambda: any("VERSION zvdice-bot" in n[2]
                               for n in self.player.bot_notices("zvbot")),
                   15, "the CTCP VERSION reply", self.player.poll)
        self.assertEqual(len(self.bot.answered()), answered_before)

    def test_8_comes_back_after_the_server_restarts(self):
        self.player.close()
        self.server.stop()
        self.bot.wait_for_log(r"disconnected: ")
        self.server.start()
        type(self).player = Player(self.server.port, "alice")
        self.player.join("#ZVtest")
        # The restarted server's channel holds only who joined it anew.
        wait_in_channel(self.server.port, "#ZVtest", "zvbot", timeout=30)
        expected, received = self.ask(self.player, self.bot, "zvbot", "#ZVtest", "#ZVmake1")
        self.assertEqual(received, expected)

    def test_9_iso_2022_jp_channel_round_trip(self):
        jis_bot = Bot(self.dir, "bot-jis", "--server", f"127.0.0.1:{self.server.port}",
                      "--nick", "zvjis", "--channel", "#ダイス", "--encoding", "iso-2022-jp")
        try:
            wait_in_channel(self.server.port, "#ダイス", "zvjis", encoding="iso-2022-jp")
            carol = Player(self.server.port, "carol", encoding="iso-2022-jp")
            carol.join("#ダイス")
            expected, received = self.ask(carol, jis_bot, "zvjis", "#ダイス", "#ZVdamage 5 3")
            self.assertEqual(received, expected)
            self.assertTrue(received[0].endswith("ダメージ"), received[0])
            carol.close()
        finally:
            self.assertEqual(jis_bot.stop(), 0)


    def test_10_sighup_reloads_channels_and_keeps_a_good_configuration(self):
        ini = os.path.join(self.dir, "reload.ini")
        with open(ini, "w") as file:
            file.write("channel = #ZVbefore\n")
        reload_bot = Bot(self.dir, "bot-reload", "--server", f"127.0.0.1:{self.server.port}",
                         "--nick", "zvreload", "--config", ini)
        try:
            wait_in_channel(self.server.port, "#ZVbefore", "zvreload")
            with open(ini, "w") as file:
                file.write("channel = #ZVafter\n")
            reload_bot.process.send_signal(signal.SIGHUP)
            wait_in_channel(self.server.port, "#ZVafter", "zvreload")
            self.assertEqual(reload_bot.text().count("connecting to "), 1)
            with open(ini, "w") as file:
                file.write("channel = not-a-channel\n")
            reload_bot.process.send_signal(signal.SIGHUP)
            reload_bot.wait_for_log(r"refused the new configuration: .*not-a-channel")
            dave = Player(self.server.port, "dave")
            dave.join("#ZVafter")
            expected, received = self.ask(dave, reload_bot, "zvreload", "#ZVafter", "#ZVmake1")
            self.assertEqual(received, expected)
            dave.close()
        finally:
            self.assertEqual(reload_bot.stop(), 0)

class NgircdTls(ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir("tls")
        cls.server = Ngircd(cls.dir, tls=True)
        cls.server.start()
        wait_until(lambda: port_open(cls.server.tls_port), 15, "the TLS port")
        cls.player = Player(cls.server.port, "dave")
        cls.player.join("#ZVtls")

    @classmethod
    def tearDownClass(cls):
        cls.player.close()
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_verified_tls_connection_answers(self):
        bot = Bot(self.dir, "bot-tls", "--server", f"localhost:{self.server.tls_port}", "--tls",
                  "--tls-ca", self.server.cert, "--nick", "zvtls", "--channel", "#ZVtls")
        try:
            # Listed in the channel through the TLS-only port: TLS carried it
            # (ngircd's WHOIS does not say so).
            wait_in_channel(self.server.port, "#ZVtls", "zvtls")
            expected, received = self.ask(self.player, bot, "zvtls", "#ZVtls", "#ZVdamage 60 4")
            self.assertEqual("".join(received), expected[0])
        finally:
            self.assertEqual(bot.stop(), 0)

    def test_unknown_certificate_is_refused(self):
        # The test's own CA is not in the system store: no connection, no join.
        bot = Bot(self.dir, "bot-untrusted", "--server", f"localhost:{self.server.tls_port}",
                  "--tls", "--nick", "zvbad", "--channel", "#ZVtls")
        try:
            bot.wait_for_log(r"TLS handshake failed.*certificate")
            # The server never saw the bot register: its nick is free.
            self.assertEqual(welcome_numeric(self.server.port, "zvbad"), "001")
        finally:
            self.assertEqual(bot.stop(), 0)

    def test_insecure_mode_connects_and_says_so(self):
        bot = Bot(self.dir, "bot-insecure", "--server", f"127.0.0.2:{self.server.tls_port}",
                  "--tls", "--tls-insecure", "--nick", "zvinsec", "--channel", "#ZVtls")
        try:
            wait_in_channel(self.server.port, "#ZVtls", "zvinsec")
            self.assertRegex(bot.text(), r"warning: TLS certificate verification is OFF")
        finally:
            self.assertEqual(bot.stop(), 0)

    def test_wrong_host_name_is_refused_naming_both(self):
        # The certificate is for localhost and 127.0.0.1; the bot asks for 127.0.0.2.
        bot = Bot(self.dir, "bot-wrong-name", "--server", f"127.0.0.2:{self.server.tls_port}",
                  "--tls", "--tls-ca", self.server.cert, "--nick", "zvname", "--channel", "#ZVtls")
        try:
            bot.wait_for_log(r"(?m)TLS handshake failed: asked for 127\.0\.0\.2, but the "
                             r"certificate is for localhost, 127\.0\.0\.1$")
            self.assertEqual(welcome_numeric(self.server.port, "zvname"), "001")
        finally:
            self.assertEqual(bot.stop(), 0)

    def test_missing_ca_file_is_refused_at_start_with_its_path(self):
        missing = os.path.join(self.dir, "no-such-ca.pem")
        run = subprocess.run([BOT, "irc", "--server", f"localhost:{self.server.tls_port}",
                              "--tls", "--tls-ca", missing, "--nick", "zvca",
                              "--channel", "#ZVtls"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(f"--tls-ca names {missing}, which cannot be read", run.stderr)


class InspircdWithAtheme:
    """InspIRCd linked to Atheme services (NickServ, SaslServ), both with
    generated configurations on free loopback ports."""

    def __init__(self, workdir, ircd_extra="", services_extra=""):
        """`ircd_extra`, `services_extra`: configuration appended to each."""
        self.dir = workdir
        self.port = free_port()
        self.link_port = link_port = free_port()
        # Atheme refuses to run as root; as nobody it must write its database here.
        os.chmod(workdir, 0o777)
        self.ircd_config = os.path.join(workdir, "inspircd.conf")
        with open(self.ircd_config, "w") as config:
            config.write(f"""<server name="irc.zvdice.test" description="ZVdice test" network="ZVtest">
<admin name="test" nick="test" email="test@localhost">
<bind address="127.0.0.1" port="{self.port}" type="clients">
<bind address="127.0.0.1" port="{link_port}" type="servers">
<connect allow="*" timeout="60" pingfreq="120" sendq="262144" recvq="8192" localmax="1000"
         globalmax="1000" useident="no" limit="5000" threshold="1000" commandrate="100000"
         fakelag="off">
<pid file="{workdir}/inspircd.pid">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="default" target="{workdir}/inspircd.log">
<dns timeout="1">
<module name="cap">
<module name="spanningtree">
<module name="services_account">
<module name="sasl">
<link name="services.zvdice.test" ipaddr="127.0.0.1" port="{link_port}" allowmask="127.0.0.0/8"
      sendpass="linkpass" recvpass="linkpass">
<uline server="services.zvdice.test" silent="yes">
<sasl target="services.zvdice.test">
{ircd_extra}""")
        self.services_config = os.path.join(workdir, "atheme.conf")
        with open(self.services_config, "w") as config:
            config.write(f"""loadmodule "modules/protocol/inspircd";
loadmodule "modules/backend/opensex";
loadmodule "modules/crypto/pbkdf2v2";
loadmodule "modules/nickserv/main";
loadmodule "modules/nickserv/register";
loadmodule "modules/nickserv/identify";
loadmodule "modules/saslserv/main";
loadmodule "modules/saslserv/plain";
serverinfo {{
    name = "services.zvdice.test"; desc = "ZVdice test services"; numeric = "00A";
    recontime = 1; netname = "ZVtest"; hidehostsuffix = "users.zvdice.test";
    adminname = "test"; adminemail = "test@localhost"; registeremail = "test@localhost";
    auth = none; loglevel = {{ admin; error; info; network; }};
    maxlogins = 5; maxusers = 5; mdlimit = 30; emaillimit = 10; emailtime = 300;
}};
uplink "irc.zvdice.test" {{
    host = "127.0.0.1"; port = {link_port};
    send_password = "linkpass"; receive_password = "linkpass";
}};
nickserv {{ nick = "NickServ"; user = "NickServ"; host = "services.zvdice.test"; real = "Nicks"; }};
saslserv {{ nick = "SaslServ"; user = "SaslServ"; host = "services.zvdice.test"; real = "SASL"; }};
general {{ permissive_mode; commit_interval = 5; flood_msgs = 100; flood_time = 10; }};
{services_extra}""")
        os.chmod(self.services_config, 0o644)  # whatever the umask
        self.services_log = os.path.join(workdir, "atheme.log")
        self.processes = []

    def start(self):
        with open(os.path.join(self.dir, "servers.out"), "ab") as out:
            self.processes.append(start_process(
                [INSPIRCD, "--nofork", "--runasroot", f"--config={self.ircd_config}"],
                stdout=out, stderr=subprocess.STDOUT))
        wait_until(lambda: port_open(self.port), 15, "InspIRCd to listen")
        self.start_services()

    def start_services(self):
        as_nobody = (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                     if os.geteuid() == 0 else [])
        with open(os.path.join(self.dir, "servers.out"), "ab") as out:
            self.processes.append(start_process(
                as_nobody + [ATHEME, "-n", "-c", self.services_config, "-D", self.dir,
                             "-l", self.services_log, "-p", os.path.join(self.dir, "atheme.pid")],
                stdout=out, stderr=subprocess.STDOUT))

        def synced():
            try:
                with open(self.services_log, "rb") as log:
                    return b"finished synching with uplink" in log.read()
            except OSError:
                return False
        wait_until(synced, 20, "Atheme to link to InspIRCd")

    def register_account(self, account, password):
        """What a person does once: REGISTER with NickServ under the account's nick."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(f"NICK {account}\r\nUSER {account} 0 * :{account}\r\n".encode())
            received = b""
            deadline = time.monotonic() + 15
            while b" 001 " not in received and time.monotonic() < deadline:
                received += sock.recv(65536)
            sock.sendall(f"PRIVMSG NickServ :REGISTER {password} {account}@example.com\r\n"
                         .encode())
            received = b""
            while b"is now registered" not in received and time.monotonic() < deadline:
                received += sock.recv(65536)
            assert b"is now registered" in received, received
            sock.sendall(b"QUIT\r\n")

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []


@unittest.skipUnless(os.path.exists(INSPIRCD) and os.path.exists(ATHEME),
                     "InspIRCd and Atheme are not installed (scripts/build-deps.sh installs them)")
class ServicesSasl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir("services")
        cls.servers = InspircdWithAtheme(cls.dir)
        try:
            cls.servers.start()
            cls.servers.register_account("zvacct", "s3cret-pass")
        except BaseException:
            cls.servers.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_login_with_the_right_password_and_not_with_a_wrong_one(self):
        cases = [("s3cret-pass", r"info: logged in as zvacct"),
                 ("not-the-pass", r"SASL authentication failed \(904\)")]
        for password, outcome in cases:
            with self.subTest(password=password):
                bot = Bot(self.dir, "bot-services", "--server", f"127.0.0.1:{self.servers.port}",
                          "--nick", "zvbot", "--channel", "#ZVsasl", "--sasl-account", "zvacct",
                          "--allow-plaintext-credentials", env={"ZVDICE_SASL_PASSWORD": password})
                try:
                    bot.wait_for_log(outcome)
                    wait_in_channel(self.servers.port, "#ZVsasl", "zvbot")
                    self.assertNotIn(password, bot.text())
                finally:
                    self.assertEqual(bot.stop(), 0)


class ScriptedServer:
    """IRC server played by a script, one connection at a time: it records
    every line the bot sends (raw bytes) and answers through `respond`."""

    def __init__(self, respond):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.respond = respond
        self.received = []
        self.connections = 0
        self.error = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            while True:
                connection, _ = self.listener.accept()
                connection.settimeout(30)
                self.connection = connection
                self.connections += 1
                self._talk(connection)
                connection.close()
        except OSError:
            pass  # the listener was closed
        except Exception as error:  # reported by the test
            self.error = error

    def _talk(self, connection):
        pending = b""
        while True:
            try:
                data = connection.recv(4096)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                self.received.append(line)
                for answer in self.respond(line):
                    connection.sendall(answer)

    def lines(self, verb):
        return [line for line in self.received if line.split(b" ")[0] == verb]

    def close(self):
        # shutdown() wakes a thread blocked in accept() or recv(); close() would not.
        for sock in (self.listener, getattr(self, "connection", None)):
            if sock is None:
                continue
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        self.thread.join(timeout=5)


class ScriptedServers(unittest.TestCase):
    def setUp(self):
        self.dir = make_workdir("script")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def sasl_server(self, accepted_payload):
        chunks = []

        def respond(line):
            if line == b"CAP LS 302":
                return [b":srv CAP * LS * :multi-prefix\r\n", b":srv CAP * LS :sasl=PLAIN,EXTERNAL\r\n"]
            if line == b"CAP REQ sasl" or line == b"CAP REQ :sasl":
                return [b":srv CAP * ACK :sasl\r\n"]
            if line == b"AUTHENTICATE PLAIN":
                return [b"AUTHENTICATE +\r\n"]
            if line.startswith(b"AUTHENTICATE "):
                chunk = line[len(b"AUTHENTICATE "):]
                if chunk != b"+":
                    chunks.append(chunk)
                if chunk == b"+" or len(chunk) < 400:
                    if base64.b64decode(b"".join(chunks)) == accepted_payload:
                        return [b":srv 900 zvsasl zvsasl!u@h dice :You are now logged in as dice\r\n",
                                b":srv 903 zvsasl :SASL authentication successful\r\n"]
                    return [b":srv 904 zvsasl :SASL authentication failed\r\n"]
            if line == b"CAP END":
                return [b":srv 001 zvsasl :Welcome\r\n"]
            if line.startswith(b"JOIN "):
                return [b":zvsasl!u@h " + line + b"\r\n"]
            return []

        return ScriptedServer(respond)

    def test_sasl_plain_login(self):
        # 297 bytes of payload make exactly 396 of base64; 300 make 400 and
        # need the empty closing chunk.
        for password in ("s3cret pass", "p" * (300 - len("dice\0dice\0"))):
            with self.subTest(password_length=len(password)):
                payload = b"dice\0dice\0" + password.encode()
                server = self.sasl_server(payload)
                bot = Bot(self.dir, "bot-sasl", "--server", f"127.0.0.1:{server.port}",
                          "--nick", "zvsasl", "--channel", "#ZVsasl", "--sasl-account", "dice",
                          "--allow-plaintext-credentials", env={"ZVDICE_SASL_PASSWORD": password})
                try:
                    bot.wait_for_log(r"SASL authentication succeeded")
                    wait_until(lambda: server.lines(b"JOIN"), 20, "the bot to join")
                    self.assertNotIn(password, bot.text())
                    order = [line.split(b" ")[0] for line in server.received]
                    self.assertLess(order.index(b"AUTHENTICATE"), order.index(b"JOIN"))
                    if len(base64.b64encode(payload)) % 400 == 0:
                        self.assertEqual(server.lines(b"AUTHENTICATE")[-1], b"AUTHENTICATE +")
                finally:
                    self.assertEqual(bot.stop(), 0)
                    server.close()
                self.assertIsNone(server.error)

    def test_sasl_password_from_file_and_failure_is_survived(self):
        password_file = os.path.join(self.dir, "password")
        with open(password_file, "w") as file:
            file.write("wrong\n")
        server = self.sasl_server(b"dice\0dice\0right")
        bot = Bot(self.dir, "bot-sasl-fail", "--server", f"127.0.0.1:{server.port}",
                  "--nick", "zvsasl", "--channel", "#ZVsasl", "--sasl-account", "dice",
                  "--sasl-password-file", password_file, "--allow-plaintext-credentials")
        try:
            bot.wait_for_log(r"SASL authentication failed")
            wait_until(lambda: server.lines(b"JOIN"), 20, "the bot to join")
            self.assertIn("registered without logging in as dice", bot.text())
            self.assertNotIn("wrong", bot.text())
        finally:
            self.assertEqual(bot.stop(), 0)
            server.close()

    def test_hostile_server_input_is_survived(self):
        hostile = [
            b"x" * 20000 + b"\r\n",
            b":srv PRIVMSG #ZVh :#ZVmake1 \x00 nul\r\n",
            b": PRIVMSG #ZVh :#ZVmake1\r\n",
            b":\r\n",
            b"@\r\n",
            b"WHATEVER\r\n",
            b":srv 001\r\n",
            b":srv 433\r\n",
            b":a!b@c PRIVMSG\r\n",
            b":a!b@c PRIVMSG #ZVh\r\n",
            b":a!b@c PRIVMSG :#ZVmake1\r\n",
            b"\xff\xfe\xfd\r\n",
            b"@a=\\;b :evil!x@y PRIVMSG #ZVh :#ZVmake1\r\nQUIT\r\n",
            # A control byte in a nick reaches the module and the reply, but
            # only escaped in the log.
            b":ev\x0bil!x@y PRIVMSG #ZVh :#ZVdamage 3 3\r\n",
            # Too many dice for the module's buffer: silently no answer.
            b":evil!x@y PRIVMSG zvh :#ZVdamage 400 3\r\n",
            b":evil!x@y PRIVMSG #ZVh :\x01PING 1\x01\r\n",
            b":carol!c@h PRIVMSG #ZVh :#ZVmake1\r\n",
        ]

        joined = []

        def respond(line):
            if line.startswith(b"JOIN") and not joined:
                joined.append(line)
                return [b":zvh!u@h JOIN #ZVh\r\n"] + hostile
            if line.startswith(b"USER"):
                return [b":srv 001 zvh :hi\r\n"]
            return []

        server = ScriptedServer(respond)
        bot = Bot(self.dir, "bot-hostile", "--server", f"127.0.0.1:{server.port}",
                  "--nick", "zvh", "--channel", "#ZVh", "--flood-interval", "0.1")
        try:
            wait_until(lambda: any(b"NOTICE #ZVh :carol -> " in line for line in server.received),
                       20, lambda: "the answer to the last, well-formed command; bot log:\n" +
                       bot.text())
        finally:
            self.assertEqual(bot.stop(), 0)
            server.close()
        for line in server.received:
            self.assertNotIn(b"\x00", line)
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\n", line)
            self.assertLessEqual(len(line) + 2, LINE_LIMIT)
        self.assertTrue(any(line.startswith(b"QUIT") for line in server.received))


# CTest's skip code: with SKIP_RETURN_CODE 77 a suite that skipped shows as
# skipped, not as passed.
SKIP_EXIT_CODE = 77


def run_suite(argv):
    """Runs the suites named in argv and exits: 1 when a test failed or none
    ran, 77 when any was skipped (each reason on a "SKIPPED:" line, which
    scripts/test.sh lists), 0 when every test ran and passed."""
    result = unittest.main(argv=argv, exit=False).result
    if not result.wasSuccessful() or result.testsRun == 0:
        sys.exit(1)
    for test, reason in result.skipped:
        print(f"SKIPPED: {test.id()}: {reason}", flush=True)
    sys.exit(SKIP_EXIT_CODE if result.skipped else 0)


def main():
    global BOT, NGIRCD
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    args, rest = parser.parse_known_args()
    BOT, NGIRCD = args.bot, args.ngircd
    run_suite([sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
