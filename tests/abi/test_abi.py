"""The device executables load on glibc 2.4; a plain cross build would not."""
import os
import re
import subprocess
import tarfile

import pytest

ARM_BUILD = os.environ["ARM_BUILD"]
CHECK_ABI = os.environ["CHECK_ABI"]
QEMU = ["qemu-arm", "-L", "/usr/arm-linux-gnueabi"]


def check_abi(path):
    return subprocess.run([CHECK_ABI, path], capture_output=True, text=True)


def rules_broken(path):
    """The rules a file breaks, by name, as the check reports them."""
    result = check_abi(path)
    assert result.returncode in (0, 1), result.stderr
    rules = set(re.findall(r"^\S+: \[([a-z-]+)\]", result.stdout, re.MULTILINE))
    assert (result.returncode == 1) == bool(rules), result.stdout
    return rules


@pytest.mark.parametrize("program", ["usb-signal-relay", "usb-signal-supervise",
                                     "tests/probes/constructor_probe",
                                     "examples/PagoraApp", "examples/with-usb-signals-blocked"])
def test_device_executables_pass_the_abi_check(program):
    result = check_abi(os.path.join(ARM_BUILD, program))
    assert result.returncode == 0, result.stdout


# Real builds, each with one thing changed, and the rules that catch it.
VARIANTS = {
    "usb-signal-relay-plain": {"elf-type", "hash", "abi-note", "symbol-version", "import"},
    "usb-signal-relay-kernel-3.2": {"abi-note"},
    "usb-signal-relay-armv7-neon": {"instruction-set", "fp-attribute"},
    "usb-signal-relay-thumb": {"instruction-set"},
    "usb-signal-relay-gnu-hash": {"hash"},
    "clock_probe": {"import"},
    "refused_call_probe": {"refused-call"},
}


@pytest.mark.parametrize("variant", VARIANTS)
def test_each_variant_is_rejected_for_its_own_reason(variant):
    assert rules_broken(os.path.join(ARM_BUILD, "tests/probes", variant)) == VARIANTS[variant]


def test_reasons_name_what_is_wrong():
    plain = check_abi(os.path.join(ARM_BUILD, "tests/probes/usb-signal-relay-plain")).stdout
    assert "pthread_create@GLIBC_2.34" in plain and "in glibc 2.4: libpthread.so.0" in plain
    assert "Linux 3.2.0" in plain
    clock = check_abi(os.path.join(ARM_BUILD, "tests/probes/clock_probe")).stdout
    assert "clock_gettime@GLIBC_2.4" in clock and "in glibc 2.4: librt.so.1" in clock


def test_imports_the_device_kernel_may_refuse_are_named_with_the_call():
    """alarm, time, utime and the socket calls: exported by glibc 2.4, but
    sent by its ARM EABI port to system calls that EABI kernels refuse."""
    said = check_abi(os.path.join(ARM_BUILD, "tests/probes/refused_call_probe")).stdout
    refused = dict(re.findall(r"^\S+: \[refused-call\] (\w+)@GLIBC_2\.4: .* to (\w+ \(\d+\)),",
                              said, re.MULTILINE))
    assert refused == {"alarm": "alarm (27)", "time": "time (13)", "utime": "utime (30)",
                       **{name: "socketcall (102)" for name in ("socket", "connect", "recvfrom",
                                                                "sendmsg")}}, said


def test_header_fields_outside_the_allow_list_are_rejected(tmp_path):
    relay = open(os.path.join(ARM_BUILD, "usb-signal-relay"), "rb").read()
    cases = {7: ("os-abi", 3), 8: ("os-abi", 1)}  # EI_OSABI GNU/Linux, EI_ABIVERSION 1
    for offset, (rule, value) in cases.items():
        patched = tmp_path / f"patched-{offset}"
        patched.write_bytes(relay[:offset] + bytes([value]) + relay[offset + 1:])
        assert rules_broken(str(patched)) == {rule}, offset


def test_host_build_is_rejected():
    assert rules_broken(os.environ["HOST_RELAY"]) == {"elf-class"}


@pytest.mark.parametrize("args", [[], ["a", "b"], ["--help"], ["/nonexistent"], ["/"],
                                  [__file__], ["/dev/null"]])
def test_unusable_arguments_give_one_line_and_status_2(args):
    result = subprocess.run([CHECK_ABI, *args], capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stdout == "" and len(result.stderr.splitlines()) == 1, result.stderr


def test_global_constructor_runs_once_under_the_wrapped_start_up():
    result = subprocess.run(QEMU + [os.path.join(ARM_BUILD, "tests/probes/constructor_probe")],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "constructors run: 1\n")


def test_host_relay_needs_nothing_beyond_libc_and_pthreads():
    dynamic = subprocess.run(["readelf", "-d", os.environ["HOST_RELAY"]], check=True,
                             capture_output=True, text=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed and needed <= {"libc.so.6", "libpthread.so.0"}, needed


DIST_FILES = {
    "CHANGELOG.md",
    "INSTALL",
    "LICENSE",
    "etc/default/usb-signal-relay",
    "etc/init.d/usb-signal-relay",
    "usr/sbin/usb-signal-relay",
    "usr/sbin/usb-signal-supervise",
    "usr/lib/usb-signal-relay/with-usb-signals-blocked",
    "usr/lib/usb-signal-relay/examples/README",
    "usr/lib/usb-signal-relay/examples/receiver.c",
}


def test_dist_tarball_holds_what_the_device_needs_each_program_abi_clean(tmp_path):
    make_dist = os.path.join(os.path.dirname(CHECK_ABI), "make-dist")
    tarball = subprocess.run([make_dist, ARM_BUILD, str(tmp_path)], check=True,
                             capture_output=True, text=True).stdout.strip()
    name = os.path.basename(tarball).removesuffix(".tar.gz")
    assert re.fullmatch(r"usb-signal-relay-\d+\.\d+\.\d+-armel", name)
    subprocess.run(["tar", "-C", str(tmp_path), "-xzf", tarball], check=True)
    tree = tmp_path / name
    files = {str(path.relative_to(tree)) for path in tree.rglob("*") if path.is_file()}
    assert files == DIST_FILES
    # INSTALL's commands name this tarball, its version filled in.
    install = (tree / "INSTALL").read_text()
    assert f"\n  tar -xzf {name}.tar.gz\n" in install and "@" not in install
    programs = [path for path in sorted(tree.rglob("*"))
                if path.is_file() and path.read_bytes()[:4] == b"\x7fELF"]
    assert {str(path.relative_to(tree)) for path in programs} == {
        "usr/sbin/usb-signal-relay", "usr/sbin/usb-signal-supervise",
        "usr/lib/usb-signal-relay/with-usb-signals-blocked"}
    for path in programs:
        assert os.access(path, os.X_OK), path
        assert check_abi(str(path)).returncode == 0, path
        # Stripped but for the ARM mapping symbols, which tell code from data.
        symbols = subprocess.run(["readelf", "-s", str(path)], check=True, capture_output=True,
                                 text=True).stdout
        names = set(re.findall(r"^\s*\d+:.*\s(\S+)$", symbols, re.MULTILINE))
        assert "$a" in names and not any(name.startswith(("_Z", "main")) for name in names), \
            (path, names)
    init = tree / "etc/init.d/usb-signal-relay"
    assert os.access(init, os.X_OK)
    assert "SUPERVISOR=/usr/sbin/usb-signal-supervise" in init.read_text()
    # The receiver builds as its note says.
    examples = tree / "usr/lib/usb-signal-relay/examples"
    command = re.search(r"^  (cc -std=c99 .*)$", (examples / "README").read_text(),
                        re.MULTILINE).group(1).split()
    subprocess.run(command, cwd=examples, check=True, capture_output=True)
    assert (examples / "PagoraApp").is_file()


@pytest.mark.parametrize("umask", ["002", "077", "000"])
def test_dist_tarball_modes_are_the_same_whatever_the_umask(tmp_path, umask):
    """INSTALL's cp -a gives the device's /etc and /usr the tarball's modes:
    a directory there that others may write makes the settings refused."""
    make_dist = os.path.join(os.path.dirname(CHECK_ABI), "make-dist")
    tarball = subprocess.run(["sh", "-c", f'umask {umask}; exec "$@"', "make-dist", make_dist,
                              ARM_BUILD, str(tmp_path)], check=True, capture_output=True,
                             text=True).stdout.strip()
    with tarfile.open(tarball) as packed:
        members = packed.getmembers()
    wrong = {member.name: oct(member.mode) for member in members
             if member.mode not in ((0o755,) if member.isdir() else (0o644, 0o755))}
    assert any(member.isdir() for member in members) and wrong == {}, wrong
