#!/usr/bin/env python3
"""Peak memory of zvdice-bot irc under a server's flood, at full speed on loopback.

A scripted server accepts the bot and, for --seconds (10), sends as fast as
the socket takes it either PINGs with a new token each (after welcoming the
bot) or one endless CAP LS continuation (answering every connection with it,
the bot reconnecting after each failure). It reads and discards whatever the
bot sends. The bot's resident memory is read from /proc: VmRSS once it is
connected and the flood starts ("before"), VmHWM (the peak) when the flood
ends. A benchmark, not a test: figures vary with the machine's load.

  bench/irc_flood/flood_rss.py --bot build/release/zvdice-bot [--seconds 10]
      [--scenario ping|cap ...] [--limit-mb 2048] [--json FILE]

--limit-mb caps the bot's address space (a bot that would eat the machine
dies at the cap instead; its peak is then the cap, reported as such).
"""
import argparse
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

CHUNK = 1 << 20  # bytes handed to sendall at once


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def ping_chunk():
    lines = []
    size = 0
    token = 0
    while size < CHUNK:
        line = f"PING :flood{token:08d}\r\n".encode()
        lines.append(line)
        size += len(line)
        token += 1
    return b"".join(lines)


def cap_chunk():
    caps = " ".join(f"vendor.example/cap-{i:05d}" for i in range(20))
    line = f":srv CAP * LS * :{caps}\r\n".encode()
    return line * (CHUNK // len(line))


class FloodServer:
    """One connection at a time; every connection gets the flood until the deadline."""

    def __init__(self, scenario, seconds):
        self.scenario = scenario
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.seconds = seconds
        self.chunk = ping_chunk() if scenario == "ping" else cap_chunk()
        self.sent = 0
        self.connections = 0
        self.flood_started = threading.Event()
        self.deadline = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(1)
        while self.deadline is None or time.monotonic() < self.deadline:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            self.talk(connection)
            connection.close()

    def talk(self, connection):
        registered = threading.Event()

        def discard():
            pending = b""
            while True:
                try:
                    data = connection.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                pending = (pending + data)[-4096:]
                if b"USER " in pending:
                    registered.set()

        reader = threading.Thread(target=discard, daemon=True)
        reader.start()
        if self.scenario == "ping":
            if not registered.wait(10):
                return
            connection.sendall(b":srv 001 zvflood :Welcome\r\n")
        if not self.flood_started.is_set():
            self.deadline = time.monotonic() + self.seconds
            self.flood_started.set()
        try:
            while time.monotonic() < self.deadline:
                connection.sendall(self.chunk)
                self.sent += len(self.chunk)
        except OSError:
            pass  # the bot closed this connection (it should, for the CAP flood)

    def close(self):
        self.listener.close()


def measure(bot, scenario, seconds, limit_mb):
    server = FloodServer(scenario, seconds)
    limit = limit_mb * 1024 * 1024 if limit_mb else None

    def cap_memory():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    process = subprocess.Popen(
        [bot, "irc", "--server", f"127.0.0.1:{server.port}", "--nick", "zvflood",
         "--channel", "#flood", "--reconnect-delay", "1", "--reconnect-max-delay", "2",
         "--state-dir", ""],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=cap_memory)
    log = []
    threading.Thread(target=lambda: log.extend(process.stderr), daemon=True).start()
    if not server.flood_started.wait(30):
        process.kill()
        raise RuntimeError(f"the bot never connected; log: {b''.join(log)[-2000:]!r}")
    before = status_kib(process.pid, "VmRSS")
    while time.monotonic() < server.deadline and process.poll() is None:
        time.sleep(0.05)
    peak = status_kib(process.pid, "VmHWM")
    survived = process.poll() is None
    process.terminate()
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    server.close()
    text = b"".join(log).decode("utf-8", "replace")
    return {
        "scenario": scenario,
        "seconds": seconds,
        "bytes_sent": server.sent,
        "connections": server.connections,
        "rss_before_kib": before,
        "peak_rss_kib": peak,
        "survived": survived,
        "exit_status": process.returncode,
        "disconnects": text.count("disconnected: "),
        "last_disconnect": next((line for line in reversed(text.splitlines())
                                 if "disconnected: " in line), ""),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bot", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--scenario", choices=("ping", "cap"), action="append")
    parser.add_argument("--limit-mb", type=int, default=2048)
    parser.add_argument("--json")
    args = parser.parse_args()
    results = [measure(args.bot, scenario, args.seconds, args.limit_mb)
               for scenario in args.scenario or ["ping", "cap"]]
    print("| flood | sent | RSS before | peak RSS | bot |")
    print("|---|---:|---:|---:|---|")
    for result in results:
        peak = result["peak_rss_kib"]
        fate = "running" if result["survived"] else f"died (status {result['exit_status']})"
        print(f"| {result['scenario']} for {result['seconds']:g} s | "
              f"{result['bytes_sent'] / 1e6:,.0f} MB | "
              f"{(result['rss_before_kib'] or 0) / 1024:.1f} MB | "
              f"{(peak or 0) / 1024:.1f} MB | {fate}; {result['disconnects']} disconnect(s) |")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
