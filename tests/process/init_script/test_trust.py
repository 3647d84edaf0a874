"""The supervisor's trust boundary: what another local user, the relay's
own user and output, and the caller can do to a service that root runs for
years. The intruder is the user nobody; a link or a device node that Linux
2.6.14 lets any user make is made here by root, as a stand-in."""
import contextlib
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import RELAY, _read, _stat_fields, argv_of, descendants, wait_for
from .harness import (AT_ONCE, DATED, NOBODY, as_nobody, assert_nothing_left,
                      assert_plug_in_relayed, environment_of, make_program, relay_for_nobody)

PRECIOUS = "root:x:0:0::/root:/bin/sh\n"


def in_sticky(shared, name, kind="file"):
    """What nobody makes first in a directory everyone may write."""
    path = shared / name
    command = {"file": ["touch", str(path)], "directory": ["mkdir", str(path)]}[kind]
    as_nobody(command)
    return path


def open_directory(tmp_path, case):
    """A directory others may write, or its group (not root) may."""
    directory = tmp_path / "open"
    directory.mkdir()
    if "group" in case:
        directory.chmod(0o775)
        os.chown(directory, 0, NOBODY)
    else:
        directory.chmod(0o777)
    return directory


# Paths set up by another user (or as only root may, marked root): the
# setting, the path and what start must say. Each leaves a root file,
# PRECIOUS, that nothing may write or remove.
def paths_set_up(case, tmp_path, shared):
    precious = tmp_path / "passwd"
    precious.write_text(PRECIOUS)
    run = tmp_path / "run"
    run.mkdir()
    if case == "log a device node (root)":
        os.mknod(run / "relay.log", 0o666 | 0o020000, os.makedev(1, 3))
        return {"LOGFILE": run / "relay.log"}, precious, "neither a regular file, a terminal"
    if case == "log a FIFO no one reads":
        os.mkfifo(run / "relay.log")
        return {"LOGFILE": run / "relay.log"}, precious, "a FIFO that no process reads"
    # Refused for where they are, whoever made them (test_run_dir.py).
    if case == "pid file made first by another":
        path = in_sticky(shared, "relay.pid")
        return {"PIDFILE": path}, precious, f"{shared} may be written by other users"
    if case == "log made first by another":
        path = in_sticky(shared, "relay.log")
        return {"LOGFILE": path}, precious, f"{shared} may be written by other users"
    if case == "run directory another's link to a root directory":
        (run / "relay.pid").write_text(PRECIOUS)
        as_nobody(["ln", "-s", str(run), str(shared / "run")])
        return ({"PIDFILE": shared / "run/relay.pid"}, run / "relay.pid",
                f"{shared}/run belongs to uid 65534, in a directory others may write")
    if case in ("log directory others may write", "log directory its group may write"):
        return ({"LOGFILE": open_directory(tmp_path, case) / "relay.log"}, precious,
                "may be written by other users")
    if case == "LOGFILE.1 a directory":
        (run / "relay.log.1").mkdir()
        return {"LOGFILE": run / "relay.log"}, precious, "cannot rotate the log to"
    raise AssertionError(case)


REFUSED_PATHS = ["log a device node (root)", "log a FIFO no one reads",
                 "pid file made first by another", "log made first by another",
                 "run directory another's link to a root directory",
                 "log directory others may write", "log directory its group may write",
                 "LOGFILE.1 a directory"]


@pytest.mark.parametrize("case", REFUSED_PATHS)
def test_paths_another_user_could_have_set_up_are_refused(busybox_init, tmp_path, shared_dir,
                                                          case):
    settings, precious, said = paths_set_up(case, tmp_path, shared_dir)
    script = busybox_init(**settings)
    result = script("start")
    assert result.returncode == 1 and said in result.stderr, result
    assert script.ours() == []
    assert script("stop").returncode in (0, 1)
    assert precious.read_text() == PRECIOUS


def test_log_by_another_name_of_the_pid_file_is_refused(busybox_init, tmp_path):
    script = busybox_init(PIDFILE=tmp_path / "run/relay.pid", LOGFILE=f"{tmp_path}/run//relay.pid")
    result = script("start")
    assert (result.returncode, result.stderr) == (
        6, "usb-signal-relay: LOGFILE must differ from PIDFILE\n"), result
    assert script.ours() == []


def test_the_relay_has_no_terminal_even_in_the_foreground(busybox_init, device):
    """run from a root shell at a terminal, the relay as nobody: what it
    starts cannot open /dev/tty, and so cannot type into it (TIOCSTI)."""
    relay = relay_for_nobody(device)
    probe = make_program(Path(device.dir) / "bin/tty-probe",
                         "#!/bin/sh\n"
                         "if (: < /dev/tty) 2> /dev/null; then echo 'tty: opened'; "
                         "else echo 'tty: none'; fi\n"
                         f"exec {relay}\n")
    script = busybox_init(DAEMON=probe, USER="nobody")
    supervisor, terminal = pty.fork()
    if supervisor == 0:
        os.execvpe(script.command("run")[0], script.command("run"), script.env)
    try:
        wait_for(lambda: "tty: " in _read(script.log), "the probe's line")
        assert "relay: tty: none" in script.log_lines(), script.log_lines()
    finally:
        script("stop")
        os.waitpid(supervisor, 0)
        os.close(terminal)


def test_a_ctrl_c_at_the_terminal_start_ran_from_reaches_nothing_it_started(busybox_init,
                                                                              device):
    """`start` then a `tail -f` of the log at a root shell, then Ctrl-C:
    the supervisor, the leader of a session of its own, and its relay run
    on."""
    script = busybox_init()
    command = f"{shlex.join(script.command('start'))} && exec sleep 600"
    child, terminal = pty.fork()
    if child == 0:
        os.execvpe("sh", ["sh", "-c", command], script.env)
    try:
        wait_for(lambda: [pid for pid in descendants(os.getpid())
                          if argv_of(pid) == ["sleep", "600"]], "start's return")
        supervisor, relay = script.supervisors()[0], script.pid()
        os.write(terminal, b"\x03")
        assert os.waitpid(child, 0)[1] == signal.SIGINT
        assert_plug_in_relayed(device)
        assert (script.supervisors(), script.pid()) == ([supervisor], relay)
        assert _stat_fields(supervisor)[3] == str(supervisor), "not a session leader"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
        os.close(terminal)


def test_locks_another_user_takes_after_a_crash_keep_nothing_from_running(busybox_init, device):
    """The pid file is readable by all, and so lockable by all: the
    supervisor's locks are elsewhere, on a file only root can open."""
    script = busybox_init(PIDFILE=Path(device.dir) / "run/relay.pid")
    os.chmod(device.dir, 0o711)
    assert script("start").returncode == 0
    os.kill(script.supervisors()[0], signal.SIGKILL)
    script.wait_none_left()
    locker = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys, time\n"
         "f = open(sys.argv[1])\n"
         "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 3, 0)\n"
         "try:\n    open(sys.argv[2])\nexcept PermissionError:\n    print('locked', flush=True)\n"
         "time.sleep(600)\n", str(script.pid_file), str(script.locks)],
        user=NOBODY, group=NOBODY, extra_groups=[], stdout=subprocess.PIPE, text=True,
        cwd="/")
    try:
        assert locker.stdout.readline() == "locked\n"
        started = script("start")
        assert started.returncode == 0 and "started (pid" in started.stdout, started
        assert len(script.relays()) == 1 and script("status").returncode == 0
        assert_plug_in_relayed(device)
        assert_nothing_left(script, script("stop"))
    finally:
        locker.kill()
        locker.wait()


# A defaults file root must not run, made so while the relay runs on the
# pid file it names: whose it is, or how it is broken, what is said, and
# the exit status of start, status, reload and stop. One that is not root's
# alone names a pid file no one knows: stop, reload and status say so and
# act on nothing.
SYNTAX = "cannot be read as settings (a syntax error?)"
UNTRUSTED_DEFAULTS = {
    "another user's": ("chown", "belongs to uid 65534, not root", (6, 4, 1, 1)),
    "writable by others": ("chmod 0666", "it may be written by other users", (6, 4, 1, 1)),
    "writable by its group": ("chmod 0664", "it may be written by other users", (6, 4, 1, 1)),
    "in a directory others may write": ("open directory", "may be written by other users",
                                        (6, 4, 1, 1)),
    "in a directory its group may write": ("group directory", "may be written by other users",
                                           (6, 4, 1, 1)),
    "a syntax error after a command": ("syntax", SYNTAX, (6, 0, 0, 0)),
}


@pytest.mark.parametrize("case", UNTRUSTED_DEFAULTS)
def test_a_defaults_file_root_must_not_run_is_not_run(busybox_init, tmp_path, case):
    how, said, statuses = UNTRUSTED_DEFAULTS[case]
    script = busybox_init()
    assert script("start").returncode == 0
    relay = script.pid()
    marker = tmp_path / "ran"
    if how.endswith("directory"):
        script.defaults = open_directory(tmp_path, how) / "defaults"
        script.env["USB_SIGNAL_RELAY_DEFAULTS"] = str(script.defaults)
    script.write_settings(extra=f"touch {marker}\n" + ('BROKEN="\n' if how == "syntax" else ""))
    if how == "chown":
        os.chown(script.defaults, NOBODY, NOBODY)
    elif how.startswith("chmod"):
        script.defaults.chmod(int(how.split()[1], 8))
    fix = ("make it and its directory root's, writable by no one else (a directory above may "
           "be sticky, as /tmp is, where the entry on the way is root's), then {} again\n")
    for action, status in zip(("start", "status", "reload", "stop"), statuses):
        result = script(action)
        assert said in result.stderr and result.returncode == status, (action, result)
        if status in (1, 4):
            assert result.stderr.endswith(f"the pid file of {script.defaults} is not known; " +
                                          fix.format("ask" if action == "status" else action))
    assert not marker.exists()
    assert script.relays() == ([] if how == "syntax" else [relay])
    if how == "chown":
        os.chown(script.defaults, 0, 0)
    script.defaults.chmod(0o644)
    script.defaults.parent.chmod(0o755)
    script.write_settings()
    assert script("stop").returncode == 0 and script.ours() == []


def standard_descriptors(pid):
    return [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in range(3)]


def read_to_the_end(fd):
    """What the pipe's reader gets until no writer is left."""
    said = b""
    while select.select([fd], [], [], AT_ONCE)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            return said
        said += chunk
    raise AssertionError(f"a writer holds the caller's pipe still, after {said!r}")


def start_handed_pipes(script):
    """As `ssh host /etc/init.d/usb-signal-relay start` runs it: 0, 1 and 2
    pipes. Once start has returned, none of ours holds them."""
    (stdin, feed), (said, output) = os.pipe(), os.pipe()
    try:
        started = subprocess.run(script.command("start"), env=script.env, stdin=stdin,
                                 stdout=output, stderr=output, timeout=60)
        os.close(stdin)
        os.close(output)
        with pytest.raises(BrokenPipeError):  # no reader left
            os.write(feed, b"x")
        assert b"started (pid" in read_to_the_end(said)
    finally:
        for fd in (stdin, feed, said, output):
            with contextlib.suppress(OSError):
                os.close(fd)
    return started


# Standard descriptors the caller closed (a pipe the supervisor makes must
# not land there: it would be overwritten when the caller is let go), or
# handed as pipes (which must not stay held).
@pytest.mark.parametrize("handed", ["<&-", ">&- 2>&-", "<&- >&- 2>&-", "pipes"])
def test_standard_descriptors_the_caller_closed_or_handed_reach_nothing_it_starts(
        busybox_init, device, handed):
    """The supervisor's 0, 1 and 2 are /dev/null; a relay's 0 too, its 1 and
    2 pipes the supervisor reads, at start and at a respawn."""
    script = busybox_init()
    if handed == "pipes":
        started = start_handed_pipes(script)
    else:
        started = subprocess.run(["sh", "-c", f'exec "$@" {handed}', "closed",
                                  *script.command("start")], env=script.env, timeout=60)
    assert started.returncode == 0
    supervisor = script.supervisors()[0]
    assert standard_descriptors(supervisor) == ["/dev/null"] * 3

    def assert_ends_of(relay):
        ends = standard_descriptors(relay)
        read = [os.readlink(f"/proc/{supervisor}/fd/{fd}")
                for fd in os.listdir(f"/proc/{supervisor}/fd")]
        assert ends[0] == "/dev/null" and all(end.startswith("pipe:") and end in read
                                              for end in ends[1:]), ends
    relay = wait_for(script.relays, "a relay")[0]
    assert_ends_of(relay)
    os.kill(relay, signal.SIGKILL)
    assert_ends_of(wait_for(lambda: [pid for pid in script.relays() if pid != relay],
                            "a restarted relay")[0])
    assert_plug_in_relayed(device)
    assert_nothing_left(script, script("stop"))


def test_a_line_without_an_end_is_cut_and_the_log_keeps_its_bound(busybox_init, device,
                                                                  tmp_path):
    endless = make_program(tmp_path / "endless",
                           "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' x\necho\n"
                           f"exec {RELAY}\n")
    script = busybox_init(DAEMON=endless, LOG_MAX_SIZE=65536)
    assert script("start").returncode == 0
    assert_plug_in_relayed(device)
    wait_for(lambda: "UsbSignal usbPlugIn" in _read(script.log), "the event's line")
    # Its first bytes and a mark, 512 with the line's end; the rest of the
    # 2 MB goes, and the log is not even rotated.
    assert not script.kept.exists(), "rotated: more of the line was written"
    written = [line for line in script.log_lines() if not re.match(DATED, line)]
    assert written == ["relay: " + "x" * 493 + " [line cut]", "UsbSignal usbPlugIn"], (
        len(written), script.log.stat().st_size)
    assert_nothing_left(script, script("stop"))


def test_a_rotation_refused_later_keeps_the_bound_and_counts_the_lines(busybox_init, device):
    """LOGFILE.1 made a directory while the relay runs: the lines past the
    bound are counted, and the count written once it rotates again."""
    script = busybox_init(LOG_MAX_SIZE=300)
    assert script("start").returncode == 0
    device.wait_armed()
    script.kept.mkdir()
    device.raise_events("plug", "unplug", count=20)
    device.wait_app_signals(40)
    time.sleep(0.5)
    assert script.log.stat().st_size <= 300 + 512
    script.kept.rmdir()
    device.raise_events("configure")
    wait_for(lambda: "UsbSignal usbConfigured" in script.log_lines(), "the line after")
    lost = [line for line in script.log_lines() if "lost" in line]
    assert len(lost) == 1 and re.match(DATED + r"\d+ lines of the log were lost: it could not be "
                                       rf"rotated to {script.kept}$", lost[0]), lost
    assert_nothing_left(script, script("stop"))


def test_variables_the_shell_cannot_name_reach_nothing_it_starts(busybox_init, device):
    """The supervisor called by hand (the shells of the init script drop
    them): a bash as /bin/sh would import the second as a function killall.
    None reaches the relay or the shells it starts; a name a shell can
    use does."""
    script = busybox_init()
    unnamable = {"A-B": "1", "BASH_FUNC_killall%%": "() { touch /tmp/x; }", "1X": "1"}
    assert script.direct("start", env={**unnamable, "NAMED_1": "kept"}).returncode == 0
    device.wait_armed()
    relay = script.pid()
    started = [pid for pid in descendants(relay) if argv_of(pid)[:1] == ["sh"]]
    assert len(started) == 4, [argv_of(pid) for pid in descendants(relay)]  # a shell an event
    for pid in [relay, *started]:
        environment = environment_of(pid)
        assert environment.get("NAMED_1") == "kept", (pid, environment)
        kept = set(unnamable) & set(environment)
        assert not kept, f"pid {pid} ({argv_of(pid)[0]}) was handed {kept}"
    assert_nothing_left(script, script("stop"))


def umask_of(pid):
    return re.search(r"Umask:\s*(\d+)", _read(f"/proc/{pid}/status")).group(1)


def test_what_the_caller_leaves_reaches_nothing_it_starts(busybox_init, device, tmp_path):
    """umask 000, a file size limit, a working directory removed later."""
    import resource
    script = busybox_init(LOG_MAX_SIZE=100000)
    directory = tmp_path / "gone"
    directory.mkdir()

    def as_a_careless_caller():
        os.umask(0)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1500, 1500))
    foreground = subprocess.Popen(script.command("run"), env=script.env, cwd=directory,
                                  preexec_fn=as_a_careless_caller, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    try:
        relay = wait_for(lambda: script.relays() and script.relays()[0], "the relay")
        directory.rmdir()
        assert umask_of(relay) == umask_of(foreground.pid) == "0022"
        assert os.readlink(f"/proc/{relay}/cwd") == "/"
        device.wait_armed()
        device.raise_events("plug", count=100)  # the log passes 1500 bytes
        device.wait_app_signals(100)
        assert foreground.poll() is None and script("status").returncode == 0
        assert script("stop").returncode == 0 and foreground.wait(timeout=60) == 0
    finally:
        foreground.kill()
        foreground.wait()
