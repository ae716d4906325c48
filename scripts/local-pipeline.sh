# shellcheck shell=bash
# Shared by scripts/demo and bench/pipeline_bench (sourced, not run): starts the local pipeline
# — Redis and RabbitMQ (scripts/test-services), the simulated chain, a listener on the events
# exchange and the service — in a work folder of its own, and stops exactly what it started.
#
#   . "$root/scripts/local-pipeline.sh"
#   lp_init demo                      # work folder, cleanup on exit
#   lp_start_services; lp_start_chain ARGS...; lp_start_tap; lp_start_service ARGS...
#   lp_start_proxy gzip 20            # optional: the service reaches the chain through nginx

lp_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lp_build=${KORBAL_BUILD_DIR:-$lp_root/build}
lp_chain_bin=$lp_build/tests/support/simulated_chain/korbal-simulated-chain
lp_tap_bin=$lp_build/tests/support/korbal-amqp-tap
# KORBAL_SERVICE_BIN: another build of the service, to measure it against this one.
lp_service_bin=${KORBAL_SERVICE_BIN:-$lp_build/src/korbal-program-indexer}
lp_exchange=korbal.events
lp_work=""
lp_services_started=0
lp_chain_pid=""
lp_tap_pid=""
lp_service_pid=""
lp_extra_pids=()  # more chains, listeners: stopped with the rest
lp_proxy_dir=""
lp_proxy_url=""
lp_ca_bundle=""  # a CA bundle the service is run with (KORBAL_BENCH_PROXY_HTTP2)
lp_proxy_count=0

lp_say() { printf '%s\n' "$*" >&2; }

# lp_init NAME: the work folder (kept when KORBAL_KEEP_WORK=1) and the cleanup on exit.
lp_init() {
  lp_work=$(mktemp -d "/tmp/korbal-$1.XXXXXX")
  trap lp_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# lp_wait_for FILE TEXT SECONDS PID: waits until FILE has a line containing TEXT; fails when the
# time passes or the process PID ends first.
lp_wait_for() {
  local file=$1 text=$2 seconds=$3 pid=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -qF -- "$text" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# lp_stop_pid PID [SECONDS]: SIGTERM, then SIGKILL if it is still there after SECONDS; reaps it.
lp_stop_pid() {
  local pid=$1 seconds=${2:-10} i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

lp_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  lp_stop_service
  lp_stop_tap
  lp_stop_proxy
  lp_stop_chain
  lp_stop_extras
  if [ "$lp_services_started" -eq 1 ]; then
    "$lp_root/scripts/test-services" stop "$lp_work/services" || true
  fi
  if [ -n "$lp_work" ]; then
    if [ "${KORBAL_KEEP_WORK:-0}" = 1 ]; then lp_say "work folder kept: $lp_work"; else rm -rf "$lp_work"; fi
  fi
  exit "$status"
}

lp_start_services() {
  lp_say "starting Redis and RabbitMQ (about 10 s)..."
  lp_services_started=1
  "$lp_root/scripts/test-services" start "$lp_work/services"
  # shellcheck disable=SC1091
  . "$lp_work/services/env"
  lp_redis_url=$KORBAL_TEST_REDIS_URL
  lp_amqp_url=$KORBAL_TEST_AMQP_URL
}

# lp_start_chain ARGS...: the simulated chain; sets lp_chain_url.
lp_start_chain() {
  "$lp_chain_bin" "$@" >"$lp_work/chain.out" 2>"$lp_work/chain.err" &
  lp_chain_pid=$!
  if ! lp_wait_for "$lp_work/chain.out" "listening on " 300 "$lp_chain_pid"; then
    lp_say "the simulated chain did not start:"; cat "$lp_work/chain.err" >&2; return 1
  fi
  lp_chain_url=$(sed -n 's/^listening on //p' "$lp_work/chain.out" | head -n 1)
}

# lp_stop_chain: stops it; its last line tells what it served.
lp_stop_chain() {
  [ -n "$lp_chain_pid" ] || return 0
  lp_stop_pid "$lp_chain_pid"
  lp_chain_pid=""
}

# lp_start_chain_as NAME ARGS...: one more simulated chain (an endpoint beside the first, a faulty
# one), its output in $lp_work/NAME.out; sets lp_extra_url and lp_extra_pid. Stopped with the rest,
# or by lp_stop_pid "$lp_extra_pid".
lp_start_chain_as() {
  local name=$1
  shift
  "$lp_chain_bin" "$@" >"$lp_work/$name.out" 2>"$lp_work/$name.err" &
  lp_extra_pid=$!
  lp_extra_pids+=("$lp_extra_pid")
  if ! lp_wait_for "$lp_work/$name.out" "listening on " 300 "$lp_extra_pid"; then
    lp_say "the simulated chain $name did not start:"; cat "$lp_work/$name.err" >&2; return 1
  fi
  lp_extra_url=$(sed -n 's/^listening on //p' "$lp_work/$name.out" | head -n 1)
}

# lp_start_silent_endpoint: a listener that accepts connections into its backlog and never reads
# or answers; sets lp_extra_url and lp_extra_pid (stopped with the rest).
lp_start_silent_endpoint() {
  python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
print(s.getsockname()[1], flush=True)
time.sleep(1e6)' >"$lp_work/silent.port" &
  lp_extra_pid=$!
  lp_extra_pids+=("$lp_extra_pid")
  local i
  for ((i = 0; i < 50; i++)); do [ -s "$lp_work/silent.port" ] && break; sleep 0.1; done
  [ -s "$lp_work/silent.port" ] || { lp_say "the silent endpoint did not start"; return 1; }
  lp_extra_url="http://127.0.0.1:$(cat "$lp_work/silent.port")/"
}

lp_stop_extras() {
  local pid
  for pid in "${lp_extra_pids[@]}"; do lp_stop_pid "$pid"; done
  lp_extra_pids=()
}

# lp_block_requests FILE: the getBlock requests a chain's exit print (in FILE) counts; 0 when it
# served none.
lp_block_requests() {
  local n
  n=$(sed -n 's/^served .*getBlock=\([0-9]*\).*$/\1/p' "$1" | tail -n 1)
  echo "${n:-0}"
}

# lp_start_proxy gzip|plain SEND_TIMEOUT_S: a private nginx in front of the chain (started after
# it), which the service is then given instead of the chain (scripts/test-services proxy); sets
# lp_proxy_url and lp_proxy_dir. With KORBAL_BENCH_PROXY_HTTP2=1 the service is given its https://
# address (HTTP/2 over TLS) and trusts the test CA that signed it: it then runs in a mount
# namespace of its own whose system CA bundle has that CA added (root only).
lp_start_proxy() {
  lp_proxy_count=$((lp_proxy_count + 1))
  lp_proxy_dir=$lp_work/proxy-$lp_proxy_count
  local urls
  urls=$("$lp_root/scripts/test-services" proxy "$lp_proxy_dir" "$lp_chain_url" "$2" "$1") || return 1
  lp_proxy_url=${urls%% *}
  if [ "${KORBAL_BENCH_PROXY_HTTP2:-0}" = 1 ]; then
    lp_proxy_url=${urls##* }
    lp_ca_bundle=$lp_work/ca-bundle.crt
    cat /etc/ssl/certs/ca-certificates.crt "$lp_proxy_dir/tls/ca.crt" >"$lp_ca_bundle"
  fi
}

# lp_stop_proxy: stops it; the service is given the chain itself again.
lp_stop_proxy() {
  [ -n "$lp_proxy_dir" ] || return 0
  "$lp_root/scripts/test-services" stop "$lp_proxy_dir" || true
  lp_proxy_dir=""
  lp_proxy_url=""
}

# lp_proxy_timeouts: the clients the proxy dropped for its send timeout so far.
lp_proxy_timeouts() {
  [ -n "$lp_proxy_dir" ] || { echo 0; return; }
  cat "$lp_proxy_dir"/proxy-*/error.log 2>/dev/null | grep -c "client timed out" || true
}

# lp_start_tap [OUTPUT [TAP OPTIONS...]]: the listener bound to the events exchange, writing bodies
# to OUTPUT (default $lp_work/envelopes.jsonl); the options go to korbal-amqp-tap (--queue NAME
# --queue-type quorum, for example).
lp_start_tap() {
  lp_tap_output=${1:-$lp_work/envelopes.jsonl}
  shift $(($# > 0 ? 1 : 0))
  "$lp_tap_bin" --amqp-url "$lp_amqp_url" --exchange "$lp_exchange" --output "$lp_tap_output" "$@" \
    2>"$lp_work/tap.err" &
  lp_tap_pid=$!
  if ! lp_wait_for "$lp_work/tap.err" "bound to exchange" 30 "$lp_tap_pid"; then
    lp_say "the AMQP listener did not start:"; cat "$lp_work/tap.err" >&2; return 1
  fi
}

# lp_stop_tap: stops it and sets lp_tap_received to the number of messages it got.
lp_stop_tap() {
  [ -n "$lp_tap_pid" ] || return 0
  lp_stop_pid "$lp_tap_pid"
  lp_tap_pid=""
  lp_tap_received=$(sed -n 's/^received \([0-9]*\) messages$/\1/p' "$lp_work/tap.err" | tail -n 1)
}

# lp_start_service ARGS...: the service against the local pipeline (through the proxy when one
# runs); its output goes to $lp_work/service.log. lp_db is its SQLite file.
lp_start_service() {
  lp_db=$lp_work/block_states.db
  local trusting=()
  [ -n "$lp_ca_bundle" ] &&
    trusting=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$lp_ca_bundle")
  (cd "$lp_work" && exec "${trusting[@]}" "$lp_service_bin" --rpc-urls "${lp_proxy_url:-$lp_chain_url}" --amqp-url "$lp_amqp_url" \
    --events-exchange-name "$lp_exchange" --redis-url "$lp_redis_url" --sqlite-path "$lp_db" "$@") \
    >"$lp_work/service.log" 2>&1 &
  lp_service_pid=$!
}

# lp_service_running: whether the service still runs (sets lp_service_status once it ended).
lp_service_running() {
  [ -n "$lp_service_pid" ] || return 1
  kill -0 "$lp_service_pid" 2>/dev/null && return 0
  lp_service_status=0
  wait "$lp_service_pid" 2>/dev/null || lp_service_status=$?
  lp_service_pid=""
  return 1
}

lp_stop_service() {
  [ -n "$lp_service_pid" ] || return 0
  lp_stop_pid "$lp_service_pid" 20
  lp_service_pid=""
}

# lp_peak_rss_kib: the service's peak resident memory so far (VmHWM), while it runs.
lp_peak_rss_kib() {
  lp_status_kib "$lp_service_pid" VmHWM
}

# lp_status_kib PID FIELD: a memory figure of /proc/PID/status in KiB (VmRSS, VmHWM), nothing once
# the process is gone.
lp_status_kib() {
  sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB$/\1/p" "/proc/$1/status" 2>/dev/null
}

# lp_log_levels [FILE]: "LEVEL COUNT" lines of the service's log (default its service.log), by the
# level field of its lines (after the time stamp: info, warning, error, critical, ...); lines of
# another shape (a fatal report on standard error) are counted as "other".
lp_log_levels() {
  awk '$1 ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:.]+Z$/ { n[$2]++; next } { n["other"]++ }
    END { for (l in n) print l, n[l] }' "${1:-$lp_work/service.log}" | sort
}

# lp_log_lines LEVEL [FILE]: the service's log lines of that level.
lp_log_lines() {
  awk -v level="$1" '$1 ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:.]+Z$/ && $2 == level' "${2:-$lp_work/service.log}"
}

# lp_rows_by_status: "STATUS COUNT" lines of block_states, nothing when there is no such table.
lp_rows_by_status() {
  [ -f "$lp_db" ] || return 0
  sqlite3 -separator ' ' "file:$lp_db?mode=ro" \
    "SELECT status, COUNT(*) FROM block_states GROUP BY status ORDER BY status" 2>/dev/null || true
}

# lp_completed: the rows "Completed".
lp_completed() {
  [ -f "$lp_db" ] || { echo 0; return; }
  sqlite3 "file:$lp_db?mode=ro" "SELECT COUNT(*) FROM block_states WHERE status = 'Completed'" 2>/dev/null || echo 0
}

# lp_row_count: the slots whose row says how they ended (not "Pending").
lp_row_count() {
  [ -f "$lp_db" ] || { echo 0; return; }
  sqlite3 "file:$lp_db?mode=ro" "SELECT COUNT(*) FROM block_states WHERE status != 'Pending'" 2>/dev/null || echo 0
}
