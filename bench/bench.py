#!/usr/bin/env python3
"""Measures the relay on the stand-in platform.

  bench.py bench --build DIR --arm DIR [--doc FILE]
      The relay, the floor of the design (one single-threaded program per
      event that runs the same two commands through system()) and a plain
      shell-script relay, in rounds of rotating order, on two userlands:
      this PC's (its /bin/sh and psmisc killall) and the device's (BusyBox
      bound over /bin/sh in a mount namespace of its own, BusyBox killall
      first on PATH; needs root).
      Then, per userland, the blind window of the host and the ARM relay
      (under qemu-arm): how long after an event its watcher is armed again,
      and from which gap on a second event of the same kind still arrives at
      a platform that keeps no event (usb-sim-event --drop).
      Then, unless --board none, the same on an emulated ARM board
      (versatilepb by default) whose time is counted in instructions
      (scripts/device-box --icount; bench/board.sh inside), booted twice to
      show that it repeats: the ARM relay, floor, shell loop and floor
      without a shell with BusyBox and the application linked to the
      relay's C library; each step of an event alone; the launcher's cost;
      the relay's blind window there. With --doc, the report goes there and
      its plots beside it.
  bench.py measure --build DIR [--arm DIR] --userland pc|busybox --out FILE
      One userland's rounds and windows, as JSON (bench runs it).

The PC's part is in pc_bench.py, the board's in board_bench.py, the
stand-in platform's driver in stand_in.py, the report in report.py and
report_board.py; make soak's run is tests/soak.py.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from board_bench import board_missing, run_board
from pc_bench import STARTERS, busybox_userland_available, measure, run_userland
from report import render


def bench(args):
    userlands = {"pc": "this PC: dash as /bin/sh, psmisc killall"}
    if busybox_userland_available():
        userlands["busybox"] = "the device's: BusyBox as /bin/sh and killall"
    else:
        print("BusyBox userland not measured: binding BusyBox over /bin/sh needs root and "
              "unshare -m; measuring this PC's only", flush=True)
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        for userland in userlands:
            results[userland] = run_userland(args, userland, os.path.join(scratch, userland))
    sizes = {"host": stripped_size(os.path.join(args.build, "usb-signal-relay"), "strip"),
             "arm": stripped_size(os.path.join(args.arm, "usb-signal-relay"),
                                  "arm-linux-gnueabi-strip")}
    board = None
    if args.board != "none":
        missing = board_missing(args.board, args.kernel)
        if args.board_from:
            with open(args.board_from) as saved:
                board = json.load(saved)
        elif missing:
            print(f"the emulated board not measured: {missing}", flush=True)
        else:
            board = run_board(args)
    report = render(results, userlands, sizes, args, STARTERS, board)
    print(report)
    if args.doc:
        with open(args.doc, "w") as doc:
            doc.write(report)
        import plots  # matplotlib: only the report needs it
        for path in plots.write(os.path.dirname(os.path.abspath(args.doc)), results, userlands,
                                board):
            print(f"plot: {path}")
    return 0


def stripped_size(executable, strip):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "stripped")
        subprocess.run([strip, "-o", copy, executable], check=True)
        return os.path.getsize(copy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    b = commands.add_parser("bench")
    b.add_argument("--arm", required=True)
    b.add_argument("--doc")
    b.add_argument("--board", default="versatilepb",
                   choices=["raspi0", "versatilepb", "virt", "none"])
    b.add_argument("--kernel", default="6.1", choices=["6.1", "2.6.18"],
                   help="versatilepb's kernel (2.6.18: with BusyBox 1.2.1)")
    b.add_argument("--board-from", help="the board's figures of an earlier run "
                   "(BUILD/bench-board.json)")
    m = commands.add_parser("measure")
    m.add_argument("--arm")
    m.add_argument("--userland", choices=["pc", "busybox"], required=True)
    m.add_argument("--out", required=True)
    for sub in (b, m):
        sub.add_argument("--window-trials", type=int, default=20)
        sub.add_argument("--build", required=True)
        sub.add_argument("--rounds", type=int, default=3)
        sub.add_argument("--latency-events", type=int, default=100)
        sub.add_argument("--burst", type=int, default=100)
        sub.add_argument("--idle-seconds", type=int, default=10)
    args = parser.parse_args()
    return {"bench": bench, "measure": measure}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
