#!/usr/bin/env bash
# scripts/demo in environments it must refuse: each run ends with status 1
# and one line naming the mistake, having started nothing. The programs it
# would start are stand-ins that only write down that they were called, as
# are mktemp (its folder), id and cmake (a build): a refusal that comes too
# late shows as a call, and starts nothing real.
set -u
src=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

calls=$t/calls
standin() {
    mkdir -p "$(dirname "$1")"
    printf '#!/bin/sh\necho "$0 $*" >>"%s"\nexit 1\n' "$calls" >"$1"
    chmod +x "$1"
}
for name in mktemp id cmake; do standin "$t/path/$name"; done
for name in event-service ewring rtpd-sim channel-tail loggerscout; do standin "$t/built/bin/$name"; done
# All but rtpd-sim, which is there but cannot be run.
mkdir -p "$t/partial/bin" "$t/empty"
cp -p "$t/built/bin/"* "$t/partial/bin/"
chmod -x "$t/partial/bin/rtpd-sim"
touch "$t/file"

# environment | what its line must say
rows=(
    "DEMO_BUILT=yes QF_BUILD_DIR=$t/built|DEMO_BUILT is 1 (the programs are built) or unset, not 'yes'"
    "DEMO_BUILT=1 QF_BUILD_DIR=$t/empty|not built in $t/empty: event-service ewring rtpd-sim channel-tail loggerscout"
    "DEMO_BUILT=1 QF_BUILD_DIR=$t/partial|not built in $t/partial: rtpd-sim"
    "DEMO_BUILT=1 QF_BUILD_DIR=$t/none|no build folder $t/none (QF_BUILD_DIR)"
    "QF_BUILD_DIR=$t/file|the build folder $t/file (QF_BUILD_DIR) is not a folder"
)
for seconds in abc 0 -5 1.5 010 86401 99999999999999999999; do
    rows+=("DEMO_BUILT=1 QF_BUILD_DIR=$t/built DEMO_SECONDS=$seconds|DEMO_SECONDS is a whole number of seconds from 1 to 86400, not '$seconds'")
done

for row in "${rows[@]}"; do
    vars=${row%%|*}
    want="demo: ${row#*|}"
    rm -f "$calls"
    # shellcheck disable=SC2086 # the row's assignments, one a word
    out=$(env -u DEMO_BUILT -u DEMO_SECONDS -u QF_BUILD_DIR $vars PATH="$t/path:$PATH" \
        bash "$src/scripts/demo" 2>&1 </dev/null)
    status=$?
    [ "$status" -eq 1 ] || fail "[$vars] status $status"
    [ "$out" = "$want" ] || fail "[$vars] printed, not just '$want':"$'\n'"$out"
    [ ! -s "$calls" ] || fail "[$vars] started:"$'\n'"$(cat "$calls")"
done
exit "$failed"
