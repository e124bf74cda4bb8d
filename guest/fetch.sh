#!/bin/sh
# Fetches the guest's kernel, its modules and busybox from Debian's packages
# into DIR, once: a later build finds them there and downloads nothing.
#   fetch.sh DIR
# DIR/vmlinux      the kernel, uncompressed, booted directly by QEMU
# DIR/modules/     the USB host, FTDI and virtio console modules
# DIR/busybox      a static busybox
set -eu
dir=$1
if [ -s "$dir/vmlinux" ] && [ -s "$dir/busybox" ] && [ -s "$dir/modules/ftdi_sio.ko" ]; then
    touch "$dir/vmlinux" "$dir/busybox"
    exit 0
fi
mkdir -p "$dir/debs" "$dir/unpacked" "$dir/modules"
cd "$dir/debs"

# The plain kernel, not the cloud one: that has no USB.
kernel=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
if [ -z "$kernel" ]; then
    echo "fetch.sh: apt-cache knows no kernel package behind linux-image-amd64 (run apt-get update)" >&2
    exit 1
fi
# As root, apt would warn that its own user cannot write this folder.
apt-get download -q -o APT::Sandbox::User=root "$kernel" busybox-static
dpkg-deb --fsys-tarfile "$kernel"_*.deb | tar -x -C "$dir/unpacked" --wildcards './boot/vmlinuz-*' \
    '*/usb-common.ko' '*/usbcore.ko' '*/xhci-hcd.ko' '*/xhci-pci.ko' '*/usbserial.ko' '*/ftdi_sio.ko' \
    '*/virtio_ring.ko' '*/virtio.ko' '*/virtio_pci*.ko' '*/virtio_console.ko'
dpkg-deb --fsys-tarfile busybox-static_*.deb | tar -x -C "$dir/unpacked" ./bin/busybox
find "$dir/unpacked" -name '*.ko' -exec cp {} "$dir/modules/" \;
cp "$dir/unpacked/bin/busybox" "$dir/busybox.part"

# The compressed kernel sits inside vmlinuz behind the set-up code: try each
# place where a known compressed stream starts until one unpacks to an ELF file.
vmlinuz=$(ls "$dir"/unpacked/boot/vmlinuz-*)
found=""
for method in '\x1f\x8b\x08:gzip -dc' '\xfd7zXZ\x00:xz -dc' '\x28\xb5\x2f\xfd:zstd -dcq' \
              'BZh:bzip2 -dc' '\x5d\x00\x00\x00:xz -F lzma -dc' '\x02\x21\x4c\x18:lz4 -dc'; do
    magic=${method%%:*}
    command=${method#*:}
    for offset in $(LC_ALL=C grep -obUaP "$magic" "$vmlinuz" | cut -d: -f1); do
        tail -c +$((offset + 1)) "$vmlinuz" | $command > "$dir/vmlinux.part" 2>/dev/null || true
        if [ "$(head -c 4 "$dir/vmlinux.part" | od -An -c | tr -d ' ')" = "177ELF" ]; then
            found=yes
            break 2
        fi
    done
done
if [ -z "$found" ]; then
    echo "fetch.sh: found no kernel inside $vmlinuz" >&2
    exit 1
fi
mv "$dir/vmlinux.part" "$dir/vmlinux"
mv "$dir/busybox.part" "$dir/busybox"
rm -rf "$dir/unpacked" "$dir/debs"
