#include "start_report.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "posix_helpers.h"
#include "respawn.h"

namespace {

constexpr std::size_t kReportSize = 96;

void Report(int fd, const char* text) {
    // In the foreground fd is -1: no start command waits, so nothing is written.
    if (fd >= 0) {
        WriteAll(fd, text, strlen(text));
    }
}

// One line, until the supervisor closes the pipe.
void ReadReport(int fd, char (&report)[kReportSize + kRunPathSize]) {
    std::size_t size = 0;
    for (ssize_t got = 1; got != 0 && size < sizeof report - 1;) {
        got = read(fd, report + size, sizeof report - 1 - size);
        if (got < 0 && errno != EINTR) {
            break;
        }
        size += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

// rest is set even without a match, so use it only on true: "started 412" with "started " leaves
// "412".
bool Says(const char* report, const char* word, const char** rest) {
    const std::size_t length = strlen(word);
    *rest = report + length;
    return strncmp(report, word, length) == 0;
}

}  // namespace

void ReportStarted(int fd, pid_t relay) {
    char report[kReportSize] = {};
    snprintf(report, sizeof report, "started %d", static_cast<int>(relay));
    Report(fd, report);
}

void ReportRetrying(int fd, int error, unsigned pauseSeconds) {
    char report[kReportSize] = {};
    snprintf(report, sizeof report, "retrying %s; again in %u s", strerror(error), pauseSeconds);
    Report(fd, report);
}

void ReportNotYetRunning(int fd, const char* why) {
    char report[kReportSize + kRunPathSize] = {};
    snprintf(report, sizeof report, "retrying %s", why);
    Report(fd, report);
}

void ReportRunning(int fd, pid_t supervisor, const PidFileState* state) {
    char report[kReportSize] = {};
    if (state != nullptr && state->relay > 0) {
        snprintf(report, sizeof report, "running pid %d", static_cast<int>(state->relay));
    } else {
        snprintf(report, sizeof report, "running supervisor pid %d%s", static_cast<int>(supervisor),
                 state != nullptr ? ", restarting" : "");
    }
    Report(fd, report);
}

void ReportStopped(int fd) { Report(fd, "stopped"); }

int FinishStart(int fd, pid_t supervisor) {
    char report[kReportSize + kRunPathSize] = {};
    ReadReport(fd, report);
    const char* rest = nullptr;
    if (Says(report, "started ", &rest)) {
        printf("%s started (pid %s)\n", kServiceName, rest);
        return kOk;
    }
    if (Says(report, "retrying ", &rest)) {
        printf("%s started, not yet running: %s\n", kServiceName, rest);
        return kOk;
    }
    int status = 0;
    const bool reaped = ReapChild(supervisor, &status) == supervisor;
    if (Says(report, "running ", &rest)) {
        printf("%s is already running (%s)\n", kServiceName, rest);
        return kOk;
    }
    if (Says(report, "stopped", &rest)) {
        PrintError("told to stop before the relay ran");
        return kFailed;
    }
    // It said why on standard error, unless it was killed first.
    if (reaped && WIFEXITED(status) && WEXITSTATUS(status) != kOk) {
        return WEXITSTATUS(status);
    }
    char end[kEndTextSize] = {};
    DescribeEnd(end, status);
    PrintError("the supervisor (pid %d) %s before the relay ran", static_cast<int>(supervisor),
               reaped ? end : "could not be waited for");
    return kFailed;
}
