"""The stand-in platform, driven from the benchmark's own process: a
runtime directory, the PagoraApp stand-in, and events raised through the
stand-ins' own protocol code (sim/sim_protocol.cpp, by ctypes), so that
raising costs no process start."""
import ctypes
import os
import shutil
import subprocess
import tempfile
import threading
import time

EVENTS = {"usbConfigured": 41, "usbUnconfigured": 42, "usbPlugOut": 43, "usbPlugIn": 44}


def wait_for(predicate, what, timeout=60.0, interval=0.001):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(interval)


class Platform:
    """One runtime directory, its PagoraApp, and its events."""

    def __init__(self, sim_bin, path_first=None):
        self.sim_bin = sim_bin
        self.dir = tempfile.mkdtemp(prefix="usbbench.")
        path = f"{sim_bin}:/usr/sbin:/usr/bin:/sbin:/bin"
        self.env = dict(os.environ, USB_SIM_DIR=self.dir,
                        PATH=f"{path_first}:{path}" if path_first else path)
        # The protocol's code finds the directory where its programs do.
        os.environ["USB_SIM_DIR"] = self.dir
        self.protocol = ctypes.CDLL(os.path.join(sim_bin, "libsim_protocol.so"))
        self.protocol.SimRaiseEvent.argtypes = [ctypes.c_char_p, ctypes.c_double]
        self.app_log = os.path.join(self.dir, "app.log")
        self._read_up_to = 0
        self._lines = []
        with open(self.app_log, "w") as log:
            self.app = subprocess.Popen([os.path.join(sim_bin, "PagoraApp"), "--monotonic"],
                                        stdout=log, env=self.env)
        wait_for(lambda: os.path.exists(os.path.join(self.dir, "PagoraApp.pid")), "PagoraApp")

    def armed(self, event):
        return self.protocol.SimIsArmed(event.encode()) == 1

    def raise_event(self, event, timeout=30.0):
        if self.protocol.SimRaiseEvent(event.encode(), timeout) != 1:
            raise RuntimeError(f"no waiter armed for {event}")

    def offer_event(self, event):
        """One occurrence to the waiter armed at this moment, or to no one,
        as usb-sim-event --drop publishes; True when it was taken."""
        return self.protocol.SimOfferEvent(event.encode()) == 1

    def raise_in_parallel(self, per_event):
        """Each event per_event times, one thread per event; returns the total."""
        raisers = [threading.Thread(target=lambda e=e: [self.raise_event(e)
                                                        for _ in range(per_event)])
                   for e in EVENTS]
        for raiser in raisers:
            raiser.start()
        for raiser in raisers:
            raiser.join()
        return per_event * len(EVENTS)

    def app_lines(self):
        """Every line PagoraApp wrote, as words; reads only what is new."""
        with open(self.app_log) as log:
            log.seek(self._read_up_to)
            text = log.read()
        complete = text[:text.rfind("\n") + 1]
        self._read_up_to += len(complete)
        self._lines += [line.split() for line in complete.splitlines()]
        return self._lines

    def close(self):
        self.app.terminate()
        self.app.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
