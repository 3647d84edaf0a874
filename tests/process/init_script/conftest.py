"""Fixtures of the init script's suite: the host build installed as on the
device, the shells it runs under, and a device's boots."""
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import RELAY, RUNNER
from .boot import Boot
from .harness import (ERA_BUSYBOX, ERA_VERSIONS, HOST_BUILD, SHELLS, InitScript,
                      end_everything_of, make_program)


def pytest_collection_modifyitems(items):
    """The suite drives the host build; an emulated one is left out."""
    for item in items:
        if RUNNER:
            item.add_marker(pytest.mark.skip(reason="runs the host build"))


@pytest.fixture(scope="session")
def root(tmp_path_factory):
    """The host build installed as on the device: /usr/sbin, /etc."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["cmake", "--install", HOST_BUILD], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    # The script names the supervisor by its installed path.
    script = root / "etc/init.d/usb-signal-relay"
    supervisor = root / "usr/sbin/usb-signal-supervise"
    text = re.sub(r"(?m)^SUPERVISOR=.*$", f"SUPERVISOR={supervisor}", script.read_text())
    script.write_text(text)
    return root


def applets(busybox):
    """What a BusyBox offers: --list, or before 1.3 the list it prints."""
    listed = subprocess.run([busybox, "--list"], capture_output=True, text=True)
    if listed.returncode == 0:
        return listed.stdout.split()
    usage = subprocess.run([busybox], capture_output=True, text=True).stdout
    return re.sub(r"\s+", "", usage.split("Currently defined functions:")[1]).split(",")


@pytest.fixture(scope="session")
def shell_bins(tmp_path_factory):
    """Directories of BusyBox applets, as a device's /bin (one per BusyBox),
    and of posh as sh."""
    bins = {}
    for name, busybox in [("busybox", shutil.which("busybox")),
                          *((version, ERA_BUSYBOX.format(version)) for version in ERA_VERSIONS)]:
        bins[name] = tmp_path_factory.mktemp(name)
        for applet in applets(busybox):
            (bins[name] / applet).symlink_to(busybox)
    (bins["1.1.3"] / "killall").unlink()
    (bins["1.1.3"] / "killall").symlink_to(ERA_BUSYBOX.format("1.2.1"))
    bins["posh"] = tmp_path_factory.mktemp("posh")
    (bins["posh"] / "sh").symlink_to(shutil.which("posh"))
    return bins


def scripts_under(shell_name, device, root, tmp_path, shell_bins):
    """Makes installed init scripts, each with its own settings, under one
    shell; ends whatever they left running."""
    shell, path = SHELLS[shell_name]
    path = path(shell_bins)
    scripts = []

    def make(**settings):
        state = tmp_path / f"state{len(scripts)}"
        state.mkdir()
        script = InitScript(device, root, state, shell, path, **settings)
        scripts.append(script)
        return script
    make.shell = shell_name
    device.start_app()
    try:
        yield make
    finally:
        end_everything_of(scripts)


@pytest.fixture(params=SHELLS)
def init(request, device, root, tmp_path, shell_bins):
    """Under each shell: for what a shell may change."""
    yield from scripts_under(request.param, device, root, tmp_path, shell_bins)


@pytest.fixture
def busybox_init(device, root, tmp_path, shell_bins):
    """Under the device's shell only: tests of many rounds, or of what no
    shell changes."""
    yield from scripts_under("busybox", device, root, tmp_path, shell_bins)


@pytest.fixture
def boots(device):
    made = []

    def boot():
        for earlier in made:
            if earlier.unshare.poll() is None:
                earlier.cut()
        made.append(Boot(device.env))
        return made[-1]
    try:
        yield boot
    finally:
        for each in made:
            if each.unshare.poll() is None:
                each.cut()


@pytest.fixture
def slow_daemon(tmp_path):
    """A daemon that takes 0.3 s before it runs the relay: a respawn caught
    between fork and exec for longer than it naturally is."""
    wrapper = make_program(tmp_path / "slow-relay", f'#!/bin/sh\nsleep 0.3\nexec {RELAY}\n')
    return {"DAEMON": wrapper}


@pytest.fixture
def shared_dir():
    """A directory every user may write, sticky, as /tmp is: what another
    user can put there is what an intruder can."""
    directory = Path(tempfile.mkdtemp(prefix="usbshared."))
    directory.chmod(0o1777)
    try:
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)
