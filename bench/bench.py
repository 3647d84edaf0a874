#!/usr/bin/env python3
"""Measures the relay on the stand-in platform.

  bench.py bench --build DIR --arm DIR [--doc FILE]
      The relay, the floor of the design (one single-threaded program per
      event that runs the same two commands through system()) and a plain
      shell-script relay, measured in alternation in one run.
  bench.py soak --build DIR [--events N]
      N events, the four in parallel, against the relay: nothing lost,
      nothing doubled, no memory growth, nothing left running.
"""
import argparse
import fcntl
import os
import platform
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
from datetime import datetime, timezone

EVENTS = {"usbConfigured": 41, "usbUnconfigured": 42, "usbPlugOut": 43, "usbPlugIn": 44}
PUBLISHER = os.environ.get("USB_SIGNAL_PUBLISHER", "com.pagora.hal")
HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


# ---- the stand-in platform -------------------------------------------------

class Platform:
    """A runtime directory, the PagoraApp stand-in, and events raised in
    process (the stand-in publisher's protocol), so that raising costs no
    process start."""

    def __init__(self, sim_bin):
        self.sim_bin = sim_bin
        self.dir = tempfile.mkdtemp(prefix="usbbench.")
        self.env = dict(os.environ, USB_SIM_DIR=self.dir,
                        PATH=f"{sim_bin}:/usr/sbin:/usr/bin:/sbin:/bin")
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


def descendants(pids):
    parents = {}
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else []
        if fields and fields[0] != "Z":
            parents[int(entry)] = int(fields[1])
    found, frontier = [], list(pids)
    while frontier:
        frontier = [child for child, parent in parents.items() if parent in frontier]
        found += frontier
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


def status_kib(pid, field):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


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
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
            process.wait()
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass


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
        children = [pid for pid in descendants([main])
                    if read(f"/proc/{pid}/comm").strip() == "sh"]
        return [main] + children
    return Candidate("shell", [["sh", os.path.join(HERE, "shell-relay.sh"), PUBLISHER]],
                     platform_, loops)


def measure_latency(candidate, count):
    """Raising usbPlugIn to PagoraApp holding signal 44, in milliseconds."""
    platform_ = candidate.platform
    latencies = []
    for _ in range(count):
        wait_for(lambda: platform_.armed("usbPlugIn"), "the waiter to re-arm")
        seen = len(platform_.app_lines())
        start = time.monotonic_ns()
        platform_.raise_event("usbPlugIn")
        wait_for(lambda: len(platform_.app_lines()) > seen, "the signal")
        latencies.append((int(platform_.app_lines()[seen][0]) - start) / 1e6)
    return latencies


def measure_throughput(candidate, per_event):
    """All four events raised in parallel: events per second and CPU."""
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
    return total / ((last - start) / 1e9), own / total, (own + children) / total


def measure_idle(candidate, seconds=10):
    pids = candidate.pids + descendants(candidate.pids)
    cpu = own_cpu_seconds(pids) + reaped_children_cpu_seconds(candidate.pids)
    woken = wakeups(pids)
    time.sleep(seconds)
    cpu = own_cpu_seconds(pids) + reaped_children_cpu_seconds(candidate.pids) - cpu
    return cpu, wakeups(pids) - woken


def memory(candidate):
    tree = candidate.pids + descendants(candidate.pids)
    return {"pss": pss_kib(candidate.pids), "pss_tree": pss_kib(set(tree)),
            "vsz": sum(status_kib(pid, "VmSize") for pid in candidate.pids)}


def stripped_size(executable, strip):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "stripped")
        subprocess.run([strip, "-o", copy, executable], check=True)
        return os.path.getsize(copy)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


# ---- the two commands ---------------------------------------------------------

def bench(args):
    starters = {"relay": start_relay, "floor": start_floor, "shell": start_shell}
    latency = {name: [] for name in starters}
    rates = {name: [] for name in starters}
    own_cpu = {name: [] for name in starters}
    tree_cpu = {name: [] for name in starters}
    idle, memories = {}, {}
    platform_ = Platform(os.path.join(args.build, "sim"))
    try:
        for round_ in range(args.rounds):
            for name, start in starters.items():
                candidate = start(platform_, args.build)
                try:
                    latency[name] += measure_latency(candidate, args.latency_events)
                    rate, own, tree = measure_throughput(candidate, args.burst)
                    rates[name].append(rate)
                    own_cpu[name].append(own)
                    tree_cpu[name].append(tree)
                    if round_ == args.rounds - 1:
                        memories[name] = memory(candidate)
                        idle[name] = measure_idle(candidate, args.idle_seconds)
                finally:
                    candidate.stop()
                print(f"round {round_ + 1}/{args.rounds} {name}: "
                      f"median latency {statistics.median(latency[name]):.2f} ms, "
                      f"{rates[name][-1]:.0f} events/s", flush=True)
    finally:
        platform_.close()

    figures = {}
    for name in starters:
        figures[name] = {
            "latency": statistics.median(latency[name]),
            "latency_p95": percentile(latency[name], 0.95),
            "rate": statistics.median(rates[name]),
            "own_cpu": statistics.median(own_cpu[name]) * 1e6,
            "tree_cpu": statistics.median(tree_cpu[name]) * 1e6,
            "idle_cpu": idle[name][0],
            "idle_wakeups": idle[name][1],
            **memories[name],
        }
        figures[name]["own_share"] = 100 * figures[name]["own_cpu"] / figures[name]["tree_cpu"]
    sizes = {"host": stripped_size(os.path.join(args.build, "usb-signal-relay"), "strip"),
             "arm": stripped_size(os.path.join(args.arm, "usb-signal-relay"),
                                  "arm-linux-gnueabi-strip")}
    report = render(figures, sizes, args, len(latency["relay"]))
    print(report)
    if args.doc:
        with open(args.doc, "w") as doc:
            doc.write(report)
    return 0


ROWS = [
    ("latency, median (ms)", "latency", "{:.2f}"),
    ("latency, p95 (ms)", "latency_p95", "{:.2f}"),
    ("events per second, four in parallel", "rate", "{:.0f}"),
    ("own CPU per event (µs)", "own_cpu", "{:.1f}"),
    ("CPU of the process tree per event (µs)", "tree_cpu", "{:.0f}"),
    ("own CPU, share of the tree's (%)", "own_share", "{:.2f}"),
    ("CPU in 10 idle seconds (s)", "idle_cpu", "{:.2f}"),
    ("wake-ups in 10 idle seconds", "idle_wakeups", "{:d}"),
    ("PSS of the process(es) (KiB)", "pss", "{:d}"),
    ("PSS of the whole tree (KiB)", "pss_tree", "{:d}"),
    ("virtual size (KiB)", "vsz", "{:d}"),
]


def ratio(a, b):
    return f"{a / b:.2f}" if b else "–"


def render(figures, sizes, args, latency_events):
    relay, floor, shell = figures["relay"], figures["floor"], figures["shell"]
    lines = [
        "# Performance",
        "",
        "The relay against the floor of the design (one single-threaded program per",
        "event that runs the same wait and kill commands through `system()`) and a",
        "plain shell-script relay with one loop per event, measured in alternation in",
        "one run on the stand-in platform. Events are raised in process by the",
        "benchmark; latency runs from raising usbPlugIn to PagoraApp holding signal 44.",
        "CPU and memory figures are the relay's (the floor's four processes summed,",
        "the shell script's five shells summed); the tree adds every shell and tool",
        "they run.",
        "",
        "| figure | relay | floor | shell script | relay/floor | relay/shell |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for label, key, form in ROWS:
        lines.append(f"| {label} | {form.format(relay[key])} | {form.format(floor[key])} | "
                     f"{form.format(shell[key])} | {ratio(relay[key], floor[key])} | "
                     f"{ratio(relay[key], shell[key])} |")
    lines += [
        "",
        f"Stripped relay executable: {sizes['host']} bytes on x86-64, "
        f"{sizes['arm']} bytes on ARM.",
        "",
        "## Targets",
        "",
    ]
    targets = [
        ("idle CPU 0.00 s in 10 s, no wake-ups",
         round(relay["idle_cpu"], 2) == 0 and relay["idle_wakeups"] == 0,
         f"{relay['idle_cpu']:.2f} s, {relay['idle_wakeups']} wake-ups"),
        ("latency within 10% of the floor's", relay["latency"] <= 1.1 * floor["latency"],
         f"{relay['latency']:.2f} ms against {floor['latency']:.2f} ms"),
        ("own CPU per event under 5% of the tree's", relay["own_share"] < 5,
         f"{relay['own_share']:.2f}%"),
        ("PSS at most 320 KiB", relay["pss"] <= 320, f"{relay['pss']} KiB"),
        ("virtual size at most 3 MiB", relay["vsz"] <= 3072, f"{relay['vsz']} KiB"),
        ("ARM stripped executable at most 12 KiB", sizes["arm"] <= 12288,
         f"{sizes['arm']} bytes"),
    ]
    for label, met, figure in targets:
        lines.append(f"- {label}: {'met' if met else 'MISSED'} ({figure})")
    cpu = next((line.split(":", 1)[1].strip() for line in read("/proc/cpuinfo").splitlines()
                if line.startswith("model name")), platform.machine())
    lines += [
        "",
        "## Reading the figures",
        "",
        "The relay costs what the floor costs: per event, two `system()` calls, each",
        "starting a `sh -c` that then starts the wait tool or `killall`. The shell",
        "script starts the tool and `killall` itself, two process starts fewer per",
        "event, hence its lower latency and tree CPU. The floor's and the script's",
        "memory figures add up four and five processes against the relay's one.",
        "",
        "## How it was measured",
        "",
        f"`make bench`: {args.rounds} rounds; each round starts each candidate afresh and",
        f"measures {args.latency_events} latencies one event at a time, then a burst of",
        f"{args.burst} events of each kind raised in parallel. Latency figures are over all",
        f"{latency_events} events; the others are medians over rounds. Memory and",
        f"{args.idle_seconds} idle seconds are measured at the end of the last round.",
        "Own CPU is the on-CPU time of the relay's threads (schedstat); the tree's adds",
        "the CPU of the children they reaped.",
        "",
        f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}, "
        f"{datetime.now(timezone.utc):%Y-%m-%d}.",
        "",
    ]
    return "\n".join(lines)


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
    b.add_argument("--build", required=True)
    b.add_argument("--arm", required=True)
    b.add_argument("--doc")
    b.add_argument("--rounds", type=int, default=3)
    b.add_argument("--latency-events", type=int, default=100)
    b.add_argument("--burst", type=int, default=100)
    b.add_argument("--idle-seconds", type=int, default=10)
    s = commands.add_parser("soak")
    s.add_argument("--build", required=True)
    s.add_argument("--events", type=int, default=10000)
    args = parser.parse_args()
    return bench(args) if args.command == "bench" else soak(args)


if __name__ == "__main__":
    sys.exit(main())
