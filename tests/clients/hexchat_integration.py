#!/usr/bin/python3
"""The HexChat plug-in in Debian's real HexChat: HexChat runs on a virtual
display (Xvfb) with a throw-away configuration directory holding the plug-in
in its addons folder and one network, ngircd on a free loopback port, which it
joins on its own. A python3-irc player in the channel asks for dice; the
user's own commands reach HexChat over D-Bus (hexchat --existing --command).
Every answer is compared byte for byte with zvdice-bot replay for a second
between asking and receiving. Every wait is bounded."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bot", "irc"))
import irc_integration  # noqa: E402
from irc_integration import LINE_LIMIT, Ngircd, make_workdir, start_process, wait_until  # noqa: E402
from client_cases import RawPlayer  # noqa: E402  (found beside this file)

PLUGIN = None
MODULE = None
USER_NICK = "hexuser"
CHANNEL = "#table"
NETWORK = "ZVtest"


def as_hexchat_user(command):
    """HexChat stops on a modal warning when run as root, so it, its display
    and its session bus run as nobody then."""
    return (["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []) + command


def free_display():
    for number in range(150, 250):
        if not os.path.exists(f"/tmp/.X{number}-lock") and \
                not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            return number
    raise AssertionError("no free X display number")


class HexChat:
    """HexChat with its own display, session bus and configuration."""

    def __init__(self, workdir, port):
        self.dir = workdir
        self.config = os.path.join(workdir, "hexchat")
        addons = os.path.join(self.config, "addons")
        os.makedirs(addons)
        shutil.copy(PLUGIN, addons)
        # The module outside the addons folder, which HexChat would try to
        # load as a plug-in of its own; the plug-in's setting names it.
        module_dir = os.path.join(workdir, "module")
        os.makedirs(module_dir)
        module = shutil.copy(MODULE, module_dir)
        # The plug-in's settings as HexChat keeps them: the channel was
        # turned on on this network in an earlier session.
        with open(os.path.join(self.config, "addon_zvdice.conf"), "w") as prefs:
            prefs.write(f"module = {module}\nchannels = {NETWORK.lower()}/{CHANNEL}\n")
        with open(os.path.join(self.config, "hexchat.conf"), "w") as conf:
            conf.write(f"version = 2.16.1\ngui_slist_skip = 1\ngui_join_dialog = 0\n"
                       f"gui_quit_dialog = 0\ngui_tray = 0\nirc_nick1 = {USER_NICK}\n"
                       f"irc_user_name = {USER_NICK}\nirc_real_name = HexChat user\n")
        # Flag 8: connect at start-up; J: the channel to join.
        with open(os.path.join(self.config, "servlist.conf"), "w") as servers:
            servers.write(f"v=2.16.1\n\nN={NETWORK}\nI={USER_NICK}\ni={USER_NICK}_\nU={USER_NICK}\n"
                          f"R=HexChat user\nE=UTF-8 (Unicode)\nF=8\nD=0\n"
                          f"S=127.0.0.1/{port}\nJ={CHANNEL}\n")
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(workdir):
                for name in [root] + [os.path.join(root, f) for f in dirs + files]:
                    shutil.chown(name, "nobody", "nogroup")
        self.log = open(os.path.join(workdir, "hexchat.out"), "wb")
        self.processes = []
        display = free_display()
        self.env = {**os.environ, "HOME": self.config, "DISPLAY": f":{display}",
                    "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"}
        self._start(["Xvfb", f":{display}", "-nolisten", "tcp", "-screen", "0", "1024x768x24"])
        wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), 20, "Xvfb")
        bus = self._start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.hexchat = self._start(["hexchat", "-d", self.config])

    def _start(self, command, stdout=None):
        process = start_process(as_hexchat_user(command), env=self.env,
                                stdout=stdout or self.log, stderr=self.log,
                                start_new_session=True)
        self.processes.append(process)
        return process

    def command(self, text):
        """A command typed into HexChat, through its D-Bus remote control."""
        subprocess.run(as_hexchat_user(["hexchat", "--existing", "--command", text]),
                       env=self.env, check=True, timeout=30,
                       stdout=self.log, stderr=self.log)

    def log_text(self):
        text = ""
        for root, _, files in os.walk(os.path.join(self.config, "logs")):
            for name in sorted(files):
                with open(os.path.join(root, name), "rb") as log:
                    text += log.read().decode("utf-8", "replace")
        return text

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.log.close()


def replay_texts(at, nick, target, message):
    try:
        return irc_integration.replay(str(at), nick, target, message)
    except subprocess.CalledProcessError:
        return None


class RealHexChat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir("hexchat")
        cls.server = Ngircd(cls.dir, tls=False)
        cls.server.start()
        cls.player = RawPlayer(cls.server.port, "alice")
        cls.joined = set()
        cls.player.reactor.add_global_handler(
            "join", lambda connection, event: cls.joined.add(event.source.nick))
        cls.player.join(CHANNEL)
        cls.hexchat = HexChat(os.path.join(cls.dir, "client"), cls.server.port)
        wait_until(lambda: USER_NICK in cls.joined, 60,
                   lambda: f"HexChat to join {CHANNEL}; its output:\n{cls.output()}",
                   cls.player.poll)
        cls.wait_for_remote_control()

    @classmethod
    def wait_for_remote_control(cls):
        # HexChat's D-Bus service comes up with its plug-ins; until then the
        # remote command has nobody to talk to.
        deadline = time.monotonic() + 30
        while True:
            result = subprocess.run(
                as_hexchat_user(["hexchat", "--existing", "--command", "echo remote ready"]),
                env=cls.hexchat.env, capture_output=True, timeout=30)
            if result.returncode == 0 and "remote ready" in cls.hexchat.log_text():
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"HexChat's remote control did not answer:\n{cls.output()}")
            time.sleep(0.5)

    @classmethod
    def output(cls):
        with open(os.path.join(cls.hexchat.dir, "hexchat.out"), "rb") as out:
            return out.read().decode("utf-8", "replace") + cls.hexchat.log_text()

    @classmethod
    def tearDownClass(cls):
        cls.player.close()
        cls.hexchat.stop()
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def notices(self):
        return self.player.bot_notices(USER_NICK)

    def expect_answer(self, send, nick, reply_target, message, notice_target):
        """Runs `send`, waits for the whole answer and checks it against
        replay: exactly the lines the module gave in one second of the wait."""
        before = len(self.notices())
        start = int(time.time())
        send()
        seconds = []

        def matched():
            received = [n[2] for n in self.notices()[before:]]
            seconds.clear()
            for at in range(start, int(time.time()) + 1):
                expected = replay_texts(at, nick, reply_target, message)
                if expected and "".join(received) == "".join(expected):
                    seconds.append(at)
            return bool(seconds)

        wait_until(matched, 30, lambda: f"the answer to {message!r}; received "
                   f"{self.notices()[before:]}\n{self.output()}", self.player.poll)
        received = self.notices()[before:]
        for source, target, text, size in received:
            self.assertEqual(target, notice_target)
            self.assertLessEqual(size, LINE_LIMIT, text)
        return [n[2] for n in received]

    def player_asks(self, message, target=CHANNEL):
        reply_target = CHANNEL if target == CHANNEL else "alice"
        return self.expect_answer(lambda: self.player.say(target, message), "alice",
                                  reply_target, message, reply_target)

    def test_1_player_commands_answered_in_the_channel(self):
        self.assertRegex(self.player_asks("#ZVmake1")[0], r"^alice -> (\[\d+\]){5} ")
        received = self.player_asks("#ZVdamage 5 3")
        self.assertEqual(len(received), 1)
        self.assertRegex(received[0], r"^alice -> (\[[1-6]\]){5}")

    def test_2_large_pool_arrives_in_several_short_lines(self):
        received = self.player_asks("#ZVdamage 250 3 300")
        self.assertGreaterEqual(len(received), 2)
        self.assertEqual(len("".join(received).split("][")), 250)

    def test_3_users_own_command_answered_after_it(self):
        lines_before = len(self.player.lines)
        received = self.expect_answer(
            lambda: self.hexchat.command(f"doat {CHANNEL} say #ZVdamage 6 4"),
            USER_NICK, CHANNEL, "#ZVdamage 6 4", CHANNEL)
        self.assertRegex(received[0], rf"^{USER_NICK} -> ")
        # The command reaches the channel before its answer does.
        kinds = [line.split(" ")[1] for line in self.player.lines[lines_before:]
                 if line.startswith(f":{USER_NICK}!")]
        self.assertEqual(kinds, ["PRIVMSG"] + ["NOTICE"] * len(received))

    def test_4_private_roll_answered_privately(self):
        self.hexchat.command("zvdice private on")
        try:
            self.player_asks("#ZVmake1", target=USER_NICK)
        finally:
            self.hexchat.command("zvdice private off")

    def test_5_silence_after_off_and_answers_after_on(self):
        self.hexchat.command(f"zvdice off {CHANNEL}")
        self.hexchat.command("zvdice private on")
        try:
            before = len(self.notices())
            self.player.say(CHANNEL, "#ZVmake1")
            # The private answer comes after any answer in the channel would have.
            self.player_asks("#ZVmake2", target=USER_NICK)
            self.assertEqual([n for n in self.notices()[before:] if n[1] == CHANNEL], [])
        finally:
            self.hexchat.command("zvdice private off")
            self.hexchat.command(f"zvdice on {CHANNEL}")
        self.player_asks("#ZVmake1")


def main():
    global PLUGIN, MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    args, rest = parser.parse_known_args()
    PLUGIN, MODULE = args.plugin, args.module
    irc_integration.BOT, irc_integration.NGIRCD = args.bot, args.ngircd
    irc_integration.run_suite([sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
