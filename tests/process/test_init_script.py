"""The installed init script and its supervisor, in a temporary root, under
dash, BusyBox sh (with a PATH of BusyBox applets only, as on the device)
and posh."""
import contextlib
import fcntl
import os
import pty
import pwd
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import (PUBLISHER, RELAY, RUNNER, SIM_BIN, SYSTEM_PATH, _live_pids, _parent_map,
                      _read, _stat_fields, argv_of, cpu_seconds, descendants, live_processes_named, wait_for)

pytestmark = pytest.mark.skipif(bool(RUNNER), reason="runs the host build")

HOST_BUILD = os.path.dirname(RELAY)
NAMES = ("usb-signal-relay", "usb-signal-supervise", "vorp-wait-event")
# "At once": an action that waits out no timeout takes milliseconds here,
# seconds on a loaded machine; every timeout it could wait out instead (a
# start for a relay that never shows, STOP_TIMEOUT) is set well above it.
AT_ONCE = 4.0
LONG_STOP = 30
DATED = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d usb-signal-relay: "


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The host build installed as on the device: /usr/sbin, /etc."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["cmake", "--install", HOST_BUILD], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    # The script names the supervisor by its installed path.
    script = root / "etc/init.d/usb-signal-relay"
    supervisor = root / "usr/sbin/usb-signal-supervise"
    text = re.sub(r"(?m)^SUPERVISOR=.*$", f"SUPERVISOR={supervisor}", script.read_text())
    script.write_text(text)
    return root


@pytest.fixture(scope="module")
def busybox_bin(tmp_path_factory):
    """A directory of BusyBox applets, as a device's /bin."""
    directory = tmp_path_factory.mktemp("busybox")
    busybox = shutil.which("busybox")
    for applet in subprocess.run([busybox, "--list"], capture_output=True, text=True,
                                 check=True).stdout.split():
        (directory / applet).symlink_to(busybox)
    return directory


@pytest.fixture(scope="module")
def posh_bin(tmp_path_factory):
    directory = tmp_path_factory.mktemp("posh")
    (directory / "sh").symlink_to(shutil.which("posh"))
    return directory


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

    def timed(self, action, **options):
        began = time.monotonic()
        result = self(action, **options)
        return result, time.monotonic() - began

    def in_background(self, action="start", boot=None, **options):
        return subprocess.Popen(self.command(action, boot), env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options)

    def pid(self):
        """The relay's pid, as the pid file gives it; 0 between two relays."""
        first = self.pid_file.read_text().split("\n")[0]
        return int(first) if first else 0

    def relays(self):
        return without_forks([pid for pid, argv in live_processes_named("usb-signal-relay")
                              if argv[0] in (self.daemon, RELAY)])

    def supervisors(self):
        """Supervisors of this script's pid file, in the background or the
        foreground; their wardens are their forks."""
        return without_forks([pid for pid, argv in live_processes_named("usb-signal-supervise")
                              if argv[1:2] in (["start"], ["run"]) and
                              f"PIDFILE={self.pid_file}" in argv])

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

    def log_lines(self):
        """The log's lines; none while a rotation has moved it away."""
        return _read(self.log).splitlines()

    def relayed(self, log=None):
        return [line for line in (log or self.log_lines()) if line.startswith("UsbSignal ")]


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
    for pid, _ in live_processes_named(*NAMES):
        with contextlib.suppress(ProcessLookupError):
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


def device_shell_only(init):
    """Tests of many rounds, or of what no shell changes, run under the
    device's shell only."""
    if init.shell != "busybox":
        pytest.skip("runs under BusyBox sh, the device's shell")


def assert_said(result, stdout, status=0):
    """The action's status, its standard output (a pattern), and nothing on
    standard error."""
    assert (result.returncode, result.stderr) == (status, ""), result
    assert re.fullmatch(stdout, result.stdout.rstrip("\n")), result


def assert_nothing_left(script, result):
    assert result.returncode == 0, result
    assert script.ours() == [], result


def test_start_relays_every_event_and_stop_leaves_nothing(init, device):
    script = init()
    assert_said(script("status"), "usb-signal-relay is not running", 3)
    assert_said(script("start"), r"usb-signal-relay started \(pid \d+\)")
    pid = script.pid()
    assert_said(script("start"), rf"usb-signal-relay is already running \(pid {pid}\)")
    assert_said(script("status"),
              rf"usb-signal-relay is running \(pid {pid}, supervised, restarted 0 times\)")
    assert script.relays() == [pid] and len(script.supervisors()) == 1

    device.raise_events("plug", "configure", "unconfigure", "unplug")
    device.wait_app_signals(4)
    wait_for(lambda: len(script.relayed()) == 4, "four lines in the log")

    assert_said(script("stop"), "usb-signal-relay stopped")
    assert script.ours() == [] and not script.pid_file.exists()
    assert_said(script("status"), "usb-signal-relay is not running", 3)
    assert_said(script("stop"), "usb-signal-relay is not running")
    time.sleep(1)
    assert sorted(device.app_signals()) == [(41, "usbConfigured"), (42, "usbUnconfigured"),
                                            (43, "usbPlugOut"), (44, "usbPlugIn")]
    assert re.match(DATED + "starting$", script.log_lines()[0])
    assert re.match(DATED + "stopped$", script.log_lines()[-1])

    for action in ("restart", "force-reload"):
        assert_said(script(action), r"usb-signal-relay (is not running|stopped)\n"
                                  r"usb-signal-relay started \(pid \d+\)")
        assert script.relays() == [script.pid()] and script.pid() != pid
        pid = script.pid()


@pytest.mark.parametrize("kill, elsewhere", [(os.kill, False), (os.killpg, False),
                                             (os.kill, True)],
                         ids=["relay", "its-group", "its-output-elsewhere"])
def test_relay_that_dies_is_restarted_without_its_old_waiters(init, device, tmp_path, kill,
                                                              elsewhere):
    """The relay alone, or its whole group at once, or a relay that sends its
    output elsewhere: then the output closes before the supervisor hears of
    the end, and nothing is left to wait for."""
    settings = {}
    if elsewhere:
        settings["DAEMON"] = make_program(tmp_path / "relay-to-a-file",
                                          f'#!/bin/sh\nexec {RELAY} >> {tmp_path}/out 2>&1\n')
    script = init(**settings)
    assert script("start").returncode == 0
    device.wait_armed()
    old = script.pid()
    kill(old, signal.SIGKILL)
    new = wait_for(lambda: [pid for pid in script.relays() if pid != old], "another relay")[0]
    device.wait_armed()
    # Four waiters, all the new relay's: the old ones are gone.
    assert len(live_processes_named("vorp-wait-event")) == 4
    device.raise_events("plug")
    device.wait_app_signals(1)
    time.sleep(1)
    assert device.app_signals() == [(44, "usbPlugIn")]
    wait_for(lambda: script.pid_file.exists() and script.pid() == new, "the new pid in the file")
    assert_said(script("status"),
              rf"usb-signal-relay is running \(pid {new}, supervised, restarted 1 times\)")
    # The pause is what the log says (a wall clock would measure the load).
    assert [re.sub(DATED, "", line) for line in script.log_lines()] == [
        "starting", f"the relay (pid {old}) ended by signal 9 (Killed); restarting in 1 s "
        "(restart 1)"] + ([] if elsewhere else ["UsbSignal usbPlugIn"])


def test_respawn_pause_starts_again_after_a_relay_that_ran_10_s(init, device):
    device_shell_only(init)
    script = init()
    assert script("start").returncode == 0
    first = script.pid()
    os.kill(first, signal.SIGKILL)
    second = wait_for(lambda: script.pid() not in (0, first) and script.pid(), "a second relay")
    time.sleep(11)
    os.kill(second, signal.SIGKILL)
    wait_for(lambda: len(script.log_lines()) >= 3, "the second end in the log")
    assert [re.sub(DATED, "", line) for line in script.log_lines()[1:3]] == [
        f"the relay (pid {first}) ended by signal 9 (Killed); restarting in 1 s (restart 1)",
        f"the relay (pid {second}) ended by signal 9 (Killed); restarting in 0 s (restart 2)"]


def test_relay_ends_with_its_supervisor_when_no_warden_can_act(init, device):
    """The kernel's parent-death signal: the supervisor, held stopped while
    its warden is killed, then killed itself, takes the relay along."""
    device_shell_only(init)
    script = init()
    assert script("start").returncode == 0
    relay, supervisor = script.pid(), script.supervisors()[0]
    os.kill(supervisor, signal.SIGSTOP)
    parents = _parent_map()
    wardens = [pid for pid in _live_pids() if parents.get(pid) == supervisor and pid != relay]
    assert len(wardens) == 1, wardens
    os.kill(wardens[0], signal.SIGKILL)
    os.kill(supervisor, signal.SIGKILL)
    wait_for(lambda: relay not in _live_pids(), "the relay to end with its supervisor")


def test_supervisor_killed_takes_all_of_ours_with_it_and_start_restores_one(init, device):
    """SIGKILL, as the out-of-memory killer sends it: the relay, its shells
    and its wait tools end too, and nothing of ours runs unsupervised."""
    script = init()
    assert script("start").returncode == 0
    device.wait_armed()
    os.kill(script.supervisors()[0], signal.SIGKILL)
    wait_for(lambda: not script.ours(), "nothing of ours left")
    assert_said(script("status"), rf"usb-signal-relay is dead, but {script.pid_file} remains", 1)
    assert_said(script("start"), r"usb-signal-relay started \(pid \d+\)")
    device.wait_armed()
    device.raise_events("plug")
    assert device.wait_app_signals(1) == [(44, "usbPlugIn")]
    assert_nothing_left(script, script("stop"))


def test_status_codes(init, tmp_path):
    script = init(RESPAWN="no")
    assert script("status").returncode == 3
    assert script("start").returncode == 0
    assert script("status").returncode == 0
    relay = script.pid()
    os.kill(relay, signal.SIGKILL)
    wait_for(lambda: script("status").returncode == 1, "a dead relay with a pid file")
    assert_said(script("status"), rf"usb-signal-relay is dead, but {script.pid_file} remains", 1)
    assert f"the relay (pid {relay}) ended by signal 9 (Killed); not restarted (RESPAWN=no)" \
        in script.log.read_text()
    assert_nothing_left(script, script("stop"))
    wrong = script("bogus")
    assert wrong.returncode == 2 and wrong.stderr.startswith("usage: "), wrong


def test_concurrent_starts_launch_one_relay(init):
    script = init()
    results = [None] * 3

    def start(index):
        results[index] = script("start")
    threads = [threading.Thread(target=start, args=(index,)) for index in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [(result.returncode, result.stderr) for result in results] == [(0, "")] * 3, results
    said = sorted(result.stdout.split(" (")[0] for result in results)
    assert said == ["usb-signal-relay is already running"] * 2 + ["usb-signal-relay started"]
    assert len(script.relays()) == 1 and len(script.supervisors()) == 1


def make_program(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


BAD_SETTINGS = ["size 0", "size 1M", "timeout ten", "respawn maybe", "daemon missing",
                "daemon not executable", "daemon no program", "pid file under a file",
                "log under a file", "log is the pid file", "user unknown"]


def bad_settings(tmp_path, daemon):
    """Settings that must be refused at once: the words, the exit status and
    what stderr says."""
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    not_a_program = make_program(tmp_path / "text", "no program here\n")
    unexecutable = tmp_path / "unexecutable"
    shutil.copy(daemon, unexecutable)
    unexecutable.chmod(0o644)
    return {
        "size 0": ({"LOG_MAX_SIZE": 0}, 6, "LOG_MAX_SIZE=0: must be a whole number of bytes"),
        "size 1M": ({"LOG_MAX_SIZE": "1M"}, 6, "LOG_MAX_SIZE=1M: must be a whole number"),
        "timeout ten": ({"STOP_TIMEOUT": "ten"}, 6, "STOP_TIMEOUT=ten: must be a whole number"),
        "respawn maybe": ({"RESPAWN": "maybe"}, 6, "RESPAWN=maybe: must be yes or no"),
        "daemon missing": ({"DAEMON": tmp_path / "none"}, 5, f"{tmp_path}/none is not installed"),
        "daemon not executable": ({"DAEMON": unexecutable}, 5, "is not executable"),
        "daemon no program": ({"DAEMON": not_a_program}, 1,
                              f"cannot run {not_a_program}: Exec format error"),
        "pid file under a file": ({"PIDFILE": not_a_directory / "x.pid"}, 1,
                                  f"cannot open the pid file {not_a_directory}/x.pid"),
        "log under a file": ({"LOGFILE": not_a_directory / "x.log"}, 1,
                             f"cannot write the log file {not_a_directory}/x.log"),
        "log is the pid file": ({"LOGFILE": tmp_path / "x", "PIDFILE": tmp_path / "x"}, 6,
                                "LOGFILE must differ from PIDFILE"),
        "user unknown": ({"USER": "no-such-user"}, 6, "USER=no-such-user: no such user"),
    }


@pytest.mark.parametrize("case", BAD_SETTINGS)
def test_bad_settings_are_refused_at_once_and_start_nothing(init, tmp_path, case):
    settings, status, said = bad_settings(tmp_path, RELAY)[case]
    script = init(**settings)
    result, seconds = script.timed("start")
    assert (result.returncode, result.stdout) == (status, ""), result
    assert said in result.stderr and result.stderr.count("\n") == 1, result
    assert seconds < AT_ONCE
    assert script.ours() == []


def test_the_init_script_passes_every_setting_the_supervisor_takes(root):
    """The settings the supervisor names in its usage are the ones the
    script clears from the caller's environment and passes on."""
    usage = subprocess.run([root / "usr/sbin/usb-signal-supervise"], capture_output=True,
                           text=True)
    taken = set(re.search(r"settings: (.*)", usage.stderr).group(1).split(", "))
    script = (root / "etc/init.d/usb-signal-relay").read_text()
    cleared = set(re.search(r"(?m)^unset (.*)$", script).group(1).split())
    passed = set(re.findall(r'\$\{(\w+)\+"\1=\$\1"\}', script))
    assert len(taken) == 7 and taken == cleared == passed, (taken, cleared, passed)


def test_a_defaults_file_the_shell_cannot_read_stops_start_but_not_stop(init, device):
    """An unclosed quote: start refuses; status and stop still find the
    relay by the plain lines of the file."""
    script = init()
    assert script("start").returncode == 0
    script.write_settings(extra='BROKEN="\n')
    warning = (f"usb-signal-relay: {script.defaults} cannot be read as settings "
               "(a syntax error?)\n")
    status = script("status")
    assert (status.returncode, status.stderr) == (0, warning), status
    start = script("start")
    assert (start.returncode, start.stderr) == (6, warning), start
    stop = script("stop")
    assert (stop.returncode, stop.stdout, stop.stderr) == (0, "usb-signal-relay stopped\n",
                                                           warning), stop
    assert script.ours() == []


def test_a_wrapper_script_as_the_daemon_is_supervised_as_the_relay(init, device, tmp_path):
    wrapper = make_program(tmp_path / "relay-wrapper", f'#!/bin/sh\nexec {RELAY} "$@"\n')
    script = init(DAEMON=wrapper)
    for _ in range(3):
        result, seconds = script.timed("start")
        assert result.returncode == 0 and seconds < AT_ONCE, result
    assert len(script.supervisors()) == 1
    assert len(live_processes_named("usb-signal-relay")) == 1
    device.wait_armed()
    device.raise_events("plug")
    assert device.wait_app_signals(1) == [(44, "usbPlugIn")]
    assert_nothing_left(script, script("stop"))
    assert live_processes_named("usb-signal-relay", "vorp-wait-event") == []


@pytest.mark.parametrize("missing", ["vorp-wait-event", "killall"])
def test_start_warns_of_a_missing_tool_and_still_starts(init, tmp_path, missing):
    script = init()
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("vorp-wait-event", "killall"):
        if tool != missing:
            (tools / tool).symlink_to(shutil.which(tool, path=script.settings["PATH"]))
    script.settings["PATH"] = tools
    script.write_settings()
    result = script("start")
    assert result.returncode == 0, result
    assert result.stderr == (f"usb-signal-relay: warning: {missing} is not on PATH ({tools}): "
                             "no event can be relayed\n"), result
    assert script("status").returncode == 0


@pytest.mark.parametrize("respawn", ["yes", "no"])
def test_log_is_rotated_past_its_size_without_losing_a_line(init, device, respawn):
    """50 lines of about 20 bytes against 600: one rotation, each file under
    the size and a line, and every line in one of them."""
    device_shell_only(init)
    script = init(LOG_MAX_SIZE=600, RESPAWN=respawn)
    assert script("start").returncode == 0
    device.wait_armed()
    device.raise_events("plug", "unplug", count=25)
    device.wait_app_signals(50)
    kept = script.log.with_name(script.log.name + ".1")
    wait_for(lambda: len(script.relayed() + script.relayed(kept.read_text().splitlines())) == 50,
             "every line in the log or the one kept")
    for log in (script.log, kept):
        assert log.stat().st_size <= 600 + 30, log


# The dated lines of a start and a stop, and a relayed line, in bytes.
STARTING, STOPPED, PLUG_IN = (len("2026-12-16 08:00:00 usb-signal-relay: starting\n"),
                              len("2026-12-16 08:00:00 usb-signal-relay: stopped\n"),
                              len("UsbSignal usbPlugIn\n"))
MAX_SIZE = 300


# (a log of so many bytes before start, an event relayed) -> the sizes of
# LOG.1 and the log after a stop. A log rotates when it passes the size.
@pytest.mark.parametrize("before, event, sizes", [
    (MAX_SIZE, False, (MAX_SIZE + STARTING, STOPPED)),
    (MAX_SIZE + 1, False, (MAX_SIZE + 1, STARTING + STOPPED)),
    (MAX_SIZE - STARTING - PLUG_IN, True, (MAX_SIZE + STOPPED, 0)),
    (MAX_SIZE - STARTING - PLUG_IN + 1, True, (MAX_SIZE + 1, STOPPED)),
], ids=["the size at start", "past it at start", "a line makes it the size",
        "a line takes it past"])
def test_log_rotates_only_once_past_its_size(init, device, before, event, sizes):
    device_shell_only(init)
    script = init(LOG_MAX_SIZE=MAX_SIZE)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("x" * (before - 1) + "\n")
    kept = script.log.with_name(script.log.name + ".1")
    assert script("start").returncode == 0
    if event:
        device.wait_armed()
        device.raise_events("plug")
        device.wait_app_signals(1)
        wait_for(lambda: "UsbSignal usbPlugIn\n" in _read(script.log) + _read(kept),
                 "the line in a log")
    assert script("stop").returncode == 0
    assert (kept.stat().st_size, script.log.stat().st_size) == sizes


def test_large_log_is_moved_aside_at_start(init):
    script = init(LOG_MAX_SIZE=100)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("old line\n" * 20)
    assert script("start").returncode == 0
    assert script.log.with_name(script.log.name + ".1").read_text() == "old line\n" * 20
    assert Counter("starting" in line for line in script.log_lines())[True] == 1


def test_a_rotation_a_power_cut_left_half_done_is_finished(init):
    """Flash file systems such as JFFS2 rename by a link, then an unlink: a
    power cut between leaves the log and LOG.1 one file, which a rename
    from one name to the other leaves as it is."""
    script = init(LOG_MAX_SIZE=100)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("old line\n" * 20)
    kept = script.log.with_name(script.log.name + ".1")
    os.link(script.log, kept)
    assert script("start").returncode == 0
    assert script("stop").returncode == 0
    assert kept.read_text() == "old line\n" * 20
    assert [line.split(": ", 1)[1] for line in script.log_lines()] == ["starting", "stopped"]


@pytest.mark.parametrize("change", ["removed", "moved"])
def test_log_removed_or_moved_while_running_is_made_anew(init, device, change):
    device_shell_only(init)
    script = init()
    assert script("start").returncode == 0
    device.wait_armed()
    aside = script.log.with_name("aside.log")
    if change == "removed":
        script.log.unlink()
    else:
        script.log.rename(aside)
    device.raise_events("plug")
    device.wait_app_signals(1)
    wait_for(lambda: script.relayed() == ["UsbSignal usbPlugIn"], "the line in a new log")
    assert not aside.exists() or script.relayed(aside.read_text().splitlines()) == []


def test_log_on_a_terminal_does_not_hold_up_start(init, device):
    """A console as the log: written to as lines come, never read."""
    device_shell_only(init)
    terminal, console = pty.openpty()
    try:
        script = init(LOGFILE=os.ttyname(console))
        result, seconds = script.timed("start", timeout=60)
        assert result.returncode == 0 and seconds < AT_ONCE, result
        device.wait_armed()
        device.raise_events("plug")
        shown = b""
        deadline = time.monotonic() + 60
        while b"UsbSignal usbPlugIn" not in shown and time.monotonic() < deadline:
            if select.select([terminal], [], [], 1)[0]:
                shown += os.read(terminal, 4096)
        assert b"UsbSignal usbPlugIn" in shown
        assert_nothing_left(script, script("stop"))
    finally:
        os.close(terminal)
        os.close(console)


def ignore_launchers_signals():
    for ignored in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM):
        signal.signal(ignored, signal.SIG_IGN)


def test_start_with_sigterm_ignored_still_stops_quickly(init):
    """And the relay ignores none of what its launcher ignored, but SIGINT
    and SIGQUIT, as a daemon started with & by a script."""
    script = init(STOP_TIMEOUT=LONG_STOP)
    started = script("start", preexec_fn=ignore_launchers_signals)
    assert started.returncode == 0, started
    status = Path(f"/proc/{script.pid()}/status").read_text()
    # Signals 32 and 33 are the C library's own, which it lets no one set.
    ignored = int(re.search(r"SigIgn:\s*(\w+)", status).group(1), 16) & ~(0b11 << 31)
    assert ignored == (1 << signal.SIGINT - 1) | (1 << signal.SIGQUIT - 1), hex(ignored)
    result, seconds = script.timed("stop")
    assert_nothing_left(script, result)
    assert seconds < AT_ONCE


def test_stop_does_not_depend_on_what_else_runs(init, device):
    """1,500 other processes, half of them shells: stop asks the kernel,
    not /proc."""
    device_shell_only(init)
    script = init(STOP_TIMEOUT=LONG_STOP)
    assert script("start").returncode == 0
    others = [subprocess.Popen(["sh", "-c", "sleep 600; :"]) for _ in range(750)]
    try:
        result, seconds = script.timed("stop")
        assert_nothing_left(script, result)
        assert seconds < AT_ONCE
    finally:
        for other in others:
            other.kill()
        for other in others:
            other.wait()
        for pid, argv in live_processes_named("sleep"):
            if argv == ["sleep", "600"]:
                os.kill(pid, signal.SIGKILL)


@pytest.mark.skipif(os.geteuid() != 0, reason="unmounting /proc needs root")
def test_without_proc_start_status_and_stop_still_work(init):
    """Early in a boot, or in a chroot: nothing of the launcher reads /proc."""
    device_shell_only(init)
    script = init()
    for action, said in [("start", r"usb-signal-relay started \(pid \d+\)"),
                         ("status", r"usb-signal-relay is running \(pid \d+, supervised, "
                                    r"restarted 0 times\)"),
                         ("start", r"usb-signal-relay is already running \(pid \d+\)"),
                         ("stop", "usb-signal-relay stopped")]:
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'umount -l /proc && exec "$@"', "without-proc", *script.command(action)]
        assert_said(subprocess.run(command, env=script.env, capture_output=True, text=True,
                                   timeout=60), said)
    assert script.ours() == []


def test_foreground_supervisor_waits_for_the_running_one_and_takes_over(init, device):
    """run, as init's respawn starts it, beside a start: one relay at a
    time; the foreground one takes over when the other is stopped, and
    ends everything when it is killed."""
    device_shell_only(init)
    script = init()
    assert script("start").returncode == 0
    first = script.supervisors()
    foreground = subprocess.Popen(script.command("run"), env=script.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert foreground.stderr.readline() == (
            f"usb-signal-relay: waiting for the supervisor that runs (pid {first[0]}) to end\n")
        assert len(script.relays()) == 1
        assert sorted(script.supervisors()) == sorted(first + [foreground.pid])
        assert_said(script("stop"), "usb-signal-relay stopped")
        wait_for(lambda: script.relays() and script.supervisors() == [foreground.pid],
                 "the foreground supervisor's relay")
        device.wait_armed()
        device.raise_events("plug")
        assert device.wait_app_signals(1) == [(44, "usbPlugIn")]
        foreground.kill()
        foreground.wait(timeout=60)
        wait_for(lambda: not script.ours(), "nothing of ours left")
    finally:
        foreground.kill()
        foreground.wait()


# ---- a device's life: boots, power cuts, reused pids ------------------------

# Tests of many rounds: a ctest of their own, beside the rest.
many_rounds = pytest.mark.rounds

NAMESPACE_INIT = os.path.join(os.path.dirname(__file__), "namespace_init.py")

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="boots and mounts need root")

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


@pytest.fixture
def boots(device):
    made = []

    def boot():
        for earlier in made:
            if earlier.unshare.poll() is None:
                earlier.cut()
        made.append(Boot(device.env))
        return made[-1]
    try:
        yield boot
    finally:
        for each in made:
            if each.unshare.poll() is None:
                each.cut()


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


@needs_root
@pytest.mark.parametrize("decoy", DECOYS)
@pytest.mark.parametrize("action", ["start", "stop", "restart"])
def test_run_files_of_another_boot_harm_no_decoy(init, device, boots, decoy, action):
    script = init(STOP_TIMEOUT=LONG_STOP)
    first = boots()
    assert script("start", boot=first).returncode == 0
    stale = ours_in_boot(script)
    first.cut()
    second = boots()
    decoys = [second.place_decoy(pid, **DECOYS[decoy]) for pid in stale]
    result, seconds = script.timed(action, boot=second)
    assert result.returncode == 0 and result.stderr == "", result
    if action != "stop":
        assert seconds < AT_ONCE
        assert len(script.relays()) == 1 and script("status", boot=second).returncode == 0
    assert script("stop", boot=second).returncode == 0
    assert all(decoy in second.decoys() for decoy in decoys), "a decoy was signalled"


@needs_root
def test_a_group_id_the_killed_relay_had_goes_to_another_program_unharmed(init, device, boots):
    """The supervisor and the relay both killed (the out-of-memory killer);
    later another program's wait tool runs in a group whose id was the
    relay's pid: the next start and stop leave it alone."""
    script = init()
    boot = boots()
    assert script("start", boot=boot).returncode == 0
    device.wait_armed()
    relay = in_boot(script.relays()[0])
    # Each may already be ending by the death of the one before.
    for pid in script.supervisors() + script.relays():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for pid, argv in script.ours():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not script.ours(), "nothing of ours left")
    decoy = boot.place_decoy(relay, waits=True)
    for action in ("start", "stop"):
        assert script(action, boot=boot).returncode == 0
        assert decoy in boot.decoys(), f"{action} signalled the other program's wait tool"


@needs_root
@pytest.mark.parametrize("left", ["the new start's own pid", "a live program's pid", "garbage",
                                  "empty", "an older version's lock"])
def test_files_a_power_cut_left_are_no_obstacle(init, boots, left):
    """Whatever a power cut left in the run directory, the first start of
    the next boot runs the relay at once: the lock died with its holder."""
    script = init()
    script.pid_file.parent.mkdir(parents=True)
    boot = boots()
    other = boot.place_decoy(300)
    contents = {"the new start's own pid": "400\nrestarts 0\n",
                "a live program's pid": f"{in_boot(other)}\nrestarts 3\nstopping\n",
                "garbage": "\x00\xff what\n", "empty": ""}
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
        script = init(PIDFILE=run / "usb-signal-relay.pid", STOP_TIMEOUT=LONG_STOP)
        # The old log lies on another file system: removing it makes no room.
        kept = script.log.with_name(script.log.name + ".1")
        kept.parent.mkdir(parents=True)
        kept.write_text("an old line\n")
        result, seconds = script.timed("start")
        assert seconds < AT_ONCE
        assert result.returncode == 1 and f"the pid file {run}/" in result.stderr, result
        assert script.ours() == [] and kept.read_text() == "an old line\n"


@needs_root
def test_a_log_that_filled_the_file_system_does_not_stop_the_next_start(init, tmp_path):
    with small_disk(tmp_path / "disk", size="256k") as disk:
        script = init(PIDFILE=disk / "run/usb-signal-relay.pid",
                      LOGFILE=disk / "log/usb-signal-relay.log", LOG_MAX_SIZE=1000)
        script.log.parent.mkdir()
        fill(script.log, b"UsbSignal usbPlugIn\n" * 200)
        result = script("start")
        assert result.returncode == 0, result
        assert script.pid() == script.relays()[0]


@needs_root
@pytest.mark.parametrize("room", [0, 5], ids=["at a line's end", "within a line"])
def test_lines_that_cannot_be_written_are_counted_and_the_relay_goes_on(init, device, tmp_path,
                                                                        room):
    """A full disk costs lines, never signals; their count is written once
    there is room again, on a line of its own after a line cut short."""
    device_shell_only(init)
    with small_disk(tmp_path / "log", size="64k") as disk:
        script = init(LOGFILE=disk / "usb-signal-relay.log")
        assert script("start").returncode == 0
        device.wait_armed()
        # The log's last page full too, and then the file system.
        with open(script.log, "a") as log:
            log.write("#" * (4095 - room - script.log.stat().st_size % 4096) + "\n")
        fill(disk / "filler", b"x" * 512)
        device.raise_events("plug", "unplug", "plug")
        device.wait_app_signals(3)
        device.wait_armed()
        (disk / "filler").unlink()
        device.raise_events("configure")
        device.wait_app_signals(4)
        wait_for(lambda: "UsbSignal usbConfigured" in script.log_lines(), "the line after")
        lost = [line for line in script.log_lines() if "lost" in line]
        assert len(lost) == 1 and re.match(
            DATED + "3 lines of the log were lost: No space left on device$", lost[0]), lost
        assert script.relayed() == ["UsbSignal usbConfigured"]
        assert script.log_lines().index(lost[0]) == len(script.log_lines()) - 2
        cut = script.log_lines()[-3]
        assert cut == "UsbSignal usbPlugIn"[:room] if room else set(cut) == {"#"}, cut


def kill_relay_and_wait(script, seconds):
    """Kills the relay and lets its supervisor's respawn run for seconds."""
    os.kill(script.pid(), signal.SIGKILL)
    time.sleep(seconds)


@pytest.fixture
def slow_daemon(tmp_path):
    """A daemon that takes 0.3 s before it runs the relay: a respawn caught
    between fork and exec for longer than it naturally is."""
    wrapper = make_program(tmp_path / "slow-relay", f'#!/bin/sh\nsleep 0.3\nexec {RELAY}\n')
    return {"DAEMON": wrapper}


# Moments after the relay is killed: its group ending, the 1 s pause, the
# slow daemon between the supervisor's fork and the relay's exec, the new
# relay starting its watchers.
RESPAWN_MOMENTS = [0.0, 0.05, 0.3, 0.9, 1.05, 1.15, 1.3, 1.45, 1.7]


def test_stop_at_any_moment_of_a_respawn_or_a_start_leaves_nothing(init, slow_daemon):
    device_shell_only(init)
    script = init(STOP_TIMEOUT=LONG_STOP, **slow_daemon)
    for moment in RESPAWN_MOMENTS:
        assert script("start").returncode == 0
        os.kill(script.pid(), signal.SIGKILL)
        time.sleep(moment)
        result, seconds = script.timed("stop")
        assert_nothing_left(script, result)
        assert seconds < AT_ONCE, moment
    for moment in (0.0, 0.1, 0.25, 0.4, 0.6):
        starting = script.in_background()
        time.sleep(moment)
        stopped = script("stop")
        starting.wait(timeout=60)
        assert_nothing_left(script, script("stop") if script.ours() else stopped)


@many_rounds
def test_concurrent_starts_launch_one_supervisor(init):
    device_shell_only(init)
    script = init()
    for round_ in range(20):
        starts = [script.in_background() for _ in range(3)]
        assert [start.wait(timeout=60) for start in starts] == [0, 0, 0], round_
        assert len(script.supervisors()) == 1 and len(script.relays()) == 1, round_
        assert_nothing_left(script, script("stop"))


@many_rounds
@pytest.mark.parametrize("action", ["stop", "restart"])
def test_stop_or_restart_during_a_respawn(init, slow_daemon, action):
    device_shell_only(init)
    script = init(**slow_daemon)
    assert script("start").returncode == 0
    rounds = random.Random(action)
    for round_ in range(20):
        wait_for(lambda: script.relays(), "a relay")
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


@many_rounds
@pytest.mark.parametrize("action", ["start", "stop", "restart"])
def test_actions_killed_at_any_moment_leave_the_next_start_working(init, device, action):
    """Ctrl-C, a hang-up or SIGKILL at any moment of an action, twice, the
    second meeting what the first left: the next start runs the relay at
    once."""
    device_shell_only(init)
    script = init()
    chance = random.Random(action)
    for round_ in range(20):
        if action != "start":
            assert script("start").returncode == 0
        for _ in range(2):
            killed = script.in_background(action, start_new_session=True)
            time.sleep(chance.uniform(0, 0.15))
            os.killpg(killed.pid, signal.SIGKILL)
            killed.wait(timeout=60)
        result, seconds = script.timed("start")
        assert result.returncode == 0 and seconds < AT_ONCE, (round_, result)
        wait_for(lambda: len(script.relays()) == 1 and len(script.supervisors()) == 1,
                 "one relay")
        device.wait_armed()
        assert_nothing_left(script, script("stop"))


# Where a power cut may come: during start, in the pause of a respawn,
# during stop, while relaying.
CUT_MOMENTS = ["start", "respawn", "stop", "relaying"]


@many_rounds
@needs_root
def test_power_cuts_at_random_moments(init, device, boots, slow_daemon):
    device_shell_only(init)
    script = init(**slow_daemon)
    chance = random.Random(1)
    stale = []
    for cut in range(30):
        boot = boots()
        # Programs of the new boot that got numbers of the old one.
        decoys = [boot.place_decoy(pid, zombie=n % 3 == 1, waits=n % 3 == 2)
                  for n, pid in enumerate(stale) if pid > 2]
        app_log = start_app_in(boot, device)
        result, seconds = script.timed("start", boot=boot)
        assert result.returncode == 0 and seconds < AT_ONCE, (cut, result)
        wait_for(lambda: script.relays(), "the relay")
        assert_one_relay_relaying(script, device, app_log)
        assert all(decoy in boot.decoys() for decoy in decoys), cut
        stale = ours_in_boot(script)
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


def test_callers_descriptors_reach_nothing_it_starts(init, device):
    """An update script that holds a pipe's end (or a lock) runs start: the
    end closes once start returns, and the relay has 0, 1 and 2 only."""
    device_shell_only(init)
    script = init()
    reader, writer = os.pipe()
    try:
        result = script("start", pass_fds=(writer,))
        os.close(writer)
        assert result.returncode == 0, result
        assert select.select([reader], [], [], AT_ONCE)[0] and os.read(reader, 1) == b""
    finally:
        os.close(reader)
    device.wait_armed()  # past the loader, which opens its libraries with descriptor 3
    assert sorted(os.listdir(f"/proc/{script.pid()}/fd")) == ["0", "1", "2"]


def supervisor_and_warden(script):
    supervisor, relay = script.supervisors()[0], script.pid()
    parents = _parent_map()
    wardens = [pid for pid in _live_pids() if parents.get(pid) == supervisor and pid != relay]
    assert len(wardens) == 1, wardens
    return supervisor, wardens[0]


def test_warden_says_what_it_is_and_waits_for_a_byte_another_holds(init, device):
    """An earlier warden still ending its group holds the second byte: the
    new warden waits for it, once, instead of being forked again and again."""
    device_shell_only(init)
    script = init()
    script.pid_file.parent.mkdir(parents=True)
    with open(script.pid_file, "w") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
        result = script("start")
        assert result.returncode == 0 and "still being ended" in result.stderr, result
        supervisor, warden = supervisor_and_warden(script)
        time.sleep(2)
        assert supervisor_and_warden(script) == (supervisor, warden), cpu_seconds(supervisor)
        assert os.path.basename(argv_of(warden)[0]) == "usb-signal-warden"
        assert os.path.basename(argv_of(supervisor)[0]) == "usb-signal-supervise"
    assert_nothing_left(script, script("stop"))


def test_sighup_reopens_the_log_and_stops_nothing(init, device):
    device_shell_only(init)
    script = init()
    assert script("start").returncode == 0
    relay = script.pid()
    device.wait_armed()
    aside = script.log.with_name("aside.log")
    script.log.rename(aside)
    os.kill(script.supervisors()[0], signal.SIGHUP)
    wait_for(script.log.exists, "the log made anew")
    device.raise_events("plug")
    device.wait_app_signals(1)
    wait_for(lambda: script.relayed() == ["UsbSignal usbPlugIn"], "the line in the new log")
    assert script.pid() == relay and script("status").returncode == 0


def test_log_rotates_by_lines_however_the_output_is_read(init, device):
    """The supervisor held while the relay prints 200 lines: it reads them in
    chunks that end within lines, and each file stays within its size and
    a line."""
    device_shell_only(init)
    script = init(LOG_MAX_SIZE=600)
    assert script("start").returncode == 0
    device.wait_armed()
    supervisor = script.supervisors()[0]
    os.kill(supervisor, signal.SIGSTOP)
    try:
        device.raise_events("plug", count=200)
        device.wait_app_signals(200)
    finally:
        os.kill(supervisor, signal.SIGCONT)
    # stop copies all the relay wrote before its end.
    assert_nothing_left(script, script("stop"))
    kept = script.log.with_name(script.log.name + ".1")
    for log in (script.log, kept):
        assert log.stat().st_size <= 600 + 47, log


def with_fork_probe(script, setting):
    """The supervisor's forks, counted from when it leaves its caller: the
    first runs the relay, the second its warden."""
    probes = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])
    script.write_settings(extra=f"export LD_PRELOAD={probes}/libfork_probe.so "
                                f"FORK_PROBE={setting}\n")


@pytest.mark.parametrize("failing", ["relay", "warden"])
def test_a_fork_refused_at_the_first_start_is_tried_again(init, device, failing):
    """A process limit at boot: start says so and succeeds, the supervisor
    tries again after its pause, and never runs a relay without a warden."""
    device_shell_only(init)
    script = init()
    with_fork_probe(script, "fail:1" if failing == "relay" else "fail:2")
    assert_said(script("start"), "usb-signal-relay started, not yet running: Resource "
                "temporarily unavailable; again in 1 s")
    wait_for(lambda: len(script.relays()) == 1, "a relay after the pause")
    device.wait_armed()
    assert re.sub(DATED, "", script.log_lines()[1]) == (
        f"cannot run {script.daemon}: Resource temporarily unavailable; trying again in 1 s")
    # Its warden ends it all if the supervisor is killed.
    os.kill(script.supervisors()[0], signal.SIGKILL)
    wait_for(lambda: not script.ours(), "nothing of ours left")


def test_a_supervisor_killed_before_its_warden_runs_leaves_nothing(init, device):
    """The relay waits for its warden before it runs anything."""
    device_shell_only(init)
    script = init()
    with_fork_probe(script, "pause:2")
    start = script.in_background()
    # The supervisor leads a session of its own; start, its parent, waits.
    supervisor = wait_for(lambda: [pid for pid in _live_pids()
                                   if argv_of(pid)[:2] == [script.supervisor, "start"] and
                                   _stat_fields(pid)[3:4] == [str(pid)]], "a supervisor")[0]
    wait_for(lambda: descendants(supervisor), "the relay's fork")
    os.kill(supervisor, signal.SIGKILL)
    start.wait(timeout=60)
    time.sleep(3)  # beyond the probe's pause: a relay that ran has its tools by now
    assert script.ours() == [] and live_processes_named("vorp-wait-event") == []


def test_a_stop_killed_after_its_mark_leaves_no_stopping_behind(init, device):
    """The pid file says "stopping" only while a stop or the supervisor
    stops it: the mark of a stop killed before it signalled holds nothing."""
    device_shell_only(init)
    script = init(STOP_TIMEOUT=LONG_STOP)
    assert script("start").returncode == 0
    relay = script.pid()
    script.pid_file.write_text(script.pid_file.read_text() + "stopping\n")
    assert_said(script("status"),
                rf"usb-signal-relay is running \(pid {relay}, supervised, restarted 0 times\)")
    result, seconds = script.timed("start")
    assert seconds < AT_ONCE
    assert_said(result, rf"usb-signal-relay is already running \(pid {relay}\)")


def environment_of(pid):
    return dict(entry.split("=", 1) for entry in _read(f"/proc/{pid}/environ").split("\0")
                if "=" in entry)


def test_what_it_starts_gets_the_defaults_files_environment_not_the_callers(init, device):
    """From an administrator's shell as at boot: TZ and LANG of the caller's,
    PATH and what the defaults file exports, nothing else."""
    script = init()
    script.write_settings(extra="export VORP_HINT='two words'\n")
    script.env.update(SECRET_TOKEN="s3cret", LD_DEBUG_OUTPUT="/tmp/debug", TZ="UTC0",
                      LINES_OF_A_VALUE="one\nexport SECRET_TOKEN=again")
    assert script("start").returncode == 0
    device.wait_armed()
    waiters = [pid for pid, _ in live_processes_named("vorp-wait-event")]
    for pid in [script.supervisors()[0], script.pid(), *waiters]:
        environment = environment_of(pid)
        assert not {"SECRET_TOKEN", "LD_DEBUG_OUTPUT", "LINES_OF_A_VALUE",
                    "USB_SIGNAL_RELAY_DEFAULTS"} & set(environment), environment
        assert (environment["TZ"], environment["VORP_HINT"], environment["PATH"]) == (
            "UTC0", "two words", script.settings["PATH"]), environment


def test_stop_waits_as_long_as_the_running_supervisor_may_take(init, device, tmp_path):
    """A relay that ignores SIGTERM and leaves its output held outside its
    group takes the supervisor three STOP_TIMEOUTs to end; a stop called
    with a shorter STOP_TIMEOUT than the supervisor's waits for all of it."""
    device_shell_only(init)
    holder = ["sleep", "61"]
    daemon = make_program(tmp_path / "stubborn", f"#!/bin/sh\nsetsid {' '.join(holder)} &\n"
                          "trap '' TERM\nexec sleep 1000\n")
    script = init(DAEMON=daemon, STOP_TIMEOUT=3)
    try:
        assert script("start").returncode == 0
        script.settings["STOP_TIMEOUT"] = 1
        script.write_settings()
        assert_said(script("stop"), "usb-signal-relay stopped")
        assert re.match(DATED + "stopped$", script.log_lines()[-1]), script.log_lines()
        assert not script.pid_file.exists()
    finally:
        for pid in _live_pids():
            if argv_of(pid) == holder:
                os.kill(pid, signal.SIGKILL)


def test_a_pid_file_removed_while_it_runs_lets_no_second_relay_start(init, device):
    """As a stop beside a start can unlink the file the new supervisor has
    just locked: the supervisor is still the one instance, found and
    stopped by its name, which only the kernel holds."""
    device_shell_only(init)
    script = init()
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


def ids_of(pid):
    """Real, effective, saved and file-system uids and gids, and the groups;
    None for a process that has ended."""
    fields = dict(line.split(":", 1) for line in _read(f"/proc/{pid}/status").splitlines())
    return (set(fields["Uid"].split()), set(fields["Gid"].split()),
            set(fields["Groups"].split())) if "Uid" in fields else None


def test_the_relay_and_all_it_starts_run_as_the_user_set(init, device):
    """USER: the relay, its shells and tools run as that user with its
    groups; the supervisor stays root, to write the log and the pid file."""
    device_shell_only(init)
    nobody = pwd.getpwnam("nobody")
    # A copy of the relay that user can reach, wherever the checkout lies.
    programs = Path(device.dir) / "bin"
    programs.mkdir()
    relay_copy = shutil.copy(RELAY, programs)
    os.chmod(programs, 0o755)
    os.chmod(device.dir, 0o711)
    script = init(DAEMON=relay_copy, USER="nobody")
    assert script("start").returncode == 0
    relay = script.pid()
    # Its shells come and go: a wait tool this user cannot reach ends at once.
    started = wait_for(lambda: [ids for ids in map(ids_of, descendants(relay)) if ids],
                       "a shell of the relay's")
    for uids, gids, groups in [ids_of(relay), *started]:
        assert (uids, gids) == ({str(nobody.pw_uid)}, {str(nobody.pw_gid)}), (uids, gids)
        assert "0" not in groups, groups
    assert ids_of(script.supervisors()[0])[0] == {"0"}
    assert_nothing_left(script, script("stop"))


def test_a_start_told_to_stop_while_it_waits_says_so(init, device, tmp_path):
    """A start that waits for a supervisor that stops, itself told to stop
    (a shutdown's SIGTERM to all): it says so, not that the wait ran out."""
    device_shell_only(init)
    daemon = make_program(tmp_path / "slow-to-stop", "#!/bin/sh\ntrap '' TERM\nexec sleep 1000\n")
    script = init(DAEMON=daemon, STOP_TIMEOUT=LONG_STOP)
    assert script("start").returncode == 0
    running = script.supervisors()[0]
    stop = script.in_background("stop")
    wait_for(lambda: "stopping" in _read(script.pid_file), "the stop's mark")
    start = subprocess.Popen(script.command("start"), env=script.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    waiting = wait_for(lambda: [pid for pid in _live_pids() if pid != running and
                                argv_of(pid)[:2] == [script.supervisor, "start"] and
                                _stat_fields(pid)[3:4] == [str(pid)]], "the waiting supervisor")
    time.sleep(0.5)
    os.kill(waiting[0], signal.SIGTERM)
    out, err = start.communicate(timeout=AT_ONCE)
    assert (start.returncode, out) == (1, ""), err
    assert err == ("usb-signal-relay: told to stop while it waited for the supervisor that "
                   f"stops (pid {running})\n"), err
    os.kill(running, signal.SIGKILL)
    stop.wait(timeout=60)


def test_a_name_another_user_holds_is_not_taken_for_a_supervisor(init, device):
    """Any user can bind an abstract name: one who binds the supervisor's
    makes start fail, loudly, and is neither signalled nor reported as the
    relay's supervisor. (A short pid file's path is the name itself.)"""
    device_shell_only(init)
    script = init(PIDFILE=Path(device.dir) / "relay.pid")
    squatter = subprocess.Popen(
        [sys.executable, "-c", "import socket, time\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         f"s.bind('\\0usb-signal-relay {script.pid_file}')\ns.listen()\n"
         "print('bound', flush=True)\ntime.sleep(600)\n"],
        user=65534, group=65534, stdout=subprocess.PIPE, text=True)
    try:
        assert squatter.stdout.readline() == "bound\n"
        held = f"the supervisor's name for {script.pid_file} is held by another user's process\n"
        for action, status in (("start", 1), ("status", 4), ("stop", 1)):
            result = script(action)
            assert (result.returncode, result.stderr) == (status, f"usb-signal-relay: {held}"), \
                result
        assert squatter.poll() is None and script.ours() == []
    finally:
        squatter.kill()
        squatter.wait()
