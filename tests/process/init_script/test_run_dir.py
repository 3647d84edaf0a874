"""Where the supervisor's files may lie: only where root alone writes, so
that what is there root made, and a second name made elsewhere changes
nothing; and a group id signalled only while the kernel keeps it ours.
Another user is nobody; a hard link that Linux 2.6.14 lets any user make
(no protected_hardlinks) is made here by root, as a stand-in."""
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import RELAY, _pids, _stat_fields, wait_for
from .harness import NOBODY, as_nobody, assert_plug_in_relayed, make_program
from .test_check import rows_of


def check_row(script, row):
    """(ok, text) of one row of check."""
    return rows_of(script("check"))[row]


@pytest.mark.parametrize("run_file", ["PIDFILE.locks", "PIDFILE", "LOGFILE"])
def test_a_second_name_made_elsewhere_changes_nothing(busybox_init, device, shared_dir,
                                                      run_file):
    """Another user hard-links a run file from a directory of theirs on the
    same file system: status, restart, and a start after the supervisor was
    killed (the files, and the link, left behind) all go as without it."""
    script = busybox_init()
    named = {"PIDFILE.locks": script.locks, "PIDFILE": script.pid_file, "LOGFILE": script.log}
    assert script("start").returncode == 0
    os.link(named[run_file], shared_dir / "second-name")
    status = script("status")
    assert status.returncode == 0, status
    assert script("restart").returncode == 0, script("status")
    os.link(named[run_file], shared_dir / "after-restart")
    os.kill(script.supervisors()[0], signal.SIGKILL)
    script.wait_none_left()
    started = script("start")
    assert started.returncode == 0, started
    assert_plug_in_relayed(device)
    assert script("stop").returncode == 0
    assert script.ours() == []


def test_settings_where_others_may_write_are_not_run(busybox_init, tmp_path, shared_dir):
    """The settings' name in a sticky directory, made by another user a
    second name of the log, which the relay's tools write: not run as root."""
    ran = tmp_path / "ran-as-root"
    daemon = make_program(tmp_path / "chatty-relay", f"#!/bin/sh\necho 'touch {ran}'\n"
                                                     f"exec {RELAY}\n")
    script = busybox_init(DAEMON=daemon)
    assert script("start").returncode == 0
    wait_for(lambda: f"touch {ran}" in script.log.read_text(), "the relay's line in the log")
    settings = shared_dir / "usb-signal-relay"
    os.link(script.log, settings)
    result = subprocess.run(script.command("start"), capture_output=True, text=True, timeout=120,
                            env=dict(script.env, USB_SIGNAL_RELAY_DEFAULTS=str(settings)))
    assert result.returncode == 6, result
    assert (f"{settings} is not read as settings: {shared_dir} may be written by other users"
            in result.stderr), result
    assert not ran.exists()
    assert script("stop").returncode == 0


# Run files in a directory others may write (the setting, where, the row of
# check that must fail): start refuses at once, naming the setting and where
# to put it instead, and check fails the same row before.
def in_a_sticky_directory(case, state, shared):
    if case == "PIDFILE in a sticky directory":
        return "PIDFILE", shared / "relay.pid", "run directory"
    if case == "LOGFILE in a sticky directory":
        return "LOGFILE", shared / "relay.log", "log"
    if case == "/var/run a link into /tmp":
        (state / "var").mkdir()
        (state / "var/run").symlink_to(shared)
        return "PIDFILE", state / "var/run/usb-signal-relay.pid", "run directory"
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["PIDFILE in a sticky directory",
                                  "LOGFILE in a sticky directory", "/var/run a link into /tmp"])
def test_run_files_where_others_may_write_are_refused(busybox_init, tmp_path, shared_dir, case):
    setting, path, row = in_a_sticky_directory(case, tmp_path, shared_dir)
    script = busybox_init(**{setting: path})
    ok, said = check_row(script, row)
    assert not ok and f"{shared_dir} may be written by other users" in said, said
    result = script("start")
    opened = {"PIDFILE": "open the pid file", "LOGFILE": "write the log file"}[setting]
    assert result.returncode == 1, result
    assert re.search(rf"cannot {opened} {re.escape(str(path))}: {re.escape(str(shared_dir))} may "
                     rf"be written by other users.*; set {setting} in a directory only root may "
                     "write", result.stderr), result.stderr
    assert script.ours() == [] and os.listdir(shared_dir) == []


def test_directories_are_made_only_below_ones_that_pass(busybox_init, tmp_path, shared_dir):
    """Another user's /tmp/usb -> /etc: start makes nothing in /etc."""
    etc = tmp_path / "etc"
    etc.mkdir()
    as_nobody(["ln", "-s", str(etc), str(shared_dir / "usb")])
    script = busybox_init(PIDFILE=shared_dir / "usb/run/relay.pid",
                          LOGFILE=shared_dir / "usb/log/relay.log")
    refused = f"{shared_dir}/usb belongs to uid {NOBODY}, in a directory others may write"
    ok, said = check_row(script, "run directory")
    assert not ok and refused in said, said
    result = script("start")
    assert result.returncode == 1 and refused in result.stderr, result
    assert os.listdir(etc) == []


# DAEMON, which root runs when USER is unset: (case) -> where it is made.
def daemon_set_up(case, tmp_path, shared):
    programs = tmp_path / "programs"
    programs.mkdir(mode=0o755, exist_ok=True)
    if case == "another's copy that others may write, where others may write":
        open_dir = tmp_path / "open"
        open_dir.mkdir()
        open_dir.chmod(0o777)
        copy = Path(shutil.copy(RELAY, open_dir))
        os.chown(copy, NOBODY, NOBODY)
        copy.chmod(0o777)
        return copy, f"{open_dir} may be written by other users"
    if case == "another's copy":
        copy = Path(shutil.copy(RELAY, programs))
        os.chown(copy, NOBODY, NOBODY)
        return copy, f"belongs to uid {NOBODY}, not root"
    if case == "root's copy that others may write":
        copy = Path(shutil.copy(RELAY, programs))
        copy.chmod(0o757)
        return copy, "it may be written by other users"
    if case == "root's copy in a sticky directory":
        return Path(shutil.copy(RELAY, shared)), f"{shared} may be written by other users"
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["another's copy that others may write, where others may write",
                                  "another's copy", "root's copy that others may write",
                                  "root's copy in a sticky directory"])
def test_a_daemon_another_user_could_change_is_not_run(busybox_init, tmp_path, shared_dir, case):
    daemon, why = daemon_set_up(case, tmp_path, shared_dir)
    script = busybox_init(DAEMON=daemon)
    ok, said = check_row(script, "relay")
    assert not ok and why in said, said
    result = script("start")
    assert result.returncode == 6, result
    assert result.stderr.startswith(f"usb-signal-relay: DAEMON={daemon} is not run: {why}"), result
    assert script.ours() == []


def group_of(pgid):
    """Processes, zombies too, in the process group."""
    return [pid for pid in _pids() if _stat_fields(pid)[2:3] == [str(pgid)]]


def spawn_with_pid(pid, command):
    """command as a new session whose pid is the one given: the pid
    namespace's last pid set just below it, as a machine that cycles pids
    comes round to it."""
    for _ in range(100):
        with open("/proc/sys/kernel/ns_last_pid", "w", encoding="ascii") as last:
            last.write(str(pid - 1))
        spawned = subprocess.Popen(command, start_new_session=True)
        if spawned.pid == pid:
            return spawned
        spawned.kill()
        spawned.wait()
    raise AssertionError(f"pid {pid} was never handed out again")


def test_a_group_id_given_away_is_never_signalled(busybox_init, tmp_path):
    """The relay's user leaves a member of the relay's group that holds no
    output and ignores SIGTERM, kills the relay, then ends the member as a
    new session elsewhere gets the relay's old pid: the supervisor's
    SIGKILL at STOP_TIMEOUT must not reach that session."""
    daemon = make_program(tmp_path / "relay-with-member",
                          "#!/bin/sh\nsh -c 'trap \"\" TERM; echo member $$; "
                          "exec sleep 1002 > /dev/null 2>&1' &\n"
                          f"exec {RELAY}\n")
    script = busybox_init(DAEMON=daemon, STOP_TIMEOUT=10)
    assert script("start").returncode == 0
    relay = script.pid()
    member = int(wait_for(lambda: re.search(r"member (\d+)", script.log.read_text()),
                          "the member's pid")[1])
    assert group_of(relay) and _stat_fields(member)[2] == str(relay)
    os.kill(relay, signal.SIGKILL)
    # Reaped: what is left of its group is being waited for.
    wait_for(lambda: not os.path.exists(f"/proc/{relay}"), "the relay reaped")
    os.kill(member, signal.SIGKILL)
    wait_for(lambda: not group_of(relay), "the group gone")
    elsewhere = spawn_with_pid(relay, ["sleep", "1003"])
    try:
        assert "restarting" not in script.log.read_text(), "STOP_TIMEOUT passed before the test"
        wait_for(lambda: "restarting" in script.log.read_text(), "the supervisor going on")
        assert elsewhere.poll() is None, script.log_lines()
        assert not [line for line in script.log_lines() if "killed" in line], script.log_lines()
    finally:
        elsewhere.kill()
        elsewhere.wait()
    assert script("stop").returncode == 0
