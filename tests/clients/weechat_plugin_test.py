#!/usr/bin/env python3
"""The WeeChat plug-in for real: Debian's weechat-headless with a throw-away
home, the plug-in loaded and driven through WeeChat's fifo, connected to
ngircd on loopback; a python3-irc player in the channel compares every answer
byte for byte with zvdice-bot replay for the second the plug-in logged."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bot", "irc"))
import irc_integration as shared  # noqa: E402  (the IRC suite's server and player)

WEECHAT = None
PLUGIN = None
FAULTY_MODULE = None
CHANNEL = "#ZVtable"
USER = "wuser"


class Weechat:
    """weechat-headless with its own --dir, commands sent through its fifo.
    Its log (weechat.log) holds the plug-in's "answered: zvdice-bot replay"
    lines; the logger plug-in writes each buffer under logs/."""

    def __init__(self, workdir, port):
        self.dir = os.path.join(workdir, "weechat")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "logger.conf"), "w") as config:
            config.write("[file]\nflush_delay = 0\n")
        self.output = open(os.path.join(workdir, "weechat.out"), "wb")
        setup = ";".join([
            "/plugin load irc", "/plugin load fifo", "/plugin load logger",
            f"/plugin load {PLUGIN}",
            f"/server add zv 127.0.0.1/{port} -notls",
            f"/set irc.server.zv.nicks {USER}",
            f"/set irc.server.zv.autojoin {CHANNEL}",
            "/connect zv",
        ])
        self.process = shared.start_process(
            [WEECHAT, "--dir", self.dir, "--no-plugin", "--no-script", "--run-command", setup],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        shared.wait_until(lambda: glob.glob(os.path.join(self.dir, "weechat_fifo*")), 15,
                          "WeeChat's fifo")
        self.fifo = glob.glob(os.path.join(self.dir, "weechat_fifo*"))[0]

    def send(self, buffer, text):
        """Input in a buffer ("core.weechat", "irc.zv.#ZVtable"), as if typed."""
        with open(self.fifo, "w") as fifo:
            fifo.write(f"{buffer} *{text}\n")

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as log:
                return log.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def text(self):
        return self.read("weechat.log")

    def buffers(self):
        """What every buffer showed, as the logger wrote it."""
        return "".join(self.read(path) for path in
                       sorted(glob.glob(os.path.join(self.dir, "logs", "*"))))

    def answered(self):
        return shared.ANSWERED.findall(self.text())

    def stop(self):
        if self.process.poll() is None:
            self.send("core.weechat", "/quit")
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        return self.process.returncode


class RawPlayer(shared.Player):
    """The IRC suite's player, who also keeps every line it receives."""

    def __init__(self, *args, **kwargs):
        self.lines = []
        super().__init__(*args, **kwargs)

    def _raw(self, connection, event):
        self.lines.append(event.arguments[0])
        super()._raw(connection, event)


class WeechatPlugin(shared.ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = shared.make_workdir("weechat")
        cls.server = shared.Ngircd(cls.dir, tls=False)
        cls.server.start()
        cls.player = RawPlayer(cls.server.port, "alice")
        cls.player.join(CHANNEL)
        cls.weechat = Weechat(cls.dir, cls.server.port)
        shared.wait_until(lambda: any(line.startswith(f":{USER}!") and " JOIN " in line
                                      for line in cls.player.lines), 30,
                          lambda: f"{USER} to join; WeeChat log:\n{cls.weechat.text()}",
                          cls.player.poll)
        cls.weechat.send(f"irc.zv.{CHANNEL}", "/zvdice on")
        shared.wait_until(lambda: f"dice on in {CHANNEL}" in cls.weechat.buffers(), 15,
                          lambda: f"/zvdice on; core buffer:\n{cls.weechat.buffers()}")

    @classmethod
    def tearDownClass(cls):
        cls.player.close()
        code = cls.weechat.stop()
        cls.server.stop()
        if code != 0:
            print(cls.weechat.text(), file=sys.stderr)
        if not os.environ.get("ZVDICE_KEEP"):  # set to look at WeeChat's folder afterwards
            shutil.rmtree(cls.dir, ignore_errors=True)
        assert code == 0, f"WeeChat exited with {code}"

    def ask_weechat(self, message, **kwargs):
        return self.ask(self.player, self.weechat, USER, CHANNEL, message, **kwargs)

    def test_1_ability_roll_and_damage_match_the_replay(self):
        for message in ("#ZVmake1", "#ZVdamage 5 3"):
            with self.subTest(message):
                expected, received = self.ask_weechat(message, lines=1)
                self.assertEqual(received, expected)

    def test_2_large_pool_arrives_whole_in_order_in_short_lines(self):
        expected, received = self.ask_weechat("#ZVdamage 250 3 300", lines=1)
        self.assertGreaterEqual(len(received), 2)
        self.assertEqual("".join(received), expected[0])
        self.assertEqual(len(shared.re.findall(r"\[[1-6]\]", "".join(received))), 250)

    def test_3_users_own_command_is_answered(self):
        answered_before = len(self.weechat.answered())
        notices_before = len(self.player.bot_notices(USER))
        self.weechat.send(f"irc.zv.{CHANNEL}", "#ZVmake1")
        shared.wait_until(lambda: len(self.weechat.answered()) > answered_before, 20,
                          "the answer to the user's own command", self.player.poll)
        at, nick, target, message = self.weechat.answered()[answered_before]
        self.assertEqual((nick, target, message), (USER, CHANNEL, "#ZVmake1"))
        expected = shared.replay(at, nick, target, message)
        shared.wait_until(lambda: len(self.player.bot_notices(USER)) > notices_before, 20,
                          "the NOTICE", self.player.poll)
        self.assertEqual([n[2] for n in self.player.bot_notices(USER)[notices_before:]], expected)

    def test_4_off_is_silent_and_a_private_roll_is_answered_privately(self):
        self.weechat.send(f"irc.zv.{CHANNEL}", "/zvdice off")
        self.weechat.send("core.weechat", "/zvdice private on")
        shared.wait_until(lambda: "private rolls are answered" in self.weechat.buffers(), 15,
                          "/zvdice private on")
        notices_before = len(self.player.bot_notices(USER))
        self.player.say(CHANNEL, "#ZVmake1")
        # WeeChat handles lines in order: once the private roll is answered,
        # an answer in the channel would have come before it.
        expected, received = self.ask(self.player, self.weechat, USER, USER, "#ZVdamage 5 3",
                                      reply_target="alice", lines=1)
        self.assertEqual(received, expected)
        self.assertEqual([n[1] for n in self.player.bot_notices(USER)[notices_before:]], ["alice"])

    def test_5_missing_or_faulty_module_is_said_and_weechat_carries_on(self):
        self.weechat.send(f"irc.zv.{CHANNEL}", "/zvdice on")
        cases = [
            ("missing", "/nonexistent/ZVdice.so", "not found: /nonexistent/ZVdice.so"),
            ("no ZVdice export", "/usr/lib/x86_64-linux-gnu/libc.so.6", "exports no ZVdice"),
            ("reply without NUL", FAULTY_MODULE, "no terminating NUL"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                self.weechat.send("core.weechat", f"/set plugins.var.zvdice.module {path}")
                self.player.say(CHANNEL, "#ZVmake1")
                shared.wait_until(lambda: message in self.weechat.buffers(), 15,
                                  lambda: f"{message!r}; buffers:\n{self.weechat.buffers()}",
                                  self.player.poll)
        self.weechat.send("core.weechat", "/unset plugins.var.zvdice.module")
        # Back on the real module, the next command is answered as before.
        expected, received = self.ask_weechat("#ZVmake1", lines=1)
        self.assertEqual(received, expected)


def main():
    global WEECHAT, PLUGIN, FAULTY_MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--weechat", default=shutil.which("weechat-headless"))
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--faulty-module", required=True,
                        help="a module whose replies lack their terminating NUL")
    args, rest = parser.parse_known_args()
    shared.BOT, shared.NGIRCD = args.bot, args.ngircd
    WEECHAT, PLUGIN, FAULTY_MODULE = args.weechat, args.plugin, args.faulty_module
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
