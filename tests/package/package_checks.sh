# What the checks of the Debian package and of the Windows zip share: count
# failures, make the package with cpack into a scratch folder, compare the
# files it holds, and look at the console of a program-and-verify run of the
# unpacked program. Sourced by check_package.sh and check_zip.sh.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# make_package CPACK BUILD_DIR GENERATOR OUT_DIR: ends the script when cpack
# fails. -B keeps the package and cpack's staging out of the build folder,
# where a package built by hand may lie.
make_package() {
    if ! "$1" --config "$2/CPackConfig.cmake" -G "$3" -B "$4" >"$4/../cpack.log" 2>&1; then
        cat "$4/../cpack.log"
        echo "FAIL: cpack could not make the $3 package"
        exit 1
    fi
}

# expect_files EXPECTED FOUND WHAT: the sorted lists must be the same.
expect_files() {
    diff -u "$1" "$2" || fail "$3 differ (- expected, + found)"
}

# target_name_of LIST: the name that a target list gives the emulated
# target's default signature.
target_name_of() {
    sed -n 's/^1E950F *: *\([^ ]*\).*/\1/p' "$1" | tr -d '\r' | head -n 1
}

# check_run WHAT STATUS CONSOLE TARGET_NAME FILE: the run ended with exit code
# 0, showed the target's name and a successful verify of the file.
check_run() {
    [ "$2" -eq 0 ] || fail "$1 ended with exit code $2, not 0"
    grep -qx "Target: 1E950F $4" "$3" || fail "$1 did not show 'Target: 1E950F $4'"
    grep -q "^Verify $5: .* successful" "$3" || fail "$1: no successful verify of $5"
}

# finish WHAT: the script's end and exit code.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "$1 checks passed"
    exit 0
}
