#!/usr/bin/env bash
# The Safe beside the plain path, in one run against one reference server:
# upload and download of the same large file (1 GiB unless told) plainly and
# through the Safe, the client's peak memory after each step, and an unlock
# of a vault of 600,000 PBKDF2 iterations beside `openssl kdf` doing the same
# derivation. Both downloads are on disk (fsync) when timed, as the Safe's
# always is before it takes its name; each starts after a `sync`, and the
# rounds alternate which of the two goes first. Targets: Safe upload and download at
# most 1.3× the plain ones, peak memory at most one part plus one chunk above
# the plain transfer's, unlock at most 1.7× openssl. The table shows the best
# round of each; the Safe/plain ratio of every round follows, with its median
# and its worst.
#
# Usage: bench/safe/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
# shellcheck source=../server.sh
source "$here/../server.sh"
build="$(cd "${1:-$source_dir/build}" && pwd)"
size_mib="${2:-1024}"
rounds="${3:-2}"
iterations=600000
phrase="фраза для замера"

cmake --build "$build" --target korvel-bench-safe korvel-server >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench-safe-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_reference_server "$work/data"
token="$(bench_token)"
"$build/korvel-bench-safe" make-vault "$phrase" "$iterations" >"$work/vault.json"
"$build/korvel-server" admin --data "$work/data" set-vault bench@example.com "$work/vault.json" >/dev/null
salt_hex="$(python3 -c 'import json, sys, base64; print(base64.b64decode(json.load(open(sys.argv[1]))["salt"]).hex())' "$work/vault.json")"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
now() { date +%s.%N; }

for round in $(seq "$rounds"); do
  mkdir -p "$work/out$round"
  order=""
  if [ $((round % 2)) -eq 0 ]; then order="safe-first"; fi
  "$build/korvel-bench-safe" run "$server" "$token" "$work/file.bin" "$work/out$round" "$phrase" $order >>"$work/korvel.txt"
  rm -rf "$work/out$round"
  start="$(now)"
  openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt "pass:$phrase" -kdfopt "hexsalt:$salt_hex" \
    -kdfopt "iter:$iterations" PBKDF2 >/dev/null
  echo "openssl_kdf_seconds=$(echo "$(now) - $start" | bc -l)" >>"$work/korvel.txt"
done

best() { sed -n "s/^$1=//p" "$work/korvel.txt" | sort -g | head -n1; }
worst() { sed -n "s/^$1=//p" "$work/korvel.txt" | sort -g | tail -n1; }
part_bytes="$(curl -sS -X POST "$server/api/v1/uploads" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d '{"name":"probe","size":1,"parent_id":null}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["part_bytes"])')"

awk -v mib="$size_mib" -v rounds="$rounds" -v part="$part_bytes" \
  -v pu="$(best plain_upload_seconds)" -v su="$(best safe_upload_seconds)" \
  -v pd="$(best plain_download_seconds)" -v sd="$(best safe_download_seconds)" \
  -v un="$(best unlock_seconds)" -v kdf="$(best openssl_kdf_seconds)" \
  -v r0="$(worst rss_before_kib)" -v r1="$(worst rss_after_plain_upload_kib)" -v r2="$(worst rss_after_safe_upload_kib)" \
  -v r3="$(worst rss_after_plain_download_kib)" -v r4="$(worst rss_after_safe_download_kib)" 'BEGIN {
  printf "Safe beside plain, %d MiB over loopback, parts of %.1f MiB, best of %d rounds\n", mib, part / 1048576, rounds
  printf "%-9s %12s %12s %10s %8s\n", "", "plain MiB/s", "Safe MiB/s", "Safe/plain", "limit"
  printf "%-9s %12.1f %12.1f %10.2f %8s\n", "upload", mib / pu, mib / su, su / pu, "1.30"
  printf "%-9s %12.1f %12.1f %10.2f %8s\n", "download", mib / pd, mib / sd, sd / pd, "1.30"
  printf "unlock at 600000 iterations: %.3f s, openssl kdf %.3f s, ratio %.2f (limit 1.70)\n", un, kdf, un / kdf
  printf "peak RSS MiB: start %.1f, plain upload %.1f, Safe upload %.1f, plain download %.1f, Safe download %.1f\n",
    r0 / 1024, r1 / 1024, r2 / 1024, r3 / 1024, r4 / 1024
  printf "Safe growth over the plain peak: %.1f MiB (limit one part + one chunk = %.1f MiB)\n",
    (r4 > r2 ? r4 : r2) / 1024 - (r1 > r3 ? r1 : r3) / 1024, part / 1048576 + 1
}'
# Each round's Safe time over its own plain time: the median and the worst
# round, which is what "within 1.3× in every round" is judged by.
awk -F= '
  $1 == "plain_upload_seconds" { pu[++npu] = $2 }
  $1 == "safe_upload_seconds" { su[++nsu] = $2 }
  $1 == "plain_download_seconds" { pd[++npd] = $2 }
  $1 == "safe_download_seconds" { sd[++nsd] = $2 }
  function sorted(r, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { t = r[j]; r[j] = r[j - 1]; r[j - 1] = t }
  }
  function median(r, n) { return n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2 }
  function report(what, plain, safe, n,   i, r, line) {
    line = ""
    for (i = 1; i <= n; i++) { r[i] = safe[i] / plain[i]; line = line sprintf(" %.2f", r[i]) }
    sorted(r, n)
    printf "%-9s Safe/plain per round:%s; median %.2f, worst %.2f (limit 1.30)\n", what, line, median(r, n), r[n]
  }
  END { report("upload", pu, su, npu); report("download", pd, sd, npd) }
' "$work/korvel.txt"
