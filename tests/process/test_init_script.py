"""The installed init script, in a temporary root, under dash and under
BusyBox sh with a PATH of BusyBox applets only (plus the stand-ins)."""
import contextlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import (RELAY, RUNNER, SIM_BIN, SYSTEM_PATH, _live_pids, _parent_map, _read,
                      _stat_fields, argv_of, descendants, live_processes_named, wait_for)

pytestmark = pytest.mark.skipif(bool(RUNNER), reason="runs the host build")

HOST_BUILD = os.path.dirname(RELAY)
NAMES = ("usb-signal-relay", "vorp-wait-event")
# "At once", against a script that would wait out a timeout: the tests set
# the timeouts far above this bound, and the bound is far above what the
# script takes on a loaded machine.
AT_ONCE = 30
LONG_TIMEOUTS = {"START_TIMEOUT": 60}  # a lock waits 2 × 10 + 60 s


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The host build installed as on the device: /usr/sbin, /etc."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["cmake", "--install", HOST_BUILD], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    return root


@pytest.fixture(scope="module")
def busybox_bin(tmp_path_factory):
    """A directory of BusyBox applets, as a device's /bin."""
    directory = tmp_path_factory.mktemp("busybox")
    busybox = subprocess.run(["which", "busybox"], capture_output=True, text=True,
                             check=True).stdout.strip()
    for applet in subprocess.run([busybox, "--list"], capture_output=True, text=True,
                                 check=True).stdout.split():
        (directory / applet).symlink_to(busybox)
    return directory


def without_forks(pids):
    """The pids but their children: a fork that has yet to run a program
    keeps its parent's command line (a relay's watchers' four at start, a
    supervisor's subshells), and on a loaded machine one can be seen."""
    parents = _parent_map()
    return [pid for pid in pids if pid in parents and parents[pid] not in pids]


class InitScript:
    """The installed init script, its settings in a defaults file of the
    test's own (USB_SIGNAL_RELAY_DEFAULTS)."""

    def __init__(self, device, root, state, shell, path, **settings):
        self.shell = shell
        self.script = str(root / "etc/init.d/usb-signal-relay")
        self.daemon = str(root / "usr/sbin/usb-signal-relay")
        self.log = state / "log/usb-signal-relay.log"
        self.pid_file = state / "run/usb-signal-relay.pid"
        self.defaults = state / "defaults"
        self.settings = dict(DAEMON=self.daemon, LOGFILE=self.log, PIDFILE=self.pid_file,
                             PATH=path, STOP_TIMEOUT=3)
        self.settings.update(settings)
        self.log, self.pid_file = Path(self.settings["LOGFILE"]), Path(self.settings["PIDFILE"])
        self.write_settings()
        self.env = dict(device.env, USB_SIGNAL_RELAY_DEFAULTS=str(self.defaults))

    def write_settings(self):
        self.defaults.write_text("".join(f"{key}={value}\n" for key, value in
                                         self.settings.items()))

    def __call__(self, action, timeout=60, boot=None):
        prefix = boot.enter if boot else []
        return subprocess.run([*prefix, *self.shell, self.script, action], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def start_in_background(self, action="start", boot=None):
        prefix = boot.enter if boot else []
        return subprocess.Popen([*prefix, *self.shell, self.script, action], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pid(self):
        return int(self.pid_file.read_text())

    def relays(self):
        return without_forks([pid for pid, argv in live_processes_named("usb-signal-relay")
                              if argv[0] == self.daemon])

    def supervisors(self):
        return without_forks([pid for pid, argv in live_processes_named("sh", "busybox")
                              if "supervise" in argv and self.daemon in argv])

    def ours(self):
        """Every process of the script's or the relay's: supervisors, log
        keepers, launches (a setsid about to run the relay), relays, and the
        relays' shells, wait tools and kill commands."""
        found = []
        for pid in _live_pids():
            argv = argv_of(pid)
            text = " ".join(argv)
            if (self.daemon in argv or "vorp-wait-event" in text or
                    (argv[:1] in (["killall"], ["sh"]) and "PagoraApp" in text)):
                found.append((pid, argv))
        return found

    def log_lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


@pytest.fixture(scope="module")
def posh_bin(tmp_path_factory):
    """posh as the sh that the script runs its supervisor with."""
    directory = tmp_path_factory.mktemp("posh")
    (directory / "sh").symlink_to(shutil.which("posh"))
    return directory


# The shells the script runs under, and their PATH: BusyBox's has nothing
# but BusyBox applets and the stand-ins, as on the device.
SHELLS = {
    "dash": (["/bin/sh"], lambda bins: f"{SIM_BIN}:{SYSTEM_PATH}"),
    "busybox": (["busybox", "sh"], lambda bins: f"{bins['busybox']}:{SIM_BIN}"),
    "posh": (["posh"], lambda bins: f"{bins['posh']}:{SIM_BIN}:{SYSTEM_PATH}"),
}


def end_everything_of(scripts):
    """Whatever a test left running, however it failed."""
    for script in scripts:
        script("stop")
    for pid, argv in live_processes_named(*NAMES, "sh", "busybox", "posh"):
        if argv[0].endswith(NAMES) or "supervise" in argv or "keep-log" in argv:
            os.kill(pid, signal.SIGKILL)


@pytest.fixture(params=SHELLS)
def init(request, device, root, tmp_path, busybox_bin, posh_bin):
    shell, path = SHELLS[request.param]
    path = path({"busybox": busybox_bin, "posh": posh_bin})
    scripts = []

    def make(**settings):
        state = tmp_path / f"state{len(scripts)}"
        state.mkdir()
        script = InitScript(device, root, state, shell, path, **settings)
        scripts.append(script)
        return script
    make.shell = request.param
    device.start_app()
    try:
        yield make
    finally:
        end_everything_of(scripts)


def test_start_relays_every_event_and_stop_leaves_nothing(init, device):
    script = init()
    started = script("start")
    assert started.returncode == 0 and "started" in started.stdout, started
    pid = script.pid()
    again = script("start")
    assert (again.returncode, script.pid()) == (0, pid) and "already running" in again.stdout
    status = script("status")
    assert status.returncode == 0 and f"running (pid {pid}" in status.stdout, status.stdout
    assert "restarted 0 times" in status.stdout

    device.raise_events("plug", "configure", "unconfigure", "unplug")
    device.wait_app_signals(4)
    wait_for(lambda: len([line for line in script.log_lines() if "UsbSignal" in line]) == 4,
             "four lines in the log")

    stopped = script("stop")
    assert stopped.returncode == 0, stopped
    assert script.relays() == [] and script.supervisors() == []
    assert live_processes_named(*NAMES) == []
    assert not script.pid_file.exists()
    assert script("status").returncode == 3
    assert script("stop").returncode == 0
    time.sleep(1)
    assert sorted(device.app_signals()) == [(41, "usbConfigured"), (42, "usbUnconfigured"),
                                            (43, "usbPlugOut"), (44, "usbPlugIn")]
    dated = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d usb-signal-relay: "
    assert re.match(dated + "starting$", script.log_lines()[0])
    assert re.match(dated + "stopped$", script.log_lines()[-1])

    for action in ("restart", "force-reload"):
        assert script(action).returncode == 0
        assert len(script.relays()) == 1 and script.pid() != pid
        pid = script.pid()


def test_relay_that_dies_is_restarted_without_its_old_waiters(init, device):
    script = init()
    assert script("start").returncode == 0
    device.wait_armed()
    old = script.pid()
    os.kill(old, signal.SIGKILL)
    new = wait_for(lambda: [pid for pid in script.relays() if pid != old], "another relay")[0]
    device.wait_armed()
    # Four waiters, all the new relay's: the old ones are gone.
    assert len(live_processes_named("vorp-wait-event")) == 4
    device.raise_events("plug")
    device.wait_app_signals(1)
    time.sleep(1)
    assert device.app_signals() == [(44, "usbPlugIn")]
    assert script.pid() == new
    assert "restarted 1 times" in script("status").stdout
    # The pause is what the log says (a wall clock would measure the load).
    assert (f"the relay (pid {old}) ended by signal 9 (KILL); restarting in 1 s (restart 1)"
            in script.log.read_text())


def test_without_a_pid_file_there_is_still_one_relay(init, device):
    script = init()
    assert script("start").returncode == 0
    relays = script.relays()
    script.pid_file.unlink()
    assert "already running" in script("start").stdout
    assert script.relays() == relays
    assert script("stop").returncode == 0
    assert live_processes_named(*NAMES) == []


@pytest.mark.parametrize("unwritable", ["PIDFILE", "LOGFILE"])
def test_unwritable_files_fail_at_once_and_start_nothing(init, tmp_path, unwritable):
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    script = init(**{unwritable: not_a_directory / "usb-signal-relay"}, **LONG_TIMEOUTS)
    began = time.monotonic()
    result = script("start")
    assert time.monotonic() - began < AT_ONCE
    assert result.returncode == 1
    assert str(not_a_directory / "usb-signal-relay") in result.stderr
    assert live_processes_named(*NAMES) == []


def test_relay_that_cannot_run_fails_start_in_time_with_whole_second_sleep(init, tmp_path):
    """A sleep that takes whole seconds only (some BusyBox builds)."""
    shims = tmp_path / "shims"
    shims.mkdir()
    sleep = shims / "sleep"
    sleep.write_text('#!/bin/sh\ncase "$1" in *.*) exit 1 ;; esac\nexec /bin/sleep "$@"\n')
    sleep.chmod(0o755)
    dying = tmp_path / "usb-signal-relay"
    dying.write_text("#!/bin/sh\nexit 1\n")
    dying.chmod(0o755)
    script = init(DAEMON=dying, RESPAWN="no")
    script.settings["PATH"] = f"{shims}:{script.settings['PATH']}"
    script.write_settings()
    began = time.monotonic()
    result = script("start")
    assert result.returncode == 1 and "failed to start" in result.stderr
    assert time.monotonic() - began < AT_ONCE  # START_TIMEOUT is 5 s


def test_concurrent_starts_launch_one_relay(init):
    script = init()
    results = [None, None]

    def start(index):
        results[index] = script("start")
    threads = [threading.Thread(target=start, args=(index,)) for index in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [result.returncode for result in results] == [0, 0]
    time.sleep(1)
    assert len(script.relays()) == 1 and len(script.supervisors()) == 1


def test_status_codes(init, tmp_path):
    script = init(RESPAWN="no")
    assert script("status").returncode == 3
    assert script("start").returncode == 0
    assert script("status").returncode == 0
    os.kill(script.pid(), signal.SIGKILL)
    wait_for(lambda: script("status").returncode == 1, "a dead relay with a pid file")
    assert "dead" in script("status").stdout
    stopped = script("stop")
    assert stopped.returncode == 0
    assert live_processes_named(*NAMES) == [], "the dead relay's waiters are ended"
    assert script("bogus").returncode == 2
    missing = init(DAEMON=tmp_path / "nowhere/usb-signal-relay")
    for action in ("start", "stop"):
        result = missing(action)
        assert result.returncode == 5 and "not installed" in result.stderr, result


# What the script runs, besides the shell's builtins.
SCRIPT_TOOLS = ["sh", "setsid", "mkdir", "rmdir", "rm", "mv", "cp", "cat", "ln", "readlink", "tr",
                "head", "wc", "date", "dirname", "kill", "sleep"]


@pytest.mark.parametrize("missing", ["vorp-wait-event", "killall"])
def test_start_warns_of_a_missing_tool_and_still_starts(init, tmp_path, missing):
    script = init()
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in SCRIPT_TOOLS + ["vorp-wait-event", "killall"]:
        if tool != missing:
            (tools / tool).symlink_to(shutil.which(tool, path=script.settings["PATH"]))
    script.settings["PATH"] = tools
    script.write_settings()
    result = script("start")
    assert result.returncode == 0, result
    warnings = [line for line in result.stderr.splitlines() if "warning" in line]
    assert warnings == [f"usb-signal-relay: warning: {missing} is not on PATH ({tools}): "
                        "no event can be relayed"], result.stderr
    assert script("status").returncode == 0


def test_large_log_is_moved_aside_at_start(init):
    script = init(LOG_MAX_SIZE=100)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("old line\n" * 20)
    assert script("start").returncode == 0
    assert script.log.with_name(script.log.name + ".1").read_text() == "old line\n" * 20
    assert Counter("starting" in line for line in script.log_lines())[True] == 1


# ---- a device's life: boots, power cuts, reused pids ------------------------

# Tests of many rounds: a ctest of their own, beside the rest.
many_rounds = pytest.mark.rounds


def device_shell_only(init):
    """Tests of many rounds run under the device's shell only: all three
    shells would triple their minutes for little more."""
    if init.shell != "busybox":
        pytest.skip("rounds run under BusyBox sh, the device's shell")


NAMESPACE_INIT = os.path.join(os.path.dirname(__file__), "namespace_init.py")

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="boots and mounts need root")

# Places a process at an exact pid of the boot it runs in, as a daemon of
# the next boot that happens to get a number of the boot before: the leader
# (at the pid) starts a session, forks a member that keeps its group, and
# exits; the placer reaps it (its pid is free again, the group lives on) or,
# for a zombie leader, never does.
PLACE_DECOY = """
import os, sys, time
target, zombie = int(sys.argv[1]), sys.argv[2] == "zombie"
with open("/proc/sys/kernel/ns_last_pid", "w") as last:
    last.write(str(target - 1))
leader = os.fork()
if leader == 0:
    os.setsid()
    if os.fork() == 0:
        os.execvp("sleep", ["sleep", "99999"])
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

    def __init__(self):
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

    def run(self, *command, **options):
        return subprocess.run([*self.enter, *command], capture_output=True, text=True,
                              timeout=60, **options)

    def place_decoy(self, pid, zombie=False):
        """A decoy group with id pid; returns its member (as the tests see it)."""
        before = set(self.decoys())
        placer = subprocess.Popen([*self.enter, sys.executable, "-c", PLACE_DECOY, str(pid),
                                   "zombie" if zombie else "reaped"], stdout=subprocess.PIPE,
                                  text=True)
        self.placers.append(placer)
        leader = int(placer.stdout.readline())
        assert leader == pid, f"the decoy's leader got pid {leader}, not {pid}"
        return wait_for(lambda: sorted(set(self.decoys()) - before), "the decoy's member")[0]

    def background(self, script, action):
        self.placers.append(script.start_in_background(action, boot=self))

    def decoys(self):
        return sorted(pid for pid in self.processes() if argv_of(pid) == ["sleep", "99999"])

    def cut(self):
        """The power goes: every process of this boot ends at once."""
        os.kill(self.init, signal.SIGKILL)
        self.unshare.wait(timeout=30)
        for placer in self.placers:
            placer.wait(timeout=30)
        wait_for(lambda: not self.processes(), "the boot to end")


@pytest.fixture
def boots():
    made = []

    def boot():
        for earlier in made:
            if earlier.unshare.poll() is None:
                earlier.cut()
        made.append(Boot())
        return made[-1]
    try:
        yield boot
    finally:
        for each in made:
            if each.unshare.poll() is None:
                each.cut()


def boot_pid(script):
    """The pid in the pid file, as the boot that wrote it numbered it."""
    return int(script.pid_file.read_text())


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
    assert len(live_processes_named("vorp-wait-event")) == 4, script.ours()
    before = len(_read(app_log).splitlines())
    device.raise_events("plug")
    wait_for(lambda: len(_read(app_log).splitlines()) > before, "the signal in the boot")
    time.sleep(0.5)
    assert len(_read(app_log).splitlines()) == before + 1, "the event relayed exactly once"


@needs_root
@pytest.mark.parametrize("zombie", [False, True], ids=["double-forked", "zombie-leader"])
@pytest.mark.parametrize("action", ["start", "stop", "restart"])
def test_stale_pid_file_of_another_boot_harms_no_decoy(init, device, boots, zombie, action):
    script = init(**LONG_TIMEOUTS)
    first = boots()
    assert script("start", boot=first).returncode == 0
    stale = boot_pid(script)
    first.cut()
    second = boots()
    decoy = second.place_decoy(stale, zombie=zombie)
    began = time.monotonic()
    result = script(action, boot=second)
    assert result.returncode == 0, result
    if action != "stop":
        assert time.monotonic() - began < AT_ONCE
        assert len(script.relays()) == 1 and script("status", boot=second).returncode == 0
    assert decoy in second.decoys(), "the decoy was signalled"
    assert script("stop", boot=second).returncode == 0
    assert decoy in second.decoys(), "the decoy was signalled"


def test_killed_supervisor_is_replaced_by_start(init, device):
    script = init()
    assert script("start").returncode == 0
    relay = script.pid()
    os.kill(script.supervisors()[0], signal.SIGKILL)
    status = script("status")
    assert status.returncode == 0 and "unsupervised" in status.stdout, status.stdout
    assert script("start").returncode == 0
    wait_for(lambda: len(script.relays()) == 1 and script.pid() != relay and
             script.pid() in script.relays(), "the relay under a new supervisor")
    assert len(script.supervisors()) == 1
    device.wait_armed()
    old = script.pid()
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: [pid for pid in script.relays() if pid != old], "the relay back")
    assert "supervised" in script("status").stdout


@pytest.fixture
def slow_setsid(tmp_path):
    """A setsid that takes 0.3 s before it runs the relay: a respawn caught
    between fork and exec for longer than it naturally is."""
    def install(script):
        shims = tmp_path / "slow"
        shims.mkdir()
        real = shutil.which("setsid", path=script.settings["PATH"])
        (shims / "setsid").write_text(f'#!/bin/sh\nsleep 0.3\nexec {real} "$@"\n')
        (shims / "setsid").chmod(0o755)
        script.settings["PATH"] = f"{shims}:{script.settings['PATH']}"
        script.write_settings()
    return install


def kill_relay_and_wait(script, seconds):
    """Kills the relay and lets its supervisor's respawn run for seconds."""
    os.kill(script.pid(), signal.SIGKILL)
    time.sleep(seconds)


def assert_nothing_left(script, result):
    assert result.returncode == 0, result
    assert script.ours() == [], result


# Moments after the relay is killed: its group ending, the 1 s pause, the
# slow setsid between the supervisor's fork and the relay's exec, the new
# relay starting its watchers.
RESPAWN_MOMENTS = [0.0, 0.05, 0.3, 0.9, 1.05, 1.15, 1.3, 1.45, 1.7]


def test_stop_at_any_moment_of_a_respawn_or_a_start_leaves_nothing(init, slow_setsid):
    device_shell_only(init)
    script = init(STOP_TIMEOUT=3)
    slow_setsid(script)
    for moment in RESPAWN_MOMENTS:
        assert script("start").returncode == 0
        kill_relay_and_wait(script, moment)
        assert_nothing_left(script, script("stop"))
    for moment in (0.0, 0.1, 0.25, 0.4, 0.6):
        starting = script.start_in_background()
        time.sleep(moment)
        stopped = script("stop")
        starting.wait(timeout=60)
        assert_nothing_left(script, script("stop") if script.ours() else stopped)


@needs_root
@pytest.mark.parametrize("lock", ["someone else's live pid", "empty directory", "empty pid file",
                                  "live pid in a directory", "the new start's own pid"])
def test_stale_locks_are_taken_over_at_once(init, boots, lock):
    script = init(**LONG_TIMEOUTS)
    script.pid_file.parent.mkdir(parents=True)
    lock_path = script.pid_file.with_name(script.pid_file.name + ".lock")
    boot = boots()
    other = boot.place_decoy(300)  # an unrelated live program
    in_boot = int(_read(f"/proc/{other}/status").split("NSpid:")[1].split("\n")[0].split()[-1])
    with open("/proc/stat") as proc_stat:
        btime = next(line.split()[1] for line in proc_stat if line.startswith("btime"))
    own = 400
    if lock == "someone else's live pid":
        lock_path.symlink_to(f"{in_boot} {int(_stat_fields(other)[19]) + 1} {btime}")
    elif lock == "the new start's own pid":
        lock_path.symlink_to(f"{own} 1 {btime}")
    else:
        lock_path.mkdir()
        if lock != "empty directory":
            (lock_path / "pid").write_text("" if lock == "empty pid file" else f"{in_boot}\n")
    if lock == "the new start's own pid":
        # The start's shell is the next process of the boot: at that pid.
        boot.run("sh", "-c", f"echo {own - 1} > /proc/sys/kernel/ns_last_pid")
    began = time.monotonic()
    result = script("start", boot=boot)
    assert result.returncode == 0, result
    assert time.monotonic() - began < AT_ONCE
    assert not lock_path.is_symlink() and not lock_path.exists(), "the lock is released"
    assert len(script.relays()) == 1
    assert script("stop", boot=boot).returncode == 0
    assert other in boot.decoys()


def fill(path, chunk):
    """Writes chunk to path until its file system, a small one the test
    mounted, is full."""
    disk = os.statvfs(os.path.dirname(path))
    assert disk.f_blocks * disk.f_frsize <= 1 << 20, f"{path} is not on a small test mount"
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        while os.write(descriptor, chunk) == len(chunk):
            pass
    except OSError:
        pass
    finally:
        os.close(descriptor)


@contextlib.contextmanager
def small_disk(directory, size="64k"):
    """A tmpfs of its own at directory, for as long as the test needs it."""
    directory.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(directory)],
                   check=True)
    try:
        yield directory
    finally:
        end_everything_of([])
        subprocess.run(["umount", "-l", str(directory)], check=True)


@needs_root
@pytest.mark.parametrize("trouble", ["read-only", "full"])
def test_run_directory_that_cannot_be_written_fails_start_at_once(init, tmp_path, trouble):
    with small_disk(tmp_path / "run") as run:
        if trouble == "read-only":
            subprocess.run(["mount", "-o", "remount,ro", str(run)], check=True)
        else:
            fill(run / "filler", b"x" * 4096)
        script = init(PIDFILE=run / "usb-signal-relay.pid", **LONG_TIMEOUTS)
        began = time.monotonic()
        result = script("start")
        assert time.monotonic() - began < AT_ONCE
        assert result.returncode == 1 and str(run) in result.stderr, result
        assert script.ours() == []


@needs_root
def test_stop_works_on_a_run_directory_remounted_read_only(init, tmp_path):
    with small_disk(tmp_path / "run", size="1m") as run:
        script = init(PIDFILE=run / "usb-signal-relay.pid")
        assert script("start").returncode == 0
        subprocess.run(["mount", "-o", "remount,ro", str(run)], check=True)
        assert_nothing_left(script, script("stop"))


@needs_root
def test_a_log_that_filled_the_file_system_does_not_stop_the_next_start(init, tmp_path):
    with small_disk(tmp_path / "disk", size="256k") as disk:
        script = init(PIDFILE=disk / "run/usb-signal-relay.pid",
                      LOGFILE=disk / "log/usb-signal-relay.log", LOG_MAX_SIZE=1000)
        script.log.parent.mkdir()
        fill(script.log, b"UsbSignal usbPlugIn\n" * 200)
        result = script("start")
        assert result.returncode == 0, result
        assert script.pid_file.read_text().strip() == str(script.relays()[0])


def test_log_is_kept_bounded_while_the_relay_runs(init, device):
    script = init(LOG_MAX_SIZE=2000, LOG_CHECK_INTERVAL=1)
    assert script("start").returncode == 0
    device.wait_armed()
    for _ in range(5):
        device.raise_events("plug", "unplug", count=25)  # 50 lines of about 20 bytes
        assert script.log.stat().st_size < 2 * 2000 + 2000, "at most a check's worth above"
    wait_for(lambda: script.log.stat().st_size <= 2000, "the log to be emptied")
    assert "UsbSignal" in script.log.with_name(script.log.name + ".1").read_text()


@pytest.mark.parametrize("launcher_ignores", [signal.SIGTERM], ids=["SIGTERM ignored"])
def test_start_with_sigterm_ignored_still_stops_quickly(init, launcher_ignores):
    script = init(STOP_TIMEOUT=60)
    started = subprocess.run([*script.shell, script.script, "start"], env=script.env,
                             capture_output=True, text=True, timeout=60,
                             preexec_fn=lambda: signal.signal(launcher_ignores, signal.SIG_IGN))
    assert started.returncode == 0, started
    began = time.monotonic()
    assert_nothing_left(script, script("stop"))
    assert time.monotonic() - began < AT_ONCE


@many_rounds
def test_two_starts_over_a_stale_lock_launch_one_supervisor(init):
    device_shell_only(init)
    script = init()
    script.pid_file.parent.mkdir(parents=True)
    lock_path = script.pid_file.with_name(script.pid_file.name + ".lock")
    for round_ in range(20):
        if round_ % 2:
            lock_path.symlink_to("99999 1 1")
        else:
            lock_path.mkdir()
        starts = [script.start_in_background() for _ in range(2)]
        assert [start.wait(timeout=60) for start in starts] == [0, 0], round_
        assert len(script.supervisors()) == 1 and len(script.relays()) == 1, round_
        assert_nothing_left(script, script("stop"))


@many_rounds
@pytest.mark.parametrize("action", ["stop", "restart"])
def test_stop_or_restart_during_a_respawn_with_a_slow_setsid(init, slow_setsid, action):
    device_shell_only(init)
    script = init(STOP_TIMEOUT=3)
    slow_setsid(script)
    assert script("start").returncode == 0
    rounds = random.Random(action)
    for round_ in range(20):
        kill_relay_and_wait(script, rounds.uniform(0, 1.6))
        result = script(action)
        if action == "stop":
            assert_nothing_left(script, result)
            assert script("start").returncode == 0
        else:
            assert result.returncode == 0, (round_, result)
            wait_for(lambda: len(script.relays()) == 1 and script.pid() in script.relays(),
                     "one relay with its pid file")
            assert len(script.supervisors()) == 1, (round_, script.ours())


# Where a power cut may come: during start, in the pause of a respawn,
# during stop, while relaying.
CUT_MOMENTS = ["start", "respawn", "stop", "relaying"]


@many_rounds
@needs_root
def test_power_cuts_at_random_moments(init, device, boots, slow_setsid):
    device_shell_only(init)
    script = init(STOP_TIMEOUT=3)
    slow_setsid(script)
    chance = random.Random(1)
    stale = []
    for cut in range(30):
        boot = boots()
        # Daemons of the new boot that got numbers of the old one.
        decoys = [boot.place_decoy(pid, zombie=n % 2 == 1) for n, pid in enumerate(stale)
                  if pid > 2]
        app_log = start_app_in(boot, device)
        assert script("start", boot=boot).returncode == 0, cut
        assert_one_relay_relaying(script, device, app_log)
        assert all(decoy in boot.decoys() for decoy in decoys), cut
        stale = sorted({boot_pid(script), *(int(word) for word in
                        script.pid_file.with_name(script.pid_file.name + ".supervisor")
                        .read_text().split()[:1])})
        moment = CUT_MOMENTS[cut % len(CUT_MOMENTS)]
        if moment == "start":
            assert script("stop", boot=boot).returncode == 0
            boot.background(script, "start")
        elif moment == "respawn":
            os.kill(script.relays()[0], signal.SIGKILL)
        elif moment == "stop":
            boot.background(script, "stop")
        else:
            device.raise_events("plug", "unplug")
        time.sleep(chance.uniform(0, 1.2))
        boot.cut()
