"""start, stop, restart, status and run: what each does and says."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import (RELAY, _live_pids, _read, _stat_fields, argv_of, live_processes_named,
                      wait_for)
from .harness import (AT_ONCE, ERA_BUSYBOX, LONG_STOP, DATED, V, VERSION, assert_said,
                      assert_nothing_left, assert_plug_in_relayed, make_program)


def test_start_relays_every_event_and_stop_leaves_nothing(init, device):
    script = init()
    assert_said(script("status"), "usb-signal-relay is not running", 3)
    assert_said(script("start"), r"usb-signal-relay started \(pid \d+\)")
    pid = script.pid()
    assert_said(script("start"), rf"usb-signal-relay is already running \(pid {pid}\)")
    assert_said(script("status"),
              rf"usb-signal-relay is running \(pid {pid}, supervised, restarted 0 times, version {V}\)")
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


def test_status_codes(init, tmp_path):
    script = init(RESPAWN="no")
    assert script("status").returncode == 3
    assert_said(script("reload"), "usb-signal-relay is not running", 7)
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


def test_the_version_is_said_and_help_is_no_error(init):
    """The init script's usage, --version and --help: the relay's version is
    its supervisor's (the relay takes no arguments)."""
    script = init()
    assert re.fullmatch(rf"usage: \S+ \{{start\|.*\|check\}} \(usb-signal-relay {V}\)\n",
                        script("bogus").stderr)
    run = [script.supervisor]
    said = subprocess.run([*run, "--version"], capture_output=True, text=True)
    assert (said.returncode, said.stdout, said.stderr) == (
        0, f"usb-signal-supervise (usb-signal-relay) {VERSION}\n", ""), said
    for asked, status, out in [("--help", 0, "stdout"), ("-h", 0, "stdout"),
                               (None, 2, "stderr"), ("--versions", 2, "stderr")]:
        said = subprocess.run([*run, *([asked] if asked else [])], capture_output=True,
                              text=True)
        assert said.returncode == status, said
        assert getattr(said, out).startswith("usage: usb-signal-supervise start|"), said
        assert "usb-signal-supervise --version | --help" in getattr(said, out), said
        assert not getattr(said, "stderr" if out == "stdout" else "stdout"), said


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


def test_a_wrapper_script_as_the_daemon_is_supervised_as_the_relay(init, device, tmp_path):
    wrapper = make_program(tmp_path / "relay-wrapper", f'#!/bin/sh\nexec {RELAY} "$@"\n')
    script = init(DAEMON=wrapper)
    # A start behind the running one says so at once: the lock decides.
    for start in range(3):
        result, seconds = script.timed("start")
        assert result.returncode == 0 and seconds < AT_ONCE, (start, seconds, result)
    assert len(script.supervisors()) == 1
    # Once the wrapper has run it; not by name alone: a watcher's fork
    # keeps the relay's name until it runs its shell.
    wait_for(lambda: script.relays() == [script.pid()], "the one relay, as the wrapper's")
    assert_plug_in_relayed(device)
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


def test_a_killall_that_takes_no_signal_number_sends_nothing_and_the_log_says_why(
        busybox_init, device, tmp_path):
    """BusyBox 1.1.3's killall knows signals by name only: each event is
    logged, no signal goes, and the log says why beneath the event's line."""
    script = busybox_init()
    old = tmp_path / "old"
    old.mkdir()
    (old / "killall").symlink_to(ERA_BUSYBOX.format("1.1.3"))
    script.settings["PATH"] = f"{old}:{script.settings['PATH']}"
    script.write_settings()
    assert script("start").returncode == 0
    device.wait_armed()
    device.raise_events("plug")
    said = "relay: killall: bad signal name '44'"
    wait_for(lambda: said in script.log_lines(), "killall's word")
    lines = script.log_lines()
    assert lines[lines.index(said) - 1] == "UsbSignal usbPlugIn"
    time.sleep(1)
    assert device.app_signals() == []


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


def test_stop_does_not_depend_on_what_else_runs(busybox_init, device):
    """1,500 other processes, half of them shells: stop asks the kernel,
    not /proc."""
    script = busybox_init(STOP_TIMEOUT=LONG_STOP)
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
def test_without_proc_start_status_and_stop_still_work(busybox_init):
    """Early in a boot, or in a chroot: nothing of the launcher reads /proc."""
    script = busybox_init()
    for action, said in [("start", r"usb-signal-relay started \(pid \d+\)"),
                         ("status", r"usb-signal-relay is running \(pid \d+, supervised, "
                                    rf"restarted 0 times, version {V}\)"),
                         ("start", r"usb-signal-relay is already running \(pid \d+\)"),
                         ("stop", "usb-signal-relay stopped")]:
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'umount -l /proc && exec "$@"', "without-proc", *script.command(action)]
        assert_said(subprocess.run(command, env=script.env, capture_output=True, text=True,
                                   timeout=60), said)
    assert script.ours() == []


def test_foreground_supervisor_waits_for_the_running_one_and_takes_over(busybox_init, device):
    """run, as init's respawn starts it, beside a start: one relay at a
    time; the foreground one takes over when the other is stopped, and
    ends everything when it is killed."""
    script = busybox_init()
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
        assert_plug_in_relayed(device)
        foreground.kill()
        foreground.wait(timeout=60)
        script.wait_none_left()
    finally:
        foreground.kill()
        foreground.wait()


def test_stop_waits_as_long_as_the_running_supervisor_may_take(busybox_init, device, tmp_path):
    """A relay that ignores SIGTERM and leaves its output held outside its
    group takes the supervisor three STOP_TIMEOUTs to end; a stop called
    with a shorter STOP_TIMEOUT than the supervisor's waits for all of it."""
    holder = ["sleep", "61"]
    daemon = make_program(tmp_path / "stubborn", f"#!/bin/sh\nsetsid {' '.join(holder)} &\n"
                          "trap '' TERM\nexec sleep 1000\n")
    script = busybox_init(DAEMON=daemon, STOP_TIMEOUT=3)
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


def test_a_start_told_to_stop_while_it_waits_says_so(busybox_init, device, tmp_path):
    """A start that waits for a supervisor that stops, itself told to stop
    (a shutdown's SIGTERM to all): it says so, not that the wait ran out."""
    daemon = make_program(tmp_path / "slow-to-stop", "#!/bin/sh\ntrap '' TERM\nexec sleep 1000\n")
    script = busybox_init(DAEMON=daemon, STOP_TIMEOUT=LONG_STOP)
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


def test_restart_whose_stop_fails_starts_nothing(busybox_init, device):
    """No supervisor, and its warden's byte held on (what a killed
    supervisor's relay left, still being ended): the stop within restart
    fails, and restart says so and starts nothing."""
    script = busybox_init(STOP_TIMEOUT=1)
    script.pid_file.parent.mkdir(parents=True)
    with open(script.locks, "w") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
        result = script("restart")
        assert (result.returncode, result.stdout) == (1, ""), result
        assert result.stderr == ("usb-signal-relay: what the relay left still runs (its "
                                 f"warden, pid {os.getpid()})\n"), result
        assert script.ours() == [] and not script.pid_file.exists()
    assert_said(script("status"), "usb-signal-relay is not running", 3)
