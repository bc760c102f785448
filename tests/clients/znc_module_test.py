#!/usr/bin/env python3
"""The ZNC module for real: Debian's ngircd, Debian's ZNC with a generated
data directory (one user, one network on ngircd sitting in the channel, the
module loaded), a python3-irc client attached to ZNC as the player and
another player straight on ngircd. Every answer is compared byte for byte
with zvdice-bot replay for the second the module logged. The cases are every
plug-in's (client_cases.py), the answers also shown to the attached client.
Every wait is bounded."""

import os
import shutil

import irc.client

import client_cases as cases  # found beside this file
from client_cases import CHANNEL, shared
import network_integration  # the IRC suite's ZNC with a generated data directory

ZNC_MODULE = None
MODULE = None
USER = "player"
NETWORK = "zv"


class AttachedClient(cases.RawPlayer):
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

    def module_said(self):
        """What *zvdice said to the player, one line each."""
        prefix = f":*zvdice!znc@znc.in PRIVMSG {USER} :"
        return "\n".join(line[len(prefix):] for line in self.lines if line.startswith(prefix))


def readable_copy(path, folder):
    """ZNC runs as nobody: what it loads must be readable by anyone."""
    copy = shutil.copy(path, folder)
    os.chmod(copy, 0o755)
    return copy


class ZncModule(cases.PluginCases, shared.ChannelCase):
    user = USER

    @classmethod
    def setUpClass(cls):
        cls.start_server_and_player("znc-module")
        cls.znc = network_integration.Znc(cls.dir, cls.server.port, USER, NETWORK,
                                          "dice-pass", CHANNEL)
        # The module in the modules folder of ZNC's data directory, the ZVdice
        # module beside it, loaded for the network.
        modules = os.path.join(cls.znc.dir, "modules")
        os.makedirs(modules)
        os.chmod(modules, 0o755)
        readable_copy(ZNC_MODULE, modules)
        cls.default_module = readable_copy(MODULE, modules)
        cls.faulty_module = readable_copy(cls.faulty_module, modules)
        config = os.path.join(cls.znc.dir, "configs", "znc.conf")
        with open(config) as file:
            text = file.read()
        loaded = text.replace(f"\t\t<Chan {CHANNEL}>", f"\t\tLoadModule = zvdice\n\t\t<Chan {CHANNEL}>")
        assert loaded != text, "the generated znc.conf has no channel section"
        with open(config, "w") as file:
            file.write(loaded)
        cls.znc.start()
        # The module's log in its data folder.
        cls.client = cases.LogFile(os.path.join(cls.znc.dir, "users", USER, "networks", NETWORK,
                                                "moddata", "zvdice", "zvdice.log"))
        cls.wait_for_user_to_join(cls.znc_output)
        cls.attached = AttachedClient(cls.znc.port, USER, cls.znc.login)
        cls.attached.say("*zvdice", f"on {CHANNEL}")
        shared.wait_until(lambda: f"dice on in {CHANNEL} ({NETWORK})" in cls.attached.module_said(),
                          20, lambda: f"*zvdice to answer; it said:\n{cls.attached.module_said()}",
                          cls.attached.poll)

    @classmethod
    def znc_output(cls):
        with open(os.path.join(cls.znc.dir, "znc.out"), "rb") as out:
            return out.read().decode("utf-8", "replace")

    @classmethod
    def tearDownClass(cls):
        cls.attached.close()
        cls.znc.stop()
        cls.stop_server_and_player()

    def poll(self):
        self.player.poll()
        self.attached.poll()

    def shown(self):
        return self.attached.module_said()

    def user_says(self, text):
        self.attached.say(CHANNEL, text)

    def run_command(self, arguments):
        self.attached.say("*zvdice", arguments)

    def set_module(self, path):
        # Only an administrator, as this user is, may name the module file.
        self.attached.say("*status", f"reloadmod zvdice {path or ''}".strip())

    def ask_in_channel(self, message, **kwargs):
        """The player's answer, which the attached client is shown too."""
        shown_before = len(self.attached.bot_notices(USER))
        expected, received = super().ask_in_channel(message, **kwargs)
        shared.wait_until(
            lambda: len(self.attached.bot_notices(USER)) >= shown_before + len(received), 20,
            "the answer shown to the attached client", self.poll)
        shown = self.attached.bot_notices(USER)[shown_before:]
        self.assertEqual([(n[1], n[2]) for n in shown], [(CHANNEL, text) for text in received])
        return expected, received


def main():
    global ZNC_MODULE, MODULE
    args, argv = cases.parse_arguments(
        ("--znc", {"default": shutil.which("znc") or "/usr/bin/znc"}),
        ("--znc-module", {"required": True, "help": "the ZNC module, zvdice.so"}),
        ("--module", {"required": True, "help": "the ZVdice module, ZVdice.so"}))
    network_integration.ZNC = args.znc
    ZNC_MODULE, MODULE = args.znc_module, args.module
    shared.run_suite(argv)


if __name__ == "__main__":
    main()
