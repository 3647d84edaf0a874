#!/usr/bin/env python3
"""Power cuts on the emulated board's flash (make power-test).

Boots versatilepb with its NOR flash kept in one image (JFFS2 on /var, the
log on it; the pid file on /var/run's tmpfs or on the flash), plays an act
and cuts the power at a random moment of it: qemu is killed with SIGKILL,
with no shutdown and no sync, and the board is booted again from the same
image. The flash is kept --fill per cent full (94 by default), as on a
device after years, so that JFFS2 collects garbage as it does there. Acts:
the boot's start, a burst of 40 events with a small LOG_MAX_SIZE (the log
rotates), restart, stop (as at a shutdown), a respawn after the relay is
killed, 300 events at a device's pace (gc), the same beside another
writer that fills the flash and frees it (writer), a cut within a second
of a rotation (rotation), and one after the flash was full, lines were
dropped and room came back (full). Each boot first checks what the last
cut left (tests/device/power-boot.sh, before the start), then that the
service runs as after any start (tests/device/power.sh); during the act
it samples the log's lag behind the signals.

Prints one row per cut, with the lag and the lines lost, and exits 1
unless every boot was whole.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD = "versatilepb"
ACTS = ("start", "burst", "restart", "stop", "respawn", "gc", "writer", "rotation", "full")
# Seconds of each act to draw the cut from, until the act has been seen
# whole: then its longest run.
FIRST_WINDOWS = {"start": 1.0, "burst": 6.0, "restart": 4.0, "stop": 2.0, "respawn": 6.0,
                 "gc": 30.0, "writer": 30.0, "rotation": 1.0, "full": 4.0}
START_WAITED = 10
# A bound for a boot that is not cut, not a measure.
BOOT_BOUND = 300
SIGNAL = re.compile(r"PagoraApp signal 4[1-4] usb\w+$")


def device_box():
    path = os.path.join(HERE, "..", "..", "scripts", "device-box")
    loader = importlib.machinery.SourceFileLoader("device_box", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class Boot:
    """One boot's console, read until its cut or its end."""

    def __init__(self, number, act, placement):
        self.number, self.act, self.placement = number, act, placement
        self.power = []          # its "power: ..." lines
        self.signals = 0         # signals the receiver said it got
        self.lag = 0             # the most signals whose line the log lacked
        self.started = None      # host seconds at the start's mark
        self.start_exit = None
        self.start_seconds = None
        self.act_began = None
        self.act_seconds = None  # how long the act took, when it ended
        self.ready_seconds = None
        self.cut_into = None     # seconds into the act when the power was cut
        self.ended = False       # the script ended (the last boot)
        self.console = []

    def take(self, line, now):
        self.console.append(line)
        if line.startswith("power: "):
            self.power.append(line[len("power: "):])
            if line.startswith("power: lag "):
                self.lag = max(self.lag, int(line.split()[-1]))
            elif line.startswith("power: relays yes"):
                self.ready_seconds = now
            elif line.startswith("power: act ") and line != "power: act done":
                self.act_began = now
            elif line == "power: act done" and self.act_began is not None:
                self.act_seconds = now - self.act_began
        elif line == "device-box: starting the relay":
            self.started = now
            if self.act == "start":
                self.act_began = now
        elif line.startswith("device-box: start exited "):
            self.start_exit = int(line.split()[-1])
            if self.started is not None:
                self.start_seconds = now - self.started
            if self.act == "start" and self.act_began is not None:
                self.act_seconds = now - self.act_began
        elif SIGNAL.search(line):
            self.signals += 1
        elif line.startswith("/etc/device-box/"):
            self.power.append(f"script complained: {line}")

    def held(self, number):
        """(lines, short lines, lines the log says it lost) this boot found
        in the log of boot NUMBER."""
        for line in self.power:
            found = re.match(rf"held boot {number} lines (\d+) short (\d+) told lost (\d+)$",
                             line)
            if found:
                return tuple(int(group) for group in found.groups())
        return 0, 0, 0

    def faults(self):
        """What this boot found wrong, before and after its start."""
        wrong = [line for line in self.power
                 if line.startswith(("mounted no", "status wrong", "log ", "not armed",
                                     "processes wrong", "relays no", "script complained"))]
        if not any(line == "mounted yes" for line in self.power):
            wrong.append("the flash was not mounted")
        if not any(line.startswith("status ") for line in self.power):
            wrong.append("no status before the start")
        reached_script = any(line.startswith("act ") for line in self.power)
        if reached_script and self.start_exit != 0:
            wrong.append(f"start exited {self.start_exit}")
        # A start takes a fraction of a second here: one that waits for a
        # supervisor the cut ended waits its stop timeout or more.
        if self.start_seconds is not None and self.start_seconds > START_WAITED:
            wrong.append(f"start took {self.start_seconds:.1f} s")
        if reached_script and self.ready_seconds is None:
            wrong.append("the service did not relay after the start")
        return wrong


def play(command, boot, cut_after, bound=BOOT_BOUND):
    """Boots, reads the console and, once the act began, cuts the power
    CUT_AFTER seconds into it (None: lets the script end)."""
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    began = time.monotonic()
    pending = b""
    try:
        while time.monotonic() - began < bound:
            now = time.monotonic() - began
            if cut_after is not None and boot.act_began is not None and \
                    now >= boot.act_began + cut_after:
                boot.cut_into = now - boot.act_began
                return
            ready, _, _ = select.select([qemu.stdout], [], [], 0.005)
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 4096)
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                boot.take(line, time.monotonic() - began)
                if line.startswith("device-box: exit status "):
                    boot.ended = True
                    return
    finally:
        # The power cut: no shutdown, no sync.
        qemu.kill()
        qemu.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--arm", default=os.path.join(HERE, "..", "..", "build", "arm"))
    parser.add_argument("--cuts", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--fill", type=int, default=94,
                        help="per cent of the flash kept full by filler files (default 94)")
    parser.add_argument("--flash", help="the flash's image (default: a new one, removed after)")
    parser.add_argument("--console", action="store_true", help="print every boot's console")
    parser.add_argument("--kernel", choices=("6.1", "2.6.18"), default="6.1",
                        help="the board's kernel; 2.6.18 with BusyBox 1.2.1 as sh, init, killall")
    parser.add_argument("--acts", default=",".join(ACTS),
                        help=f"the acts to cut, by name (default all: {','.join(ACTS)})")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    draw = random.Random(seed)
    box = device_box()
    if os.geteuid() != 0:
        box.fail("the board needs root (its /dev/console)")
    kernel, dtb, busybox = box.board_parts(BOARD, args.kernel)
    old = args.kernel == "2.6.18"
    windows = dict(FIRST_WINDOWS)
    acts = [act for act in args.acts.split(",") if act]
    if not acts or any(act not in ACTS for act in acts):
        parser.error(f"--acts: a list of {', '.join(ACTS)}")
    print(f"power cuts: {args.cuts} on {BOARD}'s flash (jffs2), {args.fill} % full, seed {seed}, "
          f"Linux {args.kernel}", flush=True)
    with tempfile.TemporaryDirectory(prefix="power-cuts.") as scratch:
        flash = args.flash or os.path.join(scratch, "flash.img")
        initramfs = os.path.join(scratch, "initramfs.cpio.gz")
        script = os.path.join(scratch, "power.sh")
        with open(script, "w") as joined:
            for part in ("helpers.sh", "power.sh"):
                with open(os.path.join(HERE, part)) as text:
                    joined.write(text.read())
        box.build_initramfs(busybox, os.path.abspath(args.arm), script, initramfs,
                            os.path.join(HERE, "power-boot.sh"),
                            ("1.2.1", "1.2.1") if old else None, devtmpfs=not old)
        print(HEADER, flush=True)
        boots, timed, order, rows = [], set(), [], []
        for number in range(1, args.cuts + 2):
            last = number == args.cuts + 1
            # Every act once in each round, in a drawn order, so that
            # each is followed by every other.
            if not order:
                order = draw.sample(acts, len(acts))
            act = "none" if last else order.pop()
            # Each act with the pid file on tmpfs, then on the flash.
            placement = "flash" if (number - 1) // len(acts) % 2 else "tmpfs"
            boot = Boot(number, act, placement)
            command = box.qemu_command(
                BOARD, kernel, dtb, initramfs, flash,
                f"power_boot={number} power_act={act} power_pidfile={placement} "
                f"power_fill={args.fill} {box.OLD_KERNEL_APPEND if old else ''}")
            cut_after = None if last else draw.uniform(0, windows[act])
            play(command, boot, cut_after)
            if boot.act_seconds is not None and act in windows:
                longest = windows[act] if act in timed else 0
                windows[act] = max(longest, boot.act_seconds)
                timed.add(act)
            if args.console:
                print(*boot.console, sep="\n", flush=True)
            if boot.cut_into is None and not last:
                print(f"boot {number}: no cut, the act never began; its console's last lines:",
                      *boot.console[-20:], sep="\n", flush=True)
            if boots:
                rows.append(row(boots[-1], boot))
            boots.append(boot)
        return summary(rows, boots[0], boots[-1])


HEADER = ("| cut | act | pid file | cut at (s into act) | act done | next boot whole | "
          "log rotated | lines printed | held | lost | told lost | short | lag (lines) | "
          "next start (s) | next boot relays (s) |\n"
          "|---:|---|---|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")


def row(cut, after):
    """Prints the cut's row, judged by the boot after it; returns (whole,
    act, lines printed, lines lost, lost lines the log told, lag)."""
    faults = after.faults()
    if cut.cut_into is None:
        faults.append("the power was not cut")
    held, short, told = after.held(cut.number)
    rotated = "yes" if "rotated yes" in after.power else "no"
    lost = max(0, cut.signals - held)
    ready = f"{after.ready_seconds:.1f}" if after.ready_seconds is not None else "cut"
    start = f"{after.start_seconds:.2f}" if after.start_seconds is not None else "cut"
    verdict = "yes" if not faults else "no: " + "; ".join(faults)
    cut_at = f"{cut.cut_into:.2f}" if cut.cut_into is not None else "none"
    print(f"| {cut.number} | {cut.act} | {cut.placement} | {cut_at} | "
          f"{'yes' if cut.act_seconds is not None else 'no'} | {verdict} | {rotated} | "
          f"{cut.signals} | {held} | {lost} | {told} | {short} | {cut.lag} | {start} | {ready} |",
          flush=True)
    return not faults, cut.act, cut.signals, lost, told, cut.lag


def summary(rows, first, final):
    whole = all(ok for ok, *_ in rows) and not first.faults() and final.ended and \
        not final.faults()
    for line in final.power:
        if line.startswith("wear "):
            print(f"the flash, on the last boot: {line[len('wear '):]}")
    print("\n| act | cuts | lines printed | lost | told lost | most lost in a cut | "
          "longest lag |\n|---|---:|---:|---:|---:|---:|---:|")
    for act in ACTS:
        mine = [cut for cut in rows if cut[1] == act]
        if mine:
            print(f"| {act} | {len(mine)} | {sum(cut[2] for cut in mine)} | "
                  f"{sum(cut[3] for cut in mine)} | {sum(cut[4] for cut in mine)} | "
                  f"{max(cut[3] for cut in mine)} | {max(cut[5] for cut in mine)} |")
    print(f"{len(rows)} cuts: {'every boot whole' if whole else 'NOT every boot whole'}; "
          f"{sum(cut[3] for cut in rows)} of {sum(cut[2] for cut in rows)} "
          f"lines sent before a cut not in the log; the log told of {sum(cut[4] for cut in rows)} "
          f"lost lines itself; it lagged the signals by {max(cut[5] for cut in rows)} lines "
          "at the most")
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
