#!/usr/bin/python3
"""The real `zvdice-bot api` on a free loopback port, used the way the
BCDice-API clients use a server: discord-bcdicebot's start (DiceBot first,
then ZVdice rolls, a DiceBot 2D6 and a user table), bcdeno-api's exact key
set, Quoridorn's version rule, Udonite's lower-cased first word and
UdonariumWithFly's table dice. Every ZVdice text is checked against replay.
Usage: bcdice_clients_test.py path/to/zvdice-bot path/to/ZVdice.so"""
import json
import re
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

BOT, MODULE = sys.argv[1], sys.argv[2]
ROLL_KEYS = {"ok", "text", "secret", "success", "failure", "critical", "fumble", "rands"}
failures = []


def check(name, passed, detail=""):
    print(("ok   " if passed else "FAIL ") + name + ("" if passed else "\n     " + str(detail)))
    if not passed:
        failures.append(name)


def request(base, path, data=None, json_body=None, method=None):
    """(status, headers, parsed JSON body or None)"""
    headers = {}
    if json_body is not None:
        data = json.dumps(json_body).encode()
        headers["Content-Type"] = "application/json"
    elif data is not None:
        data = urllib.parse.urlencode(data).encode()
    req = urllib.request.Request(base + path, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as answer:
            status, head, body = answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        status, head, body = error.code, error.headers, error.read()
    try:
        parsed = json.loads(body) if body else None
    except ValueError:
        parsed = None
    return status, head, parsed


def roll(base, system, command):
    return request(base, "/v2/game_system/%s/roll?command=%s" % (system, urllib.parse.quote(command)))


def replayed(second, command):
    printed = subprocess.run([BOT, "replay", "--at", second, "--nick", "api", "--target", "#api",
                              command], capture_output=True, text=True, check=True).stdout
    return "\n".join(line.replace("NOTICE #api :api -> ", "", 1)
                     for line in printed.rstrip("\n").split("\n"))


def check_zvdice_roll(name, answer, command, secret=False):
    status, head, body = answer
    check(name + ": 200", status == 200, (status, body))
    if status != 200:
        return
    check(name + ": exactly the contract's keys (bcdeno-api)", set(body) == ROLL_KEYS, sorted(body))
    second = head.get("ZVdice-Second", "")
    sent = urllib.parse.unquote(head.get("ZVdice-Command", ""))
    check(name + ": rolled " + command, sent == command and body["secret"] == secret, (sent, body))
    check(name + ": replay gives the text", second and body["text"] == replayed(second, command),
          (second, body["text"]))


def main():
    server = subprocess.Popen([BOT, "api", "--listen", "127.0.0.1:0", "--plugin", MODULE,
                               "--rate-limit", "0"], stderr=subprocess.PIPE, text=True)
    try:
        port = None
        for line in server.stderr:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
            if found:
                port = found.group(1)
                break
        if not port:
            print("the server did not start")
            return 1
        base = "http://127.0.0.1:" + port

        # discord-bcdicebot: reads its default system, DiceBot, and stops if that fails.
        status, _, info = request(base, "/v2/game_system/DiceBot")
        check("discord-bcdicebot: DiceBot's info", status == 200 and info["ok"] and
              info["id"] == "DiceBot" and info["help_message"], (status, info))
        status, _, systems = request(base, "/v2/game_system")
        check("discord-bcdicebot: ZVdice is listed",
              {"DiceBot", "ZVdice"} <= {entry["id"] for entry in systems["game_system"]}, systems)
        check_zvdice_roll("discord-bcdicebot #ZVmake1", roll(base, "ZVdice", "#ZVmake1"), "#ZVmake1")
        check_zvdice_roll("discord-bcdicebot S#ZVdamage5,3", roll(base, "ZVdice", "S#ZVdamage5,3"),
                          "#ZVdamage 5 3", secret=True)
        status, head, dice = roll(base, "DiceBot", "2D6")
        check("discord-bcdicebot: DiceBot 2D6", status == 200 and set(dice) == ROLL_KEYS and
              re.fullmatch(r"\(2D6\) ＞ \d+\[\d,\d\] ＞ \d+", dice["text"]) is not None and
              "ZVdice-Second" not in head, (status, dice))
        table = "飲み物表\n1D6\n1:水\n2:緑茶\n3:麦茶\n4:コーラ\n5:オレンジジュース\n6:知的飲料\n"
        status, _, drawn = request(base, "/v2/original_table", data={"table": table})
        check("discord-bcdicebot: a user table (form)", status == 200 and
              set(drawn) == {"ok", "text", "rands"} and drawn["text"].startswith("飲み物表("),
              (status, drawn))

        # bcdeno-api: every answer's keys as the contract has them.
        status, _, version = request(base, "/v2/version")
        check("bcdeno-api: version keys", set(version) == {"api", "bcdice"}, version)
        status, _, refused = roll(base, "ZVdice", "hello")
        check("bcdeno-api: an error is ok and reason", status == 400 and
              set(refused) == {"ok", "reason"}, (status, refused))
        # Quoridorn speaks v2 when the major number of "api" is 2.
        check("Quoridorn: api's major number is 2", version["api"].split(".")[0] == "2", version)

        # Udonite lower-cases the first word; posts its tables as JSON.
        check_zvdice_roll("Udonite #zvmake1", roll(base, "ZVdice", "#zvmake1"), "#ZVmake1")
        check_zvdice_roll("Udonite #zvdamage5,3", roll(base, "ZVdice", "#zvdamage5,3"),
                          "#ZVdamage 5 3")
        status, _, drawn = request(base, "/v2/original_table", json_body={"table": table})
        check("Udonite: a user table (JSON)", status == 200 and drawn["rands"][0]["sides"] == 6,
              (status, drawn))
        status, _, bad = request(base, "/v2/original_table", data={"table": "表\n1D6+1\n2:a\n"})
        check("Udonite: a table that does not read says why", status == 400 and bad["reason"],
              (status, bad))

        # UdonariumWithFly: a table's dice through DiceBot, the number after the last " ＞ ".
        status, _, dice = roll(base, "DiceBot", "1d6")
        number = dice["text"].rsplit(" ＞ ", 1)[-1] if status == 200 else ""
        check("UdonariumWithFly: 1d6 through DiceBot ends in a number",
              number.isdigit() and 1 <= int(number) <= 6, (status, dice))
        status, head, _ = request(base, "/v2/game_system/DiceBot", method="HEAD")
        check("HEAD answers like GET", status == 200 and int(head["Content-Length"]) > 0, status)
    finally:
        server.terminate()
        server.wait(timeout=10)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
