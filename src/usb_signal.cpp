#include "usb_signal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef USB_SIGNAL_PUBLISHER
#error "USB_SIGNAL_PUBLISHER must name the hardware-abstraction service's publisher"
#endif

const char kUsbConfigured[] = "usbConfigured";
const char kUsbUnconfigured[] = "usbUnconfigured";
const char kUsbPlugOut[] = "usbPlugOut";
const char kUsbPlugIn[] = "usbPlugIn";

namespace {

constexpr char kWaitTool[] = "vorp-wait-event -s 0 ";
constexpr char kPublisher[] = USB_SIGNAL_PUBLISHER;

constexpr bool IsPlainDottedName(const char* name) {
    if (*name == '\0' || *name == '.' || *name == '-') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        const char c = *name;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The identifier goes into a shell command: it must stay one plain word.
static_assert(IsPlainDottedName(kPublisher),
              "USB_SIGNAL_PUBLISHER must be a dotted name of letters, digits, '.', '-' and '_'");
// The longest wait command, for "usbUnconfigured", must fit its buffer.
static_assert(sizeof kWaitTool - 1 + sizeof kPublisher - 1 + 2 + sizeof "usbUnconfigured" - 1 <
                  kWaitCommandSize,
              "USB_SIGNAL_PUBLISHER is too long for the 127-character wait command");

struct UsbSignalEntry {
    const char* eventName;
    int signalNumber;
};

constexpr UsbSignalEntry kUsbSignalTable[] = {
    {kUsbConfigured, 41},
    {kUsbUnconfigured, 42},
    {kUsbPlugOut, 43},
    {kUsbPlugIn, 44},
};

// Exit statuses of a POSIX shell that could not run the command at all.
constexpr int kShellCannotExecute = 126;
constexpr int kShellNotFound = 127;
constexpr int kShellSignalBase = 128;

constexpr unsigned kFirstRetryPause = 1;
constexpr unsigned kLastRetryPause = 60;

}  // namespace

void FormatWaitCommand(char (&command)[kWaitCommandSize], const char* eventName) {
    snprintf(command, sizeof command, "%s%s  %s", kWaitTool, kPublisher, eventName);
}

int UsbSignalNumber(const char* eventName) {
    for (const UsbSignalEntry& entry : kUsbSignalTable) {
        if (strcmp(entry.eventName, eventName) == 0) {
            return entry.signalNumber;
        }
    }
    return 0;
}

// SIGINT or SIGQUIT when the wait command was ended by one, else 0. A shell
// that outlives its tool reports the tool's death as 128 + the signal.
int InterruptingSignal(int status) {
    if (status == -1) {
        return 0;
    }
    int signalNumber = 0;
    if (WIFSIGNALED(status)) {
        signalNumber = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        signalNumber = WEXITSTATUS(status) - kShellSignalBase;
    }
    return signalNumber == SIGINT || signalNumber == SIGQUIT ? signalNumber : 0;
}

WaitResult ClassifyWaitStatus(int status) {
    if (status == -1) {
        return WaitResult::kToolNotRun;
    }
    if (WIFEXITED(status) &&
        (WEXITSTATUS(status) == kShellCannotExecute || WEXITSTATUS(status) == kShellNotFound)) {
        return WaitResult::kToolNotRun;
    }
    if (InterruptingSignal(status) != 0) {
        return WaitResult::kInterrupted;
    }
    return WaitResult::kOccurrence;
}

unsigned NextRetryPause(unsigned pauseSeconds) {
    if (pauseSeconds < kFirstRetryPause) {
        return kFirstRetryPause;
    }
    return pauseSeconds >= kLastRetryPause / 2 ? kLastRetryPause : pauseSeconds * 2;
}

// system() keeps SIGINT and SIGQUIT ignored while any watcher waits, so the
// relay takes the signal's default action itself, as an interrupted program.
void EndAsInterrupted(int signalNumber) {
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    // Reached when another watcher's system() has ignored the signal again.
    // cppcheck-suppress unreachableCode
    _exit(kShellSignalBase + signalNumber);
}

void SendUsbSignal(const char* eventName) {
    char command[kKillCommandSize] = {};
    const int signalNumber = UsbSignalNumber(eventName);
    if (signalNumber == 0) {
        return;
    }
    snprintf(command, sizeof command, "killall -%d PagoraApp", signalNumber);
    printf("UsbSignal %s\n", eventName);
    system(command);
}

void* ThreadUsbSignal(void* eventName) {
    const char* name = static_cast<const char*>(eventName);
    char command[kWaitCommandSize] = {};
    FormatWaitCommand(command, name);
    unsigned pauseSeconds = 0;
    for (;;) {
        const int status = system(command);
        switch (ClassifyWaitStatus(status)) {
            case WaitResult::kOccurrence:
                pauseSeconds = 0;
                SendUsbSignal(name);
                break;
            case WaitResult::kToolNotRun:
                pauseSeconds = NextRetryPause(pauseSeconds);
                sleep(pauseSeconds);
                break;
            case WaitResult::kInterrupted:
                EndAsInterrupted(InterruptingSignal(status));
        }
    }
}
