"""start, stop and status tell the truth: stopping only moves forward,
"already running" and "stopped" only on the kernel's word (the lock's
holder), and a holder that does not answer is still a holder. Races are
widened where needed by holding one of the supervisor's steps (a preloaded
probe)."""
import contextlib
import fcntl
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import _live_pids, _read, _stat_fields, argv_of, wait_for
from procfs import own_cpu_seconds
from .harness import (DATED, LONG_STOP, assert_nothing_left, assert_plug_in_relayed, lock_holder,
                      make_program)

PROBES = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])


def with_probe(script, setting):
    """A probe preloaded into every program the script runs; only the
    supervisor, a session leader, is touched."""
    name, value = setting.split("=", 1)
    probe = {"FORK_PROBE": "libfork_probe.so", "DELAY_PROBE": "libdelay_probe.so"}[name]
    script.write_settings(extra=f"export LD_PRELOAD={PROBES}/{probe} {name}={value}\n")


def session_leader_of(script):
    """The supervisor that start forked, once it leads its own session."""
    return wait_for(lambda: [pid for pid in _live_pids()
                             if argv_of(pid)[:2] == [script.supervisor, "start"] and
                             _stat_fields(pid)[3:4] == [str(pid)]], "a supervisor")[0]


def test_what_the_relay_left_without_its_output_is_killed_after_stop_timeout(busybox_init,
                                                                             tmp_path):
    """A member of the relay's group that ignores SIGTERM and holds no
    output, as the relay closed its own: SIGKILL after STOP_TIMEOUT, said."""
    stubborn = ["sleep", "1001"]
    daemon = make_program(tmp_path / "quiet-relay",
                          f"#!/bin/sh\n(trap '' TERM; exec {' '.join(stubborn)}) "
                          f"> /dev/null 2>&1 &\nexec {os.environ['RELAY']} > /dev/null 2>&1\n")
    script = busybox_init(DAEMON=daemon)
    assert script("start").returncode == 0
    wait_for(lambda: [pid for pid in _live_pids() if argv_of(pid) == stubborn], "its member")
    assert_nothing_left(script, script("stop"))
    assert [pid for pid in _live_pids() if argv_of(pid) == stubborn] == []
    assert re.match(DATED + rf"what the relay \(pid \d+\) left ran on 3 s after SIGTERM: killed$",
                    script.log_lines()[-2]), script.log_lines()


@pytest.mark.parametrize("case", ["stopped", "waiting for an earlier warden"])
def test_stop_ends_a_supervisor_that_does_not_answer(busybox_init, device, case):
    script = busybox_init(PIDFILE=Path(device.dir) / "relay.pid")
    wardens, starting = [], None
    if case == "waiting for an earlier warden":
        # Its byte, held on the lock file (and on the pid file, where an
        # older supervisor kept its locks).
        wardens = [open(path, "w") for path in (script.locks, script.pid_file)]
        for warden in wardens:
            fcntl.lockf(warden, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
        starting = script.in_background("start")
        wait_for(script.supervisors, "the supervisor")
        time.sleep(1)
    else:
        assert script("start").returncode == 0
        os.kill(script.supervisors()[0], signal.SIGSTOP)
    try:
        stopped = script("stop")
        # The start that waited ends once its supervisor has: after the
        # stop, maybe, on a busy machine.
        if starting:
            starting.wait(timeout=60)
        assert_nothing_left(script, stopped)
        assert script("status").returncode == 3
    finally:
        for warden in wardens:
            warden.close()


def test_two_pid_files_whose_long_paths_differ_in_the_last_byte_are_two_services(
        busybox_init, tmp_path):
    base = tmp_path / "run"
    base.mkdir()
    pad = "x" * (90 - len(f"{base}/") - len(".pid1"))
    first, second = (busybox_init(PIDFILE=base / f"{pad}.pid{n}") for n in (1, 2))
    assert len(str(first.pid_file)) == 90
    for script in (first, second):
        result = script("start")
        assert result.returncode == 0 and "started (pid" in result.stdout, result
    assert len(first.supervisors() + second.supervisors()) == 2
    assert [script("stop").returncode for script in (first, second)] == [0, 0]
    assert first.ours() == second.ours() == []


def test_a_relay_whose_warden_cannot_be_forked_again_is_killed_and_restarted(busybox_init,
                                                                              device, tmp_path):
    """The warden killed, and the next fork refused: the relay, which here
    ignores SIGTERM, gets SIGKILL after STOP_TIMEOUT and comes back with a
    warden."""
    daemon = make_program(tmp_path / "deaf-relay",
                          f"#!/bin/sh\ntrap '' TERM\n{os.environ['RELAY']}\n")
    script = busybox_init(DAEMON=daemon)
    with_probe(script, "FORK_PROBE=fail:3")  # the relay, its warden, the warden again
    assert script("start").returncode == 0
    device.wait_armed()
    relay = script.pid()
    supervisor, warden = script.supervisor_and_warden()
    os.kill(warden, signal.SIGKILL)
    wait_for(lambda: script.pid() not in (0, relay) and os.path.exists(f"/proc/{script.pid()}"),
             "a new relay")
    assert script.supervisor_and_warden()[0] == supervisor
    assert any(re.match(DATED + rf"cannot start a warden for the relay \(pid {relay}\)", line)
               for line in script.log_lines()), script.log_lines()
    assert_plug_in_relayed(device)


def stopping_marked(script):
    """Whether a stop holds its mark: the third byte of the lock file."""
    return lock_holder(script.locks, 2) != 0


def wakeups(pid):
    fields = dict(line.split(":", 1) for line in _read(f"/proc/{pid}/status").splitlines())
    return sum(int(fields[name]) for name in ("voluntary_ctxt_switches",
                                              "nonvoluntary_ctxt_switches"))


def test_run_waiting_beside_a_start_does_not_wake_the_running_supervisor(busybox_init):
    """Both inittab lines, a documented mistake: run waits in the kernel."""
    script = busybox_init()
    assert script("start").returncode == 0
    running = script.supervisors()[0]
    foreground = subprocess.Popen(script.command("run"), env=script.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert "waiting for the supervisor that runs" in foreground.stderr.readline()
        before = wakeups(running)
        time.sleep(2)
        assert wakeups(running) - before <= 2
    finally:
        foreground.kill()
        foreground.wait()


def test_a_relay_that_sends_its_output_elsewhere_leaves_its_supervisor_asleep(busybox_init,
                                                                              device, tmp_path):
    """Its output closed while it runs (a wrapper that sends it to
    /dev/null): the supervisor lets it go and sleeps while the relay
    relays, rather than waking on it again and again."""
    daemon = make_program(tmp_path / "quiet-relay",
                          f"#!/bin/sh\nexec {os.environ['RELAY']} > /dev/null 2>&1\n")
    script = busybox_init(DAEMON=daemon)
    assert script("start").returncode == 0
    supervisor = script.supervisors()[0]
    assert_plug_in_relayed(device)
    before = own_cpu_seconds([supervisor])
    time.sleep(1)
    used = own_cpu_seconds([supervisor]) - before
    # Asleep, it uses none; waking at each look, all it is given.
    assert used < 0.1, f"{used:.3f} s of CPU in a second of a quiet relay"
    assert script("status").returncode == 0


def test_start_and_status_while_a_supervisor_ends_after_removing_its_pid_file(busybox_init,
                                                                               device):
    """Between the pid file's removal and the supervisor's end (held 1.5 s
    there): status says stopping, and start waits for the end, then starts;
    the new pid file says stopping no longer than the stop lives on."""
    script = busybox_init(STOP_TIMEOUT=LONG_STOP)
    with_probe(script, "DELAY_PROBE=unlink:1500")
    assert script("start").returncode == 0
    stop = script.in_background("stop")
    wait_for(lambda: not script.pid_file.exists(), "the pid file removed")
    status = script("status")
    assert status.stdout.startswith("usb-signal-relay is stopping"), status
    started = script("start")
    assert started.returncode == 0 and "started (pid" in started.stdout, started
    assert stop.wait(timeout=60) == 0
    wait_for(lambda: len(script.relays()) == 1, "the new relay")
    wait_for(lambda: "stopping" not in _read(script.pid_file).splitlines(),
             "the new pid file without the stop's mark")
    assert_plug_in_relayed(device)


def test_a_stop_is_never_undone_by_the_supervisors_own_writes(busybox_init, device):
    """A stop during a respawn, the supervisor's pid file writes held 400 ms:
    from the stop on, status says stopping and start waits for the end."""
    script = busybox_init()
    with_probe(script, "DELAY_PROBE=write:400")
    assert script("start").returncode == 0
    os.kill(script.pid(), signal.SIGKILL)
    stop = script.in_background("stop")
    wait_for(lambda: stopping_marked(script), "the stop's mark")
    status = script("status")
    assert status.stdout.startswith("usb-signal-relay is stopping"), status
    started = script("start")
    assert started.returncode == 0 and "started (pid" in started.stdout, started
    assert stop.wait(timeout=60) == 0
    wait_for(lambda: len(script.relays()) == 1 and len(script.supervisors()) == 1,
             "one relay after the stop")
    assert_plug_in_relayed(device)


def test_a_start_behind_a_stop_longer_than_stop_timeout_waits_for_its_end(busybox_init,
                                                                          tmp_path):
    """The relay and a member of its group both ignore SIGTERM: the stop
    takes STOP_TIMEOUT for each, and a start behind it waits for it all,
    then starts, rather than giving up after one STOP_TIMEOUT."""
    stubborn, once = ["sleep", "1002"], tmp_path / "deaf once"
    daemon = make_program(tmp_path / "deaf-relay",
                          f"#!/bin/sh\n[ -e '{once}' ] && exec {os.environ['RELAY']}\n"
                          f"touch '{once}'\ntrap '' TERM\n(exec {' '.join(stubborn)}) &\n"
                          f"{os.environ['RELAY']}\n")
    script = busybox_init(DAEMON=daemon, STOP_TIMEOUT=4)
    assert script("start").returncode == 0
    wait_for(lambda: [pid for pid in _live_pids() if argv_of(pid) == stubborn], "its member")
    stop = script.in_background("stop")
    wait_for(lambda: stopping_marked(script), "the stop's mark")
    started, waited = script.timed("start")
    assert stop.wait(timeout=60) == 0
    assert started.returncode == 0 and "started (pid" in started.stdout, started
    assert waited > 4, "the stop was over within STOP_TIMEOUT: the case is not made"
    wait_for(lambda: len(script.relays()) == 1, "the new relay")


def test_a_stop_ends_the_relay_while_the_disk_holds_up_the_pid_file(busybox_init):
    """The stop's pid file write held as a busy disk or a flash collecting
    its garbage holds it (7 s seen): the relay has ended meanwhile, not
    relaying on until the write is done."""
    script = busybox_init(STOP_TIMEOUT=LONG_STOP)
    with_probe(script, "DELAY_PROBE=stopping:120000")
    assert script("start").returncode == 0
    relay, supervisor = script.pid(), script.supervisors()[0]
    stop = script.in_background("stop")
    try:
        wait_for(lambda: relay not in _live_pids(), "the relay's end, its supervisor held")
        assert stop.poll() is None, "the relay ended only as the stop killed its supervisor"
        assert "stopping" not in script.pid_file.read_text(), "the write is held"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(supervisor, signal.SIGKILL)
        stop.wait(timeout=60)


def test_a_start_behind_a_mark_with_no_stop_behind_it_looks_again(busybox_init):
    """A stop's mark with no stop behind it any more (one killed before it
    could signal, or the last moments of one that ended the supervisor
    before): a start that waits on it looks again and says what runs."""
    script = busybox_init()
    assert script("start").returncode == 0
    running = script.supervisors()
    with open(script.locks, "rb") as locks:
        fcntl.lockf(locks, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 2)
        start = subprocess.Popen(script.command("start"), env=script.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        # Waiting in the kernel for the lock (fcntl_setlk, or its kernel's name).
        wait_for(lambda: [pid for pid in _live_pids() if pid not in running and
                          argv_of(pid)[:2] == [script.supervisor, "start"] and
                          any(word in _read(f"/proc/{pid}/wchan") for word in ("lock", "setlk"))],
                 "a start waiting on it")
    out, err = start.communicate(timeout=60)
    assert (start.returncode, out) == (0, f"usb-signal-relay is already running (pid "
                                          f"{script.pid()})\n"), err
    assert script.supervisors() == running


def test_a_start_whose_supervisor_dies_says_so(busybox_init):
    script = busybox_init()
    with_probe(script, "FORK_PROBE=pause:1")  # the relay's fork held 2 s
    start = subprocess.Popen(script.command("start"), env=script.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    supervisor = session_leader_of(script)
    os.kill(supervisor, signal.SIGKILL)
    out, err = start.communicate(timeout=60)
    assert (start.returncode, out) == (1, ""), err
    assert err == (f"usb-signal-relay: the supervisor (pid {supervisor}) ended by signal 9 "
                   "(Killed) before the relay ran\n"), err
