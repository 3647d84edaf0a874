import os
import re
import resource
import shutil
import signal
import subprocess
import time
from collections import Counter

import pytest

from conftest import (BUSYBOX_VERSION, EVENTS, PUBLISHER, RUNNER, SIM_BIN, SYSTEM_PATH, _read, argv_of,
                      cpu_seconds, descendants, session_members, wait_for)
from procfs import pending_signals, stat_fields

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
    # Today's BusyBox sh runs the last command of -c in place: no shell
    # stays. Its ash of 2006 stays, as dash does.
    execs_last = BUSYBOX_VERSION == "current"
    assert sorted(shells) == ([] if execs_last else sorted(wait_command(e) for e in EVENTS))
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


def test_each_line_is_in_the_log_before_its_signal_is_sent(device, tmp_path):
    """A killall in front of the real one keeps the relay's log as it is
    when the kill command runs: the event's line is there already."""
    killall = tmp_path / "killall"
    killall.write_text(f'#!/bin/sh\ncat {device.relay_log} > {tmp_path}/at-kill"$1"\n'
                       f'exec {shutil.which("killall", path=SYSTEM_PATH)} "$@"\n')
    killall.chmod(0o755)
    device.start_app()
    device.start_relay(path=f"{tmp_path}:{SIM_BIN}:{SYSTEM_PATH}")
    device.wait_armed()
    for n, (event, number) in enumerate(EVENTS.items(), start=1):
        device.raise_events(event)
        device.wait_app_signals(n)
        at_kill = (tmp_path / f"at-kill-{number}").read_text().splitlines()
        assert at_kill[-1:] == [f"UsbSignal {event}"], at_kill


def test_tools_output_goes_to_standard_error_and_leaves_event_lines_whole(device, tmp_path):
    """A wait tool that says, without an end of line, what it waits for on
    standard output, then waits: the relay's standard output holds its event
    lines alone, and the tool's words are on its standard error."""
    said = 'printf "waiting for %s... " "$4"'
    device.start_app()
    device.start_relay(path=scripted_tool(
        tmp_path, f'{said}\nexec {SIM_BIN}/vorp-wait-event "$@"', every_run=True))
    device.wait_armed()
    for n, event in enumerate(EVENTS, start=1):
        device.raise_events(event)
        device.wait_app_signals(n)
    device.wait_armed()
    assert device.relay_lines() == [f"UsbSignal {event}" for event in EVENTS]
    # Each waited twice: at start and after its event.
    errors = device.relay_errors()
    assert Counter(re.findall(r"waiting for (\w+)\.\.\. ", errors)) == dict.fromkeys(EVENTS, 2)
    assert re.sub(r"waiting for \w+\.\.\. ", "", errors) == "", errors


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


def scripted_tool(tmp_path, action, every_run=False):
    """A vorp-wait-event on a PATH of its own that does action: on every run,
    or on its first run for each event and then waits like the stand-in."""
    tool = tmp_path / "vorp-wait-event"
    text = SCRIPTED_TOOL.format(sim_bin=SIM_BIN, action=action)
    tool.write_text(f"#!/bin/sh\n{action}\n" if every_run else text)
    tool.chmod(0o755)
    return f"{tmp_path}:{SIM_BIN}:{SYSTEM_PATH}"


def reporting_tool(tmp_path, fields, report):
    """A vorp-wait-event that writes the fields of the /proc status matching
    the pattern that its shell passes on to the programs it runs, then waits
    like the stand-in. grep reads its own status: the shell's, read while it
    waits for grep, can show every signal blocked for an instant (dash)."""
    return scripted_tool(tmp_path, f"grep -E '^{fields}:' /proc/self/status > {report}\n"
                                   f"exec {SIM_BIN}/vorp-wait-event \"$@\"", every_run=True)


def ignore(*signals):
    def launcher():
        for sig in signals:
            signal.signal(sig, signal.SIG_IGN)
    return launcher


# How the first run of each event's wait tool ends, and what the launcher
# left ignored: every end but one that never ran (below) and Ctrl-C at a
# terminal is an occurrence, relayed once; then the watcher waits again.
WAIT_TOOL_ENDS = {
    "exit-1": ("exit 1", None, True),
    "exit-3": ("exit 3", None, True),
    "killed-TERM": ("kill -TERM $$", None, True),
    "killed-KILL": ("kill -KILL $$", None, True),
    "exit-130-INT-ignored": ("exit 130", ignore(signal.SIGINT, signal.SIGQUIT), True),
    "exit-131-QUIT-ignored": ("exit 131", ignore(signal.SIGINT, signal.SIGQUIT), True),
    # With SIGCHLD ignored, system() would lose every tool's status.
    "CHLD-ignored": (f'exec {SIM_BIN}/vorp-wait-event "$@"', ignore(signal.SIGCHLD), False),
}


@pytest.mark.parametrize("action, launcher, occurs", WAIT_TOOL_ENDS.values(), ids=WAIT_TOOL_ENDS)
def test_wait_tool_ends_and_launcher_dispositions(device, tmp_path, action, launcher, occurs):
    device.start_app()
    relay = device.start_relay(path=scripted_tool(tmp_path, action), preexec_fn=launcher)
    ended = [(n, event) for event, n in EVENTS.items()] if occurs else []
    if ended:
        device.wait_app_signals(len(ended))
    device.wait_armed()
    device.raise_events("unplug", "configure")
    device.wait_app_signals(len(ended) + 2)
    time.sleep(QUIET_SECONDS)
    assert relay.poll() is None
    expected = Counter(ended + [(43, "usbPlugOut"), (41, "usbConfigured")])
    assert Counter(device.app_signals()) == expected
    assert Counter(device.relay_lines()) == Counter(f"UsbSignal {e}" for _, e in expected.elements())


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


# BusyBox's sh leaves the command it runs in place with SIGQUIT ignored:
# there Ctrl-\ reaches no wait tool, and the relay ignores it while it waits.
QUIT_REACHES_THE_TOOL = pytest.mark.skipif(BUSYBOX_VERSION == "current",
                                           reason="BusyBox's sh: SIGQUIT ignored")


@pytest.mark.parametrize("sig", [signal.SIGINT, pytest.param(
    signal.SIGQUIT, marks=QUIT_REACHES_THE_TOOL)], ids=["SIGINT", "SIGQUIT"])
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


def test_interrupt_as_an_event_is_signalled_leaves_nothing_of_the_relay_running(device, tmp_path):
    """Ctrl-C while one watcher is in its kill command: that watcher arms its
    wait again as the others end the relay, and its new shell must not live
    on without the relay."""
    real = shutil.which("killall", path=SYSTEM_PATH)
    sent = tmp_path / "sent"
    killall = tmp_path / "killall"
    killall.write_text(f'#!/bin/sh\n{real} "$@"\n: > {sent}\nexec sleep 60\n')
    killall.chmod(0o755)
    device.start_app()
    relay = device.start_relay(path=f"{tmp_path}:{SIM_BIN}:{SYSTEM_PATH}")
    device.wait_armed()
    device.raise_events("plug")
    wait_for(sent.exists, "the kill command to have signalled")
    os.killpg(relay.pid, signal.SIGINT)
    assert relay.wait(timeout=30) in (-signal.SIGINT, 128 + signal.SIGINT)
    wait_for(lambda: not session_members(relay.pid), "the relay's shells and tools to end")
    assert device.app_signals() == [(44, "usbPlugIn")]


def block_term_and_pipe():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGPIPE})


def ignore_term_and_hup():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def bit(sig):
    return 1 << (sig - 1)


# Signals 1 to 31 that the shells get: the real-time ones above are the C
# library's and the emulator's own business. SIGHUP stays ignored, as nohup
# wants it; qemu-user passes on no ignored signal, so not there.
@pytest.mark.parametrize("launcher, field, passed_on", [
    (block_term_and_pipe, "SigBlk", 0),
    (ignore_term_and_hup, "SigIgn", 0 if RUNNER else bit(signal.SIGHUP)),
], ids=["blocked", "ignored"])
def test_sigterm_left_blocked_or_ignored_by_the_launcher_still_stops_the_relay(
        device, tmp_path, launcher, field, passed_on):
    report = tmp_path / "state"
    device.start_app()
    relay = device.start_relay(path=reporting_tool(tmp_path, field, report), preexec_fn=launcher)
    device.wait_armed()
    mask = int(report.read_text().split()[1], 16)
    if BUSYBOX_VERSION == "current":
        mask &= ~bit(signal.SIGQUIT)  # BusyBox's own, as above
    assert mask & bit(32) - 1 == passed_on, f"the shells' {field}"
    relay.send_signal(signal.SIGTERM)
    assert relay.wait(timeout=30) == -signal.SIGTERM


def test_sigterm_with_output_to_a_file_loses_no_line(device):
    burst = 20
    device.start_app()
    relay = device.start_relay()
    device.raise_in_parallel(burst)
    device.wait_app_signals(burst * len(EVENTS))
    relay.send_signal(signal.SIGTERM)
    assert relay.wait(timeout=30) == -signal.SIGTERM
    assert Counter(device.relay_lines()) == {f"UsbSignal {event}": burst for event in EVENTS}


def test_wait_tool_that_fails_at_once_is_relayed_without_a_storm(device, tmp_path):
    """The pauses are real seconds here; their lengths are the unit tests'."""
    device.start_app()
    began = time.monotonic()
    relay = device.start_relay(path=scripted_tool(tmp_path, "exit 1", every_run=True))
    wait_for(lambda: {event for _, event in device.app_signals()} == set(EVENTS), "each event")
    time.sleep(max(0.0, began + 6 - time.monotonic()))
    counts = Counter(device.app_signals())
    seconds = time.monotonic() - began
    # Runs stay a second apart, by a pause or by lasting that long (a loaded
    # machine's): four runs in 6 s when idle, hundreds without pauses.
    assert max(counts.values()) <= int(seconds) + 1, (counts, seconds)
    assert relay.poll() is None
    errors = [line for line in device.relay_errors().splitlines() if line.startswith("usb-")]
    pauses = [line for line in errors if "pauses between tries" in line]
    assert {line.split()[2] for line in pauses} == set(EVENTS), errors
    assert all("within 1 s" in line for line in pauses)
    assert all(line in pauses or re.search(r"watcher waits normally again: its wait tool has "
                                           r"worked for the last \d+ s$", line)
               for line in errors)


def test_watcher_that_pauses_says_so_once_and_again_when_it_waits(device, tmp_path):
    device.start_app()
    device.start_relay(path=scripted_tool(tmp_path, "exit 127"))
    device.wait_armed()
    device.raise_events("plug")
    device.wait_app_signals(1)
    errors = wait_for(lambda: len(device.relay_errors().splitlines()) >= 5 and
                      device.relay_errors().splitlines(), "the watcher to say it waits again")
    time.sleep(QUIET_SECONDS)
    assert device.relay_errors().splitlines() == errors and len(errors) == 5, errors
    plug_in = [line for line in errors if "usbPlugIn" in line]
    assert plug_in[0] == (
        "usb-signal-relay: the usbPlugIn watcher pauses between tries (1 s, doubling to 60 s): "
        "the shell could not run the wait tool (exit status 127)"), plug_in
    assert re.fullmatch(r"usb-signal-relay: the usbPlugIn watcher waits normally again: "
                        r"its wait tool has worked for the last \d+ s", plug_in[1]), plug_in
    assert len(plug_in) == 2, plug_in
    assert device.app_signals() == [(44, "usbPlugIn")]


def test_kill_that_cannot_run_is_said_once_and_again_when_one_runs(device, tmp_path):
    device.start_app()
    device.start_relay(path=f"{tmp_path}:{SIM_BIN}")  # no killall
    device.wait_armed()
    device.raise_events("plug", "plug")
    device.wait_armed()  # after the second kill command
    (tmp_path / "killall").symlink_to(shutil.which("killall", path=SYSTEM_PATH))
    device.raise_events("plug")
    assert device.wait_app_signals(1) == [(44, "usbPlugIn")]
    def relay_errors():  # the shell says its own "not found" too
        return [line for line in device.relay_errors().splitlines() if line.startswith("usb-")]
    errors = wait_for(lambda: len(relay_errors()) == 2 and relay_errors(),
                      "the line of a kill that runs again")
    assert errors == ["usb-signal-relay: cannot send the usbPlugIn signal (44): "
                      "the shell could not run killall (exit status 127)",
                      "usb-signal-relay: the usbPlugIn signal (44) is sent again"], errors
    assert device.relay_lines() == ["UsbSignal usbPlugIn"] * 3


def test_log_reader_that_leaves_costs_lines_not_signals(device, tmp_path):
    """usb-signal-relay | logger, and logger ends: the relay lives on, the
    signals still go, and its shells still die of a broken pipe."""
    report = tmp_path / "dispositions"
    read_end, write_end = os.pipe()
    device.start_app()
    try:
        relay = device.start_relay(path=reporting_tool(tmp_path, "Sig(Ign|Blk)", report),
                                   stdout=write_end)
    finally:
        os.close(write_end)
    device.wait_armed()
    os.close(read_end)
    device.raise_events("plug", "unplug", "plug")
    device.wait_app_signals(3)
    time.sleep(QUIET_SECONDS)
    # Order across events is not kept; the count per event is.
    assert Counter(device.app_signals()) == {(44, "usbPlugIn"): 2, (43, "usbPlugOut"): 1}
    assert relay.poll() is None
    masks = dict(line.split(":") for line in report.read_text().splitlines())
    for name, mask in masks.items():
        assert not int(mask, 16) & bit(signal.SIGPIPE), f"SIGPIPE in the tool's {name}"


def test_watcher_that_cannot_be_created_is_created_later(device):
    device.start_app()
    relay = device.start_relay(extra_env={"LD_PRELOAD": os.environ["FAIL_THREAD_CREATE"],
                                          "FAIL_THREAD_FOR": "usbPlugOut",
                                          "FAIL_THREAD_TIMES": "2"})
    others = [event for event in EVENTS if event != "usbPlugOut"]
    device.wait_armed(others)
    device.raise_events(*others)
    device.wait_app_signals(len(others))
    device.wait_armed()  # after pauses of 1 and 2 s
    device.raise_events("usbPlugOut")
    device.wait_app_signals(len(EVENTS))
    assert relay.poll() is None
    assert device.relay_errors().splitlines() == [
        "usb-signal-relay: cannot start the usbPlugOut watcher: "
        "Resource temporarily unavailable; retrying",
        "usb-signal-relay: the usbPlugOut watcher has started"]
    assert sorted(device.relay_lines()) == sorted(f"UsbSignal {event}" for event in EVENTS)


UNPRIVILEGED_UID = 54321  # no user of the machine: nothing else counts against its limit


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the relay as another user")
@pytest.mark.skipif(bool(RUNNER), reason="the emulator's own threads count against the limit")
def test_watchers_start_once_the_thread_limit_is_raised(device):
    device.run_as(UNPRIVILEGED_UID)
    device.start_app()
    tasks = 2  # the application and the relay; not one more
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    relay = device.start_relay(
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (tasks, hard)))
    def lines_with(text):
        return [line for line in device.relay_errors().splitlines() if text in line]
    wait_for(lambda: lines_with("cannot start the"), "a watcher to fail")
    time.sleep(QUIET_SECONDS)
    failed = lines_with("cannot start the")
    assert all(line.endswith("Resource temporarily unavailable; retrying") for line in failed)
    assert len(failed) == 4 and device.waiters() == [], failed
    # As the relay's user: raising a soft limit needs no privilege.
    subprocess.run(["prlimit", "--pid", str(relay.pid), "--nproc=unlimited" if hard ==
                    resource.RLIM_INFINITY else f"--nproc={hard}"], check=True, **device.user)
    device.wait_armed()
    device.raise_events(*EVENTS)
    device.wait_app_signals(len(EVENTS))
    started = lines_with("has started")
    assert sorted(line.split()[2] for line in started) == sorted(
        line.split()[4] for line in failed), started
    assert lines_with("cannot start the") == failed, "each failure is said once"


# Peak stack use a watcher may reach. On the device, glibc older than 2.27
# takes a 4 KiB guard page out of the 16 KiB, and its system() forks where
# the emulated glibc 2.36 spawns: the ARM build keeps that much more spare.
STACK_LIMIT = 9 * 1024 if RUNNER else 12 * 1024


def test_watchers_are_detached_with_16_kib_stacks_and_stay_within_the_limit(device, tmp_path):
    """Peak stack use of each watcher while relaying and reporting a pause,
    measured by a preloaded probe that paints the free stack before the
    watcher starts."""
    report = os.path.join(device.dir, "stacks")
    device.start_app()
    device.start_relay(path=scripted_tool(tmp_path, "exit 127"),
                       extra_env={"LD_PRELOAD": os.environ["STACK_PROBE"],
                                  "STACK_PROBE_REPORT": report})
    device.raise_in_parallel(20)
    device.wait_app_signals(20 * len(EVENTS))
    device.wait_armed()
    wait_for(lambda: device.relay_errors().count("waits normally again") == 4, "recoveries")
    open(report + ".request", "w").close()
    wait_for(lambda: os.path.exists(report), "the stack report")
    with open(report) as file:
        rows = [line.split() for line in file]
    print("peak stack use per watcher (bytes):", {name: int(peak) for name, _, _, peak in rows})
    assert [name for name, _, _, _ in rows] == list(EVENTS), "created in this order"
    for name, size, detached, peak in rows:
        assert (int(size), int(detached)) == (16384, 1), name
        assert 0 < int(peak) <= STACK_LIMIT, name


def test_example_receiver_knows_the_usb_state_whatever_the_order(device):
    """A session raised while the application is stopped reaches it lowest
    signal first; the example receiver's state, from counts, is still right."""
    receiver_log = os.path.join(device.dir, "receiver.log")
    with open(receiver_log, "w") as log:
        receiver = subprocess.Popen([os.environ["RECEIVER"]], stdout=log, env=device.env)
    try:
        wait_for(lambda: _read(f"/proc/{receiver.pid}/wchan").startswith("do_sigtimedwait"),
                 "the receiver to wait for signals")
        device.start_relay()
        device.wait_armed()
        os.kill(receiver.pid, signal.SIGSTOP)
        # Until it stops, a woken sigwaitinfo could still take a signal.
        wait_for(lambda: stat_fields(receiver.pid)[:1] == ["T"], "the receiver stopped")
        device.raise_events("plug", "configure", "unconfigure", "unplug")
        wait_for(lambda: pending_signals(receiver.pid) == {41, 42, 43, 44}, "four pending signals")
        os.kill(receiver.pid, signal.SIGCONT)
        lines = wait_for(lambda: len(_read(receiver_log).splitlines()) == 4 and
                         _read(receiver_log).splitlines(), "the receiver's lines")
        assert lines[-1] == "44 usbPlugIn plugged=no configured=no", lines
        receiver.terminate()
        assert receiver.wait(timeout=10) == 0
    finally:
        receiver.kill()
        receiver.wait()


@pytest.mark.parametrize("launcher", [True, False], ids=["blocked", "plain"])
def test_application_started_with_usb_signals_blocked_survives_an_early_event(
        device, tmp_path, launcher):
    """An application that has not yet set up its signals (here: sleep named
    PagoraApp) dies of an event's default action, unless its launcher
    started it with them blocked: then the signal waits for it."""
    app = shutil.copy(shutil.which("sleep", path=SYSTEM_PATH), tmp_path / "PagoraApp")
    command = [app, "600"]
    application = subprocess.Popen([os.environ["LAUNCHER"]] + command if launcher else command)
    try:
        wait_for(lambda: _read(f"/proc/{application.pid}/comm") == "PagoraApp\n", "the exec")
        device.start_relay()
        device.wait_armed()
        device.raise_events("plug")
        if launcher:
            wait_for(lambda: 44 in pending_signals(application.pid), "signal 44 pending")
            time.sleep(QUIET_SECONDS)
            assert application.poll() is None
        else:
            assert application.wait(timeout=60) == -44
    finally:
        application.kill()
        application.wait()
