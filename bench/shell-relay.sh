#!/bin/sh
# What an integrator would otherwise write: one shell loop per event.
publisher=${1:-com.pagora.hal}

watch() {
    while :; do
        vorp-wait-event -s 0 "$publisher" "$1"
        echo "UsbSignal $1"
        killall -"$2" PagoraApp
    done
}

watch usbConfigured 41 &
watch usbUnconfigured 42 &
watch usbPlugOut 43 &
watch usbPlugIn 44 &
wait
