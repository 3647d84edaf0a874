#!/usr/bin/env python3
"""Measures the relay on the stand-in platform.

  bench.py bench --build DIR --arm DIR [--doc FILE]
      The relay, the floor of the design (one single-threaded program per
      event that runs the same two commands through system()) and a plain
      shell-script relay, in rounds of rotating order, on two userlands:
      this PC's (its /bin/sh and psmisc killall) and the device's (BusyBox
      bound over /bin/sh in a mount namespace of its own, BusyBox killall
      first on PATH; needs root).
      Then, per userland, the blind window of the host and the ARM relay
      (under qemu-arm): how long after an event its watcher is armed again,
      and from which gap on a second event of the same kind still arrives at
      a platform that keeps no event (usb-sim-event --drop).
      Then, unless --board none, the same on an emulated ARM board
      (versatilepb by default) whose time is counted in instructions
      (scripts/device-box --icount; bench/board.sh inside), booted twice to
      show that it repeats: the ARM relay, floor, shell loop and floor
      without a shell with BusyBox and the application linked to the
      relay's C library; each step of an event alone; the launcher's cost;
      the relay's blind window there. With --doc, the report goes there and
      its plots beside it.
  bench.py measure --build DIR [--arm DIR] --userland pc|busybox --out FILE
      One userland's rounds and windows, as JSON (bench runs it).
  bench.py soak --build DIR [--events N]
      N events, the four in parallel, against the relay: nothing lost,
      nothing doubled, no memory growth, nothing left running.
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

from report import render

EVENTS = {"usbConfigured": 41, "usbUnconfigured": 42, "usbPlugOut": 43, "usbPlugIn": 44}
PUBLISHER = os.environ.get("USB_SIGNAL_PUBLISHER", "com.pagora.hal")
HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


# ---- the stand-in platform -------------------------------------------------

class Platform:
    """A runtime directory, the PagoraApp stand-in, and events raised in
    process (the stand-in publisher's protocol), so that raising costs no
    process start."""

    def __init__(self, sim_bin, path_first=None):
        self.sim_bin = sim_bin
        self.dir = tempfile.mkdtemp(prefix="usbbench.")
        path = f"{sim_bin}:/usr/sbin:/usr/bin:/sbin:/bin"
        self.env = dict(os.environ, USB_SIM_DIR=self.dir,
                        PATH=f"{path_first}:{path}" if path_first else path)
        self.app_log = os.path.join(self.dir, "app.log")
        self._read_up_to = 0
        self._lines = []
        with open(self.app_log, "w") as log:
            self.app = subprocess.Popen([os.path.join(sim_bin, "PagoraApp"), "--monotonic"],
                                        stdout=log, env=self.env)
        wait_for(lambda: os.path.exists(os.path.join(self.dir, "PagoraApp.pid")), "PagoraApp")

    def socket_path(self, event):
        return os.path.join(self.dir, f"{event}@{PUBLISHER}")

    def armed(self, event):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.socket_path(event))
                return True
            except OSError:
                return False

    def raise_event(self, event, timeout=30.0):
        deadline = time.monotonic() + timeout
        with open(self.socket_path(event) + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            while time.monotonic() < deadline:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as waiter:
                    try:
                        waiter.connect(self.socket_path(event))
                        waiter.sendall(b"E")
                        if waiter.recv(1) == b"A":
                            return
                    except OSError:
                        pass
                time.sleep(0.0005)
        raise RuntimeError(f"no waiter armed for {event}")

    def offer_event(self, event):
        """One occurrence to the waiter armed at this moment, or to no one,
        as usb-sim-event --drop publishes; True when it was taken."""
        with open(self.socket_path(event) + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as waiter:
                try:
                    waiter.connect(self.socket_path(event))
                    waiter.sendall(b"E")
                    return waiter.recv(1) == b"A"
                except OSError:
                    return False

    def raise_in_parallel(self, per_event):
        """Each event per_event times, one thread per event; returns the total."""
        raisers = [threading.Thread(target=lambda e=e: [self.raise_event(e)
                                                        for _ in range(per_event)])
                   for e in EVENTS]
        for raiser in raisers:
            raiser.start()
        for raiser in raisers:
            raiser.join()
        return per_event * len(EVENTS)

    def app_lines(self):
        """Every line PagoraApp wrote, as words; reads only what is new."""
        with open(self.app_log) as log:
            log.seek(self._read_up_to)
            text = log.read()
        complete = text[:text.rfind("\n") + 1]
        self._read_up_to += len(complete)
        self._lines += [line.split() for line in complete.splitlines()]
        return self._lines

    def close(self):
        self.app.terminate()
        self.app.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_for(predicate, what, timeout=60.0, interval=0.001):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(interval)


# ---- /proc ------------------------------------------------------------------

def read(path):
    try:
        with open(path) as file:
            return file.read()
    except OSError:
        return ""


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    return text.rsplit(")", 1)[1].split() if text else []


def live_stats():
    """pid -> stat fields of every process that runs (zombies left out)."""
    stats = {}
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else []
        if fields and fields[0] != "Z":
            stats[int(entry)] = fields
    return stats


def tree(pids):
    """The processes and all their descendants, each once."""
    parents = {pid: int(fields[1]) for pid, fields in live_stats().items()}
    found, frontier = set(pids), set(pids)
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def own_cpu_seconds(pids):
    """On-CPU time of every thread of the processes, children excluded."""
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            total += int(read(f"/proc/{pid}/task/{task}/schedstat").split()[0])
    return total / 1e9


def reaped_children_cpu_seconds(pids):
    return sum(int(f) for pid in pids for f in stat_fields(pid)[13:15]) / TICK


def wakeups(pids):
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            for line in read(f"/proc/{pid}/task/{task}/status").splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def pss_kib(pids):
    total = 0
    for pid in pids:
        for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
            if line.startswith("Pss:"):
                total += int(line.split()[1])
    return total


# ---- what is measured ---------------------------------------------------------

class Candidate:
    """One way of relaying, started on the platform in sessions of its own."""

    def __init__(self, name, commands, platform_, persistent):
        self.name = name
        self.platform = platform_
        self.log = os.path.join(platform_.dir, f"{name}.log")
        with open(self.log, "w") as out:
            self.processes = [subprocess.Popen(command, stdout=out, env=platform_.env,
                                               start_new_session=True) for command in commands]
        wait_for(lambda: all(platform_.armed(event) for event in EVENTS), f"{name} armed")
        self.pids = persistent(self)

    def stop(self):
        """Ends each process, then its whole group, and returns once nothing
        of it runs: the next candidate starts on a quiet machine."""
        groups = [process.pid for process in self.processes]
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
            process.wait()
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        wait_for(lambda: not any(int(fields[3]) in groups for fields in live_stats().values()),
                 f"{self.name} to end", interval=0.01)


def start_relay(platform_, build):
    return Candidate("relay", [[os.path.join(build, "usb-signal-relay")]], platform_,
                     lambda c: [p.pid for p in c.processes])


def start_floor(platform_, build):
    floor = os.path.join(build, "bench", "usb-relay-floor")
    return Candidate("floor", [[floor, e, str(n)] for e, n in EVENTS.items()], platform_,
                     lambda c: [p.pid for p in c.processes])


def start_shell(platform_, build):
    def loops(candidate):
        # The script and its four loop subshells; per-event children come and go.
        main = candidate.processes[0].pid
        children = [pid for pid in tree([main]) - {main}
                    if read(f"/proc/{pid}/comm").strip() in ("sh", "busybox", "dash")]
        return [main] + children
    return Candidate("shell", [["sh", os.path.join(HERE, "shell-relay.sh"), PUBLISHER]],
                     platform_, loops)


STARTERS = {"relay": start_relay, "floor": start_floor, "shell": start_shell}


def measure_latency(candidate, count):
    """Raising usbPlugIn to PagoraApp holding signal 44: the median, in ms."""
    platform_ = candidate.platform
    latencies = []
    for _ in range(count):
        wait_for(lambda: platform_.armed("usbPlugIn"), "the waiter to re-arm")
        seen = len(platform_.app_lines())
        start = time.monotonic_ns()
        platform_.raise_event("usbPlugIn")
        wait_for(lambda: len(platform_.app_lines()) > seen, "the signal")
        latencies.append((int(platform_.app_lines()[seen][0]) - start) / 1e6)
    return statistics.median(latencies)


def measure_burst(candidate, per_event):
    """All four events raised in parallel: events per second, and CPU per
    event of the candidate's own processes and of its whole tree."""
    platform_ = candidate.platform
    seen = len(platform_.app_lines())
    own = own_cpu_seconds(candidate.pids)
    children = reaped_children_cpu_seconds(candidate.pids)
    start = time.monotonic_ns()
    total = platform_.raise_in_parallel(per_event)
    wait_for(lambda: len(platform_.app_lines()) >= seen + total, "all signals")
    last = max(int(words[0]) for words in platform_.app_lines()[seen:])
    time.sleep(0.3)  # the last kill commands are reaped
    own = own_cpu_seconds(candidate.pids) - own
    children = reaped_children_cpu_seconds(candidate.pids) - children
    return {"rate": total / ((last - start) / 1e9),
            "tree_cpu": (own + children) / total * 1e6,
            "own_share": 100 * own / (own + children)}


def measure_idle(candidate, seconds):
    pids = tree(candidate.pids)
    cpu = own_cpu_seconds(pids) + reaped_children_cpu_seconds(candidate.pids)
    woken = wakeups(pids)
    time.sleep(seconds)
    cpu = own_cpu_seconds(pids) + reaped_children_cpu_seconds(candidate.pids) - cpu
    return {"idle_cpu": cpu, "idle_wakeups": wakeups(pids) - woken}


# Gaps between two usbPlugIn events, in ms, at which the second is offered.
WINDOW_GAPS_MS = [0, 2, 4, 6, 8, 10, 12, 15, 20, 25, 30, 40, 50, 75, 100, 150, 200, 300]


def pause_ms(milliseconds):
    """A pause kept by spinning: sleep may overshoot a millisecond gap."""
    deadline = time.monotonic() + milliseconds / 1000
    while time.monotonic() < deadline:
        pass


def measure_window(platform_, command, trials):
    """The blind window of one relay: after each of trials events, the time
    until its waiter is armed again (ms); then, per gap, how many of trials
    second events offered that long after a first one were taken."""
    candidate = Candidate("window", [command], platform_, lambda c: [p.pid for p in c.processes])
    try:
        rearm = []
        for _ in range(trials):
            wait_for(lambda: platform_.armed("usbPlugIn"), "the waiter")
            platform_.raise_event("usbPlugIn")
            taken = time.monotonic()
            wait_for(lambda: platform_.armed("usbPlugIn"), "the waiter to re-arm",
                     interval=0.0002)
            rearm.append((time.monotonic() - taken) * 1000)
        arrived = {}
        for gap in WINDOW_GAPS_MS:
            arrived[gap] = 0
            for _ in range(trials):
                wait_for(lambda: platform_.armed("usbPlugIn"), "the waiter")
                platform_.raise_event("usbPlugIn")
                pause_ms(gap)
                arrived[gap] += platform_.offer_event("usbPlugIn")
    finally:
        candidate.stop()
    return {"rearm": rearm, "arrived": arrived, "trials": trials}


def measure(args):
    """One userland: rounds in rotating order; per round and candidate, the
    figures; idle time in the last round."""
    path_first = None
    if args.userland == "busybox":
        # BusyBox's killall first on PATH; /bin/sh is BusyBox already.
        path_first = tempfile.mkdtemp(prefix="usbbench-bin.")
        os.symlink(shutil.which("busybox"), os.path.join(path_first, "killall"))
    platform_ = Platform(os.path.join(args.build, "sim"), path_first)
    names = list(STARTERS)
    rounds = []
    try:
        for round_ in range(args.rounds):
            figures = {}
            for name in names[round_ % 3:] + names[:round_ % 3]:
                candidate = STARTERS[name](platform_, args.build)
                try:
                    figures[name] = {"latency": measure_latency(candidate, args.latency_events),
                                     **measure_burst(candidate, args.burst),
                                     "pss": pss_kib(candidate.pids),
                                     "pss_tree": pss_kib(tree(candidate.pids))}
                    if round_ == args.rounds - 1:
                        figures[name].update(measure_idle(candidate, args.idle_seconds))
                finally:
                    candidate.stop()
                print(f"{args.userland} round {round_ + 1}/{args.rounds} {name}: "
                      f"latency {figures[name]['latency']:.2f} ms, "
                      f"{figures[name]['rate']:.0f} events/s", flush=True)
            rounds.append(figures)
        relays = {"host": [os.path.join(args.build, "usb-signal-relay")]}
        if args.arm:
            # glib's slice allocator can hang qemu-user's forks (docs/device.md).
            relays["arm"] = ["env", "G_SLICE=always-malloc", "qemu-arm", "-U", "G_SLICE",
                             "-L", "/usr/arm-linux-gnueabi",
                             os.path.join(args.arm, "usb-signal-relay")]
        windows = {}
        for build, command in relays.items():
            windows[build] = measure_window(platform_, command, args.window_trials)
            rearm = statistics.median(windows[build]["rearm"])
            print(f"{args.userland} blind window of the {build} relay: median {rearm:.2f} ms",
                  flush=True)
    finally:
        platform_.close()
        if path_first:
            shutil.rmtree(path_first, ignore_errors=True)
    with open(args.out, "w") as out:
        json.dump({"rounds": rounds, "windows": windows}, out)
    return 0


def busybox_userland_available():
    """Root may bind BusyBox over /bin/sh in a mount namespace of its own."""
    if os.geteuid() != 0 or not shutil.which("busybox") or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


# killall reaches every PagoraApp its PID namespace can see, those of nested
# namespaces too: where it may, each measurement runs in a namespace of its
# own, and its relays' signals reach no other program on the machine.
PRIVATE_PIDS = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
                os.path.join(HERE, "..", "tests", "process", "namespace_init.py")]


def private_pids_available():
    return subprocess.run(PRIVATE_PIDS + ["true"], capture_output=True).returncode == 0


def run_userland(args, userland, out):
    command = [sys.executable, os.path.abspath(__file__), "measure", "--build", args.build,
               "--arm", args.arm, "--userland", userland, "--out", out, "--rounds",
               str(args.rounds), "--latency-events", str(args.latency_events), "--burst",
               str(args.burst), "--idle-seconds", str(args.idle_seconds), "--window-trials",
               str(args.window_trials)]
    if userland == "busybox":
        busybox = os.path.realpath(shutil.which("busybox"))
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   f'mount --bind "{busybox}" /bin/sh && exec "$@"', "bench", *command]
    if private_pids_available():
        command = PRIVATE_PIDS + command
    else:
        print("not in a PID namespace of its own: every PagoraApp on this machine gets "
              "the relays' signals", flush=True)
    subprocess.run(command, check=True)
    with open(out) as results:
        return json.load(results)


# ---- the emulated board -------------------------------------------------------

def board_missing(board):
    if os.geteuid() != 0:
        return "the emulated board needs root (its /dev/console, apt's armel architecture)"
    if not shutil.which("qemu-system-arm"):
        return "qemu-system-arm is missing: scripts/install-deps installs it"
    if board == "versatilepb" and not os.path.exists("/usr/src/linux-source-6.1.tar.xz"):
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
    result = subprocess.run([os.path.join(HERE, "..", "scripts", "device-box"), "run",
                             script, "--board", args.board, "--arm", args.arm,
                             "--icount", str(ICOUNT_SHIFT), "--timeout", "7200"],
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


def bench(args):
    userlands = {"pc": "this PC: dash as /bin/sh, psmisc killall"}
    if busybox_userland_available():
        userlands["busybox"] = "the device's: BusyBox as /bin/sh and killall"
    else:
        print("BusyBox userland not measured: binding BusyBox over /bin/sh needs root and "
              "unshare -m; measuring this PC's only", flush=True)
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        for userland in userlands:
            results[userland] = run_userland(args, userland, os.path.join(scratch, userland))
    sizes = {"host": stripped_size(os.path.join(args.build, "usb-signal-relay"), "strip"),
             "arm": stripped_size(os.path.join(args.arm, "usb-signal-relay"),
                                  "arm-linux-gnueabi-strip")}
    board = None
    if args.board != "none":
        missing = board_missing(args.board)
        if args.board_from:
            with open(args.board_from) as saved:
                board = json.load(saved)
        elif missing:
            print(f"the emulated board not measured: {missing}", flush=True)
        else:
            board = run_board(args)
    report = render(results, userlands, sizes, args, STARTERS, board)
    print(report)
    if args.doc:
        with open(args.doc, "w") as doc:
            doc.write(report)
        import plots  # matplotlib: only the report needs it
        for path in plots.write(os.path.dirname(os.path.abspath(args.doc)), results, userlands,
                                board):
            print(f"plot: {path}")
    return 0


def stripped_size(executable, strip):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "stripped")
        subprocess.run([strip, "-o", copy, executable], check=True)
        return os.path.getsize(copy)


def soak(args):
    platform_ = Platform(os.path.join(args.build, "sim"))
    started = time.monotonic()
    try:
        candidate = start_relay(platform_, args.build)
        pss_start = pss_kib(candidate.pids)
        per_event = args.events // len(EVENTS)
        total = platform_.raise_in_parallel(per_event)
        wait_for(lambda: len(platform_.app_lines()) >= total, "every signal", 120, 0.1)
        time.sleep(1)
        pss_end = pss_kib(candidate.pids)
        received = Counter(words[4] for words in platform_.app_lines())
        with open(candidate.log) as log:
            logged = Counter(line.split()[1] for line in log)
        relay_pgid = candidate.processes[0].pid
        candidate.stop()
    finally:
        platform_.close()
    time.sleep(0.5)
    left = [entry for entry in os.listdir("/proc") if entry.isdigit()
            and stat_fields(entry)[:1] != ["Z"] and stat_fields(entry)[3:4] == [str(relay_pgid)]]
    elapsed = time.monotonic() - started

    expected = {event: per_event for event in EVENTS}
    checks = [
        ("signals received per event", received == expected, dict(received)),
        ("log lines per event", logged == expected, dict(logged)),
        ("PSS growth at most 8 KiB", pss_end - pss_start <= 8,
         f"{pss_start} KiB -> {pss_end} KiB"),
        ("no process left over", not left, left),
    ]
    print(f"soak: {total} events, four in parallel, in {elapsed:.0f} s "
          f"({total / elapsed:.0f} events/s)")
    for label, ok, figure in checks:
        print(f"  {'ok  ' if ok else 'FAIL'} {label}: {figure}")
    return 0 if all(ok for _, ok, _ in checks) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    b = commands.add_parser("bench")
    b.add_argument("--arm", required=True)
    b.add_argument("--doc")
    b.add_argument("--board", default="versatilepb",
                   choices=["raspi0", "versatilepb", "virt", "none"])
    b.add_argument("--board-from", help="the board's figures of an earlier run "
                   "(BUILD/bench-board.json)")
    m = commands.add_parser("measure")
    m.add_argument("--arm")
    m.add_argument("--userland", choices=["pc", "busybox"], required=True)
    m.add_argument("--out", required=True)
    for sub in (b, m):
        sub.add_argument("--window-trials", type=int, default=20)
        sub.add_argument("--build", required=True)
        sub.add_argument("--rounds", type=int, default=3)
        sub.add_argument("--latency-events", type=int, default=100)
        sub.add_argument("--burst", type=int, default=100)
        sub.add_argument("--idle-seconds", type=int, default=10)
    s = commands.add_parser("soak")
    s.add_argument("--build", required=True)
    s.add_argument("--events", type=int, default=10000)
    args = parser.parse_args()
    return {"bench": bench, "measure": measure, "soak": soak}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
