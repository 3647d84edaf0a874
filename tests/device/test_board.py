"""The device suite on an emulated ARM board (scripts/device-box), judged
by its last line and a timeout; and the box's own promise to integrators."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE_BOX = os.path.join(HERE, "..", "..", "scripts", "device-box")
ARM_BUILD = os.environ["ARM_BUILD"]
BOARD = os.environ.get("USB_SIGNAL_BOARD") or "raspi0"
# versatilepb's kernel: 6.1, or 2.6.18 of 2006 (with a BusyBox of 2006).
KERNEL = os.environ.get("USB_SIGNAL_KERNEL") or "6.1"
OLD_KERNEL = KERNEL == "2.6.18"
CHECKS = 16


def missing():
    if os.geteuid() != 0:
        return "the board needs root (its /dev/console, apt's armel architecture)"
    for tool in ("qemu-system-arm", "qemu-arm", "cpio"):
        if not shutil.which(tool):
            return f"{tool} is missing: scripts/install-deps installs it as root"
    if BOARD == "versatilepb" and not OLD_KERNEL and \
            not os.path.exists("/usr/src/linux-source-6.1.tar.xz"):
        return "its kernel is built from linux-source-6.1: scripts/install-deps kernel"
    arch = "armhf" if BOARD == "virt" else "armel"
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                             text=True).stdout.split()
    if arch not in foreign:
        return f"apt has no {arch} architecture: scripts/install-deps adds it as root"
    return None


pytestmark = pytest.mark.skipif(bool(missing()), reason=missing() or "")


def era(version):
    """device-box's words for a BusyBox of 2006 (none: today's)."""
    return ["--busybox", version] if version else []


# make device-test BUSYBOX=VERSION: the suite with that BusyBox of 2006 as
# sh, init and killall; with 1.2.1's killall for 1.1.3's, which cannot send
# a signal by number (the manual's advice).
SUITE_BUSYBOX = os.environ.get("USB_SIGNAL_BUSYBOX") or None
SUITE_ERA = era(SUITE_BUSYBOX) + (["--killall", "1.2.1"] if SUITE_BUSYBOX == "1.1.3" else [])


# Bounds, not measures: on a loaded machine the emulated board gets little
# of the CPU, and the suite needs about a minute of it.
def box(script, timeout=1800, words=SUITE_ERA):
    return subprocess.run([DEVICE_BOX, "run", script, "--arm", ARM_BUILD, "--board", BOARD,
                           "--kernel", KERNEL, "--timeout", str(timeout), *words],
                          capture_output=True, text=True,
                          timeout=timeout + 300)


def with_helpers(tmp_path, name):
    """The board's script NAME with the helpers it uses before it."""
    joined = tmp_path / name
    with open(os.path.join(HERE, "helpers.sh")) as helpers, open(os.path.join(HERE, name)) as body:
        joined.write_text(helpers.read() + body.read())
    return str(joined)


def assert_suite_held(result, output):
    lines = output.splitlines()
    assert any(line.startswith("device-box: uname -m arm") for line in lines), result
    assert lines[-1:] == [f"{CHECKS} of {CHECKS} device checks hold"], result


def test_device_checks_hold_on_the_emulated_board(tmp_path):
    result = box(with_helpers(tmp_path, "suite.sh"))
    print(result.stdout, result.stderr)
    assert_suite_held(result, result.stdout)
    assert result.returncode == 0


def box_running(tmp_path, text):
    script = tmp_path / "script"
    script.write_text(text)
    return box(str(script), timeout=900)


def test_device_box_runs_a_script_and_ends_with_its_status(tmp_path):
    result = box_running(tmp_path, "/etc/init.d/usb-signal-relay status\nexit 3\n")
    assert result.returncode == 3, result
    assert "usb-signal-relay is running (pid" in result.stdout, result


def test_device_box_that_ends_early_says_why_and_what_the_console_last_showed(tmp_path):
    result = box_running(tmp_path, "echo the last word before the end\nreboot -f\nsleep 600\n")
    assert result.returncode == 124, result
    assert "device-box: the board stopped before the script ended" in result.stderr, result
    assert "the last word before the end" in result.stderr.split("last lines:")[-1], result


def test_the_same_files_pack_into_the_same_archive(tmp_path):
    """A board that counts instructions repeats its figures only when what it
    unpacks is the same, byte for byte."""
    loader = importlib.machinery.SourceFileLoader("device_box", DEVICE_BOX)
    box = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(box)
    busybox = box.board_parts("raspi0")[2]
    script = tmp_path / "script"
    script.write_text("true\n")
    archives = []
    for name in ("first", "second"):
        archive = tmp_path / f"{name}.cpio.gz"
        box.build_initramfs(busybox, os.path.abspath(ARM_BUILD), str(script), str(archive))
        archives.append(archive.read_bytes())
        script.touch()
    assert archives[0] == archives[1]


# The integrator's check on the board, once as installed and with two
# faults it must find, under each BusyBox.
CHECK = """\
/etc/init.d/usb-signal-relay stop > /dev/null
echo "== as installed"
/etc/init.d/usb-signal-relay check
echo "== exit $?"
mkdir /tmp/tools
ln -s "$(command -v killall)" /tmp/tools/killall
echo "== without the wait tool on PATH"
PATH=/tmp/tools:/bin /usr/sbin/usb-signal-supervise check
echo "== exit $?"
umount /proc
echo "== without /proc"
/etc/init.d/usb-signal-relay check
echo "== exit $?"
mount -t proc proc /proc
"""


def failing_rows(output):
    """{case: (failing rows, exit status)} from the script's sections."""
    cases = {}
    for section in output.split("== ")[1:]:
        title, _, body = section.partition("\n")
        if title.startswith("exit "):
            cases[case] = (rows, int(title.split()[1]))
        else:
            case = title
            rows = [line[5:].split(":")[0] for line in body.splitlines() if line.startswith("FAIL ")]
    return cases


def failing_rows_expected(killall):
    return {
        "as installed": (killall, 1 if killall else 0),
        "without the wait tool on PATH": (["wait tool", *killall], 1),
        "without /proc": (["/proc", "killall"], 1),
    }


@pytest.mark.parametrize("version, killall", [(None, []), ("1.2.1", []), ("1.1.3", ["killall"])],
                         ids=["today", "1.2.1", "1.1.3"])
def test_the_check_on_the_board_finds_what_fails_there(tmp_path, version, killall):
    if OLD_KERNEL and version is None:
        pytest.skip("today's BusyBox's sh needs F_DUPFD_CLOEXEC, which 2.6.18 lacks")
    script = tmp_path / "script"
    script.write_text(CHECK)
    result = box(str(script), timeout=900, words=era(version))
    print(result.stdout)
    assert failing_rows(result.stdout) == failing_rows_expected(killall), result


SUITE_DONE = "== the device suite's status "


@pytest.mark.skipif(not OLD_KERNEL, reason="the 2.6.18 board's run (ctest device-2.6.18)")
def test_device_suite_and_check_hold_in_one_boot(tmp_path):
    """make test's boot of the 2.6.18 board: the device suite, then the
    integrator's check, one boot for both."""
    suite = with_helpers(tmp_path, "suite.sh")
    script = tmp_path / "script"
    with open(suite) as text:
        script.write_text(f"cat > /tmp/suite.sh << 'END_OF_SUITE'\n{text.read()}END_OF_SUITE\n"
                          f"sh /tmp/suite.sh\necho \"{SUITE_DONE}$?\"\n{CHECK}")
    result = box(str(script))
    print(result.stdout, result.stderr)
    suite_output, _, rest = result.stdout.partition(SUITE_DONE)
    assert_suite_held(result, suite_output)
    assert rest.startswith("0\n"), result
    assert failing_rows(rest) == failing_rows_expected([]), result
