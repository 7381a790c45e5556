#!/usr/bin/env bash
# The whole server as users run it: the built qorval program with N servers added through the
# JSON interface (addserver with an access token, the interface's defaults: alerts and default
# counters on, sniffing as the interface chooses), all pointing at one MariaDB on loopback under
# different names, beside scrapes of Debian's prometheus-mysqld-exporter of the same MariaDB in
# the same run. The exporter runs with two collector sets, each on an account of its own:
#   "exporter, Debian defaults"      what a user of the Debian package gets: the exporter's
#                                    built-in default collectors (0.14: global_status,
#                                    global_variables, slave_status, info_schema.innodb_cmp,
#                                    info_schema.innodb_cmpmem, info_schema.query_response_time)
#                                    plus the ARGS of /etc/default/prometheus-mysqld-exporter
#                                    (empty as shipped; its connection and listening flags are
#                                    left out, the bench gives its own). Every ratio against a
#                                    goal is taken against this set's scrape.
#   "exporter, our statements' set"  status, variables, replica status and SHOW ENGINE INNODB
#                                    STATUS, every other collector off: the set the runs before
#                                    2026-12-17 evening compared with; reported beside the first
#                                    (QV_SCALE_EXPORTER_OURS=0 leaves it out).
#
#   bench/server_scale.sh [build dir]              (default: build)
#
# Knobs (environment): QV_SCALE_SERVERS (50), QV_SCALE_INTERVAL (collection interval, 60 s),
# QV_SCALE_STEADY_ROUNDS (4: an even number, so that the steady rounds hold whole sniffer
# intervals at the interface's default of 2 minutes), QV_SCALE_SNIFFER_FIRST (120: seconds from
# the start to the sniffers' first round that stores, below), QV_SCALE_SCRAPES (200), QV_SCALE_PERF_SECONDS (0: no profile;
# otherwise perf record (DWARF call graphs) on the server for that many seconds at the start of
# the steady rounds, summarised with perf report), QV_SCALE_PERF_PHASE ("steady", the default;
# "first": the profile starts 5 s before collection is switched on, so it holds the first
# rounds, the quick repeats and the first alert rounds; "adds": it covers the addserver
# requests and stops when they are done), QV_SCALE_PERF_EVENT (none: the CPU clock at 499 Hz;
# a software event such as page-faults: every one of them recorded), QV_SCALE_MARIADB ("own": a MariaDB of the bench's own,
# max_connections sized for N servers (6 each: at 500 servers on a loaded machine 4 each ran
# out), QV_SCALE_MARIADBS of them (1; the servers dealt round them in turn, the exporter
# scraping the first: one MariaDB watched by 1,000 servers spends its cores answering them);
# "peer": the test environment's MariaDB of build/testenv/peers.env, which allows 200
# connections in all and is shared with the tests, so only for a few servers),
# QV_SCALE_ROUND_PROBES (1: time every server's first collection round and quick repeat, below;
# 0: off), QV_SCALE_WEB_SECONDS (0: off; otherwise after the exporter a burst of 30 web clients
# for that many seconds and as many quiet, below), QV_SCALE_RESTART (1: after the exporter, the server is stopped and started again and
# its first interval measured; 0: off), QV_SCALE_KEEP=1 keeps the work folder. A server holds about 18 file descriptors in the server (its stores with
# their WAL and shared-memory files, its connections), and a server the web was asked about up to
# about ten more (the page readers' descriptors SQLite keeps for the next reader, at most four
# per store file), so N is bounded by the open-file limit / 28 (the report counts both; the
# service unit gives 65,536).
#
# Phases, all CPU read from /proc/<pid>/stat (utime + stime of the whole process):
#   baseline   the server signed in, no server listed
#   adds       data collection switched off for all servers through the interface, then the N
#              addserver requests (the add step alone: checks, files, notifier, cache evaluator)
#   first      data collection switched on again: every server starts at once, as after a
#              restart; the first interval holds every server's first round (every value
#              stored), its quick repeat and the first alert rounds; the second interval follows
#   settling   the intervals up to the one after the sniffers' first round that stores: a
#              sniffer's first round (at the start) finds no variables yet and stores nothing, so
#              its next one, a sniffing interval later, is the first to store (the statements
#              prepared, every digest new to the store); with the defaults one interval (the third)
#   steady     QV_SCALE_STEADY_ROUNDS intervals after those
#   restart    the server stopped and started again: one interval, every server's first round
#              on a store that holds its names and values
# Reported: CPU per server-round over the steady rounds (all of them, and the median and maximum
# of the single intervals), the add step, the first, the second and the settling intervals per server, the
# first interval's and the steady rounds' CPU by thread (the server names its threads by the
# part they serve), each server's first collection round and quick repeat timed on their own
# (the round's time on a CPU, see below; the first rounds also by the order they began in), RSS per server over the baseline, threads over time,
# round punctuality (the gaps between a server's timestamps in mysql.data over the steady
# rounds), the exporter's CPU per scrape for each set, each ratio against its goal (steady <= 1/8
# of a scrape, every first round <= 1/2, RSS <= 2 MiB per server; against the Debian defaults'
# scrape, the other set's beside it) and the load average. A report only: the exit status is 0 unless the script itself fails.
# Loopback only: the server listens on 127.0.0.1, the MariaDB and the exporter too.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
QORVAL=$BUILD/bin/qorval
N=${QV_SCALE_SERVERS:-50}
INTERVAL=${QV_SCALE_INTERVAL:-60}
STEADY=${QV_SCALE_STEADY_ROUNDS:-4}
SNIFFER_FIRST=${QV_SCALE_SNIFFER_FIRST:-120}
SCRAPES=${QV_SCALE_SCRAPES:-200}
PERF_SECONDS=${QV_SCALE_PERF_SECONDS:-0}
PERF_PHASE=${QV_SCALE_PERF_PHASE:-steady}
PERF_EVENT=${QV_SCALE_PERF_EVENT:-}
MARIADB_MODE=${QV_SCALE_MARIADB:-own}
MARIADBS=${QV_SCALE_MARIADBS:-1}
EXPORTER=/usr/bin/prometheus-mysqld-exporter
EXPORTER_DEFAULTS=/etc/default/prometheus-mysqld-exporter
# The exporter's collector sets (above): the Debian defaults first, the headline one.
EXP_SETS=(debian)
[ "${QV_SCALE_EXPORTER_OURS:-1}" = 1 ] && EXP_SETS+=(ours)
declare -A EXP_LABEL=([debian]="exporter, Debian defaults" [ours]="exporter, our statements' set")
declare -A EXP_PIDS=() EPORTS=() EXPUSERS=() EXP_MS=() EXP_TICKS_STEADY=() EXP_TICKS_END=() STEADY_SCRAPES=()
PY=/usr/bin/python3
TCK=$(getconf CLK_TCK)

[ -x "$QORVAL" ] || { echo "server_scale: $QORVAL is not built" >&2; exit 1; }
[ -x "$PY" ] || { echo "server_scale: $PY is missing" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/qv-server-scale.XXXXXX)
chmod 700 "$WORK"
QV_PID=; SAMPLER_PID=; SCRAPER_PIDS=(); SYNC_PID=; PERF_PID=; ROUNDS_PID=; PROBES=0
MDB_PIDS=(); MPORTS=()
cleanup() {
  set +e
  [ -n "$SAMPLER_PID" ] && kill "$SAMPLER_PID" 2>/dev/null
  for p in "${SCRAPER_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$SYNC_PID" ] && kill -INT "$SYNC_PID" 2>/dev/null
  [ -n "$PERF_PID" ] && kill -INT "$PERF_PID" 2>/dev/null && wait "$PERF_PID" 2>/dev/null
  [ -n "$ROUNDS_PID" ] && kill -INT "$ROUNDS_PID" 2>/dev/null && wait "$ROUNDS_PID" 2>/dev/null
  [ "$PROBES" = 1 ] && remove_round_probes
  for p in "${EXP_PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  stop_qorval
  for m in "${!MDB_PIDS[@]}"; do
    mariadb-admin --no-defaults --socket="$WORK/mariadb$m/mysqld.sock" -uroot shutdown >/dev/null 2>&1 ||
      kill "${MDB_PIDS[$m]}" 2>/dev/null
  done
  for pid in "${MDB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "${QV_SCALE_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
stop_qorval() {
  [ -n "$QV_PID" ] || return 0
  kill "$QV_PID" 2>/dev/null || true
  for _ in $(seq 1 600); do kill -0 "$QV_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$QV_PID" 2>/dev/null && STOP_KILLED=1 || true
  wait "$QV_PID" 2>/dev/null || true
  QV_PID=
}
trap cleanup EXIT
# free_port, urlencode, ticks, status_field, now, sign_in, sign_in_with_token.
. "$HERE/serverbench.sh"

fd_count() { ls "/proc/$1/fd" | wc -l; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# Every thread of the server: its name (the server names its threads by the part they serve:
# qv-mysql, qv-sniffer, qv-alerts, qv-web...), its CPU time in ns (schedstat) and its minor page
# faults (stat's tenth field; the names have no spaces), one per line.
threads_cpu() {
  local t comm run rest stat
  for t in /proc/"$QV_PID"/task/*; do
    { read -r comm <"$t/comm" && read -r run rest <"$t/schedstat" && read -r stat <"$t/stat"; } 2>/dev/null || continue
    set -- $stat
    printf '%s\t%s\t%s\t%s\n' "${t##*/}" "$comm" "$run" "${10}"
  done >"$WORK/threads-$1.tsv"
}

# ------------------------------------------------------------------ the MariaDB
if [ "$MARIADB_MODE" = peer ]; then
  PEERS=${QV_TESTENV_DIR:-$REPO/build/testenv}/peers.env
  [ -r "$PEERS" ] || { echo "server_scale: no $PEERS (tools/testenv/start)" >&2; exit 1; }
  MPORTS=("$(sed -n 's/^MARIADB_PORT=//p' "$PEERS")")
  MUSER=$(sed -n 's/^MARIADB_USER=//p' "$PEERS")
  MPASS=$(sed -n 's/^MARIADB_PASSWORD=//p' "$PEERS")
  for set in "${EXP_SETS[@]}"; do EXPUSERS[$set]=$MUSER; done
else
  MUSER=qv_scale
  # An account of its own for each of the exporter's sets: the MariaDB's user statistics
  # (userstat) then tell its CPU for our statements from its CPU for each set's.
  EXPUSERS[debian]=qv_scale_exporter
  EXPUSERS[ours]=qv_scale_exporter_ours
  MPASS=$("$PY" -c 'import secrets; print("Qv-" + secrets.token_hex(12))')
  # One instance's servers: every M-th of the N.
  PER_INSTANCE=$(( (N + MARIADBS - 1) / MARIADBS ))
  # The peer's settings that matter to the collection (serverbench.sh), with user statistics;
  # connections for every server's threads.
  start_mariadb() {
    start_own_mariadb "$WORK/mariadb$1" $((PER_INSTANCE * 6 + 100)) --userstat=1
    MDB_PIDS[$1]=$MDB_PID
    MPORTS[$1]=$MPORT
  }
  wait_mariadb() {
    local m=$1 mdb=$WORK/mariadb$1
    wait_own_mariadb "$mdb" "${MDB_PIDS[$m]}" "$MUSER" "$MPASS"
    # The grants Debian's default file tells a user to give the exporter, and SLAVE MONITOR, which
    # MariaDB 10.5 and later ask for SHOW SLAVE STATUS: without it the default slave_status
    # collector is refused on every scrape (an error in the exporter's log each time).
    for set in "${EXP_SETS[@]}"; do
      mariadb --no-defaults --socket="$mdb/mysqld.sock" -uroot <<EOF
CREATE USER '${EXPUSERS[$set]}'@'127.0.0.1' IDENTIFIED BY '$MPASS';
GRANT PROCESS, REPLICATION CLIENT, SELECT ON *.* TO '${EXPUSERS[$set]}'@'127.0.0.1';
EOF
      mariadb --no-defaults --socket="$mdb/mysqld.sock" -uroot \
        -e "GRANT SLAVE MONITOR ON *.* TO '${EXPUSERS[$set]}'@'127.0.0.1'" 2>/dev/null || true
    done
  }
  for m in $(seq 0 $((MARIADBS - 1))); do start_mariadb "$m"; done
  for m in $(seq 0 $((MARIADBS - 1))); do wait_mariadb "$m"; done
fi
printf '%s' "$MPASS" >"$WORK/mysql-password"

# ------------------------------------------------------------------ the server
APP=$WORK/app
CONFIG=$APP/Drevon/Qorval
mkdir -p "$CONFIG"
PORT=$(free_port)
printf '[GENERAL]\r\nPort=%s\r\nListen_address=127.0.0.1\r\n' "$PORT" >"$CONFIG/Qorval.ini"
chmod 600 "$CONFIG/Qorval.ini"
start_qorval() {
  env $(env | sed -n 's/^\(QORVAL_[A-Za-z_]*\)=.*/-u \1/p') QORVAL_APPDATA="$APP" "$QORVAL" >>"$WORK/qorval.out" 2>&1 &
  QV_PID=$!
}
start_qorval
SERVER_PID=$QV_PID
URL=http://127.0.0.1:$PORT/x
sign_in_with_token "$QV_PID" server-scale 300

# Every 5 s: time, CPU ticks, RSS (KiB), threads, load average.
SAMPLES=$WORK/samples.tsv
(
  while kill -0 "$QV_PID" 2>/dev/null; do
    printf '%s\t%s\t%s\t%s\t%s\n' "$(now)" "$(ticks "$QV_PID")" "$(status_field "$QV_PID" VmRSS)" \
      "$(status_field "$QV_PID" Threads)" "$(cut -d' ' -f1 /proc/loadavg)" >>"$SAMPLES" 2>/dev/null || true
    sleep 5
  done
) &
SAMPLER_PID=$!

sleep 5
T0=$(now); TICKS0=$(ticks "$QV_PID"); RSS0=$(status_field "$QV_PID" VmRSS); THREADS0=$(status_field "$QV_PID" Threads)
FDS0=$(fd_count "$QV_PID")
LOAD0=$(loadavg)

# ------------------------------------------------------------------ adding the servers
api() { curl -s --max-time 120 -H @"$WORK/token-header" --data "_object=QorvalAPI&$1" "$URL" || true; }
case $(api "_action=datacollection&_value=disable") in
  *SUCCESS*) ;; *) echo "server_scale: data collection could not be switched off" >&2; exit 1 ;;
esac
# perf record on the server for the phase asked for (see the knobs). Every phase records the whole
# machine and the report keeps the server's samples (--pid): a recording of the process (-p)
# samples each thread on its own clock at the asked frequency, so a thread that runs in short
# bursts (a sniffer's round a minute) got far fewer samples than its CPU time (2 % of the steady
# samples against 19 % of the CPU by /proc), and threads made after perf started about a tenth.
start_perf() {
  [ "$PERF_SECONDS" -gt 0 ] && [ "$PERF_PHASE" = "$1" ] && command -v perf >/dev/null || return 0
  # Buffers of 8 MiB (the default 512 KiB holds about 30 samples of 16 KiB stacks).
  local stack=16384
  [ "$1" = steady ] || stack=8192
  # A software event (QV_SCALE_PERF_EVENT, e.g. page-faults) is recorded every time it happens.
  local what=(-F 499)
  [ -z "$PERF_EVENT" ] || what=(-e "$PERF_EVENT" -c 1)
  perf record --call-graph dwarf,$stack "${what[@]}" -m 8M -a -o "$WORK/perf.data" -- sleep "$PERF_SECONDS" \
    >"$WORK/perf.log" 2>&1 &
  PERF_PID=$!
}
stop_perf() {
  [ -n "$PERF_PID" ] || return 0
  kill -INT "$PERF_PID" 2>/dev/null || true
  wait "$PERF_PID" 2>/dev/null || true
  PERF_PID=
}
# The first collection rounds, timed exactly: uprobes on the collection round
# (PopulateMySQL::Populate, entry and return) and the scheduler's switches over the first half
# interval; a collection thread's run time between its first entry and return is its first round,
# between the second pair its quick repeat. The run time is the scheduler's own account of the
# thread (sched_stat_runtime: what schedstat and the process's CPU count); the time between its
# switches on and off a CPU is given beside it, and also counts what the thread did not run on a
# virtual machine whose CPU the host took meanwhile. Needs perf and a writable tracefs (root).
UPROBES=/sys/kernel/tracing/uprobe_events
PROBE_GROUP=qvscale$$
remove_round_probes() {
  { echo "-:$PROBE_GROUP/round" >>"$UPROBES"; echo "-:$PROBE_GROUP/round_end" >>"$UPROBES"; } 2>/dev/null || true
}
setup_round_probes() {
  [ "${QV_SCALE_ROUND_PROBES:-1}" = 1 ] && command -v perf >/dev/null && [ -w "$UPROBES" ] || return 0
  local off
  off=$("$PY" - "$QORVAL" <<'PYEOF' || true
import subprocess, sys
binary = sys.argv[1]
names = subprocess.run(["nm", binary], capture_output=True, text=True).stdout.splitlines()
addr = [int(l.split()[0], 16) for l in names if l.endswith(" T _ZN13PopulateMySQL8PopulateEv")]
for l in subprocess.run(["readelf", "-lW", binary], capture_output=True, text=True).stdout.splitlines():
    f = l.split()
    if addr and f and f[0] == "LOAD":
        off, vaddr, size = int(f[1], 16), int(f[2], 16), int(f[4], 16)
        if vaddr <= addr[0] < vaddr + size:
            print(hex(addr[0] - vaddr + off))
            break
PYEOF
  )
  [ -n "$off" ] || return 0
  PROBES=1
  { echo "p:$PROBE_GROUP/round $QORVAL:$off" >>"$UPROBES" && echo "r:$PROBE_GROUP/round_end $QORVAL:$off" >>"$UPROBES"; } \
    2>/dev/null || { remove_round_probes; PROBES=0; }
}
start_round_probes() {  # tag of the recording: "" (the first interval) or "restart"
  [ "$PROBES" = 1 ] || return 0
  perf record -a -e sched:sched_switch -e sched:sched_stat_runtime -e "$PROBE_GROUP:round" -e "$PROBE_GROUP:round_end" -m 16M \
    -o "$WORK/rounds${1:-}.data" -- sleep $((INTERVAL / 2 + 5)) >"$WORK/rounds${1:-}.log" 2>&1 &
  ROUNDS_PID=$!
}
setup_round_probes
ADD_FAILED=0
start_perf adds
T_ADD=$(now); TICKS_ADD=$(ticks "$QV_PID")
for i in $(seq 1 "$N"); do
  reply=$(curl -s --max-time 120 -H @"$WORK/token-header" \
    --data "_object=QorvalAPI&_action=addserver&_server=scale$i&_mysqlhost=127.0.0.1&_mysqlport=${MPORTS[$((i % ${#MPORTS[@]}))]}" \
    --data "_mysqluser=$MUSER&_datacollectioninterval=$INTERVAL" \
    --data-urlencode "_mysqlpassword@$WORK/mysql-password" "$URL" || true)
  case $reply in *"registered successfully"*) ;; *) ADD_FAILED=$((ADD_FAILED + 1)); echo "addserver scale$i: ${reply:0:200}" >&2 ;; esac
done
T_ADDED=$(now); TICKS_ADDED=$(ticks "$QV_PID")
[ "$PERF_PHASE" = adds ] && stop_perf
# The first phase's recordings start here: perf takes a moment to attach to every CPU, and a
# first round that starts before it is not seen.
start_perf first
start_round_probes
sleep 5
THREADS_ADDED=$(status_field "$QV_PID" Threads)
threads_cpu on
T_ON=$(now); TICKS_ON=$(ticks "$QV_PID")
case $(api "_action=datacollection&_value=enable") in
  *SUCCESS*) ;; *) echo "server_scale: data collection could not be switched on" >&2; exit 1 ;;
esac

# ------------------------------------------------------------------ first rounds, then steady rounds
# The collector flags of a set (above) in COLLECTORS.
collector_flags() {
  COLLECTORS=()
  case $1 in
    debian)
      # The default file's ARGS as systemd hands them to the program (EnvironmentFile, then
      # $ARGS split on blanks), without the connection and listening flags the bench sets.
      local args="" skip=0 a
      [ -r "$EXPORTER_DEFAULTS" ] && args=$(sed -n 's/^ARGS=//p' "$EXPORTER_DEFAULTS" | tail -1 | sed 's/^"\(.*\)"$/\1/; s/^'"'"'\(.*\)'"'"'$/\1/')
      for a in $args; do
        if [ "$skip" = 1 ]; then skip=0; continue; fi
        case $a in
          --config.my-cnf=* | --web.listen-address=* | -config.my-cnf=* | -web.listen-address=*) ;;
          --config.my-cnf | --web.listen-address | -config.my-cnf | -web.listen-address) skip=1 ;;
          *) COLLECTORS+=("$a") ;;
        esac
      done ;;
    ours)
      # The four collectors a round's figures were first compared with; every other default one off.
      COLLECTORS=(--collect.global_status --collect.global_variables --collect.slave_status --collect.engine_innodb_status
        --no-collect.info_schema.innodb_cmp --no-collect.info_schema.innodb_cmpmem
        --no-collect.info_schema.query_response_time --no-collect.info_schema.innodb_metrics
        --no-collect.info_schema.processlist --no-collect.info_schema.tables --no-collect.binlog_size
        --no-collect.perf_schema.eventsstatements --no-collect.perf_schema.eventswaits
        --no-collect.perf_schema.tableiowaits --no-collect.perf_schema.indexiowaits
        --no-collect.perf_schema.tablelocks --no-collect.auto_increment.columns) ;;
  esac
}
# The exporter of a set towards the first MariaDB, on the set's account (own MariaDB); its
# process in EXP_PIDS and its port in EPORTS. A DATA_SOURCE_NAME in the bench's environment
# would take the place of the my.cnf: it is left out.
start_exporter() {
  local set=$1 port pid
  printf '[client]\nuser=%s\npassword=%s\nhost=127.0.0.1\nport=%s\n' "${EXPUSERS[$set]}" "$MPASS" "${MPORTS[0]}" >"$WORK/my-$set.cnf"
  chmod 600 "$WORK/my-$set.cnf"
  port=$(free_port)
  collector_flags "$set"
  env -u DATA_SOURCE_NAME "$EXPORTER" --config.my-cnf="$WORK/my-$set.cnf" --web.listen-address=127.0.0.1:$port \
    "${COLLECTORS[@]}" >"$WORK/exporter-$set.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    if curl -s --max-time 10 "http://127.0.0.1:$port/metrics" | grep -q '^mysql_up 1'; then
      EXP_PIDS[$set]=$pid; EPORTS[$set]=$port
      return 0
    fi
    sleep 0.1
  done
  echo "server_scale: the ${EXP_LABEL[$set]} did not reach the MariaDB:" >&2
  tail -5 "$WORK/exporter-$set.log" >&2
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  return 1
}
# The collectors the exporter of a set reported enabled at its start, comma-separated.
exporter_scrapers() { grep 'msg="Scraper enabled"' "$WORK/exporter-$1.log" 2>/dev/null | grep -o 'scraper=[^ ]*' | sed 's/^scraper=//' | paste -sd, -; }
scrape() { curl -s --max-time 10 -o /dev/null "http://127.0.0.1:${EPORTS[$1]}/metrics"; }
# The first MariaDB's own figures: its process's CPU ticks, then per account (the user statistics,
# userstat, of the bench's own MariaDB) our account's and each exporter set's CPU seconds and commands.
mariadb_figures() {
  local ticks_m=-1 stats=
  [ -n "${MDB_PIDS[0]:-}" ] && ticks_m=$(ticks "${MDB_PIDS[0]}")
  if [ "$MARIADB_MODE" != peer ]; then
    stats=$(mariadb --no-defaults --socket="$WORK/mariadb0/mysqld.sock" -uroot -N -B -e \
      "SELECT USER, CPU_TIME, SELECT_COMMANDS + UPDATE_COMMANDS + OTHER_COMMANDS FROM information_schema.USER_STATISTICS
       WHERE USER IN ('$MUSER'$(printf ", '%s'" "${EXPUSERS[@]}"))" 2>/dev/null | tr '\t\n' ': ' || true)
  fi
  printf '%s %s\n' "$ticks_m" "$stats"
}
# The first MariaDB's statements by digest (every account's; performance_schema's wall time), to
# tell what a round costs it statement by statement: one file per point.
mariadb_digests() {
  [ "$MARIADB_MODE" != peer ] || return 0
  mariadb --no-defaults --socket="$WORK/mariadb0/mysqld.sock" -uroot -N -B -e \
    "SELECT DIGEST, COUNT_STAR, SUM_TIMER_WAIT, REPLACE(REPLACE(LEFT(DIGEST_TEXT, 90), '\t', ' '), '\n', ' ')
     FROM performance_schema.events_statements_summary_by_digest WHERE DIGEST IS NOT NULL" >"$1" 2>/dev/null || true
}
# Exporter scrapes every 15 s through the steady rounds, between our rounds in the same window
# (alternated, not back to back), one set's scrapes 7.5 s after the other's; each scrape's time
# is one line of steady-scrapes-<set>.
steady_scrapes() {  # set, first scrape's offset (s), end time
  local set=$1 until=$3 next
  next=$("$PY" -c "print(float('$(now)') + $2)")
  while "$PY" -c "import sys; sys.exit(0 if float(sys.argv[1]) + 1 < float(sys.argv[2]) else 1)" "$next" "$until"; do
    sleep_until "$next"
    scrape "$set" && now >>"$WORK/steady-scrapes-$set"
    next=$("$PY" -c "print($next + 15)")
  done
}
sleep_until() { local s; s=$("$PY" -c "import sys; print(max(0.0, float(sys.argv[1]) - float(sys.argv[2])))" "$1" "$(now)"); sleep "$s"; }
# Half an interval in, every server's collection thread has made its first round (and its quick
# repeat, when it makes one) and not yet its second.
sleep_until "$("$PY" -c "print(float('$T_ON') + $INTERVAL / 2)")"
threads_cpu half
if [ -n "$ROUNDS_PID" ]; then wait "$ROUNDS_PID" || true; ROUNDS_PID=; fi
sleep_until "$("$PY" -c "print(float('$T_ON') + $INTERVAL)")"
threads_cpu first; TICKS_FIRST=$(ticks "$QV_PID")
T_FIRST_END=$("$PY" -c "print(float('$T_ON') + 2 * $INTERVAL)")
sleep_until "$T_FIRST_END"
TICKS_SECOND=$(ticks "$QV_PID")
# Whole intervals until the sniffers' first storing rounds (begun a few seconds after the start,
# each some tens of ms) are over.
SETTLE=$("$PY" -c "import math; print(max(2, math.ceil(($SNIFFER_FIRST + 10) / $INTERVAL)))")
sleep_until "$("$PY" -c "print(float('$T_ON') + $SETTLE * $INTERVAL)")"
# The exporters for the scrapes inside the steady rounds (started before them: their start is
# not counted), and the durable syncs of the server over the steady rounds.
if [ -x "$EXPORTER" ]; then
  for set in "${EXP_SETS[@]}"; do start_exporter "$set" || true; done
fi
T_STEADY=$(now); TICKS_STEADY=$(ticks "$QV_PID"); LOAD_STEADY=$(loadavg)
threads_cpu steady
MDB_STEADY=$(mariadb_figures)
mariadb_digests "$WORK/digests-steady"
offset=7
for set in "${EXP_SETS[@]}"; do
  EXP_TICKS_STEADY[$set]=-1
  : >"$WORK/steady-scrapes-$set"
  if [ -n "${EXP_PIDS[$set]:-}" ]; then
    EXP_TICKS_STEADY[$set]=$(ticks "${EXP_PIDS[$set]}")
    steady_scrapes "$set" "$offset" "$("$PY" -c "print(float('$T_STEADY') + $STEADY * $INTERVAL)")" &
    SCRAPER_PIDS+=("$!")
  fi
  offset=$("$PY" -c "print($offset + 7.5)")
done
SYNC_PID=
if command -v perf >/dev/null; then
  perf stat -x, -e syscalls:sys_enter_fdatasync -e syscalls:sys_enter_fsync -p "$QV_PID" -o "$WORK/syncs.csv" \
    -- sleep "$((STEADY * INTERVAL))" >/dev/null 2>&1 &
  SYNC_PID=$!
fi
if [ "$PERF_PHASE" = first ] && [ -n "$PERF_PID" ]; then wait "$PERF_PID" || true; PERF_PID=; fi
start_perf steady
T_STEADY_END=$("$PY" -c "print(float('$T_STEADY') + $STEADY * $INTERVAL)")
sleep_until "$T_STEADY_END"
T_END=$(now); TICKS_END=$(ticks "$QV_PID"); RSS_END=$(status_field "$QV_PID" VmRSS)
threads_cpu end
for p in "${SCRAPER_PIDS[@]}"; do wait "$p" || true; done
SCRAPER_PIDS=()
MDB_END=$(mariadb_figures)
mariadb_digests "$WORK/digests-end"
for set in "${EXP_SETS[@]}"; do
  EXP_TICKS_END[$set]=-1
  [ -n "${EXP_PIDS[$set]:-}" ] && EXP_TICKS_END[$set]=$(ticks "${EXP_PIDS[$set]}")
  STEADY_SCRAPES[$set]=$(wc -l <"$WORK/steady-scrapes-$set")
done
if [ -n "$SYNC_PID" ]; then wait "$SYNC_PID" || true; SYNC_PID=; fi
SYNCS=$(awk -F, '/sys_enter_f(data)?sync/ { n += $1 } END { print n + 0 }' "$WORK/syncs.csv" 2>/dev/null || echo -1)
[ -s "$WORK/syncs.csv" ] || SYNCS=-1
THREADS_END=$(status_field "$QV_PID" Threads); LOAD_END=$(loadavg); FDS_END=$(fd_count "$QV_PID")
if [ -n "$PERF_PID" ]; then wait "$PERF_PID" || true; PERF_PID=; fi

# ------------------------------------------------------------------ the exporter, same MariaDB, same run
# Each set's exporter process on its own clock: SCRAPES scrapes each after 5 warm-up ones, the
# sets taken in turn 20 scrapes at a time, so that the machine's other load falls on both alike.
for set in "${EXP_SETS[@]}"; do EXP_MS[$set]=-1; done
if [ -x "$EXPORTER" ]; then
  declare -A e0=()
  for set in "${EXP_SETS[@]}"; do
    [ -n "${EXP_PIDS[$set]:-}" ] || start_exporter "$set" || continue
    for _ in 1 2 3 4 5; do scrape "$set"; done
    e0[$set]=$(ticks "${EXP_PIDS[$set]}")
  done
  for ((done_ = 0; done_ < SCRAPES; done_ += 20)); do
    for set in "${!e0[@]}"; do
      for _ in $(seq 1 $((SCRAPES - done_ < 20 ? SCRAPES - done_ : 20))); do scrape "$set"; done
    done
  done
  for set in "${!e0[@]}"; do
    EXP_MS[$set]=$("$PY" -c "print(($(ticks "${EXP_PIDS[$set]}") - ${e0[$set]}) * 1000.0 / $TCK / $SCRAPES)")
  done
  for set in "${!EXP_PIDS[@]}"; do kill "${EXP_PIDS[$set]}" 2>/dev/null; wait "${EXP_PIDS[$set]}" 2>/dev/null || true; done
  EXP_PIDS=()
else
  echo "server_scale: prometheus-mysqld-exporter is not installed (make bench installs tools/packages-bench.txt)"
fi
LOAD_EXPORTER=$(loadavg)
EXPORTER_MS=${EXP_MS[debian]}
EXPORTER_OURS_MS=${EXP_MS[ours]:--1}
# A MariaDB that ended during the run (one instance for 1,000 servers ran out of descriptors and
# crashed) leaves every figure after its end void.
for m in "${!MDB_PIDS[@]}"; do
  kill -0 "${MDB_PIDS[$m]}" 2>/dev/null ||
    echo "server_scale: MariaDB instance $m ended during the run (its error.log is kept with QV_SCALE_KEEP=1): the figures after its end are void"
done

# ------------------------------------------------------------------ the web, a burst and after it
# QV_SCALE_WEB_SECONDS (0: off): bench_web_load's BM_WebMemory attached to this server, i.e. 30
# clients of one address for that many seconds, each asking in turn for a server's dashboard
# charts (signed in), its monitors' current values (access token) and its monitors page, the
# servers taken in turn; then as many seconds with no request. Its resident memory before the
# burst, at its peak, at the end of the load and at the end of the quiet time (goal: within
# 10 % of before).
WEB_SECONDS=${QV_SCALE_WEB_SECONDS:-0}
WEB_JSON=
if [ "$WEB_SECONDS" -gt 0 ]; then
  if [ -x "$BUILD/bin/bench_web_load" ]; then
    sign_in
    WEB_JSON=$WORK/web.json
    WEB_FDS_BEFORE=$(fd_count "$QV_PID")
    QV_BENCH_WEB_ATTACH_PORT=$PORT QV_BENCH_WEB_ATTACH_PID=$QV_PID QV_BENCH_WEB_COOKIE=$COOKIE \
      QV_BENCH_WEB_TOKEN=$TOKEN QV_BENCH_WEB_SERVERS=scale:$N QV_BENCH_WEB_MEMORY_SECONDS=$WEB_SECONDS \
      "$BUILD/bin/bench_web_load" --benchmark_filter='^BM_WebMemory/' --benchmark_format=json \
      >"$WEB_JSON" 2>"$WORK/web.log" || { echo "server_scale: the web burst failed:" >&2; tail -5 "$WORK/web.log" >&2; WEB_JSON=; }
    WEB_FDS_AFTER=$(fd_count "$QV_PID")
  else
    echo "server_scale: $BUILD/bin/bench_web_load is not built: no web burst"
  fi
fi

kill "$SAMPLER_PID" 2>/dev/null || true; wait "$SAMPLER_PID" 2>/dev/null || true; SAMPLER_PID=
STOP_KILLED=0; T_STOP=$(now)
stop_qorval
STOP_SECONDS=$("$PY" -c "print(round($(now) - $T_STOP, 1))"); STOP_KILLED_FIRST=$STOP_KILLED

# ------------------------------------------------------------------ a restart
# The same server list started again (QV_SCALE_RESTART, 1): every server's first round then reads
# a store that holds its names and values, as after any restart of the service; its first half
# interval is timed as above, and the process's CPU over its first interval (its own start
# included) is read.
RESTARTED_PID=
if [ "${QV_SCALE_RESTART:-1}" = 1 ]; then
  start_round_probes restart
  sleep 5
  start_qorval
  RESTARTED_PID=$QV_PID
  T_RESTART=$(now)
  sleep_until "$("$PY" -c "print(float('$T_RESTART') + $INTERVAL / 2)")"
  threads_cpu restart-half
  if [ -n "$ROUNDS_PID" ]; then wait "$ROUNDS_PID" || true; ROUNDS_PID=; fi
  sleep_until "$("$PY" -c "print(float('$T_RESTART') + $INTERVAL)")"
  if kill -0 "$QV_PID" 2>/dev/null; then
    TICKS_RESTART=$(ticks "$QV_PID")
    threads_cpu restart-first
    stop_qorval
  else
    wait "$QV_PID" 2>/dev/null && status=0 || status=$?
    echo "server_scale: the restarted server ended within its first interval (exit status $status):" >&2
    tail -20 "$WORK/qorval.out" >&2
    RESTARTED_PID=; QV_PID=
  fi
fi

# ------------------------------------------------------------------ punctuality (stores read after the stop)
: >"$WORK/timestamps.tsv"
for file in "$APP"/Drevon/Qorval/data/*/mysql.data; do
  [ -f "$file" ] || continue
  sqlite3 -readonly "$file" "SELECT server_timestamp FROM timestamp_master ORDER BY timestamp_id" 2>/dev/null |
    awk -v f="$file" '{ print f "\t" $1 }' >>"$WORK/timestamps.tsv" || true
done

# ------------------------------------------------------------------ the report
# Each exporter set for the report: (key, name, collectors, CPU per back-to-back scrape, its
# ticks at the steady rounds' start and end, its scrapes in them, its MariaDB account).
EXP_PY=
for set in "${EXP_SETS[@]}"; do
  EXP_PY+="(\"$set\", \"${EXP_LABEL[$set]}\", \"$(exporter_scrapers "$set")\", ${EXP_MS[$set]}, ${EXP_TICKS_STEADY[$set]:--1}, ${EXP_TICKS_END[$set]:--1}, ${STEADY_SCRAPES[$set]:-0}, \"${EXPUSERS[$set]}\"), "
done
"$PY" - "$WORK" <<EOF
import statistics, sys
work = sys.argv[1]
n, interval, steady_rounds, tck = $N, $INTERVAL, $STEADY, $TCK
t0, t_add, t_added, t_on, t_steady, t_end = $T0, $T_ADD, $T_ADDED, $T_ON, $T_STEADY, $T_END
ticks0, ticks_add, ticks_added, ticks_on, ticks_first = $TICKS0, $TICKS_ADD, $TICKS_ADDED, $TICKS_ON, $TICKS_FIRST
ticks_steady, ticks_end, ticks_second, settle = $TICKS_STEADY, $TICKS_END, $TICKS_SECOND, $SETTLE
rss0, rss_end = $RSS0, $RSS_END
exporter = $EXPORTER_MS
ms = lambda t: t * 1000.0 / tck

samples = []
for line in open(work + "/samples.tsv"):
    f = line.split("\t")
    if len(f) == 5 and f[1] and f[2] and f[3]:
        samples.append((float(f[0]), int(f[1]), int(f[2]), int(f[3]), float(f[4])))

def ticks_at(t):
    # linear between the two samples around t
    before = [s for s in samples if s[0] <= t]
    after = [s for s in samples if s[0] >= t]
    if not before or not after: return None
    a, b = before[-1], after[0]
    if b[0] == a[0]: return a[1]
    return a[1] + (b[1] - a[1]) * (t - a[0]) / (b[0] - a[0])

steady_seconds = t_end - t_steady
steady_rounds_seen = steady_seconds / interval
steady = ms(ticks_end - ticks_steady) / steady_rounds_seen / n
per_round = []
for k in range(int(steady_rounds_seen + 1e-6)):
    a, b = ticks_at(t_steady + k * interval), ticks_at(t_steady + (k + 1) * interval)
    if a is not None and b is not None: per_round.append(ms(b - a) / n)
add = ms(ticks_added - ticks_add) / n
first = ms(ticks_first - ticks_on) / n
second = ms(ticks_second - ticks_first) / n
settling = ms(ticks_steady - ticks_second) / n / (settle - 2) if settle > 2 else None
rss_per_server = (rss_end - rss0) / 1024.0 / n

def ratio(v): return v / exporter if exporter > 0 else float("nan")
def verdict(v, goal): return "met" if exporter > 0 and ratio(v) <= goal else "not met"

print(f"servers={n} interval_s={interval} steady_rounds={steady_rounds_seen:.2f} add_seconds={t_added - t_add:.1f} add_failed=$ADD_FAILED mariadb=$MARIADB_MODE instances=${#MPORTS[@]}")
print(f"load average: before adds $LOAD0 | steady start $LOAD_STEADY | steady end $LOAD_END | exporter $LOAD_EXPORTER")
# Each set of the exporter: its collectors, its CPU per back-to-back scrape, and scraping every
# 15 s inside the steady rounds (alternated with our rounds in the same window) its process's CPU
# per scrape there. The goals are judged against the Debian defaults' scrape (the first set).
exps = [$EXP_PY]
exp_ms = {e[0]: e[3] for e in exps}
for key, name, scrapers, e_ms, et0, et1, e_scrapes, e_user in exps:
    print(f"{name} (collectors {scrapers or 'not read'}): cpu_ms_per_scrape={e_ms:.2f} ({$SCRAPES} scrapes after 5 warm-up)")
    window = ms(et1 - et0) / e_scrapes if e_scrapes > 0 and min(et0, et1) >= 0 else -1
    if window > 0:
        goal = f" (goal <= 0.125: {'met' if steady / window <= 0.125 else 'not met'})" if key == "debian" else ""
        print(f"  in the steady rounds: {e_scrapes} scrapes 15 s apart, cpu_ms_per_scrape={window:.2f}; "
              f"steady cpu_ms_per_server_round / scrape = {steady / window:.3f}{goal}")
# The monitored MariaDB's own CPU (the first instance) over the steady rounds: its process, and per
# account from its user statistics (ours: every server's collection and sniffer connections).
def mdb(text):
    f = text.split()
    users = {}
    for part in f[1:]:
        u, cpu, cmds = part.split(":")
        users[u] = (float(cpu), int(cmds))
    return int(f[0]), users
servers0 = sum(1 for i in range(1, n + 1) if i % $MARIADBS == 0)
(m0, u0), (m1, u1) = mdb("$MDB_STEADY"), mdb("$MDB_END")
rounds0 = servers0 * steady_rounds_seen
if m0 >= 0 and m1 >= 0 and rounds0 > 0:
    print(f"monitored MariaDB (instance 0, {servers0} servers) in the steady rounds: process cpu_ms_per_server_round="
          f"{ms(m1 - m0) / rounds0:.2f} (exporter scrapes included), cores busy={ms(m1 - m0) / 1000.0 / steady_seconds:.3f}")
    if "$MUSER" in u0 and "$MUSER" in u1 and all(e[7] != "$MUSER" for e in exps):
        ours = (u1["$MUSER"][0] - u0["$MUSER"][0]) * 1000.0 / rounds0
        ours_cmds = (u1["$MUSER"][1] - u0["$MUSER"][1]) / rounds0
        print(f"  its CPU for our account per server-round={ours:.3f} ms ({ours_cmds:.1f} statements)")
        for key, name, scrapers, e_ms, et0, et1, e_scrapes, e_user in exps:
            if e_user in u0 and e_user in u1 and e_scrapes > 0:
                theirs = (u1[e_user][0] - u0[e_user][0]) * 1000.0 / e_scrapes
                theirs_cmds = (u1[e_user][1] - u0[e_user][1]) / e_scrapes
                goal = f" (goal <= 1: {'met' if theirs > 0 and ours <= theirs else 'not met'})" if key == "debian" else ""
                print(f"  for the {name} per scrape={theirs:.3f} ms ({theirs_cmds:.1f} statements); ratio ours / it="
                      f"{ours / theirs if theirs > 0 else float('nan'):.3f}{goal}")
def digest_file(path):
    out = {}
    try:
        for line in open(path):
            f = line.rstrip("\n").split("\t")
            if len(f) >= 4:
                out[f[0]] = (int(f[1]), int(f[2]), f[3])
    except OSError:
        pass
    return out
d0, d1 = digest_file("$WORK/digests-steady"), digest_file("$WORK/digests-end")
if d1 and rounds0 > 0:
    grown = []
    for k, (count, wait, text) in d1.items():
        c0, w0, _ = d0.get(k, (0, 0, ""))
        if wait > w0:
            grown.append(((wait - w0) / 1e9, count - c0, text))
    grown.sort(reverse=True)
    total = sum(g[0] for g in grown)
    print(f"  its statements by digest in the steady rounds (every account, wall time): {total / rounds0:.3f} ms per server-round; the largest:")
    for wait_ms, count, text in grown[:8]:
        print(f"    {wait_ms / rounds0:8.3f} ms {count / rounds0:6.2f} calls per server-round  {text}")
syncs = $SYNCS
if syncs >= 0:
    print(f"durable syncs (fdatasync + fsync) in the steady rounds: {syncs} = {syncs / (n * steady_rounds_seen):.2f} per server-round")
ours_set = exp_ms.get("ours", -1)
beside = f"; against our statements' set's scrape {steady / ours_set:.3f}" if ours_set > 0 else ""
print(f"steady cpu_ms_per_server_round={steady:.2f} ratio={ratio(steady):.3f} (goal <= 0.125: {verdict(steady, 0.125)}; "
      f"against the Debian defaults' scrape{beside})")
if per_round:
    print(f"steady single rounds cpu_ms_per_server: median={statistics.median(per_round):.2f} max={max(per_round):.2f} "
          f"all={' '.join('%.2f' % v for v in per_round)}")
print(f"add step cpu_ms_per_server={add:.2f} (addserver, collection off)")
# The goal of a half scrape is each first collection round's (timed on its own below); the first
# interval holds the threads' starts, the first rounds, the quick repeats, the first alert
# rounds and the sniffers' first rounds.
print(f"first interval cpu_ms_per_server={first:.2f} ratio={ratio(first):.3f} (threads' start, first round, quick repeat, first alert and sniffer rounds)")
print(f"second interval cpu_ms_per_server={second:.2f} ratio={ratio(second):.3f}")
if settling is not None:
    print(f"settling intervals 3-{settle} cpu_ms_per_server_round={settling:.2f} ratio={ratio(settling):.3f} (the sniffers' first rounds that store)")
# CPU by thread kind (thread names; schedstat, ns). A thread made in a phase counts from 0; what
# threads that ended in a phase used is the process's ticks less the live threads' sum.
def threads(tag):
    out = {}
    if tag == "none": return out
    for line in open(f"{work}/threads-{tag}.tsv"):
        tid, comm, run, faults = line.rstrip("\n").split("\t")
        out[tid] = (comm, int(run), int(faults))
    return out
def faults_by_kind(a, b, per):
    ta, tb, kinds = threads(a), threads(b), {}
    for tid, (comm, run, faults) in tb.items():
        kinds[comm] = kinds.get(comm, 0) + faults - (ta[tid][2] if tid in ta else 0)
    return " ".join(f"{k}={v / per:.1f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]) if v / per >= 0.5)
def by_kind(a, b, total_ms, per):
    ta, tb, kinds = threads(a), threads(b), {}
    for tid, (comm, run, faults) in tb.items():
        kinds[comm] = kinds.get(comm, 0) + (run - (ta[tid][1] if tid in ta else 0)) / 1e6
    ended = total_ms - sum(kinds.values())
    parts = [f"{k}={v / per:.2f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]) if v / per >= 0.005]
    return " ".join(parts) + f" ended-or-unsampled={ended / per:.2f}"
print(f"first interval by thread: {by_kind('on', 'first', ms(ticks_first - ticks_on), n)}")
print(f"first interval minor page faults by thread, per server: {faults_by_kind('on', 'first', n)}")
print(f"steady by thread, per server-round: {by_kind('steady', 'end', ms(ticks_end - ticks_steady), n * steady_rounds_seen)}")
print(f"steady minor page faults by thread, per server-round: {faults_by_kind('steady', 'end', n * steady_rounds_seen)}")
# Each MySQL collection thread from its start to half an interval: the thread's start (its
# store opened, the counts read), the first round and the quick repeat when there is one.
t_on_threads, t_half = threads("on"), threads("half")
firsts = sorted(run / 1e6 for tid, (comm, run, faults) in t_half.items() if comm == "qv-mysql" and tid not in t_on_threads)
if firsts:
    med, p90, top = statistics.median(firsts), firsts[int(0.9 * (len(firsts) - 1))], firsts[-1]
    print(f"collection threads to half an interval (start, first round, quick repeat; {len(firsts)} threads) cpu_ms: "
          f"median={med:.2f} p90={p90:.2f} max={top:.2f} ratio median={ratio(med):.3f} max={ratio(top):.3f}")
if "$RESTARTED_PID":
    print(f"after a restart, first interval cpu_ms_per_server={ms(${TICKS_RESTART:-0}) / n:.2f} ratio={ratio(ms(${TICKS_RESTART:-0}) / n):.3f} "
          f"(the process's start included); by thread: {by_kind('none', 'restart-first', ms(${TICKS_RESTART:-0}), n)}")
print(f"stop: {$STOP_SECONDS} s from the signal to the process's end{' (killed after 60 s)' if $STOP_KILLED_FIRST else ''}")
print(f"cores busy: steady={ms(ticks_end - ticks_steady) / 1000.0 / steady_seconds:.3f}")
print(f"rss: baseline={rss0 / 1024.0:.1f} MiB end={rss_end / 1024.0:.1f} MiB per_server={rss_per_server:.2f} MiB (goal <= 2: {'met' if rss_per_server <= 2 else 'not met'})")
print(f"descriptors: baseline=$FDS0 end=$FDS_END per_server={($FDS_END - $FDS0) / n:.2f} (open-file limit {$(ulimit -n)}: {($(ulimit -n) - $FDS0) // max(1, ($FDS_END - $FDS0) / n):.0f} servers)")
th = [(s[0] - t0, s[3]) for s in samples]
steady_th = [c for (t, c) in th if t >= t_steady - t0 and t <= t_end - t0]
print(f"threads: baseline=$THREADS0 after_adds=$THREADS_ADDED end=$THREADS_END steady_min={min(steady_th) if steady_th else -1} steady_max={max(steady_th) if steady_th else -1} per_server={((steady_th and max(steady_th) or 0) - $THREADS0) / n:.2f}")
marks = []
for t, c in th[:: max(1, len(th) // 24)]:
    marks.append(f"{t:.0f}s:{c}")
print("threads over time: " + " ".join(marks))
web_json = "$WEB_JSON"
if web_json:
    import json
    try:
        c = json.load(open(web_json))["benchmarks"][0]
        over = c["idle_over_before_pct"]
        print(f"web burst ($WEB_SECONDS s of 30 clients over the {n} servers, then $WEB_SECONDS s quiet): rss before={c['rss_before_mib']:.1f} "
              f"peak={c['rss_peak_mib']:.1f} end_of_load={c['rss_after_load_mib']:.1f} after={c['rss_idle_mib']:.1f} MiB "
              f"(lowest {c['rss_idle_min_mib']:.1f}), over before {over:.1f} % (goal <= 10 %: {'met' if over <= 10 else 'not met'}), "
              f"growth returned {c['returned_pct']:.0f} %; requests={c['requests']:.0f} refused={c['refused']:.0f} "
              f"failed={c['failed']:.0f} threads peak={c['threads_peak']:.0f} after={c['threads_idle']:.0f} "
              f"descriptors before=${WEB_FDS_BEFORE:-0} after=${WEB_FDS_AFTER:-0}")
        for line in open(work + "/web.log"):
            if line.startswith("BM_WebMemory:"): print("  " + line.rstrip()[:500])
    except (OSError, ValueError, KeyError, IndexError) as e:
        print(f"web burst: no figures ({e})")

stamps = {}
for line in open(work + "/timestamps.tsv"):
    f, s = line.rstrip("\n").split("\t")
    if s: stamps.setdefault(f, []).append(int(s))
late = []
missing = 0
for f, ts in stamps.items():
    ts = [t for t in ts if t_steady - interval <= t <= t_end]
    for a, b in zip(ts, ts[1:]):
        late.append(b - a - interval)
        if b - a > 1.5 * interval: missing += 1
if late:
    late.sort()
    print(f"punctuality (gap minus interval over steady rounds, {len(stamps)} stores, {len(late)} gaps): "
          f"median={statistics.median(late)} s p95={late[int(0.95 * (len(late) - 1))]} s min={late[0]} s max={late[-1]} s "
          f"rounds_missed={missing}")
else:
    print("punctuality: no timestamps read")
EOF

# ------------------------------------------------------------------ the first collection rounds
if [ "$PROBES" = 1 ] && [ -s "$WORK/rounds.data" ]; then
  cat >"$WORK/rounds.py" <<'PYEOF'
import re, statistics, sys
pid, exporter, n = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
# The second set's scrape (our statements' set), given beside the Debian defaults' one.
exporter_ours = float(sys.argv[4]) if len(sys.argv) > 4 else -1
head = re.compile(r"^\s*(\d+)/(\d+)\s+\[\d+\]\s+([\d.]+):\s+(\S+):\s*(.*)$")
switch = re.compile(r"prev_pid=(\d+).*==>.*next_pid=(\d+)")
runtime = re.compile(r"pid=(\d+) runtime=(\d+)")
on, segments, marks = {}, {}, {}
# Run time: each sched_stat_runtime event accounts the task's run time since its last one, or
# since it came on the CPU: (start, end, seconds) pieces, spread evenly over their span.
last, pieces = {}, {}
for line in sys.stdin:
    m = head.match(line)
    if not m: continue
    tid, t, event, rest = m.group(2), float(m.group(3)), m.group(4), m.group(5)
    if event.endswith("sched_switch"):
        s = switch.search(rest)
        if not s: continue
        prev, nxt = s.group(1), s.group(2)
        if prev in on: segments.setdefault(prev, []).append((on.pop(prev), t))
        on[nxt] = t
        last[nxt] = t
    elif event.endswith("sched_stat_runtime"):
        r = runtime.search(rest)
        if not r: continue
        task, ns = r.group(1), int(r.group(2))
        pieces.setdefault(task, []).append((last.get(task, t), t, ns / 1e9))
        last[task] = t
    elif m.group(1) == pid and event.endswith(":round"):
        marks.setdefault(tid, []).append(("in", t))
    elif m.group(1) == pid and event.endswith(":round_end"):
        marks.setdefault(tid, []).append(("out", t))
def on_cpu_ms(tid, a, b):
    return sum(max(0.0, min(e, b) - max(s, a)) for s, e in segments.get(tid, [])) * 1000
def run_ms(tid, a, b):
    total = 0.0
    for s, e, sec in pieces.get(tid, []):
        if e < a or s > b: continue
        total += sec if e <= s else sec * max(0.0, min(e, b) - max(s, a)) / (e - s)
    return total * 1000
rounds, oncpu, started = [[], []], [[], []], [[], []]  # started: each round's entry time
for tid, ms in marks.items():
    spans, start = [], None
    for kind, t in ms:
        if kind == "in": start = t
        elif start is not None: spans.append((start, t)); start = None
    for i, span in enumerate(spans[:2]):
        rounds[i].append(run_ms(tid, *span) if pieces else on_cpu_ms(tid, *span))
        oncpu[i].append(on_cpu_ms(tid, *span))
        started[i].append(span[0])
def ratio(v): return v / exporter if exporter > 0 else float("nan")
def spread(v):  # median, p90, max
    v = sorted(v)
    return statistics.median(v), v[int(0.9 * (len(v) - 1))], v[-1]
for label, v, w in (("first collection round", rounds[0], oncpu[0]), ("quick repeat", rounds[1], oncpu[1])):
    if not v:
        print(f"{label}: none timed")
        continue
    med, p90, top = spread(v)
    goal = f" (goal <= 0.5: {'met' if exporter > 0 and ratio(top) <= 0.5 else 'not met'} for every one)" if label.startswith("first") else ""
    what = "run time" if pieces else "on a CPU"
    print(f"{label} cpu_ms, {what} between the round's entry and return ({len(v)} of {n} servers): median={med:.2f} "
          f"p90={p90:.2f} max={top:.2f} ratio median={ratio(med):.3f} max={ratio(top):.3f}{goal}")
    if exporter_ours > 0:
        print(f"  against our statements' set's scrape: median={med / exporter_ours:.3f} max={top / exporter_ours:.3f}")
    if pieces:
        print("  on a CPU between switches (the host's time away included): median=%.2f p90=%.2f max=%.2f" % spread(w))
    # Whether the dear rounds are the first to start (a cold process) or any: the rounds in the
    # order they began, in fifths, and where the ten dearest began.
    if label.startswith("first") and len(v) >= 10:
        order = sorted(range(len(v)), key=lambda k: started[0][k])
        fifth = max(1, len(order) // 5)
        parts = [order[k * fifth:(k + 1) * fifth] for k in range(4)] + [order[4 * fifth:]]
        print("  by start order, median of each fifth: " + " / ".join("%.2f" % statistics.median([v[k] for k in p]) for p in parts if p))
        rank = {k: r for r, k in enumerate(order)}
        dearest = sorted(range(len(v)), key=lambda k: -v[k])[:10]
        print("  the ten dearest began as number: " + " ".join(str(rank[k] + 1) for k in dearest) + f" of {len(v)}")
PYEOF
  perf script -i "$WORK/rounds.data" -F pid,tid,cpu,time,event,trace 2>/dev/null |
    "$PY" "$WORK/rounds.py" "$SERVER_PID" "$EXPORTER_MS" "$N" "$EXPORTER_OURS_MS" || true
  grep -i "lost" "$WORK/rounds.log" || true
  if [ -n "$RESTARTED_PID" ] && [ -s "$WORK/roundsrestart.data" ]; then
    echo "after a restart:"
    perf script -i "$WORK/roundsrestart.data" -F pid,tid,cpu,time,event,trace 2>/dev/null |
      "$PY" "$WORK/rounds.py" "$RESTARTED_PID" "$EXPORTER_MS" "$N" "$EXPORTER_OURS_MS" | sed 's/^/  /' || true
  fi
elif [ "${QV_SCALE_ROUND_PROBES:-1}" = 1 ]; then
  echo "first collection round: not timed (needs perf and a writable $UPROBES)"
fi

if [ -f "$WORK/perf.data" ]; then
  # The machine's samples are all in the file: the report keeps the server's (--pid; the thread's
  # name in the key, without which perf merges the entries of all processes before it filters),
  # with percentages of those (relative), and leaves inlined frames unexpanded (their source
  # lines would be looked up for every process's samples).
  echo "perf: the server's samples by thread name: $(perf script -i "$WORK/perf.data" --pid "$SERVER_PID" -F comm 2>/dev/null |
    sort | uniq -c | sort -rn | awk '{printf "%s%s=%s", (NR > 1 ? " " : ""), $2, $1}')"
  echo "perf ($PERF_PHASE, $PERF_SECONDS s; with callees, by function):"
  perf report -i "$WORK/perf.data" --pid "$SERVER_PID" --percentage relative --no-inline --stdio --children --sort comm,symbol --percent-limit 2 -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed 's/ *-* *-* *$//' | head -60 || true
  echo "perf (own time, by function):"
  perf report -i "$WORK/perf.data" --pid "$SERVER_PID" --percentage relative --no-inline --stdio --no-children --sort comm,dso,symbol --percent-limit 1 -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed 's/ *-* *-* *$//' | head -30 || true
fi
