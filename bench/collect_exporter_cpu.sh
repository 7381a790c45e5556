#!/usr/bin/env bash
# CPU of our MySQL collection rounds against the CPU of one scrape of Debian's
# prometheus-mysqld-exporter, both against the same MariaDB in the same run.
#
#   bench/collect_exporter_cpu.sh [build dir]      (default: build)
#
# bench_collect_round_cpu starts a MariaDB of its own on loopback and the exporter towards it (a
# free loopback port; its global status, global variables, replica status and InnoDB status
# collectors on, every other one off), scrapes /metrics 200 times after 5 warm-up scrapes and
# reads the exporter's CPU from /proc/<pid>/stat. Our figures: the steady round on an idle
# server, the steady round under a write load, each after the server's Uptime has advanced,
# and the first round on an empty file (every value stored).
# Goals: a steady round at most 1/8 of a scrape, the first round at most 1/2. The whole server (its
# alert rounds, sniffing, threads and memory with N servers) is bench/server_scale.sh. A report only: the
# exit status is 0 unless the script itself fails; without the exporter it says so and ends.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
BUILD=${1:-$REPO/build}
ROUND_BENCH=$BUILD/bin/bench_collect_round_cpu
[ -x "$ROUND_BENCH" ] || { echo "collect_exporter_cpu: $ROUND_BENCH is not built" >&2; exit 1; }
if [ ! -x /usr/bin/prometheus-mysqld-exporter ]; then
  echo "collect_exporter_cpu: prometheus-mysqld-exporter is not installed (make bench installs tools/packages-bench.txt)"
  exit 0
fi

OUT=$("$ROUND_BENCH" 2>/dev/null)
report() {
  local name=$1 goal=$2 label=$3 line
  line=$(printf '%s\n' "$OUT" | grep "^$name" | tail -1)
  [ -n "$line" ] || { echo "$label: no figure"; return; }
  local round scrape ratio
  round=$(sed -n 's/.*cpu_ms_per_round=\([0-9.]*\).*/\1/p' <<<"$line")
  scrape=$(sed -n 's/.*exporter_cpu_ms_per_scrape=\([-0-9.]*\).*/\1/p' <<<"$line")
  ratio=$(sed -n 's/.*ratio_to_scrape=\([-0-9.]*\).*/\1/p' <<<"$line")
  awk -v l="$label" -v r="$round" -v s="$scrape" -v q="$ratio" -v g="$goal" \
    'BEGIN { printf "%s: round_cpu_ms=%s exporter_cpu_ms_per_scrape=%s ratio=%s (goal <= %s: %s)\n", l, r, s, q, g, (q >= 0 && q <= g + 0 ? "met" : "not met") }'
}
report BM_SteadyRoundIdle 0.125 "steady round, idle server"
report BM_SteadyRoundBusy 0.125 "steady round, write load"
report BM_FirstRoundCpu 0.5 "first round, empty file"
echo "(one thread's round only; the whole server with N servers beside a scrape: bench/server_scale.sh $BUILD)"
