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
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$lp_service_pid/status" 2>/dev/null
}

# lp_rows_by_status: "STATUS COUNT" lines of block_states, nothing when there is no such table.
lp_rows_by_status() {
  [ -f "$lp_db" ] || return 0
  sqlite3 -separator ' ' "file:$lp_db?mode=ro" \
    "SELECT status, COUNT(*) FROM block_states GROUP BY status ORDER BY status" 2>/dev/null || true
}

# lp_row_count: the slots whose row says how they ended (not "Pending").
lp_row_count() {
  [ -f "$lp_db" ] || { echo 0; return; }
  sqlite3 "file:$lp_db?mode=ro" "SELECT COUNT(*) FROM block_states WHERE status != 'Pending'" 2>/dev/null || echo 0
}
