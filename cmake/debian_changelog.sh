#!/bin/sh
# Writes CHANGELOG.md's releases in the form of a Debian changelog, newest
# first as there: each "## VERSION (YYYY-MM-DD)" section becomes an entry,
# its "- " items the entry's items.
#
# debian_changelog.sh PACKAGE MAINTAINER CHANGELOG.md > changelog
set -eu
awk -v package="$1" -v maintainer="$2" '
function stamp(day,    command, text) {
    command = "date -u -R -d " day
    command | getline text
    close(command)
    return text
}
function close_entry() {
    if (version != "") printf "\n -- %s  %s\n", maintainer, stamp(day)
}
/^## / {
    close_entry()
    if (version != "") print ""
    version = $2
    day = $3
    gsub(/[()]/, "", day)
    printf "%s (%s) unstable; urgency=medium\n\n", package, version
    next
}
version == "" { next }
/^- / { sub(/^- /, ""); print "  * " $0; next }
/^  / { print "  " $0; next }
/^$/ { next }
{ print "  " $0 }
END {
    close_entry()
    if (version == "") { print "no release in the changelog" > "/dev/stderr"; exit 1 }
}' "$3"
