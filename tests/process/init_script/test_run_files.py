"""The run files: what a cut or a hand left at the pid file's and the log's
paths, a run directory that cannot be written, and another user's name."""
import fcntl
import os
import re
import signal
import stat
import subprocess
import threading
import time
from collections import Counter

import pytest

from conftest import _read, live_processes_named, wait_for
from .boot import in_boot
from .test_truth import with_probe
from .harness import (AT_ONCE, LONG_STOP, V, needs_root, assert_said, assert_nothing_left, fill,
                      small_disk)


@needs_root
@pytest.mark.parametrize("left", ["the new start's own pid", "a live program's pid", "garbage",
                                  "empty", "an older version's pid file",
                                  "an older version's lock"])
def test_files_a_power_cut_left_are_no_obstacle(init, boots, left):
    """Whatever a power cut left in the run directory, the first start of
    the next boot runs the relay at once: the lock died with its holder."""
    script = init()
    script.pid_file.parent.mkdir(parents=True)
    boot = boots()
    other = boot.place_decoy(300)
    contents = {"the new start's own pid": "400\nrestarts=0\nstop-timeout=10\n",
                "a live program's pid": f"{in_boot(other)}\nrelay={in_boot(other)}\n"
                                        "restarts=3\nstop-timeout=10\nstopping\n",
                "garbage": "\x00\xff what\n", "empty": "",
                "an older version's pid file": f"{in_boot(other)}\nrestarts 3\nstopping\n"}
    if left in contents:
        script.pid_file.write_text(contents[left])
    else:
        script.pid_file.with_name(script.pid_file.name + ".lock").symlink_to("99999 1 1")
    # The start's shell is the next process of the boot: at pid 400.
    boot.run("sh", "-c", "echo 399 > /proc/sys/kernel/ns_last_pid")
    result, seconds = script.timed("start", boot=boot)
    assert result.returncode == 0 and seconds < AT_ONCE, result
    assert len(script.relays()) == 1
    assert script("stop", boot=boot).returncode == 0
    assert other in boot.decoys()


@needs_root
@pytest.mark.parametrize("trouble", ["read-only", "full"])
def test_run_directory_that_cannot_be_written_fails_start_at_once(init, tmp_path, trouble):
    with small_disk(tmp_path / "run") as run:
        if trouble == "read-only":
            subprocess.run(["mount", "-o", "remount,ro", str(run)], check=True)
        else:
            fill(run / "filler", b"x" * 4096)
        script = init(PIDFILE=run / "usb-signal-relay.pid", STOP_TIMEOUT=LONG_STOP)
        # The old log lies on another file system: removing it makes no room.
        kept = script.kept
        kept.parent.mkdir(parents=True)
        kept.write_text("an old line\n")
        result, seconds = script.timed("start")
        assert seconds < AT_ONCE
        # The lock file beside the pid file is the first written.
        assert result.returncode == 1 and f"{run}/usb-signal-relay.pid" in result.stderr, result
        assert script.ours() == [] and kept.read_text() == "an old line\n"



# What the supervisor runs as root is given paths by its caller: it writes,
# truncates and removes only the regular files at them.
LINKED_OR_SPECIAL = {
    "pid file a link": ("PIDFILE", "link", "cannot open the pid file {path}: a symbolic link"),
    "log a link": ("LOGFILE", "link", "cannot write the log file {path}: a symbolic link"),
    "pid file a FIFO": ("PIDFILE", "fifo", "cannot open the pid file {path}: not a regular"),
    "pid file a directory": ("PIDFILE", "directory", "cannot open the pid file {path}: Is a"),
}


@pytest.mark.parametrize("case", LINKED_OR_SPECIAL)
def test_a_link_or_a_fifo_at_a_path_is_never_written_or_removed(init, tmp_path, case):
    setting, kind, said = LINKED_OR_SPECIAL[case]
    path, target = tmp_path / "named", tmp_path / "passwd"
    target.write_text("root:x:0:0::/root:/bin/sh\n")
    if kind == "link":
        path.symlink_to(target)
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    script = init(**{setting: path})
    for action, status in (("start", 1), ("stop", 0 if setting == "LOGFILE" else 1)):
        result = script(action)
        assert result.returncode == status, result
    assert said.format(path=path) in script("start").stderr
    assert target.read_text() == "root:x:0:0::/root:/bin/sh\n"
    kept = {"link": stat.S_ISLNK, "fifo": stat.S_ISFIFO, "directory": stat.S_ISDIR}[kind]
    assert kept(path.lstat().st_mode)
    assert script.ours() == []


def test_a_stop_killed_after_its_mark_leaves_no_stopping_behind(busybox_init, device):
    """The pid file says "stopping" only while a stop or the supervisor
    stops it: the mark of a stop killed before it signalled holds nothing."""
    script = busybox_init(STOP_TIMEOUT=LONG_STOP)
    assert script("start").returncode == 0
    relay = script.pid()
    script.pid_file.write_text(script.pid_file.read_text() + "stopping\n")
    assert_said(script("status"),
                rf"usb-signal-relay is running \(pid {relay}, supervised, restarted 0 times, version {V}\)")
    result, seconds = script.timed("start")
    assert seconds < AT_ONCE
    assert_said(result, rf"usb-signal-relay is already running \(pid {relay}\)")


def test_every_pid_file_written_while_a_stop_is_at_work_says_stopping(busybox_init, device):
    """A stop at work whose signal has yet to come (its mark, the lock
    file's third byte, held here): the relay killed and respawned meanwhile,
    the new pid file's last line is "stopping", as status says; once the
    mark goes, neither says it."""
    script = busybox_init()
    assert script("start").returncode == 0
    relay = script.pid()
    with open(script.locks, "rb") as locks:
        fcntl.lockf(locks, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 2)
        os.kill(relay, signal.SIGKILL)
        wait_for(lambda: script.pid() not in (0, relay), "the respawned relay")
        written = script.pid_file.read_text()
        assert written.splitlines()[-1] == "stopping", written
        status = script("status")
        assert status.stdout.startswith("usb-signal-relay is stopping"), status
    wait_for(lambda: "stopping" not in _read(script.pid_file).splitlines(), "the mark gone")
    assert_said(script("status"), rf"usb-signal-relay is running \(pid {script.pid()}, "
                rf"supervised, restarted 1 time, version {V}\)")


WHOLE_PID_FILE = re.compile(r"\d+\n(relay=\d+\n)?restarts=\d+\nstop-timeout=\d+\n(stopping\n)?")


def test_the_pid_file_is_whole_whenever_it_is_read_while_it_is_replaced(busybox_init):
    """Read every millisecond while a respawn replaces it twice, each write
    held 300 ms: every read finds it, whole, the old text or the new."""
    script = busybox_init()
    with_probe(script, "DELAY_PROBE=write:300")
    assert script("start").returncode == 0
    relay = script.pid()
    texts, reading = [], threading.Event()

    def read_on():
        while not reading.is_set():
            try:
                texts.append(script.pid_file.read_text())
            except FileNotFoundError:
                texts.append(None)
            time.sleep(0.001)
    reader = threading.Thread(target=read_on)
    reader.start()
    try:
        os.kill(relay, signal.SIGKILL)
        wait_for(lambda: texts and texts[-1] and "\nrelay=" in texts[-1] and
                 f"\nrelay={relay}\n" not in texts[-1], "the new relay's pid file")
    finally:
        reading.set()
        reader.join()
    broken = [text for text in texts if text is None or not WHOLE_PID_FILE.fullmatch(text)]
    assert broken == [], (len(texts), Counter(broken).most_common(3))
    assert len(set(texts)) >= 3, set(texts)  # the old text, the relay's end, the new relay


def test_a_pid_file_removed_while_it_runs_lets_no_second_relay_start(busybox_init, device):
    """As a stop beside a start can unlink the file the new supervisor has
    just locked: the supervisor is still the one instance, found and
    stopped by its name, which only the kernel holds."""
    script = busybox_init()
    assert script("start").returncode == 0
    supervisor = script.supervisors()[0]
    device.wait_armed()
    script.pid_file.unlink()
    assert_said(script("start"),
                rf"usb-signal-relay is already running \(supervisor pid {supervisor}\)")
    assert_said(script("status"), rf"usb-signal-relay is running \(supervisor pid {supervisor}, "
                rf"without its pid file {script.pid_file}\)")
    assert len(script.supervisors()) == 1 and len(script.relays()) == 1
    assert len(live_processes_named("vorp-wait-event")) == 4
    assert_nothing_left(script, script("stop"))
    assert_said(script("status"), "usb-signal-relay is not running", 3)
