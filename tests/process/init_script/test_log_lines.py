"""The log's lines by their writer: the relay's events as they are, the
supervisor's dated lines, every other line of the relay's or its tools'
marked as theirs; and the log's names apart from the run files'."""
import pytest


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
