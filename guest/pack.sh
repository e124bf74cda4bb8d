#!/bin/sh
# Packs the guest's initramfs: busybox, the kernel modules, /init, flashwire
# and its target list, and the tests' helper port-state.
#   pack.sh OUTPUT KERNEL_DIR INIT FLASHWIRE TARGET_LIST PORT_STATE
set -eu
output=$1 kernel_dir=$2 init=$3 flashwire=$4 target_list=$5 port_state=$6
root=$output.root
rm -rf "$root"
mkdir -p "$root/bin" "$root/modules" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"
cp "$kernel_dir/busybox" "$root/bin/busybox"
cp "$kernel_dir"/modules/*.ko "$root/modules/"
cp "$init" "$root/init"
cp "$flashwire" "$root/bin/flashwire"
# flashwire reads its target list beside itself, named with DEF for its last
# three characters.
cp "$target_list" "$root/bin/flashwDEF"
cp "$port_state" "$root/bin/port-state"
chmod 755 "$root/init" "$root/bin/busybox" "$root/bin/flashwire" "$root/bin/port-state"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$output.part"
mv "$output.part" "$output"
rm -rf "$root"
