#!/usr/bin/env python3
"""The irssi module for real: Debian's irssi in a private tmux server with a
throw-away --home whose startup file loads the module by name (/load zvdice)
and opens a log of every window, connected to ngircd on loopback; the user
types into irssi with tmux send-keys. A python3-irc player in the channel
compares every answer byte for byte with zvdice-bot replay for the second
the module logged."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bot", "irc"))
import irc_integration as shared  # noqa: E402  (the IRC suite's server and player)

IRSSI = None
TMUX = None
IRSSI_MODULE = None
MODULE = None
FAULTY_MODULE = None
CHANNEL = "#ZVtable"
USER = "iuser"
NETWORK = "zv"


class Irssi:
    """irssi in a tmux server of its own; its log (irssi.log) holds every
    window's lines, the module's "answered: zvdice-bot replay" lines too."""

    def __init__(self, workdir, port):
        self.home = os.path.join(workdir, "irssi")
        modules = os.path.join(self.home, "modules")
        os.makedirs(modules)
        # irssi looks for libzvdice.so here; the module search finds
        # ZVdice.so beside it.
        shutil.copy(IRSSI_MODULE, os.path.join(modules, "libzvdice.so"))
        shutil.copy(MODULE, modules)
        self.log_path = os.path.join(self.home, "irssi.log")
        with open(os.path.join(self.home, "config"), "w") as config:
            config.write(f"""servers = (
  {{ address = "127.0.0.1"; chatnet = "{NETWORK}"; port = "{port}";
    use_tls = "no"; autoconnect = "yes"; }}
);
chatnets = {{ {NETWORK} = {{ type = "IRC"; }}; }};
channels = ( {{ name = "{CHANNEL}"; chatnet = "{NETWORK}"; autojoin = "yes"; }} );
settings = {{
  core = {{ real_name = "irssi user"; user_name = "{USER}"; nick = "{USER}"; }};
}};
""")
        with open(os.path.join(self.home, "startup"), "w") as startup:
            startup.write(f"/log open {self.log_path} ALL\n/load zvdice\n")
        self.socket = os.path.join(workdir, "tmux.sock")
        self.tmux("new-session", "-d", "-s", "irssi", "-x", "200", "-y", "50",
                  f"{IRSSI} --home={self.home}")

    def tmux(self, *args):
        subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null", *args], check=True,
                       timeout=30, env={**os.environ, "TERM": "xterm"})

    def type(self, text):
        """A line typed into irssi's active window."""
        self.tmux("send-keys", "-t", "irssi", "-l", text)
        self.tmux("send-keys", "-t", "irssi", "Enter")

    def text(self):
        try:
            with open(self.log_path, "rb") as log:
                return log.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def answered(self):
        return shared.ANSWERED.findall(self.text())

    def stop(self):
        try:
            self.type("/quit")
            shared.wait_until(lambda: not self.running(), 15, "irssi to quit")
        finally:
            if self.running():
                self.tmux("kill-server")

    def running(self):
        return subprocess.run([TMUX, "-S", self.socket, "has-session", "-t", "irssi"],
                              capture_output=True, timeout=30).returncode == 0


class RawPlayer(shared.Player):
    """The IRC suite's player, who also keeps every line it receives."""

    def __init__(self, *args, **kwargs):
        self.lines = []
        super().__init__(*args, **kwargs)

    def _raw(self, connection, event):
        self.lines.append(event.arguments[0])
        super()._raw(connection, event)


class IrssiModule(shared.ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = shared.make_workdir("irssi")
        cls.server = shared.Ngircd(cls.dir, tls=False)
        cls.server.start()
        cls.player = RawPlayer(cls.server.port, "alice")
        cls.player.join(CHANNEL)
        cls.irssi = Irssi(cls.dir, cls.server.port)
        shared.wait_until(lambda: any(line.startswith(f":{USER}!") and " JOIN " in line
                                      for line in cls.player.lines), 30,
                          lambda: f"{USER} to join; irssi's log:\n{cls.irssi.text()}",
                          cls.player.poll)
        cls.irssi.type(f"/window goto {CHANNEL}")
        cls.irssi.type("/zvdice on")
        cls.wait_for_irssi(f"dice on in {CHANNEL} ({NETWORK})")

    @classmethod
    def wait_for_irssi(cls, text):
        shared.wait_until(lambda: text in cls.irssi.text(), 20,
                          lambda: f"irssi to show {text!r}; its log:\n{cls.irssi.text()}",
                          cls.player.poll)

    @classmethod
    def tearDownClass(cls):
        cls.player.close()
        cls.irssi.stop()
        cls.server.stop()
        if not os.environ.get("ZVDICE_KEEP"):  # set to look at irssi's folder afterwards
            shutil.rmtree(cls.dir, ignore_errors=True)

    def ask_irssi(self, message, **kwargs):
        return self.ask(self.player, self.irssi, USER, CHANNEL, message, **kwargs)

    def test_1_ability_roll_and_damage_match_the_replay(self):
        for message in ("#ZVmake1", "#ZVdamage 5 3"):
            with self.subTest(message):
                expected, received = self.ask_irssi(message, lines=1)
                self.assertEqual(received, expected)

    def test_2_large_pool_arrives_whole_in_order_in_short_lines(self):
        expected, received = self.ask_irssi("#ZVdamage 250 3 300", lines=1)
        self.assertGreaterEqual(len(received), 2)
        self.assertEqual("".join(received), expected[0])
        self.assertEqual(len(re.findall(r"\[[1-6]\]", "".join(received))), 250)

    def test_3_users_own_command_is_answered_after_it(self):
        answered_before = len(self.irssi.answered())
        notices_before = len(self.player.bot_notices(USER))
        lines_before = len(self.player.lines)
        self.irssi.type("#ZVmake1")
        shared.wait_until(lambda: len(self.irssi.answered()) > answered_before, 20,
                          "the answer to the user's own command", self.player.poll)
        at, nick, target, message = self.irssi.answered()[answered_before]
        self.assertEqual((nick, target, message), (USER, CHANNEL, "#ZVmake1"))
        expected = shared.replay(at, nick, target, message)
        shared.wait_until(lambda: len(self.player.bot_notices(USER)) > notices_before, 20,
                          "the NOTICE", self.player.poll)
        self.assertEqual([n[2] for n in self.player.bot_notices(USER)[notices_before:]], expected)
        kinds = [line.split(" ")[1] for line in self.player.lines[lines_before:]
                 if line.startswith(f":{USER}!")]
        self.assertEqual(kinds, ["PRIVMSG", "NOTICE"])

    def test_4_off_is_silent_and_a_private_roll_is_answered_privately(self):
        self.irssi.type("/zvdice off")
        self.irssi.type("/zvdice private on")
        self.wait_for_irssi("private rolls are answered")
        notices_before = len(self.player.bot_notices(USER))
        self.player.say(CHANNEL, "#ZVmake1")
        # irssi handles lines in order: once the private roll is answered,
        # an answer in the channel would have come before it.
        expected, received = self.ask(self.player, self.irssi, USER, USER, "#ZVdamage 5 3",
                                      reply_target="alice", lines=1)
        self.assertEqual(received, expected)
        self.assertEqual([n[1] for n in self.player.bot_notices(USER)[notices_before:]],
                         ["alice"])

    def test_5_missing_or_faulty_module_is_said_and_irssi_carries_on(self):
        self.irssi.type("/zvdice on")
        cases = [
            ("missing", "/nonexistent/ZVdice.so", "not found: /nonexistent/ZVdice.so"),
            ("no ZVdice export", "/usr/lib/x86_64-linux-gnu/libc.so.6", "exports no ZVdice"),
            ("reply without NUL", FAULTY_MODULE, "no terminating NUL"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                self.irssi.type(f"/set zvdice_module {path}")
                self.player.say(CHANNEL, "#ZVmake1")
                self.wait_for_irssi(message)
        # Back on the search, the module beside libzvdice.so answers as before.
        self.irssi.type("/set -clear zvdice_module")
        self.wait_for_irssi(f"dice module {os.path.join(self.irssi.home, 'modules', 'ZVdice.so')}"
                            " loaded")
        expected, received = self.ask_irssi("#ZVmake1", lines=1)
        self.assertEqual(received, expected)


def main():
    global IRSSI, TMUX, IRSSI_MODULE, MODULE, FAULTY_MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--irssi", default=shutil.which("irssi") or "/usr/bin/irssi")
    parser.add_argument("--tmux", default=shutil.which("tmux") or "/usr/bin/tmux")
    parser.add_argument("--irssi-module", required=True, help="the irssi module, libzvdice.so")
    parser.add_argument("--module", required=True, help="the ZVdice module, ZVdice.so")
    parser.add_argument("--faulty-module", required=True,
                        help="a module whose replies lack their terminating NUL")
    args, rest = parser.parse_known_args()
    shared.BOT, shared.NGIRCD = args.bot, args.ngircd
    IRSSI, TMUX = args.irssi, args.tmux
    IRSSI_MODULE, MODULE, FAULTY_MODULE = args.irssi_module, args.module, args.faulty_module
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
