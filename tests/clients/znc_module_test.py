#!/usr/bin/env python3
"""The ZNC module for real: Debian's ngircd, Debian's ZNC with a generated
data directory (one user, one network on ngircd sitting in the channel, the
module loaded), a python3-irc client attached to ZNC as the player and
another player straight on ngircd. Every answer is compared byte for byte
with zvdice-bot replay for the second the module logged. Every wait is
bounded."""

import argparse
import os
import re
import shutil
import sys
import unittest

import irc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bot", "irc"))
import irc_integration as shared  # noqa: E402  (the IRC suite's server and player)
import network_integration  # noqa: E402  (its ZNC with a generated data directory)

ZNC_MODULE = None
MODULE = None
FAULTY_MODULE = None
CHANNEL = "#ZVtable"
USER = "player"
NETWORK = "zv"


class RawPlayer(shared.Player):
    """The IRC suite's player, who also keeps every line it receives."""

    def __init__(self, *args, **kwargs):
        self.lines = []
        super().__init__(*args, **kwargs)

    def _raw(self, connection, event):
        self.lines.append(event.arguments[0])
        super()._raw(connection, event)

    def saw(self, pattern, since=0):
        return any(re.search(pattern, line) for line in self.lines[since:])


class AttachedClient(RawPlayer):
    """A client attached to ZNC: the player's own IRC client, which logs in
    with ZNC's user/network:password as its server password."""

    def __init__(self, port, nick, login):
        connect = irc.client.ServerConnection.connect

        def with_password(connection, *args, **kwargs):
            return connect(connection, *args, password=login, **kwargs)

        irc.client.ServerConnection.connect = with_password
        try:
            super().__init__(port, nick)
        finally:
            irc.client.ServerConnection.connect = connect

    def tell_module(self, command):
        self.say("*zvdice", command)

    def wait_for_module(self, text, poll=None, since=0):
        """Waits until *zvdice says `text` in a line after the first `since` lines."""
        pattern = r"^:\*zvdice!\S* PRIVMSG " + USER + " :.*" + re.escape(text)
        shared.wait_until(lambda: self.saw(pattern, since), 20,
                          lambda: f"*zvdice to say {text!r}; it said:\n" + "\n".join(
                              line for line in self.lines[since:] if "*zvdice" in line),
                          lambda: (self.poll(), poll and poll()))


class ModuleLog:
    """The module's log in its data folder: the answered replay commands."""

    def __init__(self, znc_dir):
        self.path = os.path.join(znc_dir, "users", USER, "networks", NETWORK, "moddata",
                                 "zvdice", "zvdice.log")

    def text(self):
        try:
            with open(self.path, "rb") as log:
                return log.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def answered(self):
        return shared.ANSWERED.findall(self.text())


def readable_copy(path, folder):
    """ZNC runs as nobody: what it loads must be readable by anyone."""
    copy = shutil.copy(path, folder)
    os.chmod(copy, 0o755)
    return copy


class ZncModule(shared.ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = shared.make_workdir("znc-module")
        cls.server = shared.Ngircd(cls.dir, tls=False)
        cls.server.start()
        cls.alice = RawPlayer(cls.server.port, "alice")
        cls.alice.join(CHANNEL)
        cls.modules = os.path.join(cls.dir, "modules")
        os.makedirs(cls.modules)
        os.chmod(cls.modules, 0o755)
        cls.module = readable_copy(MODULE, cls.modules)
        cls.faulty_module = readable_copy(FAULTY_MODULE, cls.modules)
        cls.znc = network_integration.Znc(cls.dir, cls.server.port, USER, NETWORK,
                                          "dice-pass", CHANNEL)
        # The module in ZNC's own modules folder, loaded for the network with
        # the ZVdice module's path (the user is an administrator).
        os.makedirs(os.path.join(cls.znc.dir, "modules"))
        readable_copy(ZNC_MODULE, os.path.join(cls.znc.dir, "modules"))
        config = os.path.join(cls.znc.dir, "configs", "znc.conf")
        with open(config) as file:
            text = file.read()
        loaded = text.replace(f"\t\t<Chan {CHANNEL}>",
                              f"\t\tLoadModule = zvdice {cls.module}\n\t\t<Chan {CHANNEL}>")
        assert loaded != text, "the generated znc.conf has no channel section"
        with open(config, "w") as file:
            file.write(loaded)
        cls.znc.start()
        cls.log = ModuleLog(cls.znc.dir)
        shared.wait_until(lambda: cls.alice.saw(rf"^:{USER}!\S+ JOIN :?{CHANNEL}"), 30,
                          lambda: f"ZNC to join {CHANNEL}; ZNC said:\n{cls.znc_output()}",
                          cls.alice.poll)
        cls.user = AttachedClient(cls.znc.port, USER, cls.znc.login)
        cls.user.tell_module(f"on {CHANNEL}")
        cls.user.wait_for_module(f"dice on in {CHANNEL} ({NETWORK})")

    @classmethod
    def znc_output(cls):
        with open(os.path.join(cls.znc.dir, "znc.out"), "rb") as out:
            return out.read().decode("utf-8", "replace")

    @classmethod
    def tearDownClass(cls):
        cls.user.close()
        cls.alice.close()
        cls.znc.stop()
        cls.server.stop()
        if not os.environ.get("ZVDICE_KEEP"):  # set to look at ZNC's folder afterwards
            shutil.rmtree(cls.dir, ignore_errors=True)

    def poll_all(self):
        self.alice.poll()
        self.user.poll()

    def ask_in_channel(self, message):
        """Alice asks; her answer and what the attached client was shown."""
        shown_before = len(self.user.bot_notices(USER))
        expected, received = self.ask(self.alice, self.log, USER, CHANNEL, message)
        shared.wait_until(lambda: len(self.user.bot_notices(USER)) >= shown_before + len(expected),
                          20, "the answer shown to the attached client", self.poll_all)
        shown = self.user.bot_notices(USER)[shown_before:]
        self.assertEqual([(n[1], n[2]) for n in shown], [(CHANNEL, text) for text in received])
        return expected, received

    def test_1_another_players_commands_are_answered_and_shown_to_the_player(self):
        for message in ("#ZVmake1", "#ZVdamage 5 3"):
            with self.subTest(message):
                expected, received = self.ask_in_channel(message)
                self.assertEqual(len(expected), 1)
                self.assertEqual(received, expected)

    def test_2_users_own_command_through_znc_is_answered_after_it(self):
        answered_before = len(self.log.answered())
        lines_before = len(self.alice.lines)
        notices_before = len(self.alice.bot_notices(USER))
        self.user.say(CHANNEL, "#ZVmake1")
        shared.wait_until(lambda: len(self.log.answered()) > answered_before, 20,
                          "the answer to the user's own command", self.poll_all)
        at, nick, target, message = self.log.answered()[answered_before]
        self.assertEqual((nick, target, message), (USER, CHANNEL, "#ZVmake1"))
        expected = shared.replay(at, nick, target, message)
        shared.wait_until(lambda: len(self.alice.bot_notices(USER)) > notices_before, 20,
                          "the NOTICE", self.poll_all)
        self.assertEqual([n[2] for n in self.alice.bot_notices(USER)[notices_before:]], expected)
        # The command reaches the channel before its answer does.
        kinds = [line.split(" ")[1] for line in self.alice.lines[lines_before:]
                 if line.startswith(f":{USER}!")]
        self.assertEqual(kinds, ["PRIVMSG", "NOTICE"])

    def test_3_a_long_pool_is_cut_into_lines_of_at_most_512_bytes(self):
        expected, received = self.ask_in_channel("#ZVdice 250 4")
        self.assertGreaterEqual(len(received), 2)
        self.assertEqual("".join(received), expected[0])
        # 250 dice, and 4 more after a critical.
        self.assertIn(len(re.findall(r"\[[1-6]\]", "".join(received))), (250, 254))
        for piece in received[:-1]:
            self.assertTrue(piece.endswith("]"), piece)

    def test_4_off_is_silent_and_a_private_roll_is_answered_privately(self):
        self.user.tell_module(f"off {CHANNEL}")
        self.user.tell_module("private on")
        self.user.wait_for_module("private rolls are answered", self.alice.poll)
        notices_before = len(self.alice.bot_notices(USER))
        self.alice.say(CHANNEL, "#ZVmake1")
        # ZNC handles lines in order: once the private roll is answered, an
        # answer in the channel would have come before it.
        expected, received = self.ask(self.alice, self.log, USER, USER, "#ZVdamage 5 3",
                                      reply_target="alice", lines=1)
        self.assertEqual(received, expected)
        self.assertEqual([n[1] for n in self.alice.bot_notices(USER)[notices_before:]],
                         ["alice"])
        self.user.tell_module(f"on {CHANNEL}")
        self.user.tell_module("private off")
        self.user.wait_for_module("private rolls are not answered", self.alice.poll)

    def test_5_missing_or_faulty_module_is_said_on_zvdice(self):
        def reload(path, said):
            since = len(self.user.lines)
            self.user.say("*status", f"reloadmod zvdice {path}")
            self.user.wait_for_module(said, self.alice.poll, since)

        reload("/nonexistent/ZVdice.so", "plug-in module not found: /nonexistent/ZVdice.so")
        since = len(self.user.lines)
        self.user.tell_module("status")
        self.user.wait_for_module("module: (not loaded: plug-in module not found", since=since)

        reload(self.faulty_module, f"dice module {self.faulty_module} loaded")
        since = len(self.user.lines)
        self.alice.say(CHANNEL, "#ZVmake1")
        self.user.wait_for_module("no terminating NUL", self.alice.poll, since)

        # Back on the real module, the next command is answered as before.
        reload(self.module, f"dice module {self.module} loaded")
        expected, received = self.ask_in_channel("#ZVmake1")
        self.assertEqual(received, expected)


def main():
    global ZNC_MODULE, MODULE, FAULTY_MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--znc", default=shutil.which("znc") or "/usr/bin/znc")
    parser.add_argument("--znc-module", required=True, help="the ZNC module, zvdice.so")
    parser.add_argument("--module", required=True, help="the ZVdice module, ZVdice.so")
    parser.add_argument("--faulty-module", required=True,
                        help="a module whose replies lack their terminating NUL")
    args, rest = parser.parse_known_args()
    shared.BOT, shared.NGIRCD = args.bot, args.ngircd
    network_integration.ZNC = args.znc
    ZNC_MODULE, MODULE, FAULTY_MODULE = args.znc_module, args.module, args.faulty_module
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
