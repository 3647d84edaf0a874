"""The tarball's INSTALL, its commands run as written against this machine's
own /usr and /etc, each overlaid by a scratch layer in a mount namespace of
the test's own: install, the settings as listed, check, both upgrades
(init's respawn and a start once) and uninstalling."""
import ctypes
import os
import re
import subprocess
import tarfile
import threading
from pathlib import Path

from conftest import _parent_map, live_processes_named, wait_for
from .harness import HOST_BUILD, needs_root, without_forks

MAKE_DIST = Path(__file__).resolve().parents[3] / "scripts/make-dist"
SCRIPT = "/etc/init.d/usb-signal-relay"
SUPERVISOR = "/usr/sbin/usb-signal-supervise"
INSTALLED = [SUPERVISOR, "/usr/sbin/usb-signal-relay", SCRIPT,
             "/usr/lib/usb-signal-relay/with-usb-signals-blocked",
             "/usr/lib/usb-signal-relay/examples/receiver.c"]
CLONE_NEWNS = 0x00020000


def sections(text):
    """{title: body} of INSTALL's underlined sections."""
    parts = re.split(r"(?m)^(\S.*)\n[-=]{3,}\n", text)
    return dict(zip(parts[1::2], parts[2::2]))


def blocks(body):
    """A section's indented blocks, each as the shell text it holds."""
    found = re.findall(r"(?m)(?:^  \S.*\n(?:^   .*\n)*)+", body)
    return [re.sub(r"(?m)^  ", "", block) for block in found]


def section(text, start):
    [(title, body)] = [(title, body) for title, body in sections(text).items()
                       if title.startswith(start)]
    return body


def sh(commands, cwd):
    return subprocess.run(["sh", "-ec", commands], cwd=cwd, capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))


def supervisors():
    return without_forks([pid for pid, _ in live_processes_named("usb-signal-supervise")])


def runs_installed_supervisor(pid):
    """Whether pid runs the file now at SUPERVISOR, not one it replaced."""
    return os.stat(f"/proc/{pid}/exe").st_ino == os.stat(SUPERVISOR).st_ino


def overlay(directories, layers):
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.unshare(CLONE_NEWNS) == 0, os.strerror(ctypes.get_errno())
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    layers.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "layers", str(layers)], check=True)
    for directory in directories:
        upper, work = layers / f"{directory[1:]}.upper", layers / f"{directory[1:]}.work"
        upper.mkdir()
        work.mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={directory},upperdir={upper},workdir={work}", directory],
                       check=True)


@needs_root
def test_installs_upgrades_and_uninstalls_as_install_says(device, tmp_path):
    tarball = subprocess.run([MAKE_DIST, HOST_BUILD, str(tmp_path)], check=True,
                             capture_output=True, text=True).stdout.strip()
    name = os.path.basename(tarball)[:-len(".tar.gz")]
    with tarfile.open(tarball) as packed:
        text = packed.extractfile(f"{name}/INSTALL").read().decode()
    assert not [path for path in INSTALLED if os.path.lexists(path)], "installed on this machine"

    def step(commands):
        result = sh(commands, tmp_path)
        assert result.returncode == 0, (commands, result)
        return result

    overlay(["/usr", "/etc"], tmp_path / "layers")
    init, stopping = None, threading.Event()
    try:
        install = blocks(section(text, "Install"))
        assert install[0].startswith(f"tar -xzf {name}.tar.gz\n"), install
        step(install[0])
        assert all(os.path.exists(path) for path in INSTALLED)

        # The settings as listed, each line valid as it is, USER's too once
        # uncommented; then this machine's own run directory and tools.
        [listed] = blocks(section(text, "Settings"))
        uncommented = re.sub(r"(?m)^#(?=[A-Z_]+=)", "", listed)
        names = re.findall(r"(?m)^([A-Z_]+)=", uncommented)
        assert "USER" in names and len(names) == 9, listed
        # verify refuses what start would: the listed user need not be one
        # of this machine's, but its name must be a name ("no such user",
        # not "must be"); with one of this machine's every line passes.
        verify = f"exec {SUPERVISOR} verify " + " ".join(
            f'{key}="${key}"' for key in names if key != "PATH")
        [user] = re.findall(r"(?m)^USER=(\S+)", uncommented)
        listed_user = sh(f"{uncommented}\n{verify}", tmp_path)
        no_such_user = f"usb-signal-relay: USER={user}: no such user on this system\n"
        assert (listed_user.returncode, listed_user.stderr) in ((0, ""), (6, no_such_user)), \
            listed_user
        step(f"{uncommented}\nUSER=nobody\n{verify}")
        state = tmp_path / "state"
        state.mkdir()
        Path("/etc/default/usb-signal-relay").write_text(
            f"{listed}\nPIDFILE={state}/usb-signal-relay.pid\n"
            f"LOGFILE={state}/usb-signal-relay.log\nPATH={device.env['PATH']}\n"
            f"export USB_SIM_DIR={device.dir}\n")
        device.start_app()
        for commands in install[1:]:
            assert "every row holds" in step(commands).stdout

        # Started once: stop, the files, start.
        upgrades = section(text, "Upgrade")
        respawned, once = [block for block in blocks(upgrades) if block.startswith("tar ")]
        assert "start" in step(f"{SCRIPT} start").stdout
        [old] = supervisors()
        step(once)
        [new] = supervisors()
        assert new != old and runs_installed_supervisor(new)

        # Respawned by init: the files, then stop, and init's next run
        # starts the new supervisor: the one that runs, and init's own.
        step(f"{SCRIPT} stop")

        def respawn():
            while not stopping.is_set():
                subprocess.run([SCRIPT, "run"], capture_output=True, timeout=600)

        init = threading.Thread(target=respawn)
        init.start()
        [old] = wait_for(supervisors, "init's first supervisor")
        step(respawned)
        wait_for(lambda: supervisors() not in ([], [old]), "init's next supervisor")
        [new] = supervisors()
        assert _parent_map()[new] == os.getpid() and runs_installed_supervisor(new)
        device.raise_events("plug")
        device.wait_app_signals(1)

        # Init told first, then INSTALL's lines.
        stopping.set()
        step(blocks(section(text, "Uninstall"))[0])
        init.join(timeout=60)
        assert not init.is_alive()
        assert supervisors() == [] and not live_processes_named("usb-signal-relay")
        assert not [path for path in INSTALLED if os.path.lexists(path)]
    finally:
        stopping.set()
        if os.path.exists(SCRIPT):
            sh(f"{SCRIPT} stop", tmp_path)
        if init is not None:
            init.join(timeout=60)
        subprocess.run(["umount", "-l", "/usr", "/etc", str(tmp_path / "layers")])
