#!/usr/bin/env bash
# The web under wrk from one address, with many monitored servers defined: the 503 replies and the
# dashboard charts' latency at 30 connections of 127.0.0.1.
#
#   bench/http/one_address.sh QORVAL_A [QORVAL_B]
#
# QORVAL_A and QORVAL_B are build folders (holding bin/qorval and res/) or programs (a bin/qorval
# whose ../res holds the pack). With two, both servers run side by side over the same MariaDB and
# every load runs against A, then B, then A, then B (QV_WRK_PAIRS pairs), so that the machine's
# other load falls on both alike; the report gives each run and B's ratio to A per pair.
#
# Set-up: a MariaDB of the bench's own (mariadb-install-db and mariadbd of the Debian packages,
# performance_schema with the statement consumers, on a free loopback port), then per server a
# copy of the program with its own application-data folder and a free port on 127.0.0.1, signed in
# as the administrator, an access token, and QV_WRK_SERVERS (200) servers "wrk1".."wrkN" added
# through the JSON interface (addserver, collection every QV_WRK_INTERVAL s (60), everything else
# the interface's defaults, as a user's addserver gets them: sniffing as the interface chooses,
# by performance_schema on this MariaDB); then QV_WRK_SETTLE s (75) so that every server has
# collected. QV_WRK_SNIFFER passes "_enablesniffer" with that value instead (no: the setting of
# the runs before 2026-12-17 evening, every server without a sniffer).
# Loads (QV_WRK_SECONDS s each, default 20; QV_WRK_CONNECTIONS connections, default 30, one wrk
# thread per 15 of them; QV_WRK_LOADS names the loads run, default "charts-ka charts-close"):
#   charts-ka     "MySQLGraph" of "Overview" with the session, the servers in turn and Current and
#                 Delta in turn, wrk's keep-alive default (the server closes each connection)
#   charts-close  the same with "Connection: close"
#   monitors      the JSON interface's "GetAllMonitorsValues" (_type current) with the access
#                 token, the servers in turn, "Connection: close"
#   mixed         "GetAllMonitorsValues" and the charts above in turn, "Connection: close"
# Each line: requests/s, p50/p99/max latency, the 503 replies (wrk's non-2xx count: nothing else
# in these loads answers other than 200) and the server's CPU ms per request.
# QV_WRK_PERF=1 records a CPU profile (perf record -g, 999 Hz) of server A during the first run
# of the last pair into the work folder (kept with QV_WRK_KEEP=1). QV_WRK_STRACE=1: after the
# loads, each load runs 5 s more against each server under strace -f (the calls that open or look
# at files and take file locks, openat by file name), less those of 5 s without requests, per
# request; those runs are not measured.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 QORVAL_A [QORVAL_B]" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
N=${QV_WRK_SERVERS:-200}
INTERVAL=${QV_WRK_INTERVAL:-60}
SNIFFER=${QV_WRK_SNIFFER:-}
SETTLE=${QV_WRK_SETTLE:-75}
SECONDS_EACH=${QV_WRK_SECONDS:-20}
CONNS=${QV_WRK_CONNECTIONS:-30}
PAIRS=${QV_WRK_PAIRS:-2}
PY=/usr/bin/python3

resolve() {  # a build folder or a program -> "program<TAB>res folder"
  local p=$1
  if [ -d "$p" ]; then printf '%s\t%s\n' "$(cd "$p" && pwd)/bin/qorval" "$(cd "$p" && pwd)/res"
  else p=$(cd "$(dirname "$p")" && pwd)/$(basename "$p"); printf '%s\t%s\n' "$p" "$(dirname "$(dirname "$p")")/res"; fi
}

WORK=$(mktemp -d /tmp/qv_wrk_one.XXXXXX)
PIDS=()
MDB_PID=
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$MDB_PID" ]; then kill -TERM "$MDB_PID" 2>/dev/null || true; wait "$MDB_PID" 2>/dev/null || true; fi
  if [ "${QV_WRK_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# A TERM or an interrupt (the QV_WRK_HOLD wait ended by hand) leaves through the EXIT trap too.
trap 'exit 143' TERM
trap 'exit 130' INT

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
urlencode() { "$PY" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# ------------------------------------------------------------------ the MariaDB
MDB=$WORK/mariadb
mkdir -p "$MDB/tmp"
MPORT=$(free_port)
MUSER=qv_wrk
MPASS=$("$PY" -c 'import secrets; print("Qv-" + secrets.token_hex(12))')
mariadb-install-db --no-defaults --datadir="$MDB/data" --user="$(id -un)" --auth-root-authentication-method=socket \
  --skip-test-db --skip-name-resolve >"$MDB/install.log" 2>&1 || { tail -20 "$MDB/install.log" >&2; exit 1; }
/usr/sbin/mariadbd --no-defaults --user="$(id -un)" --datadir="$MDB/data" --tmpdir="$MDB/tmp" \
  --socket="$MDB/mysqld.sock" --pid-file="$MDB/mysqld.pid" --port="$MPORT" --bind-address=127.0.0.1 \
  --skip-name-resolve --log-error="$MDB/error.log" --max-connections=$((N * 2 * 6 + 100)) \
  --max-connect-errors=1000000 --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 \
  --performance-schema=ON --performance-schema-consumer-events-statements-current=ON \
  --performance-schema-consumer-events-statements-history-long=ON >"$MDB/stdout.log" 2>&1 &
MDB_PID=$!
for _ in $(seq 1 600); do
  mariadb-admin --no-defaults --connect-timeout=2 --socket="$MDB/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
  kill -0 "$MDB_PID" 2>/dev/null || { tail -20 "$MDB/error.log" >&2; exit 1; }
  sleep 0.1
done
mariadb --no-defaults --socket="$MDB/mysqld.sock" -uroot <<EOF
CREATE USER '$MUSER'@'127.0.0.1' IDENTIFIED BY '$MPASS';
GRANT ALL PRIVILEGES ON *.* TO '$MUSER'@'127.0.0.1' WITH GRANT OPTION;
EOF
printf '%s' "$MPASS" >"$WORK/mysql-password"

# ------------------------------------------------------------------ the servers
NAMES=()
declare -A PORT PID COOKIE TOKENFILE
start_server() {  # name program res
  local name=$1 program=$2 res=$3 dir=$WORK/$1
  mkdir -p "$dir/bin" "$dir/res" "$dir/app/Drevon/Qorval"
  cp "$program" "$dir/bin/qorval"
  cp "$res/Qorval.res" "$res/Counters.def" "$dir/res/"
  [ -e "$res/Udo.def" ] && cp "$res/Udo.def" "$dir/res/"
  chmod 750 "$dir/app/Drevon" "$dir/app/Drevon/Qorval"
  PORT[$name]=$(free_port)
  printf '[GENERAL]\r\nPort=%s\r\nListen_address=127.0.0.1\r\n' "${PORT[$name]}" >"$dir/app/Drevon/Qorval/Qorval.ini"
  chmod 600 "$dir/app/Drevon/Qorval/Qorval.ini"
  env $(env | sed -n 's/^\(QORVAL_[A-Za-z_]*\)=.*/-u \1/p') QORVAL_APPDATA="$dir/app" "$dir/bin/qorval" >"$dir/out.txt" 2>&1 &
  PID[$name]=$!
  PIDS+=("$!")
  NAMES+=("$name")
}
sign_in() {  # name
  local name=$1 dir=$WORK/$1 url pw cookie="" token=""
  url=http://127.0.0.1:${PORT[$name]}/x
  for _ in $(seq 1 300); do
    kill -0 "${PID[$name]}" 2>/dev/null || { cat "$dir/out.txt" >&2; exit 1; }
    if [ -s "$dir/app/Drevon/Qorval/initial-admin-password" ]; then
      pw=$(tr -d '\r\n' <"$dir/app/Drevon/Qorval/initial-admin-password")
      cookie=$(curl -s -i --max-time 10 -d "_object=Login&_action=Login&username=admin&password=$(urlencode "$pw")" "$url" |
        sed -n 's/^Set-Cookie: \(SessionID=[0-9a-f]\{32\}\).*/\1/p' | head -1 || true)
      [ -n "$cookie" ] && break
    fi
    sleep 0.2
  done
  [ -n "$cookie" ] || { echo "$name: no sign-in" >&2; exit 1; }
  COOKIE[$name]=$cookie
  token=$(curl -s --max-time 10 -H "Cookie: $cookie" \
    -d "_object=UserMgr&_action=AddAccessToken&username=admin&description=wrk-one-address" "$url" |
    grep -o 'Token[\\"]*:[\\"]*[0-9a-f]\{32\}' | grep -o '[0-9a-f]\{32\}' | head -1 || true)
  [ -n "$token" ] || { echo "$name: no access token" >&2; exit 1; }
  TOKENFILE[$name]=$dir/token-header
  printf 'X-QORVAL-TOKEN: %s\n' "$token" >"${TOKENFILE[$name]}"
  chmod 600 "${TOKENFILE[$name]}"
}
add_servers() {  # name
  local name=$1 url=http://127.0.0.1:${PORT[$1]}/x failed=0 reply i sniffer=()
  [ -z "$SNIFFER" ] || sniffer=(--data "_enablesniffer=$SNIFFER")
  for i in $(seq 1 "$N"); do
    reply=$(curl -s --max-time 120 -H @"${TOKENFILE[$name]}" \
      --data "_object=QorvalAPI&_action=addserver&_server=wrk$i&_mysqlhost=127.0.0.1&_mysqlport=$MPORT" \
      --data "_mysqluser=$MUSER&_datacollectioninterval=$INTERVAL" "${sniffer[@]}" \
      --data-urlencode "_mysqlpassword@$WORK/mysql-password" "$url" || true)
    case $reply in *"registered successfully"*) ;; *) failed=$((failed + 1)); echo "$name addserver wrk$i: ${reply:0:200}" >&2 ;; esac
  done
  echo "$name: $N servers added ($failed failed)"
}

i=0
for arg in "$@"; do
  IFS=$'\t' read -r program res < <(resolve "$arg")
  [ -x "$program" ] && [ -e "$res/Qorval.res" ] || { echo "no program or pack for $arg" >&2; exit 1; }
  name=$([ $i = 0 ] && echo A || echo B)
  start_server "$name" "$program" "$res"
  echo "$name = $program"
  i=$((i + 1))
done
for name in "${NAMES[@]}"; do sign_in "$name"; done
ADDERS=()
for name in "${NAMES[@]}"; do add_servers "$name" & ADDERS+=("$!"); done
for p in "${ADDERS[@]}"; do wait "$p"; done
sleep "$SETTLE"
# What the servers were added with: the stores of the servers that sniff, per program.
for name in "${NAMES[@]}"; do
  echo "$name: $(ls "$WORK/$name"/app/Drevon/Qorval/data/*/sniffer.data 2>/dev/null | wc -l) of $N servers with a sniffer store"
done

cat >"$WORK/charts.lua" <<'EOF'
-- The dashboard's charts of the servers in turn, Current and Delta in turn; with QV_WRK_MONITORS
-- "all" the JSON interface's monitor values instead, with "mixed" both in turn.
local n = 0
local servers = tonumber(os.getenv("QV_WRK_N"))
local cookie = os.getenv("QV_WRK_COOKIE")
local token = os.getenv("QV_WRK_TOKEN")
local close = os.getenv("QV_WRK_CLOSE") == "1"
local monitors = os.getenv("QV_WRK_MONITORS") or ""
request = function()
  n = n + 1
  local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
  if close then headers["Connection"] = "close" end
  local body
  if monitors == "all" or (monitors == "mixed" and n % 2 == 0) then
    headers["X-QORVAL-TOKEN"] = token
    body = "_object=QorvalAPI&_action=GetAllMonitorsValues&_server=wrk" .. (1 + math.floor(n / 2) % servers) ..
      "&_type=current"
  else
    headers["Cookie"] = cookie
    body = "_object=DashBoard&_action=MySQLGraph&_servername=wrk" .. (1 + n % servers) ..
      "&_dashboard=Overview&_alltime=" .. (math.floor(n / servers) % 2)
  end
  return wrk.format("POST", "/x", headers, body)
end
EOF

# wrk's latency in ms from its text ("1.23ms", "2.10s", "812.00us").
ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; printf "%.1f", v }'; }
RESULTS=$WORK/results.tsv
: >"$RESULTS"
run_load() {  # name load pair
  local name=$1 load=$2 pair=$3 close=0 out t0 t1 c0 c1 rps n p50 p99 max non2xx perf="" monitors="" token
  [ "$load" = charts-ka ] || close=1
  [ "$load" = monitors ] && monitors=all
  [ "$load" = mixed ] && monitors=mixed
  token=$(sed -n 's/^X-QORVAL-TOKEN: //p' "${TOKENFILE[$name]}")
  if [ "${QV_WRK_PERF:-0}" = 1 ] && [ "$name" = A ] && [ "$pair" = "$PAIRS" ] && [ ! -e "$WORK/perf-A.data" ]; then
    perf record -g -F 999 -p "${PID[$name]}" -o "$WORK/perf-A.data" -- sleep "$SECONDS_EACH" >"$WORK/perf.log" 2>&1 &
    perf=$!
  fi
  c0=$(ticks "${PID[$name]}")
  out=$(QV_WRK_N=$N QV_WRK_COOKIE=${COOKIE[$name]} QV_WRK_CLOSE=$close QV_WRK_MONITORS=$monitors QV_WRK_TOKEN=$token \
    wrk -t$(( (CONNS + 14) / 15 )) -c"$CONNS" -d"${SECONDS_EACH}s" --timeout 10s --latency -s "$WORK/charts.lua" \
    "http://127.0.0.1:${PORT[$name]}/x")
  c1=$(ticks "${PID[$name]}")
  [ -z "$perf" ] || wait "$perf" || true
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p50=$(ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  max=$(ms "$(awk '$1 == "Latency" {print $4}' <<<"$out")")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  non2xx=${non2xx:-0}
  local cpu
  cpu=$(awk -v a="$c0" -v b="$c1" -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (n > 0 ? (b - a) * 1000 / hz / n : 0) }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$load" "$name" "$rps" "$p50" "$p99" "$max" "$non2xx" "$n" "$cpu" >>"$RESULTS"
  printf '%-13s %s pair %s: %8s req/s  p50 %7s ms  p99 %7s ms  max %7s ms  503 %5s of %7s (%s %%)  cpu %s ms/req  load %s\n' \
    "$load" "$name" "$pair" "$rps" "$p50" "$p99" "$max" "$non2xx" "$n" \
    "$(awk -v a="$non2xx" -v b="$n" 'BEGIN { printf "%.2f", (b > 0 ? 100 * a / b : 0) }')" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
}

echo "wrk -c$CONNS from 127.0.0.1, $N servers each (collection every $INTERVAL s, sniffing ${SNIFFER:-as the interface chooses}), ${SECONDS_EACH}s per run, load average before the loads $(cut -d' ' -f1-3 /proc/loadavg)"
for pair in $(seq 1 "$PAIRS"); do
  for load in ${QV_WRK_LOADS:-charts-ka charts-close}; do
    for name in "${NAMES[@]}"; do run_load "$name" "$load" "$pair"; done
  done
done
if [ "${QV_WRK_STRACE:-0}" = 1 ]; then
  # The calls of 5 s (strace -f on every thread of A), counted by call and, for openat, by file
  # name; the calls of 5 s without requests (the rounds') are taken off before the division.
  trace_calls() {  # server, output file, then the command that runs meanwhile
    local name=$1 file=$2 tracer
    shift 2
    strace -f -qq -e trace=openat,stat,newfstatat,fcntl,close -o "$file" -p "${PID[$name]}" &
    tracer=$!
    sleep 1
    "$@"
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
  }
  count_calls() {  # trace file -> "call count" lines, and "openat:<file name> count"
    awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^(openat|stat|newfstatat|fcntl|close)\(/) { c = $i; sub(/\(.*/, "", c);
             n[c]++; if (c == "openat" && match($0, /"[^"]*"/)) { f = substr($0, RSTART + 1, RLENGTH - 2); sub(/.*\//, "", f);
             n["openat:" f]++ } break } } END { for (k in n) print k, n[k] }' "$1"
  }
  for name in "${NAMES[@]}"; do
  trace_calls "$name" "$WORK/strace-$name-idle.txt" sleep 5
  count_calls "$WORK/strace-$name-idle.txt" >"$WORK/calls-$name-idle.txt"
  for load in ${QV_WRK_LOADS:-charts-ka charts-close}; do
    close=1 monitors=""
    [ "$load" = charts-ka ] && close=0
    [ "$load" = monitors ] && monitors=all
    [ "$load" = mixed ] && monitors=mixed
    trace_calls "$name" "$WORK/strace-$name-$load.txt" sh -c "QV_WRK_N=$N QV_WRK_COOKIE=${COOKIE[$name]} QV_WRK_CLOSE=$close \
      QV_WRK_MONITORS=$monitors QV_WRK_TOKEN=$(sed -n 's/^X-QORVAL-TOKEN: //p' "${TOKENFILE[$name]}") \
      wrk -t$(( (CONNS + 14) / 15 )) -c$CONNS -d5s --timeout 10s -s $WORK/charts.lua http://127.0.0.1:${PORT[$name]}/x \
      >$WORK/wrk-strace-$name-$load.txt"
    n=$(awk '/requests in/ {print $1}' "$WORK/wrk-strace-$name-$load.txt")
    count_calls "$WORK/strace-$name-$load.txt" >"$WORK/calls-$name-$load.txt"
    echo "system calls per request of $name under strace, $load ($n requests; less 5 s without requests):"
    awk -v n="$n" 'NR == FNR { idle[$1] = $2; next } { d = $2 - idle[$1]; if (n > 0 && d / n >= 0.01) printf "  %-28s %8.2f\n", $1, d / n }' \
      "$WORK/calls-$name-idle.txt" "$WORK/calls-$name-$load.txt" | sort
  done
  done
fi
# QV_WRK_HOLD=1: the servers stay up after the loads (until the script is ended) for profiling by
# hand; the ports, cookies and the charts script are written to $WORK/hold.env.
if [ "${QV_WRK_HOLD:-0}" = 1 ]; then
  for name in "${NAMES[@]}"; do
    printf '%s_PORT=%s\n%s_PID=%s\n%s_COOKIE=%s\n' "$name" "${PORT[$name]}" "$name" "${PID[$name]}" "$name" "${COOKIE[$name]}"
  done >"$WORK/hold.env"
  echo "holding: $WORK/hold.env (QV_WRK_N=$N, script $WORK/charts.lua)"
  while :; do sleep 60; done
fi
if [ ${#NAMES[@]} = 2 ]; then
  echo "B / A per pair (requests/s, p99, max, CPU per request):"
  awk -F'\t' '{ key = $1 "\t" $2; if ($3 == "A") a[key] = $0; else b[key] = $0 }
    END { for (k in a) if (k in b) { split(a[k], x, "\t"); split(b[k], y, "\t");
      printf "  pair %s %-13s rps %.2f  p99 %.2f  max %.2f  cpu %.2f  (503: A %s, B %s)\n", x[1], x[2],
        y[4] / x[4], (x[6] > 0 ? y[6] / x[6] : 0), (x[7] > 0 ? y[7] / x[7] : 0), (x[10] > 0 ? y[10] / x[10] : 0), x[8], y[8] } }' \
    "$RESULTS" | sort
fi
if [ -e "$WORK/perf-A.data" ]; then
  perf report -i "$WORK/perf-A.data" --no-children --sort symbol --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' |
    head -60 >"$WORK/perf-A.txt" || true
  echo "profile of A: $WORK/perf-A.txt (QV_WRK_KEEP=1 keeps it)"
  head -40 "$WORK/perf-A.txt"
fi
