"""Writes the benchmark's report: a table per userland, the targets, a
reading and how it was measured (the board's part: report_board.py)."""
import os
import platform
import statistics
from datetime import datetime, timezone

from figures import TARGETS, ratio, spread, times
from report_board import board_section, board_targets


ROWS = [
    ("latency, median of a round (ms)", "latency", "{:.2f}"),
    ("events per second, four in parallel", "rate", "{:.0f}"),
    ("CPU of the whole tree per event (µs)", "tree_cpu", "{:.0f}"),
    ("own CPU, share of the tree's (%)", "own_share", "{:.2f}"),
    ("PSS of the candidate's own processes (KiB)", "pss", "{:.0f}"),
    ("PSS of the whole tree (KiB)", "pss_tree", "{:.0f}"),
]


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


def always_from(window):
    """The shortest gap (ms) from which on every second event arrived."""
    gaps = sorted(window["arrived"], key=float)
    always = [gap for i, gap in enumerate(gaps)
              if all(window["arrived"][later] == window["trials"] for later in gaps[i:])]
    return f"{always[0]} ms" if always else f"over {gaps[-1]} ms"


def first_from(window):
    """The shortest gap (ms) at which any second event arrived."""
    seen = [gap for gap in sorted(window["arrived"], key=float) if window["arrived"][gap]]
    return f"{seen[0]} ms" if seen else "never"


def window_gaps(results):
    windows = next(iter(results.values()))["windows"]
    return sorted(next(iter(windows.values()))["arrived"], key=float)


def window_table(results, userlands, board=None):
    lines = ["| userland | relay | re-armed after (ms) | a second event arrives from | "
             "... every time from |", "|---|---|---:|---:|---:|"]
    for userland, result in results.items():
        for build, window in result["windows"].items():
            relay = "x86-64" if build == "host" else "ARM, under qemu-arm"
            lines.append(f"| {userlands[userland].split(':')[0]} | {relay} | "
                         f"{spread(window['rearm'], '{:.1f}')} | {first_from(window)} | "
                         f"{always_from(window)} |")
    if board:
        window = board["window"]
        lines.append(f"| the {board['name']} board: BusyBox | ARM | "
                     f"{spread(window['rearm'], '{:.0f}')} | {first_from(window)} | "
                     f"{always_from(window)} |")
    return lines


def targets(results):
    found = []
    for userland, rounds in ((u, r["rounds"]) for u, r in results.items()):
        latency = ratio(rounds, "latency", "floor")
        bound = TARGETS["latency/floor"]
        found.append((f"{userland}: relay/floor latency at most {bound}", latency <= bound,
                      f"{latency:.2f}"))
        relay = rounds[-1]["relay"]
        found.append((f"{userland}: idle 0.00 CPU s and 0 wake-ups",
                      round(relay["idle_cpu"], 2) == 0 and relay["idle_wakeups"] == 0,
                      f"{relay['idle_cpu']:.2f} s, {relay['idle_wakeups']} wake-ups"))
        pss = statistics.median(r["relay"]["pss"] for r in rounds)
        bound = TARGETS["relay PSS KiB"]
        found.append((f"{userland}: relay PSS at most {bound} KiB", pss <= bound,
                      f"{pss:.0f} KiB"))
    if "busybox" in results:
        tree_ratio = ratio(results["busybox"]["rounds"], "pss_tree", "shell")
        bound = TARGETS["tree PSS/shell"]
        found.append((f"busybox: relay's whole-tree PSS at most {bound}x the shell script's",
                      tree_ratio <= bound, f"{tree_ratio:.2f}"))
    return found


def reading(results, userlands, args):
    """What the figures say, worded from the figures themselves."""
    lines = []
    for key, result in results.items():
        userland = userlands[key].split(":")[0]
        userland = userland[0].upper() + userland[1:]
        rounds = result["rounds"]
        relay = rounds[-1]["relay"]
        own = statistics.median(r["relay"]["own_share"] for r in rounds)
        lines += [
            f"- **{userland}: the relay against the floor.** The relay does per event what",
            "  the floor does: two `system()` calls, one for the wait command, one for",
            f"  `killall`. Its latency is {times(ratio(rounds, 'latency', 'floor'))} the "
            f"floor's, its throughput {times(ratio(rounds, 'rate', 'floor'))},",
            f"  its own memory {times(ratio(rounds, 'pss', 'floor'))} and its whole tree's "
            f"{times(ratio(rounds, 'pss_tree', 'floor'))}.",
            f"- **{userland}: idle and own CPU.** In {args.idle_seconds} idle seconds it used "
            f"{relay['idle_cpu']:.2f} CPU s",
            f"  and woke {relay['idle_wakeups']} times: the watchers block in `waitpid`, the "
            "main thread",
            f"  sleeps. Its own CPU is {own:.2f} % of its tree's: the time goes to the shells",
            "  and tools.",
            f"- **{userland}: against the shell script.** Latency "
            f"{times(ratio(rounds, 'latency', 'shell'))} the script's,",
            f"  throughput {times(ratio(rounds, 'rate', 'shell'))}, tree CPU per event "
            f"{times(ratio(rounds, 'tree_cpu', 'shell'))}, whole-tree",
            f"  memory {times(ratio(rounds, 'pss_tree', 'shell'))}. A shell loop starts the "
            "wait tool and `killall`",
            "  itself, where each `system()` first starts a `sh -c`; BusyBox's sh runs",
            "  the last command of `sh -c` in place, dash does not.",
        ]
    return lines


def render(results, userlands, sizes, args, names, board=None):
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
    for userland, result in results.items():
        lines += [f"## Userland: {userlands[userland]}", ""] + table(result["rounds"], names) + [""]
    if "busybox" not in results:
        lines += ["The device's userland was not measured: binding BusyBox over /bin/sh",
                  "needs root and `unshare -m`.", ""]
    lines += [f"Stripped relay executable: {sizes['host']} bytes on x86-64, "
              f"{sizes['arm']} bytes on ARM.", "", "## Targets", ""]
    for label, met, figure in targets(results) + (board_targets(board) if board else []):
        lines.append(f"- {label}: {'met' if met else 'MISSED'} ({figure})")
    with open("/proc/cpuinfo") as info:
        cpu = next((line.split(":", 1)[1].strip() for line in info
                    if line.startswith("model name")), platform.machine())
    lines += [
        "",
        "## Reading the figures",
        "",
    ]
    lines += reading(results, userlands, args)
    if board:
        lines += [""] + board_section(board)
    else:
        lines += ["", "The emulated board was not measured (it needs root and qemu).", ""]
    lines += [
        "",
        "## The blind window",
        "",
        "A watcher runs its wait command again only once the kill command of the",
        "event before has ended. An event of the same kind published in between",
        "finds no waiter: a platform that keeps events for a waiter being re-armed",
        "(as the stand-in does by default) hands it over then; one that keeps",
        "nothing (`usb-sim-event --drop`) loses it.",
        "",
    ] + window_table(results, userlands, board) + [
        "",
        "![The share of second events caught against their gap](bench-window.svg)",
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
        "The blind window, per userland, of the x86-64 relay and of the ARM relay",
        f"under qemu-arm (its shells and `killall` are this PC's): {args.window_trials}",
        "times usbPlugIn is raised and the time until its waiter listens again is",
        "taken, polling every 0.2 ms; then, for each gap in the table's range",
        f"({', '.join(window_gaps(results))} ms), {args.window_trials} times",
        "a first usbPlugIn is raised and taken, and a second is offered that long",
        "after, as `usb-sim-event --drop` offers it: taken if a waiter listens at",
        "that moment, dropped otherwise. The gaps are kept by spinning.",
        "",
        f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}, "
        f"{datetime.now(timezone.utc):%Y-%m-%d}.",
        "",
    ]
    return "\n".join(lines)
