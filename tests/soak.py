#!/usr/bin/env python3
"""make soak: N events, the four in parallel, against the relay: nothing
lost, nothing doubled, no memory growth, nothing left running.

  tests/soak.py --build DIR [--events N]
"""
import argparse
import os
import sys
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
from pc_bench import start_relay  # noqa: E402
from procfs import pss_kib, stat_fields  # noqa: E402
from stand_in import EVENTS, Platform, wait_for  # noqa: E402


def soak(args):
    platform_ = Platform(os.path.join(args.build, "sim"))
    started = time.monotonic()
    try:
        candidate = start_relay(platform_, args.build)
        pss_start = pss_kib(candidate.pids)
        per_event = args.events // len(EVENTS)
        total = platform_.raise_in_parallel(per_event)
        wait_for(lambda: len(platform_.app_lines()) >= total, "every signal", 120, 0.1)
        time.sleep(1)
        pss_end = pss_kib(candidate.pids)
        received = Counter(words[4] for words in platform_.app_lines())
        with open(candidate.log) as log:
            logged = Counter(line.split()[1] for line in log)
        relay_pgid = candidate.processes[0].pid
        candidate.stop()
    finally:
        platform_.close()
    time.sleep(0.5)
    left = [entry for entry in os.listdir("/proc") if entry.isdigit()
            and stat_fields(entry)[:1] != ["Z"] and stat_fields(entry)[3:4] == [str(relay_pgid)]]
    elapsed = time.monotonic() - started

    expected = {event: per_event for event in EVENTS}
    checks = [
        ("signals received per event", received == expected, dict(received)),
        ("log lines per event", logged == expected, dict(logged)),
        ("PSS growth at most 8 KiB", pss_end - pss_start <= 8,
         f"{pss_start} KiB -> {pss_end} KiB"),
        ("no process left over", not left, left),
    ]
    print(f"soak: {total} events, four in parallel, in {elapsed:.0f} s "
          f"({total / elapsed:.0f} events/s)")
    for label, ok, figure in checks:
        print(f"  {'ok  ' if ok else 'FAIL'} {label}: {figure}")
    return 0 if all(ok for _, ok, _ in checks) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", required=True)
    parser.add_argument("--events", type=int, default=10000)
    return soak(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
