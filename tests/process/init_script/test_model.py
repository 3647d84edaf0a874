"""The actions and faults against the model (model.py), a few seeds of
steps each; make soak runs thousands. MODEL_SEEDS and MODEL_STEPS replay
a failure: it prints its seed."""
import os

import pytest

from .model import LOG_MAX_SIZE, Model

SEEDS = [int(seed) for seed in os.environ.get("MODEL_SEEDS", "1,2,3,4,9").split(",")]
STEPS = int(os.environ.get("MODEL_STEPS", "60"))
PROBES = os.path.dirname(os.environ["FAIL_THREAD_CREATE"])


@pytest.mark.model
@pytest.mark.parametrize("seed", SEEDS)
def test_seeded_actions_and_faults_keep_the_models_promises(busybox_init, device, seed):
    model = Model(busybox_init(LOG_MAX_SIZE=LOG_MAX_SIZE), device, seed, PROBES)
    try:
        for _ in range(STEPS):
            model.step()
    finally:
        model.end()
