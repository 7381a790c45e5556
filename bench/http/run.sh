#!/usr/bin/env bash
# HTTP throughput of the built server, measured with wrk (Debian package "wrk").
#
#   bench/http/run.sh [build-dir]        (default: build)
#
# Starts a copy of <build>/bin/qorval beside copies of the built pack <build>/res/Qorval.res and
# the shipped counter definitions <build>/res/Counters.def in
# a temporary folder, with its own application-data folder and a free port on 127.0.0.1, then
# runs four loads of 20 s each, one new connection per request as browsers of this server use
# them:
#   (a) a static file served from the in-memory pack: /css/qorval_new.css
#   (b) a small web-object reply, free of the session check: /?_object=VersionMgr&_action=Version
#   (c) the generic-function script /js/helperfunctions.js, sent from the counter manager's shared
#       snapshot (the user file holds one function of the user's, so the server's own text goes)
#   (d) a static file of the pack of the same size as (c), for comparison
# and prints requests/s, the 99th percentile latency, the most live threads and the resident
# memory of the server. Targets on a 2-core machine: (a) >= 5000 requests/s with p99 <= 20 ms,
# (b) >= 3000 requests/s with p99 <= 30 ms, (c) >= 5000 requests/s and at least 90 % of (d).
# The server is started once to make its files and the script's size known, then once more for
# the loads. On a larger machine QV_BENCH_CPUS (a taskset CPU
# list such as "0,1") pins the server and wrk to those CPUs. CI builds the tree but never runs
# this.
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ "$build" = /* ]] || build="$root/$build"
for need in "$build/bin/qorval" "$build/res/Qorval.res" "$build/res/Counters.def"; do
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
cp "$build/res/Counters.def" "$work/res/Counters.def"
chmod 750 "$work/appdata/Drevon" "$work/appdata/Drevon/Qorval"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
printf '[GENERAL]\r\nPort=%s\r\nListen_address=127.0.0.1\r\n' "$port" > "$work/appdata/Drevon/Qorval/Qorval.ini"
chmod 600 "$work/appdata/Drevon/Qorval/Qorval.ini"
log="$work/appdata/Drevon/Qorval/Qorval.log"

pin=()
[[ -n "${QV_BENCH_CPUS:-}" ]] && pin=(taskset -c "$QV_BENCH_CPUS")
# The administrator's session cookie ("SessionID=..."), signed in with the first start's password.
sign_in() {
  local password
  password=$(tr -d '\r\n' < "$work/appdata/Drevon/Qorval/initial-admin-password")
  session=$(curl -fsS -D - -o /dev/null --data-urlencode "_object=Login" --data-urlencode "_action=Login" \
    --data-urlencode "username=admin" --data-urlencode "password=$password" "http://127.0.0.1:$port/x" |
    sed -n 's/^[Ss]et-[Cc]ookie: \(SessionID=[0-9a-f]*\).*/\1/p' | head -1)
  [[ -n "$session" ]] || { echo "could not sign in as the administrator" >&2; exit 1; }
}

start_server() {
  : > "$log"
  QORVAL_APPDATA="$work/appdata" "${pin[@]}" "$work/bin/qorval" >"$work/stdout.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q "Qorval Started!" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "the server ended:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "Qorval Started!" "$log" || { echo "the server did not start" >&2; exit 1; }
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/css/qorval_new.css" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "css/qorval_new.css is not served (is it in the pack?)" >&2
  exit 1
}
stop_server() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# First run: the server makes the user's counter definitions; one function of the user's goes in
# and the size of the script it then sends is taken; the pack gets a static file of that size.
start_server
stop_server
python3 - "$work/appdata/Drevon/Qorval/Counters.def" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT OR REPLACE INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) "
           "VALUES (1001, 'QvBenchPct', 'a, b', 'return b > 0 ? a * 100 / b : \"(n/a)\";')")
db.commit()
PY
start_server
# The user's functions go only to a session with every right: sign in as the administrator.
sign_in
helper_size=$(curl -fsS -H "Cookie: $session" "http://127.0.0.1:$port/js/helperfunctions.js" | wc -c)
grep -q QvBenchPct <(curl -fsS -H "Cookie: $session" "http://127.0.0.1:$port/js/helperfunctions.js") ||
  { echo "the server does not send its own helper script" >&2; exit 1; }
stop_server
python3 - "$work/res/Qorval.res" "$helper_size" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
body = (b"// same size as the helper script\n" + b"x" * int(sys.argv[2]))[: int(sys.argv[2])]
db.execute("INSERT OR REPLACE INTO resources (res_name, res_content, res_lastwritetime, change_flag) "
           "VALUES ('js/benchsamesize.js', ?, 1700000000, 0)", (body,))
db.commit()
PY
start_server
sign_in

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
  local name=$1 url=$2 header=${3:-}
  echo 0 > "$work/threads"
  watch_threads &
  local watcher=$!
  local out
  local extra=()
  [[ -z "$header" ]] || extra=(-H "$header")
  out=$("${pin[@]}" wrk -t2 -c64 -d20s --latency -H 'Connection: close' "${extra[@]}" "$url")
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  local rps p99 errors rss hwm
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  last_rps=$rps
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
run_load "(c) js/helperfunctions.js" "http://127.0.0.1:$port/js/helperfunctions.js" "Cookie: $session"
helper_rps=$last_rps
run_load "(d) static, same size ($helper_size B)" "http://127.0.0.1:$port/js/benchsamesize.js"
awk -v c="$helper_rps" -v d="$last_rps" 'BEGIN { if (d > 0) printf "(c) is %.0f %% of (d) (goal >= 90 %%; >= 5000 req/s)\n", 100 * c / d }'
