"""First process of a private PID namespace: runs the command given, reaps
every orphan that comes to it, passes on SIGTERM, SIGINT and SIGHUP, and
ends with the command's status. When it ends, the kernel ends whatever is
left in the namespace.

usage: unshare --pid --fork --mount-proc python3 namespace_init.py COMMAND...
"""
import contextlib
import os
import signal
import sys


def main():
    command = os.fork()
    if command == 0:
        os.execvp(sys.argv[1], sys.argv[1:])

    def pass_on(number, _):
        # A signal that comes as the command is reaped finds no one.
        with contextlib.suppress(ProcessLookupError):
            os.kill(command, number)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, pass_on)
    while True:
        pid, status = os.wait()
        if pid == command:
            code = os.waitstatus_to_exitcode(status)
            return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
