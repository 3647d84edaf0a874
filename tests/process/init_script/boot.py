"""A device's boots played as PID namespaces of their own over one run
directory: power cuts as SIGKILL to a whole boot, and decoys at the pids
of the boot before."""
import os
import signal
import subprocess
import sys
import time

from conftest import PUBLISHER, SIM_BIN, _parent_map, _read, argv_of, descendants, \
    live_processes_named, wait_for

NAMESPACE_INIT = os.path.join(os.path.dirname(os.path.dirname(__file__)),
                              "namespace_init.py")

FOREIGN_WAIT = ["vorp-wait-event", "-s", "0", "com.other.hal", "someEvent"]

# Places a process at an exact pid of the boot it runs in, as a daemon of
# the next boot that happens to get a number of the boot before: the leader
# (at the pid) starts a session, forks a member that keeps its group and
# runs the command, and exits; the placer reaps it (its pid is free again,
# the group lives on) or, for a zombie leader, never does.
PLACE_DECOY = """
import os, sys, time
target, zombie, command = int(sys.argv[1]), sys.argv[2] == "zombie", sys.argv[3:]
with open("/proc/sys/kernel/ns_last_pid", "w") as last:
    last.write(str(target - 1))
leader = os.fork()
if leader == 0:
    os.setsid()
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(target + 10000))  # clear of the next decoy's pid
    if os.fork() == 0:
        os.execvp(command[0], command)
    os._exit(0)
if not zombie:
    os.waitpid(leader, 0)
print(leader, flush=True)
if zombie:
    time.sleep(99999)
"""


class Boot:
    """One boot of the device: a PID namespace of its own, whose pids start
    again at 1, so that the numbers of the boot before go to other programs.
    Files on disk, the run directory and the log, outlive it; a power cut
    ends every process of it at once."""

    def __init__(self, env):
        self.env = env
        self.unshare = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
             NAMESPACE_INIT, "sleep", "100000"], start_new_session=True)
        self.init = wait_for(lambda: next((pid for pid in descendants(self.unshare.pid)
                                           if argv_of(pid)[1:2] == [NAMESPACE_INIT] and
                                           descendants(pid)), None), "the boot")
        self.enter = ["nsenter", "-t", str(self.init), "-p", "-m", "--"]
        self.placers = []

    def processes(self):
        return descendants(self.init)

    def run(self, *command):
        return subprocess.run([*self.enter, *command], capture_output=True, text=True,
                              timeout=60)

    def place_decoy(self, pid, zombie=False, waits=False):
        """A decoy group with id pid, whose member sleeps or waits on the
        platform's tool for another publisher; returns the member (as the
        tests see it)."""
        before = set(self.decoys())
        command = [os.path.join(SIM_BIN, FOREIGN_WAIT[0]), *FOREIGN_WAIT[1:]] if waits else \
            ["sleep", "99999"]
        placer = subprocess.Popen([*self.enter, sys.executable, "-c", PLACE_DECOY, str(pid),
                                   "zombie" if zombie else "reaped", *command],
                                  stdout=subprocess.PIPE, text=True, env=self.env)
        self.placers.append(placer)
        leader = int(placer.stdout.readline())
        assert leader == pid, f"the decoy's leader got pid {leader}, not {pid}"
        return wait_for(lambda: sorted(set(self.decoys()) - before), "the decoy's member")[0]

    def decoys(self):
        return sorted(pid for pid in self.processes()
                      if argv_of(pid) == ["sleep", "99999"] or argv_of(pid)[1:] == FOREIGN_WAIT[1:])

    def background(self, script, action):
        self.placers.append(script.in_background(action, boot=self))

    def cut(self):
        """The power goes: every process of this boot ends at once."""
        os.kill(self.init, signal.SIGKILL)
        self.unshare.wait(timeout=30)
        for placer in self.placers:
            placer.wait(timeout=30)
        wait_for(lambda: not self.processes(), "the boot to end")


def in_boot(pid):
    """The pid as the boot it runs in numbers it."""
    return int(_read(f"/proc/{pid}/status").split("NSpid:")[1].split("\n")[0].split()[-1])


def start_app_in(boot, device):
    """The application, in the boot: killall reaches only that boot's."""
    log = open(os.path.join(device.dir, f"app-{boot.init}.log"), "w")
    pid_file = os.path.join(device.dir, "PagoraApp.pid")
    if os.path.exists(pid_file):
        os.unlink(pid_file)
    app = subprocess.Popen([*boot.enter, os.path.join(SIM_BIN, "PagoraApp")], stdout=log,
                           env=device.env)
    boot.placers.append(app)
    wait_for(lambda: os.path.exists(pid_file), "PagoraApp in the boot")
    return log.name


def assert_one_relay_relaying(script, device, app_log):
    assert len(script.supervisors()) == 1, script.ours()
    assert len(script.relays()) == 1, script.ours()
    device.wait_armed()
    waiters = [pid for pid, argv in live_processes_named("vorp-wait-event") if PUBLISHER in argv]
    assert len(waiters) == 4, script.ours()
    before = len(_read(app_log).splitlines())
    device.raise_events("plug")
    wait_for(lambda: len(_read(app_log).splitlines()) > before, "the signal in the boot")
    time.sleep(0.5)
    assert len(_read(app_log).splitlines()) == before + 1, "the event relayed exactly once"


def ours_in_boot(script):
    """The boot's numbers of the supervisor, its warden and the relay."""
    supervisors = script.supervisors()
    wardens = [pid for pid, parent in _parent_map().items() if parent in supervisors and
               argv_of(pid)[:1] == [script.supervisor]]
    return sorted(in_boot(pid) for pid in supervisors + wardens + script.relays())


# Decoys at the pids of the boot before: double-forked or with a zombie
# leader, sleeping or waiting on the platform's tool for another publisher.
DECOYS = {"sleeping": {}, "zombie leader": {"zombie": True}, "foreign wait": {"waits": True}}
