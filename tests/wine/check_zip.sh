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

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/unpacked"
if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -G ZIP -B "$scratch/out" \
    >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack could not make the zip"
    exit 1
fi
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
diff -u "$scratch/expected.txt" "$scratch/files.txt" ||
    fail "the zip's files differ (- expected, + found)"

# README.txt for Windows: every line ends in CR LF.
lines=$(wc -l <"$folder/README.txt")
crlf=$(grep -c "$(printf '\r')\$" "$folder/README.txt")
[ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] ||
    fail "README.txt has $crlf of $lines lines ending in CR LF"
grep -q "flashwire $version" "$folder/README.txt" || fail "README.txt does not name flashwire $version"

expected_name=$(sed -n 's/^1E950F *: *\([^ ]*\).*/\1/p' "$folder/flashwire.DEF" | tr -d '\r' | head -n 1)
[ -n "$expected_name" ] || fail "the unpacked flashwire.DEF names no target for 1E950F"

cp "$hex" "$folder/fw.hex"
(cd "$folder" && sh "$wine_env" run ./flashwire.exe /D /Pfw.hex /Vfw.hex </dev/null) \
    >"$scratch/run.txt" 2>&1
status=$?
tr -d '\r' <"$scratch/run.txt" >"$scratch/console.txt"
cat "$scratch/console.txt"
[ "$status" -eq 0 ] || fail "flashwire.exe ended with exit code $status, not 0"
grep -qx "Target: 1E950F $expected_name" "$scratch/console.txt" ||
    fail "flashwire.exe did not show 'Target: 1E950F $expected_name' from its flashwire.DEF"
grep -q "^Verify fw.hex: .* successful" "$scratch/console.txt" || fail "no successful verify"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "zip checks passed"
