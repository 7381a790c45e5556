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
