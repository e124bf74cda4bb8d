#!/bin/sh
# flash-line.sh FIRMWARE.hex PORT...
# Programs and verifies FIRMWARE.hex on every port at once, one flashwire per
# port (flashwire on the PATH, every port named once): logs/<port>.log for
# each board, logs/summary with each board's exit code and port, and a line
# for each board that failed. Exit status 1 when any board failed.
# Add /B and the other options to the flashwire line as for a single board.
set -u
if [ $# -lt 2 ]; then
    echo "usage: flash-line.sh FIRMWARE.hex PORT..." >&2
    exit 2
fi
hex=$1
shift
mkdir -p logs
: >logs/summary
# stdin from /dev/null: flashwire takes a byte on stdin as a key press, which
# would end the run.
printf '%s\n' "$@" | xargs -P 0 -I {} sh -c '
    log=logs/$(basename "$1").log
    FLASHWIRE_COM1=$1 flashwire /P"$2" /V"$2" </dev/null >"$log" 2>&1
    echo "$? $1" >>logs/summary
' sh {} "$hex"
status=0
while read -r code port; do
    if [ "$code" -ne 0 ]; then
        echo "FAILED (exit $code): $port: $(tail -n 1 "logs/$(basename "$port").log")"
        status=1
    fi
done <logs/summary
[ "$status" -eq 0 ] && echo "all $# boards flashed"
exit "$status"
