"""The device executables load on glibc 2.4; a plain cross build would not."""
import os
import re
import subprocess

import pytest

ARM_BUILD = os.environ["ARM_BUILD"]
CHECK_ABI = os.environ["CHECK_ABI"]
QEMU = ["qemu-arm", "-L", "/usr/arm-linux-gnueabi"]


def check_abi(path):
    return subprocess.run([CHECK_ABI, path], capture_output=True, text=True)


@pytest.mark.parametrize("program", ["usb-signal-relay", "tests/probes/constructor_probe"])
def test_device_executables_pass_the_abi_check(program):
    result = check_abi(os.path.join(ARM_BUILD, program))
    assert result.returncode == 0, result.stdout


def test_plain_cross_build_is_rejected_with_each_violation():
    result = check_abi(os.path.join(ARM_BUILD, "tests/probes/usb-signal-relay-plain"))
    assert result.returncode == 1
    assert "not a plain executable (ET_EXEC)" in result.stdout
    assert "no DT_HASH" in result.stdout
    newer = re.search(r"requires GLIBC_2\.34, newer than GLIBC_2\.4: (.*)", result.stdout)
    assert newer, result.stdout
    assert set(newer.group(1).split(", ")) >= {"__libc_start_main", "pthread_create",
                                               "pthread_attr_setstacksize"}


def test_host_build_is_rejected():
    result = check_abi(os.environ["HOST_RELAY"])
    assert result.returncode == 1
    assert "not ELF32" in result.stdout and "not ARM" in result.stdout


def test_global_constructor_runs_once_under_the_wrapped_start_up():
    result = subprocess.run(QEMU + [os.path.join(ARM_BUILD, "tests/probes/constructor_probe")],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "constructors run: 1\n")


def test_host_relay_needs_nothing_beyond_libc_and_pthreads():
    dynamic = subprocess.run(["readelf", "-d", os.environ["HOST_RELAY"]], check=True,
                             capture_output=True, text=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed and needed <= {"libc.so.6", "libpthread.so.0"}, needed


def test_dist_tarball_holds_the_stripped_relay_and_its_init_script(tmp_path):
    make_dist = os.path.join(os.path.dirname(CHECK_ABI), "make-dist")
    tarball = subprocess.run([make_dist, ARM_BUILD, str(tmp_path)], check=True,
                             capture_output=True, text=True).stdout.strip()
    name = os.path.basename(tarball).removesuffix(".tar.gz")
    assert re.fullmatch(r"usb-signal-relay-\d+\.\d+\.\d+-armel", name)
    subprocess.run(["tar", "-C", str(tmp_path), "-xzf", tarball], check=True)
    tree = tmp_path / name
    relay = tree / "usr/sbin/usb-signal-relay"
    assert check_abi(str(relay)).returncode == 0
    sections = subprocess.run(["readelf", "-S", str(relay)], check=True, capture_output=True,
                              text=True).stdout
    assert ".symtab" not in sections, "stripped"
    init = tree / "etc/init.d/usb-signal-relay"
    assert os.access(init, os.X_OK)
    assert "DAEMON=/usr/sbin/usb-signal-relay" in init.read_text()
    assert (tree / "etc/default/usb-signal-relay").is_file() and (tree / "INSTALL").is_file()
