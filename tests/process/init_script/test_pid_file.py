"""The pid file's convention: its first line the supervisor, the process
that takes the service's signals, so that the habits of integrators (a kill
of the pid file's pid, start-stop-daemon) stop it as stop does; the relay's
pid on a line of its own."""
import os
import re
import signal
import subprocess

import pytest

from conftest import _read, wait_for
from .harness import AT_ONCE, DATED, LONG_STOP, assert_said, lock_holder, make_program

# How a habit stops a service by its pid file. Under BusyBox, kill goes on
# past a word that is no number, so every word of the file is tried.
STOPS = {
    "kill of its first line": ["sh", "-c", 'kill "$(head -n 1 "$0")"'],
    "kill of every word in it": ["busybox", "sh", "-c", 'kill $(cat "$0")'],
    "start-stop-daemon": ["start-stop-daemon", "-K", "-p"],
    "BusyBox's start-stop-daemon": ["busybox", "start-stop-daemon", "-K", "-p"],
}


@pytest.mark.parametrize("how", STOPS)
def test_the_pid_files_pid_stops_the_service_as_stop_does(busybox_init, device, how):
    script = busybox_init()
    assert script("start").returncode == 0
    device.wait_armed()
    result = subprocess.run([*STOPS[how], str(script.pid_file)], capture_output=True, text=True,
                            timeout=AT_ONCE)
    assert result.returncode == 0 or how == "kill of every word in it", result
    wait_for(lambda: re.search(r"stopped$|restarting", _read(script.log), re.M),
             "the supervisor's word")
    assert re.match(DATED + "stopped$", script.log_lines()[-1]), script.log_lines()
    script.wait_none_left()
    assert_said(script("status"), "usb-signal-relay is not running", 3)


def test_in_run_the_first_line_is_the_process_init_watches(busybox_init, device):
    script = busybox_init()
    run = script.in_background("run")
    try:
        device.wait_armed()
        assert script.pid_lines()[0] == str(run.pid)
        os.kill(run.pid, signal.SIGTERM)
        assert run.wait(timeout=LONG_STOP) == 0
        script.wait_none_left()
    finally:
        if run.poll() is None:
            run.kill()


def test_the_pid_files_lines_while_running_restarting_and_stopping(busybox_init, device, tmp_path):
    """A relay that fails at once until told otherwise, then one that
    ignores SIGTERM: the file between two relays, with one, and while a
    stop waits."""
    ready = tmp_path / "ready"
    daemon = make_program(tmp_path / "relay",
                          f"#!/bin/sh\n[ -e {ready} ] || exit 1\ntrap '' TERM\nexec sleep 1000\n")
    script = busybox_init(DAEMON=daemon, STOP_TIMEOUT=LONG_STOP)
    assert script("start").returncode == 0
    supervisor = lock_holder(script.locks, 0)
    assert supervisor in script.supervisors()

    def lines():
        text = _read(script.pid_file)
        # kill $(cat PIDFILE) signals the first word's pid alone.
        assert not any(word.isdigit() for word in text.split()[1:]), text
        return text.splitlines()

    def between_relays():
        now = lines()
        return now[1:2] != [] and now[1].startswith("restarts=") and now

    # Restarting: the pauses double, each spent without a relay line.
    between = wait_for(between_relays, "the file between two relays")
    assert between[0] == str(supervisor) and re.fullmatch(r"restarts=[1-9]\d*", between[1])
    assert between[2:] == [f"stop-timeout={LONG_STOP}"], between
    ready.touch()
    # The relay once it ignores SIGTERM: the script has become the sleep.
    relay = wait_for(lambda: script.pid() and
                     _read(f"/proc/{script.pid()}/cmdline") == "sleep\x001000\x00" and
                     script.pid(), "a relay that runs")
    restarts = script.pid_lines()[2]
    assert lines() == [str(supervisor), f"relay={relay}", restarts, f"stop-timeout={LONG_STOP}"]

    stop = script.in_background("stop")
    try:
        wait_for(lambda: "stopping" in lines(), "the stop's mark")
        assert lines() == [str(supervisor), f"relay={relay}", restarts,
                           f"stop-timeout={LONG_STOP}", "stopping"]
        os.kill(relay, signal.SIGKILL)
        assert stop.wait(timeout=LONG_STOP) == 0
    finally:
        if stop.poll() is None:
            stop.kill()
    assert not script.pid_file.exists()
