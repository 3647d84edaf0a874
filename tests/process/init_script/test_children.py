"""The processes the supervisor and check start, and the supervisor's waits:
every child set up one way (its own session or the relay's group, no
terminal, descriptors 0 to 2, the relay's user), and no wait without a
deadline or outside the loop that answers callers. The intruder is the
relay's own user, nobody."""
import os
import pty
import re
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import _read, wait_for
from .harness import AT_ONCE, fill, make_program, needs_root, relay_for_nobody, small_disk

PROBES = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])
SECRET = "root:secret:0:0\n"


def recording_tools(device, record):
    """A wait tool and a killall that write down, for themselves and their
    parent, the terminal and every descriptor, then do their work: a
    directory of them to put first on PATH."""
    tools = Path(device.dir) / "bin"
    relay_for_nobody(device)  # the directory nobody may reach
    note = (f'for p in $$ $PPID; do {{ echo "pid $p"; cat /proc/$p/stat; echo; '
            f'ls -l /proc/$p/fd; }} >> {record} 2>&1; done\n')
    make_program(tools / "vorp-wait-event", f"#!/bin/sh\n{note}exec sleep 30\n")
    make_program(tools / "killall", f"#!/bin/sh\n{note}exec /usr/bin/killall \"$@\"\n")
    return tools


def recorded(record):
    """pid: (its terminal's device number, the targets of its descriptors),
    for each process whose /proc could be read."""
    seen = {}
    for block in _read(record).split("pid ")[1:]:
        pid, stat, *fds = block.split("\n")
        if ")" not in stat:
            continue
        terminal = int(stat.rsplit(")", 1)[1].split()[4])
        seen[int(pid)] = (terminal, [line.split(" -> ")[1] for line in fds if " -> " in line])
    return seen


def descriptors_of(pid):
    return [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]


def terminal_of(pid):
    return int(_read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[4])


def callers(target):
    return target.startswith(("/dev/pts/", "/dev/tty", "/dev/ptmx")) or target.endswith("secret")


@pytest.mark.parametrize("action", ["check", "start", "run"])
def test_no_process_started_has_a_terminal_or_a_descriptor_of_the_callers(
        busybox_init, device, tmp_path, action):
    """Rows 1 to 3: the action from a root shell on a terminal, a secret open
    at 7 and at 200 with the soft descriptor limit at 64, USER=nobody. What
    the relay's user runs could otherwise type into root's terminal
    (TIOCSTI) or read the secret."""
    record = Path(device.dir) / "records"
    record.mkdir()
    record.chmod(0o777)
    record = record / "seen"
    tools = recording_tools(device, record)
    script = busybox_init(DAEMON=relay_for_nobody(device), USER="nobody",
                          PATH=f"{tools}:/usr/bin:/bin")
    secret = tmp_path / "secret"
    secret.write_text(SECRET)
    secret.chmod(0o600)
    caller, terminal = pty.fork()
    if caller == 0:
        held = os.open(secret, os.O_RDONLY)
        os.dup2(held, 7, inheritable=True)
        os.dup2(held, 200, inheritable=True)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(
            resource.RLIMIT_NOFILE)[1]))
        os.execvpe(script.command(action)[0], script.command(action), script.env)
    said = b""
    try:
        if action == "check":
            while True:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:
                    break
                said += chunk
                if not chunk:
                    break
        wait_for(lambda: len(recorded(record)) >= 2 and (action == "check" or len(
            [pid for pid in recorded(record) if pid > 0]) >= 4), "the tools' records")
        started = [pid for pid in (script.relays() + script.supervisors()) if pid > 0]
        if action != "check":
            started += list(script.supervisor_and_warden()[1:])
        seen = {**recorded(record),
                **{pid: (terminal_of(pid), descriptors_of(pid)) for pid in started
                   if pid not in script.supervisors()}}
        assert len(seen) >= 2, (said, seen)
        for pid, (tty, targets) in seen.items():
            assert tty == 0 and not [t for t in targets if callers(t)], (pid, tty, targets, said)
    finally:
        script("stop")
        os.waitpid(caller, 0)
        os.close(terminal)


def test_a_relay_child_stopped_before_its_exec_holds_up_nothing(busybox_init, device):
    """Row 15: the relay's user stops the supervisor's child between its
    switch to USER and its exec. start returns, status and stop answer at
    once, and nothing is left."""
    script = busybox_init(DAEMON=relay_for_nobody(device), USER="nobody")
    script.write_settings(extra=f"export LD_PRELOAD={PROBES}/libstop_probe.so "
                                f"STOP_PROBE=setuid:1\n")
    started = script("start", timeout=60)
    assert started.returncode == 0 and re.match(
        r"usb-signal-relay started, not yet running: the relay's child \(pid \d+\) did not run "
        r"\S+ within 5 s", started.stdout), started
    status, stop = script("status", timeout=AT_ONCE), None
    assert status.returncode == 0, status
    began = time.monotonic()
    stop = script("stop", timeout=60)
    assert stop.returncode == 0 and time.monotonic() - began < AT_ONCE + 3, stop
    script.wait_none_left()


def test_a_stopped_warden_still_ends_what_the_relay_left(busybox_init, device):
    """Row 16: the warden stopped, then its supervisor killed: the group is
    orphaned with a stopped member, and the kernel hangs it up. The warden
    lives on to end the rest, and stop waits for it."""
    script = busybox_init()
    assert script("start").returncode == 0
    device.wait_armed()
    supervisor, warden = script.supervisor_and_warden()
    os.kill(warden, signal.SIGSTOP)
    wait_for(lambda: _read(f"/proc/{warden}/stat").rsplit(")", 1)[1].split()[0] == "T",
             "the warden stopped")
    os.kill(supervisor, signal.SIGKILL)
    stop = script("stop", timeout=60)
    assert stop.returncode == 0 and stop.stdout in (
        "usb-signal-relay stopped\n", "usb-signal-relay is not running\n"), stop
    assert script.ours() == [], (stop, script.ours())


UNWRITABLE = {
    "full": (lambda run: fill(run / "filler", b"x" * 4096), lambda run: (run / "filler").unlink()),
    # Read-only over the files it holds open for writing: a bind mount.
    "read-only": (lambda run: subprocess.run(f"mount --bind {run} {run} && "
                                             f"mount -o remount,bind,ro {run}", shell=True,
                                             check=True),
                  lambda run: subprocess.run(["umount", str(run)], check=True)),
}


@needs_root
@pytest.mark.parametrize("case", UNWRITABLE)
def test_the_pid_file_is_written_again_once_the_run_directory_takes_it(busybox_init, tmp_path,
                                                                       case):
    """Rows 17 and 18: the run directory full, or read-only, while the relay
    restarts: start says "already running" from the lock, and the pid file
    names the new relay once it can be written."""
    make_unwritable, make_writable = UNWRITABLE[case]
    with small_disk(tmp_path / "run") as run:
        script = busybox_init(PIDFILE=run / "relay.pid")
        assert script("start").returncode == 0
        first = script.pid()
        make_unwritable(run)
        again = script("start")
        assert again.returncode == 0 and "already running" in again.stdout, again
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: [pid for pid in script.relays() if pid != first], "the next relay")
        second = script.relays()[0]
        make_writable(run)
        wait_for(lambda: script.pid() == second, "the pid file naming the next relay", 10)
        assert any("cannot write the pid file" in line for line in script.log_lines())
        assert script("stop").returncode == 0


@needs_root
def test_run_that_cannot_wait_on_a_read_only_lock_file_says_why(busybox_init, tmp_path):
    """init's run beside a running start, the run directory read-only: the
    lock file opens only to read, which no wait for its lock can use. run
    says so and fails, and the running supervisor goes on."""
    make_unwritable, make_writable = UNWRITABLE["read-only"]
    with small_disk(tmp_path / "run") as run:
        script = busybox_init(PIDFILE=run / "relay.pid")
        assert script("start").returncode == 0
        supervisor = script.supervisors()
        make_unwritable(run)
        try:
            result = script("run", timeout=60)
            assert result.returncode == 1 and re.fullmatch(
                rf"usb-signal-relay: cannot wait for the supervisor that runs \(pid "
                rf"{supervisor[0]}\) to end: cannot open the lock file {run}/relay.pid.locks "
                r"for writing: Read-only file system\n", result.stderr), result
            assert script.supervisors() == supervisor and script("status").returncode == 0
        finally:
            make_writable(run)
        assert script("stop").returncode == 0


@pytest.mark.parametrize("most", [12, 13, 14])
def test_start_lets_go_of_its_caller_with_no_descriptor_left(busybox_init, most):
    """Row 19: with this few descriptors the supervisor has none left to open
    /dev/null with when it lets go of the caller's output (or none to start
    the relay with): start still returns, and says how it went."""
    script = busybox_init()

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    started = subprocess.Popen([script.supervisor, "start", *[
        f"{key}={value}" for key, value in script.settings.items() if key != "PATH"]],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=few_descriptors,
        env=dict(script.env, PATH=str(script.settings["PATH"])))
    try:
        said, complained = started.communicate(timeout=60)
        assert (started.returncode, bool(said)) in ((0, True), (1, False)), (said, complained)
        assert re.match(r"usb-signal-relay( started|: cannot )", said or complained), said
    finally:
        started.kill()
        started.wait()
        script("stop")
