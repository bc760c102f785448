#!/usr/bin/env python3
"""CPU per answered command of zvdice-bot irc beside Limnoria, on one ngircd on loopback.

Starts ngircd (a private configuration without penalties and without a
per-address connection cap), zvdice-bot irc at every limit's allowed maximum
and Limnoria (a generated configuration: Games plugin, no flood protection,
no throttle). Then, for --runs runs of --rounds rounds, each round gives each
bot one trial, the order alternating: --clients clients send --commands
commands each to the bot in private (`#ZVmake1`, `@dice 3d6`), at most
--window unanswered per client, and count the answers. Each trial reads the
bot's CPU time before and after (utime+stime from /proc/PID/stat, in clock
ticks, and the scheduler's nanoseconds from /proc/PID/task/*/schedstat).
Each run prints its medians (answers/s, CPU seconds per 1,000 commands,
ratio); the last line gives the medians over all runs. Every ZVdice answer is
checked against `zvdice-bot replay` for the second the bot logged.

A benchmark, not a test: figures vary with the machine's load.

  bench/irc_load/irc_load.py --bot build/release/zvdice-bot [--runs 5] [--rounds 3]
      [--clients 20] [--commands 250] [--window 20] [--only zvdice|limnoria]
      [--baseline-bot OLDER/zvdice-bot] [--json FILE]
"""
import argparse
import asyncio
import json
import os
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
ZV_NICK = "zvbench"
BASE_NICK = "zvbaseline"  # --baseline-bot, an earlier build
LIM_NICK = "limbench"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_of(pid):
    """(seconds from utime+stime, seconds from the scheduler's counters)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    nanos = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as sched:
                nanos += int(sched.read().split()[0])
        except OSError:
            pass  # a thread that ended in between
    return ticks / TICKS, nanos / 1e9


def wait_port(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"nothing listens on port {port}")


def ngircd_config(workdir, port):
    path = os.path.join(workdir, "ngircd.conf")
    with open(path, "w") as config:
        # MaxPenaltyTime = 0: no penalties (ngircd's own flood pacing) for anyone;
        # MaxConnectionsIP = 0: every client comes from 127.0.0.1.
        config.write(f"""[Global]
Name = irc.bench.test
Info = load test
Listen = 127.0.0.1
Ports = {port}
MotdPhrase = load test
[Limits]
MaxConnectionsIP = 0
MaxPenaltyTime = 0
PingTimeout = 600
PongTimeout = 300
MaxNickLength = 30
[Options]
Ident = no
PAM = no
DNS = no
""")
    os.chmod(path, 0o644)
    return path


def limnoria_config(workdir, port):
    directory = os.path.join(workdir, "limnoria")
    for sub in ("conf", "data", "backup", "logs", "tmp", "web", "plugins"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    for database in ("users", "channels", "networks", "ignores"):
        open(os.path.join(directory, "conf", database + ".conf"), "a").close()
    path = os.path.join(directory, "bench.conf")
    with open(path, "w") as config:
        config.write(f"""supybot.nick: {LIM_NICK}
supybot.ident: limbench
supybot.networks: bench
supybot.networks.bench.servers: 127.0.0.1:{port}
supybot.networks.bench.ssl: False
supybot.directories.conf: {directory}/conf
supybot.directories.data: {directory}/data
supybot.directories.data.tmp: {directory}/tmp
supybot.directories.data.web: {directory}/web
supybot.directories.backup: {directory}/backup
supybot.directories.log: {directory}/logs
supybot.directories.plugins: {directory}/plugins
supybot.plugins: Admin Channel Config Games Misc Owner User
supybot.plugins.Admin: True
supybot.plugins.Channel: True
supybot.plugins.Config: True
supybot.plugins.Games: True
supybot.plugins.Misc: True
supybot.plugins.Owner: True
supybot.plugins.User: True
supybot.abuse.flood.command: False
supybot.abuse.flood.command.invalid: False
supybot.protocols.irc.throttleTime: 0.0
supybot.reply.whenAddressedBy.chars: @
supybot.reply.whenNotCommand: False
supybot.log.stdout: False
supybot.log.level: WARNING
supybot.log.plugins.individualLogfiles: False
supybot.upkeepInterval: 3600
""")
    return path


class Client:
    """One player: registers, then sends commands with a bounded number unanswered."""

    def __init__(self, name, port):
        self.name = name
        self.port = port
        self.answers = {}  # bot nick: its lines to this client, in arrival order

    async def connect(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        self.writer.write(f"NICK {self.name}\r\nUSER {self.name} 0 * :load\r\n".encode())
        while True:
            line = await self.readline()
            parts = line.split(" ")
            if len(parts) > 1 and parts[1] == "001":
                return
            if len(parts) > 1 and parts[1] in ("433", "432"):
                sys.exit(f"{self.name}: {line}")

    async def readline(self):
        raw = await self.reader.readline()
        if not raw:
            raise ConnectionError(f"{self.name}: the server closed the connection")
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        if line.startswith("PING "):
            self.writer.write(("PONG " + line[5:] + "\r\n").encode())
        return line

    async def trial(self, bot, command, count, window, deadline):
        """Sends count commands; returns how many answers came back in time."""
        line = f"PRIVMSG {bot} :{command}\r\n".encode()
        sent = answered = 0
        prefix = ":" + bot + "!"
        while answered < count:
            burst = min(count - sent, window - (sent - answered))
            if burst > 0:
                self.writer.write(line * burst)
                sent += burst
            try:
                text = await asyncio.wait_for(self.readline(), deadline - time.monotonic())
            except asyncio.TimeoutError:
                return answered
            if text.startswith(prefix):
                kind = text.split(" ", 2)[1]
                if kind in ("PRIVMSG", "NOTICE"):
                    answered += 1
                    if bot in (ZV_NICK, BASE_NICK):
                        self.answers.setdefault(bot, []).append(text.split(" ", 1)[1])
        return answered


async def ison(client, nicks):
    client.writer.write(f"ISON {' '.join(nicks)}\r\n".encode())
    while True:
        line = await client.readline()
        parts = line.split(" ", 3)
        if len(parts) > 3 and parts[1] == "303":
            return set(parts[3].lstrip(":").split())


async def wait_for_bots(client, nicks, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if await ison(client, nicks) >= set(nicks):
            return
        await asyncio.sleep(0.5)
    sys.exit(f"not every bot came online: {nicks}")


async def run_trial(clients, bot, pid, command, args):
    cpu_before = cpu_of(pid)
    start = time.monotonic()
    deadline = start + args.timeout
    counts = await asyncio.gather(*(c.trial(bot, command, args.commands, args.window, deadline)
                                    for c in clients))
    wall = time.monotonic() - start
    cpu_after = cpu_of(pid)
    answers = sum(counts)
    sent = args.commands * len(clients)
    return {
        "bot": bot, "sent": sent, "answers": answers, "wall_s": wall,
        "answers_per_s": answers / wall,
        "cpu_s": cpu_after[0] - cpu_before[0],
        "cpu_s_sched": cpu_after[1] - cpu_before[1],
        "cpu_s_per_1000": 1000 * (cpu_after[0] - cpu_before[0]) / sent,
        "cpu_s_per_1000_sched": 1000 * (cpu_after[1] - cpu_before[1]) / sent,
    }


def check_replays(bot_path, log_path, clients, nick):
    """Pairs each client's answers with the bot's `answered:` lines for that
    nick, in order, and compares them with `zvdice-bot replay`."""
    logged = {}
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            marker = "answered: "
            at = line.find(marker)
            if at < 0:
                continue
            replay = shlex.split(line[at + len(marker):].split("  # ")[0])
            player = replay[replay.index("--nick") + 1]
            logged.setdefault(player, []).append(replay)
    cache = {}
    checked = mismatched = 0
    for client in clients:
        commands = logged.get(client.name, [])
        answers = client.answers.get(nick, [])
        if len(commands) != len(answers):
            print(f"  replay check: {client.name} got {len(answers)} answers, "
                  f"the log has {len(commands)}", file=sys.stderr)
            mismatched += 1
        for replay, answer in zip(commands, answers):
            key = tuple(replay)
            if key not in cache:
                cache[key] = subprocess.run([bot_path] + replay[1:], capture_output=True,
                                            check=True).stdout.decode().strip()
            checked += 1
            if cache[key] != answer:
                mismatched += 1
                if mismatched <= 5:
                    print(f"  replay differs: {answer!r} vs {cache[key]!r}", file=sys.stderr)
    return checked, mismatched, len(cache)


def median_of(trials, bot, key):
    values = [t[key] for t in trials if t["bot"] == bot]
    return statistics.median(values) if values else float("nan")


def summary(trials, label):
    if any(t["bot"] == BASE_NICK for t in trials):
        base = median_of(trials, BASE_NICK, "cpu_s_per_1000")
        base_ns = median_of(trials, BASE_NICK, "cpu_s_per_1000_sched")
        lim = median_of(trials, LIM_NICK, "cpu_s_per_1000")
        print(f"{label}: baseline {median_of(trials, BASE_NICK, 'answers_per_s'):,.0f} "
              f"answers/s {base:.4f} CPU s/1000 (sched {base_ns:.4f}), "
              f"ratio {lim / base if base > 0 else float('inf'):.1f}x", flush=True)
    zv = median_of(trials, ZV_NICK, "cpu_s_per_1000")
    lim = median_of(trials, LIM_NICK, "cpu_s_per_1000")
    zv_ns = median_of(trials, ZV_NICK, "cpu_s_per_1000_sched")
    lim_ns = median_of(trials, LIM_NICK, "cpu_s_per_1000_sched")
    ratio = lim / zv if zv > 0 else float("inf")
    ratio_ns = lim_ns / zv_ns if zv_ns > 0 else float("inf")
    print(f"{label}: zvdice {median_of(trials, ZV_NICK, 'answers_per_s'):,.0f} answers/s "
          f"{zv:.4f} CPU s/1000 (sched {zv_ns:.4f}) | limnoria "
          f"{median_of(trials, LIM_NICK, 'answers_per_s'):,.0f} answers/s {lim:.4f} CPU s/1000 "
          f"(sched {lim_ns:.4f}) | ratio {ratio:.1f}x (sched {ratio_ns:.1f}x)", flush=True)
    return {"zvdice_cpu_s_per_1000": zv, "limnoria_cpu_s_per_1000": lim, "ratio": ratio,
            "zvdice_cpu_s_per_1000_sched": zv_ns, "limnoria_cpu_s_per_1000_sched": lim_ns,
            "ratio_sched": ratio_ns}


def start(argv, log_path, **kwargs):
    log = open(log_path, "wb")
    return subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, **kwargs)


async def main_async(args, workdir, processes):
    port = free_port()
    processes.append(start([args.ngircd, "-n", "-f", ngircd_config(workdir, port)],
                           os.path.join(workdir, "ngircd.log")))
    wait_port(port, 15)
    bots = []
    logs = {}
    zvdice_bots = [(ZV_NICK, args.bot)]
    if args.baseline_bot:
        zvdice_bots.append((BASE_NICK, args.baseline_bot))
    for nick, path in zvdice_bots if args.only in (None, "zvdice") else []:
        # Every limit at the most its option allows.
        logs[nick] = (path, os.path.join(workdir, nick + ".log"))
        zv = start([path, "irc", "--server", f"127.0.0.1:{port}", "--nick", nick,
                    "--channel", "#bench", "--state-dir", os.path.join(workdir, "state-" + nick),
                    "--flood-burst", "100", "--flood-interval", "0.001",
                    "--queue-lines", "10000", "--sender-commands", "10000"] + args.bot_arg,
                   logs[nick][1])
        processes.append(zv)
        bots.append((nick, zv.pid, "#ZVmake1"))
    if args.only in (None, "limnoria"):
        supybot = [args.supybot]
        if os.geteuid() == 0:
            supybot.append("--allow-root")
        lim = start(supybot + [limnoria_config(workdir, port)],
                    os.path.join(workdir, "limnoria.log"), cwd=os.path.join(workdir, "limnoria"))
        processes.append(lim)
        bots.append((LIM_NICK, lim.pid, "@dice 3d6"))

    clients = [Client(f"player{i:02d}", port) for i in range(args.clients)]
    await asyncio.gather(*(c.connect() for c in clients))
    await wait_for_bots(clients[0], [nick for nick, _, _ in bots], 60)
    # One command each first: Limnoria loads what it needs on the first call.
    # (Their answers are checked against replay with the rest.)
    for nick, pid, command in bots:
        warm = argparse.Namespace(commands=1, window=1, timeout=30)
        await run_trial(clients, nick, pid, command, warm)
    all_trials, runs = [], []
    for run in range(args.runs):
        trials = []
        for round_ in range(args.rounds):
            order = bots if (run * args.rounds + round_) % 2 == 0 else list(reversed(bots))
            for nick, pid, command in order:
                result = await run_trial(clients, nick, pid, command, args)
                result.update(run=run + 1, round=round_ + 1)
                print(f"  run {run + 1} round {round_ + 1} {nick}: {result['answers']}/"
                      f"{result['sent']} answers in {result['wall_s']:.2f} s, "
                      f"{result['answers_per_s']:,.0f}/s, CPU {result['cpu_s']:.2f} s "
                      f"(sched {result['cpu_s_sched']:.3f} s)", flush=True)
                trials.append(result)
        runs.append(summary(trials, f"run {run + 1} medians"))
        all_trials += trials
    overall = summary(all_trials, f"all {args.runs} runs, medians of {len(all_trials)} trials")

    replay = None
    if logs and not args.no_replay_check:
        time.sleep(0.5)  # the bots write their log a little later
        replay = [0, 0, 0]
        for nick, (path, log_path) in logs.items():
            found = check_replays(path, log_path, clients, nick)
            print(f"replay check {nick}: {found[0]} answers, {found[1]} differing "
                  f"({found[2]} replay runs)", flush=True)
            replay = [a + b for a, b in zip(replay, found)]
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"trials": all_trials, "runs": runs, "overall": overall,
                       "replay_checked": replay and replay[0],
                       "replay_differing": replay and replay[1],
                       "clients": args.clients, "commands": args.commands,
                       "window": args.window}, out, indent=1)
    for c in clients:
        c.writer.write(b"QUIT\r\n")
    return 0 if not replay or replay[1] == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bot", required=True)
    parser.add_argument("--baseline-bot", help="an earlier zvdice-bot, run and measured alike")
    parser.add_argument("--bot-arg", action="append", default=[],
                        help="an extra argument for zvdice-bot irc (repeat)")
    parser.add_argument("--ngircd", default=shutil.which("ngircd") or "/usr/sbin/ngircd")
    parser.add_argument("--supybot", default=shutil.which("supybot") or "/usr/bin/supybot")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--commands", type=int, default=250)
    parser.add_argument("--window", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--only", choices=["zvdice", "limnoria"])
    parser.add_argument("--no-replay-check", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    parser.add_argument("--json")
    args = parser.parse_args()
    args.bot = os.path.abspath(args.bot)
    if args.baseline_bot:
        args.baseline_bot = os.path.abspath(args.baseline_bot)
    workdir = tempfile.mkdtemp(prefix="irc-load-")
    os.chmod(workdir, 0o755)  # ngircd started as root runs as nobody
    processes = []
    try:
        return asyncio.run(main_async(args, workdir, processes))
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
        if args.keep:
            print(f"logs in {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
