#!/bin/sh
# Create or remove a USB gadget on the guest's dummy_hcd through configfs: one
# configuration with a SourceSink function (altsetting 0: bulk IN/OUT,
# altsetting 1: bulk and isochronous IN/OUT where the UDC has isochronous
# endpoints). Run as root in the test guest
# (dummy_hcd, libcomposite and usb_f_ss_lb are loaded at boot).
#
#   gadget.sh up NAME [-v VID] [-p PID] [-m MANUFACTURER] [-P PRODUCT] [-s SERIAL]
#                     [-i ISOC_MAXPACKET] [-t PATTERN] [-u UDC]
#       binds the gadget, waits until the host side enumerated it and prints
#       its sysfs name (e.g. 3-1).
#       PATTERN 0: IN data all zeros; 1 (default): byte i of each packet is
#       (i % 63), and OUT data must follow the same rule or the endpoint halts.
#   gadget.sh down NAME
#       unbinds and removes it
#
# dummy_hcd offers no isochronous endpoints, so there the function leaves
# altsetting 1 out; the emulated usb-audio device of the test guest is the
# isochronous one.
set -eu

CFG=/sys/kernel/config/usb_gadget

die() { echo "gadget.sh: $*" >&2; exit 1; }

[ $# -ge 2 ] || die "usage: gadget.sh up|down NAME [options]"
action=$1
name=$2
shift 2
g=$CFG/$name

vid=0x1d6b
pid=0x0104
manufacturer="twusbd tests"
product="SourceSink gadget"
serial="TW0001"
isoc=1024
pattern=1
udc=
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || die "option $1 needs a value"
    case "$1" in
        -v) vid=$2 ;;
        -p) pid=$2 ;;
        -m) manufacturer=$2 ;;
        -P) product=$2 ;;
        -s) serial=$2 ;;
        -i) isoc=$2 ;;
        -t) pattern=$2 ;;
        -u) udc=$2 ;;
        *) die "unknown option $1" ;;
    esac
    shift 2
done

case "$action" in
up)
    [ -d "$CFG" ] || die "$CFG missing (configfs not mounted or libcomposite not loaded)"
    [ -d /sys/module/dummy_hcd ] || die "dummy_hcd is not loaded"
    [ ! -e "$g" ] || die "gadget $name exists already"
    if [ -z "$udc" ]; then
        for u in /sys/class/udc/*; do
            [ -e "$u" ] || continue
            [ -n "$(cat "$u/function" 2>/dev/null || true)" ] && continue
            udc=$(basename "$u")
            break
        done
        [ -n "$udc" ] || die "no free UDC in /sys/class/udc"
    fi
    mkdir "$g"
    echo "$vid" > "$g/idVendor"
    echo "$pid" > "$g/idProduct"
    echo 0x0200 > "$g/bcdUSB"
    echo 0x0100 > "$g/bcdDevice"
    mkdir "$g/strings/0x409"
    printf '%s\n' "$manufacturer" > "$g/strings/0x409/manufacturer"
    printf '%s\n' "$product" > "$g/strings/0x409/product"
    printf '%s\n' "$serial" > "$g/strings/0x409/serialnumber"
    mkdir "$g/configs/c.1"
    mkdir "$g/configs/c.1/strings/0x409"
    echo "source/sink" > "$g/configs/c.1/strings/0x409/configuration"
    echo 100 > "$g/configs/c.1/MaxPower"
    mkdir "$g/functions/SourceSink.ss"
    echo "$isoc" > "$g/functions/SourceSink.ss/isoc_maxpacket"
    echo 4 > "$g/functions/SourceSink.ss/isoc_interval"
    echo "$pattern" > "$g/functions/SourceSink.ss/pattern"
    ln -s "$g/functions/SourceSink.ss" "$g/configs/c.1/"
    echo "$udc" > "$g/UDC"
    # Wait for the host side (the dummy_hcd root hub) to enumerate it
    # (shell builtins only: forks are slow in the emulated guest).
    want_vid=$(printf '%04x' "$vid")
    i=0
    while [ $i -lt 100 ]; do
        for d in /sys/bus/usb/devices/*; do
            [ -f "$d/serial" ] || continue
            read -r s < "$d/serial" || continue
            [ "$s" = "$serial" ] || continue
            read -r v < "$d/idVendor" || continue
            [ "$v" = "$want_vid" ] || continue
            read -r c < "$d/bConfigurationValue" || c=
            [ -n "$c" ] || continue
            echo "${d##*/}"
            exit 0
        done
        sleep 0.1
        i=$((i + 1))
    done
    die "gadget $name bound to $udc but no device with serial $serial appeared"
    ;;
down)
    [ -d "$g" ] || die "no gadget $name"
    echo "" > "$g/UDC" 2>/dev/null || true
    rm -f "$g/configs/c.1/SourceSink.ss"
    rmdir "$g/configs/c.1/strings/0x409" "$g/configs/c.1" \
          "$g/functions/SourceSink.ss" "$g/strings/0x409" "$g"
    ;;
*)
    die "unknown action $action (up or down)"
    ;;
esac
