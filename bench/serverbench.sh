# Sourced by the benches that run the built server as a process (server_scale.sh, server_soak.sh;
# http/one_address.sh takes the readers): small readers of /proc and the loopback, and the first
# sign-in with its access token. The caller sets PY (python3), and for the sign-in CONFIG (the
# configuration folder), URL (the server's action address) and WORK (the bench's private folder).

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
urlencode() { "$PY" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
status_field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
now() { date +%s.%N; }

# Signs in as admin with the initial password (none yet: COOKIE stays empty).
COOKIE=
sign_in() {
  local pw
  [ -s "$CONFIG/initial-admin-password" ] || return 0
  pw=$(tr -d '\r\n' <"$CONFIG/initial-admin-password")
  COOKIE=$(curl -s -i --max-time 10 -d "_object=Login&_action=Login&username=admin&password=$(urlencode "$pw")" "$URL" |
    sed -n 's/^Set-Cookie: \(SessionID=[0-9a-f]\{32\}\).*/\1/p' | head -1 || true)
}

# sign_in_with_token <server pid> <bench name> <tries>: signs in once the server answers (every
# 0.2 s, at most <tries> times, failing when the process ends), then makes an access token:
# sets COOKIE and TOKEN and writes the token's header line to $WORK/token-header (mode 600).
sign_in_with_token() {
  local pid=$1 name=$2 tries=$3
  for _ in $(seq 1 "$tries"); do
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/qorval.out" >&2; exit 1; }
    sign_in
    [ -n "$COOKIE" ] && break
    sleep 0.2
  done
  [ -n "$COOKIE" ] || { echo "$name: no sign-in" >&2; exit 1; }
  TOKEN=$(curl -s --max-time 10 -H "Cookie: $COOKIE" \
    -d "_object=UserMgr&_action=AddAccessToken&username=admin&description=$name" "$URL" |
    grep -o 'Token[\\"]*:[\\"]*[0-9a-f]\{32\}' | grep -o '[0-9a-f]\{32\}' | head -1 || true)
  [ -n "$TOKEN" ] || { echo "$name: no access token" >&2; exit 1; }
  printf 'X-QORVAL-TOKEN: %s\n' "$TOKEN" >"$WORK/token-header"
  chmod 600 "$WORK/token-header"
}

# start_own_mariadb <folder> <max connections> [more mariadbd options]: a MariaDB of the bench's own
# in <folder> on a free loopback port (MPORT), root by its socket, performance_schema on with the
# statement consumers the collection reads, without query logs; its pid in MDB_PID.
start_own_mariadb() {
  local mdb=$1 connections=$2
  shift 2
  mkdir -p "$mdb/tmp"
  MPORT=$(free_port)
  mariadb-install-db --no-defaults --datadir="$mdb/data" --user=root --auth-root-authentication-method=socket \
    --skip-test-db --skip-name-resolve --innodb-log-file-size=16M >"$mdb/install.log" 2>&1 ||
    { tail -20 "$mdb/install.log" >&2; exit 1; }
  /usr/sbin/mariadbd --no-defaults --user=root --datadir="$mdb/data" --tmpdir="$mdb/tmp" \
    --socket="$mdb/mysqld.sock" --pid-file="$mdb/mysqld.pid" --port="$MPORT" --bind-address=127.0.0.1 \
    --skip-name-resolve --log-error="$mdb/error.log" --max-connections="$connections" \
    --max-connect-errors=1000000 --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=2 --performance-schema=ON "$@" \
    --performance-schema-consumer-events-statements-current=ON \
    --performance-schema-consumer-events-statements-history-long=ON >"$mdb/stdout.log" 2>&1 &
  MDB_PID=$!
}

# wait_own_mariadb <folder> <pid> <user> <password>: waits until that MariaDB answers (failing when
# it ends), then makes the bench's account with every right.
wait_own_mariadb() {
  local mdb=$1 pid=$2
  for _ in $(seq 1 600); do
    mariadb-admin --no-defaults --connect-timeout=2 --socket="$mdb/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || { tail -20 "$mdb/error.log" >&2; exit 1; }
    sleep 0.1
  done
  mariadb --no-defaults --socket="$mdb/mysqld.sock" -uroot <<SQL
CREATE USER '$3'@'127.0.0.1' IDENTIFIED BY '$4';
GRANT ALL PRIVILEGES ON *.* TO '$3'@'127.0.0.1' WITH GRANT OPTION;
SQL
}
