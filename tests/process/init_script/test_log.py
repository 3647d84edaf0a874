"""The log: rotated by lines within its bound, made anew, on a terminal, on
a full file system, reopened on SIGHUP."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from collections import Counter
from datetime import datetime, timedelta, timezone

import pytest

from conftest import RELAY, _read, wait_for
from .harness import (AT_ONCE, DATED, V, needs_root, assert_said, assert_nothing_left, fill,
                      make_program, small_disk)


def relay_after_pieces(directory, pieces, go=None):
    """A relay that first writes pieces to its output, each once the one
    before has been read (so each comes in a read of its own), after the
    file go appears if given; then it runs the relay. The file it makes,
    once all are read, is returned with it."""
    done = directory / "pieces read"
    program = make_program(directory / "piecewise-relay", f"""#!{sys.executable}
import fcntl, os, struct, termios, time
def unread():
    return struct.unpack("i", fcntl.ioctl(1, termios.FIONREAD, bytes(4)))[0]
go = {go and str(go)!r}
while go and not os.path.exists(go):
    time.sleep(0.02)
for piece in {pieces!r}:
    os.write(1, piece)
    while unread():
        time.sleep(0.01)
open({str(done)!r}, "w").close()
os.execv({RELAY!r}, [{RELAY!r}])
""")
    return program, done


def written_by_the_relay(script):
    return [line for line in script.log_lines() if not re.match(DATED, line)]


@pytest.mark.parametrize("respawn", ["yes", "no"])
def test_log_is_rotated_past_its_size_without_losing_a_line(busybox_init, device, respawn):
    """50 lines of about 20 bytes against 600: one rotation, each file under
    the size and a line, and every line in one of them."""
    script = busybox_init(LOG_MAX_SIZE=600, RESPAWN=respawn)
    assert script("start").returncode == 0
    device.wait_armed()
    device.raise_events("plug", "unplug", count=25)
    device.wait_app_signals(50)
    kept = script.kept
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
def test_log_rotates_only_once_past_its_size(busybox_init, device, before, event, sizes):
    script = busybox_init(LOG_MAX_SIZE=MAX_SIZE)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("x" * (before - 1) + "\n")
    kept = script.kept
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
    assert script.kept.read_text() == "old line\n" * 20
    assert Counter("starting" in line for line in script.log_lines())[True] == 1


def test_the_supervisors_lines_carry_the_wall_clocks_date_in_tz(init):
    """Dated by the time of day (gettimeofday: glibc 2.4's time() may be
    refused, dating every line 1969), in the caller's TZ."""
    script = init()
    script.env["TZ"] = "UTC0"
    before = datetime.now(timezone.utc).replace(microsecond=0, tzinfo=None)
    assert script("start").returncode == 0
    assert script("stop").returncode == 0
    after = datetime.now(timezone.utc).replace(tzinfo=None)
    dates = [datetime.strptime(line[:19], "%Y-%m-%d %H:%M:%S") for line in script.log_lines()]
    assert dates and all(before <= date <= after + timedelta(seconds=1) for date in dates), \
        (before, script.log_lines(), after)


def test_a_rotation_a_power_cut_left_half_done_is_finished(init):
    """Flash file systems such as JFFS2 rename by a link, then an unlink: a
    power cut between leaves the log and LOG.1 one file, which a rename
    from one name to the other leaves as it is."""
    script = init(LOG_MAX_SIZE=100)
    script.log.parent.mkdir(parents=True)
    script.log.write_text("old line\n" * 20)
    kept = script.kept
    os.link(script.log, kept)
    assert script("start").returncode == 0
    assert script("stop").returncode == 0
    assert kept.read_text() == "old line\n" * 20
    assert [line.split(": ", 1)[1] for line in script.log_lines()] == ["starting", "stopped"]


@pytest.mark.parametrize("change", ["removed", "moved"])
def test_log_removed_or_moved_while_running_is_made_anew(busybox_init, device, change):
    script = busybox_init()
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


def test_log_on_a_terminal_does_not_hold_up_start(busybox_init, device):
    """A console as the log: written to as lines come, never read."""
    terminal, console = pty.openpty()
    try:
        script = busybox_init(LOGFILE=os.ttyname(console))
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


# A line written in pieces, each read on its own -> the line the log keeps:
# of 512 bytes at most with its end, the rest gone after a mark.
MARK, CUT = "relay: ", " [line cut]"
ROOM = 511 - len(CUT) - len(MARK)
LINE_IN_PIECES = {
    "four of 300": ([b"x" * 300] * 4 + [b"\n"], MARK + "x" * ROOM + CUT),
    "two that fit": ([b"x" * 250, b"x" * (ROOM - 250), b"\n"], MARK + "x" * ROOM),
    "two a byte past": ([b"x" * 250, b"x" * (ROOM - 249), b"\n"], MARK + "x" * ROOM + CUT),
}


@pytest.mark.parametrize("case", LINE_IN_PIECES)
def test_a_line_written_in_pieces_is_cut_at_the_bound_of_the_whole_line(busybox_init, tmp_path,
                                                                        case):
    pieces, kept = LINE_IN_PIECES[case]
    daemon, done = relay_after_pieces(tmp_path, pieces + [b"after\n"])
    script = busybox_init(DAEMON=daemon)
    assert script("start").returncode == 0
    wait_for(done.exists, "every piece read")
    wait_for(lambda: MARK + "after" in script.log_lines(), "the line after")
    written = written_by_the_relay(script)
    assert written == [kept, MARK + "after"], [f"{len(line)} bytes: {line[:10]}...{line[-20:]}"
                                               for line in written]
    assert_nothing_left(script, script("stop"))


@needs_root
@pytest.mark.parametrize("pieces", [[b"one\n", b"two\n", b"three\n"], [b"one\ntwo\nthree\n"]],
                         ids=["each line in a read of its own", "all in one read"])
def test_every_line_that_cannot_be_written_is_counted_however_they_are_read(
        busybox_init, tmp_path, pieces):
    with small_disk(tmp_path / "log", size="64k") as disk:
        go = tmp_path / "go"
        daemon, done = relay_after_pieces(tmp_path, pieces, go=go)
        script = busybox_init(DAEMON=daemon, LOGFILE=disk / "usb-signal-relay.log")
        assert script("start").returncode == 0
        # The log's last page full, and then the file system.
        with open(script.log, "a") as log:
            log.write("#" * (4095 - script.log.stat().st_size % 4096) + "\n")
        fill(disk / "filler", b"x" * 512)
        go.touch()
        wait_for(done.exists, "every line read")
        (disk / "filler").unlink()
        wait_for(lambda: any("lost" in line for line in script.log_lines()), "the count")
        lost = [line for line in script.log_lines() if "lost" in line]
        assert len(lost) == 1 and re.match(
            DATED + "3 lines of the log were lost: No space left on device$", lost[0]), lost
        assert_nothing_left(script, script("stop"))


@needs_root
@pytest.mark.parametrize("room", [0, 5], ids=["at a line's end", "within a line"])
def test_lines_that_cannot_be_written_are_counted_and_the_relay_goes_on(busybox_init, device,
                                                                        tmp_path, room):
    """A full disk costs lines, never signals; their count is written once
    there is room again, with no later line to carry it, on a line of its
    own after a line cut short."""
    with small_disk(tmp_path / "log", size="64k") as disk:
        script = busybox_init(LOGFILE=disk / "usb-signal-relay.log")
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
        wait_for(lambda: any("lost" in line for line in script.log_lines()), "the count")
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


def hang_up(command):
    def send(script):
        result = subprocess.run([*command, str(script.pid_file)], capture_output=True, text=True,
                                timeout=AT_ONCE)
        assert_said(result, "")
    return send


def reload(script):
    assert_said(script("reload"), r"usb-signal-relay reloaded \(supervisor pid \d+\): its log "
                                  r"opened anew")


# How a rotation tool tells the service that it moved the log.
REOPENS = {
    "SIGHUP to the supervisor": lambda script: os.kill(script.supervisors()[0], signal.SIGHUP),
    "kill -HUP of the pid file's pid": hang_up(["sh", "-c", 'kill -HUP "$(head -n 1 "$0")"']),
    "the init script's reload": reload,
}


@pytest.mark.parametrize("how", REOPENS)
def test_sighup_reopens_the_log_and_stops_nothing(busybox_init, device, how):
    """The new log is made at once, not at the next line, through the same
    gate as at start; the relay runs on."""
    script = busybox_init()
    assert script("start").returncode == 0
    relay = script.pid()
    device.wait_armed()
    aside = script.log.with_name("aside.log")
    script.log.rename(aside)
    REOPENS[how](script)
    wait_for(script.log.exists, "the log made anew")
    device.raise_events("plug")
    device.wait_app_signals(1)
    wait_for(lambda: script.relayed() == ["UsbSignal usbPlugIn"], "the line in the new log")
    assert script.relayed(aside.read_text().splitlines()) == []
    assert script.pid() == relay and "restarts=0" in script.pid_lines()
    assert not re.search("restarting|ended", aside.read_text() + _read(script.log))
    assert_said(script("status"), rf"usb-signal-relay is running \(pid {relay}, supervised, "
                                  rf"restarted 0 times, version {V}\)")


def test_log_rotates_by_lines_however_the_output_is_read(busybox_init, device):
    """The supervisor held while the relay prints 200 lines: it reads them in
    chunks that end within lines, and each file stays within its size and
    a line."""
    script = busybox_init(LOG_MAX_SIZE=600)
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
    kept = script.kept
    for log in (script.log, kept):
        assert log.stat().st_size <= 600 + 47, log
