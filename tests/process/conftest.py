"""Drives the real relay executable, with the real /bin/sh and killall,
against the stand-ins of the device platform."""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from procfs import argv_of, cpu_seconds, descendants  # noqa: E402,F401
from procfs import parent_map as _parent_map, pids as _pids  # noqa: E402,F401
from procfs import read as _read, stat_fields as _stat_fields  # noqa: E402,F401

# Started as a script's background job, the suite inherits SIGINT and
# SIGQUIT ignored, and so would all it starts; the tests play a terminal's
# Ctrl-C and Ctrl-\, so they start from the defaults.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGQUIT, signal.SIG_DFL)

RELAY = os.environ["RELAY"]
# A command that runs the relay, such as an emulator for another CPU.
RUNNER = shlex.split(os.environ.get("RELAY_RUNNER", ""))
if RUNNER:  # found here, whatever PATH a test gives the relay
    RUNNER[0] = shutil.which(RUNNER[0]) or RUNNER[0]
    # qemu-user runs the relay's system() as a fork of its own threaded
    # process; glib's slice allocator in the emulator can be left locked
    # in the child, which then hangs before it execs (docs/device.md).
    # Plain malloc is fork-safe. For the emulator only, not the relay.
    RUNNER += ["-U", "G_SLICE"]
RUNNER_ENV = {"G_SLICE": "always-malloc"} if RUNNER else {}
SIM_BIN = os.environ["SIM_BIN"]
PUBLISHER = os.environ.get("USB_SIGNAL_PUBLISHER", "com.pagora.hal")
# The device's shell as /bin/sh: bound over it in this suite's own mount
# namespace only (the suite runs under unshare, as CMake sets it up).
BUSYBOX_SH = bool(os.environ.get("BIN_SH"))
# BusyBox of 2006 ("1.1.3", "1.2.1"), or of today ("current").
BUSYBOX_VERSION = os.environ.get("BUSYBOX_VERSION", "current") if BUSYBOX_SH else None
if BUSYBOX_SH:
    subprocess.run(["mount", "--bind", os.environ["BIN_SH"], "/bin/sh"], check=True)


def pytest_configure(config):
    config.addinivalue_line("markers", "rounds: a test of many rounds, run as a ctest of its own")
    config.addinivalue_line("markers", "model: seeded steps against a model, a ctest of its own")


EVENTS = {"usbConfigured": 41, "usbUnconfigured": 42, "usbPlugOut": 43, "usbPlugIn": 44}
# A directory of the device's own tools (an old BusyBox's killall) first.
SYSTEM_PATH = ":".join(filter(None, [os.environ.get("DEVICE_BIN"), "/usr/sbin:/usr/bin:/sbin:/bin"]))


# A bound for what must happen, not a measure: generous enough for the
# emulated build on a machine whose other core is busy.
def wait_for(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Device:
    """One simulated device: a runtime directory for the stand-ins, the
    application stand-in, and the relay under test."""

    def __init__(self, directory):
        self.dir = directory
        self.sim_bin = SIM_BIN
        self.relay_exe = RELAY
        self.env = dict(os.environ, USB_SIM_DIR=directory, PATH=f"{SIM_BIN}:{SYSTEM_PATH}")
        # Every process of the device runs as this user (None: as the tests).
        self.user = {}
        self.app = None
        self.relay = None
        self.app_log = os.path.join(directory, "app.log")
        self.relay_log = os.path.join(directory, "relay.log")
        self.relay_err = os.path.join(directory, "relay.err")

    def start_app(self):
        pid_file = os.path.join(self.dir, "PagoraApp.pid")
        with open(self.app_log, "w") as log:
            self.app = subprocess.Popen([os.path.join(self.sim_bin, "PagoraApp")], stdout=log,
                                        env=self.env, **self.user)
        wait_for(lambda: os.path.exists(pid_file), "PagoraApp to be ready")

    def run_as(self, uid):
        """Runs the device's processes from now on as an unprivileged user,
        from copies in the device's directory: the checkout may lie where
        that user cannot go (a 0700 home or temporary directory)."""
        programs = os.path.join(self.dir, "bin")
        os.mkdir(programs)
        for name in ("PagoraApp", "usb-sim-event", "vorp-wait-event"):
            shutil.copy(os.path.join(SIM_BIN, name), programs)
        self.relay_exe = shutil.copy(RELAY, programs)
        os.chmod(programs, 0o755)
        os.chown(self.dir, uid, uid)
        self.sim_bin = programs
        self.env["PATH"] = f"{programs}:{SYSTEM_PATH}"
        self.user = {"user": uid, "group": uid, "extra_groups": []}
        reachable = subprocess.run(["test", "-x", programs], **self.user).returncode == 0
        if not reachable:
            pytest.skip(f"user {uid} cannot reach {self.dir}: TMPDIR lies in a private directory")

    def start_relay(self, *args, path=None, extra_env=None, stdout=None, **popen):
        """extra_env is for the relay alone, not for the shells it starts;
        stdout, when given, replaces the relay's log file."""
        env = dict(self.env, **RUNNER_ENV)
        if path is not None:
            env["PATH"] = path
        runner = list(RUNNER)
        for name, value in (extra_env or {}).items():
            if runner:
                runner += ["-E", f"{name}={value}"]  # the emulated program's environment
            else:
                env[name] = value
        with open(self.relay_log, "w") as out, open(self.relay_err, "w") as err:
            # Own session and process group, as when started from a terminal.
            self.relay = subprocess.Popen(runner + [self.relay_exe, *args], stdout=stdout or out,
                                          stderr=err, env=env, start_new_session=True,
                                          **self.user, **popen)
        return self.relay

    def waiters(self):
        """argv of every event-wait tool running under the relay."""
        found = [argv_of(pid) for pid in descendants(self.relay.pid)]
        return [argv for argv in found if argv and argv[0].endswith("vorp-wait-event")]

    def wait_armed(self, events=EVENTS):
        def armed():
            status = subprocess.run([os.path.join(self.sim_bin, "usb-sim-event"), "--status"],
                                    env=self.env, capture_output=True, text=True, check=True,
                                    **self.user)
            states = dict(line.split(None, 1) for line in status.stdout.splitlines())
            return all(states[event].split(",")[0] == "armed" for event in events)
        try:
            wait_for(armed, f"waiters for {', '.join(events)}")
        except AssertionError as timeout:
            raise AssertionError(f"{timeout}\n{self.report()}") from None

    def raise_events(self, *events, count=1):
        subprocess.run([os.path.join(self.sim_bin, "usb-sim-event"), "-t", "30", "-n", str(count),
                        *events], env=self.env, check=True, timeout=300, **self.user)

    def raise_in_parallel(self, count):
        raisers = [subprocess.Popen([os.path.join(self.sim_bin, "usb-sim-event"), "-t", "30", "-n",
                                     str(count), event], env=self.env) for event in EVENTS]
        # Taken as the first raiser fails, while what held its waiter back
        # may still hold it: the others may raise on for a while.
        report = None
        deadline = time.monotonic() + 300
        while any(raiser.poll() is None for raiser in raisers) and time.monotonic() < deadline:
            if report is None and any(raiser.returncode for raiser in raisers):
                report = self.report()
            time.sleep(0.02)
        statuses = [raiser.wait(timeout=1) for raiser in raisers]
        assert statuses == [0] * len(raisers), report or self.report()

    def app_signals(self):
        """(signal number, event name) of every signal the application got."""
        return [(int(words[3]), words[4]) for words in
                (line.split() for line in _read(self.app_log).splitlines())]

    def wait_app_signals(self, count):
        try:
            return wait_for(lambda: len(self.app_signals()) >= count and self.app_signals(),
                            f"{count} signals at the application")
        except AssertionError as timeout:
            raise AssertionError(f"{timeout}; got {self.app_signals()}\n{self.report()}") from None

    def report(self):
        """What the relay logged and runs now, for a test that timed out."""
        rows = [f"{pid} {' '.join(_stat_fields(pid)[:1])} "
                f"{_read(f'/proc/{pid}/wchan')} {' '.join(argv_of(pid))}"
                for pid in ([self.relay.pid] + descendants(self.relay.pid) if self.relay else [])]
        stuck = [pid for pid in (descendants(self.relay.pid) if self.relay else [])
                 if RUNNER and argv_of(pid)[:1] == RUNNER[:1]]
        note = (f"\n{stuck}: forks of the emulated relay that never ran their command: "
                "qemu-user forks its own threaded process for them" if stuck else "")
        return (f"relay log {self.relay_lines()}\nrelay stderr {self.relay_errors()!r}\n"
                "processes (pid state wchan argv):\n" + "\n".join(rows) + note +
                (f"\nthe relay's threads (tid state wchan): {self.relay_threads()}"
                 if self.relay else ""))

    def relay_threads(self):
        """Where each thread of the relay waits: a watcher stalled in a write
        of its line, in stdio's lock or in system() shows which."""
        task = f"/proc/{self.relay.pid}/task"
        tids = sorted(os.listdir(task)) if os.path.isdir(task) else []
        return [f"{tid} {(_read(f'{task}/{tid}/stat').rsplit(')', 1)[-1].split() or ['?'])[0]} "
                f"{_read(f'{task}/{tid}/wchan') or '-'}" for tid in tids]

    def relay_lines(self):
        return _read(self.relay_log).splitlines()

    def relay_errors(self):
        return _read(self.relay_err)

    def stop(self):
        if self.relay is not None:
            try:
                os.killpg(self.relay.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.relay.wait(timeout=30)
        if self.app is not None:
            self.app.terminate()
            self.app.wait(timeout=30)


@pytest.fixture
def device():
    stray = subprocess.run(["pgrep", "-x", "PagoraApp"], capture_output=True, text=True).stdout
    assert not stray, f"a PagoraApp is already running ({stray.split()}): killall would reach it"
    directory = tempfile.mkdtemp(prefix="usbsim.")  # short: socket paths live here
    sim = Device(directory)
    try:
        yield sim
    finally:
        sim.stop()
        shutil.rmtree(directory, ignore_errors=True)


def _live_pids():
    """Processes that run, zombies left out."""
    return [pid for pid in _pids() if _stat_fields(pid)[:1] not in ([], ["Z"])]


def session_members(sid):
    """Live processes of a session."""
    return [pid for pid in _live_pids() if _stat_fields(pid)[3:4] == [str(sid)]]


def live_processes_named(*names):
    """Live processes whose first argument ends in one of the names."""
    found = [(pid, argv_of(pid)) for pid in _live_pids()]
    return [(pid, argv) for pid, argv in found if argv and os.path.basename(argv[0]) in names]
