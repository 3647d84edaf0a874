// The floor of the design for one event: run the wait command, log, run the
// kill command, through system(), and nothing else. Single-threaded.
// With "direct", a candidate that is not shipped: the same commands started
// without a shell, as system() starts its shell (posix_spawn), so that the
// shell's cost per event shows.
//
//   usb-relay-floor EVENT SIGNAL [direct]
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usb_commands.h"

namespace {

// Words split at blanks, in place; the list ends with nullptr.
void SplitWords(char* text, char** words, int size) {
    int count = 0;
    for (char* word = strtok(text, " "); word != nullptr && count < size - 1;
         word = strtok(nullptr, " ")) {
        words[count++] = word;
    }
}

int RunDirect(char** argv) {
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool direct = argc == 4 && strcmp(argv[3], "direct") == 0;
    if (argc != 3 && !direct) {
        fprintf(stderr, "usage: usb-relay-floor EVENT SIGNAL [direct]\n");
        return 2;
    }
    char wait[kWaitCommandSize] = {};
    char kill[kKillCommandSize] = {};
    FormatWaitCommand(wait, argv[1]);
    FormatKillCommand(kill, atoi(argv[2]), kApplicationName);
    // The same commands as words, for the candidate without a shell.
    char waitWords[kWaitCommandSize] = {};
    char killWords[kKillCommandSize] = {};
    char* waitArgs[6] = {};
    char* killArgs[4] = {};
    SplitWords(strcpy(waitWords, wait), waitArgs, 6);
    SplitWords(strcpy(killWords, kill), killArgs, 4);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (;;) {
        if ((direct ? RunDirect(waitArgs) : system(wait)) != -1) {
            printf("UsbSignal %s\n", argv[1]);
            if (direct) {
                RunDirect(killArgs);
            } else {
                system(kill);
            }
        }
    }
}
