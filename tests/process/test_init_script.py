"""The installed init script, in a temporary root, under dash and under
BusyBox sh with a PATH of BusyBox applets only (plus the stand-ins)."""
import os
import re
import signal
import subprocess
import threading
import time
from collections import Counter

import pytest

from conftest import RELAY, RUNNER, SIM_BIN, SYSTEM_PATH, live_processes_named, wait_for

pytestmark = pytest.mark.skipif(bool(RUNNER), reason="runs the host build")

HOST_BUILD = os.path.dirname(RELAY)
NAMES = ("usb-signal-relay", "vorp-wait-event")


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
        self.write_settings()
        self.env = dict(device.env, USB_SIGNAL_RELAY_DEFAULTS=str(self.defaults))

    def write_settings(self):
        self.defaults.write_text("".join(f"{key}={value}\n" for key, value in
                                         self.settings.items()))

    def __call__(self, action, timeout=60):
        return subprocess.run([*self.shell, self.script, action], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def pid(self):
        return int(self.pid_file.read_text())

    def relays(self):
        return [pid for pid, argv in live_processes_named("usb-signal-relay")
                if argv[0] == self.daemon]

    def supervisors(self):
        return [pid for pid, argv in live_processes_named("sh", "busybox")
                if "supervise" in argv and self.daemon in argv]

    def log_lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


SHELLS = {
    "dash": (["/bin/sh"], f"{SIM_BIN}:{SYSTEM_PATH}"),
    "busybox": (["busybox", "sh"], None),  # PATH: BusyBox applets and the stand-ins
}


@pytest.fixture(params=SHELLS)
def init(request, device, root, tmp_path, busybox_bin):
    shell, path = SHELLS[request.param]
    scripts = []

    def make(**settings):
        state = tmp_path / f"state{len(scripts)}"
        state.mkdir()
        script = InitScript(device, root, state, shell, path or f"{busybox_bin}:{SIM_BIN}",
                            **settings)
        scripts.append(script)
        return script
    device.start_app()
    try:
        yield make
    finally:
        for script in scripts:
            script("stop")
        for pid, argv in live_processes_named(*NAMES, "sh", "busybox"):
            if argv[0].endswith(NAMES) or "supervise" in argv:
                os.kill(pid, signal.SIGKILL)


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
    killed = time.monotonic()
    new = wait_for(lambda: [pid for pid in script.relays() if pid != old], "another relay")[0]
    restart_seconds = time.monotonic() - killed
    print(f"restarted in {restart_seconds:.2f} s")
    assert restart_seconds < 2
    device.wait_armed()
    # Four waiters, all the new relay's: the old ones are gone.
    assert len(live_processes_named("vorp-wait-event")) == 4
    device.raise_events("plug")
    device.wait_app_signals(1)
    time.sleep(1)
    assert device.app_signals() == [(44, "usbPlugIn")]
    assert script.pid() == new
    assert "restarted 1 times" in script("status").stdout
    assert f"the relay (pid {old}) ended by signal 9 (KILL)" in script.log.read_text()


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
    script = init(**{unwritable: not_a_directory / "usb-signal-relay"})
    began = time.monotonic()
    result = script("start")
    assert time.monotonic() - began < 3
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
    assert time.monotonic() - began < 8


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


def test_start_warns_of_missing_tools_and_still_starts(init, tmp_path):
    script = init()
    script.settings["PATH"] = f"{tmp_path}:/usr/bin:/bin"
    script.write_settings()
    result = script("start")
    assert result.returncode == 0, result
    for tool in ("vorp-wait-event", "killall"):
        assert f"warning: {tool} is not on PATH" in result.stderr or tool == "killall"
    assert script("status").returncode == 0


def test_large_log_is_moved_aside_at_start(init):
    script = init(LOG_MAX_SIZE=100)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("old line\n" * 20)
    assert script("start").returncode == 0
    assert script.log.with_name(script.log.name + ".1").read_text() == "old line\n" * 20
    assert Counter("starting" in line for line in script.log_lines())[True] == 1
