#!/usr/bin/env bash
# event-service start plus stop, timed beside few and beside many other
# processes on the host: its cost must not depend on how many run.
#   bench/event_service_bench.sh [ROUNDS] [FEW] [MANY]
# Defaults: 10 rounds, 100 and 2000 extra sleeping processes. Prints the
# median and the slowest start+stop of each, and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QF_BUILD_DIR:-$(pwd)/build}
rounds=${1:-10}
few=${2:-100}
many=${3:-2000}

cmake --build "$build" -j4 --target event-service >/dev/null
tool=$build/bin/event-service

work=$(mktemp -d /tmp/qf-es-bench-XXXXXX)
sleepers=()
cleanup() {
  set +e
  [ ${#sleepers[@]} -eq 0 ] || kill "${sleepers[@]}" 2>/dev/null
  wait 2>/dev/null
  "$tool" stop "$work/es" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

port=
for p in $(seq 23169 23269); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "bench: no free port" >&2; exit 1; }

# Brings the host to N extra sleeping processes.
crowd_to() {
  while [ ${#sleepers[@]} -lt "$1" ]; do
    sleep 86400 &
    sleepers+=($!)
  done
}

# Prints "median slowest" of ROUNDS start+stop runs, in milliseconds.
measure() {
  local i t0 t1 times=()
  for ((i = 0; i < rounds; i++)); do
    t0=${EPOCHREALTIME/[^0-9]/}
    "$tool" start "$work/es" "$port" --owner $$ >/dev/null
    "$tool" stop "$work/es"
    t1=${EPOCHREALTIME/[^0-9]/}
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)], v[NR]}'
}

crowd_to "$few"
read -r few_median few_max < <(measure)
crowd_to "$many"
read -r many_median many_max < <(measure)
echo "event-service start+stop, $rounds rounds:"
printf '  beside %5d processes: median %5d ms, slowest %5d ms\n' "$few" "$few_median" "$few_max"
printf '  beside %5d processes: median %5d ms, slowest %5d ms\n' "$many" "$many_median" "$many_max"
awk -v a="$few_median" -v b="$many_median" 'BEGIN {printf "  ratio of the medians: %.2f\n", b / a}'
