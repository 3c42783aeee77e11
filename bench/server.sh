# Sourced by the benchmark scripts, which set $build. The reference server
# every benchmark measures against.

# Starts korvel-server on a free loopback port with its data in $1 (output in
# $1.out and $1.log) and one account, bench@example.com / bench-password.
# Sets $server (its address) and $server_pid.
start_reference_server() {
  local data="$1"
  "$build/korvel-server" --data "$data" --listen 127.0.0.1:0 >"$data.out" 2>"$data.log" &
  server_pid=$!
  server=""
  for _ in $(seq 200); do
    server="$(sed -n 's/^listening on //p' "$data.out" 2>/dev/null | head -1)"
    [ -n "$server" ] && break
    sleep 0.05
  done
  [ -n "$server" ] || { echo "the reference server did not start:" >&2; cat "$data.log" >&2; exit 1; }
  "$build/korvel-server" admin --data "$data" add-user bench@example.com bench-password >/dev/null
}

# Prints a device token of the bench account, signed in through the API.
bench_token() {
  curl -sS --fail -X POST "$server/api/v1/devices/login" -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","password":"bench-password","totp":null,"name":"bench","platform":"linux"}' |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}
