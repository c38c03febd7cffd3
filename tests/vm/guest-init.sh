#!/bin/sh
# /init of the test guest (busybox-static). Loads the modules, mounts the
# host's root (9p, read-only) on /newroot with the guest's own proc, sys, dev,
# tmp and run inside, and starts the command agent there with the host's
# python3. Kernel command line:
#   twvm.agent=PATH   the agent script, a path on the host
#   twvm.port=N       TCP port the agent listens on inside the guest
#   twvm.hosttmp=/tmp/A,/tmp/B
#                     directories of the host's /tmp that stay visible in the
#                     chroot (a source or build tree there), over the guest's tmpfs
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm

fail() {
    echo "twvm: FATAL: $*"
    poweroff -f
    sleep 10
}

agent=
port=7000
hosttmp=
for a in $(cat /proc/cmdline); do
    case "$a" in
        twvm.agent=*) agent=${a#twvm.agent=} ;;
        twvm.port=*) port=${a#twvm.port=} ;;
        twvm.hosttmp=*) hosttmp=${a#twvm.hosttmp=} ;;
    esac
done

echo "twvm: loading modules"
for m in $(cat /etc/twvm-modules); do
    modprobe "$m" || echo "twvm: modprobe $m failed"
done
mount -t configfs configfs /sys/kernel/config || echo "twvm: configfs mount failed"
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null

ip link set lo up
ip link set eth0 up || fail "no eth0"
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2

mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /newroot ||
    fail "cannot mount the host root over 9p"
mount -t proc proc /newroot/proc
mount -o rbind /sys /newroot/sys
mount -o rbind /dev /newroot/dev
mkdir -p /hosttmp
mount -o bind /newroot/tmp /hosttmp
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
for p in $(echo "$hosttmp" | tr , ' '); do
    mkdir -p "/newroot$p"
    mount -o bind "/hosttmp${p#/tmp}" "/newroot$p" || fail "cannot show the host's $p in the guest"
done
mount -t tmpfs -o mode=755 tmpfs /newroot/run

[ -n "$agent" ] || fail "no twvm.agent= on the kernel command line"
echo "twvm: starting agent $agent on port $port"
# fd 9 stays open on the initramfs root: the agent uses it to run commands
# outside the chroot (busybox modprobe with the guest's modules).
cd /
exec 9< /
chroot /newroot /usr/bin/python3 "$agent" --port "$port" --outside-fd 9 </dev/null >/dev/console 2>&1
fail "agent exited with status $?"
