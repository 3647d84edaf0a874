import os
import signal
import stat
import time
from collections import Counter

import pytest

from conftest import (EVENTS, PUBLISHER, RUNNER, SIM_BIN, SYSTEM_PATH, argv_of, cpu_seconds,
                      descendants, wait_for)

# How long to watch for something that must not happen.
QUIET_SECONDS = 1.0


def wait_command(event):
    return f"vorp-wait-event -s 0 {PUBLISHER}  {event}"


@pytest.mark.parametrize("args", [(), ("--help", "-v", "usbPlugIn")], ids=["no-args", "args"])
def test_start_runs_one_waiter_per_event_and_prints_nothing(device, args):
    device.start_app()
    relay = device.start_relay(*args)
    wait_for(lambda: len(device.waiters()) == 4, "four waiters")
    device.wait_armed()
    assert sorted(device.waiters()) == sorted(
        ["vorp-wait-event", "-s", "0", PUBLISHER, event] for event in EVENTS)
    shells = [argv[2] for argv in map(argv_of, descendants(relay.pid)) if argv[:2] == ["sh", "-c"]]
    assert sorted(shells) == sorted(wait_command(event) for event in EVENTS)
    if not RUNNER:
        assert len(os.listdir(f"/proc/{relay.pid}/task")) == 5, "main thread and four watchers"
    time.sleep(QUIET_SECONDS)
    assert relay.poll() is None
    assert device.relay_lines() == []
    assert device.relay_errors() == ""
    assert device.app_signals() == []


def test_each_event_gives_its_line_and_its_own_signal(device):
    device.start_app()
    device.start_relay()
    device.wait_armed()
    for n, (event, number) in enumerate(EVENTS.items(), start=1):
        device.raise_events(event)
        assert device.wait_app_signals(n)[-1] == (number, event)
        assert device.relay_lines()[-1] == f"UsbSignal {event}"
    time.sleep(QUIET_SECONDS)
    assert device.app_signals() == [(number, event) for event, number in EVENTS.items()]
    assert device.relay_lines() == [f"UsbSignal {event}" for event in EVENTS]


def test_bursts_of_all_events_are_counted_exactly(device):
    burst = 100
    device.start_app()
    device.start_relay()
    device.raise_in_parallel(burst)
    device.wait_app_signals(burst * len(EVENTS))
    time.sleep(QUIET_SECONDS)
    assert Counter(device.app_signals()) == {(n, event): burst for event, n in EVENTS.items()}
    assert Counter(device.relay_lines()) == {f"UsbSignal {event}": burst for event in EVENTS}


# A wait tool that behaves as given on its first run for each event, then
# waits like the stand-in.
SCRIPTED_TOOL = """#!/bin/sh
mark="$USB_SIM_DIR/ran-$4"
[ -e "$mark" ] && exec {sim_bin}/vorp-wait-event "$@"
: > "$mark"
{action}
"""


@pytest.mark.parametrize("action", ["exit 1", "exit 3", "kill -TERM $$", "kill -KILL $$"])
def test_any_other_end_of_the_wait_tool_is_an_occurrence(device, tmp_path, action):
    tool = tmp_path / "vorp-wait-event"
    tool.write_text(SCRIPTED_TOOL.format(sim_bin=SIM_BIN, action=action))
    tool.chmod(0o755)
    device.start_app()
    device.start_relay(path=f"{tmp_path}:{SIM_BIN}:{SYSTEM_PATH}")
    device.wait_app_signals(len(EVENTS))
    device.wait_armed()
    time.sleep(QUIET_SECONDS)
    assert sorted(device.app_signals()) == sorted((n, event) for event, n in EVENTS.items())
    assert sorted(device.relay_lines()) == sorted(f"UsbSignal {event}" for event in EVENTS)


@pytest.mark.parametrize("tool_mode", [None, 0o644], ids=["missing", "not-executable"])
def test_wait_tool_that_cannot_run_sends_nothing_and_does_not_spin(device, tmp_path, tool_mode):
    if tool_mode is not None:
        tool = tmp_path / "vorp-wait-event"
        tool.write_text("#!/bin/sh\nexit 0\n")
        tool.chmod(tool_mode)
    device.start_app()
    relay = device.start_relay(path=f"{tmp_path}:{SYSTEM_PATH}")
    time.sleep(3)
    # Four watchers retrying at once would burn seconds of CPU in this time.
    assert cpu_seconds(relay.pid) < 0.5
    assert relay.poll() is None
    assert device.relay_lines() == []
    assert device.app_signals() == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT], ids=["SIGINT", "SIGQUIT"])
def test_interrupt_from_the_terminal_ends_the_relay_and_sends_nothing(device, sig):
    device.start_app()
    relay = device.start_relay()
    device.wait_armed()
    os.killpg(relay.pid, sig)  # what the terminal does on Ctrl-C or Ctrl-\
    status = relay.wait(timeout=30)
    assert status in (-sig, 128 + sig)
    time.sleep(QUIET_SECONDS)
    assert device.app_signals() == []
    assert device.relay_lines() == []


def test_sigterm_with_output_to_a_file_loses_no_line(device):
    burst = 20
    device.start_app()
    relay = device.start_relay()
    device.raise_in_parallel(burst)
    device.wait_app_signals(burst * len(EVENTS))
    relay.send_signal(signal.SIGTERM)
    assert relay.wait(timeout=30) == -signal.SIGTERM
    assert Counter(device.relay_lines()) == {f"UsbSignal {event}": burst for event in EVENTS}


def test_watcher_that_cannot_be_created_is_reported(device):
    device.start_app()
    relay = device.start_relay(extra_env={"LD_PRELOAD": os.environ["FAIL_THREAD_CREATE"],
                                          "FAIL_THREAD_FOR": "usbPlugOut"})
    others = [event for event in EVENTS if event != "usbPlugOut"]
    device.wait_armed(others)
    errors = device.relay_errors().splitlines()
    assert len(errors) == 1 and "usbPlugOut" in errors[0]
    assert "Resource temporarily unavailable" in errors[0]
    device.raise_events(*others)
    device.wait_app_signals(len(others))
    assert relay.poll() is None
    assert sorted(device.relay_lines()) == sorted(f"UsbSignal {event}" for event in others)


def test_watchers_are_detached_with_16_kib_stacks_and_use_at_most_12_kib(device):
    """Peak stack use of each watcher while relaying, measured by a preloaded
    probe that paints the free stack before the watcher starts."""
    report = os.path.join(device.dir, "stacks")
    device.start_app()
    relay = device.start_relay(extra_env={"LD_PRELOAD": os.environ["STACK_PROBE"],
                                          "STACK_PROBE_REPORT": report})
    device.raise_in_parallel(20)
    device.wait_app_signals(20 * len(EVENTS))
    device.wait_armed()
    relay.send_signal(signal.SIGUSR2)
    wait_for(lambda: os.path.exists(report), "the stack report")
    with open(report) as file:
        rows = [line.split() for line in file]
    print("peak stack use per watcher (bytes):", {name: int(peak) for name, _, _, peak in rows})
    assert [name for name, _, _, _ in rows] == list(EVENTS), "created in this order"
    for name, size, detached, peak in rows:
        assert (int(size), int(detached)) == (16384, 1), name
        assert 0 < int(peak) <= 12 * 1024, name
