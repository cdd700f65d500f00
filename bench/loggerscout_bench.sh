#!/usr/bin/env bash
# loggerscout against rtpd-sim with BENCH_UNITS (default 1000) answering
# units, through a private omniEvents. Reports:
#   - the time of one polling pass (identity message to the turn's first
#     station message, as a consumer of the dynamic channel sees them);
#   - station pushes per second through the channel, beside a minimal omniORB
#     supplier (channel-bench push) pushing the same strings into the same
#     channel, both timed at the same consumer, and their ratio;
#   - loggerscout's peak resident memory (VmHWM).
# Goals: the agent's push rate within 1.2x of the minimal client; under
# 50 MB for 1000 units.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QF_BUILD_DIR:-$root/build}
units=${BENCH_UNITS:-1000}
turns=4    # the first turn includes connecting; the others are measured
replays=3  # the minimal client pushes the same strings this often
level=${BENCH_DEBUGLEVEL:-1}  # 1: the agent logs every station message (to a file)

cmake --build "$build" -j4 --target loggerscout channel-bench event-service ewring rtpd-sim >/dev/null

# A built program: tools put theirs in bin/ or in their own folder.
prog() {
  local p
  for p in "$build/bin/$1" "$build/tools/$1/$1" "$build/$1/$1"; do
    [ -x "$p" ] && { printf '%s\n' "$p"; return; }
  done
  echo "$1 was not built" >&2
  return 1
}

work=$(mktemp -d /tmp/qf-bench-XXXXXX)
pids=()
ring_made=
cleanup() {
  set +e
  trap '' PIPE INT TERM HUP
  trap - EXIT
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$(prog event-service)" stop "$work/es" >/dev/null 2>&1 || true
  [ -z "$ring_made" ] || "$(prog ewring)" destroy BENCH_RING || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

port=
for p in $(seq 22169 22269); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "bench: no free port" >&2; exit 1; }

mkdir -p "$work/params" "$work/log"
cp params/earthworm_global.d "$work/params/"
sed '/^Ring/d' params/earthworm.d >"$work/params/earthworm.d"
echo "Ring BENCH_RING $((0x51420000 + $$ % 65536))" >>"$work/params/earthworm.d"
echo "Ring FLAG_RING $((0x51430000 + $$ % 65536))" >>"$work/params/earthworm.d"
export EW_PARAMS=$work/params EW_INSTALLATION=INST_QUILLFEN EW_LOG=$work/log
"$(prog ewring)" create BENCH_RING --size 1024
ring_made=1
"$(prog event-service)" start "$work/es" "$port" --owner $$ >"$work/channels"
dyn=$(awk '$1 == "DynamicEventChannel" {print $2}' "$work/channels")

# Units 9000.. (the command builder refuses 0001-8FFF), sites S0000...
for ((i = 0; i < units; i++)); do
  printf '%04X S%04d QF\n' $((0x9000 + i)) "$i"
done >"$work/sim.units"
awk '{print $1, "RT130 1", $2, "--", $3}' "$work/sim.units" >"$work/units.map"
"$(prog rtpd-sim)" --units "$work/sim.units" --port-file "$work/sim.port" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.port" ] && break; sleep 0.1; done

cat "$work/channels" - >"$work/loggerscout.d" <<CONF
AgentName benchscout
Region bench
Installation INST_QUILLFEN
ModuleName MOD_LOGGERSCOUT
RingName BENCH_RING
RTPDADDR 127.0.0.1
RTPDPORT $(cat "$work/sim.port")
SNCLFILE $work/units.map
POLLINTERVAL 2
POLLDURATION 60
DEBUGMODE 2
DEBUGLEVEL $level
DEBUGLOGDIR $work
CONF

per_turn=$((units + 1))
"$(prog channel-bench)" tail "$dyn" --count $((turns * per_turn)) --timeout 900 \
  -ORBendPoint giop:tcp:127.0.0.1: >"$work/agent.arrivals" 2>"$work/tail.err" &
tailpid=$!
pids+=("$tailpid")
for _ in $(seq 100); do grep -q connected "$work/tail.err" && break; sleep 0.1; done
"$(prog loggerscout)" "$work/loggerscout.d" -ORBendPoint giop:tcp:127.0.0.1: \
  >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")
wait "$tailpid" || { echo "bench: the agent's messages did not all arrive" >&2; tail -5 "$work/agent.err" >&2; exit 1; }
rss_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
kill -TERM "$agent"

# The minimal client replays the station messages of the last turn.
tail -n "$units" "$work/agent.arrivals" | cut -f2- >"$work/strings.1"
# One replay at a time: the channel's queue holds about a thousand events.
: >"$work/client.arrivals"
for ((r = 0; r < replays; r++)); do
  : >"$work/tail2.err"
  "$(prog channel-bench)" tail "$dyn" --count "$units" --timeout 600 \
    -ORBendPoint giop:tcp:127.0.0.1: >>"$work/client.arrivals" 2>"$work/tail2.err" &
  tailpid=$!
  for _ in $(seq 100); do grep -q connected "$work/tail2.err" && break; sleep 0.1; done
  "$(prog channel-bench)" push "$dyn" "$work/strings.1" >"$work/client.out"
  wait "$tailpid"
done

awk -v units="$units" -v per="$per_turn" -v turns="$turns" -v replays="$replays" -v rss="$rss_kb" \
  -v level="$level" '
  FNR == 1 { file++ }
  file == 1 { t[FNR] = $1; next }
  file == 2 { c[FNR] = $1; next }
  END {
    best_pass = 1e9; best_rate = 0
    for (k = 1; k < turns; k++) {
      id = k * per + 1
      pass = t[id + 1] - t[id]
      rate = (units - 1) / (t[id + units] - t[id + 1])
      if (pass < best_pass) best_pass = pass
      if (rate > best_rate) best_rate = rate
    }
    client = 0
    for (k = 0; k < replays; k++) {
      rate = (units - 1) / (c[(k + 1) * units] - c[k * units + 1])
      if (rate > client) client = rate
    }
    printf "units                         %d (agent DEBUGLEVEL %d; best of %d turns and %d replays)\n", units, level, turns - 1, replays

    printf "polling pass                  %.3f s\n", best_pass
    printf "agent station pushes          %.0f /s\n", best_rate
    printf "minimal client pushes         %.0f /s\n", client
    printf "client/agent ratio            %.2f (goal <= 1.20)\n", client / best_rate
    printf "agent peak RSS                %.1f MB (goal < 50)\n", rss / 1024
  }' "$work/agent.arrivals" "$work/client.arrivals"
