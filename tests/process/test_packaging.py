"""The init script and the demo, on the host build with the stand-ins."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import (EVENTS, RELAY, RUNNER, SIM_BIN, SYSTEM_PATH, live_processes_named,
                      session_members, wait_for)

pytestmark = pytest.mark.skipif(bool(RUNNER), reason="runs the host build")

HOST_BUILD = os.path.dirname(RELAY)
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INIT_SCRIPT = os.path.join(HOST_BUILD, "usb-signal-relay.init")
PROCESS_NAMES = ("usb-signal-relay", "PagoraApp", "vorp-wait-event", "usb-sim-event")


class InitScript:
    """The init script in a temporary root, with settings in its defaults file."""

    def __init__(self, device, root, shell):
        self.shell = shell.split()
        self.log = root / "var/log/usb-signal-relay.log"
        self.pid_file = root / "var/run/usb-signal-relay.pid"
        defaults = root / "etc/default/usb-signal-relay"
        defaults.parent.mkdir(parents=True)
        defaults.write_text(f"DAEMON={RELAY}\nLOGFILE={self.log}\nPIDFILE={self.pid_file}\n"
                            f"PATH={SIM_BIN}:{SYSTEM_PATH}\n")
        self.env = dict(device.env, USB_SIGNAL_RELAY_DEFAULTS=str(defaults))

    def __call__(self, action):
        return subprocess.run(self.shell + [INIT_SCRIPT, action], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def pid(self):
        return int(self.pid_file.read_text())


@pytest.mark.parametrize("shell", ["/bin/sh", "busybox sh"])
def test_init_script_starts_relays_and_stops_everything(device, tmp_path, shell):
    init = InitScript(device, tmp_path, shell)
    device.start_app()
    try:
        started = init("start")
        assert started.returncode == 0, started.stderr
        pid = init.pid()
        assert "started" in started.stdout
        again = init("start")
        assert (again.returncode, init.pid()) == (0, pid)
        assert "already running" in again.stdout
        assert init("status").returncode == 0

        device.raise_events("plug")
        assert device.wait_app_signals(1) == [(44, "usbPlugIn")]
        wait_for(lambda: init.log.read_text() == "UsbSignal usbPlugIn\n", "the line in the log")
        assert len(session_members(pid)) > 1, "the relay's shells run in its session"

        stopped = init("stop")
        assert stopped.returncode == 0, stopped.stderr
        assert session_members(pid) == []
        assert not init.pid_file.exists()
        assert init("status").returncode == 3
        assert init("stop").returncode == 0
        assert device.app_signals() == [(44, "usbPlugIn")], "stopping sent no event"

        restarted = init("restart")
        assert restarted.returncode == 0 and init.pid() != pid
        device.raise_events("unplug")
        device.wait_app_signals(2)
        wait_for(lambda: init.log.read_text().splitlines()[-1] == "UsbSignal usbPlugOut",
                 "the log appended to")
    finally:
        init("stop")


@pytest.fixture
def demo_tmp():
    """A short temporary directory (the stand-ins' socket paths live in it)."""
    directory = tempfile.mkdtemp(prefix="demo.")
    try:
        yield pathlib.Path(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_demo(tmp_path, *args):
    """The demo in a session of its own, with its temporary files in tmp_path."""
    env = dict(os.environ, BUILD_DIR=HOST_BUILD, TMPDIR=str(tmp_path))
    return subprocess.Popen([os.path.join(SOURCE, "scripts/demo"), *args], env=env, cwd=SOURCE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)


def end_everything(demo):
    """Whatever a failed test leaves: the demo's session, then any process
    of the device."""
    try:
        os.killpg(demo.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    demo.wait(timeout=30)
    for pid, _ in live_processes_named(*PROCESS_NAMES):
        os.kill(pid, signal.SIGKILL)


def test_demo_plays_a_session_and_leaves_nothing_running(demo_tmp):
    demo = run_demo(demo_tmp)
    try:
        output, _ = demo.communicate(timeout=120)
        assert demo.returncode == 0, output
        assert output.count("UsbSignal") == 8
        assert "all equal" in output
        for event, number in EVENTS.items():
            assert output.count(f"PagoraApp signal {number} {event}") == 2
        # Each relay line is stamped no later than the application's line.
        stamps = [(line.split()[0], line.split()[-1]) for line in output.splitlines()
                  if "UsbSignal" in line or "PagoraApp signal" in line]
        relayed = {}
        for stamp, event in stamps:
            relayed.setdefault(event, []).append(stamp)
        for event, times in relayed.items():
            pairs = zip(times[0::2], times[1::2])  # relay line, then the application's
            assert all(relay <= app for relay, app in pairs), (event, times)
        assert live_processes_named(*PROCESS_NAMES) == []
        assert list(demo_tmp.iterdir()) == []
    finally:
        end_everything(demo)


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.1, 0.12, 0.2, 0.6, 1.5])
def test_demo_interrupted_at_any_moment_leaves_nothing(demo_tmp, delay):
    demo = run_demo(demo_tmp)
    try:
        time.sleep(delay)
        os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C at its terminal
        output, _ = demo.communicate(timeout=10)
        # Before its trap is set, the script dies of the signal itself.
        assert demo.returncode in (130, -signal.SIGINT), output
        wait_for(lambda: live_processes_named(*PROCESS_NAMES) == [], "every process to end", 5)
        assert list(demo_tmp.iterdir()) == []
    finally:
        end_everything(demo)


def test_demo_names_another_pagoraapp_that_gets_the_signals_too(device, demo_tmp):
    device.start_app()
    demo = run_demo(demo_tmp)
    try:
        output, _ = demo.communicate(timeout=120)
        assert f"PagoraApp pid {device.app.pid}" in output and "receives these signals too" \
            in output
        assert demo.returncode == 0, output
    finally:
        end_everything(demo)
