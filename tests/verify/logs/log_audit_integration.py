#!/usr/bin/python3
"""verify --log on logs the real programs wrote: a session played on ngircd
with zvdice-bot irc answering, recorded by WeeChat's logger (clock in New
York), irssi's /log (clock in Tokyo, minutes only), HexChat's log (on Xvfb)
and ZNC's log module, and by the bot's own log. Every log is audited as it
was written (every genuine roll found at the second the bot logged) and
again with one reply edited by hand (exactly that roll flagged). Every
server and client listens or connects on loopback; every wait is bounded."""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bot", "irc"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients"))
import irc_integration as base  # noqa: E402
from irc_integration import Bot, Ngircd, Player, make_workdir, start_process, wait_until  # noqa: E402
import hexchat_integration  # noqa: E402  (HexChat as nobody, a free display)
import network_integration  # noqa: E402  (ZNC with a generated configuration)

CHANNEL = "#ZVtable"
EDITED = "#ZVdamage 12 3"
# What the players say, in order; None: the module answers it in no second.
SESSION = [
    ("alice", CHANNEL, "good evening"),
    ("alice", CHANNEL, "#ZVmake1"),
    ("bob", CHANNEL, "#ZVmake2"),
    ("alice", CHANNEL, EDITED),
    ("bob", CHANNEL, "#ZVdamage x 3"),
    ("alice", CHANNEL, "#ZVdamage 250 3 300"),
    ("bob", CHANNEL, "#ZVdice 6 4 0 2"),
    ("alice", "zvbot", "#ZVmake1"),  # a private roll: only the bot's log has it
]
CHANNEL_VERDICTS = ["genuine", "genuine", "genuine", "not-answered", "genuine", "genuine"]


def set_ngircd_limit(server):
    """Six clients come from 127.0.0.1; ngircd allows five by default."""
    with open(server.config) as config:
        text = config.read()
    with open(server.config, "w") as config:
        config.write(text.replace("[Limits]\n", "[Limits]\nMaxConnectionsIP = 0\n"))


class Weechat:
    """weechat-headless with its logger, the clock of New York."""
    zone = "America/New_York"

    def __init__(self, workdir, port):
        self.dir = os.path.join(workdir, "weechat")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "logger.conf"), "w") as config:
            config.write("[file]\nflush_delay = 0\n")
        setup = ";".join(["/plugin load irc", "/plugin load logger",
                          f"/server add zv 127.0.0.1/{port} -notls",
                          "/set irc.server.zv.nicks wuser",
                          f"/set irc.server.zv.autojoin {CHANNEL}", "/connect zv"])
        self.process = start_process(
            ["weechat-headless", "--dir", self.dir, "--no-plugin", "--no-script",
             "--run-command", setup],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "TZ": self.zone})

    def logs(self):
        return glob.glob(os.path.join(self.dir, "logs", "irc.zv.#*.weechatlog"))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=15)


class Irssi:
    """irssi in a tmux server of its own, logging the channel with /log open,
    the clock of Tokyo and its default stamp of hours and minutes."""
    zone = "Asia/Tokyo"

    def __init__(self, workdir, port):
        self.dir = os.path.join(workdir, "irssi")
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "channel.log")
        with open(os.path.join(self.dir, "startup"), "w") as startup:
            startup.write(f"/network add -nick iuser zv\n/server add -network zv 127.0.0.1 {port}\n"
                          f"/channel add -auto {CHANNEL} zv\n"
                          f"/log open -targets {CHANNEL} {self.log}\n/connect zv\n")
        self.socket = os.path.join(self.dir, "tmux.sock")
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-x", "200", "-y", "50",
                        f"TZ={self.zone} irssi --home={self.dir}"], check=True, timeout=30)

    def logs(self):
        return [self.log] if os.path.exists(self.log) else []

    def stop(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], timeout=30)


class HexChat:
    """HexChat on a virtual display with logging on, under its own session
    bus, run as nobody when the test is root (as tests/clients does)."""
    zone = "UTC"

    def __init__(self, workdir, port):
        self.dir = os.path.join(workdir, "hexchat")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "hexchat.conf"), "w") as conf:
            conf.write("version = 2.16.1\ngui_slist_skip = 1\ngui_join_dialog = 0\n"
                       "gui_quit_dialog = 0\ngui_tray = 0\nirc_nick1 = huser\n"
                       "irc_user_name = huser\nirc_real_name = HexChat user\n"
                       "irc_logging = 1\nstamp_log = 1\n")
        with open(os.path.join(self.dir, "servlist.conf"), "w") as servers:
            servers.write(f"v=2.16.1\n\nN=ZVtest\nI=huser\ni=huser_\nU=huser\nR=HexChat user\n"
                          f"E=UTF-8 (Unicode)\nF=8\nD=0\nS=127.0.0.1/{port}\nJ={CHANNEL}\n")
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(self.dir):
                for name in [root] + [os.path.join(root, f) for f in dirs + files]:
                    shutil.chown(name, "nobody", "nogroup")
        display = hexchat_integration.free_display()
        # English month names in the stamps, and the clock in UTC.
        self.env = {**os.environ, "HOME": self.dir, "DISPLAY": f":{display}", "NO_AT_BRIDGE": "1",
                    "GDK_BACKEND": "x11", "LC_ALL": "C", "TZ": self.zone}
        self.processes = [self._start(["Xvfb", f":{display}", "-nolisten", "tcp"])]
        wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), 20, "Xvfb")
        self.processes.append(self._start(["dbus-run-session", "--", "hexchat", "-d", self.dir]))

    def _start(self, command):
        return start_process(hexchat_integration.as_hexchat_user(command), env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)

    def logs(self):
        return glob.glob(os.path.join(self.dir, "logs", "*", "#*.log"))

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=15)


class ZncLog:
    """ZNC with its log module on the network: one file a day per channel."""
    zone = "UTC"

    def __init__(self, workdir, port):
        self.znc = network_integration.Znc(workdir, port, "zuser", "zvnet", "zpass", CHANNEL)
        config = os.path.join(self.znc.dir, "configs", "znc.conf")
        with open(config) as file:
            text = file.read()
        with open(config, "w") as file:
            file.write(text.replace("<Network zvnet>", "<Network zvnet>\n\t\tLoadModule = log"))
        self.znc.start()

    def logs(self):
        return sorted(glob.glob(os.path.join(self.znc.dir, "users", "zuser", "networks", "zvnet",
                                             "moddata", "log", "#*", "*.log")))

    def stop(self):
        self.znc.stop()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        return log.read()


def audit(paths, *options):
    """verify --log's JSON (a list of one object per file) and exit status."""
    command = [base.BOT, "verify", "--json", *options]
    for path in paths:
        command += ["--log", path]
    result = subprocess.run(command, capture_output=True, timeout=120)
    assert result.returncode in (0, 1), result.stderr.decode()
    document = json.loads(result.stdout)
    return (document if isinstance(document, list) else [document]), result.returncode


def rolls_of(documents):
    return [roll for document in documents for roll in document["rolls"]]


def edited_copy(paths, workdir, name):
    """The logs with one die of the edited roll's reply changed by hand."""
    copies = []
    done = False
    for path in paths:
        with open(path, encoding="utf-8") as log:
            lines = log.read().split("\n")
        for i, line in enumerate(lines):
            if done or EDITED not in line:
                continue
            for j in range(i + 1, len(lines)):
                reply = re.search(r"alice -> \[([1-6])\]", lines[j])
                if reply:
                    face = reply.group(1)
                    lines[j] = (lines[j][:reply.start(1)] + ("5" if face == "6" else "6") +
                                lines[j][reply.end(1):])
                    done = True
                    break
        copy = os.path.join(workdir, f"edited-{name}", os.path.basename(os.path.dirname(path)),
                            os.path.basename(path))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        with open(copy, "w", encoding="utf-8") as log:
            log.write("\n".join(lines))
        copies.append(copy)
    assert done, f"no reply to {EDITED!r} in {paths}"
    return copies


class RecordedSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_workdir("logs")
        cls.server = Ngircd(cls.dir, tls=False)
        set_ngircd_limit(cls.server)
        cls.server.start()
        cls.players = {nick: Player(cls.server.port, nick) for nick in ("alice", "bob")}
        joined = set()
        cls.players["alice"].reactor.add_global_handler(
            "join", lambda connection, event: joined.add(event.source.nick))
        for player in cls.players.values():
            player.join(CHANNEL)
        cls.bot = Bot(cls.dir, "bot", "--server", f"127.0.0.1:{cls.server.port}",
                      "--nick", "zvbot", "--channel", CHANNEL)
        cls.clients = {}
        for name, client in (("weechat", Weechat), ("irssi", Irssi), ("hexchat", HexChat),
                             ("znc", ZncLog)):
            cls.clients[name] = client(cls.dir, cls.server.port)
        everyone = {"zvbot", "wuser", "iuser", "huser", "zuser"}
        wait_until(lambda: everyone <= joined, 90,
                   lambda: f"everyone to join; joined: {sorted(joined)}", cls.poll)
        cls.play()

    @classmethod
    def poll(cls):
        for player in cls.players.values():
            player.poll()

    @classmethod
    def play(cls):
        """Each command once the answer to the one before is in, so that the
        bot's flood control never holds one back."""
        alice = cls.players["alice"]
        for nick, target, message in SESSION:
            answered = len(cls.bot.answered())
            cls.players[nick].say(target, message)
            if message.startswith("#ZV") and message != "#ZVdamage x 3":
                wait_until(lambda: len(cls.bot.answered()) > answered, 20,
                           f"the bot to answer {message!r}", cls.poll)
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                cls.poll()
        # The last channel reply as the players saw it: each log is whole once
        # it holds that.
        last = [n[2] for n in alice.bot_notices("zvbot") if n[1] == CHANNEL][-1]
        for name, client in cls.clients.items():
            wait_until(lambda: any(last in read_text(path) for path in client.logs()), 30,
                       f"{name}'s log to hold the last reply", cls.poll)

    @classmethod
    def tearDownClass(cls):
        for client in cls.clients.values():
            client.stop()
        for player in cls.players.values():
            player.close()
        cls.bot.stop()
        cls.server.stop()
        if not os.environ.get("ZVDICE_KEEP"):  # set to look at the logs afterwards
            shutil.rmtree(cls.dir, ignore_errors=True)

    def bot_seconds(self):
        """(nick, message) -> the seconds the bot logged for it."""
        seconds = {}
        for at, nick, target, message in self.bot.answered():
            seconds.setdefault((nick, message), set()).add(int(at))
        return seconds

    def test_each_clients_log_shows_every_genuine_roll_and_the_edited_one(self):
        seconds = self.bot_seconds()
        for name, client in self.clients.items():
            with self.subTest(name):
                paths = sorted(client.logs())
                documents, status = audit(paths, "--time-zone", client.zone)
                rolls = rolls_of(documents)
                self.assertEqual([r["verdict"] for r in rolls], CHANNEL_VERDICTS,
                                 json.dumps(documents, ensure_ascii=False, indent=1))
                self.assertEqual(status, 0)
                self.assertEqual({d["format"] for d in documents}, {name})
                for roll in rolls:
                    if roll["verdict"] == "genuine":
                        self.assertIn(roll["second"], seconds[(roll["nick"], roll["command"])],
                                      roll)
                edited, status = audit(edited_copy(paths, self.dir, name), "--time-zone",
                                       client.zone)
                expected = list(CHANNEL_VERDICTS)
                expected[2] = "no-second"
                self.assertEqual([r["verdict"] for r in rolls_of(edited)], expected)
                self.assertEqual(status, 1)

    def test_the_bots_own_log_and_a_second_edited_in_it(self):
        documents, status = audit([self.bot.log_path], "--format", "bot")
        rolls = rolls_of(documents)
        self.assertEqual([r["verdict"] for r in rolls], ["genuine"] * 6)
        self.assertEqual(rolls[-1]["target"], "alice")  # the private roll
        self.assertEqual(status, 0)
        with open(self.bot.log_path, encoding="utf-8") as log:
            text = log.read()
        at = re.search(r"--at (\d+) --nick 'alice' --target '#ZVtable' '#ZVdamage 12 3'", text)
        edited_path = os.path.join(self.dir, "edited-bot.log")
        with open(edited_path, "w", encoding="utf-8") as log:
            log.write(text[:at.start(1)] + str(int(at.group(1)) + 3600) + text[at.end(1):])
        edited, status = audit([edited_path], "--format", "bot")
        self.assertEqual([r["verdict"] for r in rolls_of(edited)],
                         ["genuine", "genuine", "no-second", "genuine", "genuine", "genuine"])
        self.assertEqual(status, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--znc", default=shutil.which("znc") or "/usr/bin/znc")
    args, rest = parser.parse_known_args()
    base.BOT, base.NGIRCD = args.bot, args.ngircd
    network_integration.ZNC = args.znc
    base.run_suite([sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
