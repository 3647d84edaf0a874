"""Actions at any moment of a respawn or a start, and their tests of many
rounds: concurrent starts, stop or restart during a respawn, actions
killed at random moments."""
import os
import random
import signal
import subprocess
import time

import pytest

from conftest import wait_for
from .harness import AT_ONCE, LONG_STOP, many_rounds, assert_nothing_left, kill_relay_and_wait

# Moments after the relay is killed: its group ending, the 1 s pause, the
# slow daemon between the supervisor's fork and the relay's exec, the new
# relay starting its watchers.
RESPAWN_MOMENTS = [0.0, 0.05, 0.3, 0.9, 1.05, 1.15, 1.3, 1.45, 1.7]


def test_stop_at_any_moment_of_a_respawn_or_a_start_leaves_nothing(busybox_init, slow_daemon):
    script = busybox_init(STOP_TIMEOUT=LONG_STOP, **slow_daemon)
    for moment in RESPAWN_MOMENTS:
        assert script("start").returncode == 0
        os.kill(script.pid(), signal.SIGKILL)
        time.sleep(moment)
        result, seconds = script.timed("stop")
        assert_nothing_left(script, result)
        assert seconds < AT_ONCE, moment
    for moment in (0.0, 0.1, 0.25, 0.4, 0.6):
        starting = script.in_background()
        time.sleep(moment)
        stopped = script("stop")
        starting.wait(timeout=60)
        assert_nothing_left(script, script("stop") if script.ours() else stopped)


@many_rounds
def test_concurrent_starts_launch_one_supervisor(busybox_init):
    script = busybox_init()
    for round_ in range(20):
        starts = [script.in_background(stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                  for _ in range(3)]
        said = [start.communicate(timeout=60)[0] for start in starts]
        assert [start.returncode for start in starts] == [0, 0, 0], (round_, said)
        assert len(script.supervisors()) == 1 and len(script.relays()) == 1, round_
        assert_nothing_left(script, script("stop"))


@many_rounds
@pytest.mark.parametrize("action", ["stop", "restart"])
def test_stop_or_restart_during_a_respawn(busybox_init, slow_daemon, action):
    script = busybox_init(**slow_daemon)
    assert script("start").returncode == 0
    rounds = random.Random(action)
    for round_ in range(20):
        wait_for(lambda: script.relays(), "a relay")
        kill_relay_and_wait(script, rounds.uniform(0, 1.6))
        result = script(action)
        if action == "stop":
            assert_nothing_left(script, result)
            assert script("start").returncode == 0
        else:
            assert result.returncode == 0, (round_, result)
            wait_for(lambda: len(script.relays()) == 1 and script.pid() in script.relays(),
                     "one relay with its pid file")
            assert len(script.supervisors()) == 1, (round_, script.ours())


@many_rounds
@pytest.mark.parametrize("action", ["start", "stop", "restart"])
def test_actions_killed_at_any_moment_leave_the_next_start_working(busybox_init, device, action):
    """Ctrl-C, a hang-up or SIGKILL at any moment of an action, twice, the
    second meeting what the first left: the next start runs the relay at
    once."""
    script = busybox_init()
    chance = random.Random(action)
    for round_ in range(20):
        if action != "start":
            assert script("start").returncode == 0
        for _ in range(2):
            killed = script.in_background(action, start_new_session=True)
            time.sleep(chance.uniform(0, 0.15))
            os.killpg(killed.pid, signal.SIGKILL)
            killed.wait(timeout=60)
        result, seconds = script.timed("start")
        assert result.returncode == 0 and seconds < AT_ONCE, (round_, result)
        wait_for(lambda: len(script.relays()) == 1 and len(script.supervisors()) == 1,
                 "one relay")
        device.wait_armed()
        assert_nothing_left(script, script("stop"))


# Where a power cut may come: during start, in the pause of a respawn,
# during stop, while relaying.
