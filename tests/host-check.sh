#!/bin/bash
# The host state that the test suite must leave as it found it: the tests run in worlds of
# their own (tests/README.md), and this is how we know that none of them leaked out.
#
#   tests/host-check.sh snapshot FILE   writes the state to FILE
#   tests/host-check.sh compare FILE    exits 1 and prints the difference when it changed
set -euo pipefail

usage() {
    echo "usage: $0 snapshot|compare FILE" >&2
    exit 2
}
[ $# -eq 2 ] || usage
mode=$1
file=$2
# The snapshot itself may sit in one of the listed directories.
self=$(realpath -m -- "$file")

state() {
    local dir
    # Names, types and link targets only: the build tree may live in /tmp and change there.
    for dir in / /dev /root /tmp; do
        find "$dir" -mindepth 1 -maxdepth 1 ! -path "$self" -printf "list $dir %f %y %l\n" |
            LC_ALL=C sort
    done
    find /etc ! -path "$self" -printf 'etc %p %y %l %s %T@\n' | LC_ALL=C sort
    # Mount point, file system type and source; the IDs change with every mount.
    awk '{ for (i = 7; $i != "-"; i++) ; print "mount", $5, $(i + 1), $(i + 2) }' \
        /proc/self/mountinfo
    # Attached loop devices: a loop test's disk left behind holds its image and the loop.
    local backing
    for backing in /sys/block/loop*/loop/backing_file; do
        [ -r "$backing" ] || continue
        echo "loop $(basename "$(dirname "$(dirname "$backing")")") $(cat "$backing")"
    done | LC_ALL=C sort
    local kind
    if [ -d /proc/sysvipc ]; then
        for kind in msg sem shm; do
            awk -v kind="$kind" 'NR > 1 { print "ipc", kind, $1, $2 }' "/proc/sysvipc/$kind"
        done
    else
        ipcs -a | awk '$1 ~ /^0x/ { print "ipc", $1, $2 }'
    fi
}

case $mode in
snapshot)
    state >"$file"
    ;;
compare)
    [ -r "$file" ] || { echo "host-check: no snapshot $file" >&2; exit 2; }
    if ! difference=$(diff "$file" <(state)); then
        echo "host-check: the tests changed the host ('<' before, '>' after):"
        echo "$difference"
        exit 1
    fi
    ;;
*)
    usage
    ;;
esac
