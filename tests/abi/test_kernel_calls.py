"""Our programs ask the kernel for nothing newer than Linux 2.6.14, whatever
the kernels they are tested on accept (the 2.6.18 board's test shims
give today's glibc calls of later kernels): no flag or call below in src/,
and none of those calls among the device executables' imports."""
import os
import re
import subprocess

import pytest

ARM_BUILD = os.environ["ARM_BUILD"]
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")

# Each name with the kernel that brought it.
NEWER = {
    "O_CLOEXEC": "2.6.23", "SOCK_CLOEXEC": "2.6.27", "SOCK_NONBLOCK": "2.6.27",
    "F_DUPFD_CLOEXEC": "2.6.24", "MSG_CMSG_CLOEXEC": "2.6.23", "pipe2": "2.6.27",
    "dup3": "2.6.27", "accept4": "2.6.28", "epoll_create1": "2.6.27",
    "inotify_init1": "2.6.27", "signalfd": "2.6.22", "signalfd4": "2.6.27",
    "timerfd_create": "2.6.25", "eventfd": "2.6.22", "eventfd2": "2.6.27",
    "utimensat": "2.6.22", "ppoll": "2.6.16", "pselect6": "2.6.16", "unshare": "2.6.16",
    "splice": "2.6.17", "tee": "2.6.17", "vmsplice": "2.6.17", "sync_file_range": "2.6.17",
    "set_robust_list": "2.6.17", "get_robust_list": "2.6.17",
    # The *at family, 2.6.16.
    **{name: "2.6.16" for name in (
        "openat", "openat64", "mkdirat", "mknodat", "fchownat", "futimesat", "fstatat",
        "fstatat64", "unlinkat", "renameat", "linkat", "symlinkat", "readlinkat", "fchmodat",
        "faccessat", "__openat_2", "__openat64_2", "__fxstatat", "__fxstatat64", "fdopendir")},
}
WORD = re.compile(r"\b(?:SYS_|__NR_)?(" + "|".join(map(re.escape, NEWER)) + r")\b")
# Comments and literals, which use nothing.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def newer_uses(text):
    """The names of NEWER the code in TEXT uses, comments and literals aside."""
    code = NOT_CODE.sub(lambda match: "\n" * match.group(0).count("\n"), text)
    return sorted({match.group(1) for match in WORD.finditer(code)})


@pytest.mark.parametrize("text, found", [
    ("int fd = open(path, O_RDONLY | O_CLOEXEC);", ["O_CLOEXEC"]),
    ("socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);", ["SOCK_CLOEXEC"]),
    ("if (pipe2(fds, 0) != 0) {}", ["pipe2"]),
    ("dup3(a, b, 0); accept4(s, 0, 0, 0);", ["accept4", "dup3"]),
    ("fd = openat(AT_FDCWD, name, O_RDONLY);", ["openat"]),
    ("syscall(SYS_fstatat64, d, p, &st, 0);", ["fstatat64"]),
    ("syscall(__NR_utimensat, d, p, t, 0);", ["utimensat"]),
    ("// 2.6.14 knows no O_CLOEXEC: FD_CLOEXEC after open\nfcntl(fd, F_SETFD, FD_CLOEXEC);", []),
    ("/* no pipe2,\n   no dup3 */ pipe(fds); dup2(a, b);", []),
    ('Say("pipe2 is not used"); reopenat(); openats;', []),
], ids=["O_CLOEXEC", "SOCK_CLOEXEC", "pipe2", "dup3 accept4", "openat", "SYS_", "__NR_",
        "comment", "block comment", "literal and other words"])
def test_the_scan_finds_each_newer_use_in_code_only(text, found):
    assert newer_uses(text) == found


def test_sources_use_no_call_or_flag_newer_than_2_6_14():
    found = {}
    for directory, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith((".cpp", ".h", ".c")):
                path = os.path.join(directory, name)
                with open(path) as source:
                    uses = newer_uses(source.read())
                if uses:
                    found[os.path.relpath(path, SOURCES)] = [f"{u} ({NEWER[u]})" for u in uses]
    assert not found, f"calls or flags newer than Linux 2.6.14 in src/: {found}"


@pytest.mark.parametrize("program", ["usb-signal-relay", "usb-signal-supervise",
                                     "examples/PagoraApp", "examples/with-usb-signals-blocked"])
def test_device_executables_import_no_call_newer_than_2_6_14(program):
    symbols = subprocess.run(["arm-linux-gnueabi-readelf", "--dyn-syms", "-W",
                              os.path.join(ARM_BUILD, program)],
                             capture_output=True, text=True, check=True).stdout
    imported = {line.split()[7].split("@")[0] for line in symbols.splitlines()
                if len(line.split()) >= 8 and line.split()[6] == "UND"}
    assert imported, symbols
    assert not sorted(imported & set(NEWER)), symbols
