"""A device's life: boots over one run directory, decoys at the pids of the
boot before, power cuts at random moments."""
import contextlib
import os
import random
import signal
import time

import pytest

from conftest import wait_for
from .boot import in_boot, start_app_in, assert_one_relay_relaying, ours_in_boot, DECOYS
from .harness import AT_ONCE, LONG_STOP, many_rounds, needs_root


@needs_root
@pytest.mark.parametrize("decoy", DECOYS)
@pytest.mark.parametrize("action", ["start", "stop", "restart"])
def test_run_files_of_another_boot_harm_no_decoy(init, device, boots, decoy, action):
    script = init(STOP_TIMEOUT=LONG_STOP)
    first = boots()
    assert script("start", boot=first).returncode == 0
    stale = ours_in_boot(script)
    first.cut()
    second = boots()
    decoys = [second.place_decoy(pid, **DECOYS[decoy]) for pid in stale]
    result, seconds = script.timed(action, boot=second)
    assert result.returncode == 0 and result.stderr == "", result
    if action != "stop":
        assert seconds < AT_ONCE
        assert len(script.relays()) == 1 and script("status", boot=second).returncode == 0
    assert script("stop", boot=second).returncode == 0
    assert all(decoy in second.decoys() for decoy in decoys), "a decoy was signalled"


@needs_root
def test_a_group_id_the_killed_relay_had_goes_to_another_program_unharmed(init, device, boots):
    """The supervisor and the relay both killed (the out-of-memory killer);
    later another program's wait tool runs in a group whose id was the
    relay's pid: the next start and stop leave it alone."""
    script = init()
    boot = boots()
    assert script("start", boot=boot).returncode == 0
    device.wait_armed()
    relay = in_boot(script.relays()[0])
    # Each may already be ending by the death of the one before.
    for pid in script.supervisors() + script.relays():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for pid, argv in script.ours():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    script.wait_none_left()
    decoy = boot.place_decoy(relay, waits=True)
    for action in ("start", "stop"):
        assert script(action, boot=boot).returncode == 0
        assert decoy in boot.decoys(), f"{action} signalled the other program's wait tool"


CUT_MOMENTS = ["start", "respawn", "stop", "relaying"]


@many_rounds
@needs_root
def test_power_cuts_at_random_moments(busybox_init, device, boots, slow_daemon):
    script = busybox_init(**slow_daemon)
    chance = random.Random(1)
    stale = []
    for cut in range(30):
        boot = boots()
        # Programs of the new boot that got numbers of the old one.
        decoys = [boot.place_decoy(pid, zombie=n % 3 == 1, waits=n % 3 == 2)
                  for n, pid in enumerate(stale) if pid > 2]
        app_log = start_app_in(boot, device)
        result, seconds = script.timed("start", boot=boot)
        assert result.returncode == 0 and seconds < AT_ONCE, (cut, result)
        wait_for(lambda: script.relays(), "the relay")
        assert_one_relay_relaying(script, device, app_log)
        assert all(decoy in boot.decoys() for decoy in decoys), cut
        stale = ours_in_boot(script)
        moment = CUT_MOMENTS[cut % len(CUT_MOMENTS)]
        if moment == "start":
            assert script("stop", boot=boot).returncode == 0
            boot.background(script, "start")
        elif moment == "respawn":
            os.kill(script.relays()[0], signal.SIGKILL)
        elif moment == "stop":
            boot.background(script, "stop")
        else:
            device.raise_events("plug", "unplug")
        time.sleep(chance.uniform(0, 1.2))
        boot.cut()
