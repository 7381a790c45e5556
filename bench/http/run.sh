#!/usr/bin/env bash
# HTTP throughput of the built server, measured with wrk (Debian package "wrk").
#
#   bench/http/run.sh [build-dir]        (default: build)
#
# Starts a copy of <build>/bin/qorval beside a copy of the built pack <build>/res/Qorval.res in
# a temporary folder, with its own application-data folder and a free port on 127.0.0.1, then
# runs two loads of 20 s each, one new connection per request as browsers of this server use
# them:
#   (a) a static file served from the in-memory pack: /css/qorval_new.css
#   (b) a small web-object reply, free of the session check: /?_object=VersionMgr&_action=Version
# and prints requests/s, the 99th percentile latency, the most live threads and the resident
# memory of the server. Targets on a 2-core machine: (a) >= 5000 requests/s with p99 <= 20 ms,
# (b) >= 3000 requests/s with p99 <= 30 ms. On a larger machine QV_BENCH_CPUS (a taskset CPU
# list such as "0,1") pins the server and wrk to those CPUs. CI builds the tree but never runs
# this.
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ "$build" = /* ]] || build="$root/$build"
for need in "$build/bin/qorval" "$build/res/Qorval.res"; do
  [[ -e "$need" ]] || { echo "missing $need (build first)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d /tmp/qv_bench_http.XXXXXX)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/res" "$work/appdata/Drevon/Qorval"
cp "$build/bin/qorval" "$work/bin/qorval"
cp "$build/res/Qorval.res" "$work/res/Qorval.res"
chmod 750 "$work/appdata/Drevon" "$work/appdata/Drevon/Qorval"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
printf '[GENERAL]\r\nPort=%s\r\nListen_address=127.0.0.1\r\n' "$port" > "$work/appdata/Drevon/Qorval/Qorval.ini"
chmod 600 "$work/appdata/Drevon/Qorval/Qorval.ini"
log="$work/appdata/Drevon/Qorval/Qorval.log"

pin=()
[[ -n "${QV_BENCH_CPUS:-}" ]] && pin=(taskset -c "$QV_BENCH_CPUS")
QORVAL_APPDATA="$work/appdata" "${pin[@]}" "$work/bin/qorval" >"$work/stdout.txt" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Qorval Started!" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "the server ended:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Qorval Started!" "$log" || { echo "the server did not start" >&2; exit 1; }
if ! curl -fsS -o /dev/null "http://127.0.0.1:$port/css/qorval_new.css"; then
  echo "css/qorval_new.css is not served (is it in the pack?)" >&2
  exit 1
fi

# The largest thread count seen while a load runs.
watch_threads() {
  local most=0 n
  while kill -0 "$pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    (( n > most )) && most=$n
    echo "$most" > "$work/threads.new" && mv -f "$work/threads.new" "$work/threads"
    sleep 0.05
  done
}

run_load() {
  local name=$1 url=$2
  echo 0 > "$work/threads"
  watch_threads &
  local watcher=$!
  local out
  out=$("${pin[@]}" wrk -t2 -c64 -d20s --latency -H 'Connection: close' "$url")
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  local rps p99 errors rss hwm
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Socket errors|Non-2xx" <<<"$out" || true)
  rss=$(awk '/^VmRSS:/ {print $2 " " $3}' "/proc/$pid/status")
  hwm=$(awk '/^VmHWM:/ {print $2 " " $3}' "/proc/$pid/status")
  printf '%-28s %10s req/s   p99 %-9s   threads (most) %-4s   RSS %s (peak %s)\n' \
    "$name" "$rps" "$p99" "$(cat "$work/threads")" "$rss" "$hwm"
  [[ -z "$errors" ]] || echo "  $errors"
}

echo "qorval $(basename "$build") on 127.0.0.1:$port, wrk -t2 -c64 -d20s, Connection: close${QV_BENCH_CPUS:+, CPUs $QV_BENCH_CPUS}"
run_load "(a) static css/qorval_new.css" "http://127.0.0.1:$port/css/qorval_new.css"
run_load "(b) VersionMgr reply" "http://127.0.0.1:$port/?_object=VersionMgr&_action=Version"
