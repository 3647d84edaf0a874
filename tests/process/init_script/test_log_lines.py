"""The log's lines by their writer: the relay's events as they are, the
supervisor's dated lines, every other line of the relay's or its tools'
marked as theirs; and the log's names apart from the run files'."""
import os
import subprocess

import pytest

from conftest import _read, _stat_fields, wait_for
from .harness import assert_nothing_left, assert_plug_in_relayed
from .test_check import rows_of


# (LOGFILE, PIDFILE, under the test's directory) -> what the settings'
# check says. A rotation or the pid file's replacement would take the
# other file with it.
@pytest.mark.parametrize("log, pid, said", [
    ("run/relay.log", "run/relay.log.1", "LOGFILE.1 must differ from PIDFILE"),
    ("run/relay.pid.new", "run/relay.pid", "LOGFILE must differ from PIDFILE.new"),
    ("run/relay.pid.locks", "run/relay.pid", "LOGFILE must differ from PIDFILE.locks"),
    ("run/./relay.pid", "run/relay.pid", "LOGFILE must differ from PIDFILE"),
], ids=["LOGFILE.1 is PIDFILE", "LOGFILE is PIDFILE.new", "LOGFILE is PIDFILE.locks",
        "LOGFILE is PIDFILE by another spelling"])
def test_log_names_that_are_run_files_are_refused_before_anything_is_made(
        busybox_init, tmp_path, log, pid, said):
    script = busybox_init(LOGFILE=f"{tmp_path}/{log}", PIDFILE=f"{tmp_path}/{pid}")
    for action in ("start", "check"):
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
        assert waits_for_a_writer(reader.pid), (_stat_fields(reader.pid)[:1], reader.poll())
        assert "a FIFO" in rows_of(result)["log"][1], result.stdout
        assert script("start").returncode == 0
        assert_plug_in_relayed(device)
        wait_for(lambda: b"UsbSignal usbPlugIn\n" in read.read_bytes(), "the line read")
        assert_nothing_left(script, script("stop"))
    finally:
        reader.kill()
        reader.wait()
