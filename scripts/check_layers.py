#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer it must not use.

Each folder of src/ may include its own headers and those of the layers
below it, and nothing else: the module nothing but itself, the host kit
nothing of the bot or the clients, a client adapter nothing of another or
of the bot. The compiler already refuses a header whose target is not
linked; this also catches a target linked where it should not be.
"""
import pathlib
import re
import sys

# Folder (relative to src/) -> the include prefixes its files may use.
# The most specific folder wins.
ALLOWED = {
    "module": ["module/"],
    "verify": ["module/", "verify/"],
    "hostkit": ["module/", "hostkit/"],
    "clients": ["hostkit/"],
    "bot/log": ["hostkit/", "bot/log/"],
    "bot/options": ["hostkit/", "bot/options/"],
    "bot/irc/login": ["hostkit/", "bot/irc/login/"],
    # The core computes only: no log, no option reader (its settings are
    # plain values in bot/irc/core/irc_settings.h).
    "bot/irc/core": ["hostkit/", "bot/irc/login/", "bot/irc/core/"],
    "bot/irc/config": ["hostkit/", "bot/options/", "bot/irc/login/", "bot/irc/core/",
                       "bot/irc/config/"],
    "bot/irc/transport": ["hostkit/", "bot/log/", "bot/irc/login/", "bot/irc/core/",
                          "bot/ops/", "bot/irc/transport/"],
    "bot/server": ["hostkit/", "bot/log/", "bot/server/"],
    # Metrics, health and service notifications: around any HTTP handler and
    # the module caller (whose command words it counts by).
    "bot/ops": ["module/", "hostkit/", "bot/server/", "bot/ops/"],
    "bot/api": ["module/", "hostkit/", "bot/log/", "bot/options/", "bot/server/", "bot/ops/",
                "bot/api/"],
    "bot": ["module/", "hostkit/", "verify/", "bot/"],
}
# Headers that are not the project's own layers: the public header, and a
# chat client's own plug-in header where a client includes it with quotes.
ALWAYS = ["zvdice.h"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def rules_for(relative: str):
    folders = sorted(ALLOWED, key=len, reverse=True)
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            return folder, ALLOWED[folder]
    return None, None


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    faults = []
    checked = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".c", ".cpp"):
            continue
        relative = path.relative_to(src).as_posix()
        folder, allowed = rules_for(relative)
        if folder is None:
            faults.append(f"src/{relative}: in no known layer")
            continue
        checked += 1
        own_client = None
        if folder == "clients":
            own_client = "clients/" + relative.split("/")[1] + "/"
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if header in ALWAYS or "/" not in header:
                continue
            if any(header.startswith(prefix) for prefix in allowed):
                continue
            if own_client and header.startswith(own_client):
                continue
            faults.append(f"src/{relative}: includes \"{header}\", outside what {folder}/ may use")
    for fault in faults:
        print(fault)
    print(f"layers: {checked} files checked, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
