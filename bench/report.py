#!/usr/bin/python3
"""Turns one JSON run of zvdice_bench into the Markdown tables of BENCHMARKS.md and the plot of
time per call against the number of dice, ours beside the std::mt19937 floor.

Usage: bench/report.py RESULTS.json PLOT.png

Every figure is the median CPU time of the run's repetitions, and every ratio is taken between
figures of that same run.
"""
import json
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (the backend must be chosen first)


def medians(path):
    """{benchmark name: (median CPU ns, label)} from a run with repetitions, or its single runs."""
    with open(path, encoding="utf-8") as file:
        runs = json.load(file)["benchmarks"]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    picked = {}
    aggregated = any(run.get("aggregate_name") == "median" for run in runs)
    for run in runs:
        if aggregated and run.get("aggregate_name") != "median":
            continue
        picked[run["run_name"]] = (run["cpu_time"] * scale[run["time_unit"]], run.get("label", ""))
    return picked


def fmt(ns):
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


# The benchmark's own order; a run with random interleaving lists them in any.
COMMANDS = ["make1", "make2", "damage_5_3", "damage_100_3", "damage_largest_3", "chat", "declined"]


def command_table(figures):
    names = [name for name in COMMANDS if f"entry/{name}" in figures]
    print("| command | message | export, ns | seeded entry, ns | floor, ns |"
          " export ÷ floor | entry ÷ floor |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name in names:
        export, label = figures[f"export/{name}"]
        entry, _ = figures[f"entry/{name}"]
        floor, _ = figures[f"floor/{name}"]
        print(f"| {name} | `{label}` | {fmt(export)} | {fmt(entry)} | {fmt(floor)} |"
              f" {export / floor:.3f} | {entry / floor:.3f} |")


def generator_table(figures):
    counts = sorted(int(name.split("/")[-1]) for name in figures
                    if name.startswith("generator/ours/"))
    print("| draws after seeding | ZVdice generator, ns | std::mt19937, ns | ratio |")
    print("|---:|---:|---:|---:|")
    for count in counts:
        ours, _ = figures[f"generator/ours/{count}"]
        floor, _ = figures[f"generator/std/{count}"]
        print(f"| {count} | {fmt(ours)} | {fmt(floor)} | {ours / floor:.3f} |")


def pool_series(figures, kind):
    points = sorted((int(name.split("/")[-1]), ns) for name, (ns, _) in figures.items()
                    if name.startswith(f"pool/{kind}/"))
    return [dice for dice, _ in points], [ns for _, ns in points]


def slope(dice, ns, least):
    kept = [(d, t) for d, t in zip(dice, ns) if d >= least]
    return statistics.linear_regression([d for d, _ in kept], [t for _, t in kept]).slope


def pool_table(figures):
    dice, ours = pool_series(figures, "entry")
    _, floor = pool_series(figures, "floor")
    print("| dice | `#ZVdamage n 3`, ns | floor, ns | ratio |")
    print("|---:|---:|---:|---:|")
    for d, o, f in zip(dice, ours, floor):
        print(f"| {d} | {fmt(o)} | {fmt(f)} | {o / f:.3f} |")
    print()
    for least in (1, 100):
        print(f"Cost per extra die, least-squares slope over {least} to {dice[-1]} dice:"
              f" ZVdice {slope(dice, ours, least):.2f} ns,"
              f" floor {slope(dice, floor, least):.2f} ns.")
    return dice, ours, floor


def plot(dice, ours, floor, path):
    figure, axes = plt.subplots(figsize=(7, 4.2), dpi=120)
    axes.plot(dice, [ns / 1000 for ns in floor], "s-", color="#999999",
              label="floor: std::mt19937 seeded and drawn as often")
    axes.plot(dice, [ns / 1000 for ns in ours], "o-", color="#c0392b",
              label="ZVdice: \"#ZVdamage n 3\", whole call")
    axes.set_xlabel("dice in the pool (n)")
    axes.set_ylabel("time per call, µs (median CPU time)")
    axes.set_xlim(left=0)
    axes.set_ylim(bottom=0)
    axes.grid(True, color="#dddddd")
    axes.legend(loc="center right")
    axes.set_title("Damage pool: time per call against the number of dice")
    figure.tight_layout()
    figure.savefig(path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    figures = medians(sys.argv[1])
    command_table(figures)
    print()
    generator_table(figures)
    print()
    dice, ours, floor = pool_table(figures)
    plot(dice, ours, floor, sys.argv[2])


if __name__ == "__main__":
    main()
