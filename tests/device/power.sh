# The power-cut test's script on the board (scripts/device-box run), after
# the boot's start: the service as the cut left it must run as after any
# start, then the act named by power_act (kernel command line) is played
# until the power is cut: burst, restart, stop, respawn; none ends the boot.
# "power: ..." lines for tests/device/power_cuts.py; the receiver's lines
# on the console are the signals sent, each after its log line.
# helpers.sh is put before it.
# BusyBox's ps shows the arguments pgrep would not match; lists of pids
# are split into words on purpose.
# shellcheck disable=SC2009,SC2086
PATH=/sbin:/usr/sbin:/bin:/usr/bin
INIT=/etc/init.d/usb-signal-relay
LOG=/var/log/usb-signal-relay.log

say() {
    echo "power: $*"
}

relay_pid() {
    processes_of /usr/sbin/usb-signal-relay | while read -r pid _; do echo "$pid"; done
}

respawned() {
    now=$(relay_pid)
    [ -n "$now" ] && [ "$now" != "$1" ] && armed
}

# What the log got since it was $1 bytes long with inode $2, across a
# rotation.
written_since() {
    if [ "$(stat -c %i "$LOG.1" 2>/dev/null)" = "$2" ]; then
        tail -c +$(($1 + 1)) "$LOG.1"
        cat "$LOG"
    else
        tail -c +$(($1 + 1)) "$LOG"
    fi
}

# The receiver's lines go to the console as they come, and to its log.
: > /tmp/app.log
PagoraApp | while read -r line; do
    echo "$line"
    echo "$line" >> /tmp/app.log
done &
within 30 test -e /tmp/usb-sim-0/PagoraApp.pid

# One supervisor, one relay, its four waiters; one event relayed once.
if ! within 60 armed; then
    say "not armed: $(ps -o pid,pgid,args | grep -e usb -e vorp | tr '\n' ';')"
elif [ "$(supervisors | wc -l)" -ne 1 ] || [ "$(relay_pid | wc -l)" -ne 1 ] ||
    [ "$(waiters)" -ne 4 ]; then
    say "processes wrong: $(ps -o pid,pgid,args | grep -e usb -e vorp | tr '\n' ';')"
else
    size=$(wc -c < "$LOG")
    inode=$(stat -c %i "$LOG")
    usb-sim-event configure > /dev/null
    within 30 lines 1 /tmp/app.log
    sleep 1
    if written_since "$size" "$inode" | grep -q '^UsbSignal usbConfigured$' &&
        [ "$(wc -l < /tmp/app.log)" -eq 1 ] &&
        [ "$(written_since "$size" "$inode" | grep -c '^UsbSignal usb')" -eq 1 ]; then
        say "relays yes uptime $(cut -d' ' -f1 /proc/uptime)"
    else
        say "relays no: $(wc -l < /tmp/app.log) signals; written: $(written_since "$size" "$inode" | tr '\n' ';')"
    fi
fi

# $2 of each event, raised at once.
raise_each() {
    raisers=""
    for event in plug unplug configure unconfigure; do
        usb-sim-event -t "$1" -n "$2" "$event" > /dev/null &
        raisers="$raisers $!"
    done
    wait $raisers
}

# $1 events, a quarter of each, each raiser pausing 0.4 s between two: at
# most ten a second, as fast as the board relays them (about 2.5), and
# long enough to meet the flash's garbage collection.
paced() {
    raisers=""
    for event in plug unplug configure unconfigure; do
        (
            i=0
            while [ $i -lt $(($1 / 4)) ]; do
                usb-sim-event -t 60 "$event" > /dev/null
                sleep 0.4
                i=$((i + 1))
            done
        ) &
        raisers="$raisers $!"
    done
    wait $raisers
}

# Kibibytes the flash's file system holds.
flash_used() {
    df -k /var | awk 'NR == 2 { print $3 }'
}

relay_lines() {
    count=$(grep -c '^UsbSignal usb' "$1" 2> /dev/null)
    echo "${count:-0}"
}

rotated_from() {
    [ "$(stat -c %i "$LOG.1" 2> /dev/null)" = "$1" ]
}

# The log's lag behind the signals, sampled twice a second: signals the
# receiver got less the relay's lines the log holds, followed across a
# rotation. Says each new highest. Signals are read first: a line always
# comes before its signal, so a sample never makes the lag longer.
sample_lag() {
    signals0=$(wc -l < /tmp/app.log)
    inode=$(stat -c %i "$LOG" 2> /dev/null)
    seen=$(relay_lines "$LOG")
    written=0
    highest=0
    while sleep 0.5; do
        signals=$(($(wc -l < /tmp/app.log) - signals0))
        now=$(stat -c %i "$LOG" 2> /dev/null)
        if [ -n "$inode" ] && [ "$now" = "$inode" ]; then
            count=$(relay_lines "$LOG")
            written=$((written + count - seen))
            seen=$count
        elif [ -n "$inode" ] && [ "$(stat -c %i "$LOG.1" 2> /dev/null)" = "$inode" ]; then
            written=$((written + $(relay_lines "$LOG.1") - seen))
            inode=$now
            seen=$(relay_lines "$LOG")
            written=$((written + seen))
        elif [ -z "$inode" ] && [ -n "$now" ]; then
            inode=$now
            seen=$(relay_lines "$LOG")
            written=$((written + seen))
        fi
        [ $((signals - written)) -le "$highest" ] && continue
        highest=$((signals - written))
        say "lag $highest"
    done
}

# Fills the flash to its last byte with 64 KiB files named /var/$1.N.
fill_flash() {
    i=0
    while dd if=/dev/urandom of="/var/$1.$i" bs=64k count=1 2> /dev/null; do
        i=$((i + 1))
    done
}

# Another writer: fills the flash, frees it, again.
other_writer() {
    while :; do
        fill_flash writer
        rm -f /var/writer.*
    done
}

# Before the act, for the acts that need a moment to cut at: the log just
# rotated (the lag sampled through it), or the flash full and lines
# dropped, then room again.
case ${power_act:-none} in
    rotation)
        sample_lag &
        paced 400 &
        within 60 rotated_from "$(stat -c %i "$LOG")"
        ;;
    full)
        fill_flash full
        paced 20
        rm -f /var/full.*
        ;;
esac

[ "${power_act:-none}" = rotation ] || sample_lag &
say "act ${power_act:-none}"
case ${power_act:-none} in
    burst)
        raise_each 60 10
        ;;
    none)
        # What events cost the flash: the log's lines, as JFFS2 nodes.
        used=$(flash_used)
        raise_each 120 100
        sleep 1
        say "wear $(($(flash_used) - used)) KiB for 400 events"
        ;;
    restart)
        for _ in 1 2 3; do "$INIT" restart > /dev/null; done
        ;;
    stop)
        "$INIT" stop > /dev/null
        ;;
    respawn)
        for _ in 1 2; do
            old=$(relay_pid)
            kill -KILL "$old"
            within 30 respawned "$old"
        done
        ;;
    gc)
        paced 300
        ;;
    writer)
        other_writer &
        writer=$!
        paced 300
        kill "$writer"
        ;;
    rotation)
        sleep 1
        ;;
    full)
        sleep 4
        ;;
esac
say "act done"
[ "${power_act:-none}" = none ] && exit 0
sleep 3600
