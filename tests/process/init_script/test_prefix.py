"""An install under another prefix than /usr: the init script, its settings
and the supervisor name that prefix's paths and run from there; an install
to a prefix other than the configured one stops and says to reconfigure."""
import os
import re
import subprocess
from pathlib import Path

from conftest import PUBLISHER, argv_of, live_processes_named, wait_for
from .harness import V, assert_said

SOURCE = Path(__file__).resolve().parents[3]


def run(command, **options):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=600, **options)


def test_an_install_under_another_prefix_names_its_paths_and_runs(device, tmp_path):
    prefix, build = tmp_path / "opt/relay", tmp_path / "build"
    for command in (["cmake", "-S", SOURCE, "-B", build, "-DUSB_SIGNAL_TESTS=OFF",
                     f"-DUSB_SIGNAL_PUBLISHER={PUBLISHER}", f"-DCMAKE_INSTALL_PREFIX={prefix}"],
                    ["cmake", "--build", build, "-j", "2"]):
        done = run(command)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr

    other = tmp_path / "other"
    refused = run(["cmake", "--install", build, "--prefix", other])
    assert refused.returncode != 0, refused
    said = " ".join(refused.stderr.split())
    assert f"configured for the prefix {prefix}," in said, said
    assert f"configure for it: cmake -DCMAKE_INSTALL_PREFIX={other}" in said, said
    assert not other.exists()

    # DESTDIR stages the files under it; they name the prefix's own paths.
    stage = tmp_path / "stage"
    assert run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=str(stage))) \
        .returncode == 0
    staged = stage / prefix.relative_to("/")
    script_text = (staged / "etc/init.d/usb-signal-relay").read_text()
    assert f"\nSUPERVISOR={prefix}/sbin/usb-signal-supervise\n" in script_text
    assert f"USB_SIGNAL_RELAY_DEFAULTS:-{prefix}/etc/default/usb-signal-relay}}\n" in script_text
    assert f"\n#DAEMON={prefix}/sbin/usb-signal-relay\n" in \
        (staged / "etc/default/usb-signal-relay").read_text()
    assert sorted(str(path.relative_to(staged)) for path in staged.rglob("*") if path.is_file()) \
        == ["etc/default/usb-signal-relay", "etc/init.d/usb-signal-relay",
            "lib/usb-signal-relay/examples/README", "lib/usb-signal-relay/examples/receiver.c",
            "lib/usb-signal-relay/with-usb-signals-blocked", "sbin/usb-signal-relay",
            "sbin/usb-signal-supervise"]

    # Installed there for real, the script reads its own settings file and
    # the supervisor starts the prefix's relay, DAEMON left to its default.
    assert run(["cmake", "--install", build]).returncode == 0
    for directory in ("run", "log"):
        (tmp_path / directory).mkdir()
    pid_file = tmp_path / "run/usb-signal-relay.pid"
    (prefix / "etc/default/usb-signal-relay").write_text(
        f"PIDFILE={pid_file}\nLOGFILE={tmp_path}/log/usb-signal-relay.log\n"
        f"PATH={device.env['PATH']}\nexport USB_SIM_DIR={device.dir}\n")
    script = [str(prefix / "etc/init.d/usb-signal-relay")]
    env = {key: value for key, value in os.environ.items() if key != "USB_SIGNAL_RELAY_DEFAULTS"}
    device.start_app()
    try:
        assert_said(run([*script, "start"], env=env), r"usb-signal-relay started \(pid \d+\)")
        relay = int(re.search(r"^relay=(\d+)$", pid_file.read_text(), re.M)[1])
        assert argv_of(relay)[0] == f"{prefix}/sbin/usb-signal-relay"
        supervisors = [argv for _, argv in live_processes_named("usb-signal-supervise")]
        assert supervisors and all(argv[0] == f"{prefix}/sbin/usb-signal-supervise"
                                   for argv in supervisors), supervisors
        assert_said(run([*script, "status"], env=env),
                    rf"usb-signal-relay is running \(pid {relay}, supervised, restarted 0 "
                    rf"times, version {V}\)")
        device.raise_events("plug")
        device.wait_app_signals(1)
    finally:
        stopped = run([*script, "stop"], env=env)
    assert_said(stopped, "usb-signal-relay stopped")
    wait_for(lambda: not live_processes_named("usb-signal-relay"), "the relay to be gone")
