#include "usb_signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The relay's system(), sleep() and clock are linked to these fakes: wait
// commands return the scripted statuses in turn, each after its scripted time
// on the fake clock, and a watcher whose script has run out ends its thread
// there.
namespace {

constexpr long long kLongWait = 60000;  // milliseconds: a wait for a real event

// One scripted return of the wait tool. The constructor converts implicitly, so a script can mix
// bare statuses with timed ones: in {Exited(0), Fast(Exited(1))} the first takes 60000 ms and the
// second 20.
struct Wait {
    Wait(int waitStatus,
         long long waitMilliseconds = kLongWait)  // NOLINT: a bare status waits long
        : status(waitStatus), milliseconds(waitMilliseconds) {}
    int status;
    long long milliseconds;
};

// 20 ms is well inside the 1 s that the failure messages name, so a failure made this way counts
// as a fast one.
Wait Fast(int status) { return {status, 20}; }

struct FakePlatform {
    std::deque<Wait> waits;
    std::deque<int> killStatuses;  // then 0: killall ran
    // Waits and kills share one list in the order they ran, which WaitsAndKillsAlternate relies
    // on.
    std::vector<std::string> commands;
    std::vector<unsigned> pauses;
    long long now = 0;
    // Stays -1 until a kill command runs, so a test that expects a size also fails when no signal
    // was sent.
    off_t stdoutBytesAtKill = -1;
};

FakePlatform fake;

bool IsKillCommand(const char* command) { return strncmp(command, "killall ", 8) == 0; }

}  // namespace

// The linker's wrap option sends calls of system() here by this exact name, so the function needs
// C linkage and a place outside the unnamed namespace. The command is recorded before the script
// is consulted, so the last wait, the one that ends the thread, is in the list too.
extern "C" int __wrap_system(const char* command) {
    fake.commands.emplace_back(command);
    if (IsKillCommand(command)) {
        // How much of the log had reached its file when the signal went.
        fflush(stdout);
        // Captured stdout goes to a file, so its offset is the number of bytes written so far;
        // moving by 0 only reads it.
        fake.stdoutBytesAtKill = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        if (fake.killStatuses.empty()) {
            return 0;
        }
        const int status = fake.killStatuses.front();
        fake.killStatuses.pop_front();
        // errno matters only beside -1, where EAGAIN gives the "Resource temporarily unavailable"
        // of the expected messages.
        errno = status == -1 ? EAGAIN : 0;
        return status;
    }
    // Ending the thread here lets the join in RunWatcher return. A wait command must therefore run
    // only on a watcher thread: on the test's own thread this would end the test program's main
    // thread instead.
    if (fake.waits.empty()) {
        pthread_exit(nullptr);
    }
    const Wait wait = fake.waits.front();
    fake.waits.pop_front();
    // The clock moves before the return, so a caller that reads it before and after the command
    // sees the scripted duration.
    fake.now += wait.milliseconds;
    if (wait.status == -1) {
        errno = EAGAIN;
    }
    return wait.status;
}

extern "C" unsigned __wrap_sleep(unsigned seconds) {
    fake.pauses.push_back(seconds);
    // A pause takes no real time but moves the clock. LL makes the product a long long, so it
    // cannot wrap as an unsigned would.
    fake.now += seconds * 1000LL;
    return 0;
}

extern "C" long long __wrap_MonotonicMilliseconds() { return fake.now; }

namespace {

// These build statuses as system() returns them: the exit code sits above the low byte and the
// signal in it, so Exited(127) is 0x7F00 and Killed(SIGKILL) is 9.
constexpr int Exited(int code) { return W_EXITCODE(code, 0); }
constexpr int Killed(int signalNumber) { return W_EXITCODE(0, signalNumber); }

// Built from the same macro as the relay's command, so the expectation follows a build with
// another publisher.
const std::string kWaitPrefix = std::string("vorp-wait-event -s 0 ") + USB_SIGNAL_PUBLISHER + "  ";

// Runs one watcher thread over the scripted waits; returns its log, and what
// it wrote on stderr through the second argument.
std::string RunWatcher(const char* eventName, std::deque<Wait> waits, std::string* errors = nullptr,
                       std::deque<int> killStatuses = {}) {
    // Drops the commands, pauses and time of an earlier run. The results of this one stay in fake
    // after the return, for the caller to compare.
    fake = FakePlatform{};
    fake.waits = std::move(waits);
    fake.killStatuses = std::move(killStatuses);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    pthread_t thread;
    pthread_create(&thread, nullptr, ThreadUsbSignal, const_cast<char*>(eventName));
    // The join keeps eventName valid for as long as the thread uses it, and makes it safe to read
    // fake without a lock.
    pthread_join(thread, nullptr);
    fflush(stdout);
    // Fetched even when the caller wants no errors: the capture has to be closed, since only one
    // can be open when the next run starts its own.
    const std::string stderrText = testing::internal::GetCapturedStderr();
    if (errors != nullptr) {
        *errors = stderrText;
    }
    return testing::internal::GetCapturedStdout();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line: "a\nb" gives just "a", so a message without its
    // newline shows up as missing.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<std::string> KillCommands() {
    std::vector<std::string> kills;
    for (const std::string& command : fake.commands) {
        if (IsKillCommand(command.c_str())) {
            kills.push_back(command);
        }
    }
    return kills;
}

struct EventRow {
    const char* eventName;
    int signalNumber;
    std::size_t waitCommandLength;  // with the default publisher
};

// The signal numbers are written out instead of being asked of the relay, so a changed number
// there fails the tests.
const EventRow kEventRows[] = {
    {kUsbConfigured, 41, 50},
    {kUsbUnconfigured, 42, 52},
    {kUsbPlugOut, 43, 47},
    {kUsbPlugIn, 44, 46},
};

TEST(WaitCommand, IsToolOptionsPublisherTwoBlanksAndEventName) {
    for (const EventRow& row : kEventRows) {
        char command[kWaitCommandSize];
        // Filling the buffer first makes a missing terminator show as trailing x's instead of
        // being hidden by zeros.
        memset(command, 'x', sizeof command);
        FormatWaitCommand(command, row.eventName);
        EXPECT_EQ(command, kWaitPrefix + row.eventName);
        // The lengths hold for this publisher only. For usbPlugIn, 21 characters of tool and
        // options, 14 of publisher, 2 blanks and 9 of name make 46.
        if (std::string(USB_SIGNAL_PUBLISHER) == "com.pagora.hal") {
            EXPECT_EQ(strlen(command), row.waitCommandLength) << row.eventName;
        }
    }
}

TEST(SignalTable, EachEventHasItsOwnSignal) {
    for (const EventRow& row : kEventRows) {
        EXPECT_EQ(UsbSignalNumber(row.eventName), row.signalNumber) << row.eventName;
        // A copy matches too: the comparison is by text, not by pointer.
        EXPECT_EQ(UsbSignalNumber(std::string(row.eventName).c_str()), row.signalNumber);
    }
}

TEST(SignalTable, OnlyExactNamesMatch) {
    // The names differ by case, by a blank or newline at an end, by a letter too many or too few,
    // so neither a prefix match nor a trimmed one would pass.
    for (const char* name : {"usbplugin", "UsbPlugIn", "USBPLUGIN", "usbPlugIn ", " usbPlugIn",
                             "usbPlugInX", "xusbPlugIn", "usbPlug", "usbConfigured\n", "usb", ""}) {
        // 0 is the answer for a name without a signal.
        EXPECT_EQ(UsbSignalNumber(name), 0) << '"' << name << '"';
    }
}

TEST(SendUsbSignal, LogsTheEventAndKillsWithItsSignal) {
    for (const EventRow& row : kEventRows) {
        fake = FakePlatform{};
        testing::internal::CaptureStdout();
        SendUsbSignal(row.eventName);
        fflush(stdout);
        const std::string line = std::string("UsbSignal ") + row.eventName + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
        // For usbPlugIn the line has 20 bytes, and the file must already hold all of them when the
        // kill command runs.
        EXPECT_EQ(fake.stdoutBytesAtKill, static_cast<off_t>(line.size()))
            << "the line is written before the signal is sent";
        EXPECT_EQ(fake.commands,
                  std::vector<std::string>{"killall -" + std::to_string(row.signalNumber) +
                                           " PagoraApp"});
    }
}

TEST(SendUsbSignal, UnknownNameWritesAndRunsNothing) {
    // An unknown name must be stopped before anything is printed or run, even when it begins with
    // a known one and goes on with shell text.
    for (const char* name : {"usbPlugin", "usbPlugIn2", "", "usbUnconfigured; reboot"}) {
        fake = FakePlatform{};
        testing::internal::CaptureStdout();
        SendUsbSignal(name);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
        EXPECT_TRUE(fake.commands.empty()) << name;
    }
}

// Whether some descriptor above 2 is the file open as fd, and each such is
// closed on exec.
enum KeptCopy { kNoCopy = 1, kInherited = 2, kToolFailed = 8 };
int CheckKeptCopy(int fd) {
    struct stat wanted {};
    fstat(fd, &wanted);
    int found = kNoCopy;
    for (int other = STDERR_FILENO + 1; other < 256; ++other) {
        struct stat seen {};
        if (other == fd || fstat(other, &seen) != 0 || seen.st_dev != wanted.st_dev ||
            seen.st_ino != wanted.st_ino) {
            continue;
        }
        found &= ~kNoCopy;
        if ((fcntl(other, F_GETFD) & FD_CLOEXEC) == 0) {
            found |= kInherited;
        }
    }
    return found;
}

std::string TextOf(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// As a launcher left standard output and error: the event's line reaches
// standard output alone, a child's standard output reaches standard error,
// and the copy of standard output kept for the lines is no child's.
TEST(EventLines, ReachStandardOutputAloneWhateverTheLauncherLeftOpen) {
    const struct {
        const char* what;
        bool outOpen;
        bool errOpen;
        const char* out;
        const char* err;
    } cases[] = {
        {"both open", true, true, "UsbSignal usbPlugIn\n", "a tool's words"},
        {"standard output closed", false, true, "", "a tool's words"},
        {"standard error closed", true, false, "UsbSignal usbPlugIn\n", ""},
        {"both closed", false, false, "", ""},
    };
    for (const auto& c : cases) {
        const std::string out = testing::TempDir() + "event-lines-out";
        const std::string err = testing::TempDir() + "event-lines-err";
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(outFd > STDERR_FILENO && errFd > STDERR_FILENO);
        fflush(nullptr);
        const pid_t relay = fork();
        if (relay == 0) {
            c.outOpen ? dup2(outFd, STDOUT_FILENO) : close(STDOUT_FILENO);
            c.errOpen ? dup2(errFd, STDERR_FILENO) : close(STDERR_FILENO);
            close(outFd);
            close(errFd);
            KeepEventLinesApart();
            SendUsbSignal(kUsbPlugIn);
            const pid_t tool = fork();
            if (tool == 0) {
                execl("/bin/sh", "sh", "-c", "printf \"a tool's words\"", nullptr);
                _exit(127);
            }
            int status = 0;
            waitpid(tool, &status, 0);
            int found = 0;
            if (c.outOpen) {
                const int check = open(out.c_str(), O_RDONLY);
                found = CheckKeptCopy(check);
                close(check);
            }
            _exit(status == 0 ? found : kToolFailed);
        }
        close(outFd);
        close(errFd);
        int status = 0;
        ASSERT_EQ(waitpid(relay, &status, 0), relay);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
            << c.what << ": " << kNoCopy << " no copy kept, " << kInherited
            << " a copy children inherit, " << kToolFailed << " the tool failed";
        EXPECT_EQ(TextOf(out), c.out) << c.what;
        EXPECT_EQ(TextOf(err), c.err) << c.what;
        unlink(out.c_str());
        unlink(err.c_str());
    }
}

TEST(WaitStatus, Classification) {
    // An end of the tool counts as an occurrence unless the shell could not run it (-1, 126, 127)
    // or SIGINT or SIGQUIT ended it. These two come in two forms: the signal itself, or 130 and
    // 131 when a shell reports its child's death. The neighbours 125, 128 and 129 guard the
    // borders, and the core flag must not change the result.
    const struct {
        int status;
        WaitResult expected;
    } cases[] = {
        {Exited(0), WaitResult::kOccurrence},
        {Exited(1), WaitResult::kOccurrence},
        {Exited(2), WaitResult::kOccurrence},
        {Exited(125), WaitResult::kOccurrence},
        {Exited(128), WaitResult::kOccurrence},
        {Exited(129), WaitResult::kOccurrence},  // the tool died of SIGHUP
        {Exited(143), WaitResult::kOccurrence},  // the tool died of SIGTERM
        {Exited(255), WaitResult::kOccurrence},
        {Killed(SIGTERM), WaitResult::kOccurrence},
        {Killed(SIGKILL), WaitResult::kOccurrence},
        {Killed(SIGSEGV) | WCOREFLAG, WaitResult::kOccurrence},
        {-1, WaitResult::kToolNotRun},
        {Exited(126), WaitResult::kToolNotRun},
        {Exited(127), WaitResult::kToolNotRun},
        {Killed(SIGINT), WaitResult::kInterrupted},
        {Killed(SIGQUIT) | WCOREFLAG, WaitResult::kInterrupted},
        {Exited(128 + SIGINT), WaitResult::kInterrupted},
        {Exited(128 + SIGQUIT), WaitResult::kInterrupted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyWaitStatus(c.status), c.expected) << "status 0x" << std::hex << c.status;
    }
    // Both forms must give the bare signal number: 130 - 128 is 2, SIGINT.
    EXPECT_EQ(InterruptingSignal(Killed(SIGQUIT)), SIGQUIT);
    EXPECT_EQ(InterruptingSignal(Exited(128 + SIGINT)), SIGINT);
}

// Every command is the watcher's wait command or its kill command, and each
// kill comes right after a wait: one child shell at a time.
bool WaitsAndKillsAlternate(const std::string& wait) {
    for (std::size_t i = 0; i < fake.commands.size(); ++i) {
        const bool kill = IsKillCommand(fake.commands[i].c_str());
        // A kill fails the check as the first command or after anything but a wait; any other
        // command must be exactly the wait command. Two waits in a row are accepted, since a tool
        // that never ran is followed by no kill.
        if (kill ? i == 0 || fake.commands[i - 1] != wait : fake.commands[i] != wait) {
            return false;
        }
    }
    return true;
}

const std::string kPausePrefix =
    "usb-signal-relay: the usbPlugIn watcher pauses between tries (1 s, doubling to 60 s): ";
std::string WaitsAgain(int seconds) {
    return "usb-signal-relay: the usbPlugIn watcher waits normally again: its wait tool has "
           "worked for the last " +
           std::to_string(seconds) + " s";
}
const std::string kWaitsAgain = WaitsAgain(kLongWait / 1000);
const std::string kCannotSendPrefix = "usb-signal-relay: cannot send the usbPlugIn signal (44): ";
const std::string kSentAgain = "usb-signal-relay: the usbPlugIn signal (44) is sent again";

// The usbPlugIn watcher over scripted waits (and kill results): which pauses
// it takes, how many occurrences it relays, what it says on stderr.
TEST(Watcher, RelaysPausesAndReportsAsScripted) {
    const struct {
        const char* what;
        std::deque<Wait> waits;
        std::deque<int> killStatuses;
        std::vector<unsigned> pauses;
        std::size_t relayed;
        std::vector<std::string> errors;
    } cases[] = {
        {"every return of the tool is an occurrence", {Exited(0), Exited(0)}, {}, {}, 2, {}},
        {"error exits and other signals are occurrences",
         {Exited(1), Killed(SIGTERM), Exited(2), Exited(128), Killed(SIGSEGV) | WCOREFLAG},
         {},
         {},
         5,
         {}},
        {"a tool that never ran sends nothing and backs off until an occurrence",
         {-1, Exited(127), Exited(126), -1, Exited(0), Exited(127), Exited(127)},
         {},
         {1, 2, 4, 8, 1, 2},
         1,
         {kPausePrefix + "cannot start its shell: Resource temporarily unavailable", kWaitsAgain,
          kPausePrefix + "the shell could not run the wait tool (exit status 127)"}},
        {"the pause stops at one minute",
         std::deque<Wait>(9, Exited(127)),
         {},
         {1, 2, 4, 8, 16, 32, 60, 60, 60},
         0,
         {kPausePrefix + "the shell could not run the wait tool (exit status 127)"}},
        {"fast failures are relayed but paused; a long wait or exit 0 resets the pause",
         {Fast(Exited(1)), Fast(Killed(SIGKILL)), Fast(Exited(1)), Exited(1), Fast(Exited(2)),
          Fast(Exited(0)), Fast(Exited(0)), Fast(Exited(1))},
         {},
         {1, 2, 4, 1, 1},
         8,
         {kPausePrefix + "the wait tool failed with exit status 1 within 1 s", kWaitsAgain,
          kPausePrefix + "the wait tool failed with exit status 2 within 1 s", WaitsAgain(0),
          kPausePrefix + "the wait tool failed with exit status 1 within 1 s"}},
        {"an outage is reported once, and so is its end, with how long the tool worked",
         {-1, -1, -1, Wait(Exited(0), 12345)},
         {},
         {1, 2, 4},
         1,
         {kPausePrefix + "cannot start its shell: Resource temporarily unavailable",
          WaitsAgain(12)}},
        {"causes of one outage change, its report does not",
         {Exited(127), Exited(126), Fast(Exited(1)), Exited(3)},
         {},
         {1, 2, 4},
         2,
         {kPausePrefix + "the shell could not run the wait tool (exit status 127)", kWaitsAgain}},
        {"a tool killed at once",
         {Fast(Killed(SIGKILL)), Fast(Exited(1)), Fast(Exited(0))},
         {},
         {1, 2},
         3,
         {kPausePrefix + "the wait tool was killed by signal 9 within 1 s", WaitsAgain(0)}},
        {"a kill command that never ran is said once, and so is the next that runs",
         {Exited(0), Exited(0), Exited(0), Exited(0), Exited(0)},
         {Exited(127), Exited(127), Exited(0), -1, Exited(126)},
         {},
         5,
         {kCannotSendPrefix + "the shell could not run killall (exit status 127)", kSentAgain,
          kCannotSendPrefix + "cannot start its shell: Resource temporarily unavailable"}},
        {"killall that ran and found no PagoraApp is no failure",
         {Exited(0), Exited(0)},
         {Exited(1), Exited(1)},
         {},
         2,
         {}},
    };
    const std::string kill = "killall -44 PagoraApp";
    for (const auto& c : cases) {
        std::string errors;
        const std::string log = RunWatcher(kUsbPlugIn, c.waits, &errors, c.killStatuses);
        EXPECT_EQ(fake.pauses, c.pauses) << c.what;
        EXPECT_EQ(KillCommands(), std::vector<std::string>(c.relayed, kill)) << c.what;
        EXPECT_EQ(Lines(log), std::vector<std::string>(c.relayed, "UsbSignal usbPlugIn")) << c.what;
        EXPECT_EQ(Lines(errors), c.errors) << c.what;
        EXPECT_TRUE(WaitsAndKillsAlternate(kWaitPrefix + kUsbPlugIn)) << c.what;
    }
}

TEST(Watcher, InterruptsIgnoredAtStartAreOrdinaryEnds) {
    signal(SIGINT, SIG_IGN);
    // The classification follows the signal actions found by this call and not the current ones,
    // so it has to be repeated after each change. Only SIGINT is ignored so far, and SIGQUIT must
    // still interrupt.
    TakeOverInheritedSignals();
    EXPECT_EQ(ClassifyWaitStatus(Killed(SIGINT)), WaitResult::kOccurrence);
    EXPECT_EQ(ClassifyWaitStatus(Exited(128 + SIGINT)), WaitResult::kOccurrence);
    EXPECT_EQ(ClassifyWaitStatus(Exited(128 + SIGQUIT)), WaitResult::kInterrupted);
    signal(SIGQUIT, SIG_IGN);
    TakeOverInheritedSignals();
    // With both signals ignored, neither end stops the watcher, and both are relayed as
    // occurrences.
    const std::string log = RunWatcher(kUsbPlugIn, {Exited(128 + SIGQUIT), Killed(SIGINT)});
    EXPECT_EQ(KillCommands(), std::vector<std::string>(2, "killall -44 PagoraApp"));
    // Signal actions and what the relay remembers of them belong to the whole process, so both are
    // put back for the tests that follow.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    TakeOverInheritedSignals();
    EXPECT_EQ(ClassifyWaitStatus(Killed(SIGINT)), WaitResult::kInterrupted);
}

TEST(WatcherDeathTest, InterruptedWaitEndsTheRelayByThatSignal) {
    // This style runs the test program afresh for each death, instead of going on in a bare fork
    // of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int status;
        int signalNumber;
    } cases[] = {
        {Killed(SIGINT), SIGINT},
        {Killed(SIGQUIT), SIGQUIT},
        {Exited(128 + SIGINT), SIGINT},
    };
    // TakeOverInheritedSignals is not called after the signals are ignored, so they still count as
    // interrupts, unlike in the test before. The relay has to restore the default action first, as
    // an ignored signal would not end it. If the watcher went on instead, it would use up
    // Exited(0), RunWatcher would return, and EXPECT_EXIT would fail because the statement
    // finished.
    for (const auto& c : cases) {
        // Ignored as system() leaves them while other watchers wait.
        EXPECT_EXIT(
            {
                signal(SIGINT, SIG_IGN);
                signal(SIGQUIT, SIG_IGN);
                RunWatcher(kUsbPlugIn, {c.status, Exited(0)});
            },
            testing::KilledBySignal(c.signalNumber), "");
    }
}

}  // namespace
