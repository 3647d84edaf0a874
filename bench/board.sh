# The benchmark on the emulated board, run there by scripts/device-box for
# make bench: the relay, the floor of the design and a shell loop, one
# after another in one boot, in rotated rounds; then the launcher's cost
# and the relay's blind window. BusyBox sh; every program is ARM and the
# application shares the relay's C library. Its figures are lines that
# bench/bench.py reads:
#   sent ROUND CANDIDATE NS...   when each event of a round's burst went out
#   app ROUND CANDIDATE NS...    when PagoraApp held each of their signals
#   cpu ROUND CANDIDATE TICKS EVENTS      the tree's CPU over the burst
#   own ROUND CANDIDATE NS EVENTS         its own processes' CPU over it
#   memory ROUND CANDIDATE PSS USS PSS_TREE USS_TREE   (KiB)
#   idle CANDIDATE SECONDS TICKS WAKEUPS  its tree, in the last round
#   launcher start|stop MS...             wall time of the init script's action
#   launcher memory PSS USS PSS_TREE USS_TREE
#   launcher idle SECONDS TICKS WAKEUPS RELAY_TICKS RELAY_WAKEUPS
#   window rearm US...                    after each event, until its waiter is back
#   window pair GAP_MS TAKEN TRIALS
#   step wait START_NS EXIT_NS            the wait tool's CPU, started
#   step wait-shell START_NS EXIT_NS      directly, and through sh -c
#   step signal NS                        kill() to a receiver holding it
#   step killall N SPAWN_NS SYSTEM_NS     its CPU among N processes,
#                                         without and with sh -c
# The settings below may be set by lines put before this text.
# Lists of pids are split into words on purpose.
# shellcheck disable=SC2086,SC2046
: "${ROUNDS:=3}" "${EVENTS:=40}" "${IDLE:=20}" "${LAUNCHER_IDLE:=600}" "${TRIALS:=20}"
: "${STEP_TRIALS:=20}"
: "${GAPS:=0 20 30 35 40 45 50 55 60 70 80 100 150 200 400}"
PATH=/sbin:/usr/sbin:/bin:/usr/bin
BENCH=/usr/lib/usb-signal-relay/bench
INIT=/etc/init.d/usb-signal-relay
APP_LOG=/tmp/app.log
SIM=/tmp/usb-sim-0

# Each event's line says "armed", and how many were dropped once any was.
armed() {
    [ "$(usb-sim-event --status | grep -c -e ' armed$' -e ' armed,')" -eq 4 ]
}

await() {
    until "$@"; do
        sleep 0.1
    done
}

# "pid ppid pgid" of every process; the command names, which may hold
# blanks, left out.
processes() {
    sed 's/ (.*) / x /' /proc/[0-9]*/stat 2>/dev/null | awk '{ print $1, $4, $5 }'
}

processes_now() {
    set -- /proc/[0-9]*
    echo "$#"
}

# The processes given and all they started.
tree() {
    processes | awk -v roots="$*" '
        BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) keep[r[i]] = 1 }
        { parent[$1] = $2 }
        END {
            do {
                grown = 0
                for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grown = 1 }
            } while (grown)
            for (p in keep) if (p in parent) print p
        }'
}

# Ticks of CPU of the processes and of the children they reaped.
ticks() {
    for pid in "$@"; do
        cat "/proc/$pid/stat"
    done 2> /dev/null | sed 's/ (.*) / x /' | awk '{ t += $14 + $15 + $16 + $17 } END { print t + 0 }'
}

wakeups() {
    for pid in "$@"; do
        cat "/proc/$pid"/task/*/status
    done 2> /dev/null | awk '/ctxt_switches/ { w += $2 } END { print w + 0 }'
}

# Nanoseconds on the CPU of every thread of the processes.
cpu_ns() {
    for pid in "$@"; do
        cat "/proc/$pid"/task/*/schedstat
    done 2> /dev/null | awk '{ t += $1 } END { printf "%d\n", t }'
}

# PSS and private memory (KiB) of the processes.
memory() {
    for pid in "$@"; do
        cat "/proc/$pid/smaps_rollup"
    done 2> /dev/null |
        awk '/^Pss:/ { p += $2 } /^Private_(Clean|Dirty):/ { u += $2 } END { print p + 0, u + 0 }'
}

# Milliseconds since boot, in steps of 10: a clock no date -s moves.
uptime_ms() {
    read -r up _ < /proc/uptime
    echo $((${up%.*} * 1000 + (1${up#*.} - 100) * 10))
}

start_candidate() {
    case "$1" in
        relay)
            setsid /usr/sbin/usb-signal-relay > /dev/null 2>&1 < /dev/null &
            OWN=$!
            ;;
        floor | direct)
            OWN=""
            number=41
            how=""
            [ "$1" = floor ] || how=direct
            for event in usbConfigured usbUnconfigured usbPlugOut usbPlugIn; do
                setsid "$BENCH/usb-relay-floor" "$event" "$number" $how > /dev/null 2>&1 < /dev/null &
                OWN="$OWN $!"
                number=$((number + 1))
            done
            ;;
        shell)
            # By its path: today's BusyBox's setsid runs its own sh applet
            # for "sh", not the board's /bin/sh (a BusyBox of 2006).
            setsid /bin/sh "$BENCH/shell-relay.sh" com.pagora.hal > /dev/null 2>&1 < /dev/null &
            OWN=$!
            ;;
    esac
    await armed
    # The script's own: it and its four loops; what they run comes and goes.
    if [ "$1" = shell ]; then
        OWN="$OWN $(processes | awk -v main="$OWN" '$2 == main { print $1 }' | while read -r pid; do
            [ "$(cat "/proc/$pid/comm")" != sh ] || echo "$pid"
        done)"
    fi
    set -- $OWN
    OWN="$*"
}

# True when no process is left in the groups given.
groups_ended() {
    processes | awk -v groups=" $* " 'index(groups, " " $3 " ") { left = 1 } END { exit left }'
}

stop_candidate() {
    for pid in $OWN; do
        kill -TERM "-$pid" 2> /dev/null
    done
    await groups_ended $OWN
}

lines() {
    [ "$(wc -l < "$APP_LOG")" -ge "$1" ]
}

# One burst of events raised one after another, each once the waiter is
# back: when each went out, when each was held, and the tree's CPU.
burst() {
    before=$(wc -l < "$APP_LOG")
    spent=$(ticks $OWN)
    own=$(cpu_ns $OWN)
    "$BENCH/usb-bench-probe" raise usbPlugIn "$EVENTS" > /tmp/sent
    await lines $((before + EVENTS))
    sleep 1  # the last kill command is reaped
    echo "cpu $1 $2 $(($(ticks $OWN) - spent)) $EVENTS"
    echo "own $1 $2 $(($(cpu_ns $OWN) - own)) $EVENTS"
    echo "sent $1 $2 $(tr '\n' ' ' < /tmp/sent)"
    echo "app $1 $2 $(tail -n +$((before + 1)) "$APP_LOG" | awk '{ printf "%s ", $1 }')"
}

measure_idle() {
    pids=$(tree $OWN)
    spent=$(ticks $pids)
    woken=$(wakeups $pids)
    sleep "$IDLE"
    echo "idle $1 $IDLE $(($(ticks $pids) - spent)) $(($(wakeups $pids) - woken))"
}

# The supervisor is the relay's parent; its other child is the warden.
launcher_pids() {
    relay=$(relay_pid)
    supervisor=$(processes | awk -v relay="$relay" '$1 == relay { print $2 }')
    processes | awk -v relay="$relay" -v supervisor="$supervisor" '
        $1 == supervisor || ($2 == supervisor && $1 != relay) { print $1 }'
}

# The relay's pid: the pid file's relay= line (its first is the supervisor's).
relay_pid() {
    while read -r line; do
        case $line in relay=*) echo "${line#relay=}" && return 0 ;; esac
    done < /var/run/usb-signal-relay.pid
    return 1
}

launcher() {
    starts="" stops=""
    for round in 1 2 3 4 5; do
        began=$(uptime_ms)
        "$INIT" start > /dev/null || echo "# start failed"
        starts="$starts $(($(uptime_ms) - began))"
        await armed
        began=$(uptime_ms)
        "$INIT" stop > /dev/null || echo "# stop failed"
        stops="$stops $(($(uptime_ms) - began))"
    done
    echo "launcher start$starts"
    echo "launcher stop$stops"
    "$INIT" start > /dev/null
    await armed
    pids=$(launcher_pids)
    relay=$(tree "$(relay_pid)")
    echo "launcher memory $(memory $pids) $(memory $pids $relay)"
    spent=$(ticks $pids)
    woken=$(wakeups $pids)
    relay_spent=$(ticks $relay)
    relay_woken=$(wakeups $relay)
    sleep "$LAUNCHER_IDLE"
    echo "launcher idle $LAUNCHER_IDLE $(($(ticks $pids) - spent)) $(($(wakeups $pids) - woken))" \
        "$(($(ticks $relay) - relay_spent)) $(($(wakeups $relay) - relay_woken))"
    "$INIT" stop > /dev/null
}

window() {
    start_candidate relay
    echo "window rearm $("$BENCH/usb-bench-probe" rearm usbPlugIn "$TRIALS" | tr '\n' ' ')"
    for gap in $GAPS; do
        echo "window pair $gap $("$BENCH/usb-bench-probe" pairs usbPlugIn "$gap" "$TRIALS") $TRIALS"
    done
    stop_candidate
}

# Each step of an event alone, with no candidate running; killall among as
# many processes as the relay's events see, then 60 and 150, as on a device.
steps() {
    echo "step wait $("$BENCH/usb-bench-probe" wait usbPlugIn "$STEP_TRIALS")"
    echo "step wait-shell $("$BENCH/usb-bench-probe" wait-shell usbPlugIn "$STEP_TRIALS")"
    echo "step signal $("$BENCH/usb-bench-probe" signal "$STEP_TRIALS")"
    sleepers=""
    for n in "$RELAY_PROCESSES" 60 150; do
        while [ "$(processes_now)" -lt "$n" ]; do
            sleep 100000 &
            sleepers="$sleepers $!"
        done
        echo "step killall $(processes_now)" \
            "$("$BENCH/usb-bench-probe" spawn "$STEP_TRIALS" killall -44 PagoraApp)" \
            "$("$BENCH/usb-bench-probe" system "$STEP_TRIALS" "killall -44 PagoraApp")"
    done
    kill $sleepers
}

"$INIT" stop > /dev/null  # the relay the boot started
PagoraApp --monotonic > "$APP_LOG" &
await test -e "$SIM/PagoraApp.pid"
echo "board $(uname -m) $(uname -r) $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"

set -- relay floor shell direct
round=1
while [ "$round" -le "$ROUNDS" ]; do
    for candidate in "$@"; do
        start_candidate "$candidate"
        [ "$candidate" != relay ] || RELAY_PROCESSES=$(processes_now)
        burst "$round" "$candidate"
        echo "memory $round $candidate $(memory $OWN) $(memory $(tree $OWN))"
        [ "$round" -lt "$ROUNDS" ] || measure_idle "$candidate"
        stop_candidate
    done
    set -- "$2" "$3" "$4" "$1"
    round=$((round + 1))
done
window
steps
launcher
kill -TERM "$(cat "$SIM/PagoraApp.pid")"
echo "done"
