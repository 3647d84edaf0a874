// Starting one relay: its child waits, in a group of its own, until its
// warden is in that group too, and only then runs the relay.
#include "relay_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "child_setup.h"
#include "exit_status.h"
#include "monotonic_clock.h"
#include "posix_helpers.h"
#include "warden.h"

namespace {

// The ends of the pipes the child uses.
struct ChildEnds {
    int output;
    int errors;
    int report;
    int go;
};

// In the child, before the relay runs: set up as every child is
// (child_setup.cpp), in a group of its own, ended by the kernel with the
// supervisor. No terminal reaches the relay: a wait tool that ends by
// SIGINT or SIGQUIT is an ordinary end, as for a daemon started with & by a
// script. It runs only once the supervisor says go, with the warden in its
// group: a supervisor killed before that leaves nothing running.
[[noreturn]] void ExecRelay(const RelayLaunch& launch, const ChildEnds& ends) {
    const ChildSetup setup{{-1, ends.output, ends.errors},
                           ChildPlace::kOwnGroup,
                           0,
                           launch.user,
                           launch.supervisor,
                           {SIGINT, SIGQUIT},
                           {ends.report, ends.go}};
    if (!SetUpChild(setup)) {
        const int error = errno;
        WriteAll(ends.report, reinterpret_cast<const char*>(&error), sizeof error);
        _exit(kFailed);
    }
    char word = 0;
    if (read(ends.go, &word, 1) != 1) {
        _exit(kFailed);  // the supervisor is gone, or found no warden
    }
    char* const arguments[] = {const_cast<char*>(launch.daemon), nullptr};
    execv(launch.daemon, arguments);
    const int error = errno;
    WriteAll(ends.report, reinterpret_cast<const char*>(&error), sizeof error);
    _exit(kFailed);
}

// The relay's output and errors, its child's report on its exec and the
// supervisor's go: all four made, or none left open, with errno.
bool MakeRelayPipes(int (&output)[2], int (&errors)[2], int (&report)[2], int (&go)[2]) {
    if (MakePipe(output) && MakePipe(errors) && MakePipe(report) && MakePipe(go)) {
        return true;
    }
    const int error = errno;
    ClosePipe(output);
    ClosePipe(errors);
    ClosePipe(report);
    ClosePipe(go);
    errno = error;
    return false;
}

// After the fork: the child's ends closed, the ones read made non-blocking
// (read as they are ready, each apart).
void KeepSupervisorEnds(int (&output)[2], int (&errors)[2], int (&report)[2], int (&go)[2]) {
    close(output[1]);
    close(errors[1]);
    close(report[1]);
    close(go[0]);
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    fcntl(report[0], F_SETFL, O_NONBLOCK);
}

}  // namespace

void AbandonRelay(Relay* relay) {
    EndWarden(relay);
    if (relay->pid > 0) {
        kill(relay->pid, SIGKILL);
        ReapChild(relay->pid, nullptr);
    }
    CloseIfOpen(relay->output);
    CloseIfOpen(relay->errors);
    CloseIfOpen(relay->report);
    *relay = Relay{0, -1, -1, 0, 0, -1};
}

bool RestartWarden(const RelayLaunch& launch, Relay* relay) {
    relay->warden = StartWarden({launch.lock, launch.deathPipe, relay->output, relay->errors,
                                 relay->pid, launch.stopTimeout});
    return relay->warden > 0;
}

void EndWarden(Relay* relay) {
    if (relay->warden > 0) {
        kill(relay->warden, SIGKILL);
        ReapChild(relay->warden, nullptr);
        relay->warden = 0;
    }
}

bool StartRelay(const RelayLaunch& launch, Relay* relay, int* error) {
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (!MakeRelayPipes(output, errors, report, go)) {
        *error = errno;
        return false;
    }
    const sigset_t saved = BlockSignals();  // until the child has its own
    const pid_t pid = fork();
    if (pid == 0) {
        ExecRelay(launch, {output[1], errors[1], report[1], go[0]});
    }
    *error = errno;
    RestoreSignals(saved);
    KeepSupervisorEnds(output, errors, report, go);
    *relay = Relay{pid > 0 ? pid : 0, output[0], errors[0], 0, MonotonicMilliseconds(), report[0]};
    if (pid < 0) {
        AbandonRelay(relay);
    } else {
        setpgid(pid, pid);  // as the child does: the warden joins it at once
        if (!RestartWarden(launch, relay)) {
            *error = errno;
            AbandonRelay(relay);
        } else {
            WriteAll(go[1], "g", 1);
        }
    }
    close(go[1]);
    return relay->pid != 0;
}

ExecReport TakeExecReport(Relay* relay, int* error) {
    const ssize_t told = read(relay->report, error, sizeof *error);
    if (told < 0 && (errno == EINTR || errno == EAGAIN)) {
        return ExecReport::kPending;
    }
    CloseIfOpen(relay->report);
    return told > 0 ? ExecReport::kNotRun : ExecReport::kRan;
}
