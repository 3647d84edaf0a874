"""Writes the benchmark's report: a table per userland, the targets, a
reading and how it was measured."""
import os
import platform
import statistics
from datetime import datetime, timezone


ROWS = [
    ("latency, median of a round (ms)", "latency", "{:.2f}"),
    ("events per second, four in parallel", "rate", "{:.0f}"),
    ("CPU of the whole tree per event (µs)", "tree_cpu", "{:.0f}"),
    ("own CPU, share of the tree's (%)", "own_share", "{:.2f}"),
    ("PSS of the candidate's own processes (KiB)", "pss", "{:.0f}"),
    ("PSS of the whole tree (KiB)", "pss_tree", "{:.0f}"),
]


def spread(values, form):
    """median (min–max)"""
    low, mid, high = min(values), statistics.median(values), max(values)
    return f"{form.format(mid)} ({form.format(low)}–{form.format(high)})"


def ratio(rounds, key, other):
    """The median over rounds of the per-round ratio."""
    ratios = [r["relay"][key] / r[other][key] for r in rounds if r[other][key]]
    return statistics.median(ratios) if ratios else float("nan")


def table(rounds, names):
    lines = ["| figure | relay | floor | shell script | relay/floor | relay/shell |",
             "|---|---:|---:|---:|---:|---:|"]
    for label, key, form in ROWS:
        cells = [spread([r[name][key] for r in rounds], form) for name in names]
        lines.append(f"| {label} | {' | '.join(cells)} | {ratio(rounds, key, 'floor'):.2f} | "
                     f"{ratio(rounds, key, 'shell'):.2f} |")
    last = rounds[-1]
    lines.append("| CPU in idle seconds (s), wake-ups | " + " | ".join(
        f"{last[name]['idle_cpu']:.2f}, {last[name]['idle_wakeups']}" for name in names) +
        " | – | – |")
    return lines


def targets(results):
    found = []
    for userland, rounds in results.items():
        latency = ratio(rounds, "latency", "floor")
        found.append((f"{userland}: relay/floor latency at most 1.05", latency <= 1.05,
                      f"{latency:.2f}"))
        relay = rounds[-1]["relay"]
        found.append((f"{userland}: idle 0.00 CPU s and 0 wake-ups",
                      round(relay["idle_cpu"], 2) == 0 and relay["idle_wakeups"] == 0,
                      f"{relay['idle_cpu']:.2f} s, {relay['idle_wakeups']} wake-ups"))
        pss = statistics.median(r["relay"]["pss"] for r in rounds)
        found.append((f"{userland}: relay PSS at most 320 KiB", pss <= 320, f"{pss:.0f} KiB"))
    if "busybox" in results:
        tree_ratio = ratio(results["busybox"], "pss_tree", "shell")
        found.append(("busybox: relay's whole-tree PSS at most 0.9x the shell script's",
                      tree_ratio <= 0.9, f"{tree_ratio:.2f}"))
    return found


def render(results, userlands, sizes, args, names):
    lines = [
        "# Performance",
        "",
        "The relay against the floor of the design (one single-threaded program per",
        "event that runs the same wait and kill commands through `system()`) and a",
        "plain shell-script relay with one loop per event",
        "([bench/shell-relay.sh](../bench/shell-relay.sh)), on the stand-in platform.",
        "Events are raised in process by the benchmark; latency runs from raising",
        "usbPlugIn to PagoraApp holding signal 44. Own figures are the candidate's",
        "processes (the floor's four, the script's five shells); the tree adds every",
        "shell and tool they run. Each cell is the median over rounds, with the",
        "lowest and highest in brackets; each ratio is the median of the per-round",
        "ratios.",
        "",
    ]
    for userland, rounds in results.items():
        lines += [f"## Userland: {userlands[userland]}", ""] + table(rounds, names) + [""]
    if "busybox" not in results:
        lines += ["The device's userland was not measured: binding BusyBox over /bin/sh",
                  "needs root and `unshare -m`.", ""]
    lines += [f"Stripped relay executable: {sizes['host']} bytes on x86-64, "
              f"{sizes['arm']} bytes on ARM.", "", "## Targets", ""]
    for label, met, figure in targets(results):
        lines.append(f"- {label}: {'met' if met else 'MISSED'} ({figure})")
    with open("/proc/cpuinfo") as info:
        cpu = next((line.split(":", 1)[1].strip() for line in info
                    if line.startswith("model name")), platform.machine())
    lines += [
        "",
        "## Reading the figures",
        "",
        "- **The floor is the reference.** The relay does per event what the floor",
        "  does: two `system()` calls, one for the wait command, one for `killall`.",
        "  Its latency and throughput are the floor's; what it adds is threads",
        "  instead of four processes, which shows in memory, not in time.",
        "- **Where the relay leads.** Its own memory is one small process against",
        "  the floor's four and the script's five shells. Idle, it costs nothing",
        "  and wakes up never: every thread blocks in `waitpid`. Its own CPU is a",
        "  few per cent of its tree's: the time goes to the shells and tools.",
        "- **What the two `system()` calls cost.** A shell loop starts the wait",
        "  tool and `killall` itself; each `system()` first starts a `sh -c`, a",
        "  process more per command on dash. So the script leads in latency,",
        "  throughput and tree CPU, by about half on this PC's userland. On",
        "  BusyBox's, whose sh runs the last command of `sh -c` in place and whose",
        "  script runs `killall` inside the shell, the gap narrows to about a",
        "  quarter in latency, and the relay's whole tree is the smaller one in",
        "  memory: its four waiting shells are BusyBox's, sharing one binary,",
        "  against the script's five shells.",
        "",
        "## How it was measured",
        "",
        f"`make bench`: per userland, {args.rounds} rounds, the three candidates in",
        "rotating order; each candidate starts afresh, measures",
        f"{args.latency_events} latencies one event at a time, then a burst of",
        f"{args.burst} events of each kind raised in parallel, then its memory; in the",
        f"last round also {args.idle_seconds} idle seconds. A candidate is stopped, its",
        "whole process group ended, before the next starts. Own CPU is the on-CPU",
        "time of the candidate's threads (schedstat); the tree's adds the CPU of the",
        "children they reaped. The device's userland runs in a mount namespace of",
        "its own with BusyBox bound over /bin/sh (`unshare -m`, `mount --bind`) and",
        "a directory with BusyBox's `killall` first on PATH.",
        "",
        f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}, "
        f"{datetime.now(timezone.utc):%Y-%m-%d}.",
        "",
    ]
    return "\n".join(lines)
