#!/usr/bin/env bash
# Measures two builds of velmora-server side by side, runs interleaved so that a busy spell of the
# machine does not fall on one of them only, with Redis pub/sub under the same loads where it has
# a counterpart. One scenario a call:
#
#   bench/ab-bench.sh SCENARIO OLD_SERVER NEW_SERVER [LOADGEN]
#
#   points   load points with no input budget (POINTS, default "100 8000" and "500 1600"): p50, p99,
#            CPU per delivery
#   crowd    9,900 members join within 2 s a room of 100 talking at RATE (default 20) messages a
#            second, then 10 s of talk: share delivered, p50, p99, bytes of join notices
#   bans     two servers through NATS; 4,096 bans reloaded on one, then the other restarted: the
#            longest wait of a line between members during each, and the time the reload took
#   newcomers  1,000 lines said, then 10,000 members connect at once: how long until the last has
#            its greeting and what the room shows after it, and the server's peak memory
#   web      1,000 members talking at 0.2 messages a second each: through the TCP port on both
#            builds, and on the new one half or all of them through its web door (--web): p50 and
#            p99 for the members of each kind, CPU per delivery (WEB_RATE: messages a second in all)
#
# Environment: REPEAT (runs of each, default 3), DURATION (seconds of a load point, default 5),
# EXTRA (more options for both servers), OLD_EXTRA and NEW_EXTRA (for one of them: the same build
# twice with OLD_EXTRA="--history 0" measures what history costs), OUT (where results go).
set -euo pipefail

SCENARIO=${1:?scenario: points, crowd, bans, newcomers or web}
OLD=${2:?old velmora-server}
NEW=${3:?new velmora-server}
LOADGEN=${4:-build/native/bench/velmora-loadgen}
REPEAT=${REPEAT:-3}
DURATION=${DURATION:-5}
RATE=${RATE:-20}
read -r -a POINT_LIST <<< "${POINTS:-100,8000 500,1600}"
read -r -a EXTRA_OPTIONS <<< "${EXTRA:-}"
read -r -a OLD_OPTIONS <<< "${OLD_EXTRA:-}"
read -r -a NEW_OPTIONS <<< "${NEW_EXTRA:-}"
OUT=${OUT:-$(mktemp -d /tmp/velmora-ab.XXXXXX)}
NATS_SERVER=$(command -v nats-server || echo /usr/sbin/nats-server)
START_TIMEOUT=10
mkdir -p "$OUT"
echo "results and logs: $OUT" >&2

wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}
port_printed() { [[ -s $1 ]] && head -1 "$1" | grep -qE '^[0-9]+$'; }
listening() { ss -Hltn "sport = :$1" | grep -q LISTEN; }
field() { sed -nE "s/.* $2=([^ ]*).*/\1/p" <<< "$1"; }

PIDS=()
stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap stop_all EXIT

# start_velmora BINARY NAME OPTION...: sets PORT and PID.
start_velmora() {
  local binary=$1 name=$2; shift 2
  rm -f "$OUT/$name.port"
  "$binary" --port 0 --bind 127.0.0.1 "$@" "${EXTRA_OPTIONS[@]}" > "$OUT/$name.port" 2>> "$OUT/$name.log" < /dev/null &
  PID=$!
  PIDS+=("$PID")
  wait_for $START_TIMEOUT port_printed "$OUT/$name.port" || { echo "$name did not start" >&2; exit 1; }
  PORT=$(head -1 "$OUT/$name.port")
}

start_redis() {
  PORT=$("$LOADGEN" --pick-port)
  redis-server --port "$PORT" --bind 127.0.0.1 --save '' --appendonly no --maxclients 20000 > "$OUT/redis.log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
  wait_for $START_TIMEOUT listening "$PORT" || { echo "redis-server did not start" >&2; exit 1; }
}

# run KIND LABEL LOADGEN_OPTION...: one loadgen run against the server started last.
run() {
  local kind=$1 label=$2; shift 2
  local mode=velmora
  [[ $kind == redis ]] && mode=redis
  local line
  line=$(timeout 300 "$LOADGEN" --mode "$mode" --port "$PORT" --server-pid "$PID" --label "$label" "$@" \
    | grep '^RESULT' || echo "RESULT mode=$mode label=$label failed=yes")
  echo "$kind $line" | tee -a "$OUT/results.txt" >&2
}

per_delivery_us() {  # CPU per delivery from a RESULT line, in microseconds
  awk -v cpu="$(field "$1" server_cpu_pct)" -v rate="$(field "$1" deliveries_per_s)" \
    'BEGIN { if (rate > 0) printf "%.2f", cpu / 100 * 1e6 / rate; else print "-" }'
}

points() {
  local point run kind
  for point in "${POINT_LIST[@]}"; do
    IFS=, read -r clients rate <<< "$point"
    for ((run = 1; run <= REPEAT; run++)); do
      for kind in old new redis; do
        case $kind in
          redis) start_redis ;;
          old) start_velmora "$OLD" old --rate 0 --max-per-address 0 --max-clients 20000 "${OLD_OPTIONS[@]}" ;;
          new) start_velmora "$NEW" new --rate 0 --max-per-address 0 --max-clients 20000 "${NEW_OPTIONS[@]}" ;;
        esac
        run "$kind" "point-$clients-$rate" --clients "$clients" --rate "$rate" --duration "$DURATION"
        stop_all
      done
    done
  done
  echo "point          server  p50 ms   p99 ms   cpu%   us/delivery  complete"
  while read -r kind line; do
    printf '%-14s %-7s %-8s %-8s %-6s %-12s %s\n' "$(field "$line" label)" "$kind" "$(field "$line" p50_ms)" \
      "$(field "$line" p99_ms)" "$(field "$line" server_cpu_pct)" "$(per_delivery_us "$line")" "$(field "$line" complete)"
  done < "$OUT/results.txt"
}

crowd() {
  local run kind
  for ((run = 1; run <= REPEAT; run++)); do
    for kind in old new redis; do
      case $kind in
        redis) start_redis ;;
        old) start_velmora "$OLD" old "${OLD_OPTIONS[@]}" ;;
        new) start_velmora "$NEW" new "${NEW_OPTIONS[@]}" ;;
      esac
      run "$kind" crowd --clients 100 --rate "$RATE" --duration 10 --drain 10 --crowd 9900 --crowd-within 2 \
        --setup-timeout 120
      stop_all
    done
  done
  echo "server  delivered/expected      share    p50 ms     p99 ms     presence bytes  server peak RSS KiB"
  while read -r kind line; do
    local delivered expected
    delivered=$(field "$line" delivered)
    expected=$(field "$line" expected)
    printf '%-7s %-23s %-8s %-10s %-10s %-15s %s\n' "$kind" "$delivered/$expected" \
      "$(awk -v d="$delivered" -v e="$expected" 'BEGIN { if (e > 0) printf "%.1f%%", 100 * d / e }')" \
      "$(field "$line" p50_ms)" "$(field "$line" p99_ms)" "$(field "$line" presence_bytes)" \
      "$(field "$line" server_peak_rss_kib)"
  done < "$OUT/results.txt"
}

# The state directory of a server with 4,096 bans, none of which covers loopback.
write_bans() {
  local dir=$1 i
  mkdir -p "$dir"
  {
    printf '{"version": 1, "bans": ['
    for ((i = 0; i < 4096; i++)); do
      ((i)) && printf ','
      printf '{"range": "10.%d.%d.0/24", "since": "2026-01-01T00:00:00Z", "until": null, "reason": "a list"}' \
        $((i / 256)) $((i % 256))
    done
    printf ']}\n'
  } > "$dir/bans.json"
}

bans() {
  local run kind binary
  for ((run = 1; run <= REPEAT; run++)); do
    for kind in old new; do
      binary=$OLD
      [[ $kind == new ]] && binary=$NEW
      local nats_port store=$OUT/nats-$kind-$run
      nats_port=$("$LOADGEN" --pick-port)
      "$NATS_SERVER" -a 127.0.0.1 -p "$nats_port" -js -sd "$store" > /dev/null 2>> "$OUT/nats.log" < /dev/null &
      PIDS+=("$!")
      wait_for $START_TIMEOUT listening "$nats_port" || { echo "nats-server did not start" >&2; exit 1; }
      # No input budget: the members' lines measure the room, not their budgets.
      local nats=(--nats "nats://127.0.0.1:$nats_port" --room bench --rate 0)
      mkdir -p "$OUT/$kind-$run-a" "$OUT/$kind-$run-b"
      start_velmora "$binary" "$kind-a" "${nats[@]}" --control "$OUT/$kind-$run-a/control" --state-dir "$OUT/$kind-$run-a"
      local port_a=$PORT pid_a=$PID
      start_velmora "$binary" "$kind-b" "${nats[@]}" --control "$OUT/$kind-$run-b/control" --state-dir "$OUT/$kind-$run-b"
      local port_b=$PORT pid_b=$PID
      write_bans "$OUT/$kind-$run-a"
      # Members on both servers talk while the reload's bans reach the bucket and the other server.
      timeout 300 "$LOADGEN" --port "$port_a,$port_b" --server-pid "$pid_a,$pid_b" --clients 4 --rate 50 \
        --duration 15 --label "reload" > "$OUT/loadgen.out" &
      local talking=$!
      sleep 2
      local began=$EPOCHREALTIME
      "$NEW" ctl --control "$OUT/$kind-$run-a/control" --timeout 60 reload > /dev/null
      local took
      took=$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
      wait "$talking" || true
      local line
      line=$(grep '^RESULT' "$OUT/loadgen.out" || echo "RESULT failed=yes")
      echo "$kind reload_answer_ms=$took $line" | tee -a "$OUT/results.txt" >&2
      # The other server starts again with the room's 4,096 bans in its file and in the bucket.
      kill -TERM "$pid_b"
      wait "$pid_b" 2>/dev/null || true
      start_velmora "$binary" "$kind-b" "${nats[@]}" --control "$OUT/$kind-$run-b/control" --state-dir "$OUT/$kind-$run-b"
      line=$(timeout 300 "$LOADGEN" --port "$PORT,$port_a" --server-pid "$PID,$pid_a" --clients 4 --rate 50 \
        --duration 10 --label "restart" | grep '^RESULT' || echo "RESULT failed=yes")
      echo "$kind reload_answer_ms=- $line" | tee -a "$OUT/results.txt" >&2
      stop_all
    done
  done
  echo "server  during   longest wait ms  p99 ms   reload answered in ms  complete"
  while read -r kind answer line; do
    printf '%-7s %-8s %-16s %-8s %-22s %s\n' "$kind" "$(field "$line" label)" "$(field "$line" max_ms)" \
      "$(field "$line" p99_ms)" "${answer#reload_answer_ms=}" "$(field "$line" complete)"
  done < "$OUT/results.txt"
}

newcomers() {
  local run kind dir
  for ((run = 1; run <= REPEAT; run++)); do
    for kind in old new; do
      dir=$OUT/$kind-$run-state
      mkdir -p "$dir"
      if [[ $kind == old ]]; then
        start_velmora "$OLD" old --rate 0 --max-clients 20000 --state-dir "$dir" "${OLD_OPTIONS[@]}"
      else
        start_velmora "$NEW" new --rate 0 --max-clients 20000 --state-dir "$dir" "${NEW_OPTIONS[@]}"
      fi
      run "$kind" said --clients 2 --rate 500 --duration 2
      run "$kind" newcomers --idle 10000 --hold 0 --setup-timeout 120
      stop_all
    done
  done
  echo "server  all greeted ms  first 1000 ms  server peak RSS KiB"
  grep 'label=newcomers ' "$OUT/results.txt" | while read -r kind line; do
    printf '%-7s %-15s %-14s %s\n' "$kind" "$(field "$line" all_ms)" "$(field "$line" first_1000_ms)" \
      "$(field "$line" server_peak_rss_kib)"
  done
}

web() {
  local run kind web_port
  for ((run = 1; run <= REPEAT; run++)); do
    for kind in old-tcp tcp half-web web; do
      web_port=$("$LOADGEN" --pick-port)
      local options=(--rate 0 --max-per-address 0 --connect-burst 0 --max-clients 20000)
      # Browsers come as they would through a reverse proxy on this machine, each with an address
      # of its own.
      case $kind in
        old-tcp) start_velmora "$OLD" old "${options[@]}" "${OLD_OPTIONS[@]}" ;;
        *) start_velmora "$NEW" new "${options[@]}" --web "127.0.0.1:$web_port" --web-trusted-proxy 127.0.0.1 \
          "${NEW_OPTIONS[@]}" ;;
      esac
      local web_clients=0
      [[ $kind == half-web ]] && web_clients=500
      [[ $kind == web ]] && web_clients=1000
      run "$kind" web --clients 1000 --rate "${WEB_RATE:-200}" --duration "$DURATION" --web-port "$web_port" \
        --web-clients "$web_clients"
      stop_all
    done
  done
  echo "members     tcp p50 ms  tcp p99 ms  web p50 ms  web p99 ms  cpu%   us/delivery  complete"
  while read -r kind line; do
    printf '%-11s %-11s %-11s %-11s %-11s %-6s %-12s %s\n' "$kind" "$(field "$line" tcp_p50_ms)" \
      "$(field "$line" tcp_p99_ms)" "$(field "$line" web_p50_ms)" "$(field "$line" web_p99_ms)" \
      "$(field "$line" server_cpu_pct)" "$(per_delivery_us "$line")" "$(field "$line" complete)"
  done < "$OUT/results.txt"
}

case $SCENARIO in
  points | crowd | bans | newcomers | web) "$SCENARIO" ;;
  *)
    echo "unknown scenario $SCENARIO: points, crowd, bans, newcomers or web" >&2
    exit 2
    ;;
esac
