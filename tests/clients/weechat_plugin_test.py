#!/usr/bin/env python3
"""The WeeChat plug-in for real: Debian's weechat-headless with a throw-away
home, the plug-in loaded and driven through WeeChat's fifo, connected to
ngircd on loopback; a python3-irc player in the channel compares every answer
byte for byte with zvdice-bot replay for the second the plug-in logged. The
cases are every plug-in's (client_cases.py)."""

import glob
import os
import shutil
import subprocess
import sys

import client_cases as cases  # found beside this file
from client_cases import CHANNEL, shared

WEECHAT = None
PLUGIN = None
USER = "wuser"
CHANNEL_BUFFER = f"irc.zv.{CHANNEL}"


class Weechat(cases.LogFile):
    """weechat-headless with its own --dir, commands sent through its fifo.
    Its log (weechat.log) holds the plug-in's "answered: zvdice-bot replay"
    lines; the logger plug-in writes each buffer under logs/."""

    def __init__(self, workdir, port):
        self.dir = os.path.join(workdir, "weechat")
        os.makedirs(self.dir)
        super().__init__(os.path.join(self.dir, "weechat.log"))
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

    def buffers(self):
        """What every buffer showed, as the logger wrote it."""
        return "".join(cases.LogFile(path).text() for path in
                       sorted(glob.glob(os.path.join(self.dir, "logs", "*"))))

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


class WeechatPlugin(cases.PluginCases, shared.ChannelCase):
    user = USER

    @classmethod
    def setUpClass(cls):
        cls.start_server_and_player("weechat")
        cls.client = Weechat(cls.dir, cls.server.port)
        # The plug-in was loaded from the build tree, where the module lies beside it.
        cls.default_module = os.path.join(os.path.dirname(os.path.realpath(PLUGIN)), "ZVdice.so")
        cls.wait_for_user_to_join(cls.client.text)
        # In the channel's buffer, "on" takes that channel.
        cls.client.send(CHANNEL_BUFFER, "/zvdice on")
        shared.wait_until(lambda: f"dice on in {CHANNEL}" in cls.client.buffers(), 15,
                          lambda: f"/zvdice on; buffers:\n{cls.client.buffers()}")

    @classmethod
    def tearDownClass(cls):
        code = cls.client.stop()
        if code != 0:
            print(cls.client.text(), file=sys.stderr)
        cls.stop_server_and_player()
        assert code == 0, f"WeeChat exited with {code}"

    def shown(self):
        return self.client.buffers()

    def user_says(self, text):
        self.client.send(CHANNEL_BUFFER, text)

    def run_command(self, arguments):
        self.client.send(CHANNEL_BUFFER, f"/zvdice {arguments}")

    def set_module(self, path):
        self.client.send("core.weechat", f"/set plugins.var.zvdice.module {path}" if path
                         else "/unset plugins.var.zvdice.module")


def main():
    global WEECHAT, PLUGIN
    args, argv = cases.parse_arguments(
        ("--weechat", {"default": shutil.which("weechat-headless")}),
        ("--plugin", {"required": True}))
    WEECHAT, PLUGIN = args.weechat, args.plugin
    shared.run_suite(argv)


if __name__ == "__main__":
    main()
