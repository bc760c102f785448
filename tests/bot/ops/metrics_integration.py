#!/usr/bin/python3
"""zvdice-bot api and irc as operators see them: /metrics read by Debian's
Prometheus client parser after a scripted run (the counters equal what the
run did), /healthz and /readyz, and the service manager's notifications on
a unix datagram socket the test binds as NOTIFY_SOCKET."""

import argparse
import http.client
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "irc"))
import irc_integration as irct  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # installed by scripts/test-deps.sh
    print("python3-prometheus-client is not installed", file=sys.stderr)
    sys.exit(77)

ROLL = "/v2/game_system/{id}/roll"


class Notifications:
    """The service manager's side: a unix datagram socket, its messages kept
    with the time they came."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "notify.sock")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.socket.settimeout(0.2)
        self.messages = []  # (monotonic time, text)
        self.running = True
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while self.running:
            try:
                data = self.socket.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.messages.append((time.monotonic(), data.decode("utf-8")))

    def env(self, watchdog_usec=None):
        env = {"NOTIFY_SOCKET": self.path}
        if watchdog_usec:
            env["WATCHDOG_USEC"] = str(watchdog_usec)
        return env

    def with_line(self, line):
        return [(at, text) for at, text in self.messages if line in text.split("\n")]

    def wait_for(self, line, timeout=20):
        irct.wait_until(lambda: self.with_line(line), timeout,
                        lambda: f"{line!r} among {[m for _, m in self.messages]}")
        return self.with_line(line)[0][0]

    def close(self):
        self.running = False
        self.socket.close()


def get(port, path, method="GET", body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def scrape(port):
    status, content_type, text = get(port, "/metrics")
    assert status == 200, (status, text)
    assert content_type.startswith("text/plain; version=0.0.4"), content_type
    samples = {}
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = family
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return families, samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


def joined(port):
    """Channels the bot is in, as its metrics count them."""
    return value(scrape(port)[1], "zvdice_irc_channels_joined")


def registrations(port):
    return value(scrape(port)[1], "zvdice_irc_registrations_total")


def check_histograms(test, families):
    for family in families.values():
        if family.type != "histogram":
            continue
        buckets = [s for s in family.samples if s.name.endswith("_bucket")]
        counts = [s.value for s in buckets]
        test.assertEqual(counts, sorted(counts), family.name)
        test.assertEqual(buckets[-1].labels["le"], "+Inf")
        count = [s.value for s in family.samples if s.name.endswith("_count")][0]
        test.assertEqual(counts[-1], count)


class ApiCase(unittest.TestCase):
    def start(self, *args, env=None):
        """zvdice-bot api on free ports; returns (port, metrics port)."""
        self.dir = irct.make_workdir("api-metrics")
        self.port, self.metrics_port = irct.free_port(), irct.free_port()
        self.log = open(os.path.join(self.dir, "api.log"), "wb")
        self.process = irct.start_process(
            [irct.BOT, "api", "--listen", f"127.0.0.1:{self.port}",
             "--metrics-listen", f"127.0.0.1:{self.metrics_port}", *args],
            stdout=self.log, stderr=self.log, env={**os.environ, **(env or {})})
        irct.wait_until(lambda: irct.port_open(self.metrics_port), 15, "the api to listen")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=15)
        self.log.close()
        return code


class ApiMetrics(ApiCase):
    def test_counts_equal_what_the_run_did(self):
        self.start("--metrics", "--rate-burst", "11", "--rate-limit", "0.001")
        try:
            # --metrics serves the same text on the API's port, never with CORS.
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            connection.request("GET", "/metrics", headers={"Origin": "https://page.example"})
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
            list(text_string_to_metric_families(response.read().decode()))
            connection.close()
            roll = "/v2/game_system/ZVdice/roll?command="
            statuses = []
            for command in ["%23ZVmake1"] * 3 + ["%23ZVdamage%205%203"] * 2 + ["nonsense"]:
                statuses.append(get(self.port, roll + command)[0])
            self.assertEqual(statuses, [200] * 5 + [400])
            # Answered by the server before routing, and not rate-counted.
            self.assertEqual(get(self.port, roll + "%23ZVmake2", "POST", body="x" * 9000,
                                 headers={"Content-Type": "text/plain"})[0], 413)
            self.assertEqual(get(self.port, roll + "%23ZVmake2",
                                 headers={"X-Padding": "y" * 9000})[0], 431)
            # Four tokens of the burst of eleven are left: two of six are refused.
            statuses = [get(self.port, roll + "%23ZVmake2")[0] for _ in range(6)]
            self.assertEqual(statuses, [200] * 4 + [429] * 2)
            held = socket.create_connection(("127.0.0.1", self.port))

            families, samples = scrape(self.metrics_port)
            rolls = {word: value(samples, "zvdice_rolls_total", command=word)
                     for word in ("#ZVmake1", "#ZVmake2", "#ZVdamage", "#ZVdice")}
            self.assertEqual(rolls, {"#ZVmake1": 3, "#ZVmake2": 4, "#ZVdamage": 2, "#ZVdice": 0})
            refusals = {s.labels["reason"]: s.value for s in families["zvdice_api_refusals"].samples}
            self.assertEqual(refusals, {"bad_command": 1, "too_many_requests": 2,
                                        "body_too_large": 1, "headers_too_large": 1, "busy": 0,
                                        "malformed": 0})
            self.assertEqual(value(samples, "zvdice_api_requests_total", endpoint=ROLL,
                                   status="200"), 9)
            self.assertEqual(value(samples, "zvdice_api_requests_total", endpoint=ROLL,
                                   status="400"), 1)
            self.assertEqual(value(samples, "zvdice_api_request_duration_seconds_count"), 10)
            self.assertEqual(value(samples, "zvdice_module_faults_total"), 0)
            self.assertGreaterEqual(value(samples, "zvdice_module_calls_total"), 9)
            self.assertGreaterEqual(value(samples, "zvdice_api_open_connections"), 1)
            self.assertEqual(value(samples, "zvdice_ready"), 1)
            info = families["zvdice_build_info"].samples[0].labels
            self.assertTrue(info["version"] and info["module"].endswith((".so", ".dll")), info)
            check_histograms(self, families)
            held.close()
        finally:
            self.assertEqual(self.stop(), 0)

    def test_metrics_off_by_default_and_health_always(self):
        notify_dir = tempfile.mkdtemp(prefix="zvdice-notify-", dir="/tmp")
        notifications = Notifications(notify_dir)
        started = time.monotonic()
        port = irct.free_port()
        log = open(os.path.join(notify_dir, "api.log"), "wb")
        process = irct.start_process([irct.BOT, "api", "--listen", f"127.0.0.1:{port}"],
                                     stdout=log, stderr=log,
                                     env={**os.environ, **notifications.env(300000)})
        try:
            ready_at = notifications.wait_for("READY=1")
            self.assertTrue(irct.port_open(port), "READY=1 before listening")
            self.assertEqual(get(port, "/metrics")[0], 404)
            self.assertEqual(get(port, "/healthz")[:1] + (get(port, "/healthz")[2],),
                             (200, "ok\n"))
            self.assertEqual(get(port, "/readyz")[0], 200)
            status, _, _ = get(port, "/v2/version", headers={"Origin": "https://page.example"})
            self.assertEqual(status, 200)
            time.sleep(1.2)
            beats = [at for at, _ in notifications.with_line("WATCHDOG=1") if at >= ready_at]
            # Half of 300 ms: about eight in 1.2 s; at least four on a busy machine.
            self.assertGreaterEqual(len(beats), 4, notifications.messages)
            self.assertLess(ready_at - started, 15)
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=15), 0)
            notifications.wait_for("STOPPING=1", 5)
        finally:
            notifications.close()
            log.close()


class ApiNotReady(ApiCase):
    def test_readyz_refuses_while_the_module_is_missing(self):
        self.dir = irct.make_workdir("api-notready")
        not_a_module = os.path.join(self.dir, "ZVdice.so")
        with open(not_a_module, "w") as junk:
            junk.write("not a module\n")
        self.start("--plugin", not_a_module)
        try:
            self.assertEqual(get(self.port, "/healthz")[0], 200)
            self.assertEqual(get(self.port, "/readyz")[0], 503)
            self.assertEqual(get(self.metrics_port, "/readyz")[0], 503)
            _, samples = scrape(self.metrics_port)
            self.assertEqual(value(samples, "zvdice_ready"), 0)
        finally:
            self.assertEqual(self.stop(), 0)


class IrcMetrics(unittest.TestCase):
    def test_a_run_on_ngircd(self):
        workdir = irct.make_workdir("irc-metrics")
        server = irct.Ngircd(workdir, tls=False)
        notifications = Notifications(workdir)
        metrics_port = irct.free_port()
        # The server is not up yet: the bot is alive but not ready.
        bot = irct.Bot(workdir, "bot", "--server", f"127.0.0.1:{server.port}",
                       "--nick", "zvops", "--channel", "#ZVops", "--channel", "#ZVwanted",
                       "--reconnect-delay", "2", "--reconnect-max-delay", "2",
                       "--metrics-listen", f"127.0.0.1:{metrics_port}",
                       env=notifications.env(400000))
        player = None
        try:
            irct.wait_until(lambda: irct.port_open(metrics_port), 15, "the metrics listener")
            self.assertEqual(get(metrics_port, "/healthz")[0], 200)
            self.assertEqual(get(metrics_port, "/readyz")[0], 503)
            time.sleep(1)
            self.assertEqual(notifications.with_line("READY=1"), [])
            self.assertTrue(notifications.with_line("WATCHDOG=1"), notifications.messages)
            _, samples = scrape(metrics_port)
            self.assertEqual(value(samples, "zvdice_irc_connected"), 0)

            server.start()
            ready_at = notifications.wait_for("READY=1", 30)
            self.assertEqual(get(metrics_port, "/readyz")[0], 200)
            irct.wait_until(lambda: joined(metrics_port) == 2, 20, "the bot to join both channels")
            player = irct.Player(server.port, "alice")
            player.join("#ZVops")
            for command in ("#ZVmake1", "#ZVmake1", "#ZVdamage 3 4"):
                before = len(bot.answered())
                player.say("#ZVops", command)
                irct.wait_until(lambda: len(bot.answered()) > before, 20, "an answer", player.poll)
            families, samples = scrape(metrics_port)
            self.assertEqual(value(samples, "zvdice_irc_connected"), 1)
            self.assertEqual(value(samples, "zvdice_irc_registrations_total"), 1)
            self.assertEqual(value(samples, "zvdice_irc_commands_answered_total"), 3)
            self.assertEqual(value(samples, "zvdice_rolls_total", command="#ZVmake1"), 2)
            self.assertEqual(value(samples, "zvdice_rolls_total", command="#ZVdamage"), 1)
            self.assertEqual(value(samples, "zvdice_irc_channels_wanted"), 2)
            self.assertEqual(value(samples, "zvdice_irc_channels_joined"), 2)
            self.assertGreater(value(samples, "zvdice_irc_lines_sent_total"), 5)
            reconnects_before = sum(s.value for s in families["zvdice_irc_reconnects"].samples
                                    if s.name.endswith("_total"))

            # One reconnection, caused by the server going away.
            player.close()
            server.stop()
            server.start()
            irct.wait_until(lambda: registrations(metrics_port) == 2 and joined(metrics_port) == 2,
                            30, lambda: "the bot to come back:\n" + bot.text())
            families, samples = scrape(metrics_port)
            by_cause = {s.labels["cause"]: s.value for s in families["zvdice_irc_reconnects"].samples
                        if s.name.endswith("_total")}
            self.assertEqual(sum(by_cause.values()), reconnects_before + 1, by_cause)
            self.assertEqual(by_cause["server_error"] + by_cause["server_closed"], 1, by_cause)
            self.assertEqual(value(samples, "zvdice_irc_registrations_total"), 2)
            check_histograms(self, families)

            # SIGHUP: RELOADING=1, then READY=1 again.
            bot.process.send_signal(signal.SIGHUP)
            reload_at = notifications.wait_for("RELOADING=1")
            irct.wait_until(lambda: [at for at, _ in notifications.with_line("READY=1")
                                     if at >= reload_at], 10, "READY=1 after the reload")
            _, samples = scrape(metrics_port)
            self.assertEqual(value(samples, "zvdice_irc_reloads_total", outcome="applied"), 1)

            beats = [at for at, _ in notifications.with_line("WATCHDOG=1") if at > ready_at]
            self.assertGreaterEqual(len(beats), 4)
        finally:
            if player:
                player.close()
            code = bot.stop()
            server.stop()
            stopping = notifications.with_line("STOPPING=1")
            notifications.close()
            if code != 0:
                print(bot.text(), file=sys.stderr)
        self.assertEqual(code, 0)
        self.assertTrue(stopping, "STOPPING=1 on SIGTERM")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bot", required=True)
    parser.add_argument("--ngircd", default="/usr/sbin/ngircd")
    args, rest = parser.parse_known_args()
    irct.BOT, irct.NGIRCD = args.bot, args.ngircd
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
