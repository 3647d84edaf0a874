#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log_file.h"
#include "pid_file.h"
#include "respawn.h"
#include "setting_cases.h"
#include "settings.h"

namespace {

// Every value is checked as a word of the defaults file would give it: a
// bad one names its setting and is never taken.
TEST(Settings, EachWordIsTakenOnlyWhenItsValueIsGood) {
    for (const SettingCase& entry : kSettingCases) {
        Settings settings = DefaultSettings();
        EXPECT_EQ(TakeSetting(settings, entry.word), entry.error) << entry.word;
        if (entry.error != SettingError::kNone) {
            const Settings defaults = DefaultSettings();
            EXPECT_STREQ(settings.daemon, defaults.daemon) << entry.word;
            EXPECT_STREQ(settings.logFile, defaults.logFile) << entry.word;
            EXPECT_STREQ(settings.pidFile, defaults.pidFile) << entry.word;
            EXPECT_EQ(settings.logMaxSize, defaults.logMaxSize) << entry.word;
            EXPECT_EQ(settings.stopTimeout, defaults.stopTimeout) << entry.word;
            EXPECT_EQ(settings.respawn, defaults.respawn) << entry.word;
            EXPECT_STREQ(settings.logger, defaults.logger) << entry.word;
        }
    }
}

TEST(Settings, GoodWordsSetWhatTheyName) {
    // One Settings takes all the words, so a later word that disturbed an earlier value would show
    // below.
    Settings settings = DefaultSettings();
    for (const char* word : {"DAEMON=/a", "LOGFILE=/b", "PIDFILE=/c", "LOG_MAX_SIZE=1073741824",
                             "STOP_TIMEOUT=7", "RESPAWN=no"}) {
        ASSERT_EQ(TakeSetting(settings, word), SettingError::kNone) << word;
    }
    EXPECT_STREQ(settings.daemon, "/a");
    EXPECT_STREQ(settings.logFile, "/b");
    EXPECT_STREQ(settings.pidFile, "/c");
    EXPECT_EQ(settings.logMaxSize, 1073741824UL);
    EXPECT_EQ(settings.stopTimeout, 7U);
    EXPECT_FALSE(settings.respawn);
    // SettingRule is given the whole word, value included, and must find the rule by the name
    // before the equals sign.
    EXPECT_STREQ(SettingRule("LOG_MAX_SIZE=1M"), "a whole number of bytes from 1 to 1073741824");
}

// (LOGFILE, PIDFILE) -> what the settings' check says: the log's two names
// and the run files' three are compared by directory and last component.
// A relative name is under a directory of the test's own, in which alias
// is a link to run, which is not there yet (start would make it).
TEST(Settings, TheLogsNamesMustNotBeRunFiles) {
    char made[] = "/tmp/settings-names.XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string directory = made;
    ASSERT_EQ(symlink("run", (directory + "/alias").c_str()), 0);
    const struct {
        const char* log;
        const char* pid;
        const char* conflict;
    } cases[] = {
        {"/r/relay.pid", "/r/relay.pid", "LOGFILE must differ from PIDFILE"},
        {"/r//./relay.pid", "/r/relay.pid", "LOGFILE must differ from PIDFILE"},
        {"/r/relay.pid.locks", "/r/relay.pid", "LOGFILE must differ from PIDFILE.locks"},
        {"/r/relay.pid.new", "//r/relay.pid", "LOGFILE must differ from PIDFILE.new"},
        {"/r/relay.log", "/r/relay.log.1", "LOGFILE.1 must differ from PIDFILE"},
        {"/relay", "/relay.1", "LOGFILE.1 must differ from PIDFILE"},
        // The root directory is one, whatever its spelling.
        {"/tmp/../relay.pid", "/relay.pid", "LOGFILE must differ from PIDFILE"},
        {"alias/relay.pid.locks", "run/relay.pid", "LOGFILE must differ from PIDFILE.locks"},
        {"alias/relay", "run/relay.1", "LOGFILE.1 must differ from PIDFILE"},
        {"run/relay.pid", "alias/relay.pid", "LOGFILE must differ from PIDFILE"},
        {"run/../run/relay.pid.new", "run/relay.pid", "LOGFILE must differ from PIDFILE.new"},
        {"alias/../alias/relay.pid", "run/x/../relay.pid", "LOGFILE must differ from PIDFILE"},
        {"/r/relay.pid", "/s/relay.pid", nullptr},
        {"alias/relay.pid", "alias/run/relay.pid", nullptr},
        {"/r/relay.pid.log", "/r/relay.pid", nullptr},
        {"/r/relay.log.2", "/r/relay.log", nullptr},
        {"/r/relay.lock", "/r/relay", nullptr},
    };
    for (const auto& entry : cases) {
        const auto at = [&directory](const char* name) {
            return name[0] == '/' ? std::string(name) : directory + "/" + name;
        };
        const std::string log = at(entry.log);
        const std::string pid = at(entry.pid);
        Settings settings = DefaultSettings();
        settings.logFile = log.c_str();
        settings.pidFile = pid.c_str();
        char said[100] = {};
        const bool conflict = SettingsConflict(settings, said, sizeof said);
        EXPECT_EQ(conflict, entry.conflict != nullptr) << log << " " << pid;
        EXPECT_STREQ(said, entry.conflict != nullptr ? entry.conflict : "") << log << " " << pid;
    }
    EXPECT_EQ(access((directory + "/run").c_str(), F_OK), -1) << "the check made run";
    ASSERT_EQ(system(("rm -rf " + directory).c_str()), 0);
}

// (pause before, how long the relay ran in ms) -> pause after, in seconds.
TEST(Respawn, PausesDoubleWhileRelaysDieYoungAndResetAfterAHealthyRun) {
    // 9999 ms still counts as dying young and 10000 ms as healthy. A pause of 0 becomes 1, since
    // doubling it would stay at 0; 30 doubles to exactly 60, and 32 would give 64 but is held at
    // 60.
    const struct {
        unsigned pause;
        long long ran;
        unsigned next;
    } cases[] = {
        {0, 50, 1},  {1, 50, 2},     {2, 9999, 4},  {16, 0, 32},     {30, 0, 60}, {32, 0, 60},
        {60, 0, 60}, {60, 10000, 0}, {0, 10000, 0}, {4, 3600000, 0}, {0, -5, 1},  // a clock that
                                                                                  // went back: no
                                                                                  // healthy run
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(NextRespawnPause(entry.pause, entry.ran), entry.next)
            << entry.pause << " s, ran " << entry.ran << " ms";
    }
}

// A fork or pipe refused for a limit passes; a program that cannot run
// does not.
TEST(Respawn, OnlyLimitsAreTriedAgainAtTheFirstStart) {
    for (const int error : {EAGAIN, ENOMEM, EMFILE, ENFILE}) {
        EXPECT_TRUE(IsPassingFailure(error)) << error;
    }
    // 0 stands for no error and must not lead to another try either.
    for (const int error : {ENOENT, ENOEXEC, EACCES, 0}) {
        EXPECT_FALSE(IsPassingFailure(error)) << error;
    }
}

TEST(Respawn, EndsAreDescribedByStatusOrSignal) {
    char text[kEndTextSize] = {};
    // W_EXITCODE takes the exit status first and the signal second.
    DescribeEnd(text, W_EXITCODE(1, 0));
    EXPECT_STREQ(text, "exited with status 1");
    DescribeEnd(text, W_EXITCODE(0, SIGKILL));
    EXPECT_STREQ(text, "ended by signal 9 (Killed)");
}

TEST(PidFile, StatesRoundTripAndGarbageIsRefused) {
    const PidFileState states[] = {{5, 1234, 0, 10, false},
                                   {77, 0, 7, 1, false},
                                   {2147483647, 2147483647, 4294967295U, 3600, true},
                                   {1, 0, 0, 10, true}};
    for (const PidFileState& state : states) {
        char text[kPidFileSize] = {};
        const std::size_t length = FormatPidFile(text, state);
        ASSERT_EQ(length, std::string(text).size());
        PidFileState read{-1, -1, 99, 99, false};
        ASSERT_TRUE(ParsePidFile(text, &read)) << text;
        EXPECT_EQ(read.supervisor, state.supervisor) << text;
        EXPECT_EQ(read.relay, state.relay) << text;
        EXPECT_EQ(read.restarts, state.restarts) << text;
        EXPECT_EQ(read.stopTimeout, state.stopTimeout) << text;
        EXPECT_EQ(read.stopping, state.stopping) << text;
    }
    char text[kPidFileSize] = {};
    // The supervisor's pid alone on the first line, as tools expect; no
    // other word a number, for kill $(cat PIDFILE).
    FormatPidFile(text, {812, 4321, 2, 10, false});
    EXPECT_STREQ(text, "812\nrelay=4321\nrestarts=2\nstop-timeout=10\n");
    FormatPidFile(text, {812, 0, 3, 10, true});
    EXPECT_STREQ(text, "812\nrestarts=3\nstop-timeout=10\nstopping\n");
    for (const char* garbage :
         {"", "\n", "abc\nrestarts=1\nstop-timeout=1\n", "-5\nrestarts=1\nstop-timeout=1\n",
          "0\nrestarts=1\nstop-timeout=1\n", "2147483648\nrestarts=1\nstop-timeout=1\n",
          "12\nrestarts=x\nstop-timeout=1\n", "12 13\nrestarts=1\nstop-timeout=1\n", "12\n",
          "12\nrelay=0\nrestarts=1\nstop-timeout=1\n", "12\nrelay= 5\nrestarts=1\nstop-timeout=1\n",
          "12\nrestarts=1\nstop-timeout=x\n", "12\nrestarts=1\n"}) {
        PidFileState read{};
        EXPECT_FALSE(ParsePidFile(garbage, &read)) << garbage;
    }
}

// A file an older supervisor wrote (the relay's pid first, "restarts N")
// reads as nothing said, not as a supervisor's pid: a stop then waits by
// its own STOP_TIMEOUT, and finds the supervisor by its lock as before.
TEST(PidFile, AnOlderFileSaysNothing) {
    PidFileState read{};
    EXPECT_FALSE(ParsePidFile("77\nrestarts 4\nstop-timeout 10\nstopping\n", &read));
}

// The running supervisor renames each new pid file over the old one: a
// start that looks at the name just then finds a file with no name left,
// or two, and still may write it.
TEST(PidFile, OneReplacedAsItIsLookedAtMayStillBeWritten) {
    char made[] = "/tmp/pid-file.XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string path = std::string(made) + "/relay.pid";
    std::atomic<bool> looked{false};
    std::atomic<unsigned> written{0};
    std::thread supervisor([&path, &looked, &written] {
        PidFile file{path.c_str(), -1};
        for (unsigned restarts = 0; !looked; ++restarts) {
            written += WritePidFile(file, {1, 1234, restarts, 10, false}) ? 1 : 0;
        }
        close(file.fd);
    });
    int refused = 0;
    for (int look = 0; look < 20000; ++look) {
        Refusal refusal{};
        refused += MayReplace(path.c_str(), &refusal) ? 0 : 1;
    }
    looked = true;
    supervisor.join();
    EXPECT_GT(written, 0U);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(system(("rm -rf " + std::string(made)).c_str()), 0);
}

// The relay's two streams, fed in pieces, into a log of their own: each
// piece (stream, bytes; "" ends the stream) -> the log.
struct RelayPiece {
    bool output;  // standard output, else standard error
    std::string bytes;
};

std::string LogOf(const std::vector<RelayPiece>& pieces) {
    char made[] = "/tmp/relay-lines.XXXXXX";
    EXPECT_NE(mkdtemp(made), nullptr);
    const std::string path = std::string(made) + "/relay.log";
    LogFile log = MakeLogFile(path.c_str(), 1UL << 20);
    Refusal refusal{};
    EXPECT_TRUE(OpenLog(log, &refusal)) << RefusalText(refusal);
    RelayLines output = MakeRelayLines(true);
    RelayLines errors = MakeRelayLines(false);
    for (const RelayPiece& piece : pieces) {
        RelayLines& lines = piece.output ? output : errors;
        if (piece.bytes.empty()) {
            EndRelayOutput(log, lines);
        } else {
            WriteRelayOutput(log, lines, piece.bytes.data(), piece.bytes.size());
        }
    }
    close(log.fd);
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t got = 0; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
            text.append(chunk, got);
        }
        fclose(file);
    }
    EXPECT_EQ(system(("rm -rf " + std::string(made)).c_str()), 0);
    return text;
}

TEST(Log, EachStreamIsCutIntoWholeLinesMarkedByWhoseTheyAre) {
    static const char kOddBytes[] = "UsbSignal usbPlugIn\r\na\0b\x1b[2J\\x1b\x7f\xc3\xa9\t\n";
    const std::string x600(600, 'x');
    const std::string controls(200, '\x01');
    const struct {
        const char* name;
        std::vector<RelayPiece> pieces;
        std::string logged;
    } cases[] = {
        {"an event's line", {{true, "UsbSignal usbPlugIn\n"}}, "UsbSignal usbPlugIn\n"},
        {"an event's line in pieces",
         {{true, "Usb"}, {true, "Signal usbUnconfig"}, {true, "ured\nUsbSignal usbConfigured\n"}},
         "UsbSignal usbUnconfigured\nUsbSignal usbConfigured\n"},
        {"a tool's line in pieces, an event's between",
         {{false, "sh: "}, {true, "UsbSignal usbPlugOut\n"}, {false, "killall: not found\n"}},
         "UsbSignal usbPlugOut\nrelay: sh: killall: not found\n"},
        {"an event's text on standard error",
         {{false, "UsbSignal usbPlugIn\n"}},
         "relay: UsbSignal usbPlugIn\n"},
        {"what is no event's line",
         {{true, "UsbSignal usbPlugInX\nUsbSignal \nUsbSignal usbPlugIn \nUsbSignal\n\n"}},
         "relay: UsbSignal usbPlugInX\nrelay: UsbSignal \nrelay: UsbSignal usbPlugIn \n"
         "relay: UsbSignal\nrelay: \n"},
        {"a dated line like the supervisor's",
         {{true, "2026-12-16 08:00:00 usb-signal-relay: stopped\n"}},
         "relay: 2026-12-16 08:00:00 usb-signal-relay: stopped\n"},
        {"bytes but printable ASCII, and the backslash",
         {{true, std::string(kOddBytes, sizeof kOddBytes - 1)}},
         "relay: UsbSignal usbPlugIn\\x0d\nrelay: a\\x00b\\x1b[2J\\x5cx1b\\x7f\\xc3\\xa9\\x09\n"},
        {"a line past the bound, and the next",
         {{false, x600 + "\nnext\n"}},
         "relay: " + std::string(493, 'x') + " [line cut]\nrelay: next\n"},
        {"a line past the bound, in pieces and without end",
         {{false, x600}, {false, x600}, {false, "\nnext\n"}},
         "relay: " + std::string(493, 'x') + " [line cut]\nrelay: next\n"},
        // No escape is split by the cut: 7 + 123 * 4 bytes, and the mark.
        {"escapes past the bound",
         {{false, controls + "\n"}},
         [] {
             std::string line = "relay: ";
             for (int i = 0; i < 123; ++i) {
                 line += "\\x01";
             }
             return line + " [line cut]\n";
         }()},
        {"a line left without end as its stream closes",
         {{false, "sh: "}, {true, "UsbSignal usbPlugIn\n"}, {false, ""}, {true, ""}},
         "UsbSignal usbPlugIn\nrelay: sh: \n"},
    };
    for (const auto& entry : cases) {
        const std::string logged = LogOf(entry.pieces);
        EXPECT_EQ(logged, entry.logged) << entry.name;
        std::size_t start = 0;
        for (std::size_t end = 0; (end = logged.find('\n', start)) != std::string::npos;
             start = end + 1) {
            EXPECT_LE(end + 1 - start, kLongestLogLine) << entry.name;
        }
    }
}

}  // namespace
