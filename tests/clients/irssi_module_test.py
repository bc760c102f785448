#!/usr/bin/env python3
"""The irssi module for real: Debian's irssi in a private tmux server with a
throw-away --home whose startup file loads the module by name (/load zvdice)
and opens a log of every window, connected to ngircd on loopback; the user
types into irssi with tmux send-keys. A python3-irc player in the channel
compares every answer byte for byte with zvdice-bot replay for the second
the module logged. The cases are every plug-in's (client_cases.py)."""

import os
import shutil
import subprocess

import client_cases as cases  # found beside this file
from client_cases import CHANNEL, shared

IRSSI = None
TMUX = None
IRSSI_MODULE = None
MODULE = None
USER = "iuser"
NETWORK = "zv"


class Irssi(cases.LogFile):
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
        super().__init__(os.path.join(self.home, "irssi.log"))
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


class IrssiModule(cases.PluginCases, shared.ChannelCase):
    user = USER

    @classmethod
    def setUpClass(cls):
        cls.start_server_and_player("irssi")
        cls.client = Irssi(cls.dir, cls.server.port)
        cls.default_module = os.path.join(cls.client.home, "modules", "ZVdice.so")
        cls.wait_for_user_to_join(cls.client.text)
        # Typed into the channel's window: "on" takes that channel.
        cls.client.type(f"/window goto {CHANNEL}")
        cls.client.type("/zvdice on")
        shared.wait_until(lambda: f"dice on in {CHANNEL} ({NETWORK})" in cls.client.text(), 20,
                          lambda: f"/zvdice on; irssi's log:\n{cls.client.text()}",
                          cls.player.poll)

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()
        cls.stop_server_and_player()

    def shown(self):
        return self.client.text()

    def user_says(self, text):
        self.client.type(text)

    def run_command(self, arguments):
        self.client.type(f"/zvdice {arguments}")

    def set_module(self, path):
        self.client.type(f"/set zvdice_module {path}" if path else "/set -clear zvdice_module")


def main():
    global IRSSI, TMUX, IRSSI_MODULE, MODULE
    args, argv = cases.parse_arguments(
        ("--irssi", {"default": shutil.which("irssi") or "/usr/bin/irssi"}),
        ("--tmux", {"default": shutil.which("tmux") or "/usr/bin/tmux"}),
        ("--irssi-module", {"required": True, "help": "the irssi module, libzvdice.so"}),
        ("--module", {"required": True, "help": "the ZVdice module, ZVdice.so"}))
    IRSSI, TMUX = args.irssi, args.tmux
    IRSSI_MODULE, MODULE = args.irssi_module, args.module
    shared.run_suite(argv)


if __name__ == "__main__":
    main()
