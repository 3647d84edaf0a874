"""The relay supervised: restarts, the warden, the supervisor killed, a fork
refused, and what the relay starts with."""
import fcntl
import os
import pwd
import re
import select
import shutil
import signal
import time
from pathlib import Path

import pytest

from conftest import (RELAY, _live_pids, _read, _stat_fields, argv_of, cpu_seconds, descendants,
                      live_processes_named, wait_for)
from .harness import (AT_ONCE, DATED, V, assert_said, assert_nothing_left, assert_plug_in_relayed,
                      make_program, ids_of)


@pytest.mark.parametrize("case", ["relay", "its-group", "its-output-elsewhere",
                                  "its-reap-interrupted"])
def test_relay_that_dies_is_restarted_without_its_old_waiters(init, device, tmp_path, case):
    """The relay alone, or its whole group at once, or a relay that sends its
    output elsewhere: then the output closes before the supervisor hears of
    the end, and nothing is left to wait for; or the supervisor's waits for
    its children each interrupted once (a preloaded probe), as a signal that
    comes meanwhile does."""
    settings, elsewhere = {}, case == "its-output-elsewhere"
    if elsewhere:
        settings["DAEMON"] = make_program(tmp_path / "relay-to-a-file",
                                          f'#!/bin/sh\nexec {RELAY} >> {tmp_path}/out 2>&1\n')
    script = init(**settings)
    interruptions = tmp_path / "interruptions"
    if case == "its-reap-interrupted":
        probes = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])
        script.write_settings(extra=f"export LD_PRELOAD={probes}/libinterrupt_probe.so "
                                    f"INTERRUPT_PROBE={interruptions}\n")
    assert script("start").returncode == 0
    device.wait_armed()
    old = script.pid()
    (os.killpg if case == "its-group" else os.kill)(old, signal.SIGKILL)
    new = wait_for(lambda: [pid for pid in script.relays() if pid != old], "another relay")[0]
    # Reaped before the next one ran: not left a zombie.
    assert not os.path.exists(f"/proc/{old}"), f"relay {old} left: {_stat_fields(old)[:1]}"
    if case == "its-reap-interrupted":
        assert _read(interruptions), "no wait of the supervisor's was interrupted"
    device.wait_armed()
    # Four waiters, all the new relay's: the old ones are gone.
    assert len(live_processes_named("vorp-wait-event")) == 4
    device.raise_events("plug")
    device.wait_app_signals(1)
    time.sleep(1)
    assert device.app_signals() == [(44, "usbPlugIn")]
    wait_for(lambda: script.pid_file.exists() and script.pid() == new, "the new pid in the file")
    assert_said(script("status"),
              rf"usb-signal-relay is running \(pid {new}, supervised, restarted 1 time, version {V}\)")
    # The pause is what the log says (a wall clock would measure the load).
    assert [re.sub(DATED, "", line) for line in script.log_lines()] == [
        "starting", f"the relay (pid {old}) ended by signal 9 (Killed); restarting in 1 s "
        "(restart 1)"] + ([] if elsewhere else ["UsbSignal usbPlugIn"])


def test_respawn_pause_starts_again_after_a_relay_that_ran_10_s(busybox_init, device):
    script = busybox_init()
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


def test_relay_ends_with_its_supervisor_when_no_warden_can_act(busybox_init, device):
    """The kernel's parent-death signal: the supervisor, held stopped while
    its warden is killed, then killed itself, takes the relay along."""
    script = busybox_init()
    assert script("start").returncode == 0
    relay = script.pid()
    supervisor, warden = script.supervisor_and_warden()
    os.kill(supervisor, signal.SIGSTOP)
    os.kill(warden, signal.SIGKILL)
    os.kill(supervisor, signal.SIGKILL)
    wait_for(lambda: relay not in _live_pids(), "the relay to end with its supervisor")


def test_supervisor_killed_takes_all_of_ours_with_it_and_start_restores_one(init, device):
    """SIGKILL, as the out-of-memory killer sends it: the relay, its shells
    and its wait tools end too, and nothing of ours runs unsupervised."""
    script = init()
    assert script("start").returncode == 0
    device.wait_armed()
    os.kill(script.supervisors()[0], signal.SIGKILL)
    script.wait_none_left()
    assert_said(script("status"), rf"usb-signal-relay is dead, but {script.pid_file} remains", 1)
    assert_said(script("start"), r"usb-signal-relay started \(pid \d+\)")
    assert_plug_in_relayed(device)
    assert_nothing_left(script, script("stop"))


def test_supervisor_killed_a_member_that_ignores_sigterm_is_killed_after_stop_timeout(
        busybox_init, device, tmp_path):
    """The warden's SIGTERM ends the relay's group but a member that ignores
    it and holds the relay's output; the warden's SIGKILL after STOP_TIMEOUT
    ends that one too."""
    daemon = make_program(tmp_path / "relay-with-a-stubborn-child",
                          "#!/bin/sh\n(trap '' TERM; exec sleep 1000) &\n"
                          f"echo $! > {tmp_path}/stubborn\nexec {RELAY}\n")
    script = busybox_init(DAEMON=daemon, STOP_TIMEOUT=1)
    assert script("start").returncode == 0
    device.wait_armed()
    stubborn = int((tmp_path / "stubborn").read_text())
    ignored = int(re.search(r"SigIgn:\s*(\w+)", _read(f"/proc/{stubborn}/status"))[1], 16)
    assert ignored & (1 << (signal.SIGTERM - 1)), "the member does not ignore SIGTERM"
    os.kill(script.supervisors()[0], signal.SIGKILL)
    script.wait_none_left()
    wait_for(lambda: stubborn not in _live_pids(), "the member that ignores SIGTERM to end")


def test_callers_descriptors_reach_nothing_it_starts(busybox_init, device):
    """An update script that holds a pipe's end (or a lock) runs start: the
    end closes once start returns; the relay has 0, 1 and 2, and 3, its
    standard output kept for its event lines; its tools have none of it,
    their standard output the relay's standard error."""
    script = busybox_init()
    reader, writer = os.pipe()
    try:
        result = script("start", pass_fds=(writer,))
        os.close(writer)
        assert result.returncode == 0, result
        assert select.select([reader], [], [], AT_ONCE)[0] and os.read(reader, 1) == b""
    finally:
        os.close(reader)
    device.wait_armed()  # past the loader, which opens its libraries with descriptor 3
    def descriptors(pid):
        return {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    relay = descriptors(script.pid())
    assert sorted(relay) == ["0", "1", "2", "3"] and relay["1"] == relay["2"] != relay["3"], relay
    assert all(relay[fd].startswith("pipe:") for fd in "123"), relay
    waiters = live_processes_named("vorp-wait-event")
    assert len(waiters) == 4, waiters
    for waiter, _ in waiters:
        tool = descriptors(waiter)  # and the stand-in's own socket
        assert [tool[fd] for fd in "012"] == [relay["0"], relay["2"], relay["2"]], (tool, relay)
        assert relay["3"] not in tool.values(), (tool, relay)


def test_warden_says_what_it_is_and_waits_for_a_byte_another_holds(busybox_init, device):
    """An earlier warden still ending its group holds the second byte: the
    new warden waits for it, once, instead of being forked again and again."""
    script = busybox_init()
    script.pid_file.parent.mkdir(parents=True)
    with open(script.locks, "w") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
        result = script("start")
        assert result.returncode == 0 and "still being ended" in result.stderr, result
        supervisor, warden = script.supervisor_and_warden()
        time.sleep(2)
        assert script.supervisor_and_warden() == (supervisor, warden), cpu_seconds(supervisor)
        assert os.path.basename(argv_of(warden)[0]) == "usb-signal-warden"
        assert os.path.basename(argv_of(supervisor)[0]) == "usb-signal-supervise"
    assert_nothing_left(script, script("stop"))


@pytest.mark.parametrize("failing", ["relay", "warden"])
def test_a_fork_refused_at_the_first_start_is_tried_again(busybox_init, device, failing):
    """A process limit at boot: start says so and succeeds, the supervisor
    tries again after its pause, and never runs a relay without a warden."""
    script = busybox_init()
    script.with_fork_probe("fail:1" if failing == "relay" else "fail:2")
    assert_said(script("start"), "usb-signal-relay started, not yet running: Resource "
                "temporarily unavailable; again in 1 s")
    wait_for(lambda: len(script.relays()) == 1, "a relay after the pause")
    device.wait_armed()
    assert re.sub(DATED, "", script.log_lines()[1]) == (
        f"cannot run {script.daemon}: Resource temporarily unavailable; trying again in 1 s")
    # Its warden ends it all if the supervisor is killed.
    os.kill(script.supervisors()[0], signal.SIGKILL)
    script.wait_none_left()


def test_a_supervisor_killed_before_its_warden_runs_leaves_nothing(busybox_init, device):
    """The relay waits for its warden before it runs anything."""
    script = busybox_init()
    script.with_fork_probe("pause:2")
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


def test_the_relay_and_all_it_starts_run_as_the_user_set(busybox_init, device):
    """USER: the relay, its shells and tools run as that user with its
    groups; the supervisor stays root, to write the log and the pid file."""
    nobody = pwd.getpwnam("nobody")
    # A copy of the relay that user can reach, wherever the checkout lies.
    programs = Path(device.dir) / "bin"
    programs.mkdir()
    relay_copy = shutil.copy(RELAY, programs)
    # A wait tool that user can run and that waits: one it cannot reach, or
    # the stand-in in a runtime directory not its own, ends at once, and
    # its shells live for moments a look at /proc may miss.
    make_program(programs / "vorp-wait-event", "#!/bin/sh\nexec /bin/sleep 1000\n")
    os.chmod(programs, 0o755)
    os.chmod(device.dir, 0o711)
    script = busybox_init(DAEMON=relay_copy, USER="nobody")
    script.settings["PATH"] = f"{programs}:{script.settings['PATH']}"
    script.write_settings()
    assert script("start").returncode == 0
    relay = script.pid()

    def wait_commands():
        found = [ids for ids in map(ids_of, descendants(relay)) if ids]
        return found if len(found) >= 4 else None
    started = wait_for(wait_commands, "the relay's four wait commands")
    for uids, gids, groups in [ids_of(relay), *started]:
        assert (uids, gids) == ({str(nobody.pw_uid)}, {str(nobody.pw_gid)}), (uids, gids)
        assert "0" not in groups, groups
    assert ids_of(script.supervisors()[0])[0] == {"0"}
    assert_nothing_left(script, script("stop"))
