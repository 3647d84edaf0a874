# The device suite, run inside the emulated board by scripts/device-box:
# what only a device shows, an ARM kernel with BusyBox as its userland and
# the relay started at boot by its init script. One line per check, and a
# last line "N of M device checks hold"; the status is 0 when all hold.
# helpers.sh is put before it.
PATH=/sbin:/usr/sbin:/bin:/usr/bin
INIT=/etc/init.d/usb-signal-relay
LOG=/var/log/usb-signal-relay.log
EXAMPLES=/usr/lib/usb-signal-relay/examples
SIM=/tmp/usb-sim-0
held=0
total=0

check() {
    what=$1
    shift
    total=$((total + 1))
    if "$@"; then
        held=$((held + 1))
        echo "ok $total - $what"
    else
        echo "not ok $total - $what"
    fi
}

# How many lines of file $2 hold the text $1.
count() {
    grep -c -- "$1" "$2"
}

# The relay's pid: the pid file's relay= line (its first is the supervisor's).
relay_pid() {
    while read -r line; do
        case $line in relay=*) echo "${line#relay=}" && return 0 ;; esac
    done < /var/run/usb-signal-relay.pid
    return 1
}


events_relayed_once_with_their_lines() {
    within 30 armed || return 1
    usb-sim-event plug configure unconfigure unplug > /dev/null || return 1
    within 30 lines 4 /tmp/app.log || return 1
    sleep 1
    [ "$(wc -l < /tmp/app.log)" -eq 4 ] &&
        [ "$(count ' 41 usbConfigured' /tmp/app.log)" -eq 1 ] &&
        [ "$(count ' 42 usbUnconfigured' /tmp/app.log)" -eq 1 ] &&
        [ "$(count ' 43 usbPlugOut' /tmp/app.log)" -eq 1 ] &&
        [ "$(count ' 44 usbPlugIn' /tmp/app.log)" -eq 1 ] &&
        [ "$(count '^UsbSignal usb' "$LOG")" -eq 4 ]
}

burst_counted_exactly() {
    signals=$(wc -l < /tmp/app.log)
    logged=$(count "^UsbSignal usb" "$LOG")
    raisers=""
    for event in plug unplug configure unconfigure; do
        usb-sim-event -t 60 -n 10 "$event" > /dev/null &
        raisers="$raisers $!"
    done
    for raiser in $raisers; do
        wait "$raiser" || return 1
    done
    within 120 lines $((signals + 40)) /tmp/app.log || return 1
    sleep 1
    tail -n +$((signals + 1)) /tmp/app.log > /tmp/burst.log
    for line in ' 41 usbConfigured' ' 42 usbUnconfigured' ' 43 usbPlugOut' ' 44 usbPlugIn'; do
        [ "$(count "$line" /tmp/burst.log)" -eq 10 ] || return 1
    done
    [ "$(wc -l < /tmp/burst.log)" -eq 40 ] && [ "$(count "^UsbSignal usb" "$LOG")" -eq $((logged + 40)) ]
}

pending_usb_signals() {
    grep -q 'ShdPnd:.*00000f0000000000' "/proc/$1/status"
}

receiver_stopped_during_a_session_ends_right() {
    "$EXAMPLES/with-usb-signals-blocked" "$EXAMPLES/PagoraApp" > /tmp/receiver.log &
    receiver=$!
    sleep 1
    kill -STOP "$receiver"
    usb-sim-event plug configure unconfigure unplug > /dev/null
    within 30 pending_usb_signals "$receiver" || return 1
    kill -CONT "$receiver"
    within 30 lines 4 /tmp/receiver.log || return 1
    last=$(tail -n 1 /tmp/receiver.log)
    kill -TERM "$receiver"
    wait "$receiver"
    [ "$last" = "44 usbPlugIn plugged=no configured=no" ]
}

# An application that has not set up its signals yet: a script named PagoraApp.
early_event() {
    printf '#!/bin/sh\nsleep 100\n' > /tmp/early/PagoraApp
    chmod +x /tmp/early/PagoraApp
    $1 /tmp/early/PagoraApp &
    app=$!
    sleep 1
    usb-sim-event plug > /dev/null
    sleep 1
}

blocked_application_survives_an_early_event() {
    mkdir -p /tmp/early
    early_event "$EXAMPLES/with-usb-signals-blocked"
    kill -0 "$app" && grep -q 'ShdPnd:.*0000080000000000' "/proc/$app/status"
    survived=$?
    kill -KILL "$app"
    wait "$app" 2>/dev/null
    return $survived
}

unblocked_application_is_ended_by_an_early_event() {
    early_event ""
    wait "$app"
    [ $? -eq $((128 + 44)) ]
}

# Bounds, not measures: a loaded machine gives the board little time.
relay_killed_is_respawned_without_its_old_waiters() {
    old=$(relay_pid) || return 1
    kill -KILL "$old"
    within 30 new_relay "$old" || { echo "# no new relay within 30 s"; return 1; }
    within 30 armed || { echo "# the new relay's waiters not armed within 30 s"; return 1; }
    [ "$(waiters)" -eq 4 ] || { echo "# $(waiters) waiters"; ps | grep '[v]orp-wait-event'; return 1; }
}

new_relay() {
    pid=$(relay_pid) && [ "$pid" != "$1" ] && kill -0 "$pid" 2>/dev/null
}

# The pid file's first line is the supervisor, as tools expect: kill -HUP
# of it opens a log moved away anew at once and restarts nothing; kill of
# it stops the service as stop does. The log is put back, the relay
# started again.
pid_files_pid_takes_the_signals() {
    relay=$(relay_pid) || return 1
    mv "$LOG" "$LOG.moved"
    kill -HUP "$(head -n 1 /var/run/usb-signal-relay.pid)" || return 1
    within 30 test -e "$LOG" || { echo "# no log made anew"; return 1; }
    signals=$(wc -l < /tmp/app.log)
    usb-sim-event plug > /dev/null || return 1
    within 30 lines $((signals + 1)) /tmp/app.log || return 1
    within 30 grep -q '^UsbSignal usbPlugIn$' "$LOG" || { echo "# the line not in the new log"; return 1; }
    [ "$(relay_pid)" = "$relay" ] || { echo "# the relay was restarted"; return 1; }
    kill "$(head -n 1 /var/run/usb-signal-relay.pid)" || return 1
    within 30 nothing_of_ours || { echo "# still running after kill"; return 1; }
    "$INIT" status > /dev/null
    [ $? -eq 3 ] || { echo "# status not 3"; return 1; }
    cat "$LOG" >> "$LOG.moved" && mv "$LOG.moved" "$LOG" && "$INIT" start > /dev/null &&
        within 30 armed
}

# Zombies aside: init reaps the orphans it inherits once a second.
nothing_of_ours() {
    ! ps -o stat,args | grep -v '^Z' | grep -q -e '[u]sb-signal-' -e '[v]orp-wait-event'
}

stop_leaves_nothing() {
    "$INIT" stop > /dev/null && nothing_of_ours
}

# A relay started by hand for $2 seconds, its wait tool a script doing $1,
# or none for "none": the stand-in in /usr/bin is not on its PATH.
relay_by_hand() {
    mkdir -p /tmp/tools
    rm -f /tmp/tools/vorp-wait-event
    if [ "$1" != none ]; then
        printf '#!/bin/sh\n%s\n' "$1" > /tmp/tools/vorp-wait-event
        chmod +x /tmp/tools/vorp-wait-event
    fi
    PATH=/tmp/tools:/bin:/sbin /usr/sbin/usb-signal-relay > /tmp/hand.log 2> /tmp/hand.err &
    hand=$!
    sleep "$2"
}

# Tries of a tool that fails at once come at 0, 1, 3, 7, 15 ... s: how many
# each event can have had within $1 seconds.
tries_within() {
    tries=1 at=1
    while [ "$at" -le "$1" ]; do
        tries=$((tries + 1))
        at=$((at * 2 + 1))
    done
    echo "$tries"
}

each_event_paused() {
    [ "$(count 'pauses between tries' /tmp/hand.err 2>/dev/null)" -ge 4 ] 2>/dev/null
}

# Judged by the time the board saw pass, not by a fixed sleep: on a loaded
# machine the relay may not have tried each event within it.
failing_tool_is_paced_and_sigterm_stops_the_relay() {
    began=$(uptime_seconds)
    relay_by_hand "exit 1" 0
    within 60 each_event_paused
    sleep 2
    kill -TERM "$hand"
    wait "$hand"
    status=$?
    seconds=$(($(uptime_seconds) - began + 1))
    lines=$(wc -l < /tmp/hand.log)
    pauses=$(count 'pauses between tries' /tmp/hand.err)
    most=$((4 * $(tries_within "$seconds")))
    # A try that took 1 s or more (a slow board) starts the pauses again,
    # with a line of its own: then at most a try a second.
    [ "$pauses" -gt 4 ] && most=$((4 * (seconds + 1)))
    [ "$status" -eq $((128 + 15)) ] && [ "$lines" -ge 4 ] && [ "$lines" -le "$most" ] &&
        [ "$pauses" -ge 4 ] && return 0
    echo "# status $status, $lines lines in $seconds s (at most $most), $pauses pause lines"
    return 1
}

# One supervisor, one relay, its four waiters, and one event relayed once.
one_relay_relaying() {
    within 30 armed || { echo "# not armed: $(ps -o pid,pgid,args | grep -e usb -e vorp)"; return 1; }
    [ "$(supervisors | wc -l)" -eq 1 ] && [ "$(processes_of /usr/sbin/usb-signal-relay | wc -l)" -eq 1 ] &&
        [ "$(waiters)" -eq 4 ] || { echo "# $(ps -o pid,pgid,args | grep -e usb -e vorp)"; return 1; }
    before=$(wc -l < /tmp/app.log)
    usb-sim-event plug > /dev/null || return 1
    within 30 lines $((before + 1)) /tmp/app.log || { echo "# the event not relayed"; return 1; }
    sleep 1
    [ "$(wc -l < /tmp/app.log)" -eq $((before + 1)) ] || { echo "# relayed twice"; return 1; }
}

# Runs the init script's action $1 and steps the clock to $3 after $2 s.
step_during() {
    "$INIT" "$1" > /tmp/action.out 2>&1 &
    action=$!
    sleep "$2"
    date -s "$3" > /dev/null
    wait "$action" || { echo "# $1: $(cat /tmp/action.out)"; return 1; }
}

# As NTP or rdate at boot on a device without a battery-backed clock: years
# forward, then back, before and while each action runs.
clock_steps_change_nothing() {
    for moment in 0 0.05 0.2; do
        date -s "2036-06-01 12:00:00" > /dev/null
        step_during start "$moment" "2019-01-01 00:00:00" && one_relay_relaying || return 1
        step_during restart "$moment" "2036-06-01 12:00:00" && one_relay_relaying || return 1
        step_during stop "$moment" "2021-03-01 08:00:00" && within 30 nothing_of_ours || return 1
    done
}

# A relay that dies young is started again after a pause that runs on the
# clock since boot: the wall clock stepped back by years during the pause
# does not hold the next start back.
respawn_pause_outlasts_a_clock_step() {
    # In a directory of root's alone, as the supervisor's files must be.
    mkdir -p -m 0755 /tmp/young
    printf '#!/bin/sh\nexit 1\n' > /tmp/young/dies-young
    chmod 0755 /tmp/young/dies-young
    young="DAEMON=/tmp/young/dies-young PIDFILE=/tmp/young/young.pid LOGFILE=/tmp/young/young.log"
    date -s "2036-06-01 12:00:00" > /dev/null
    # shellcheck disable=SC2086 # the settings are words
    /usr/sbin/usb-signal-supervise start $young > /dev/null || return 1
    within 60 grep -q 'restarting in 4 s' /tmp/young/young.log || { echo "# no 4 s pause"; return 1; }
    date -s "2019-01-01 00:00:00" > /dev/null
    within 30 grep -q 'restarting in 8 s' /tmp/young/young.log
    restarted=$?
    # shellcheck disable=SC2086
    /usr/sbin/usb-signal-supervise stop $young > /dev/null
    [ "$restarted" -eq 0 ] || { echo "# $(cat /tmp/young/young.log)"; return 1; }
}

# The supervisor's dated lines carry the wall clock's date: a C library's
# time() that asks the kernel for what it lacks would give them 1969.
dated_lines_carry_the_wall_clock() {
    date -s "2033-03-03 12:00:00" > /dev/null
    "$INIT" start > /dev/null || return 1
    within 30 grep -q '^2033-03-0[34] [0-9:]* usb-signal-relay: ' "$LOG"
    dated=$?
    "$INIT" stop > /dev/null
    [ "$dated" -eq 0 ] && return 0
    echo "# the log's last dated lines: $(grep -v '^UsbSignal' "$LOG" | tail -n 3 | tr '\n' ';')"
    return 1
}

# The settings' bounds hold with the device's 32-bit numbers: a size that
# wraps to a small one is refused, not taken.
settings_past_their_bounds_are_refused() {
    for size in 4294967300 5000000000 1073741825; do
        /usr/sbin/usb-signal-supervise start "LOG_MAX_SIZE=$size" PIDFILE=/tmp/big.pid \
            LOGFILE=/tmp/big.log > /dev/null 2>&1
        refused=$?
        /usr/sbin/usb-signal-supervise stop PIDFILE=/tmp/big.pid > /dev/null 2>&1
        [ "$refused" -eq 6 ] || { echo "# LOG_MAX_SIZE=$size: status $refused"; return 1; }
    done
}

logged() {
    logread | grep -q -- "$1"
}

probe_logged() {
    echo probe | logger -t usb-signal-probe
    logged 'usb-signal-probe: probe$'
}

end_syslogd() {
    processes_of syslogd | while read -r pid _; do kill "$pid"; done
}

# LOGFILE=syslog: an event's line goes, one message, through the device's
# logger (BusyBox's, a link to it) to syslogd's ring buffer. Where the
# board's own logger reaches no syslogd (today's BusyBox on Linux 2.6.18:
# its C library asks for socket flags that kernel lacks), it says so.
event_line_reaches_logread() {
    syslogd -C64 || return 1
    if ! within 10 probe_logged; then
        echo "# not tried: this board's own logger reaches no syslogd"
        end_syslogd
        return 0
    fi
    /usr/sbin/usb-signal-supervise start LOGFILE=syslog > /dev/null &&
        within 30 armed && usb-sim-event plug > /dev/null &&
        within 30 logged 'usb-signal-relay: UsbSignal usbPlugIn$'
    reached=$?
    /usr/sbin/usb-signal-supervise stop > /dev/null
    [ "$reached" -eq 0 ] || echo "# logread's last lines: $(logread | tail -n 3 | tr '\n' ';')"
    end_syslogd
    [ "$reached" -eq 0 ] && within 30 nothing_of_ours
}

# Makes init read its inittab again, with or without the relay's respawn
# line. BusyBox init reads it on SIGHUP, once its wait for a child returns:
# an orphan that ends, as on a device something always does, makes it so.
inittab_respawns() {
    sed -i '/usb-signal-relay/d' /etc/inittab
    [ -z "$1" ] || echo "::respawn:/etc/init.d/usb-signal-relay $1" >> /etc/inittab
    kill -HUP 1
    (sleep 0.2 &)
}

new_supervisor() {
    supervisor=$(supervisors) && [ -n "$supervisor" ] && [ "$supervisor" != "$1" ]
}

# The foreground supervisor as init's respawn runs it: killed, it takes its
# relay along, and init starts the next.
respawned_by_init_when_killed() {
    inittab_respawns run
    within 30 new_supervisor "" || { echo "# init started no supervisor"; return 1; }
    one_relay_relaying || return 1
    old=$(supervisors)
    kill -KILL "$old"
    within 30 new_supervisor "$old" || { echo "# no new supervisor"; return 1; }
    one_relay_relaying || return 1
    inittab_respawns ""
    "$INIT" stop > /dev/null && within 30 nothing_of_ours
}

# Each watcher says once that its tool could not run: waited for, not slept
# for, since a loaded board may take seconds to start four shells.
each_tool_not_run() {
    [ "$(count 'exit status 127' /tmp/hand.err 2>/dev/null)" -ge 4 ] 2>/dev/null
}

missing_tool_sends_nothing() {
    relay_by_hand none 0
    within 60 each_tool_not_run || { echo "# $(cat /tmp/hand.err)"; return 1; }
    sleep 2 # their next tries, which must send nothing either
    kill -TERM "$hand"
    wait "$hand"
    [ ! -s /tmp/hand.log ] && [ "$(count 'exit status 127' /tmp/hand.err)" -eq 4 ]
}

PagoraApp > /tmp/app.log &
within 30 test -e "$SIM/PagoraApp.pid"
check "the relay started at boot relays each event once, with its line" \
    events_relayed_once_with_their_lines
check "a burst of 10 of each event is counted exactly" burst_counted_exactly
check "the example receiver, stopped while a session is raised, ends in the right state" \
    receiver_stopped_during_a_session_ends_right
check "an application started with 41 to 44 blocked survives an early event" \
    blocked_application_survives_an_early_event
check "an application that does not block them is ended by it" \
    unblocked_application_is_ended_by_an_early_event
check "a relay killed is respawned without its old waiters" \
    relay_killed_is_respawned_without_its_old_waiters
check "kill -HUP of the pid file's first line reopens the log, and its kill stops the service" \
    pid_files_pid_takes_the_signals
check "the init script's stop leaves nothing" stop_leaves_nothing
check "a wait tool failing at once is paced, and SIGTERM stops the relay" \
    failing_tool_is_paced_and_sigterm_stops_the_relay
check "a missing wait tool sends nothing" missing_tool_sends_nothing
check "the wall clock stepped by years, before and during start, restart and stop, changes nothing" \
    clock_steps_change_nothing
check "the wall clock stepped back by years during a respawn pause does not delay the respawn" \
    respawn_pause_outlasts_a_clock_step
check "the supervisor's dated lines carry the wall clock's date" dated_lines_carry_the_wall_clock
check "a setting past its bound is refused with 32-bit numbers" \
    settings_past_their_bounds_are_refused
check "with LOGFILE=syslog an event's line reaches logread" event_line_reaches_logread
check "under init's respawn, a supervisor killed takes its relay along and comes back" \
    respawned_by_init_when_killed
echo "$held of $total device checks hold"
[ "$held" -eq "$total" ]
