#ifndef COMMANDS_H
#define COMMANDS_H

// The check's rows of commands, each run as the relay runs its own: sh -c
// as the relay's user, the wait commands' exact texts, killall by name.
#include <sys/types.h>

#include "settings.h"

bool CheckShell(const RelayUser* user);
// supervisor: the pid of a supervisor that runs for the settings' pid
// file, whose relay the check must not disturb, or 0.
bool CheckWaitTool(const RelayUser* user, pid_t supervisor);
bool CheckKillall(const RelayUser* user);

#endif
