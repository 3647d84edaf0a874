"""The report's part of the emulated board: its tables, targets and
reading, in counted instructions."""
import os
import statistics

from figures import LATENCY_ROW, PSS_ROW, PSS_TREE_ROW, TARGETS, ratio, spread, times


BOARD_ROWS = [
    ("seconds per event, sequential burst", "seconds", "{:.3f}"),
    LATENCY_ROW,
    ("CPU of the whole tree per event (ms)", "tree_cpu", "{:.1f}"),
    ("CPU of its own processes per event (ms)", "own_cpu", "{:.3f}"),
    PSS_ROW,
    ("private memory of its own processes (KiB)", "uss", "{:.0f}"),
    PSS_TREE_ROW,
    ("private memory of the whole tree (KiB)", "uss_tree", "{:.0f}"),
]
BOARD_NAMES = ("relay", "floor", "shell", "direct")
# Figures that are times, also given in guest instructions.
TIMED = {"seconds": 1e9, "latency": 1e6, "tree_cpu": 1e6, "own_cpu": 1e6}


def instructions(board, key, value):
    """A time figure as millions of guest instructions."""
    return value * TIMED[key] / board["ns_per_instruction"] / 1e6


def board_table(board):
    rounds = board["rounds"]
    lines = ["| figure | relay | floor | shell loop | floor without a shell | relay/floor | "
             "relay/shell |", "|---|---:|---:|---:|---:|---:|---:|"]
    for label, key, form in BOARD_ROWS:
        cells = [spread([r[name][key] for r in rounds], form) for name in BOARD_NAMES]
        lines.append(f"| {label} | {' | '.join(cells)} | {ratio(rounds, key, 'floor'):.3f} | "
                     f"{ratio(rounds, key, 'shell'):.3f} |")
        if key in TIMED:
            cells = [f"{instructions(board, key, median_of(rounds, name, key)):.2f}"
                     for name in BOARD_NAMES]
            lines.append(f"| the same, millions of instructions (median) | {' | '.join(cells)} "
                         "| – | – |")
    idle = board["idle"]
    lines.append(f"| ticks and wake-ups in {board['settings']['IDLE']} idle seconds | " +
                 " | ".join(f"{idle[name]['ticks']}, {idle[name]['wakeups']}"
                            for name in BOARD_NAMES) + " | – | – |")
    return lines


def median_of(rounds, name, key):
    return statistics.median(r[name][key] for r in rounds)


def launcher_table(board):
    launcher = board["launcher"]
    pss, uss, pss_tree, uss_tree = launcher["memory"]
    seconds, ticks, wakeups, relay_ticks, relay_wakeups = launcher["idle"]
    return [
        "| figure | value |", "|---|---:|",
        f"| time of `start` (ms, in steps of 10) | {spread(launcher['start'], '{:.0f}')} |",
        f"| the same, millions of instructions (median) | "
        f"{statistics.median(launcher['start']) * 1e6 / board['ns_per_instruction'] / 1e6:.2f} |",
        f"| time of `stop` (ms, in steps of 10) | {spread(launcher['stop'], '{:.0f}')} |",
        f"| the same, millions of instructions (median) | "
        f"{statistics.median(launcher['stop']) * 1e6 / board['ns_per_instruction'] / 1e6:.2f} |",
        f"| PSS of the supervisor and its warden (KiB) | {pss} |",
        f"| their private memory (KiB) | {uss} |",
        f"| PSS with the relay and its waiters (KiB) | {pss_tree} |",
        f"| private memory with them (KiB) | {uss_tree} |",
        f"| supervisor and warden: ticks, wake-ups in {seconds} idle s | {ticks}, {wakeups} |",
        f"| relay and waiters: ticks, wake-ups in {seconds} idle s | "
        f"{relay_ticks}, {relay_wakeups} |",
    ]


def step_figures(board):
    """The CPU of each step of an event alone (ms), their sum, and the
    event's as measured in the relay's bursts."""
    steps = board["steps"]
    start, _ = steps["wait"][0]
    shell_start, shell_exit = steps["wait-shell"][0]
    processes, spawn, system = steps["killall"][0]
    parts = [
        ("the wait tool, after its event until it ends", shell_exit / 1e6),
        ("the relay's own work (its threads)", median_of(board["rounds"], "relay", "own_cpu")),
        (f"`killall -44 PagoraApp` among {processes} processes (as many as the relay's "
         "events see), started directly", spawn / 1e6),
        ("`sh -c` around `killall` (BusyBox's sh runs it as an applet, without a second "
         "exec)", (system - spawn) / 1e6),
        ("the wait tool started directly, until it is armed", start / 1e6),
        ("`sh -c` around the wait tool (the shell, then the tool exec'd in its place)",
         (shell_start - start) / 1e6),
    ]
    total = sum(cpu for _, cpu in parts)
    return parts, total, median_of(board["rounds"], "relay", "tree_cpu")


def step_table(board):
    parts, total, measured = step_figures(board)
    per = board["ns_per_instruction"]
    lines = ["| step | CPU (ms) | thousands of instructions |", "|---|---:|---:|"]
    for label, cpu in parts:
        lines.append(f"| {label} | {cpu:.3f} | {cpu * 1e6 / per / 1e3:.0f} |")
    lines += [
        f"| **sum** | **{total:.3f}** | {total * 1e6 / per / 1e3:.0f} |",
        f"| **measured**: the relay's whole tree, per event of its bursts | "
        f"**{measured:.3f}** | {measured * 1e6 / per / 1e3:.0f} |",
        f"| sum / measured | {total / measured:.3f} | |",
        "",
        "Beside them:",
        "",
        "| step alone | ms | thousands of instructions |", "|---|---:|---:|",
        f"| a signal, from `kill()` until a receiver blocked in `sigwaitinfo()` has it "
        f"(time) | {board['steps']['signal'][0][0] / 1e6:.3f} | "
        f"{board['steps']['signal'][0][0] / per / 1e3:.0f} |",
    ]
    for processes, spawn, system in board["steps"]["killall"]:
        lines.append(f"| `killall` among {processes} processes (CPU): directly, through "
                     f"`sh -c` | {spawn / 1e6:.2f}, {system / 1e6:.2f} | "
                     f"{spawn / per / 1e3:.0f}, {system / per / 1e3:.0f} |")
    return lines


def board_figure_list(board):
    """(name, value) of every figure the board's report gives, for comparing
    two runs."""
    found = []
    for _, key, _ in BOARD_ROWS:
        for name in BOARD_NAMES:
            found.append((f"{name} {key}", median_of(board["rounds"], name, key)))
    for name in BOARD_NAMES:
        found.append((f"{name} idle ticks", board["idle"][name]["ticks"]))
        found.append((f"{name} idle wake-ups", board["idle"][name]["wakeups"]))
    launcher = board["launcher"]
    found += [("launcher start", statistics.median(launcher["start"])),
              ("launcher stop", statistics.median(launcher["stop"]))]
    found += [(f"launcher {label}", value) for label, value in
              zip(("PSS", "private", "PSS with the relay", "private with the relay"),
                  launcher["memory"])]
    found += [(f"launcher idle {label}", value) for label, value in
              zip(("seconds", "ticks", "wake-ups", "relay ticks", "relay wake-ups"),
                  launcher["idle"])]
    found.append(("blind window re-arm", statistics.median(board["window"]["rearm"])))
    found += [(f"blind window, gap {gap} ms", taken)
              for gap, taken in board["window"]["arrived"].items()]
    for kind in ("wait", "wait-shell"):
        start, finish = board["steps"][kind][0]
        found += [(f"step {kind} start", start), (f"step {kind} end", finish)]
    found.append(("step signal", board["steps"]["signal"][0][0]))
    for processes, spawn, system in board["steps"]["killall"]:
        found += [(f"step killall among {processes}", spawn),
                  (f"step sh -c killall among {processes}", system)]
    return found


def difference(first, second):
    if first == second:
        return 0.0
    return abs(second - first) / max(abs(first), abs(second)) * 100


def repeat_figures(board):
    """Per figure: the first run, the second, their difference (%)."""
    again = dict(board_figure_list(board["again"]))
    return [(name, value, again.get(name), difference(value, again.get(name, 0)))
            for name, value in board_figure_list(board)]


def repeat_table(board):
    rows = repeat_figures(board)
    worst = max(rows, key=lambda row: row[3])
    lines = [f"Two boots of the same build gave {len(rows)} figures; "
             f"{sum(1 for row in rows if row[3] == 0)} were the same to the last digit, and "
             f"the largest difference was {worst[3]:.2f} % ({worst[0]}).", "",
             "| figure | first boot | second boot | difference (%) |", "|---|---:|---:|---:|"]
    for name, first, second, percent in rows:
        lines.append(f"| {name} | {first:.6g} | {second:.6g} | {percent:.2f} |")
    return lines


def board_targets(board):
    rounds = board["rounds"]
    latency = ratio(rounds, "latency", "floor")
    tree = ratio(rounds, "tree_cpu", "floor")
    relay = board["idle"]["relay"]
    _, _, wakeups, _, relay_wakeups = board["launcher"]["idle"]
    start = statistics.median(board["launcher"]["start"])
    stop = statistics.median(board["launcher"]["stop"])
    _, total, measured = step_figures(board)
    worst = max(percent for _, _, _, percent in repeat_figures(board)) if "again" in board \
        else float("nan")
    bound = TARGETS
    return [
        (f"board: relay/floor latency at most {bound['board latency/floor']}",
         latency <= bound["board latency/floor"], f"{latency:.3f}"),
        (f"board: relay/floor tree CPU at most {bound['board tree CPU/floor']}",
         tree <= bound["board tree CPU/floor"], f"{tree:.3f}"),
        ("board: relay idle 0 wake-ups", relay["wakeups"] == 0,
         f"{relay['ticks']} ticks, {relay['wakeups']} wake-ups"),
        ("board: supervisor and warden 0 wake-ups when idle", wakeups == 0,
         f"{wakeups} wake-ups"),
        ("board: relay 0 wake-ups when idle under the supervisor", relay_wakeups == 0,
         f"{relay_wakeups} wake-ups"),
        (f"board: the launcher's start at most {bound['board start ms']} ms",
         start <= bound["board start ms"], f"{start:.0f} ms"),
        (f"board: the launcher's stop at most {bound['board stop ms']} ms",
         stop <= bound["board stop ms"], f"{stop:.0f} ms"),
        (f"board: the steps' sum within {bound['board steps off'] * 100:.0f} % of the measured "
         "event",
         abs(total / measured - 1) <= bound["board steps off"],
         f"{total:.3f} ms against {measured:.3f} ms"),
        (f"board: two boots within {bound['board boots apart %']} % on every figure",
         worst <= bound["board boots apart %"], f"at most {worst:.2f} %"),
    ]


def board_reading(board):
    rounds = board["rounds"]
    median = {key: {name: median_of(rounds, name, key) for name in BOARD_NAMES}
              for _, key, _ in BOARD_ROWS}
    launcher = board["launcher"]
    shell_cost = median["seconds"]["floor"] - median["seconds"]["direct"]
    return [
        f"- **The relay against the floor.** On the board the relay's latency is "
        f"{times(ratio(rounds, 'latency', 'floor'))}",
        f"  the floor's, its seconds per event {times(ratio(rounds, 'seconds', 'floor'))}, its "
        f"tree's CPU per event {times(ratio(rounds, 'tree_cpu', 'floor'))}.",
        f"  An event costs the tree about {median['tree_cpu']['relay']:.0f} ms of CPU, of which "
        f"the relay's own threads take {median['own_cpu']['relay']:.2f} ms:",
        "  the board spends it starting `sh -c`, the wait tool and `killall`.",
        f"- **The shell layer.** The floor started without a shell takes "
        f"{median['seconds']['direct']:.3f} s an event",
        f"  against the floor's {median['seconds']['floor']:.3f} s: `sh -c` costs "
        f"{shell_cost * 1000:.1f} ms an event (two of them).",
        f"- **Memory.** The relay's own private memory is {median['uss']['relay']:.0f} KiB "
        f"against the floor's {median['uss']['floor']:.0f}",
        f"  and the shell loop's {median['uss']['shell']:.0f}; its PSS "
        f"({median['pss']['relay']:.0f} KiB) counts a share of a C library the",
        "  board's guest shares with few programs, where a device shares it with many:",
        "  private memory is what the relay itself costs.",
        f"- **Against the shell loop.** Seconds per event "
        f"{times(ratio(rounds, 'seconds', 'shell'))} the loop's, tree CPU per event",
        f"  {times(ratio(rounds, 'tree_cpu', 'shell'))}, whole-tree private memory "
        f"{times(ratio(rounds, 'uss_tree', 'shell'))}.",
        f"- **The launcher.** `start` returns in {statistics.median(launcher['start']):.0f} ms "
        f"and `stop` in {statistics.median(launcher['stop']):.0f} ms (medians);",
        f"  the supervisor and its warden hold {launcher['memory'][1]} KiB of private memory and, "
        f"idle for {launcher['idle'][0]} s,",
        f"  woke {launcher['idle'][2]} times: they block in `poll` and `read` until something "
        "happens.",
        f"  A `stop` takes {min(launcher['stop'])} to {max(launcher['stop'])} ms as the board's "
        "init reaps: the relay ends first, its wait",
        "  tools are left to init, and until init has reaped them their process group's number",
        "  is still taken, so the supervisor waits; BusyBox's init sleeps a second between reaps.",
        "  The shell-script launcher they replaced, measured once on the raspi0",
        "  board before it went: `start` 2.31 s (2.11–3.53), `stop` 5.93 s",
        "  (5.72–9.91), its supervisor and log keeper 500 KiB of PSS and 208 KiB",
        "  private, and in 600 idle s 656 ticks and 141 wake-ups, the keeper",
        "  waking and forking once a minute.",
    ]


def board_section(board):
    """The board's section, its prose from report_board.md.in."""
    settings = board["settings"]
    per = board["ns_per_instruction"]
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "report_board.md.in")) as template:
        text = template.read()
    return text.format(
        name=board["name"], machine=board["machine"], shift=per.bit_length() - 1, per=per,
        million=1000 // per, rounds=settings["ROUNDS"], events=settings["EVENTS"],
        step_trials=settings["STEP_TRIALS"], launcher_idle=board["launcher"]["idle"][0],
        board_table="\n".join(board_table(board)), step_table="\n".join(step_table(board)),
        launcher_table="\n".join(launcher_table(board)),
        repeat="\n".join(repeat_table(board) if "again" in board else ["Measured once."]),
        board_reading="\n".join(board_reading(board))).split("\n")
