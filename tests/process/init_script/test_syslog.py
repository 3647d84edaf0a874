"""LOGFILE=syslog: the lines go, each one message, to the device's logger,
run without a shell as USER, started again when it ends."""
import json
import os
import re
import signal
from pathlib import Path

from conftest import wait_for
from .harness import make_program, relay_for_nobody

# A stand-in logger: a record a process, its argv, ids, parent and each
# line it reads as it reads it.
STAND_IN = """#!/usr/bin/python3
import json, os, sys
with open(os.path.join({records!r}, str(os.getpid())), "w") as record:
    def say(entry):
        record.write(json.dumps(entry) + "\\n")
        record.flush()
    say({{"argv": sys.argv, "uids": os.getresuid(), "parent": os.getppid()}})
    for line in sys.stdin.buffer:
        say(line.decode("latin-1"))
"""
# The relay in place: a line of its own on standard error with a byte
# that is escaped, then each line it is handed on standard output, saying
# when it has written it.
RELAY_STAND_IN = """#!/bin/sh
printf 'wrapped\\033\\n' >&2
said=0
while read -r line < "{records}/lines"; do
    echo "$line"
    said=$((said + 1))
    : > "{records}/said.$said"
done
"""


def loggers(records):
    """pid -> (what it was, the lines it read)."""
    found = {}
    for path in records.iterdir():
        if path.name.isdigit():
            entries = [json.loads(line) for line in path.read_text().splitlines()]
            if entries:
                found[int(path.name)] = (entries[0], entries[1:])
    return found


def lines_of(records, pid):
    return loggers(records).get(pid, ({}, []))[1]


def test_each_line_is_one_message_to_a_logger_started_again_when_it_ends(busybox_init, device):
    """As USER, without a shell, -t usb-signal-relay; the supervisor's lines
    undated. A logger that ends is started again: the line it could not
    take is counted, and the count, and how it ended, said to the next."""
    programs = Path(relay_for_nobody(device)).parent
    records = Path(device.dir) / "syslog"
    records.mkdir()
    records.chmod(0o777)
    os.mkfifo(records / "lines", 0o666)
    # Named by a link, as BusyBox's applets are.
    make_program(programs / "logger-program", STAND_IN.format(records=str(records)))
    logger = programs / "logger"
    logger.symlink_to("logger-program")
    relay = make_program(programs / "relay", RELAY_STAND_IN.format(records=records))
    script = busybox_init(DAEMON=relay, USER="nobody", LOGFILE="syslog", LOGGER=logger)
    handed = []

    def hand(line):
        with open(records / "lines", "w") as lines:
            lines.write(line + "\n")
        handed.append(line)
        wait_for(lambda: (records / f"said.{len(handed)}").exists(), "the relay's line")

    assert script("start").returncode == 0, script
    hand("UsbSignal usbPlugIn")
    wait_for(lambda: [lines for _, lines in loggers(records).values() if len(lines) >= 3],
             "the first lines")
    [(first, (what, said))] = loggers(records).items()
    supervisor = script.supervisors()[0]
    assert what == {"argv": [str(logger), "-t", "usb-signal-relay"], "uids": [65534] * 3,
                    "parent": supervisor}
    # The relay's two streams come apart, in either order.
    assert said[0] == "usb-signal-relay: starting\n"
    assert sorted(said[1:]) == ["UsbSignal usbPlugIn\n", "relay: wrapped\\x1b\n"]

    # The logger ends while the supervisor holds a line it has yet to pass
    # on: that line is lost.
    os.kill(supervisor, signal.SIGSTOP)
    try:
        os.kill(first, signal.SIGKILL)
        hand("UsbSignal usbPlugOut")
    finally:
        os.kill(supervisor, signal.SIGCONT)
    second = wait_for(lambda: [pid for pid in loggers(records) if pid != first], "a new logger")[0]
    wait_for(lambda: len(lines_of(records, second)) >= 2, "the new logger's first lines")
    hand("UsbSignal usbPlugIn")
    wait_for(lambda: len(lines_of(records, second)) >= 3, "the next line")
    assert script("stop").returncode == 0
    wait_for(lambda: len(lines_of(records, second)) >= 4, "the stop's line")
    lost, ended, event, stopped = lines_of(records, second)
    assert lost == ("usb-signal-relay: 1 lines of the log were lost: the logger could not take "
                    "them (Broken pipe)\n")
    assert re.fullmatch(rf"usb-signal-relay: the logger {re.escape(str(logger))} \(pid {first}\) "
                        rf"ended by signal 9 \(Killed\); started again \(pid {second}, "
                        r"restart 1\)\n", ended), ended
    assert (event, stopped) == ("UsbSignal usbPlugIn\n", "usb-signal-relay: stopped\n")
    assert loggers(records)[second][0]["parent"] == supervisor
    assert lines_of(records, first) == said
