"""The benchmark on an emulated ARM board whose time is counted in
instructions: bench/board.sh booted inside scripts/device-box, twice."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def board_missing(board, kernel="6.1"):
    if os.geteuid() != 0:
        return "the emulated board needs root (its /dev/console, apt's armel architecture)"
    if not shutil.which("qemu-system-arm"):
        return "qemu-system-arm is missing: scripts/install-deps installs it"
    if board == "versatilepb" and kernel == "6.1" and \
            not os.path.exists("/usr/src/linux-source-6.1.tar.xz"):
        return "its kernel is built from linux-source-6.1: scripts/install-deps kernel"
    return None


def parse_board(text):
    """bench/board.sh's lines as figures: per round and candidate, per
    candidate idle, the launcher's and the window's."""
    rounds, idle, launcher, steps = {}, {}, {}, {}
    window = {"rearm": [], "arrived": {}, "trials": 0}
    machine = ""
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        kind, rest = words[0], words[1:]
        if kind == "board":
            machine = " ".join(rest)
        elif kind in ("sent", "app", "cpu", "own", "memory"):
            figures = rounds.setdefault(int(rest[0]) - 1, {}).setdefault(rest[1], {})
            figures[kind] = [int(word) for word in rest[2:]]
        elif kind == "step":
            steps.setdefault(rest[0], []).append([int(word) for word in rest[1:]])
        elif kind == "idle":
            idle[rest[0]] = {"seconds": int(rest[1]), "ticks": int(rest[2]),
                             "wakeups": int(rest[3])}
        elif kind == "launcher":
            launcher[rest[0]] = [int(word) for word in rest[1:]]
        elif kind == "window" and rest[0] == "rearm":
            window["rearm"] = [int(word) / 1000 for word in rest[1:]]
        elif kind == "window" and rest[0] == "pair":
            window["arrived"][rest[1]] = int(rest[2])
            window["trials"] = int(rest[3])
    return {"machine": machine, "rounds": [board_figures(rounds[r]) for r in sorted(rounds)],
            "idle": idle, "launcher": launcher, "window": window, "steps": steps}


def board_figures(round_):
    """One round: per candidate, seconds per event of the sequential burst,
    latency (ms; each event's too), tree CPU and own CPU per event (ms),
    memory (KiB). The guest's ticks are 10 ms."""
    figures = {}
    for name, lines in round_.items():
        sent, held = lines["sent"], lines["app"]
        ticks, events = lines["cpu"]
        own_ns, _ = lines["own"]
        pss, uss, pss_tree, uss_tree = lines["memory"]
        latencies = [(h - s) / 1e6 for s, h in zip(sent, held)]
        figures[name] = {
            "seconds": (held[-1] - sent[0]) / 1e9 / len(sent),
            "latency": statistics.median(latencies), "latencies": latencies,
            "tree_cpu": ticks * 10 / events, "own_cpu": own_ns / 1e6 / events,
            "pss": pss, "uss": uss, "pss_tree": pss_tree, "uss_tree": uss_tree}
    return figures


BOARD_SETTINGS = {"ROUNDS": 3, "EVENTS": 100, "IDLE": 20, "LAUNCHER_IDLE": 600, "TRIALS": 20,
                  "STEP_TRIALS": 20}
# The board's clock counts instructions alone: each takes 2^3 = 8 ns, 125
# million a second, an ARM926EJ-S at about 200 MHz that needs 1.6 cycles an
# instruction with its caches and memory waits.
ICOUNT_SHIFT = 3
NS_PER_INSTRUCTION = 2 ** ICOUNT_SHIFT


def boot_board(args, script):
    # Linux 2.6.18 with BusyBox 1.2.1 as sh, init and killall (its only shell).
    kernel = getattr(args, "kernel", "6.1")
    era = ["--busybox", "1.2.1"] if kernel == "2.6.18" else []
    result = subprocess.run([os.path.join(HERE, "..", "scripts", "device-box"), "run",
                             script, "--board", args.board, "--arm", args.arm, "--kernel", kernel,
                             *era, "--icount", str(ICOUNT_SHIFT), "--timeout", "7200"],
                            capture_output=True, text=True)
    if result.returncode != 0 or "done" not in result.stdout.splitlines():
        sys.stderr.write(result.stdout + result.stderr)
        raise RuntimeError(f"the board's benchmark failed (status {result.returncode})")
    return parse_board(result.stdout)


def run_board(args):
    """The board's benchmark, booted twice: the second run says how
    repeatable the first is."""
    settings = dict(BOARD_SETTINGS, ROUNDS=args.rounds)
    with tempfile.TemporaryDirectory() as scratch:
        script = os.path.join(scratch, "board.sh")
        with open(script, "w") as out, open(os.path.join(HERE, "board.sh")) as body:
            out.write(" ".join(f"{k}={v}" for k, v in settings.items()) + "\n" + body.read())
        print(f"the emulated {args.board} board, in instructions of {NS_PER_INSTRUCTION} ns: "
              f"{args.rounds} rounds, the launcher idle {settings['LAUNCHER_IDLE']} s of its "
              "time, twice (minutes)", flush=True)
        board = boot_board(args, script)
        board["again"] = boot_board(args, script)
    board.update(settings=settings, name=args.board, ns_per_instruction=NS_PER_INSTRUCTION)
    # Kept, so that the report can be written again without the boots.
    with open(os.path.join(args.build, "bench-board.json"), "w") as out:
        json.dump(board, out)
    return board
