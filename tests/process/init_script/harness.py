"""The init script installed and driven as on the device, boots played as
PID namespaces, small disks, and the helpers the topics share."""
import contextlib
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (PUBLISHER, RELAY, SIM_BIN, SYSTEM_PATH, _live_pids, _parent_map, _read,
                      _stat_fields, argv_of, live_processes_named, wait_for)

HOST_BUILD = os.path.dirname(RELAY)
NAMES = ("usb-signal-relay", "usb-signal-supervise", "vorp-wait-event")
# "At once": an action that waits out no timeout takes milliseconds here,
# seconds on a loaded machine; every timeout it could wait out instead (a
# start for a relay that never shows, STOP_TIMEOUT) is set well above it.
AT_ONCE = 4.0
LONG_STOP = 30
DATED = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d usb-signal-relay: "
# The release's version as the build took it from CMake's project line, and
# as a pattern.
VERSION = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$",
                    Path(HOST_BUILD, "CMakeCache.txt").read_text(), re.M)[1]
V = re.escape(VERSION)

# Tests of many rounds: a ctest of their own, beside the rest.
many_rounds = pytest.mark.rounds
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="boots and mounts need root")


def without_forks(pids):
    """The pids but their children: a fork that has yet to run a program
    keeps its parent's command line (a relay's watchers at start, the
    supervisor's warden)."""
    parents = _parent_map()
    return [pid for pid in pids if pid in parents and parents[pid] not in pids]


class InitScript:
    """The installed init script, its settings in a defaults file of the
    test's own (USB_SIGNAL_RELAY_DEFAULTS)."""

    def __init__(self, device, root, state, shell, path, **settings):
        self.device = device
        self.shell = shell
        self.script = str(root / "etc/init.d/usb-signal-relay")
        self.supervisor = str(root / "usr/sbin/usb-signal-supervise")
        self.daemon = str(root / "usr/sbin/usb-signal-relay")
        self.defaults = state / "defaults"
        self.settings = dict(DAEMON=self.daemon, LOGFILE=state / "log/usb-signal-relay.log",
                             PIDFILE=state / "run/usb-signal-relay.pid", PATH=path,
                             STOP_TIMEOUT=3)
        self.settings.update(settings)
        self.log, self.pid_file = Path(self.settings["LOGFILE"]), Path(self.settings["PIDFILE"])
        # The log rotated away: LOGFILE.1; and the supervisor's locks.
        self.kept = self.log.with_name(self.log.name + ".1")
        self.locks = self.pid_file.with_name(self.pid_file.name + ".locks")
        self.sim_dir = device.env["USB_SIM_DIR"]
        self.write_settings()
        self.env = dict(device.env, USB_SIGNAL_RELAY_DEFAULTS=str(self.defaults))

    def write_settings(self, extra=""):
        """The settings, and what the stand-ins need exported, as a device's
        defaults file exports what the platform's tools need."""
        self.defaults.write_text("".join(f"{key}={value}\n" for key, value in
                                         self.settings.items()) +
                                 f"export USB_SIM_DIR={self.sim_dir}\n" + extra)

    def command(self, action, boot=None):
        return [*(boot.enter if boot else []), *self.shell, self.script, action]

    def __call__(self, action, timeout=120, boot=None, **options):
        return subprocess.run(self.command(action, boot), env=self.env, capture_output=True,
                              text=True, timeout=timeout, **options)

    def direct(self, action, env=None, prefix=(), **options):
        """The supervisor called by hand, with the settings as arguments and
        the caller's environment (env: more of it) as it is; after prefix,
        a command that runs it."""
        settings = [f"{key}={value}" for key, value in self.settings.items() if key != "PATH"]
        return subprocess.run([*prefix, self.supervisor, action, *settings], capture_output=True,
                              text=True, timeout=120, **options,
                              env=dict(self.env, PATH=str(self.settings["PATH"]),
                                       USB_SIM_DIR=self.sim_dir, **(env or {})))

    def timed(self, action, **options):
        began = time.monotonic()
        result = self(action, **options)
        return result, time.monotonic() - began

    def in_background(self, action="start", boot=None, **options):
        """Its output goes nowhere, unless options say where."""
        options = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, **options}
        return subprocess.Popen(self.command(action, boot), env=self.env, **options)

    def pid_lines(self):
        """The pid file's lines: the supervisor's pid, then NAME=VALUE."""
        return self.pid_file.read_text().splitlines()

    def pid(self):
        """The relay's pid, as the pid file gives it; 0 between two relays."""
        return next((int(line[len("relay="):]) for line in self.pid_lines()
                     if line.startswith("relay=")), 0)

    def relays(self):
        return without_forks([pid for pid, argv in live_processes_named("usb-signal-relay")
                              if argv[0] in (self.daemon, RELAY)])

    def supervisors(self):
        """Supervisors of this script's pid file, in the background or the
        foreground; their wardens are their forks."""
        return without_forks([pid for pid, argv in live_processes_named("usb-signal-supervise")
                              if argv[1:2] in (["start"], ["run"]) and
                              f"PIDFILE={self.pid_file}" in argv])

    def supervisor_and_warden(self):
        supervisor, relay = self.supervisors()[0], self.pid()
        parents = _parent_map()
        wardens = [pid for pid in _live_pids() if parents.get(pid) == supervisor and pid != relay]
        assert len(wardens) == 1, wardens
        return supervisor, wardens[0]

    def ours(self):
        """Every process of the script's, the supervisor's or the relay's."""
        found = []
        for pid in _live_pids():
            argv = argv_of(pid)
            text = " ".join(argv)
            if (argv[:1] in ([self.daemon], [RELAY]) or f"PIDFILE={self.pid_file}" in argv or
                    f"vorp-wait-event -s 0 {PUBLISHER}" in text or
                    (argv[:1] in (["killall"], ["sh"]) and "PagoraApp" in text)):
                found.append((pid, argv))
        return found

    def wait_none_left(self):
        """Until no process of ours runs; what runs on, and where it waits,
        when one does."""
        try:
            wait_for(lambda: not self.ours(), "nothing of ours left")
        except AssertionError as timeout:
            left = [(pid, _stat_fields(pid)[:1], _read(f"/proc/{pid}/wchan"), argv)
                    for pid, argv in self.ours()]
            raise AssertionError(f"{timeout}: {left}") from None

    def log_lines(self):
        """The log's lines; none while a rotation has moved it away."""
        return _read(self.log).splitlines()

    def relayed(self, log=None):
        return [line for line in (log or self.log_lines()) if line.startswith("UsbSignal ")]

    def with_fork_probe(self, setting):
        """The supervisor's forks, counted from when it leaves its caller:
        the first runs the relay, the second its warden."""
        probes = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])
        self.write_settings(extra=f"export LD_PRELOAD={probes}/libfork_probe.so "
                                  f"FORK_PROBE={setting}\n")


# The shells the script runs under, and their PATH: BusyBox's has nothing
# but BusyBox applets and the stand-ins, as on the device; the device's own
# BusyBox of 2006 too (1.1.3's killall cannot send a signal by number, so
# its applets come with 1.2.1's killall, as the manual tells).
ERA_BUSYBOX = os.path.join(os.environ.get("BUSYBOX_ERA", ""), "{}/bin/busybox")
ERA_VERSIONS = ("1.1.3", "1.2.1")
SHELLS = {
    "dash": (["/bin/sh"], lambda bins: f"{SIM_BIN}:{SYSTEM_PATH}"),
    "busybox": (["busybox", "sh"], lambda bins: f"{bins['busybox']}:{SIM_BIN}"),
    "posh": (["posh"], lambda bins: f"{bins['posh']}:{SIM_BIN}:{SYSTEM_PATH}"),
    **{f"busybox-{version}": ([ERA_BUSYBOX.format(version), "sh"],
                              lambda bins, version=version: f"{bins[version]}:{SIM_BIN}")
       for version in ERA_VERSIONS},
}


def end_everything_of(scripts):
    """Whatever a test left running, however it failed. A relay that died
    without its warden leaves shells that start their wait tool when they
    run next, maybe after a first look: killed until none is left."""
    for script in scripts:
        script("stop")

    def none_left():
        left = {pid for pid, _ in live_processes_named(*NAMES)}
        left.update(pid for script in scripts for pid, _ in script.ours())
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return not left
    wait_for(none_left, "nothing a test left running")
    # Whatever still carries this device's directory in its environment was
    # started for this test, whatever its name or command line says (one in
    # the middle of an exec, say): the next test's application would get its
    # signals. Killed, and told, since the sweep above missed it.
    stray = []

    def none_of_the_device_left():
        found = [pid for pid in _live_pids() if pid not in apps and pid != os.getpid() and
                 any(f"USB_SIM_DIR={script.sim_dir}".encode() in _environ(pid)
                     for script in scripts)]
        for pid in found:
            stray.append((pid, argv_of(pid), _stat_fields(pid)[:1]))
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return not found
    apps = {script.device.app.pid for script in scripts if script.device.app}
    wait_for(none_of_the_device_left, "nothing of the device's left running")
    assert not stray, f"left running past the sweep of our programs: {stray}"


def _environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as file:
            return file.read()
    except OSError:
        return b""


def assert_said(result, stdout, status=0):
    """The action's status, its standard output (a pattern), and nothing on
    standard error."""
    assert (result.returncode, result.stderr) == (status, ""), result
    assert re.fullmatch(stdout, result.stdout.rstrip("\n")), result


def assert_nothing_left(script, result):
    assert result.returncode == 0, result
    assert script.ours() == [], result


def assert_plug_in_relayed(device):
    """Once the waiters are armed, a plug-in reaches the application."""
    device.wait_armed()
    device.raise_events("plug")
    got = device.wait_app_signals(1)
    assert got == [(44, "usbPlugIn")], f"one plug-in raised, the application got {got}"


FLOCK = "hhqqixxxx"  # struct flock on a 64-bit machine


def lock_holder(path, byte):
    """The pid that holds a lock on that byte of the file, as the kernel
    says; 0 for none."""
    with open(path, "rb") as locks:
        probe = struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0)
        kind, _, _, _, pid = struct.unpack(FLOCK, fcntl.fcntl(locks, fcntl.F_GETLK, probe))
    return pid if kind != fcntl.F_UNLCK else 0


def make_program(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def environment_of(pid):
    return dict(entry.split("=", 1) for entry in _read(f"/proc/{pid}/environ").split("\0")
                if "=" in entry)


def ids_of(pid):
    """Real, effective, saved and file-system uids and gids, and the groups;
    None for a process that has ended."""
    fields = dict(line.split(":", 1) for line in _read(f"/proc/{pid}/status").splitlines())
    return (set(fields["Uid"].split()), set(fields["Gid"].split()),
            set(fields["Groups"].split())) if "Uid" in fields else None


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
    """A tmpfs of its own at directory, root's alone as a run directory must
    be, for as long as the test needs it."""
    directory.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                    str(directory)], check=True)
    try:
        yield directory
    finally:
        end_everything_of([])
        subprocess.run(["umount", "-l", str(directory)], check=True)


# The intruder: another local user of the device.
NOBODY = 65534


def as_nobody(command, **options):
    return subprocess.run(command, user=NOBODY, group=NOBODY, extra_groups=[], check=True,
                          **options)


def relay_for_nobody(device):
    """A copy of the relay the user nobody can reach, wherever the checkout
    lies."""
    programs = Path(device.dir) / "bin"
    programs.mkdir(exist_ok=True)
    os.chmod(programs, 0o755)
    os.chmod(device.dir, 0o711)
    return shutil.copy(RELAY, programs)


def kill_relay_and_wait(script, seconds):
    """Kills the relay and lets its supervisor's respawn run for seconds."""
    os.kill(script.pid(), signal.SIGKILL)
    time.sleep(seconds)
