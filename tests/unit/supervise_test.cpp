#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "log_file.h"
#include "pid_file.h"
#include "respawn.h"
#include "setting_cases.h"
#include "supervise_settings.h"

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
        }
    }
}

TEST(Settings, GoodWordsSetWhatTheyName) {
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
    EXPECT_STREQ(SettingRule("LOG_MAX_SIZE=1M"), "a whole number of bytes from 1 to 1073741824");
}

// (LOGFILE, PIDFILE) -> what the settings' check says: the log's two names
// and the run files' three are compared by directory and last component.
TEST(Settings, TheLogsNamesMustNotBeRunFiles) {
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
        {"/r/relay.pid", "/s/relay.pid", nullptr},
        {"/r/relay.pid.log", "/r/relay.pid", nullptr},
        {"/r/relay.log.2", "/r/relay.log", nullptr},
        {"/r/relay.lock", "/r/relay", nullptr},
    };
    for (const auto& entry : cases) {
        Settings settings = DefaultSettings();
        settings.logFile = entry.log;
        settings.pidFile = entry.pid;
        const char* conflict = SettingsConflict(settings);
        EXPECT_STREQ(conflict, entry.conflict) << entry.log << " " << entry.pid;
    }
}

// (pause before, how long the relay ran in ms) -> pause after, in seconds.
TEST(Respawn, PausesDoubleWhileRelaysDieYoungAndResetAfterAHealthyRun) {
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
    for (const int error : {ENOENT, ENOEXEC, EACCES, 0}) {
        EXPECT_FALSE(IsPassingFailure(error)) << error;
    }
}

TEST(Respawn, EndsAreDescribedByStatusOrSignal) {
    char text[kEndTextSize] = {};
    DescribeEnd(text, W_EXITCODE(1, 0));
    EXPECT_STREQ(text, "exited with status 1");
    DescribeEnd(text, W_EXITCODE(0, SIGKILL));
    EXPECT_STREQ(text, "ended by signal 9 (Killed)");
}

TEST(PidFile, StatesRoundTripAndGarbageIsRefused) {
    const PidFileState states[] = {
        {1234, 0, 10, false}, {0, 7, 1, false}, {99, 3, 3600, true}, {0, 0, 10, true}};
    for (const PidFileState& state : states) {
        char text[kPidFileSize] = {};
        const std::size_t length = FormatPidFile(text, state);
        ASSERT_EQ(length, std::string(text).size());
        PidFileState read{-1, 99, 99, false};
        ASSERT_TRUE(ParsePidFile(text, &read)) << text;
        EXPECT_EQ(read.relay, state.relay) << text;
        EXPECT_EQ(read.restarts, state.restarts) << text;
        EXPECT_EQ(read.stopTimeout, state.stopTimeout) << text;
        EXPECT_EQ(read.stopping, state.stopping) << text;
    }
    char text[kPidFileSize] = {};
    FormatPidFile(text, {4321, 2, 10, false});
    // The relay's pid first, as tools expect.
    EXPECT_STREQ(text, "4321\nrestarts 2\nstop-timeout 10\n");
    for (const char* garbage :
         {"", "\n", "abc\nrestarts 1\n", "-5\nrestarts 1\n", "12\nrestarts x\n",
          "12 13\nrestarts 1\n", "12\n", "12\nrestarts 1\nstop-timeout x\n"}) {
        PidFileState read{};
        EXPECT_FALSE(ParsePidFile(garbage, &read)) << garbage;
    }
}

// A file an older supervisor wrote says no STOP_TIMEOUT: a stop then waits
// by its own.
TEST(PidFile, AnOlderFileSaysNoStopTimeout) {
    PidFileState read{-1, 99, 99, false};
    ASSERT_TRUE(ParsePidFile("77\nrestarts 4\nstopping\n", &read));
    EXPECT_EQ(read.relay, 77);
    EXPECT_EQ(read.stopTimeout, 0UL);
    EXPECT_TRUE(read.stopping);
}

// The running supervisor renames each new pid file over the old one: a
// start that looks at the name just then finds the old file with no name
// left, which is no hard link.
TEST(PidFile, OneReplacedAsItIsLookedAtMayStillBeWritten) {
    char made[] = "/tmp/pid-file.XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string path = std::string(made) + "/relay.pid";
    std::atomic<bool> looked{false};
    std::atomic<unsigned> written{0};
    std::thread supervisor([&path, &looked, &written] {
        PidFile file{path.c_str(), -1};
        for (unsigned restarts = 0; !looked; ++restarts) {
            written += WritePidFile(file, {1234, restarts, 10, false}) ? 1 : 0;
        }
        close(file.fd);
    });
    int refused = 0;
    for (int look = 0; look < 20000; ++look) {
        Refusal refusal{};
        refused += MayWritePidFile(path.c_str(), &refusal) ? 0 : 1;
    }
    looked = true;
    supervisor.join();
    EXPECT_GT(written, 0U);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(system(("rm -rf " + std::string(made)).c_str()), 0);
}

TEST(Log, LostLinesCountALineCutShort) {
    EXPECT_EQ(CountLines("", 0), 0U);
    EXPECT_EQ(CountLines("a\n", 2), 1U);
    EXPECT_EQ(CountLines("a\nb\n", 4), 2U);
    EXPECT_EQ(CountLines("a\nbc", 4), 2U);
}

}  // namespace
