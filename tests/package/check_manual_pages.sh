#!/bin/sh
# Formats each manual page with every groff warning on: a page that draws any
# warning (an unknown macro, a bad escape, a macro used wrongly) fails.
#
# check_manual_pages.sh PAGE...
set -u
failures=0
for page in "$@"; do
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
