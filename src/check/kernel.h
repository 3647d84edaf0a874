#ifndef KERNEL_H
#define KERNEL_H

// The check's rows of what the relay and the supervisor ask of the kernel
// and the C library.
#include "settings.h"

// waitid with WNOWAIT, and the parent-death signal.
bool CheckKernel();
// A thread of the relay's watchers' stack size runs a command by system().
bool CheckThread(const RelayUser* user);

#endif
