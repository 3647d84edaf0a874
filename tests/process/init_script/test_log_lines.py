"""The log's lines by their writer: the relay's events as they are, the
supervisor's dated lines, every other line of the relay's or its tools'
marked as theirs; and the log's names apart from the run files'."""
import os
import re
import shutil
import signal
import subprocess
from collections import Counter

import pytest

from conftest import SIM_BIN, _read, _stat_fields, wait_for
from .harness import DATED, assert_nothing_left, assert_plug_in_relayed, make_program
from .test_check import rows_of


# (LOGFILE, PIDFILE, under the test's directory) -> what the settings'
# check says. A rotation or the pid file's replacement would take the
# other file with it. alias is a link to run, which start would make.
@pytest.mark.parametrize("log, pid, said", [
    ("run/relay.log", "run/relay.log.1", "LOGFILE.1 must differ from PIDFILE"),
    ("run/relay.pid.new", "run/relay.pid", "LOGFILE must differ from PIDFILE.new"),
    ("run/relay.pid.locks", "run/relay.pid", "LOGFILE must differ from PIDFILE.locks"),
    ("run/./relay.pid", "run/relay.pid", "LOGFILE must differ from PIDFILE"),
    ("alias/relay", "run/relay.1", "LOGFILE.1 must differ from PIDFILE"),
    ("alias/relay.pid.new", "run/relay.pid", "LOGFILE must differ from PIDFILE.new"),
    ("alias/relay.pid.locks", "run/relay.pid", "LOGFILE must differ from PIDFILE.locks"),
    ("alias/relay.pid", "run/relay.pid", "LOGFILE must differ from PIDFILE"),
    ("run/../run/relay.pid.locks", "run/relay.pid", "LOGFILE must differ from PIDFILE.locks"),
], ids=["LOGFILE.1 is PIDFILE", "LOGFILE is PIDFILE.new", "LOGFILE is PIDFILE.locks",
        "LOGFILE is PIDFILE by another spelling", "LOGFILE.1 is PIDFILE through a link",
        "LOGFILE is PIDFILE.new through a link", "LOGFILE is PIDFILE.locks through a link",
        "LOGFILE is PIDFILE through a link", "LOGFILE is PIDFILE.locks through .."])
def test_log_names_that_are_run_files_are_refused_before_anything_is_made(
        busybox_init, tmp_path, log, pid, said):
    (tmp_path / "alias").symlink_to("run")
    script = busybox_init(LOGFILE=f"{tmp_path}/{log}", PIDFILE=f"{tmp_path}/{pid}")
    for action in ("start", "check", "restart"):
        result = script(action)
        assert (result.returncode, result.stderr) == (6, f"usb-signal-relay: {said}\n"), result
    assert script.ours() == [] and not (tmp_path / "run").exists()


def waits_for_a_writer(pid):
    """Asleep in its open of a FIFO: no writer has come. A writer's open
    wakes it at once, and it then reads an end of file."""
    return _stat_fields(pid)[:1] == ["S"] and _read(f"/proc/{pid}/wchan") == "wait_for_partner"


def test_check_leaves_a_fifo_log_to_its_reader(busybox_init, device, tmp_path):
    """A FIFO as the log, its reader waiting for a writer: the check opens
    no writer, which would hand the reader an end of file as it closed, and
    the start after it finds its reader."""
    script = busybox_init()
    script.log.parent.mkdir()
    os.mkfifo(script.log)
    read = tmp_path / "read"
    with open(read, "wb") as out:
        reader = subprocess.Popen(["cat", str(script.log)], stdout=out)
    try:
        wait_for(lambda: waits_for_a_writer(reader.pid), "the reader at its open")
        result = script("check")
        assert result.returncode == 0, result
        # The check's own open of the FIFO wakes the reader for a moment, and
        # a busy machine may run it later: it must go back to its wait, not end.
        wait_for(lambda: reader.poll() is not None or waits_for_a_writer(reader.pid),
                 "the reader back at its open, or ended")
        assert reader.poll() is None, "the reader got an end of file"
        assert "a FIFO" in rows_of(result)["log"][1], result.stdout
        assert script("start").returncode == 0
        assert_plug_in_relayed(device)
        wait_for(lambda: b"UsbSignal usbPlugIn\n" in read.read_bytes(), "the line read")
        assert_nothing_left(script, script("stop"))
    finally:
        reader.kill()
        reader.wait()


def test_a_tools_line_written_in_pieces_neither_breaks_nor_prefixes_an_event(busybox_init,
                                                                              device, tmp_path):
    """As BusyBox ash says "sh: " and the rest apart: a killall that writes
    the start of a line on standard error, and its end only once the next
    event's line has been written."""
    tools = tmp_path / "tools"
    tools.mkdir()
    go = tmp_path / "go"
    make_program(tools / "killall",
                 "#!/bin/sh\n"
                 'if [ "$1" = -44 ]; then printf "sh: " >&2; fi\n'
                 f'{shutil.which("killall")} "$@"\n'
                 'if [ "$1" = -44 ]; then\n'
                 f'    while [ ! -e {go} ]; do sleep 0.01; done\n'
                 '    echo "killall: said in pieces" >&2\n'
                 "fi\n")
    script = busybox_init()
    script.settings["PATH"] = f"{tools}:{script.settings['PATH']}"
    script.write_settings()
    assert script("start").returncode == 0
    device.wait_armed()
    device.raise_events("plug")
    device.wait_app_signals(1)
    device.raise_events("unplug")
    device.wait_app_signals(2)
    wait_for(lambda: "UsbSignal usbPlugOut" in _read(script.log), "the second event's line")
    go.touch()
    wait_for(lambda: "said in pieces" in _read(script.log), f"the tool's line: {_read(script.log)}")
    assert [line for line in script.log_lines() if not re.match(DATED, line)] == [
        "UsbSignal usbPlugIn", "UsbSignal usbPlugOut", "relay: sh: killall: said in pieces"]
    assert_nothing_left(script, script("stop"))


def test_a_wait_tools_partial_line_on_standard_output_leaves_every_event_line_whole(
        busybox_init, device, tmp_path):
    """A wait tool in front of the real one that says what it waits for,
    without an end of line, on standard output: its words reach the log as
    the relay's tools' (`relay: `), and each event's line stays plain."""
    tools = tmp_path / "tools"
    tools.mkdir()
    make_program(tools / "vorp-wait-event",
                 "#!/bin/sh\n"
                 'printf "waiting for %s... " "$4"\n'
                 f'exec {SIM_BIN}/vorp-wait-event "$@"\n')
    script = busybox_init()
    script.settings["PATH"] = f"{tools}:{script.settings['PATH']}"
    script.write_settings()
    assert script("start").returncode == 0
    device.wait_armed()
    for n, event in enumerate(["plug", "unplug"] * 3, start=1):
        device.raise_events(event)
        device.wait_app_signals(n)
    device.wait_armed()
    # stop copies the rest of the tools' words, a line without end.
    assert_nothing_left(script, script("stop"))
    lines = [line for line in script.log_lines() if not re.match(DATED, line)]
    assert script.relayed(lines) == ["UsbSignal usbPlugIn", "UsbSignal usbPlugOut"] * 3, lines
    theirs = [line for line in lines if not line.startswith("UsbSignal ")]
    assert all(line.startswith("relay: ") for line in theirs), lines
    said = "".join(line[len("relay: "):] for line in theirs)
    assert Counter(re.findall(r"waiting for (\w+)\.\.\. ", said)) == {
        "usbPlugIn": 4, "usbPlugOut": 4, "usbConfigured": 1, "usbUnconfigured": 1}, lines
    assert re.sub(r"waiting for \w+\.\.\. ", "", said) == "", lines


# What the relay and its tools write, on standard output or error, that is
# no event's line: each line marked as theirs, its bytes but printable
# ASCII as \xNN (the backslash too, so that none reads as an escape).
WRITTEN = {
    "out": [b"2026-12-16 08:00:00 usb-signal-relay: stopped", b"UsbSignal usbPlugIn\r",
            b"UsbSignal bogus", b"a\0b\x1b[2Jc\\x1b\x7f\xc3\xa9\td", b""],
    "err": [b"2026-12-16 08:00:00 usb-signal-relay: starting", b"UsbSignal usbPlugIn",
            b"usb-signal-relay: the usbPlugIn watcher waits normally again"],
}
LOGGED = {
    "2026-12-16 08:00:00 usb-signal-relay: stopped", "UsbSignal usbPlugIn\\x0d",
    "UsbSignal bogus", "a\\x00b\\x1b[2Jc\\x5cx1b\\x7f\\xc3\\xa9\\x09d", "",
    "2026-12-16 08:00:00 usb-signal-relay: starting", "UsbSignal usbPlugIn",
    "usb-signal-relay: the usbPlugIn watcher waits normally again",
}


def test_only_the_relays_events_and_the_supervisors_lines_are_written_as_they_are(
        busybox_init, device, tmp_path):
    """A relay that writes lines like the supervisor's, like its events on
    standard error, and bytes a terminal acts on: none passes for either."""
    written = tmp_path / "written"
    for stream, lines in WRITTEN.items():
        (written.parent / stream).write_bytes(b"".join(line + b"\n" for line in lines))
    script = busybox_init()
    script.settings["DAEMON"] = make_program(tmp_path / "chatter",
                                             "#!/bin/sh\n"
                                             f"cat {tmp_path / 'out'}\n"
                                             f"cat {tmp_path / 'err'} >&2\n"
                                             f"exec {script.daemon}\n")
    script.write_settings()
    assert script("start").returncode == 0
    assert_plug_in_relayed(device)
    # stop copies all the relay wrote before its end.
    assert_nothing_left(script, script("stop"))
    text = script.log.read_bytes()
    assert not re.search(rb"[^\x20-\x7e\n]", text), text
    lines = text.decode().splitlines()
    dated = [line for line in lines if re.match(DATED, line)]
    assert [re.sub(DATED, "", line) for line in dated] == ["starting", "stopped"], lines
    assert sorted(line for line in lines if line not in dated) == sorted(
        ["UsbSignal usbPlugIn"] + ["relay: " + line for line in LOGGED]), lines


def test_the_warden_holds_the_relays_standard_error_once_the_supervisor_is_killed(
        busybox_init, tmp_path):
    """A member of the relay's group that holds only standard error and has
    last words as the warden ends the group: they are written into a pipe
    the warden reads, not into one no process reads (EPIPE)."""
    said = tmp_path / "said"
    script = busybox_init()
    script.settings["DAEMON"] = make_program(
        tmp_path / "relay-with-last-words",
        "#!/bin/sh\n"
        f"(trap 'echo \"last words\" >&2 && echo written > {said}; exit 0' TERM\n"
        " while :; do sleep 1; done) > /dev/null &\n"
        f"exec {script.daemon} 2> /dev/null\n")
    script.write_settings()
    assert script("start").returncode == 0
    wait_for(lambda: len(script.ours()) >= 5, "the relay, its member and its waiters")
    os.kill(script.supervisors()[0], signal.SIGKILL)
    script.wait_none_left()
    assert _read(said) == "written\n"
