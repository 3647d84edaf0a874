"""The settings: refused at once when bad, all passed on, read from the
defaults file only, and the environment it gives what it starts."""
import re
import shutil
import subprocess

import pytest

from conftest import RELAY, live_processes_named
from .harness import AT_ONCE, make_program, environment_of


BAD_SETTINGS = ["size 0", "size 1M", "size a byte past 1 GiB", "timeout ten",
                "timeout a second past an hour", "respawn maybe", "daemon missing",
                "daemon not executable", "daemon no program", "pid file under a file",
                "log under a file", "log relative", "logger missing", "logger others may write",
                "logger a link to one others may write",
                "log is the pid file", "user unknown"]


def bad_settings(tmp_path, daemon):
    """Settings that must be refused at once: the words, the exit status and
    what stderr says."""
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    not_a_program = make_program(tmp_path / "text", "no program here\n")
    unexecutable = tmp_path / "unexecutable"
    shutil.copy(daemon, unexecutable)
    unexecutable.chmod(0o644)
    open_logger = make_program(tmp_path / "open-logger", "#!/bin/sh\n")
    open_logger.chmod(0o777)
    (tmp_path / "linked-logger").symlink_to(open_logger)
    return {
        "size 0": ({"LOG_MAX_SIZE": 0}, 6, "LOG_MAX_SIZE=0: must be a whole number of bytes"),
        "size 1M": ({"LOG_MAX_SIZE": "1M"}, 6, "LOG_MAX_SIZE=1M: must be a whole number"),
        "size a byte past 1 GiB": ({"LOG_MAX_SIZE": 1073741825}, 6,
                                   "LOG_MAX_SIZE=1073741825: must be a whole number of bytes "
                                   "from 1 to 1073741824"),
        "timeout ten": ({"STOP_TIMEOUT": "ten"}, 6, "STOP_TIMEOUT=ten: must be a whole number"),
        "timeout a second past an hour": ({"STOP_TIMEOUT": 3601}, 6, "STOP_TIMEOUT=3601: must be "
                                          "a whole number of seconds from 1 to 3600"),
        "respawn maybe": ({"RESPAWN": "maybe"}, 6, "RESPAWN=maybe: must be yes or no"),
        "daemon missing": ({"DAEMON": tmp_path / "none"}, 5, f"{tmp_path}/none is not installed"),
        "daemon not executable": ({"DAEMON": unexecutable}, 5, "is not executable"),
        "daemon no program": ({"DAEMON": not_a_program}, 1,
                              f"cannot run {not_a_program}: Exec format error"),
        "pid file under a file": ({"PIDFILE": not_a_directory / "x.pid"}, 1,
                                  f"cannot open the pid file {not_a_directory}/x.pid"),
        "log under a file": ({"LOGFILE": not_a_directory / "x.log"}, 1,
                             f"cannot write the log file {not_a_directory}/x.log"),
        "log relative": ({"LOGFILE": "log"}, 6, "LOGFILE=log: must be an absolute path, or syslog"),
        "logger missing": ({"LOGFILE": "syslog", "LOGGER": tmp_path / "none"}, 5,
                           f"{tmp_path}/none is not installed"),
        "logger others may write": ({"LOGFILE": "syslog", "LOGGER": open_logger}, 6,
                                    f"LOGGER={open_logger} is not run: it may be written by other "
                                    "users"),
        "logger a link to one others may write": (
            {"LOGFILE": "syslog", "LOGGER": tmp_path / "linked-logger"}, 6,
            f"LOGGER={tmp_path}/linked-logger is not run: it may be written by other users"),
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
    assert len(taken) == 8 and taken == cleared == passed, (taken, cleared, passed)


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
