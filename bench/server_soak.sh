#!/usr/bin/env bash
# Days of running in hours: the built qorval program, signed in with its first password, an
# access token made, N servers added through the JSON interface (addserver with the interface's
# defaults: alerts and the default counters on, sniffing as the interface chooses) against one
# MariaDB on loopback, S of them also with the Linux host figures over the loopback sshd of the
# test environment; then the server left to run its rounds for the soak's duration while its
# resident memory, threads and descriptors are sampled. Reports the RSS slope
# per hour (least squares) over the whole run after the settling minutes and over the last part
# (the target: no growth beyond noise) with the medians of the last part's first and last ten
# minutes and the RSS steps between samples, the same for threads and descriptors, the load average,
# and with host figures the CPU the host (the sshd test peer, on this machine) spends per round.
#
#   bench/server_soak.sh [build dir]              (default: build)
#
# Knobs (environment): QV_SOAK_SERVERS (1), QV_SOAK_SYSTEM_SERVERS (0: how many of the servers also
# read their host's figures over SSH; needs the sshd test peer of build/testenv/peers.env),
# QV_SOAK_INTERVAL (collection interval, 60 s), QV_SOAK_MINUTES (the soak's length after the last
# add, 120), QV_SOAK_TAIL_MINUTES (the last part the slope is reported over, 60),
# QV_SOAK_SETTLE_MINUTES (the first minutes left out of the whole-run slope: first rounds, first
# sniffer rounds, page caches filling; 10), QV_SOAK_SAMPLE (seconds between samples, 10),
# QV_SOAK_MARIADB ("own": a MariaDB of the bench's own with performance_schema on; "peer": the
# test environment's, for a few servers only), QV_SOAK_HEAPTRACK=1 runs the server under heaptrack
# (the recording is kept in the work folder; the process is slower and larger under it, so its
# RSS is not the server's), QV_SOAK_KEEP=1 keeps the work folder.
# A report only: the exit status is 0 unless the script itself fails.
# Loopback only: the server listens on 127.0.0.1, the MariaDB and the sshd too.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
QORVAL=$BUILD/bin/qorval
N=${QV_SOAK_SERVERS:-1}
S=${QV_SOAK_SYSTEM_SERVERS:-0}
INTERVAL=${QV_SOAK_INTERVAL:-60}
MINUTES=${QV_SOAK_MINUTES:-120}
TAIL=${QV_SOAK_TAIL_MINUTES:-60}
SETTLE=${QV_SOAK_SETTLE_MINUTES:-10}
SAMPLE=${QV_SOAK_SAMPLE:-10}
MARIADB_MODE=${QV_SOAK_MARIADB:-own}
PY=/usr/bin/python3
PEERS=${QV_TESTENV_DIR:-$REPO/build/testenv}/peers.env

[ -x "$QORVAL" ] || { echo "server_soak: $QORVAL is not built" >&2; exit 1; }
[ -x "$PY" ] || { echo "server_soak: $PY is missing" >&2; exit 1; }
peer() { sed -n "s/^$1=//p" "$PEERS"; }
if [ "$S" -gt 0 ] || [ "$MARIADB_MODE" = peer ]; then
  [ -r "$PEERS" ] || { echo "server_soak: no $PEERS (tools/testenv/start)" >&2; exit 1; }
fi

WORK=$(mktemp -d /var/tmp/qv-server-soak.XXXXXX)
# The sshd peer's account reads the MariaDB's pid file and its folders' disk figures: it may pass
# through the folder, not list it; the secrets in it are the bench user's alone (mode 600).
chmod 711 "$WORK"
QV_PID=; SERVER_PID=; SAMPLER_PID=; MDB_PID=
cleanup() {
  set +e
  [ -n "$SAMPLER_PID" ] && kill "$SAMPLER_PID" 2>/dev/null
  if [ -n "$QV_PID" ]; then
    # Under heaptrack the signal goes to the server itself, which then ends its recording.
    kill "${SERVER_PID:-$QV_PID}" 2>/dev/null
    for _ in $(seq 1 600); do kill -0 "$QV_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$QV_PID" 2>/dev/null
    wait "$QV_PID" 2>/dev/null
  fi
  if [ -n "$MDB_PID" ]; then
    mariadb-admin --no-defaults --socket="$WORK/mariadb/mysqld.sock" -uroot shutdown >/dev/null 2>&1 ||
      kill "$MDB_PID" 2>/dev/null
    wait "$MDB_PID" 2>/dev/null
  fi
  if [ "${QV_SOAK_KEEP:-0}" = 1 ] || [ "${QV_SOAK_HEAPTRACK:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# free_port, urlencode, ticks, status_field, now, sign_in, sign_in_with_token.
. "$HERE/serverbench.sh"


# ------------------------------------------------------------------ the MariaDB
if [ "$MARIADB_MODE" = peer ]; then
  MPORT=$(peer MARIADB_PORT)
  MUSER=$(peer MARIADB_USER)
  MPASS=$(peer MARIADB_PASSWORD)
else
  MUSER=qv_soak
  MPASS=$("$PY" -c 'import secrets; print("Qv-" + secrets.token_hex(12))')
  MDB=$WORK/mariadb
  mkdir -p "$MDB"
  chmod 711 "$MDB"
  start_own_mariadb "$MDB" $((N * 6 + 100))
  wait_own_mariadb "$MDB" "$MDB_PID" "$MUSER" "$MPASS"
  # mariadbd writes its pid file for its own group only; the host figures read it as the sshd
  # peer's account (the MariaDB process's CPU and memory).
  chmod 644 "$MDB/mysqld.pid"
fi
printf '%s' "$MPASS" >"$WORK/mysql-password"
chmod 600 "$WORK/mysql-password"

# ------------------------------------------------------------------ the server
APP=$WORK/app
CONFIG=$APP/Drevon/Qorval
mkdir -p "$CONFIG"
PORT=$(free_port)
printf '[GENERAL]\r\nPort=%s\r\nListen_address=127.0.0.1\r\n' "$PORT" >"$CONFIG/Qorval.ini"
chmod 600 "$CONFIG/Qorval.ini"
RUN=("$QORVAL")
[ "${QV_SOAK_HEAPTRACK:-0}" = 1 ] && RUN=(heaptrack -o "$WORK/heaptrack" "$QORVAL")
env $(env | sed -n 's/^\(QORVAL_[A-Za-z_]*\)=.*/-u \1/p') QORVAL_APPDATA="$APP" "${RUN[@]}" >>"$WORK/qorval.out" 2>&1 &
QV_PID=$!
# Under heaptrack the server is a child of its launcher.
if [ "${QV_SOAK_HEAPTRACK:-0}" = 1 ]; then
  for _ in $(seq 1 100); do
    child=$(pgrep -P "$QV_PID" -x qorval || true)
    [ -n "$child" ] && break
    sleep 0.2
  done
  [ -n "$child" ] || { cat "$WORK/qorval.out" >&2; exit 1; }
  SERVER_PID=$child
else
  SERVER_PID=$QV_PID
fi
URL=http://127.0.0.1:$PORT/x
sign_in_with_token "$SERVER_PID" server-soak 600

# ------------------------------------------------------------------ adding the servers
if [ "$S" -gt 0 ]; then
  peer SSH_RSA_KEY | xargs cat >"$WORK/ssh-key"
  chmod 600 "$WORK/ssh-key"
fi
ADD_FAILED=0
for i in $(seq 1 "$N"); do
  system=()
  if [ "$i" -le "$S" ]; then
    system=(--data "_osmonitoring=yes&_ostype=linux&_sshsystemhost=127.0.0.1&_sshsystemport=$(peer SSH_PORT)"
            --data "_sshsystemuser=$(peer SSH_KEY_USER)&_sshsystemauthtype=key"
            --data-urlencode "_sshsystemprivatekey@$WORK/ssh-key")
  fi
  reply=$(curl -s --max-time 120 -H @"$WORK/token-header" \
    --data "_object=QorvalAPI&_action=addserver&_server=soak$i&_mysqlhost=127.0.0.1&_mysqlport=$MPORT" \
    --data "_mysqluser=$MUSER&_datacollectioninterval=$INTERVAL" \
    --data-urlencode "_mysqlpassword@$WORK/mysql-password" "${system[@]}" "$URL" || true)
  case $reply in *"registered successfully"*) ;; *) ADD_FAILED=$((ADD_FAILED + 1)); echo "addserver soak$i: ${reply:0:200}" >&2 ;; esac
done

# ------------------------------------------------------------------ the host's side
# With host figures the monitored host is this machine (the sshd test peer): the CPU its sshd
# spends on the server's sessions, with everything they start (the SFTP server, shells and the
# commands they run: a child's time is counted into its parent's when it ends), read from /proc:
# utime, stime, cutime and cstime of every process of each session's tree.
SSH_PORT=$( [ "$S" -gt 0 ] && peer SSH_PORT || true)
TCK=$(getconf CLK_TCK)
host_sessions() {  # the sshd processes holding the server's SSH connections
  [ -n "$SSH_PORT" ] || return 0
  local p
  for p in $(ss -tnpH state established "( dport = :$SSH_PORT )" | grep "pid=$SERVER_PID," | awk '{ print $3 }' | sed 's/.*://'); do
    ss -tnpH state established "( sport = :$SSH_PORT and dport = :$p )" | grep -o 'pid=[0-9]*' | cut -d= -f2
  done | sort -u
}
host_ticks() {  # CPU ticks of the sessions' process trees
  local sessions
  sessions=$(host_sessions | tr '\n' ' ')
  [ -n "$sessions" ] || { echo 0; return 0; }
  "$PY" - $sessions <<'PYEOF'
import os, sys
stats = {}
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        text = open(f"/proc/{pid}/stat").read()
    except OSError:
        continue
    f = text[text.rindex(")") + 2:].split()
    stats[int(pid)] = (int(f[1]), sum(int(x) for x in f[11:15]))  # ppid; utime stime cutime cstime
# Each session's top: the sshd process whose parent is the listener (the one not holding a socket).
tops = set()
for pid in map(int, sys.argv[1:]):
    while pid in stats and stats[pid][0] in stats and stats[stats[pid][0]][0] != 1 and \
            "listener" not in open(f"/proc/{stats[pid][0]}/cmdline").read():
        pid = stats[pid][0]
    tops.add(pid)
children = {}
for pid, (ppid, _) in stats.items():
    children.setdefault(ppid, []).append(pid)
total, todo = 0, list(tops)
while todo:
    pid = todo.pop()
    total += stats.get(pid, (0, 0))[1]
    todo.extend(children.get(pid, []))
print(total)
PYEOF
}

# ------------------------------------------------------------------ the soak
# Every SAMPLE seconds: seconds since the last add, RSS (KiB), threads, descriptors, 1-min load.
SAMPLES=$WORK/samples.tsv
T0=$(now)
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
(
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    t=$(now)
    printf '%s\t%s\t%s\t%s\t%s\n' "$(echo "$t - $T0" | bc)" "$(status_field "$SERVER_PID" VmRSS)" \
      "$(status_field "$SERVER_PID" Threads)" "$(ls "/proc/$SERVER_PID/fd" | wc -l)" \
      "$(cut -d' ' -f1 /proc/loadavg)" >>"$SAMPLES" 2>/dev/null || true
    sleep "$SAMPLE"
  done
) &
SAMPLER_PID=$!
# The host's CPU over the soak's second half (the sessions are up by then).
HOST_T0=; HOST_TICKS0=; HOST_SESSIONS0=
IO_T0=; IO_BYTES0=
io_written() { sed -n 's/^write_bytes: //p' "/proc/$SERVER_PID/io"; }
HALF=$(( $(date +%s) + MINUTES * 30 ))
END=$(( $(date +%s) + MINUTES * 60 ))
while [ "$(date +%s)" -lt "$END" ]; do
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server_soak: the server ended" >&2; tail -20 "$WORK/qorval.out" >&2; exit 1; }
  if [ -z "$HOST_T0" ] && [ "$S" -gt 0 ] && [ "$(date +%s)" -ge "$HALF" ]; then
    HOST_T0=$(now); HOST_TICKS0=$(host_ticks); HOST_SESSIONS0=$(host_sessions | tr '\n' ' ')
  fi
  if [ -z "$IO_T0" ] && [ "$(date +%s)" -ge "$HALF" ]; then
    IO_T0=$(now); IO_BYTES0=$(io_written)
  fi
  sleep 5
done
HOST_MS_PER_ROUND=
if [ -n "$HOST_T0" ]; then
  HOST_TICKS1=$(host_ticks); HOST_SESSIONS1=$(host_sessions | tr '\n' ' ')
  HOST_MS_PER_ROUND=$("$PY" -c "import sys; t0, t1, k0, k1, tck, iv, s = map(float, sys.argv[1:]); \
print(f'{(k1 - k0) * 1000 / tck / ((t1 - t0) / iv * s):.2f}')" "$HOST_T0" "$(now)" "$HOST_TICKS0" "$HOST_TICKS1" "$TCK" "$INTERVAL" "$S")
  [ "$HOST_SESSIONS0" = "$HOST_SESSIONS1" ] || HOST_MS_PER_ROUND="$HOST_MS_PER_ROUND (sessions changed: $HOST_SESSIONS0-> $HOST_SESSIONS1)"
fi
# What reaches the disk: bytes the server wrote over the second half per server-round (its
# /proc/<pid>/io write_bytes: WAL frames, checkpoints, logs), and the stores' sizes at the end.
IO_PER_ROUND=
if [ -n "$IO_T0" ]; then
  IO_PER_ROUND=$("$PY" -c "import sys; t0, t1, b0, b1, iv, n = map(float, sys.argv[1:]); \
print(f'{(b1 - b0) / 1024 / ((t1 - t0) / iv * n):.1f}')" "$IO_T0" "$(now)" "$IO_BYTES0" "$(io_written)" "$INTERVAL" "$N")
fi
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
SAMPLER_PID=

[ -n "$IO_PER_ROUND" ] && echo "written by the server over the second half: $IO_PER_ROUND KiB per server-round (/proc/<pid>/io write_bytes)"
"$PY" - "$APP" "$N" <<'PYEOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
sizes = {"data": 0, "wal": 0, "shm": 0, "other": 0}
largest_wal = 0
for folder, _, files in os.walk(root):
    for name in files:
        try:
            size = os.path.getsize(os.path.join(folder, name))
        except OSError:
            continue
        kind = "wal" if name.endswith("-wal") else "shm" if name.endswith("-shm") else \
            "data" if name.endswith(".data") else "other"
        sizes[kind] += size
        if kind == "wal":
            largest_wal = max(largest_wal, size)
mib = lambda b: b / 1048576
total = sum(sizes.values())
print(f"disk at the end: {mib(total):.1f} MiB in the configuration folder ({mib(total) / max(n, 1):.2f} per server): "
      f"stores {mib(sizes['data']):.1f}, WAL {mib(sizes['wal']):.1f} (largest {mib(largest_wal):.2f}), "
      f"WAL-index {mib(sizes['shm']):.1f}, other files {mib(sizes['other']):.1f}")
PYEOF
[ -n "$HOST_MS_PER_ROUND" ] && echo "host (the sshd peer) CPU per host-figures round over the second half: $HOST_MS_PER_ROUND ms (sshd, the SFTP server and what the sessions ran)"
"$PY" - "$SAMPLES" "$N" "$S" "$INTERVAL" "$MINUTES" "$TAIL" "$SETTLE" "$ADD_FAILED" "$LOAD0" "$LOAD1" <<'PYEOF'
import sys
path, n, s, interval, minutes, tail, settle, failed, load0, load1 = sys.argv[1:]
n, s, interval, minutes, tail, settle = int(n), int(s), int(interval), float(minutes), float(tail), float(settle)
rows = []
for line in open(path):
    f = line.split("\t")
    if len(f) < 5 or not f[1].strip():
        continue
    rows.append((float(f[0]), int(f[1]), int(f[2]), int(f[3]), float(f[4])))
if len(rows) < 3:
    sys.exit("server_soak: too few samples")

def slope(points):  # least squares, units per hour
    if len(points) < 2:
        return float("nan")
    mx = sum(p[0] for p in points) / len(points)
    my = sum(p[1] for p in points) / len(points)
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return sxy / sxx * 3600 if sxx else float("nan")

def residual(points):  # standard deviation around the fitted line
    if len(points) < 3:
        return float("nan")
    mx = sum(p[0] for p in points) / len(points)
    my = sum(p[1] for p in points) / len(points)
    sxx = sum((p[0] - mx) ** 2 for p in points)
    b = sum((p[0] - mx) * (p[1] - my) for p in points) / sxx
    return (sum((p[1] - my - b * (p[0] - mx)) ** 2 for p in points) / (len(points) - 2)) ** 0.5

end = rows[-1][0]
windows = [("after settling (from minute %g)" % settle, settle * 60),
           ("last %g minutes" % tail, max(0.0, end - tail * 60))]
rounds = end / interval
print(f"servers={n} (host figures over SSH: {s}) interval={interval}s soak={end / 60:.1f} min "
      f"(about {rounds:.0f} rounds a server) addserver_failed={failed}")
print(f"load average at start {load0}, at end {load1}; mean 1-min load over the run "
      f"{sum(r[4] for r in rows) / len(rows):.2f}")
first, last = rows[0], rows[-1]
print(f"RSS {first[1] / 1024:.1f} MiB at the start, {last[1] / 1024:.1f} MiB at the end; "
      f"threads {first[2]} -> {last[2]}, descriptors {first[3]} -> {last[3]}")
for label, start in windows:
    part = [r for r in rows if r[0] >= start]
    rss = [(r[0], r[1]) for r in part]
    kb_h = slope(rss)
    per_round = kb_h / (3600.0 / interval) if interval else float("nan")
    print(f"{label}: {len(part)} samples, RSS slope {kb_h:+.1f} KiB/h ({kb_h / max(n, 1):+.1f} KiB/h per server, "
          f"{per_round * 1024 / max(n, 1):+.1f} B per server-round), residual {residual(rss):.1f} KiB; "
          f"threads {slope([(r[0], r[2]) for r in part]):+.2f}/h, descriptors {slope([(r[0], r[3]) for r in part]):+.2f}/h")

# The allocator's heaps grow and shrink in steps of a MiB or two (the peaks of many servers'
# work in one minute), and one step near a part's start moves its least-squares slope: the
# medians of the last part's first and last ten minutes (when the part is long enough for two
# that do not overlap), and every step of 512 KiB or more between two samples, say whether the
# memory drifts or stepped.
def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2 if v else float("nan")

tail_start = max(0.0, end - tail * 60)
head = [r[1] for r in rows if tail_start <= r[0] < tail_start + 600]
foot = [r[1] for r in rows if r[0] > end - 600]
if head and foot and end - tail_start >= 1200:
    print(f"last {tail:g} minutes, RSS median of its first 10 minutes {median(head) / 1024:.2f} MiB, of its last 10 "
          f"{median(foot) / 1024:.2f} MiB ({(median(foot) - median(head)) / 1024:+.2f} MiB)")
steps = [(b[0], b[1] - a[1]) for a, b in zip(rows, rows[1:]) if b[0] >= settle * 60 and abs(b[1] - a[1]) >= 512]
if steps:
    print("RSS steps of 512 KiB or more after settling: " +
          ", ".join(f"minute {t / 60:.1f} {d / 1024:+.2f} MiB" for t, d in steps))
PYEOF
