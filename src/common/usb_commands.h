#ifndef USB_COMMANDS_H
#define USB_COMMANDS_H

#include <cstddef>

// The USB events of the hardware-abstraction service, in watcher start-up
// order. Each constant is at once a watcher's argument, the last word of its
// wait command, the key of the signal table and the text of the log line.
extern const char kUsbConfigured[];
extern const char kUsbUnconfigured[];
extern const char kUsbPlugOut[];
extern const char kUsbPlugIn[];

struct UsbSignalEntry {
    const char* eventName;
    int signalNumber;
};
extern const UsbSignalEntry kUsbSignalTable[4];

// The commands the relay runs through /bin/sh, written only here: the
// supervisor's self-check runs the very same texts.
constexpr std::size_t kWaitCommandSize = 128;
constexpr std::size_t kKillCommandSize = 64;
void FormatWaitCommand(char (&command)[kWaitCommandSize], const char* eventName);
// "killall -N NAME"; NAME is PagoraApp but for the self-check.
void FormatKillCommand(char (&command)[kKillCommandSize], int signalNumber, const char* name);
// The event's signal, or 0 for a name that is not in the table.
int UsbSignalNumber(const char* eventName);

constexpr char kApplicationName[] = "PagoraApp";

#endif
