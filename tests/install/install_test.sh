#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks that exactly the programs,
# tools and examples land there, and starts each program from the prefix.
set -u
# Ends itself well before ctest's bound, which would kill it with no chance
# to remove its prefix and stop its service.
if [ -z "${QF_INSTALL_TEST_BOUND:-}" ]; then
    QF_INSTALL_TEST_BOUND=1 exec timeout --kill-after=20 240 bash "$0" "$@"
fi
build=$1
prefix=$(mktemp -d)
esdir=$prefix/var/event-service
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
cleanup() {
    [ -x "$prefix/bin/event-service" ] && "$prefix/bin/event-service" stop "$esdir" >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'echo "FAIL: did not finish within its bound (240 s)"; exit 1' TERM

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

programs="loggerscout accelscout voidscout ringscout ewring channel-tail channel-push event-service channel-create rtpd-sim"
examples="loggerscout.conf accelscout.conf voidscout.conf ringscout.conf orb.conf units.map rtpd-sim.units"
expected=$( { for p in $programs; do echo "bin/$p"; done
              for e in $examples; do echo "share/quillfen/$e"; done
              echo "lib/quillfen/libqf_loopback_bind.so"; } | sort)
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual"))"

# Each program without arguments: its usage text and its usage status.
while read -r p status pattern; do
    out=$("$prefix/bin/$p" </dev/null 2>&1)
    st=$?
    [ "$st" -eq "$status" ] || fail "$p without arguments ended with $st, not $status"
    grep -q -- "$pattern" <<<"$out" || fail "$p printed no usage text: $out"
done <<'TABLE'
loggerscout 1 Please provide loggerscout.d filename
accelscout 1 Please provide accelscout.d filename
voidscout 1 Please provide voidscout.d filename
ringscout 1 Please provide ringscout.d filename
ewring 1 usage: ewring
event-service 1 usage: event-service
channel-tail 1 usage:
channel-push 1 usage:
rtpd-sim 2 usage: rtpd-sim
TABLE

# event-service from the prefix finds its helper and makes the channels.
# A port is picked at random among those nobody listens on; another is
# tried only when the service could not take the one picked.
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -qE "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:0000 0A" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
started=
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    listening "$port" && continue
    if refs=$("$prefix/bin/event-service" start "$esdir" "$port" --owner $$ 2>"$prefix/es.err"); then
        started=1
        break
    fi
    grep -q 'did not start' "$prefix/es.err" || break
done
if [ -z "$started" ]; then
    fail "installed event-service did not start: $(cat "$prefix/es.err")"
else
    grep -qx "DynamicEventChannel corbaloc::127.0.0.1:$port/DynChan" <<<"$refs" ||
        fail "installed event-service printed no dynamic channel: $refs"
    "$prefix/bin/event-service" stop "$esdir" || fail "installed event-service did not stop"
fi

[ $failed -eq 0 ] && echo "installed programs start from $prefix"
exit $failed
