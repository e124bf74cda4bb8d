#!/bin/sh
# Builds the Debian package from a finished build, has lintian check it,
# unpacks it into a scratch root as dpkg would install it, and runs the
# installed flashwire from there: a program-and-verify run against the
# emulated target must complete and show the target's name from the first
# target list there is: the user's, else the package's in /etc, else none.
#
# check_package.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR VERSION CPACK LINTIAN
set -u
build_dir=$1
source_dir=$2
scratch=$3
version=$4
cpack=$5
lintian=$6

. "$(dirname "$0")/package_checks.sh"

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root"
make_package "$cpack" "$build_dir" DEB "$scratch/out"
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
./etc/flashwire/targets.def
./usr/bin/flashwire
./usr/bin/flashwire-target
./usr/share/doc/flashwire/changelog.gz
./usr/share/doc/flashwire/copyright
./usr/share/man/man1/flashwire-target.1.gz
./usr/share/man/man1/flashwire.1.gz
EOF
expect_files "$scratch/expected.txt" "$scratch/files.txt" "the package's files and the runtime files"

# The target list is a conffile: a user's changes survive an upgrade.
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null)
[ "$conffiles" = /etc/flashwire/targets.def ] ||
    fail "conffiles is '$conffiles', not /etc/flashwire/targets.def"

# Debian's package checker: no error and no warning.
"$lintian" --fail-on error,warning "$deb" >"$scratch/lintian.txt" 2>&1
status=$?
cat "$scratch/lintian.txt"
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit code $status)"
grep -q '^[EW]: ' "$scratch/lintian.txt" && fail "lintian names errors or warnings"

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x cannot unpack the package"
installed="$scratch/root/usr/bin/flashwire"
hex="$source_dir/examples/blink.hex"

# The name the target list gives the emulated target's default signature.
expected_name=$(target_name_of "$source_dir/targets.def")
[ -n "$expected_name" ] || fail "targets.def names no target for 1E950F"

# The installed flashwire with a user's folder of its own: each case names
# the user's list (or none), the environment that points at it, whether the
# package's list is there, and the name the Target line must show.
home="$scratch/home"
config="$scratch/config"
user_list="$config/flashwire/targets.def"
package_list="$scratch/root/etc/flashwire/targets.def"
mkdir -p "$home/.config/flashwire" "$config/flashwire"
cp "$package_list" "$scratch/package-list"
run_case() { # NAME USER_LIST_AT PACKAGE_LIST(yes|no) XDG_CONFIG_HOME(- for unset) EXPECTED_NAME
    name=$1 at=$2 package=$3 config_home=$4 expected=$5
    rm -f "$user_list" "$home/.config/flashwire/targets.def" "$package_list"
    [ "$at" = none ] || echo "1E950F : UsersBoard" >"$at"
    [ "$package" = no ] || cp "$scratch/package-list" "$package_list"
    (
        if [ "$config_home" = - ]; then unset XDG_CONFIG_HOME; else export XDG_CONFIG_HOME="$config_home"; fi
        HOME="$home" "$installed" /D "/P$hex" "/V$hex" </dev/null >"$scratch/run.txt" 2>&1
    )
    status=$?
    echo "--- $name"
    cat "$scratch/run.txt"
    check_run "$name: the installed flashwire" "$status" "$scratch/run.txt" "$expected" "$hex"
}
run_case "the package's list" none yes "$config" "$expected_name"
run_case "the user's list first" "$user_list" yes "$config" UsersBoard
run_case "~/.config without XDG_CONFIG_HOME" "$home/.config/flashwire/targets.def" yes - UsersBoard
run_case "no list at all" none no "$config" "$scratch/root/usr/bin/flashwDEF"

"$scratch/root/usr/bin/flashwire-target" --help >"$scratch/target-help.txt" 2>&1 ||
    fail "the installed flashwire-target --help did not end with exit code 0"

finish package
