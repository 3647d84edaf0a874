# Helpers of the scripts that run on the board (suite.sh, power.sh), put
# before each by the test that runs it. BusyBox sh, whose ps shows the
# arguments pgrep would not match.
# shellcheck disable=SC2009

uptime_seconds() {
    read -r up _ < /proc/uptime
    echo "${up%.*}"
}

# Runs the command until it succeeds, for at most $1 seconds by the
# board's clock since boot, which no date -s moves.
within() {
    deadline=$(($(uptime_seconds) + $1))
    shift
    until "$@"; do
        [ "$(uptime_seconds)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

armed() {
    [ "$(usb-sim-event --status | grep -c ' armed$')" -eq 4 ]
}

# Whether file $2 has $1 lines or more.
lines() {
    [ "$(wc -l < "$2")" -ge "$1" ]
}

# The wait tools themselves: BusyBox's ash of 2006 keeps each "sh -c" too.
waiters() {
    ps -o args | grep -c '^[v]orp-wait-event -s 0'
}

# "pid pgid" of each process whose command line begins with $1.
processes_of() {
    ps -o pid,pgid,args | while read -r pid pgid command; do
        case "$command" in "$1"*) echo "$pid $pgid" ;; esac
    done
}

# Supervisors lead a process group; their wardens are in the relay's.
supervisors() {
    processes_of /usr/sbin/usb-signal-supervise | while read -r pid pgid; do
        [ "$pid" != "$pgid" ] || echo "$pid"
    done
}
