// Raises USB events on the simulated device, as the hardware-abstraction
// service would publish them. Each occurrence goes to the armed waiter of its
// event; the command waits for one to be armed, so back-to-back occurrences
// are neither lost nor merged. With --drop it plays a platform that keeps
// nothing: an occurrence that finds no armed waiter is dropped and counted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_common.h"

namespace {

// A word a user may type, and the event name that goes into the socket path and the messages.
// EventFor accepts either.
struct EventName {
    const char* alias;
    const char* event;
};

// Parsing, help and status all walk this table, in this order. The aliases are also spelled out in
// the prompt's greeting and in main's unknown event message, so a new row means changing those
// texts as well.
constexpr EventName kEvents[] = {
    {"plug", "usbPlugIn"},
    {"configure", "usbConfigured"},
    {"unconfigure", "usbUnconfigured"},
    {"unplug", "usbPlugOut"},
};

void PrintHelp(FILE* out) {
    fprintf(out,
            "usage: usb-sim-event [options] EVENT...\n"
            "       usb-sim-event --status\n"
            "       usb-sim-event [--interactive]\n"
            "\n"
            "Raises each EVENT in turn on the simulated device, and says \"raised EVENT\"\n"
            "once its waiter has taken it. Without EVENT, on a\n"
            "terminal, reads events from a prompt. EVENT is one of:\n");
    for (const EventName& name : kEvents) {
        fprintf(out, "  %-12s or %s\n", name.alias, name.event);
    }
    // The defaults 1 and 5 are written out here and set again as initial values in main; change
    // both together. Only the publisher is filled in from its definition.
    fprintf(out,
            "\n"
            "options:\n"
            "  -n, --count N        raise each EVENT N times, N >= 1 (default 1)\n"
            "  -t, --timeout SECS   how long to wait for a waiter to be armed (default 5)\n"
            "  -p, --publisher ID   publisher identifier (default %s)\n"
            "  -d, --drop           drop (and count) an EVENT whose waiter is not armed at\n"
            "                       once, as a platform that keeps no event may\n"
            "  -s, --status         show which events have an armed waiter, and drops\n"
            "  -i, --interactive    read events from standard input, a line at a time\n"
            "  -h, --help           show this help\n"
            "\n"
            "State lives in $USB_SIM_DIR (default /tmp/usb-sim-<uid>).\n",
            SIM_PUBLISHER);
}

// The match is exact, case included. The result points into kEvents, which lives as long as the
// program, so main can keep the pointers in its list.
const char* EventFor(const std::string& name) {
    for (const EventName& known : kEvents) {
        if (name == known.alias || name == known.event) {
            return known.event;
        }
    }
    return nullptr;
}

// Returns 2 so that main can return the call itself; 1 is kept for events that were not delivered.
int UsageError(const std::string& message) {
    fprintf(stderr, "usb-sim-event: %s\n(try usb-sim-event --help)\n", message.c_str());
    return 2;
}

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = strtod(text, &end);
    // The whole text must be a number: "5s" leaves end at the 's' and fails. Empty text needs its
    // own test, because strtod then leaves end at the terminating zero, as after a full match. A
    // NaN fails the last comparison.
    return *text != '\0' && *end == '\0' && *value >= 0;
}

// With drop there is a single attempt and timeoutSeconds is not used. Results go to stdout,
// flushed one by one so that a reader on a pipe sees each event as it happens; the timeout message
// goes to stderr.
bool Raise(const std::string& publisher, const char* event, double timeoutSeconds, bool drop) {
    if (drop) {
        const bool delivered = sim::OfferEvent(publisher, event);
        printf("%s %s\n", delivered ? "raised" : "dropped", event);
        fflush(stdout);
        return delivered;
    }
    sim::Looks looks{};
    if (sim::RaiseEvent(publisher, event, timeoutSeconds, nullptr, sim::kRetryMicroseconds,
                        &looks)) {
        printf("raised %s\n", event);
        fflush(stdout);
        return true;
    }
    // lastError tells two cases apart: a failed connection prints its reason, such as ENOENT when
    // there is no socket file, while 0 after a look means that the connection was made but no 'A'
    // came back.
    fprintf(stderr,
            "usb-sim-event: no waiter armed for %s on %s within %g s "
            "(%ld look%s, at most %.3f s apart; the last: %s): "
            "is the relay running with USB_SIM_DIR=%s?\n",
            event, publisher.c_str(), timeoutSeconds, looks.count, looks.count == 1 ? "" : "s",
            looks.longestGapSeconds,
            looks.lastError != 0 ? strerror(looks.lastError) : "taken, not acknowledged",
            sim::RuntimeDir().c_str());
    return false;
}

int ShowStatus(const std::string& publisher) {
    for (const EventName& name : kEvents) {
        const long dropped = sim::DroppedCount(publisher, name.event);
        // The longest name, usbUnconfigured, has 15 characters, so a width of 16 keeps the second
        // column aligned.
        printf("%-16s %s", name.event, sim::IsArmed(publisher, name.event) ? "armed" : "no waiter");
        if (dropped > 0) {
            printf(", %ld dropped", dropped);
        }
        printf("\n");
    }
    // 0 whether or not any waiter is armed: the answer is in the text, not in the exit status.
    return 0;
}

void PrintPromptHelp() {
    printf("Words, one or more to a line:\n");
    for (const EventName& name : kEvents) {
        printf("  %-12s raise %s\n", name.alias, name.event);
    }
    printf(
        "  status       show which events have an armed waiter\n"
        "  help         show this\n"
        "  quit         leave (so does end of input)\n"
        "Event names such as usbPlugIn work too. The exit status is 1 if any word\n"
        "was not understood or any event found no waiter.\n");
}

// A prompt for driving the simulated device by hand. Returns 1 when any word
// was not understood or any event was not delivered.
int Interactive(const std::string& publisher, double timeoutSeconds, bool drop) {
    // Piped input gets neither greeting nor prompt, so the output then holds only the results.
    const bool prompt = isatty(STDIN_FILENO) != 0;
    if (prompt) {
        printf(
            "Simulated USB device. Events: plug, configure, unconfigure, unplug;\n"
            "also status, help, quit.\n");
    }
    int status = 0;
    for (std::string line;;) {
        if (prompt) {
            printf("usb> ");
            fflush(stdout);
        }
        if (!std::getline(std::cin, line)) {
            break;
        }
        // Words are handled left to right and a failure does not stop the rest: "plug bogus
        // unplug" raises the first, reports the second, still raises the third, and leaves status
        // at 1. A blank line does nothing.
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (word == "quit" || word == "exit") {
                // Leaves at once, skipping the rest of the line, but keeps a failure recorded
                // earlier.
                return status;
            }
            if (word == "help") {
                PrintPromptHelp();
            } else if (word == "status") {
                ShowStatus(publisher);
            } else if (const char* event = EventFor(word)) {
                if (!Raise(publisher, event, timeoutSeconds, drop)) {
                    status = 1;
                }
            } else {
                fprintf(stderr, "unknown word '%s': try help\n", word.c_str());
                status = 1;
            }
        }
    }
    // End of input leaves the cursor behind "usb> "; this puts the shell's own prompt on a fresh
    // line.
    if (prompt) {
        printf("\n");
    }
    return status;
}

}  // namespace

// Reads all arguments before raising anything, so a bad one at the end means that no event goes
// out. Options may stand before or after events, and a repeated value option keeps its last value.
// Then one mode runs: status comes before the prompt, and the prompt before the events listed.
// Help acts as soon as it is met.
int main(int argc, char** argv) {
    std::string publisher = SIM_PUBLISHER;
    double timeoutSeconds = 5;
    // A double because ParseNumber fills one; the check below admits whole numbers only.
    double count = 1;
    bool status = false;
    bool interactive = false;
    bool drop = false;
    std::vector<const char*> events;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option that comes last fails its own branch and falls through to the "missing
        // value" error.
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            PrintHelp(stdout);
            return 0;
        }
        if (arg == "-s" || arg == "--status") {
            status = true;
        } else if (arg == "-d" || arg == "--drop") {
            drop = true;
        } else if (arg == "-i" || arg == "--interactive") {
            interactive = true;
        } else if ((arg == "-t" || arg == "--timeout") && hasValue) {
            if (!ParseNumber(argv[++i], &timeoutSeconds)) {
                return UsageError("bad timeout: " + std::string(argv[i]));
            }
        } else if ((arg == "-n" || arg == "--count") && hasValue) {
            // "2.5" becomes 2 in the cast, differs and is refused; "0" fails the last test; "1e3"
            // is accepted as 1000.
            if (!ParseNumber(argv[++i], &count) || count != static_cast<long>(count) || count < 1) {
                return UsageError("bad count: " + std::string(argv[i]));
            }
        } else if ((arg == "-p" || arg == "--publisher") && hasValue) {
            publisher = argv[++i];
            // The publisher becomes part of a file name, so it is checked before any path is built
            // from it.
            if (!sim::IsPlainName(publisher)) {
                return UsageError("bad publisher: " + publisher);
            }
        } else if (const char* event = EventFor(arg)) {
            events.push_back(event);
        } else if (arg[0] == '-') {
            return UsageError("unknown option or missing value: " + arg);
        } else {
            // An empty argument ends up here too: its arg[0] is the terminating zero, not '-'.
            return UsageError("unknown event '" + arg +
                              "': use plug, unplug, configure or unconfigure");
        }
    }
    if (status) {
        return ShowStatus(publisher);
    }
    // With no events, a terminal gets the prompt. Other input is read only on request with -i, so
    // a script that forgot its events gets the error below instead of waiting on its input.
    if (interactive || (events.empty() && isatty(STDIN_FILENO) != 0)) {
        return Interactive(publisher, timeoutSeconds, drop);
    }
    if (events.empty()) {
        return UsageError("name at least one event");
    }
    // Without --drop, an event that found no waiter ends the run; with it,
    // the others are still offered.
    int result = 0;
    for (const char* event : events) {
        // Each event is repeated before the next one starts: -n 2 with plug and unplug raises
        // plug, plug, unplug, unplug.
        for (long n = 0; n < static_cast<long>(count); ++n) {
            if (!Raise(publisher, event, timeoutSeconds, drop)) {
                if (!drop) {
                    return 1;
                }
                result = 1;
            }
        }
    }
    // 0 when every event was taken, 1 when at least one was dropped.
    return result;
}
