#!/bin/bash
# Build the QEMU test guest from installed Debian packages.
#
#   build-guest.sh OUTDIR
#
# OUTDIR receives:
#   kernel/        the downloaded linux-image .deb (kept, so rebuilds need no network)
#   vmlinux        uncompressed kernel for PVH boot (or bzImage if extraction fails)
#   initramfs.cpio busybox-static as init, the USB/virtio/9p modules with dependencies
#   guest.env      KERNEL=..., KVER=... for the runner
#   stamp          hash of all inputs; a rebuild with an unchanged stamp does nothing
#
# The kernel package is the one linux-image-amd64 depends on, unless
# TWVM_KERNEL_PKG names another (e.g. linux-image-6.1.0-58-amd64).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?usage: build-guest.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

die() { echo "build-guest: error: $*" >&2; exit 1; }
log() { echo "build-guest: $*" >&2; }

# Modules loaded in the guest at boot, in this order (dependencies are added).
MODULES="virtio_pci virtio_net 9pnet 9pnet_virtio 9p
usb-common usbcore xhci-hcd xhci-pci ehci-hcd ehci-pci
hid usbhid hid-generic scsi_mod sd_mod usb-storage uas usbserial ftdi_sio cdc-acm usbmon
configfs udc-core libcomposite dummy_hcd usb_f_ss_lb usb_f_fs"
# Modules put in the guest but not loaded: tests load them with
# Guest.run(["modprobe", NAME], outside=True).
MODULES_EXTRA="usbip-core usbip-host vhci-hcd usb_f_hid usb_f_acm usb_f_mass_storage sch_netem"

# ---- required packages -----------------------------------------------------
missing=()
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_cmd qemu-system-x86_64 qemu-system-x86
need_cmd cpio cpio
need_cmd depmod kmod
need_cmd modprobe kmod
need_cmd python3 python3
need_cmd dpkg-deb dpkg
need_cmd apt-get apt
if [ "$(dpkg-query -W -f='${Status}' busybox-static 2>/dev/null)" != "install ok installed" ]; then
    missing+=(busybox-static)
fi
if [ ${#missing[@]} -gt 0 ]; then
    die "missing Debian packages: $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')(apt-get install them; the list is in $here/packages.txt)"
fi
busybox=/bin/busybox
[ -x "$busybox" ] || die "busybox-static is installed but $busybox is missing"

# ---- kernel package ----------------------------------------------------------
mkdir -p "$out/kernel"
deb=$(ls "$out"/kernel/linux-image-*.deb 2>/dev/null | sort -V | tail -n1 || true)
if [ -n "${TWVM_KERNEL_PKG:-}" ] && [[ "$(basename "${deb:-x}")" != "${TWVM_KERNEL_PKG}_"* ]]; then
    deb=""
fi
if [ -z "$deb" ]; then
    pkg=${TWVM_KERNEL_PKG:-}
    if [ -z "$pkg" ]; then
        pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
              sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n1)
    fi
    [ -n "$pkg" ] || die "cannot find the Debian kernel package (linux-image-6.1.0-*-amd64): run 'apt-get update' first"
    log "downloading $pkg"
    rm -f "$out"/kernel/*.deb
    (cd "$out/kernel" && apt-get download -q "$pkg" >&2) ||
        die "apt-get download $pkg failed (run 'apt-get update' first)"
    deb=$(ls "$out"/kernel/linux-image-*.deb | sort -V | tail -n1)
fi

# ---- cache -------------------------------------------------------------------
stamp=$( { cat "${BASH_SOURCE[0]}" "$here/guest-init.sh"; basename "$deb"; stat -c '%s %Y' "$deb";
           sha256sum "$busybox"; } | sha256sum | cut -d' ' -f1)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] &&
   [ -f "$out/initramfs.cpio" ] && [ -f "$out/guest.env" ]; then
    . "$out/guest.env"
    if [ -f "$KERNEL" ]; then
        log "guest is up to date in $out"
        exit 0
    fi
fi
rm -f "$out/stamp"

work=$(mktemp -d "$out/tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT

log "extracting $(basename "$deb")"
dpkg-deb -x "$deb" "$work/pkg"
kver=$(ls "$work/pkg/lib/modules" | head -n1)
[ -n "$kver" ] || die "no modules in $deb"
vmlinuz="$work/pkg/boot/vmlinuz-$kver"
[ -f "$vmlinuz" ] || die "no kernel image in $deb"
depmod -b "$work/pkg" "$kver"

# ---- kernel image: vmlinux for PVH boot, else bzImage ------------------------
rm -f "$out/vmlinux" "$out/bzImage"
if python3 - "$vmlinuz" "$out/vmlinux" <<'EOF'
import lzma, struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
pos = data.find(b'\xfd7zXZ\x00')
if pos < 0:
    sys.exit("no xz payload in the kernel image")
elf = lzma.LZMADecompressor().decompress(data[pos:])
if elf[:4] != b'\x7fELF' or elf[4] != 2:
    sys.exit("xz payload is not a 64-bit ELF")
# Look for the Xen PHYS32_ENTRY note (type 18): that is what PVH boot needs.
phoff, = struct.unpack_from('<Q', elf, 0x20)
phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
found = False
for i in range(phnum):
    ptype, _, off, _, _, filesz = struct.unpack_from('<IIQQQQ', elf, phoff + i * phentsize)
    if ptype != 4:  # PT_NOTE
        continue
    p, end = off, off + filesz
    while p + 12 <= end:
        namesz, descsz, ntype = struct.unpack_from('<III', elf, p)
        name = elf[p + 12:p + 12 + namesz].rstrip(b'\0')
        if name == b'Xen' and ntype == 18:
            found = True
        p += 12 + ((namesz + 3) & ~3) + ((descsz + 3) & ~3)
if not found:
    sys.exit("vmlinux has no PVH entry note")
open(dst, 'wb').write(elf)
EOF
then
    kernel="$out/vmlinux"
else
    log "cannot use an uncompressed vmlinux; booting the bzImage instead (slower)"
    rm -f "$out/vmlinux"
    cp "$vmlinuz" "$out/bzImage"
    kernel="$out/bzImage"
fi

# ---- initramfs -----------------------------------------------------------------
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,newroot,etc,lib/modules/"$kver"}
cp "$busybox" "$root/bin/busybox"
ln -s bin "$root/sbin"
for a in $("$busybox" --list); do
    [ "$a" = busybox ] || ln -sf busybox "$root/bin/$a"
done
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"

echo $MODULES > "$root/etc/twvm-modules"
for m in $MODULES $MODULES_EXTRA; do
    deps=$(modprobe -d "$work/pkg" -S "$kver" --show-depends "$m" 2>&1) ||
        die "module $m not found in $deb: $deps"
    while read -r kind path _; do
        [ "$kind" = insmod ] || continue
        rel=${path#"$work/pkg/lib/modules/$kver/"}
        mkdir -p "$root/lib/modules/$kver/$(dirname "$rel")"
        cp "$path" "$root/lib/modules/$kver/$rel"
    done <<< "$deps"
done
cp "$work/pkg/lib/modules/$kver"/modules.{builtin,builtin.modinfo,order} "$root/lib/modules/$kver/"
depmod -b "$root" "$kver"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$work/initramfs.cpio"
mv "$work/initramfs.cpio" "$out/initramfs.cpio"

cat > "$out/guest.env" <<EOF
KERNEL=$kernel
KVER=$kver
EOF
echo "$stamp" > "$out/stamp"
log "guest built in $out (kernel $kver, $(basename "$kernel"), initramfs $(du -h "$out/initramfs.cpio" | cut -f1))"
