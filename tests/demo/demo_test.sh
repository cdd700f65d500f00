#!/usr/bin/env bash
# Runs scripts/demo on the built programs for DEMO_SECONDS=40 (its first
# station messages come after about 7 s): it shows loggerscout's identity
# and the three stations, ends with status 0 and leaves no process it
# started, no ring and no folder of its own.
# With "silent" after the folders, a loggerscout that ends at once and
# pushes nothing stands in for the built one: the demo runs for 3 s, shows
# no message and must end with status 1 saying so, leaving nothing either.
set -u
# Ends itself well before ctest's bound, which would kill it with no chance
# to stop the demo and sweep what it left.
if [ -z "${QF_DEMO_TEST_BOUND:-}" ]; then
    QF_DEMO_TEST_BOUND=1 exec timeout --kill-after=20 240 bash "$0" "$@"
fi
src=$1
build=$2
mode=${3:-}
out=$(mktemp)
standin=
failed=0
demo=
work=
fail() {
    echo "FAIL: $*"
    failed=1
}

# Processes that carry the demo's folder in their command line or their
# environment (EW_PARAMS): everything it started, however detached.
started_by_demo() {
    local p
    [ -n "$work" ] || return 0
    for p in /proc/[0-9]*; do
        [ "${p#/proc/}" != $$ ] || continue
        if grep -qsF -- "$work" "$p/cmdline" "$p/environ"; then echo "${p#/proc/}"; fi
    done
}

# The demo's ring and flag keys, made from its pid, in ipcs's form.
ring_keys() {
    printf '0x%08x\n' $((0x51440000 + demo % 65536)) $((0x51450000 + demo % 65536))
}

ipc_left() {
    local key
    for key in $(ring_keys); do
        ipcs -m | awk -v k="$key" '$1 == k {print "shared memory " k}'
        ipcs -s | awk -v k="$key" '$1 == k {print "semaphores " k}'
    done
}

# Whatever a failed run left, so that the next runs start clean.
sweep() {
    local pid key
    if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
        kill -TERM "$demo" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
    fi
    for pid in $(started_by_demo); do kill -KILL "$pid" 2>/dev/null; done
    if [ -n "$demo" ]; then
        for key in $(ring_keys); do
            ipcrm -M "$key" 2>/dev/null
            ipcrm -S "$key" 2>/dev/null
        done
    fi
    [ -z "$work" ] || rm -rf "$work"
    [ -z "$standin" ] || rm -rf "$standin"
    rm -f "$out"
}
trap sweep EXIT
trap 'echo "FAIL: did not finish within its bound (240 s)"; [ ! -s "$out" ] || cat "$out"; exit 1' TERM

seconds=40
if [ "$mode" = silent ]; then
    seconds=3
    # The built programs but loggerscout.
    standin=$(mktemp -d)
    mkdir "$standin/bin"
    for name in event-service ewring rtpd-sim channel-tail; do
        for p in "$build/bin/$name" "$build/tools/$name/$name"; do
            [ ! -x "$p" ] || { ln -s "$p" "$standin/bin/$name"; break; }
        done
    done
    printf '#!/bin/sh\nexit 0\n' >"$standin/bin/loggerscout"
    chmod +x "$standin/bin/loggerscout"
    build=$standin
fi

DEMO_BUILT=1 DEMO_SECONDS=$seconds QF_BUILD_DIR=$build bash "$src/scripts/demo" >"$out" 2>&1 </dev/null &
demo=$!
wait "$demo"
status=$?
work=$(sed -n 's/^== working in //p' "$out")

[ -n "$work" ] || fail "the demo named no folder"
if [ "$mode" = silent ]; then
    [ "$status" -eq 1 ] || fail "the demo ended with status $status"
    grep -q "^demo: no message shown in ${seconds}s" "$out" || fail "no word that no message came"
    ! grep -q '^identity of ' "$out" || fail "an identity shown"
else
    [ "$status" -eq 0 ] || fail "the demo ended with status $status"
    grep -qx 'identity of loggerscout_demo' "$out" || fail "no identity shown"
    for station in QF-QF01 QF-QF02 QF-QF03; do
        grep -q "^station $station (agent loggerscout_demo, [0-9]* parameters)\$" "$out" ||
            fail "no message of station $station shown"
    done
fi

# The demo stops what it started before it ends; a process that was told
# to stop may still be on its way out for a moment.
left=
for _ in $(seq 100); do
    left=$(started_by_demo)
    [ -n "$left" ] || break
    sleep 0.1
done
for pid in $left; do
    fail "process $pid is left: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
done
left=$(ipc_left)
[ -z "$left" ] || fail "left: $left"
[ -z "$work" ] || [ ! -e "$work" ] || fail "its folder $work is left"

if [ "$failed" -ne 0 ]; then
    echo "--- the demo's output"
    cat "$out"
fi
exit "$failed"
