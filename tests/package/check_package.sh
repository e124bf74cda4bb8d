#!/bin/sh
# Builds the Debian package from a finished build, unpacks it into a scratch
# root as dpkg would install it, and runs the installed flashwire from there:
# a program-and-verify run against the emulated target must complete and show
# the target's name from the target list installed beside the program.
#
# check_package.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR VERSION CPACK
set -u
build_dir=$1
source_dir=$2
scratch=$3
version=$4
cpack=$5

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root"

# -B keeps the package and cpack's staging out of the build folder, where a
# package built by hand may lie.
if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$scratch/out" \
    >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack could not build the Debian package"
    exit 1
fi
set -- "$scratch"/out/flashwire_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    ls -l "$scratch/out"
    echo "FAIL: expected one flashwire_*.deb from cpack"
    exit 1
fi
deb=$1
echo "package: $(basename "$deb")"
case $(basename "$deb") in
flashwire_"$version"_*.deb) ;;
*) fail "the file name does not carry the version $version" ;;
esac

dpkg-deb -I "$deb" >"$scratch/info.txt" || fail "dpkg-deb -I cannot read the package"
cat "$scratch/info.txt"
field() { sed -n "s/^ $1: //p" "$scratch/info.txt"; }
[ "$(field Package)" = flashwire ] || fail "Package is '$(field Package)', not flashwire"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[ -n "$(field Architecture)" ] || fail "no Architecture field"
[ -n "$(field Description)" ] || fail "no Description field"
case $(field Depends) in
*libc6*) ;;
*) fail "Depends '$(field Depends)' does not name libc6" ;;
esac

# The runtime files and nothing else: no test, bench or fuzz program may ride
# along.
dpkg-deb -c "$deb" >"$scratch/contents.txt" || fail "dpkg-deb -c cannot list the package"
cat "$scratch/contents.txt"
awk '$1 !~ /^d/ { print $6 }' "$scratch/contents.txt" | sort >"$scratch/files.txt"
cat >"$scratch/expected.txt" <<EOF
./usr/bin/flashwDEF
./usr/bin/flashwire
./usr/bin/flashwire-target
./usr/share/man/man1/flashwire-target.1.gz
./usr/share/man/man1/flashwire.1.gz
EOF
if ! diff -u "$scratch/expected.txt" "$scratch/files.txt"; then
    fail "the package's files differ from the runtime files (- expected, + found)"
fi

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x cannot unpack the package"
installed="$scratch/root/usr/bin/flashwire"
hex="$source_dir/examples/blink.hex"

# The name the target list gives the emulated target's default signature.
expected_name=$(sed -n 's/^1E950F *: *\([^ ]*\).*/\1/p' "$source_dir/targets.def" | head -n 1)
[ -n "$expected_name" ] || fail "targets.def names no target for 1E950F"

"$installed" /D "/P$hex" "/V$hex" </dev/null >"$scratch/run.txt" 2>&1
status=$?
cat "$scratch/run.txt"
[ "$status" -eq 0 ] || fail "the installed flashwire ended with exit code $status, not 0"
if ! grep -qx "Target: 1E950F $expected_name" "$scratch/run.txt"; then
    fail "the installed flashwire did not show 'Target: 1E950F $expected_name'" \
        "(a path there means it did not find its target list)"
fi
grep -q "^Verify .* successful" "$scratch/run.txt" || fail "no successful verify in the run"

"$scratch/root/usr/bin/flashwire-target" --help >"$scratch/target-help.txt" 2>&1 ||
    fail "the installed flashwire-target --help did not end with exit code 0"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
