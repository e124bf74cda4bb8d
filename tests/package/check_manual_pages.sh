#!/bin/sh
# Formats each manual page with every groff warning on: a page that draws any
# warning (an unknown macro, a bad escape, a macro used wrongly) fails, and so
# does a page whose header does not carry the version.
#
# check_manual_pages.sh VERSION PAGE...
set -u
version=$1
shift
failures=0
for page in "$@"; do
    if ! head -n 1 "$page" | grep -qF "\"flashwire $version\""; then
        echo "FAIL: $page: the header does not name flashwire $version"
        failures=$((failures + 1))
    fi
    warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -rCHECKSTYLE=3 -Tutf8 "$page" 2>&1)
    status=$?
    if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
        echo "FAIL: $page (groff exit code $status)"
        printf '%s\n' "$warnings"
        failures=$((failures + 1))
    else
        echo "ok: $page"
    fi
done
[ "$failures" -eq 0 ]
