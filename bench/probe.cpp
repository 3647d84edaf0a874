// Raises events for the benchmark where starting a process costs more than
// what is measured (the emulated board): the moment an event is handed to
// its waiter is taken here, in the raising process.
//
//   usb-bench-probe raise EVENT COUNT
//       COUNT events, each once its waiter is armed; prints when each was
//       handed over, in CLOCK_MONOTONIC nanoseconds, one line each.
//   usb-bench-probe rearm EVENT TRIALS
//       After each of TRIALS events, the microseconds until its waiter is
//       armed again, one line each.
//   usb-bench-probe pairs EVENT GAP_MS TRIALS
//       TRIALS times an event, then a second offered GAP_MS after it, as a
//       platform that keeps nothing offers it; prints how many were taken.
//
// The steps of an event, each alone, as the mean CPU of TRIALS in
// nanoseconds (the board has one core, where an event's time is its work):
//   usb-bench-probe spawn TRIALS PROGRAM [ARG...]
//       PROGRAM started as system() starts its shell (posix_spawn), run and
//       reaped: without a shell.
//   usb-bench-probe system TRIALS COMMAND
//       The same through system(), that is through sh -c.
//   usb-bench-probe wait EVENT TRIALS
//   usb-bench-probe wait-shell EVENT TRIALS
//       The wait tool, started directly or through sh -c: its CPU until it
//       is armed, and after its event until it ends.
//   usb-bench-probe signal TRIALS
//       The time from kill() until a receiver blocked in sigwaitinfo() has
//       the signal.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_common.h"
#include "usb_commands.h"

namespace {

long long Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Pause(long long nanoseconds) {
    if (nanoseconds <= 0) {
        return;
    }
    const timespec pause{static_cast<time_t>(nanoseconds / 1000000000LL),
                         static_cast<long>(nanoseconds % 1000000000LL)};
    nanosleep(&pause, nullptr);
}

// Hands one event to its waiter once it is armed; when it was handed over.
// It looks every 20 ms: on the board's one core, a tighter poll would take
// the CPU from the relay it waits for.
long long Raise(const std::string& event) {
    const long long giveUp = Now() + 60000000000LL;
    while (!sim::IsArmed(SIM_PUBLISHER, event) && Now() < giveUp) {
        Pause(20000000);
    }
    long long handedOver = 0;
    if (!sim::RaiseEvent(SIM_PUBLISHER, event, 60, &handedOver)) {
        fprintf(stderr, "usb-bench-probe: no waiter for %s within 60 s\n", event.c_str());
        exit(1);
    }
    return handedOver;
}

int Usage() {
    fprintf(stderr,
            "usage: usb-bench-probe raise EVENT COUNT | rearm EVENT TRIALS |"
            " pairs EVENT GAP_MS TRIALS | spawn TRIALS PROGRAM [ARG...] |"
            " system TRIALS COMMAND | wait[-shell] EVENT TRIALS | signal TRIALS\n");
    return 2;
}

pid_t Spawn(char** argv) {
    pid_t child = 0;
    return posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) == 0 ? child : -1;
}

bool Reap(pid_t child) {
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child;
}

long long CpuOf(const rusage& usage) {
    return (static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
            usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) *
           1000LL;
}

// The CPU of this process and of the children it reaped, in nanoseconds.
long long CpuSpent() {
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return CpuOf(self) + CpuOf(children);
}

// A live process's CPU so far, in nanoseconds.
long long CpuSoFar(pid_t pid) {
    char path[64] = {};
    snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    FILE* file = fopen(path, "r");
    long long spent = 0;
    if (file != nullptr) {
        if (fscanf(file, "%lld", &spent) != 1) {
            spent = 0;
        }
        fclose(file);
    }
    return spent;
}

int SpawnSteps(long trials, char** argv) {
    const long long began = CpuSpent();
    for (long n = 0; n < trials; ++n) {
        if (!Reap(Spawn(argv))) {
            return 1;
        }
    }
    printf("%lld\n", (CpuSpent() - began) / trials);
    return 0;
}

int SystemSteps(long trials, const char* command) {
    const long long began = CpuSpent();
    for (long n = 0; n < trials; ++n) {
        if (system(command) == -1) {
            return 1;
        }
    }
    printf("%lld\n", (CpuSpent() - began) / trials);
    return 0;
}

// The wait tool's CPU until it is armed, and after its event until it
// ends: how often it is looked for changes neither.
int WaitSteps(const std::string& event, long trials, bool throughShell) {
    char line[kWaitCommandSize] = {};
    FormatWaitCommand(line, event.c_str());
    // The same command as words, for the tool started without a shell.
    char words[kWaitCommandSize] = {};
    char* direct[6] = {};
    int count = 0;
    for (char* word = strtok(strcpy(words, line), " "); word != nullptr && count < 5;
         word = strtok(nullptr, " ")) {
        direct[count++] = word;
    }
    char shell[] = "sh";
    char command[] = "-c";
    char* viaShell[] = {shell, command, line, nullptr};
    long long starting = 0;
    long long ending = 0;
    for (long n = 0; n < trials; ++n) {
        const pid_t child = Spawn(throughShell ? viaShell : direct);
        while (!sim::IsArmed(SIM_PUBLISHER, event)) {
            Pause(1000000);
        }
        const long long armed = CpuSoFar(child);
        int status = 0;
        rusage usage{};
        if (!sim::RaiseEvent(SIM_PUBLISHER, event, 60, nullptr) ||
            wait4(child, &status, 0, &usage) != child) {
            return 1;
        }
        starting += armed;
        ending += CpuOf(usage) - armed;
    }
    printf("%lld %lld\n", starting / trials, ending / trials);
    return 0;
}

int SignalSteps(long trials) {
    sigset_t usb{};
    sigemptyset(&usb);
    sigaddset(&usb, 44);
    sigprocmask(SIG_BLOCK, &usb, nullptr);
    int times[2] = {-1, -1};
    if (pipe(times) != 0) {
        return 1;
    }
    const pid_t receiver = fork();
    if (receiver == 0) {
        for (;;) {
            siginfo_t info{};
            if (sigwaitinfo(&usb, &info) == 44) {
                const long long held = Now();
                if (write(times[1], &held, sizeof held) != sizeof held) {
                    _exit(1);
                }
            }
        }
    }
    long long total = 0;
    for (long n = 0; n < trials; ++n) {
        long long held = 0;
        const long long sent = Now();
        if (kill(receiver, 44) != 0 || read(times[0], &held, sizeof held) != sizeof held) {
            return 1;
        }
        total += held - sent;
    }
    kill(receiver, SIGKILL);
    Reap(receiver);
    printf("%lld\n", total / trials);
    return 0;
}

}  // namespace

// TRIALS of a step mode, or 0 when the words are not one.
long StepTrials(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    const bool waits = mode == "wait" || mode == "wait-shell";
    const int at = waits ? 3 : 2;
    const bool fits = (mode == "spawn" && argc >= 4) || (mode == "system" && argc == 4) ||
                      (mode == "signal" && argc == 3) || (waits && argc == 4);
    return fits ? strtol(argv[at], nullptr, 10) : 0;
}

int main(int argc, char** argv) {
    const long trials = StepTrials(argc, argv);
    if (trials > 0) {
        const std::string mode = argv[1];
        if (mode == "spawn") {
            return SpawnSteps(trials, argv + 3);
        }
        if (mode == "system") {
            return SystemSteps(trials, argv[3]);
        }
        if (mode == "signal") {
            return SignalSteps(trials);
        }
        return WaitSteps(argv[2], trials, mode == "wait-shell");
    }
    if (argc < 4) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::string event = argv[2];
    const long count = strtol(argv[argc - 1], nullptr, 10);
    if (command == "raise" && argc == 4) {
        for (long n = 0; n < count; ++n) {
            printf("%lld\n", Raise(event));
        }
        return 0;
    }
    if (command == "rearm" && argc == 4) {
        for (long n = 0; n < count; ++n) {
            Raise(event);
            const long long taken = Now();
            while (!sim::IsArmed(SIM_PUBLISHER, event)) {
                Pause(200000);
            }
            printf("%lld\n", (Now() - taken) / 1000);
        }
        return 0;
    }
    if (command == "pairs" && argc == 5) {
        const long long gap = strtoll(argv[3], nullptr, 10) * 1000000;
        long taken = 0;
        for (long n = 0; n < count; ++n) {
            const long long first = Raise(event);
            // Slept, not spun: a spinning probe would hold the one core.
            Pause(gap - (Now() - first));
            taken += sim::OfferEvent(SIM_PUBLISHER, event) ? 1 : 0;
        }
        printf("%ld\n", taken);
        return 0;
    }
    return Usage();
}
