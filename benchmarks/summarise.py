#!/usr/bin/env python3
"""Prints the figures of one benchmark run and the ratios against their targets.

usage: summarise.py SPLIT.json LOAD.json LOG.json  (Google Benchmark's JSON output)
"""
import json
import sys

TARGET = 3.0  # splitting and loading: at most this many times their baseline
TICK_MS = 100.0
LINES_PER_TICK = 2  # a sent message's timed entry and its plain copy

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def times(path):
    """Real time in ms per benchmark name: the median when the run repeated it."""
    runs = json.load(open(path))["benchmarks"]
    repeated = any(run.get("aggregate_name") == "median" for run in runs)
    result = {}
    for run in runs:
        if run.get("error_occurred"):
            sys.exit(f"{run['name']}: {run.get('error_message')}")
        if repeated and run.get("aggregate_name") != "median":
            continue
        result[run["run_name"]] = run["real_time"] * UNIT_MS[run["time_unit"]]
    return result


def pick(results, benchmark, argument=None):
    """The time of a benchmark, by its function's name and (for one with arguments) "name:value"."""
    for name, milliseconds in results.items():
        parts = name.split("/")
        if parts[0] == benchmark and (argument is None or argument in parts[1:]):
            return milliseconds
    sys.exit(f"no result for {benchmark} {argument or ''}")


def verdict(ratio):
    return f"target <= {TARGET:.0f}x: {'met' if ratio <= TARGET else 'NOT met'}"


def gib_per_s(milliseconds):
    return 64 / 1024 / (milliseconds / 1000)


def main(split_path, load_path, log_path):
    split = times(split_path)
    print("== Splitting 64 MiB: forEachSysExMessage against the memchr scan")
    print(f"{'input':<22}{'split GiB/s':>12}{'memchr GiB/s':>14}{'ratio':>8}")
    for kind, name in enumerate(["256-byte messages", "6-byte messages", "random bytes"]):
        ours, baseline = pick(split, "split", f"input:{kind}"), pick(split, "memchrBaseline", f"input:{kind}")
        ratio = ours / baseline
        target = "" if kind == 1 else "  " + verdict(ratio)
        print(f"{name:<22}{gib_per_s(ours):>12.2f}{gib_per_s(baseline):>14.2f}{ratio:>7.2f}x{target}")

    load = times(load_path)
    ours, baseline = pick(load, "loadThroughComponent"), pick(load, "readIntoMemoryBlock")
    print("\n== Loading a 64 MiB file of 256-byte messages")
    print(f"{'through the component':<28}{ours:>8.1f} ms{gib_per_s(ours):>8.2f} GiB/s")
    print(f"{'read into a MemoryBlock':<28}{baseline:>8.1f} ms{gib_per_s(baseline):>8.2f} GiB/s")
    print(f"ratio {ours / baseline:.2f}x  {verdict(ours / baseline)}")

    log = times(log_path)
    def levels(kind):
        return sorted({int(part[len("lines:"):]) for name in log if name.split("/")[0] == kind
                       for part in name.split("/") if part.startswith("lines:")})

    counts = levels("appendPlainLine")
    per_line = {kind: [pick(log, kind, f"lines:{n}") for n in counts] for kind in ("appendPlainLine", "logMessage")}
    print("\n== The log pane: one more line, ms")
    print(f"{'lines in the log':<18}{'appendPlainLine':>16}{'logMessage':>12}")
    for i, n in enumerate(counts):
        print(f"{n:<18}{per_line['appendPlainLine'][i]:>16.2f}{per_line['logMessage'][i]:>12.2f}")

    # A tick writes a sent message's report, its timed entry and its plain copy, in one insert.
    counts = levels("logReport")
    pair = [pick(log, "logReport", f"lines:{n}") for n in counts]
    print("\n== The log pane: a tick's report (timed entry and plain copy, one insert), ms")
    for n, c in zip(counts, pair):
        print(f"{n:<18}{c:>16.2f}")

    # cost = a + b * lines for the pair of lines a sent message adds; least squares on the relative
    # error, so that each level counts alike rather than the largest alone.
    w = [1 / c ** 2 for c in pair]
    sw, sn, sc = sum(w), sum(wi * n for wi, n in zip(w, counts)), sum(wi * c for wi, c in zip(w, pair))
    snn = sum(wi * n * n for wi, n in zip(w, counts))
    snc = sum(wi * n * c for wi, n, c in zip(w, counts, pair))
    slope = (sw * snc - sn * sc) / (sw * snn - sn * sn)
    intercept = (sc - slope * sn) / sw
    worst = max(abs(intercept + slope * n - c) / c for n, c in zip(counts, pair))
    budget = TICK_MS / 2
    limit = (budget - intercept) / slope
    print(f"two lines (a sent message's pair) = {intercept:.3f} ms + {slope * 1000:.3f} us x lines "
          f"(linear fit, worst point off by {worst:.0%})")
    print(f"the pair passes {budget:.0f} ms (half the {TICK_MS:.0f} ms tick) at about {limit:,.0f} lines "
          f"in the log, i.e. about {limit / LINES_PER_TICK:,.0f} messages into a transmission")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
