"""The demo, on the host build with the stand-ins."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import EVENTS, RELAY, RUNNER, live_processes_named, wait_for

pytestmark = pytest.mark.skipif(bool(RUNNER), reason="runs the host build")

HOST_BUILD = os.path.dirname(RELAY)
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROCESS_NAMES = ("usb-signal-relay", "PagoraApp", "vorp-wait-event", "usb-sim-event",
                 "usb-sim-lines")


@pytest.fixture
def demo_tmp():
    """A short temporary directory (the stand-ins' socket paths live in it)."""
    directory = tempfile.mkdtemp(prefix="demo.")
    try:
        yield pathlib.Path(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_demo(tmp_path, *args, tools=None):
    """The demo in a session of its own, with its temporary files in tmp_path
    (and the commands in tools, when given, first on its PATH)."""
    env = dict(os.environ, BUILD_DIR=HOST_BUILD, TMPDIR=str(tmp_path))
    if tools:
        env["PATH"] = f"{tools}:{env['PATH']}"
    return subprocess.Popen([os.path.join(SOURCE, "scripts/demo"), *args], env=env, cwd=SOURCE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)


def end_everything(demo):
    """Whatever a failed test leaves: the demo's session, then any process
    of the device."""
    try:
        os.killpg(demo.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    demo.wait(timeout=30)
    for pid, _ in live_processes_named(*PROCESS_NAMES):
        os.kill(pid, signal.SIGKILL)


def test_demo_plays_a_session_and_leaves_nothing_running(demo_tmp):
    demo = run_demo(demo_tmp)
    try:
        output, _ = demo.communicate(timeout=120)
        assert demo.returncode == 0, output
        assert output.count("UsbSignal") == 8
        assert "all equal" in output
        for event, number in EVENTS.items():
            assert output.count(f"PagoraApp signal {number} {event}") == 2
        # Each relay line is stamped no later than the application's line.
        stamps = [(line.split()[0], line.split()[-1]) for line in output.splitlines()
                  if "UsbSignal" in line or "PagoraApp signal" in line]
        relayed = {}
        for stamp, event in stamps:
            relayed.setdefault(event, []).append(stamp)
        for event, times in relayed.items():
            pairs = zip(times[0::2], times[1::2])  # relay line, then the application's
            assert all(relay <= app for relay, app in pairs), (event, times)
        assert live_processes_named(*PROCESS_NAMES) == []
        assert list(demo_tmp.iterdir()) == []
    finally:
        end_everything(demo)


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.1, 0.12, 0.2, 0.6, 1.5])
def test_demo_interrupted_at_any_moment_leaves_nothing(demo_tmp, delay):
    demo = run_demo(demo_tmp)
    try:
        time.sleep(delay)
        os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C at its terminal
        output, _ = demo.communicate(timeout=10)
        # Before its trap is set, the script dies of the signal itself.
        assert demo.returncode in (130, -signal.SIGINT), output
        wait_for(lambda: live_processes_named(*PROCESS_NAMES) == [], "every process to end", 5)
        assert list(demo_tmp.iterdir()) == []
    finally:
        end_everything(demo)


def test_demo_interrupted_as_mktemp_makes_its_directory_leaves_none(demo_tmp, tmp_path):
    """A mktemp that has made the directory and is yet to print its name."""
    made = tmp_path / "made"
    tool = tmp_path / "mktemp"
    tool.write_text(f'#!/bin/sh\nname=$({shutil.which("mktemp")} "$@") || exit 1\n'
                    f': > {made}\nsleep 1\necho "$name"\n')
    tool.chmod(0o755)
    demo = run_demo(demo_tmp, tools=tmp_path)
    try:
        wait_for(made.exists, "the directory to be made")
        os.killpg(demo.pid, signal.SIGINT)
        output, _ = demo.communicate(timeout=10)
        assert demo.returncode == 130, output
        assert list(demo_tmp.iterdir()) == []
    finally:
        end_everything(demo)


def test_demo_names_another_pagoraapp_that_gets_the_signals_too(device, demo_tmp):
    device.start_app()
    demo = run_demo(demo_tmp)
    try:
        output, _ = demo.communicate(timeout=120)
        assert f"PagoraApp pid {device.app.pid}" in output and "receives these signals too" \
            in output
        assert demo.returncode == 0, output
    finally:
        end_everything(demo)
