#!/usr/bin/python3
"""zvdice-bot irc against real servers in what a network produces within days:
a nick at the server's length limit held by another client, kicks and bans,
a ZNC bouncer in front of the server, and a server restart while flood
control still holds a reply. Every server listens on a free loopback port;
every wait is bounded."""

import argparse
import hashlib
import os
import re
import secrets
import shutil
import subprocess
import sys
import unittest

import irc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import irc_integration as base  # noqa: E402  (found beside this file)
from irc_integration import (Bot, ChannelCase, Ngircd, Player, channel_members,  # noqa: E402
                             free_port, make_workdir, port_open, replay, start_process,
                             wait_in_channel, wait_until, welcome_numeric)

ZNC = shutil.which("znc") or "/usr/bin/znc"


def ngircd_with_nick_length(workdir, length):
    server = Ngircd(workdir, tls=False)
    with open(server.config) as config:
        text = config.read()
    limited = re.sub(r"(?m)^MaxNickLength = \d+$", f"MaxNickLength = {length}", text)
    assert limited != text, "the generated ngircd.conf has no MaxNickLength line"
    with open(server.config, "w") as config:
        config.write(limited)
    return server


class Watcher(Player):
    """A player who also keeps every raw line: KICKs, MODEs, numerics and the
    JOINs of others, which Player does not track."""

    def __init__(self, port, nick):
        self.lines = []
        super().__init__(port, nick)

    def _raw(self, connection, event):
        self.lines.append(event.arguments[0])
        super()._raw(connection, event)

    def count(self, pattern):
        return sum(1 for line in self.lines if re.search(pattern, line))

    def wait_for(self, pattern, what, times=1, timeout=20):
        wait_until(lambda: self.count(pattern) >= times, timeout,
                   lambda: f"{what}; {self.nick} saw:\n" + "\n".join(self.lines[-20:]),
                   self.poll)


def bot_joins(nick, channel):
    return rf"^:{re.escape(nick)}!\S+ JOIN :?{re.escape(channel)}$"


class OwnNgircdCase(ChannelCase):
    """A suite with an ngircd of its own, in a work folder named `workdir`."""
    workdir = None

    @classmethod
    def make_server(cls, workdir):
        return Ngircd(workdir, tls=False)

    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir(cls.workdir)
        cls.server = cls.make_server(cls.dir)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)


class NickAtLengthLimit(OwnNgircdCase):
    """Another client holds the bot's nick, and the nick already has the
    server's longest length: `nick_` is refused as too long (432)."""
    workdir = "nicklen"

    @classmethod
    def make_server(cls, workdir):
        return ngircd_with_nick_length(workdir, 9)

    def test_server_refuses_a_nick_over_nine_characters(self):
        # Nicks of their own: a nick just quit may still be held a moment.
        for nick, numeric in [("ZVprobe89", "001"), ("ZVprobe890", "432")]:
            with self.subTest(nick=nick):
                self.assertEqual(welcome_numeric(self.server.port, nick), numeric)

    def test_registers_under_an_alternate_then_regains_its_nick(self):
        holder = Player(self.server.port, "ZVdiceBot")
        player = Player(self.server.port, "alice")
        player.join("#ZVnick")
        bot = Bot(self.dir, "bot-nick", "--server", f"127.0.0.1:{self.server.port}",
                  "--nick", "ZVdiceBot", "--channel", "#ZVnick", "--regain-interval", "5")
        try:
            # The bot as the server lists it in the channel, under another nick.
            wait_until(lambda: channel_members(self.server.port, "#ZVnick") - {"alice"}, 20,
                       "the bot to join #ZVnick")
            (alternate,) = channel_members(self.server.port, "#ZVnick") - {"alice"}
            self.assertNotEqual(alternate.lower(), "zvdicebot")
            self.assertLessEqual(len(alternate), 9)
            expected, received = self.ask(player, bot, alternate, "#ZVnick", "#ZVmake1", lines=1)
            self.assertEqual(received, expected)

            holder.close()
            wait_in_channel(self.server.port, "#ZVnick", "ZVdiceBot", timeout=60)
            expected, received = self.ask(player, bot, "ZVdiceBot", "#ZVnick", "#ZVmake1",
                                          lines=1)
            self.assertEqual(received, expected)
            # One connection throughout: neither the alternate nor the regain
            # came from being dropped and reconnecting.
            self.assertEqual(bot.text().count("connecting to "), 1, bot.text())
        finally:
            player.close()
            holder.close()
            self.assertEqual(bot.stop(), 0)


class KickAndBan(OwnNgircdCase):
    """The first to join a channel is its operator and kicks and bans the bot."""

    workdir = "kick"

    def test_channel_operator_kicks_and_bans(self):
        chanop = Watcher(self.server.port, "opal")
        chanop.join("#ZVharness")
        victim = Watcher(self.server.port, "victim")
        try:
            victim.join("#ZVharness")
            chanop.send("KICK #ZVharness victim :out")
            victim.wait_for(r" KICK #ZVharness victim :out$", "the kick")
            chanop.send("MODE #ZVharness +b victim!*@*")
            chanop.wait_for(r" MODE #ZVharness \+b victim!\*@\*$", "the ban")
            victim.send("JOIN #ZVharness")
            victim.wait_for(r" 474 victim #ZVharness ", "the refusal of a banned client")
            chanop.send("MODE #ZVharness -b victim!*@*")
            victim.joined.discard("#ZVharness")
            victim.join("#ZVharness")
        finally:
            victim.close()
            chanop.close()

    def test_rejoins_after_a_kick_and_after_a_ban_is_lifted(self):
        chanop = Watcher(self.server.port, "chanop")
        chanop.join("#ZVkick")
        bot = Bot(self.dir, "bot-kick", "--server", f"127.0.0.1:{self.server.port}",
                  "--nick", "zvbot", "--channel", "#ZVkick", "--rejoin-delay", "2",
                  "--join-retry-delay", "2")
        bot_joined = bot_joins("zvbot", "#ZVkick")
        try:
            chanop.wait_for(bot_joined, "the bot to join")

            chanop.send("KICK #ZVkick zvbot :behave")
            bot.wait_for_log(r"kicked from #ZVkick by chanop \(behave\); rejoining in 2 s")
            chanop.wait_for(bot_joined, "the bot to rejoin after the kick", times=2)

            chanop.send("MODE #ZVkick +b zvbot!*@*")
            chanop.send("KICK #ZVkick zvbot :banned")
            refused = r"cannot join #ZVkick \(474: .*\); retrying in (\d+) s"
            wait_until(lambda: len(re.findall(refused, bot.text())) >= 2, 30,
                       lambda: f"two refused joins; bot log:\n{bot.text()}", chanop.poll)
            self.assertEqual(re.findall(refused, bot.text())[:2], ["2", "4"])

            chanop.send("MODE #ZVkick -b zvbot!*@*")
            chanop.wait_for(bot_joined, "the bot to join once unbanned", times=3, timeout=30)
            expected, received = self.ask(chanop, bot, "zvbot", "#ZVkick", "#ZVmake1", lines=1)
            self.assertEqual(received, expected)
        finally:
            chanop.close()
            self.assertEqual(bot.stop(), 0)


class Znc:
    """Debian's ZNC with a generated data directory: one listener, one user
    whose password is stored salted and hashed as ZNC stores it, and one
    network on the given server that sits in one channel."""

    def __init__(self, workdir, irc_port, user, network, password, channel):
        self.dir = os.path.join(workdir, "znc")
        os.makedirs(os.path.join(self.dir, "configs"))
        # Run as nobody, ZNC writes its data here.
        for path in (self.dir, os.path.join(self.dir, "configs")):
            os.chmod(path, 0o777)
        self.port = free_port()
        self.login = f"{user}/{network}:{password}"
        salt = secrets.token_hex(10)
        digest = hashlib.sha256((password + salt).encode()).hexdigest()
        # ConnectDelay: ZNC otherwise waits 5 s before it dials the network.
        with open(os.path.join(self.dir, "configs", "znc.conf"), "w") as config:
            config.write(f"""Version = 1.8.2
ConnectDelay = 1
ServerThrottle = 1
<Listener irc>
	Host = 127.0.0.1
	Port = {self.port}
	IPv4 = true
	IPv6 = false
	SSL = false
	AllowWeb = false
</Listener>
<User {user}>
	Admin = true
	Nick = {user}
	AltNick = {user}_
	Ident = {user}
	RealName = ZVdice test bouncer
	<Pass password>
		Method = sha256
		Hash = {digest}
		Salt = {salt}
	</Pass>
	<Network {network}>
		Server = 127.0.0.1 {irc_port}
		<Chan {channel}>
		</Chan>
	</Network>
</User>
""")
        os.chmod(config.name, 0o666)  # ZNC locks its configuration for writing
        self.process = None

    def start(self):
        self.log = open(os.path.join(self.dir, "znc.out"), "ab")
        # ZNC run as root waits 30 s for second thoughts whatever its flags.
        as_nobody = (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                     if os.geteuid() == 0 else [])
        self.process = start_process(as_nobody + [ZNC, "--datadir", self.dir, "--foreground",
                                                  "--no-color"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: port_open(self.port) or self.process.poll() is not None, 15,
                   "ZNC to listen")
        assert self.process.poll() is None, open(self.log.name, "rb").read().decode()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=15)
        self.process = None
        self.log.close()


class BehindZnc(OwnNgircdCase):
    """The bot logs in to ZNC with a server password; players are on ngircd."""

    workdir = "znc"

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(ZNC):
            raise unittest.SkipTest("ZNC is not installed (scripts/test-deps.sh installs it)")
        super().setUpClass()
        cls.player = Watcher(cls.server.port, "alice")
        cls.player.join("#ZVznc")
        try:
            cls.znc = Znc(cls.dir, cls.server.port, "zvbot", "dicenet", "b0uncer-pass", "#ZVznc")
            cls.znc.start()
            cls.player.wait_for(bot_joins("zvbot", "#ZVznc"), "ZNC to join for its user")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.player.close()
        if hasattr(cls, "znc"):
            cls.znc.stop()
        super().tearDownClass()

    def test_a_client_reaches_the_channel_through_znc_with_the_password(self):
        for login, outcome in [(self.znc.login, "welcomed"),
                               ("zvbot/dicenet:wrong-pass", "refused")]:
            with self.subTest(outcome):
                reactor = irc.client.IRC()
                connection = reactor.server()
                lines = []
                reactor.add_global_handler("all_raw_messages",
                                           lambda c, event: lines.append(event.arguments[0]))
                connection.connect("127.0.0.1", self.znc.port, "zvbot", password=login)
                seen = lambda pattern: any(re.search(pattern, line) for line in lines)
                try:
                    if outcome == "refused":
                        wait_until(lambda: seen(r" 464 "), 15, "ZNC to refuse the password",
                                   lambda: reactor.process_once(0.05))
                        self.assertFalse(seen(r" 001 "))
                        continue
                    wait_until(lambda: seen(r" 001 ") and seen(bot_joins("zvbot", "#ZVznc")),
                               15, lambda: "the welcome and the channel:\n" + "\n".join(lines),
                               lambda: reactor.process_once(0.05))
                    self.player.say("#ZVznc", "heard through the bouncer")
                    wait_until(lambda: seen(r"^:alice!\S+ PRIVMSG #ZVznc :heard through the "
                                            r"bouncer$"), 15, "the channel message",
                               lambda: reactor.process_once(0.05))
                finally:
                    connection.close()

    def test_answers_through_znc_only_with_plain_text_allowed(self):
        password_file = os.path.join(self.dir, "server-password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(self.znc.login + "\n")
        options = ["--server", f"127.0.0.1:{self.znc.port}", "--nick", "zvbot",
                   "--channel", "#ZVznc"]
        sources = [("file", ["--server-password-file", password_file], {}),
                   ("environment", [], {"ZVDICE_SERVER_PASSWORD": self.znc.login})]
        for source, password_options, env in sources:
            with self.subTest(source=source):
                refused = Bot(self.dir, "bot-znc-refused", *options, *password_options, env=env)
                try:
                    wait_until(lambda: refused.process.poll() is not None, 15,
                               lambda: f"the bot to refuse to start; log:\n{refused.text()}")
                finally:
                    code = refused.stop()
                self.assertNotEqual(code, 0, refused.text())
                self.assertRegex(refused.text(), r"(?i)plain")
                self.assertNotIn("registered as", refused.text())
                self.assertNotIn("b0uncer-pass", refused.text())

                bot = Bot(self.dir, "bot-znc", *options, *password_options,
                          "--allow-plaintext-credentials", "--verbose", env=env)
                try:
                    bot.wait_for_log(r"credentials over plain text")
                    bot.wait_for_log(r"joined #ZVznc")
                    expected, received = self.ask(self.player, bot, "zvbot", "#ZVznc",
                                                  "#ZVmake1", lines=1)
                    self.assertEqual(received, expected)
                    self.assertNotIn("b0uncer-pass", bot.text())
                finally:
                    self.assertEqual(bot.stop(), 0)


class ReplySurvivesRestart(OwnNgircdCase):
    """Flood control holds the rest of a three-line reply when the server
    goes down; the lines arrive once the bot is back in the channel."""

    workdir = "restart"

    def test_lines_held_when_the_server_restarts_arrive_afterwards(self):
        player = Player(self.server.port, "alice")
        player.join("#ZVrestart")
        bot = Bot(self.dir, "bot-restart", "--server", f"127.0.0.1:{self.server.port}",
                  "--nick", "zvbot", "--channel", "#ZVrestart", "--flood-burst", "1",
                  "--flood-interval", "5", "--reconnect-delay", "2", "--reconnect-max-delay", "2",
                  "--resend-within", "120")
        try:
            # Flood control spaces the registration lines too: some 20 s to join.
            wait_in_channel(self.server.port, "#ZVrestart", "zvbot", timeout=60)
            player.say("#ZVrestart", "#ZVmake2")
            wait_until(lambda: bot.answered() and player.bot_notices("zvbot"), 30,
                       lambda: f"the first line of the reply; bot log:\n{bot.text()}", player.poll)
            # Five seconds pass between lines: the other two are still held.
            before = [notice[2] for notice in player.bot_notices("zvbot")]
            player.close()
            self.server.stop()
            bot.wait_for_log(r"disconnected: ")

            self.server.start()
            player = Player(self.server.port, "alice")
            player.join("#ZVrestart")
            at, nick, target, message = bot.answered()[0]
            self.assertEqual((nick, target, message), ("alice", "#ZVrestart", "#ZVmake2"))
            expected = replay(at, nick, target, message)
            self.assertEqual(len(expected), 3)
            self.assertLess(len(before), len(expected), "nothing was held back to resend")
            bot.wait_for_log(rf"resending {len(expected) - len(before)} reply line\(s\)",
                             timeout=60)
            wait_until(lambda: len(before) + len(player.bot_notices("zvbot")) >= len(expected),
                       60, lambda: f"the held lines; bot log:\n{bot.text()}", player.poll)
            after = [notice[2] for notice in player.bot_notices("zvbot")]
            self.assertEqual(before + after, expected)
            self.assertEqual(len(bot.answered()), 1)
        finally:
            player.close()
            self.assertEqual(bot.stop(), 0)


def main():
    global ZNC
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--znc", default=ZNC)
    args, rest = parser.parse_known_args()
    base.BOT, base.NGIRCD, ZNC = args.bot, args.ngircd, args.znc
    base.run_suite([sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
