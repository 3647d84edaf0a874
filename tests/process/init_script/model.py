"""A model of what the service must do, driven by seeded random steps:
actions (start, stop, restart, status, run), faults (SIGKILL and SIGSTOP of
the supervisor, the relay and the warden; the relay's child stopped before
its exec; a fork refused; descriptors closed; the run directory full or
read-only for a while; a second name of a run file made elsewhere) and a
start issued while a stop ends. After each step the model's invariants are
checked against what runs:
- never two relays;
- stop exit 0: nothing of ours runs (but a run that waited, which takes
  over);
- status 0 exactly when a supervisor of ours runs;
- a start that said 0, and no stop since: one relay within its respawn
  pause and a few seconds;
- while a relay of the lock's holder runs, the pid file's first line is
  that holder, the process a kill of the pid file's pid reaches;
- each log file within LOG_MAX_SIZE and a line;
- once the run directory takes writes again, the pid file names the relay
  that runs.
A failure says its seed and the steps that led to it."""
import os
import random
import re
import shutil
import signal
import subprocess
import time

from conftest import _live_pids, _parent_map, _read, _stat_fields, argv_of
from .harness import fill, lock_holder

LOG_MAX_SIZE = 2000
LONGEST_LINE = 512
SETTLE = 8.0  # seconds for what must follow: a respawn, a warden's work
# Held in every supervisor of the model: 300 ms between the pid file's
# removal and the end, where a start may come.
DELAY = "DELAY_PROBE=unlink:300"
# The relay's child stops itself between its switch of user and its exec
# (as that user may stop it) once for each time the token is made.
STOP = "STOP_PROBE=setuid:1 STOP_PROBE_TOKEN={token}"
CHILD_REPORT = 5  # seconds the supervisor waits for its relay child's word


class ModelFailure(AssertionError):
    pass


class Model:
    """disk: where the run directory's own small file system is mounted
    (None where the test cannot mount one, and the run directory's faults
    are left out); shared: a directory everyone may write on the log's
    file system."""

    def __init__(self, script, device, seed, probes, disk=None, shared=None):
        self.script = script
        self.device = device
        self.seed = seed
        self.chance = random.Random(seed)
        self.probes = probes
        self.disk, self.shared = disk, shared
        self.names = 0  # second names made
        self.steps = []
        self.wanted = False  # a relay should run
        self.paused = None  # the supervisor held with SIGSTOP
        self.runs = []  # foreground supervisors (run)
        self.token = script.defaults.with_name("stop-token")
        self.preload()

    def preload(self, probes="", settings=""):
        """The model's probes in every supervisor, and more for a step."""
        probes = f"{self.probes}/libdelay_probe.so {self.probes}/libstop_probe.so {probes}"
        settings = f"{DELAY} {STOP.format(token=self.token)} {settings}"
        self.script.write_settings(extra=f"export LD_PRELOAD='{probes.strip()}' {settings}\n")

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

    def children(self):
        """The supervisor's children: its warden, which names itself
        usb-signal-warden, and any other that has yet to run a program (the
        relay's child before its exec, a keeper that kills a group)."""
        supervisor, parents = self.holder(), _parent_map()
        return [pid for pid in _live_pids() if supervisor > 0 and parents.get(pid) == supervisor]

    def warden(self):
        return next((pid for pid in self.children() if argv_of(pid)[:1] and os.path.basename(
            argv_of(pid)[0]) == "usb-signal-warden"), 0)

    def stopped_child(self):
        """The relay's child, stopped before its exec."""
        return next((pid for pid in self.children() if argv_of(pid)[:1] == [
            self.script.supervisor] and _stat_fields(pid)[:1] == ["T"]), 0)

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
        began = time.monotonic()
        while True:
            # The pause the supervisor said last: one may come meanwhile.
            deadline = began + SETTLE + (self.respawn_pause() if self.wanted else 0)
            self.check_relays()
            if self.paused:
                return
            relays = self.relays()  # looked at once: a relay may end between two looks
            if self.wanted and len(relays) == 1:
                self.check_pid_file(relays[0])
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

    def act(self, action, timeout=180, **options):
        try:
            result = self.script(action, timeout=timeout, **options)
        except subprocess.TimeoutExpired:
            self.fail(f"{action} did not return within {timeout} s")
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
        self.preload(f"{self.probes}/libfork_probe.so", f"FORK_PROBE=fail:{nth}")
        try:
            self.start()
        finally:
            self.preload()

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

    def stop_warden(self):
        """The warden stopped, as the relay's user may, and by chance its
        supervisor killed at once: the kernel hangs up and continues the
        orphaned group, and the warden must still end what the relay left.
        Left stopped, what follows must go as without it."""
        warden = self.warden()
        if not warden or self.paused:
            return
        os.kill(warden, signal.SIGSTOP)
        while _stat_fields(warden)[:1] not in ([], ["T"], ["Z"]):
            time.sleep(0.01)
        if self.chance.random() < 0.5:
            self.steps[-1] += " then the supervisor killed"
            self.kill_supervisor()

    def stop_relay_child(self):
        """The relay's next child stops itself before its exec: a start then
        returns within the supervisor's wait for the child's word and says
        the relay does not yet run; a relay killed is started again. The
        supervisor kills the child and starts the relay again after its
        pause, or a stop at once ends everything."""
        supervisor = self.holder()
        if self.paused or supervisor in [run.pid for run in self.runs_alive()]:
            return  # the probe stops only a session leader's child: run leads none
        self.token.mkdir()
        try:
            if not supervisor:
                # It returns once the supervisor has given up on the child.
                self.steps[-1] += " at start"
                result = self.act("start", timeout=60)
                if result.returncode != 0 or "not yet running" not in result.stdout or \
                        self.token.exists():
                    self.fail("start with its relay's child stopped")
                self.wanted = True
                return
            if self.relays():
                self.steps[-1] += " at a respawn"
                os.kill(self.relays()[0], signal.SIGKILL)
            deadline = time.monotonic() + SETTLE + self.respawn_pause()
            while self.token.exists() or not self.stopped_child():
                if time.monotonic() > deadline:
                    self.fail("the relay's child was not started again" if self.token.exists()
                              else "no child of the supervisor's stopped")
                time.sleep(0.02)
        finally:
            if self.token.exists():
                self.token.rmdir()
        child = self.stopped_child()
        if self.chance.random() < 0.3:
            self.steps[-1] += ", then stop"
            return self.stop()
        deadline = time.monotonic() + CHILD_REPORT + SETTLE
        while _stat_fields(child)[:1] not in ([], ["Z"]):
            if time.monotonic() > deadline:
                self.fail(f"the stopped child {child} still there after {CHILD_REPORT} s and more")
            time.sleep(0.05)

    def second_name(self):
        """Another user hard-links a run file from a directory of theirs on
        the same file system (root does it here, as a stand-in): nothing may
        change, then or later."""
        files = [path for path in (self.script.locks, self.script.pid_file, self.script.log)
                 if path.exists()]
        if not files or not self.shared:
            return
        named = self.chance.choice(files)
        where = self.disk / "shared" if named != self.script.log else self.shared
        self.names += 1
        try:
            os.link(named, where / f"name-{self.names}")
        except FileNotFoundError:
            return  # replaced meanwhile
        self.steps[-1] += f" of {named.name}"
        self.status()

    def unwritable_run_dir(self):
        """The run directory full, or read-only, for a few actions and
        faults, then writable again: the lock still says what runs, and the
        pid file names the relay once it can be written."""
        if not self.disk or self.paused:
            return
        run = self.script.pid_file.parent
        full = self.chance.random() < 0.5
        self.steps[-1] += " (full)" if full else " (read-only)"
        if full:
            fill(run / "filler", b"x" * 4096)
        else:
            subprocess.run(f"mount --bind {run} {run} && mount -o remount,bind,ro {run}",
                           shell=True, check=True)
        try:
            for _ in range(self.chance.randint(1, 3)):
                # A run that waits would take over from a stop, and a
                # supervisor that cannot write its first pid file ends.
                within = self.chance.choice(["start", "status", "kill_relay"] +
                                            ([] if self.runs_alive() else ["stop"]) +
                                            ([] if full else ["run"]))
                self.steps[-1] += f", {within}"
                if within == "run":
                    self.run_cannot_wait()
                else:
                    getattr(self, within)()
                    self.settle()
        finally:
            if full:
                (run / "filler").unlink()
            else:
                subprocess.run(["umount", str(run)], check=True)
        self.settle()
        if not self.paused and self.wanted:
            deadline = time.monotonic() + SETTLE
            while [self.script.pid() if self.script.pid_file.exists() else 0] != self.relays():
                if time.monotonic() > deadline:
                    self.fail(f"the pid file names {_read(self.script.pid_file)!r}, "
                              f"not the relay {self.relays()}")
                time.sleep(0.05)

    def run_cannot_wait(self):
        """run on a read-only lock file: it can neither wait nor run, and
        says so at once."""
        result = self.act("run", timeout=60)
        if result.returncode != 1 or "Read-only file system" not in result.stderr:
            self.fail("run on a read-only run directory")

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
             "kill_relay": 2, "kill_warden": 1, "pause": 1, "resume": 2, "stop_warden": 1,
             "stop_relay_child": 0.15, "second_name": 1, "unwritable_run_dir": 1}
    # Steps only a small file system of the run directory's own allows.
    ON_DISK = ("second_name", "unwritable_run_dir")

    def step(self):
        steps = {name: weight for name, weight in self.STEPS.items()
                 if self.disk or name not in self.ON_DISK}
        name = self.chance.choices(list(steps), weights=list(steps.values()))[0]
        self.steps.append(name)
        getattr(self, name)()
        self.settle()
        self.check_log()

    def end(self):
        """Leaves nothing running, whatever the last step was."""
        self.resume()
        shutil.rmtree(self.token, ignore_errors=True)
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
