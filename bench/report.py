"""Writes the benchmark's report: a table per userland, the targets, a
reading and how it was measured (the board's part: report_board.py)."""
import os
import platform
import statistics
from datetime import datetime, timezone

from figures import LATENCY_ROW, PSS_ROW, PSS_TREE_ROW, TARGETS, ratio, spread, times
from report_board import board_section, board_targets


ROWS = [
    LATENCY_ROW,
    ("events per second, four in parallel", "rate", "{:.0f}"),
    ("CPU of the whole tree per event (µs)", "tree_cpu", "{:.0f}"),
    ("own CPU, share of the tree's (%)", "own_share", "{:.2f}"),
    PSS_ROW,
    PSS_TREE_ROW,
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
    """The report, its prose from report.md.in."""
    tables = []
    for userland, result in results.items():
        tables += [f"## Userland: {userlands[userland]}", ""] + table(result["rounds"], names) + [""]
    if "busybox" not in results:
        tables += ["The device's userland was not measured: binding BusyBox over /bin/sh",
                   "needs root and `unshare -m`.", ""]
    found = targets(results) + (board_targets(board) if board else [])
    with open("/proc/cpuinfo") as info:
        cpu = next((line.split(":", 1)[1].strip() for line in info
                    if line.startswith("model name")), platform.machine())
    board_lines = [""] + board_section(board) if board else [
        "", "The emulated board was not measured (it needs root and qemu).", ""]
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.md.in")) as text:
        template = text.read()
    return template.format(
        userland_tables="\n".join(tables), host_size=sizes["host"], arm_size=sizes["arm"],
        targets="\n".join(f"- {label}: {'met' if met else 'MISSED'} ({figure})"
                          for label, met, figure in found),
        reading="\n".join(reading(results, userlands, args)),
        board_section="\n".join(board_lines),
        window_table="\n".join(window_table(results, userlands, board)),
        rounds=args.rounds, latency_events=args.latency_events, burst=args.burst,
        idle_seconds=args.idle_seconds, window_trials=args.window_trials,
        gaps=", ".join(window_gaps(results)), cpu=cpu, cores=os.cpu_count(),
        release=platform.release(), date=f"{datetime.now(timezone.utc):%Y-%m-%d}")
