"""The simulated device's event command, as a developer drives it by hand."""
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import PUBLISHER, RUNNER, SIM_BIN

pytestmark = pytest.mark.skipif(bool(RUNNER), reason="the stand-ins are host programs")


def sim_event(device, *args, stdin=None):
    return subprocess.run([os.path.join(SIM_BIN, "usb-sim-event"), "-t", "5", *args],
                          input=stdin, env=device.env, capture_output=True, text=True, timeout=60)


def test_each_raised_event_is_confirmed(device):
    device.start_app()
    device.start_relay()
    result = sim_event(device, "-n", "2", "plug", "unplug")
    assert (result.returncode, result.stdout) == (0, "raised usbPlugIn\n" * 2 +
                                                  "raised usbPlugOut\n" * 2)


@pytest.mark.parametrize("args", [["-n", "0", "plug"], ["-n", "-1", "plug"], ["-n", "1.5", "plug"],
                                  ["bogus"], ["-n"]])
def test_bad_command_lines_are_usage_errors(device, args):
    result = sim_event(device, *args)
    assert (result.returncode, result.stdout) == (2, ""), result
    assert result.stderr.startswith("usb-sim-event: "), result.stderr


@pytest.mark.parametrize("script, status", [("plug\nstatus\n", 0), ("plug\nplgu\nunplug\n", 1),
                                            ("plug\nquit\n", 0), ("nonsense\nquit\n", 1)])
def test_prompt_exit_status_tells_whether_every_word_worked(device, script, status):
    device.start_app()
    device.start_relay()
    device.wait_armed()
    result = sim_event(device, "-i", stdin=script)
    assert result.returncode == status, result
    assert result.stdout.count("raised ") == script.count("plug\n")


def test_prompt_help_shows_the_prompt_words(device):
    result = sim_event(device, "-i", stdin="help\n")
    assert result.returncode == 0
    for word in ("plug", "unconfigure", "status", "help", "quit"):
        assert f"  {word} " in result.stdout
    assert "--count" not in result.stdout and "--timeout" not in result.stdout


def test_drop_mode_delivers_only_to_an_armed_waiter_and_counts_the_rest(device):
    device.start_app()
    dropped = sim_event(device, "--drop", "-n", "2", "plug", "unplug")  # no relay yet
    assert (dropped.returncode, dropped.stdout) == (1, "dropped usbPlugIn\n" * 2 +
                                                    "dropped usbPlugOut\n" * 2), dropped
    device.start_relay()
    device.wait_armed()
    raised = sim_event(device, "--drop", "plug")
    assert (raised.returncode, raised.stdout) == (0, "raised usbPlugIn\n"), raised
    assert device.wait_app_signals(1) == [(44, "usbPlugIn")]
    device.wait_armed()
    status = dict(line.split(None, 1) for line in sim_event(device, "--status").stdout.splitlines())
    assert status == {"usbConfigured": "armed", "usbUnconfigured": "armed",
                      "usbPlugOut": "armed, 2 dropped", "usbPlugIn": "armed, 2 dropped"}


def test_a_raise_that_finds_no_waiter_says_how_long_it_did_not_look(device):
    """A raiser that did not run through its timeout says so: it took its
    look for a waiter that never answers, and is held stopped past the end."""
    held = 1.5
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(os.path.join(device.dir, f"usbPlugIn@{PUBLISHER}"))
        listener.listen(1)
        listener.settimeout(60)  # a raiser that never looks fails the test, not hangs it
        raiser = subprocess.Popen([os.path.join(SIM_BIN, "usb-sim-event"), "-t", "1", "plug"],
                                  env=device.env, stderr=subprocess.PIPE, text=True)
        try:
            look, _ = listener.accept()
            raiser.send_signal(signal.SIGSTOP)
            look.close()
            time.sleep(held)
            raiser.send_signal(signal.SIGCONT)
            error = raiser.communicate(timeout=60)[1]
        finally:
            raiser.kill()
            raiser.wait()
    assert raiser.returncode == 1, error
    gap = float(error.split("at most ")[1].split()[0])
    assert gap >= held and "the last: taken, not acknowledged" in error, error
