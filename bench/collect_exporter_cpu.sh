#!/usr/bin/env bash
# CPU of one MySQL collection round of ours against the CPU of one scrape of Debian's
# prometheus-mysqld-exporter, both against the MariaDB test peer with the same account.
#
#   bench/collect_exporter_cpu.sh [build dir]      (default: build)
#
# The exporter runs on a free loopback port with its global status, global variables, replica
# status and InnoDB status collectors on and every other collector off; /metrics is scraped 200
# times with curl after 5 warm-up scrapes, and the exporter's CPU is read from /proc/<pid>/stat
# (utime + stime). Ours is bench_collect_round_cpu's BM_RoundCpu (getrusage of the process, a
# fresh connection per round, 200 rounds after a warm-up). Goal: a round of ours uses at most a
# third of the CPU of one scrape. A report only: the exit status is 0 unless the script itself
# fails; without the exporter or the peer it says so and ends.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
BUILD=${1:-$REPO/build}
TE=${QV_TESTENV_DIR:-$REPO/build/testenv}
SCRAPES=200

peer() { sed -n "s/^$1=//p" "$TE/peers.env" 2>/dev/null | head -1; }
EXPORTER=$(command -v prometheus-mysqld-exporter || true)
if [ -z "$EXPORTER" ]; then
  echo "collect_exporter_cpu: prometheus-mysqld-exporter is not installed (apt-get install prometheus-mysqld-exporter)"
  exit 0
fi
MARIADB_PORT=$(peer MARIADB_PORT)
if [ -z "$MARIADB_PORT" ]; then
  echo "collect_exporter_cpu: the MariaDB test peer is not running (tools/testenv/start)"
  exit 0
fi
ROUND_BENCH=$BUILD/bin/bench_collect_round_cpu
[ -x "$ROUND_BENCH" ] || { echo "collect_exporter_cpu: $ROUND_BENCH is not built" >&2; exit 1; }

TMP=$(mktemp -d)
EXPORTER_PID=
cleanup() {
  [ -n "$EXPORTER_PID" ] && kill "$EXPORTER_PID" 2>/dev/null && wait "$EXPORTER_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

( umask 077
  printf '[client]\nuser=%s\npassword=%s\nhost=127.0.0.1\nport=%s\n' "$(peer MARIADB_USER)" \
    "$(peer MARIADB_PASSWORD)" "$MARIADB_PORT" >"$TMP/my.cnf" )

port_busy() {
  local hex; hex=$(printf ':%04X' "$1")
  awk -v p="$hex" '$2 ~ p"$" && $4 == "0A" { f = 1 } END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
PORT=29104
while port_busy "$PORT"; do PORT=$((PORT + 1)); done

# Every collector the exporter has on by default is named, so that only the four stay on.
"$EXPORTER" --config.my-cnf="$TMP/my.cnf" --web.listen-address="127.0.0.1:$PORT" \
  --collect.global_status --collect.global_variables --collect.slave_status --collect.engine_innodb_status \
  --no-collect.info_schema.innodb_cmp --no-collect.info_schema.innodb_cmpmem \
  --no-collect.info_schema.query_response_time --no-collect.info_schema.innodb_metrics \
  --no-collect.info_schema.processlist --no-collect.info_schema.tables --no-collect.binlog_size \
  --no-collect.perf_schema.eventsstatements --no-collect.perf_schema.eventswaits \
  --no-collect.perf_schema.tableiowaits --no-collect.perf_schema.indexiowaits \
  --no-collect.perf_schema.tablelocks --no-collect.auto_increment.columns \
  >"$TMP/exporter.log" 2>&1 &
EXPORTER_PID=$!
URL="http://127.0.0.1:$PORT/metrics"
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "$URL" && break
  kill -0 "$EXPORTER_PID" 2>/dev/null || { cat "$TMP/exporter.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf "$URL" | grep -q '^mysql_up 1' || { echo "collect_exporter_cpu: the exporter cannot reach MariaDB" >&2; exit 1; }
for _ in 1 2 3 4 5; do curl -sf -o /dev/null "$URL"; done

ticks() { awk '{ print $14 + $15 }' "/proc/$EXPORTER_PID/stat"; }
before=$(ticks)
for _ in $(seq 1 "$SCRAPES"); do curl -sf -o /dev/null "$URL"; done
after=$(ticks)
HZ=$(getconf CLK_TCK)
scrape_ms=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$SCRAPES" 'BEGIN { printf "%.3f", t * 1000 / hz / n }')

round_ms=$("$ROUND_BENCH" --benchmark_filter='BM_RoundCpu' 2>/dev/null | sed -n 's/.*cpu_ms_per_round=\([0-9.]*\).*/\1/p' | tail -1)
[ -n "$round_ms" ] || { echo "collect_exporter_cpu: bench_collect_round_cpu gave no figure" >&2; exit 1; }
ratio=$(awk -v a="$round_ms" -v b="$scrape_ms" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0 / 3 ? "met" : "not met") }')
echo "exporter_cpu_ms_per_scrape=$scrape_ms round_cpu_ms=$round_ms ratio=$ratio (goal <= 0.333: $verdict)"
