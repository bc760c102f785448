#!/usr/bin/env python3
"""Counts what each test stage ran and skipped, from the JUnit files its CTest
runs leave in the results folder, and refuses a skip that
tests/allowed_skips.txt does not name.

  test_results.py ctest STAGE CTEST-ARGUMENTS...  run ctest, recording STAGE.xml
  test_results.py run STAGE NAME -- COMMAND...   run a test that CTest does not
      (a node script), recording it as one test: exit 0 passed, 77 skipped
  test_results.py check STAGE                    print STAGE's counts and skips;
      exit 1 on a skip not allowed
  test_results.py summary STAGE...               the same lines for every stage

The folder is ZVDICE_TEST_RESULTS (default build/test-results); each stage
writes STAGE.xml (ctest --output-junit) or STAGE.NAME.xml (run).
"""
import glob
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape, quoteattr

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.environ.get("ZVDICE_TEST_RESULTS", os.path.join(ROOT, "build", "test-results"))
ALLOWED = os.path.join(ROOT, "tests", "allowed_skips.txt")
SKIP_EXIT_CODE = 77
# Where a skip's reason is written: a Python suite's "SKIPPED: test: reason"
# lines, gtest's "file:line: Skipped" followed by the message.
PYTHON_SKIP = re.compile(r"^SKIPPED: (.+)$", re.M)
GTEST_SKIP = re.compile(r": Skipped\n(.*?)\n(?=\[  SKIPPED \]|\s*\n)", re.S)


def allowed_skips():
    """(test name pattern, reason pattern) pairs; '#' starts a comment."""
    rules = []
    with open(ALLOWED, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = re.split(r"\s{2,}|\t", line, maxsplit=1)
            if len(parts) != 2:
                sys.exit(f"{ALLOWED}:{number}: want a test pattern, two spaces, a reason pattern")
            rules.append((re.compile(parts[0]), re.compile(parts[1])))
    return rules


def skip_reasons(output, message):
    reasons = PYTHON_SKIP.findall(output) + [" ".join(m.split()) or "no reason given"
                                             for m in GTEST_SKIP.findall(output)]
    return reasons or [message or "no reason given"]


def stage_results(stage):
    """(tests run, tests skipped, [(test, reason)]), or None where nothing was
    recorded. A Python suite is one CTest test with a reason per skipped case."""
    files = sorted(glob.glob(os.path.join(RESULTS, f"{glob.escape(stage)}.xml")) +
                   glob.glob(os.path.join(RESULTS, f"{glob.escape(stage)}.*.xml")))
    if not files:
        return None
    run, skipped, reasons = 0, 0, []
    for path in files:
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            skip = case.find("skipped")
            if skip is None:
                run += 1
                continue
            skipped += 1
            output = case.findtext("system-out") or ""
            for reason in skip_reasons(output, skip.get("message", "")):
                reasons.append((case.get("name"), reason))
    return run, skipped, reasons


def report(stage):
    """Prints the stage's line and its skips; False when a skip is not allowed."""
    results = stage_results(stage)
    if results is None:
        print(f"{stage}: 1 run (the stage as one test), 0 skipped")
        return True
    run, skipped, reasons = results
    print(f"{stage}: {run} run, {skipped} skipped")
    rules = allowed_skips()
    good = True
    for test, reason in reasons:
        allowed = any(name.search(test) and why.search(reason) for name, why in rules)
        good = good and allowed
        print(f"  skipped {test}: {reason}" +
              ("" if allowed else "  [NOT ALLOWED: not in tests/allowed_skips.txt]"))
    return good


def record(stage, name, command):
    """Runs one test outside CTest and writes its JUnit file."""
    os.makedirs(RESULTS, exist_ok=True)
    for stale in glob.glob(os.path.join(RESULTS, f"{glob.escape(stage)}.{glob.escape(name)}.xml")):
        os.remove(stale)
    start = time.monotonic()
    # Shown as it comes, kept for the skip's reason.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    kept = []
    for line in process.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.flush()
        kept.append(line)
    code = process.wait()
    output = b"".join(kept).decode("utf-8", "replace")
    outcome = ("" if code == 0 else "<skipped message=\"exit 77\"/>" if code == SKIP_EXIT_CODE
               else f"<failure message=\"exit {code}\"/>")
    tail = output[-20000:]
    with open(os.path.join(RESULTS, f"{stage}.{name}.xml"), "w", encoding="utf-8") as file:
        file.write(f"<testsuite name={quoteattr(stage)} tests=\"1\">\n"
                   f"<testcase name={quoteattr(name)} time=\"{time.monotonic() - start:.1f}\">"
                   f"{outcome}<system-out>{escape(tail)}</system-out></testcase>\n</testsuite>\n")
    return 0 if code == SKIP_EXIT_CODE else code


def run_ctest(stage, arguments):
    """ctest with a JUnit file; the output of a passed or skipped test is kept
    whole enough (its end, where the skip's reason is) to name the reason."""
    os.makedirs(RESULTS, exist_ok=True)
    junit = os.path.join(os.path.abspath(RESULTS), f"{stage}.xml")
    if os.path.exists(junit):
        os.remove(junit)
    return subprocess.run(["ctest", *arguments, "--output-junit", junit,
                           "--test-output-size-passed", "65536",
                           "--test-output-truncation", "head"]).returncode


def main(argv):
    if len(argv) >= 3 and argv[1] == "ctest":
        return run_ctest(argv[2], argv[3:])
    if len(argv) >= 5 and argv[1] == "run" and argv[4] == "--":
        return record(argv[2], argv[3], argv[5:])
    if len(argv) == 3 and argv[1] == "check":
        return 0 if report(argv[2]) else 1
    if len(argv) >= 2 and argv[1] == "summary":
        return 0 if all([report(stage) for stage in argv[2:]]) else 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
