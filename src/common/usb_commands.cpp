/*
 * Builds the shell commands that wait for a USB event and signal the application, and maps event
 * names to signal numbers. A watcher formats its wait command once, then looks up the signal and
 * formats a kill command per occurrence. The publisher is fixed at build time, so the compiler
 * checks its spelling and length.
 */
#include "usb_commands.h"

#include <cstdio>
#include <cstring>

#ifndef USB_SIGNAL_PUBLISHER
#error "USB_SIGNAL_PUBLISHER must name the hardware-abstraction service's publisher"
#endif

const char kUsbConfigured[] = "usbConfigured";
const char kUsbUnconfigured[] = "usbUnconfigured";
const char kUsbPlugOut[] = "usbPlugOut";
const char kUsbPlugIn[] = "usbPlugIn";

const UsbSignalEntry kUsbSignalTable[4] = {
    {kUsbConfigured, 41},
    {kUsbUnconfigured, 42},
    {kUsbPlugOut, 43},
    {kUsbPlugIn, 44},
};

namespace {

constexpr char kWaitTool[] = "vorp-wait-event -s 0 ";
constexpr char kPublisher[] = USB_SIGNAL_PUBLISHER;

// A leading '-' could be read as an option, and an empty name would move the event into the
// publisher's place.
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

}  // namespace

void FormatWaitCommand(char (&command)[kWaitCommandSize], const char* eventName) {
    // The two spaces are the 2 in the length check: 21 + publisher + 2 + 15 must stay below 128,
    // so a publisher has at most 89 characters.
    snprintf(command, sizeof command, "%s%s  %s", kWaitTool, kPublisher, eventName);
}

void FormatKillCommand(char (&command)[kKillCommandSize], int signalNumber, const char* name) {
    snprintf(command, sizeof command, "killall -%d %s", signalNumber, name);
}

int UsbSignalNumber(const char* eventName) {
    // Compares text, not addresses, so a copy of the name matches too.
    for (const UsbSignalEntry& entry : kUsbSignalTable) {
        if (strcmp(entry.eventName, eventName) == 0) {
            return entry.signalNumber;
        }
    }
    return 0;
}
