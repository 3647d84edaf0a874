"""What the init script takes from whoever calls it, and what it never
takes: its own names, the settings file's text, a restart's stop. A relay
runs first in each test; what the caller does must not lose it."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import RELAY, live_processes_named
from .harness import assert_said, environment_of

STARTED = r"usb-signal-relay started \(pid \d+\)"


def syntax_warning(script):
    return (f"usb-signal-relay: {script.defaults} cannot be read as settings "
            "(a syntax error?)\n")


# Names the script sets for itself, exported by the caller.
CALLERS_NAMES = {"DEFAULTS": "/nonexistent/defaults",
                 "SUPERVISOR": "/nonexistent/usb-signal-supervise",
                 "NAME": "intruder"}


@pytest.mark.parametrize("name", CALLERS_NAMES)
def test_names_the_caller_exports_change_nothing(init, name):
    """The settings file, the supervisor and the name in messages stay the
    script's: start uses the file's pid file, a warning names the service,
    stop stops the relay that runs."""
    script = init()
    script.env[name] = CALLERS_NAMES[name]
    assert_said(script("start"), STARTED)
    assert script.relays() == [script.pid()] and len(script.supervisors()) == 1
    script.write_settings(extra='BROKEN="\n')
    status = script("status")
    assert (status.returncode, status.stderr) == (0, syntax_warning(script)), status
    script.write_settings()
    assert_said(script("stop"), "usb-signal-relay stopped")
    assert script.ours() == []


# The caller's IFS: one that splits no list of names by lines.
CALLERS_IFS = {"a colon": ":", "empty": ""}


@pytest.mark.parametrize("ifs", CALLERS_IFS)
def test_the_callers_environment_reaches_nothing_whatever_its_ifs(init, device, ifs):
    """BusyBox's ash of 2006 takes IFS from the environment: the list of
    the caller's names must still be split, and every one cleared."""
    script = init()
    script.env.update(IFS=CALLERS_IFS[ifs], SECRET_TOKEN="s3cret", PWD="/root", TZ="UTC0",
                      LANG="C")
    assert_said(script("start"), STARTED)
    device.wait_armed()
    waiters = [pid for pid, _ in live_processes_named("vorp-wait-event")]
    expected = dict(PATH=script.settings["PATH"], TZ="UTC0", LANG="C",
                    USB_SIM_DIR=script.sim_dir)
    for pid in [script.supervisors()[0], script.pid()]:
        assert environment_of(pid) == expected, (pid, environment_of(pid))
    # The relay's shell adds its working directory, /, as shells do.
    for pid in waiters:
        assert environment_of(pid) in (expected, dict(expected, PWD="/")), environment_of(pid)
    assert_said(script("stop"), "usb-signal-relay stopped")


def with_crlf(text, where):
    if where == "every line":
        return text.replace("\n", "\r\n")
    return text.removesuffix("\n") + "\r\n"


# The last line is an export, whose value a CR would only lengthen.
@pytest.mark.parametrize("where", ["every line", "the last line"])
def test_settings_saved_with_crlf_are_refused_by_name(init, where):
    """sh would read the CR into names and values (an "export NAME\\r" the
    shell refuses): start and restart refuse the file, naming it and the
    fix; stop and status read its plain lines and find the relay."""
    script = init()
    assert_said(script("start"), STARTED)
    relay = script.pid()
    script.defaults.write_bytes(with_crlf(script.defaults.read_text(), where).encode())
    warning = (f"usb-signal-relay: {script.defaults} cannot be read as settings: it has "
               "CR LF line ends; save it with LF line ends\n")
    for action in ("start", "restart"):
        result = script(action)
        assert (result.returncode, result.stdout, result.stderr) == (6, "", warning), result
    assert script.relays() == [relay]
    status = script("status")
    assert (status.returncode, status.stderr) == (0, warning), status
    stop = script("stop")
    assert (stop.returncode, stop.stdout, stop.stderr) == (
        0, "usb-signal-relay stopped\n", warning), stop
    assert script.ours() == []


# What start refuses, set while a relay runs (case -> the settings, restart's
# exit status, the start of its one line): verify, which restart asks first,
# refuses the same, so the relay runs on, and makes nothing.
def refused_at_start(case, tmp_path, shared):
    if "=" in case:
        name, value = case.split("=")
        return {name: value}, 6, f"usb-signal-relay: {case}: must be "
    if case == "USER no such user":
        return {"USER": "nosuchuser"}, 6, ("usb-signal-relay: USER=nosuchuser: no such user on "
                                           "this system")
    if case == "DAEMON not installed":
        daemon = tmp_path / "no-relay"
        return {"DAEMON": daemon}, 5, f"usb-signal-relay: {daemon} is not installed"
    if case == "DAEMON in a sticky directory":
        daemon = Path(shutil.copy(RELAY, shared))
        return {"DAEMON": daemon}, 6, (f"usb-signal-relay: DAEMON={daemon} is not run: {shared} "
                                       "may be written by other users")
    if case == "PIDFILE in a sticky directory":
        pid_file = shared / "relay.pid"
        return {"PIDFILE": pid_file}, 1, (f"usb-signal-relay: cannot open the pid file "
                                          f"{pid_file}: {shared} may be written by other users")
    if case == "LOGFILE in a sticky directory, PIDFILE's directory not made yet":
        log = shared / "relay.log"
        return ({"LOGFILE": log, "PIDFILE": tmp_path / "unmade/relay.pid"}, 1,
                f"usb-signal-relay: cannot write the log file {log}: {shared} may be written by "
                "other users")
    if case == "LOGFILE a directory":
        log = tmp_path / "logs"
        log.mkdir()
        return {"LOGFILE": log}, 1, (f"usb-signal-relay: cannot write the log file {log}: "
                                     "neither a regular file, a terminal nor a FIFO")
    raise AssertionError(case)


@pytest.mark.parametrize("case", [
    "RESPAWN=maybe", "STOP_TIMEOUT=3601", "LOG_MAX_SIZE=0", "USER no such user",
    "DAEMON not installed", "DAEMON in a sticky directory", "PIDFILE in a sticky directory",
    "LOGFILE in a sticky directory, PIDFILE's directory not made yet", "LOGFILE a directory"])
def test_a_restart_with_a_bad_value_stops_nothing(busybox_init, tmp_path, shared_dir, case):
    script = busybox_init()
    assert_said(script("start"), STARTED)
    relay, supervisors = script.pid(), script.supervisors()
    good = dict(script.settings)
    bad, status, said = refused_at_start(case, tmp_path, shared_dir)
    script.settings.update(bad)
    script.write_settings()
    shared = sorted(os.listdir(shared_dir))
    for action in ("restart", "force-reload"):
        result = script(action)
        assert (result.returncode, result.stdout) == (status, ""), (action, result)
        assert result.stderr.startswith(said), result
        assert result.stderr.count("\n") == 1, result
        assert (script.relays(), script.supervisors()) == ([relay], supervisors), action
    assert sorted(os.listdir(shared_dir)) == shared and not (tmp_path / "unmade").exists()
    script.settings = good
    script.write_settings()
    assert_said(script("stop"), "usb-signal-relay stopped")
    assert script.ours() == []


# A settings file the caller names that does not exist: every action says
# so, naming it, instead of answering for the defaults (action -> exit
# status, what it adds to the line that names the file).
MISSING_NAMED = {"start": (6, ""), "restart": (6, ""), "force-reload": (6, ""), "check": (6, ""),
                 "run": (6, ""), "stop": (1, "not stopped"), "reload": (1, "not reloaded"),
                 "status": (4, "status unknown")}


@pytest.mark.parametrize("action", MISSING_NAMED)
def test_a_named_settings_file_that_does_not_exist_is_not_the_defaults(busybox_init, tmp_path,
                                                                      action):
    script = busybox_init()
    assert_said(script("start"), STARTED)
    relay = script.pid()
    missing = tmp_path / "defualts"
    named = dict(script.env, USB_SIGNAL_RELAY_DEFAULTS=str(missing))
    result = subprocess.run(script.command(action), env=named, capture_output=True, text=True,
                            timeout=120)
    status, then = MISSING_NAMED[action]
    said = f"usb-signal-relay: {missing} does not exist (named by USB_SIGNAL_RELAY_DEFAULTS)\n"
    if then:
        said += (f"usb-signal-relay: {then}: the pid file of {missing} is not known; name a "
                 "settings file that exists, or none for the default one, then "
                 f"{'ask' if action == 'status' else action} again\n")
    assert (result.returncode, result.stdout, result.stderr) == (status, "", said), result
    assert script.relays() == [relay] and not missing.exists()
    assert_said(script("stop"), "usb-signal-relay stopped")
    assert script.ours() == []
