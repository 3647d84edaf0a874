"""check: the integrator's check of a device, each row tried for real, that
touches no running relay and leaves nothing behind."""
import os
import re
import shutil

import pytest

from conftest import SIM_BIN, live_processes_named
from .harness import ERA_BUSYBOX, V, assert_plug_in_relayed, make_program, needs_root

ROWS = ["relay", "sh", "wait tool", "/proc", "killall", "run directory", "log", "kernel",
        "threads"]
PROBES = os.path.join(os.path.dirname(os.environ["FAIL_THREAD_CREATE"]))


def rows_of(result):
    """{row: (ok, text)} from the check's lines."""
    found = {}
    for line in result.stdout.splitlines():
        match = re.fullmatch(r"(ok|FAIL) +([^:]+): (.*)", line)
        if match:
            found[match[2]] = (match[1] == "ok", match[3])
    return found


def tree(directory):
    return sorted((path, os.stat(os.path.join(directory, path)).st_size)
                  for path in os.listdir(directory))


def check_holds(script):
    result = script("check")
    assert result.returncode == 0, result
    rows = rows_of(result)
    assert list(rows) == ROWS and all(ok for ok, _ in rows.values()), result.stdout
    assert re.match(rf"usb-signal-relay {V}: checking this device for the relay, as user ",
                    result.stdout), result.stdout
    assert "every row holds" in result.stdout.splitlines()[-1]
    return rows


def test_the_log_row_of_syslog_names_its_logger(busybox_init, tmp_path):
    logger = make_program(tmp_path / "logger", "#!/bin/sh\nexec cat > /dev/null\n")
    script = busybox_init(LOGFILE="syslog", LOGGER=logger)
    assert check_holds(script)["log"][1] == (
        f"to syslog through {logger} -t usb-signal-relay, which is there to run")


def test_check_holds_on_a_good_device_and_touches_nothing(init, device):
    script = init()
    assert "and the other three wait for their events" in check_holds(script)["wait tool"][1]
    assert script("start").returncode == 0
    relay, run, log = script.pid(), tree(script.pid_file.parent), script.log.read_text()
    # Beside a running relay the wait tool is looked for, never run: a
    # second waiter could take an event from the relay's.
    assert "not run beside the running relay's" in check_holds(script)["wait tool"][1]
    # The check signalled none but its own, and the relay runs on as before.
    assert device.app_signals() == []
    assert (script.pid(), tree(script.pid_file.parent), script.log.read_text()) == (relay, run,
                                                                                   log)
    assert not [pid for pid, argv in live_processes_named("usb-signal-supervise")
                if argv[1:2] == ["check"]]
    assert_plug_in_relayed(device)


def in_own_mounts(mount):
    """A command prefix: a mount namespace of its own, mount run first."""
    return ("unshare", "--mount", "sh", "-c", f'{mount} && exec "$@"', "sh")


def preloaded(probe, **settings):
    return {"LD_PRELOAD": os.path.join(PROBES, f"lib{probe}.so"), **settings}


def each_row_failing(script, tmp_path, case):
    """What the check is handed for the case: (environment, command
    prefix), the script's settings changed to suit."""
    open_dir = tmp_path / "open"
    open_dir.mkdir()
    open_dir.chmod(0o777)
    if case == "no relay":
        script.settings["DAEMON"] = tmp_path / "none"
    elif case == "not a POSIX sh":
        return {}, in_own_mounts("mount --bind /bin/true /bin/sh")
    elif case == "no wait tool":
        script.settings["PATH"] = "/usr/bin:/bin"
    elif case == "killall of 1.1.3":
        old = tmp_path / "old"
        old.mkdir()
        (old / "killall").symlink_to(ERA_BUSYBOX.format("1.1.3"))
        script.settings["PATH"] = f"{old}:{SIM_BIN}:/usr/bin:/bin"
    elif case == "no /proc":
        return {}, in_own_mounts("mount -t tmpfs none /proc")
    elif case == "no locks":
        script.pid_file.parent.mkdir()
        return preloaded("no_lock_probe"), ()
    elif case == "run directory others may write":
        script.settings["PIDFILE"] = open_dir / "usb-signal-relay.pid"
    elif case == "log directory others may write":
        script.settings["LOGFILE"] = open_dir / "usb-signal-relay.log"
    elif case == "no logger":
        script.settings.update(LOGFILE="syslog", LOGGER=tmp_path / "none")
    elif case == "logger others may write":
        logger = make_program(open_dir / "logger", "#!/bin/sh\n")
        script.settings.update(LOGFILE="syslog", LOGGER=logger)
    elif case == "LOGFILE.1 a directory":
        script.kept.mkdir(parents=True)
    elif case.startswith("kernel without "):
        return preloaded("old_kernel_probe", OLD_KERNEL_PROBE=case.split()[-1]), ()
    elif case == "no threads":
        return preloaded("fail_thread_create", FAIL_THREAD_FOR="*"), ()
    elif case == "descriptors run out":
        # Room for three of the four wait commands' pipes, not the fourth.
        return {}, (shutil.which("prlimit"), "--nofile=8:8")
    return {}, ()


# Each row made to fail, what fails with it (every command is run by sh),
# and what the first failing row says.
FAILING_ROWS = [
    ("no relay", ["relay"], r"DAEMON \S+/none: No such file or directory"),
    ("not a POSIX sh", ["sh", "wait tool", "killall", "threads"],
     r'"exit 7" gave exit status 0, not exit status 7'),
    ("no wait tool", ["wait tool"], r"^no vorp-wait-event on PATH=/usr/bin:/bin"),
    ("killall of 1.1.3", ["killall"], r"killall -41 usbchk\d+.*bad signal name '41'"),
    ("no /proc", ["/proc", "killall"], r"not mounted"),
    ("no locks", ["run directory"], r"keeps no fcntl locks \(No locks available\)"),
    ("run directory others may write", ["run directory"], r"writ"),
    ("log directory others may write", ["log"], r"/open/usb-signal-relay\.log: .*writ"),
    ("LOGFILE.1 a directory", ["log"], r"usb-signal-relay\.log\.1: Is a directory"),
    ("no logger", ["log"], r"^LOGGER \S+/none: No such file or directory"),
    ("logger others may write", ["log"], r"^LOGGER \S+/open/logger: .*writ"),
    ("kernel without pdeathsig", ["kernel"], r"^no parent-death signal"),
    ("kernel without wnowait", ["kernel"], r"^no waitid with WNOWAIT"),
    ("no threads", ["threads"], r"^no thread of 16 KiB could be made"),
    ("descriptors run out", ["wait tool"], r"^cannot start a shell: Too many open files"),
]


@needs_root
@pytest.mark.parametrize("case, failing, said", FAILING_ROWS, ids=[row[0] for row in FAILING_ROWS])
def test_each_row_fails_alone_and_says_what_to_do(busybox_init, tmp_path, case, failing, said):
    script = busybox_init()
    env, prefix = each_row_failing(script, tmp_path, case)
    result = script.direct("check", env=env, prefix=prefix)
    rows = rows_of(result)
    assert (result.returncode, list(rows)) == (1, ROWS), result.stdout + result.stderr
    assert [row for row, (ok, _) in rows.items() if not ok] == failing, result.stdout
    assert re.search(said, rows[failing[0]][1]), rows[failing[0]]
    assert f"{len(failing)} of {len(ROWS)} rows fail" in result.stdout
    assert not list(tmp_path.rglob("*.check")), "the check's lock file is left"
    assert not live_processes_named("vorp-wait-event"), "a wait command of the check's is left"

