# The power-cut test's boot, before the relay's start (scripts/device-box
# --before-start): this boot's settings, then what the last cut left on the
# flash, as "power: ..." lines for tests/device/power_cuts.py. Its variables
# come from the kernel's command line: power_boot (this boot's number),
# power_pidfile (flash or tmpfs).
PATH=/sbin:/usr/sbin:/bin:/usr/bin
INIT=/etc/init.d/usb-signal-relay
LOG=/var/log/usb-signal-relay.log
# Small, so that bursts rotate the log; larger where an act's 300 lines
# must stay in the log and LOGFILE.1 for the next boot to count them.
case ${power_act:-none} in
    gc | writer) LOG_MAX_SIZE=16384 ;;
    *) LOG_MAX_SIZE=1200 ;;
esac
# The longest line: a supervisor's dated line.
LONGEST_LINE=512

say() {
    echo "power: $*"
}

case ${power_pidfile:-tmpfs} in
    flash) pidfile=/var/lib/usb-signal-relay/usb-signal-relay.pid ;;
    *) pidfile=/var/run/usb-signal-relay.pid ;;
esac
printf 'PIDFILE=%s\nLOG_MAX_SIZE=%s\n' "$pidfile" "$LOG_MAX_SIZE" >> /etc/default/usb-signal-relay
say "boot ${power_boot:-0} pid file on ${power_pidfile:-tmpfs}"
if grep -q ' /var jffs2 ' /proc/mounts; then say "mounted yes"; else say "mounted no"; fi

# What the acts' other writers left goes; the filler stays, 1 MiB files
# up to power_fill per cent of the flash: a device's flash after years.
rm -f /var/writer.* /var/full.*
used_percent() {
    df -k /var | awk 'NR == 2 { print int($3 * 100 / $2) }'
}
filler=0
while [ "$(used_percent)" -lt "${power_fill:-0}" ]; do
    while [ -e /var/filler.$filler ]; do filler=$((filler + 1)); done
    dd if=/dev/urandom of=/var/filler.$filler bs=64k count=16 2> /dev/null || break
    filler=$((filler + 1))
done
say "flash $(used_percent)% used"

# A pid file the cut left says "dead, but ... remains" (1), none "not running" (3).
if [ -e "$pidfile" ]; then
    expected="1 is dead, but $pidfile remains"
else
    expected="3 is not running"
fi
said=$("$INIT" status 2>&1)
code=$?
case "$code $said" in
    "${expected%% *} "*"${expected#* }") say "status as documented: $code $said" ;;
    *) say "status wrong: $code $said (expected $expected)" ;;
esac

# Whether the log was rotated since the last boot's check.
[ -e "$LOG.1" ] && now=$(md5sum < "$LOG.1") || now=none
rotated=no
[ "$now" = "$(cat /var/lib/power-test-rotation 2>/dev/null || echo none)" ] || rotated=yes
[ $rotated = no ] || say "rotated yes"
echo "$now" > /var/lib/power-test-rotation

# Whether the last boot wrote to the log: one cut before its start did not.
[ -e "$LOG" ] && log_now=$(md5sum < "$LOG") || log_now=none
written=no
[ "$log_now" = "$(cat /var/lib/power-test-log 2>/dev/null || echo none)" ] || written=yes
echo "$log_now" > /var/lib/power-test-log

# Each file of the log: only the lines its writers write, a line the cut
# left short finished by a line end, no byte of anything else, and within
# its bound. A log the last boot wrote to or rotated was written under its
# LOG_MAX_SIZE (a log past the size is rotated at start); one it did not
# keeps its bound. LOGFILE.1, when the last boot rotated, was that log,
# under its bound and then maybe the last boot's; else it keeps its bound.
last=$LOG_MAX_SIZE logbound=$LOG_MAX_SIZE kept=$LOG_MAX_SIZE
[ ! -e /var/lib/power-test-sizes ] || read -r last logbound kept < /var/lib/power-test-sizes
if [ $rotated = yes ]; then
    kept=$logbound
    [ "$last" -le "$kept" ] || kept=$last
fi
[ $rotated = no ] && [ $written = no ] || logbound=$last
echo "$LOG_MAX_SIZE $logbound $kept" > /var/lib/power-test-sizes
for file in "$LOG.1" "$LOG"; do
    [ -e "$file" ] || continue
    bound=$logbound
    [ "$file" = "$LOG" ] || bound=$kept
    size=$(wc -c < "$file")
    [ "$size" -le $((bound + LONGEST_LINE)) ] || say "log too big: $file $size bytes"
    [ -z "$(tr -d '\n -~' < "$file")" ] || say "log not text: $file"
done

# Per boot (the supervisor's dated lines carry the boot's number as the
# month since 2000: the clock is set so below), the relay's lines and the
# lines left short.
cat "$LOG.1" "$LOG" 2>/dev/null | awk '
    BEGIN {
        boot = "none"
        split("usbConfigured usbUnconfigured usbPlugOut usbPlugIn", events, " ")
    }
    function shape(text) { gsub(/[0-9]/, "d", text); return text }
    function prefix_of_event(text,    e) {
        for (e in events) if (index("UsbSignal " events[e], text) == 1) return 1
        return 0
    }
    /^UsbSignal usb(Configured|Unconfigured|PlugOut|PlugIn)$/ { held[boot]++; seen[boot] = 1; next }
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] usb-signal-relay: ./ {
        boot = (substr($0, 1, 4) - 2000) * 12 + substr($0, 6, 2) - 1
        seen[boot] = 1
        if ($0 ~ / usb-signal-relay: [0-9]+ lines of the log were lost: /) told[boot] += $4
        next
    }
    /^relay: / { next }
    prefix_of_event($0) || index("relay: ", $0) == 1 || index("dddd-dd-dd dd:dd:dd usb-signal-relay: ", shape($0)) == 1 {
        short[boot]++; seen[boot] = 1; next
    }
    { print "power: log line unknown: " $0 }
    END {
        for (b in seen) printf "power: held boot %s lines %d short %d told lost %d\n", b, held[b], short[b], told[b]
    }'

# This boot's month, so that its dated lines say which boot wrote them.
boot=${power_boot:-0}
date -s "$((2000 + boot / 12))-$((boot % 12 + 1))-01 00:00:00" > /dev/null
say "checked uptime $(cut -d' ' -f1 /proc/uptime)"
