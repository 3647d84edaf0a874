"""The actions and faults against the model (model.py), a few seeds of
steps each; make soak runs thousands. MODEL_SEEDS and MODEL_STEPS replay
a failure: it prints its seed."""
import contextlib
import os

import pytest

from .harness import small_disk
from .model import LOG_MAX_SIZE, Model

SEEDS = [int(seed) for seed in os.environ.get("MODEL_SEEDS", "1,2,3,4,9").split(",")]
STEPS = int(os.environ.get("MODEL_STEPS", "60"))
PROBES = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])


@pytest.mark.model
@pytest.mark.parametrize("seed", SEEDS)
def test_seeded_actions_and_faults_keep_the_models_promises(busybox_init, device, tmp_path,
                                                           shared_dir, seed):
    """The run directory on a small file system of its own, where it can be
    filled and made read-only (as root), with a directory everyone may write
    beside it for second names; USER set, so that the relay's child changes
    its user before its exec."""
    with small_disk(tmp_path / "disk", "256k") if os.geteuid() == 0 else \
            contextlib.nullcontext() as disk:
        settings = {}
        if disk:
            (disk / "shared").mkdir(mode=0o1777)
            (disk / "shared").chmod(0o1777)
            settings["PIDFILE"] = disk / "run/usb-signal-relay.pid"
        model = Model(busybox_init(LOG_MAX_SIZE=LOG_MAX_SIZE, USER="root", **settings), device,
                      seed, PROBES, disk, shared_dir)
        try:
            for _ in range(STEPS):
                model.step()
        finally:
            model.end()
