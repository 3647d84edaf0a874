"""A model of what the service must do, driven by seeded random steps:
actions (start, stop, restart, status, run), faults (SIGKILL and SIGSTOP of
the supervisor, the relay and the warden; a fork refused; descriptors
closed) and a start issued while a stop ends. After each step the model's
invariants are checked against what runs:
- never two relays;
- stop exit 0: nothing of ours runs (but a run that waited, which takes
  over);
- status 0 exactly when a supervisor of ours runs;
- a start that said 0, and no stop since: one relay within its respawn
  pause and a few seconds;
- while a relay of the lock's holder runs, the pid file's first line is
  that holder, the process a kill of the pid file's pid reaches;
- each log file within LOG_MAX_SIZE and a line.
A failure says its seed and the steps that led to it."""
import os
import random
import re
import signal
import subprocess
import time

from conftest import _live_pids, _parent_map, _read, _stat_fields, argv_of
from .harness import lock_holder

LOG_MAX_SIZE = 2000
LONGEST_LINE = 512
SETTLE = 8.0  # seconds for what must follow: a respawn, a warden's work
# Held in every supervisor of the model: 300 ms between the pid file's
# removal and the end, where a start may come.
DELAY = "DELAY_PROBE=unlink:300"


class ModelFailure(AssertionError):
    pass


class Model:
    def __init__(self, script, device, seed, probes):
        self.script = script
        self.device = device
        self.seed = seed
        self.chance = random.Random(seed)
        self.probes = probes
        self.steps = []
        self.wanted = False  # a relay should run
        self.paused = None  # the supervisor held with SIGSTOP
        self.runs = []  # foreground supervisors (run)
        self.preload(f"{probes}/libdelay_probe.so", DELAY)

    def preload(self, probes, settings):
        self.script.write_settings(extra=f"export LD_PRELOAD='{probes}' {settings}\n")

    # ---- what runs, as the kernel says ---------------------------------

    def holder(self):
        """The supervisor: the holder of the lock file's first byte (or of
        the pid file's, where an older supervisor kept its lock)."""
        for path in (self.script.locks, self.script.pid_file):
            try:
                pid = lock_holder(path, 0)
                if pid:
                    return pid
            except FileNotFoundError:
                pass
        return 0

    def relays(self):
        """Relays: each leads its group; a fork of one that has yet to run
        its command, orphaned by a kill, does not."""
        return [pid for pid in self.script.relays() if _stat_fields(pid)[2:3] == [str(pid)]]

    def warden(self):
        supervisor, relay = self.holder(), self.script.pid() if self.script.pid_file.exists() else 0
        parents = _parent_map()
        return next((pid for pid in _live_pids() if parents.get(pid) == supervisor and
                     pid != relay and argv_of(pid)[:1] == [self.script.supervisor]), 0)

    def runs_alive(self):
        self.runs = [run for run in self.runs if run.poll() is None]
        return self.runs

    # ---- checks --------------------------------------------------------

    def fail(self, what):
        lines = "\n".join(f"  {n}: {step}" for n, step in enumerate(self.steps))
        raise ModelFailure(f"seed {self.seed}, step {len(self.steps) - 1}: {what}\n"
                           f"steps:\n{lines}\nlog:\n{_read(self.script.log)[-2000:]}")

    def check_relays(self):
        if len(self.relays()) > 1:
            self.fail(f"two relays: {self.relays()}")

    def check_pid_file(self, relay):
        """The holder wrote its pid file before it started its relay."""
        holder = self.holder()
        if holder and _parent_map().get(relay) == holder:
            first = _read(self.script.pid_file).split("\n")[0]
            if first != str(holder):
                self.fail(f"the pid file's first line is {first!r}, the supervisor {holder}")

    def respawn_pause(self):
        pauses = re.findall(r"restarting in (\d+) s", _read(self.script.log))
        return int(pauses[-1]) if pauses else 0

    def settle(self):
        """What must follow the step, within its time."""
        deadline = time.monotonic() + SETTLE + (self.respawn_pause() if self.wanted else 0)
        while True:
            self.check_relays()
            if self.paused:
                return
            if self.wanted and len(self.relays()) == 1:
                self.check_pid_file(self.relays()[0])
                return
            if not self.wanted and not self.script.ours():
                return
            if time.monotonic() > deadline:
                self.fail("a relay should run, and none does" if self.wanted else
                          f"nothing of ours should run: {self.script.ours()}")
            time.sleep(0.05)

    def check_log(self):
        for log in (self.script.log, self.script.kept):
            if log.exists() and log.stat().st_size > LOG_MAX_SIZE + LONGEST_LINE:
                self.fail(f"{log} is {log.stat().st_size} bytes")

    # ---- steps ---------------------------------------------------------

    def act(self, action, **options):
        result = self.script(action, timeout=180, **options)
        self.steps[-1] += f" -> {result.returncode} {result.stdout.strip()!r} {result.stderr.strip()!r}"
        return result

    def start(self):
        if self.act("start").returncode == 0:
            self.wanted = True

    def start_closed(self):
        result = subprocess.run(["sh", "-c", 'exec "$@" <&- >&- 2>&-', "closed",
                                 *self.script.command("start")], env=self.script.env,
                                timeout=180)
        self.steps[-1] += f" -> {result.returncode}"
        if result.returncode == 0:
            self.wanted = True

    def start_refused_fork(self):
        nth = self.chance.choice([1, 2])
        self.preload(f"{self.probes}/libdelay_probe.so {self.probes}/libfork_probe.so",
                     f"{DELAY} FORK_PROBE=fail:{nth}")
        try:
            self.start()
        finally:
            self.preload(f"{self.probes}/libdelay_probe.so", DELAY)

    def stopped(self, result, supervisor):
        if result.returncode != 0:
            self.fail(f"stop said {result.returncode}: {result.stderr}")
        self.paused = None
        self.reap_run(supervisor)
        # A run that waited takes over; nothing else of ours may run.
        self.wanted = bool(self.runs_alive())
        if not self.wanted and self.script.ours():
            self.fail(f"stop said 0, and ours run: {self.script.ours()}")

    def reap_run(self, supervisor):
        """A run that was the supervisor that ended ends with it."""
        for run in self.runs:
            if run.pid == supervisor:
                run.wait(timeout=60)

    def stop(self):
        supervisor = self.holder()
        self.stopped(self.act("stop"), supervisor)

    def restart(self):
        if self.act("restart").returncode == 0:
            self.paused = None
            self.wanted = True

    def status(self):
        result = self.act("status")
        supervisor = self.holder()
        if (result.returncode == 0) != (supervisor > 0):
            self.fail(f"status said {result.returncode} with the supervisor {supervisor}")

    def run(self):
        if not self.runs_alive():
            self.runs.append(self.script.in_background("run"))
            self.wanted = True

    def start_while_a_stop_ends(self):
        """A start while a stop is at work, at its mark or after the pid
        file is gone: it must wait for the end and start."""
        supervisor = self.holder()
        if not supervisor:
            return
        stop = self.script.in_background("stop")
        late = self.chance.random() < 0.5
        deadline = time.monotonic() + 30
        # Its mark is its shared lock on the third byte: the line "stopping"
        # may be one a stop before it left, for moments.
        while (self.script.pid_file.exists() if late else
               not lock_holder(self.script.locks, 2)) and stop.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.01)
        started = self.act("start")
        if stop.wait(timeout=180) != 0:
            self.fail(f"stop said {stop.returncode}")
        self.paused = None
        self.reap_run(supervisor)
        self.wanted = started.returncode == 0 or bool(self.runs_alive())

    def kill_supervisor(self):
        supervisor = self.holder()
        if supervisor > 0:
            os.kill(supervisor, signal.SIGKILL)
            # Ended: gone, or a zombie until its parent reaps it.
            while _stat_fields(supervisor)[:1] not in ([], ["Z"]):
                time.sleep(0.01)
            self.reap_run(supervisor)
            self.paused = None
            self.wanted = bool(self.runs_alive())

    def kill_relay(self):
        relays = self.relays()
        if relays and not self.paused:
            os.kill(relays[0], signal.SIGKILL)

    def kill_warden(self):
        warden = self.warden()
        if warden and not self.paused:
            os.kill(warden, signal.SIGKILL)

    def pause(self):
        supervisor = self.holder()
        if supervisor > 0 and not self.paused:
            os.kill(supervisor, signal.SIGSTOP)
            self.paused = supervisor

    def resume(self):
        if self.paused:
            os.kill(self.paused, signal.SIGCONT)
            self.paused = None

    def event(self):
        """An event, relayed once, when a relay runs."""
        if not self.wanted or self.paused:
            return
        self.device.wait_armed()
        before = len(self.device.app_signals())
        self.device.raise_events("plug")
        self.device.wait_app_signals(before + 1)
        time.sleep(0.3)
        if len(self.device.app_signals()) != before + 1:
            self.fail(f"one event, {len(self.device.app_signals()) - before} signals")

    STEPS = {"event": 2, "start": 6, "start_closed": 1, "start_refused_fork": 1, "stop": 4, "restart": 2,
             "status": 4, "run": 1, "start_while_a_stop_ends": 2, "kill_supervisor": 1,
             "kill_relay": 2, "kill_warden": 1, "pause": 1, "resume": 2}

    def step(self):
        name = self.chance.choices(list(self.STEPS), weights=list(self.STEPS.values()))[0]
        self.steps.append(name)
        getattr(self, name)()
        self.settle()
        self.check_log()

    def end(self):
        """Leaves nothing running, whatever the last step was."""
        self.resume()
        # Each stop ends one supervisor; a run that waited takes over.
        for _ in range(len(self.runs) + 1):
            supervisor = self.holder()
            self.script("stop", timeout=180)
            self.reap_run(supervisor)
            if not self.runs_alive():
                break
        for run in self.runs:
            try:
                run.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.fail(f"run {run.pid} runs on: {_read(f'/proc/{run.pid}/wchan')} "
                          f"{argv_of(run.pid)} holder {self.holder()} ours {self.script.ours()}")
