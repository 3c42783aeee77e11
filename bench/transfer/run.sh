#!/usr/bin/env bash
# Upload and download of a large file (1 GiB unless told) through Korvel's API
# client, side by side with the curl command moving the same bytes to and from
# the same reference server in the same run: curl creates its own session,
# PUTs the same part sizes over one connection, completes, then downloads.
# Reports throughput, the korvel/curl ratio and the client's peak memory, and
# the time of Korvel's SHA-256 of the file beside `openssl dgst -sha256`.
#
# Usage: bench/transfer/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
# env: BENCH_FILE=path moves that file instead of SIZE_MIB random bytes;
#      RESULTS=path appends the figures there as "key value" lines.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
# shellcheck source=../server.sh
source "$here/../server.sh"
build="$(cd "${1:-$source_dir/build}" && pwd)"
size_mib="${2:-1024}"
rounds="${3:-2}"

cmake --build "$build" --target korvel-bench-transfer korvel-server >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench-transfer-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_reference_server "$work/data"
token="$(bench_token)"
auth="Authorization: Bearer $token"
json_field() { python3 -c "import json, sys; print(json.load(sys.stdin)$1)"; }
now() { date +%s.%N; }

if [ -n "${BENCH_FILE:-}" ]; then
  ln -s "$(realpath "$BENCH_FILE")" "$work/file.bin"
else
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
fi
size="$(stat -L -c %s "$work/file.bin")"
sha="$(sha256sum "$work/file.bin" | cut -d' ' -f1)"

# The part size is learnt from a session that is then abandoned, and the file
# is split for curl beforehand, so only the transfers themselves are timed.
probe="$(curl -sS -X POST "$server/api/v1/uploads" -H "$auth" -H 'Content-Type: application/json' \
  -d "{\"name\":\"probe\",\"size\":$size,\"parent_id\":null}")"
part_bytes="$(echo "$probe" | json_field '["part_bytes"]')"
curl -sS -o /dev/null -X DELETE "$server/api/v1/uploads/$(echo "$probe" | json_field '["id"]')" -H "$auth"
mkdir "$work/parts"
split -b "$part_bytes" -d -a 6 "$work/file.bin" "$work/parts/p."

# One upload and download through Korvel's client; appends key=value lines.
# OpenSSL then hashes the same file, from the same page cache as Korvel's
# hash, which the client makes after its transfers.
korvel_round() {
  local start
  sync
  "$build/korvel-bench-transfer" "$server" "$token" "$work/file.bin" "$sha" "$work/korvel.out" >>"$work/korvel.txt"
  rm -f "$work/korvel.out"
  start="$(now)"
  openssl dgst -sha256 "$work/file.bin" >/dev/null
  echo "openssl_sha256_seconds=$(echo "$(now) - $start" | bc -l)" >>"$work/curl.txt"
}

# The same with curl: a session, every part PUT over one connection, the
# completion, then the download.
curl_round() {
  local start session id n done_json node
  sync
  start="$(now)"
  session="$(curl -sS --fail -X POST "$server/api/v1/uploads" -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"name\":\"curl.bin\",\"size\":$size,\"parent_id\":null,\"sha256\":\"$sha\",\"base_version_id\":null,\"if_absent\":false}")"
  id="$(echo "$session" | json_field '["id"]')"
  n=0
  : >"$work/curl.config"
  for part in "$work"/parts/p.*; do
    [ "$n" -gt 0 ] && echo "next" >>"$work/curl.config"
    {
      echo "url = \"$server/api/v1/uploads/$id/parts/$n\""
      echo "upload-file = \"$part\""
      echo "header = \"$auth\""
      echo "header = \"Content-Type: application/octet-stream\""
      echo "header = \"Expect:\""
      echo "output = \"/dev/null\""
      echo "fail"
    } >>"$work/curl.config"
    n=$((n + 1))
  done
  /usr/bin/time -f %M -a -o "$work/curl.rss" curl -sS -K "$work/curl.config"
  done_json="$(curl -sS --fail -X POST -d '' "$server/api/v1/uploads/$id/complete" -H "$auth")"
  echo "curl_upload_seconds=$(echo "$(now) - $start" | bc -l)" >>"$work/curl.txt"
  node="$(echo "$done_json" | json_field '["node"]["id"]')"

  start="$(now)"
  /usr/bin/time -f %M -a -o "$work/curl.rss" \
    curl -sS --fail -o "$work/curl.out" "$server/api/v1/nodes/$node/download" -H "$auth"
  echo "curl_download_seconds=$(echo "$(now) - $start" | bc -l)" >>"$work/curl.txt"
  cmp -s "$work/file.bin" "$work/curl.out" || { echo "curl's download differs" >&2; exit 1; }
  rm -f "$work/curl.out"
}

# Alternating rounds; the best time of each side counts, which keeps the
# noise of a shared machine out of the comparison as far as possible. Each
# round starts with nothing left to write from what ran before it (the file
# just made, the other side's download), so neither side's flushes wait for
# the other's bytes.
for _ in $(seq "$rounds"); do
  korvel_round
  curl_round
done
best() { sed -n "s/^$1=//p" "$2" | sort -g | head -n1; }
worst() { sed -n "s/^$1=//p" "$2" | sort -g | tail -n1; }

awk -v size="$size" -v part="$part_bytes" -v rounds="$rounds" \
  -v ku="$(best upload_seconds "$work/korvel.txt")" -v kd="$(best download_seconds "$work/korvel.txt")" \
  -v cu="$(best curl_upload_seconds "$work/curl.txt")" -v cd="$(best curl_download_seconds "$work/curl.txt")" \
  -v r0="$(worst rss_before_kib "$work/korvel.txt")" -v r1="$(worst rss_after_upload_kib "$work/korvel.txt")" \
  -v r2="$(worst rss_after_download_kib "$work/korvel.txt")" -v cr="$(sort -g "$work/curl.rss" | tail -n1)" 'BEGIN {
  mib = size / 1048576
  printf "transfer of %d MiB over loopback, parts of %.1f MiB, best of %d rounds\n", mib, part / 1048576, rounds
  printf "%-9s %14s %14s %12s\n", "", "korvel MiB/s", "curl MiB/s", "korvel/curl"
  printf "%-9s %14.1f %14.1f %12.2f\n", "upload", mib / ku, mib / cu, cu / ku
  printf "%-9s %14.1f %14.1f %12.2f\n", "download", mib / kd, mib / cd, cd / kd
  printf "korvel peak RSS: %.1f MiB before, %.1f MiB after upload, %.1f MiB after download\n", r0 / 1024, r1 / 1024, r2 / 1024
  printf "curl peak RSS: %.1f MiB\n", cr / 1024
}'
if [ -n "${RESULTS:-}" ]; then
  {
    echo "transfer_mib $((size / 1048576))"
    echo "transfer_part_mib $(echo "$part_bytes / 1048576" | bc -l)"
    echo "transfer_korvel_up_s $(best upload_seconds "$work/korvel.txt")"
    echo "transfer_korvel_down_s $(best download_seconds "$work/korvel.txt")"
    echo "transfer_curl_up_s $(best curl_upload_seconds "$work/curl.txt")"
    echo "transfer_curl_down_s $(best curl_download_seconds "$work/curl.txt")"
    echo "transfer_korvel_rss_mib $(echo "$(worst rss_after_download_kib "$work/korvel.txt") / 1024" | bc -l)"
    echo "sha256_korvel_s $(best sha256_seconds "$work/korvel.txt")"
    echo "sha256_openssl_s $(best openssl_sha256_seconds "$work/curl.txt")"
  } >>"$RESULTS"
fi
