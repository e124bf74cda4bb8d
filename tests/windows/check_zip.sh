#!/bin/sh
# Makes the Windows download from the Windows build, unpacks it into a scratch
# folder and runs the unpacked flashwire.exe under wine from there: a /D
# program-and-verify must complete and name the target as the unpacked
# flashwire.DEF does.
#
# check_zip.sh WINDOWS_BUILD_DIR SCRATCH_DIR VERSION CPACK WINE_ENV_SCRIPT HEX_FILE
set -u
build_dir=$1
scratch=$2
version=$3
cpack=$4
wine_env=$5
hex=$6

. "$(dirname "$0")/../package/package_checks.sh"

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/unpacked"
make_package "$cpack" "$build_dir" ZIP "$scratch/out"
zip="$scratch/out/flashwire-$version-win64.zip"
if [ ! -f "$zip" ]; then
    ls -l "$scratch/out"
    echo "FAIL: no flashwire-$version-win64.zip"
    exit 1
fi
(cd "$scratch/unpacked" && cmake -E tar xf "$zip") || fail "the zip cannot be unpacked"
folder="$scratch/unpacked/flashwire-$version-win64"
(cd "$folder" && find . -type f | sort) >"$scratch/files.txt"
printf '%s\n' ./LICENSE ./README.txt ./flashwire.DEF ./flashwire.exe >"$scratch/expected.txt"
expect_files "$scratch/expected.txt" "$scratch/files.txt" "the zip's files"

# README.txt for Windows: every line ends in CR LF.
lines=$(wc -l <"$folder/README.txt")
crlf=$(grep -c "$(printf '\r')\$" "$folder/README.txt")
[ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] ||
    fail "README.txt has $crlf of $lines lines ending in CR LF"
grep -q "flashwire $version" "$folder/README.txt" || fail "README.txt does not name flashwire $version"

expected_name=$(target_name_of "$folder/flashwire.DEF")
[ -n "$expected_name" ] || fail "the unpacked flashwire.DEF names no target for 1E950F"

cp "$hex" "$folder/fw.hex"
(cd "$folder" && sh "$wine_env" run ./flashwire.exe /D /Pfw.hex /Vfw.hex </dev/null) \
    >"$scratch/run.txt" 2>&1
status=$?
tr -d '\r' <"$scratch/run.txt" >"$scratch/console.txt"
cat "$scratch/console.txt"
check_run "flashwire.exe with its flashwire.DEF" "$status" "$scratch/console.txt" "$expected_name" fw.hex
finish zip
