#!/usr/bin/python3
"""Writes a WeeChat log of a long session for benchmarking zvdice-bot verify
--log: ROLLS dice commands from four players, seven seconds apart, each
answered with the reply zvdice-bot replay gives in its second.
Usage: bench/make_session_log.py BOT ROLLS OUTPUT"""

import subprocess
import sys
import time

COMMANDS = ["#ZVmake1", "#ZVmake2", "#ZVdamage 5 3", "#ZVdamage 12 4", "#ZVdice 6 4 1"]
PLAYERS = ["alice", "bob", "carol", "dave"]
CHANNEL = "#table"
START = 1797292800  # 2026-12-15 00:00:00 UTC


def stamp(second):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(second))


def main():
    bot, rolls, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    lines = [f"{stamp(START - 5)}\t-->\tzvbot (~zvbot@127.0.0.1) has joined {CHANNEL}"]
    for i in range(rolls):
        second = START + 7 * i
        nick = PLAYERS[i % len(PLAYERS)]
        command = COMMANDS[i % len(COMMANDS)]
        reply = subprocess.run([bot, "replay", "--at", str(second), "--nick", nick, "--target",
                                CHANNEL, command], check=True, capture_output=True, text=True)
        lines.append(f"{stamp(second)}\t{nick}\t{command}")
        prefix = f"NOTICE {CHANNEL} :"
        for line in reply.stdout.splitlines():
            lines.append(f"{stamp(second)}\t--\tNotice(zvbot): {line[len(prefix):]}")
    with open(output, "w", encoding="utf-8") as log:
        log.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
