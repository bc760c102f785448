"""What the suites of the client plug-ins share: a player who keeps every
line, and the cases every plug-in must pass in its real client. A suite
mixes PluginCases into the IRC suite's ChannelCase and says how its client
is driven."""

import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bot", "irc"))
import irc_integration as shared  # noqa: E402  (the IRC suite's server and player)

CHANNEL = "#ZVtable"
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"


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


class LogFile:
    """A log the client or plug-in writes, holding its "answered: zvdice-bot
    replay" lines."""

    def __init__(self, path):
        self.log_path = path

    def text(self):
        try:
            with open(self.log_path, "rb") as log:
                return log.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def answered(self):
        return shared.ANSWERED.findall(self.text())


class PluginCases:
    """The cases, for a plug-in answering from the nick `user` in CHANNEL,
    asked by `cls.player` (a RawPlayer). A suite provides:
      client         what the client logged: answered() gives the logged
                     replay commands (ChannelCase.ask reads them)
      shown()        all the client has shown its user so far, as text
      user_says(t)   the user's own line in CHANNEL, as typed
      run_command(a) "/zvdice a" (or its bouncer form) in CHANNEL's window
      set_module(p)  the module setting set to p; None: cleared
      default_module the module the search finds once the setting is cleared
      poll()         keeps every connection of the test going"""

    user = None
    faulty_module = None

    @classmethod
    def start_server_and_player(cls, name):
        """ngircd in a fresh folder, and the player `alice` in CHANNEL on it."""
        cls.dir = shared.make_workdir(name)
        cls.server = shared.Ngircd(cls.dir, tls=False)
        cls.server.start()
        cls.player = RawPlayer(cls.server.port, "alice")
        cls.player.join(CHANNEL)

    @classmethod
    def wait_for_user_to_join(cls, shown):
        """Until the client's user is in CHANNEL; `shown()` says what the
        client showed, should it never come."""
        shared.wait_until(lambda: cls.player.saw(rf"^:{cls.user}!\S+ JOIN :?{CHANNEL}"), 30,
                          lambda: f"{cls.user} to join {CHANNEL}; the client showed:\n{shown()}",
                          cls.player.poll)

    @classmethod
    def stop_server_and_player(cls):
        cls.player.close()
        cls.server.stop()
        if not os.environ.get("ZVDICE_KEEP"):  # set to look at the client's folder afterwards
            shutil.rmtree(cls.dir, ignore_errors=True)

    def poll(self):
        self.player.poll()

    def expect_shown(self, text, action):
        """Runs `action`, then waits for the client to show `text` once more."""
        before = self.shown().count(text)
        action()
        shared.wait_until(lambda: self.shown().count(text) > before, 20,
                          lambda: f"the client to show {text!r}; it showed:\n{self.shown()}",
                          self.poll)

    def ask_in_channel(self, message, **kwargs):
        return self.ask(self.player, self.client, self.user, CHANNEL, message, **kwargs)

    def test_1_ability_roll_and_damage_match_the_replay(self):
        for message in ("#ZVmake1", "#ZVdamage 5 3"):
            with self.subTest(message):
                expected, received = self.ask_in_channel(message, lines=1)
                self.assertEqual(received, expected)

    def test_2_large_pool_arrives_whole_in_order_in_short_lines(self):
        expected, received = self.ask_in_channel("#ZVdice 250 4", lines=1)
        self.assertGreaterEqual(len(received), 2)
        self.assertEqual("".join(received), expected[0])
        # 250 dice, and 4 more after a critical.
        self.assertIn(len(re.findall(r"\[[1-6]\]", "".join(received))), (250, 254))

    def test_3_users_own_command_is_answered_after_it(self):
        answered_before = len(self.client.answered())
        notices_before = len(self.player.bot_notices(self.user))
        lines_before = len(self.player.lines)
        self.user_says("#ZVmake1")
        shared.wait_until(lambda: len(self.client.answered()) > answered_before, 20,
                          "the answer to the user's own command", self.poll)
        at, nick, target, message = self.client.answered()[answered_before]
        self.assertEqual((nick, target, message), (self.user, CHANNEL, "#ZVmake1"))
        expected = shared.replay(at, nick, target, message)
        shared.wait_until(lambda: len(self.player.bot_notices(self.user)) > notices_before, 20,
                          "the NOTICE", self.poll)
        self.assertEqual([n[2] for n in self.player.bot_notices(self.user)[notices_before:]],
                         expected)
        # The command reaches the channel before its answer does.
        kinds = [line.split(" ")[1] for line in self.player.lines[lines_before:]
                 if line.startswith(f":{self.user}!")]
        self.assertEqual(kinds, ["PRIVMSG", "NOTICE"])

    def test_4_off_is_silent_and_a_private_roll_is_answered_privately(self):
        self.run_command(f"off {CHANNEL}")
        self.expect_shown("private rolls are answered", lambda: self.run_command("private on"))
        notices_before = len(self.player.bot_notices(self.user))
        self.player.say(CHANNEL, "#ZVmake1")
        # Clients handle lines in order: once the private roll is answered, an
        # answer in the channel would have come before it.
        expected, received = self.ask(self.player, self.client, self.user, self.user,
                                      "#ZVdamage 5 3", reply_target=self.player.nick, lines=1)
        self.assertEqual(received, expected)
        self.assertEqual([n[1] for n in self.player.bot_notices(self.user)[notices_before:]],
                         [self.player.nick])
        self.run_command(f"on {CHANNEL}")
        self.expect_shown("private rolls are not answered",
                          lambda: self.run_command("private off"))

    def test_5_missing_or_faulty_module_is_said_and_the_client_carries_on(self):
        cases = [
            # name, module setting, shown once loaded, shown after a command
            ("missing", "/nonexistent/ZVdice.so",
             "plug-in module not found: /nonexistent/ZVdice.so", None),
            ("no ZVdice export", LIBC, "exports no ZVdice", None),
            ("reply without NUL", self.faulty_module, f"dice module {self.faulty_module} loaded",
             "no terminating NUL"),
        ]
        for name, path, on_load, on_command in cases:
            with self.subTest(name):
                self.expect_shown(on_load, lambda: self.set_module(path))
                if on_command:
                    self.expect_shown(on_command, lambda: self.player.say(CHANNEL, "#ZVmake1"))
        # Back on the module the search finds, the next command is answered.
        self.expect_shown(f"dice module {self.default_module} loaded",
                          lambda: self.set_module(None))
        expected, received = self.ask_in_channel("#ZVmake1", lines=1)
        self.assertEqual(received, expected)


def parse_arguments(*options):
    """The command line of a suite: what every suite takes (--bot, --ngircd,
    --faulty-module) and its own `options`, (flag, add_argument keywords)
    pairs. Sets the IRC suite's programs and the faulty module; returns the
    suite's arguments and the rest, for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--faulty-module", required=True,
                        help="a module whose replies lack their terminating NUL")
    for flag, keywords in options:
        parser.add_argument(flag, **keywords)
    args, rest = parser.parse_known_args()
    shared.BOT, shared.NGIRCD = args.bot, args.ngircd
    PluginCases.faulty_module = args.faulty_module
    return args, [sys.argv[0], "-v", *rest]
