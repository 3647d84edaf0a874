"""The benchmark on this PC: the candidates, started on the stand-in
platform, and what is measured of them, per userland."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from stand_in import EVENTS, Platform, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLISHER = os.environ.get("USB_SIGNAL_PUBLISHER", "com.pagora.hal")
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from procfs import (live_stats, own_cpu_seconds, pss_kib, read,  # noqa: E402
                    reaped_children_cpu_seconds, tree, wakeups)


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
    command = [sys.executable, os.path.join(HERE, "bench.py"), "measure", "--build", args.build,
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
