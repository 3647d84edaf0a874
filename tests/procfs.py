"""What the tests and the benchmark read of /proc: processes, their
parents, their command lines, their CPU and memory."""
import os

TICK = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except OSError:
        return ""


def stat_fields(pid):
    """Fields of /proc/PID/stat after the command name: state, ppid, pgrp,
    session, ...; empty when the process is gone."""
    text = read(f"/proc/{pid}/stat")
    return text.rsplit(")", 1)[1].split() if text else []


def pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def parent_map():
    parents = {}
    for pid in pids():
        fields = stat_fields(pid)
        if fields:
            parents[pid] = int(fields[1])
    return parents


def live_stats():
    """pid -> stat fields of every process that runs (zombies left out)."""
    stats = {}
    for pid in pids():
        fields = stat_fields(pid)
        if fields and fields[0] != "Z":
            stats[pid] = fields
    return stats


def descendants(pid):
    """The process's descendants, nearest first."""
    parents = parent_map()
    found, frontier = [], [pid]
    while frontier:
        children = [child for child, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


def tree(roots):
    """The live processes and all their live descendants, each once."""
    parents = {pid: int(fields[1]) for pid, fields in live_stats().items()}
    found, frontier = set(roots), set(roots)
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def pending_signals(pid):
    """Signals pending for the whole process."""
    status = dict(line.split(":\t", 1) for line in read(f"/proc/{pid}/status").splitlines()
                  if ":\t" in line)
    mask = int(status.get("ShdPnd", "0"), 16)
    return {number for number in range(1, 65) if mask & 1 << (number - 1)}


def argv_of(pid):
    return [arg for arg in read(f"/proc/{pid}/cmdline").split("\0")[:-1]]


def cpu_seconds(pid):
    """CPU of a process and of the children it has reaped."""
    fields = stat_fields(pid)
    utime, stime, cutime, cstime = (int(value) for value in fields[11:15])
    return (utime + stime + cutime + cstime) / TICK


def own_cpu_seconds(roots):
    """On-CPU time of every thread of the processes, children excluded."""
    total = 0
    for pid in roots:
        for task in os.listdir(f"/proc/{pid}/task"):
            total += int(read(f"/proc/{pid}/task/{task}/schedstat").split()[0])
    return total / 1e9


def reaped_children_cpu_seconds(roots):
    return sum(int(f) for pid in roots for f in stat_fields(pid)[13:15]) / TICK


def wakeups(roots):
    total = 0
    for pid in roots:
        for task in os.listdir(f"/proc/{pid}/task"):
            for line in read(f"/proc/{pid}/task/{task}/status").splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def pss_kib(roots):
    total = 0
    for pid in roots:
        for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
            if line.startswith("Pss:"):
                total += int(line.split()[1])
    return total
