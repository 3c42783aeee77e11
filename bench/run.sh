#!/usr/bin/env bash
# `make bench`: Korvel's speed beside reference tools measured in the same run
# on the same machine, printed as one table.
#
#   first sync    the real `korvel --headless` against the reference server,
#                 FILES files of 4 KiB in folders of 100, up from one computer
#                 and down to a second; beside `rclone copy` over SFTP to a
#                 private sshd on loopback (hash check off). Median of ROUNDS.
#                 The download runs once more with the flushes below its
#                 folder skipped (bench/noflush): the difference is what
#                 keeping downloads safe across a power cut costs.
#   no change     a pass with nothing to do over 10,000 and NOCHANGE_FILES
#                 files beside `find DIR -printf '%s %T@\n'` (median of 5).
#   transfer      TRANSFER_MIB of random bytes up and down through Korvel's
#                 client, beside curl against the same server and rclone over
#                 SFTP; SHA-256 beside `openssl dgst -sha256`. Best of ROUNDS.
#   idle          `korvel --headless` after a first sync of 10,000 and of
#                 IDLE_FILES small files (IDLE_SIZES): CPU per timer cycle over
#                 IDLE_SECONDS beside the CPU of one `find -printf` over the
#                 same tree (median of 5), resident memory, and save → uploaded
#                 (from the save to the end of the cycle that sent it, median
#                 of SAVES).
#   backup        the real `korvel --headless`: a first backup of FILES files of
#                 4 KiB beside `rclone copy` of the same tree over SFTP (median
#                 of ROUNDS); then a re-run with nothing changed over
#                 BACKUP_FILES small files beside `find -printf` (median of 5).
#                 BACKUP_RERUN_ONLY=1 leaves out the part beside rclone.
#
#   million       (only when named in SCENARIOS) a first sync up and down of
#                 MILLION_FILES (1,000,000) small files beside the same at
#                 MILLION_BASE (100,000), then idle at a million: CPU per
#                 cycle beside `find`, resident memory, and a no-change pass
#                 beside `find` (bench/million.sh).
#
# Usage: bench/run.sh [BUILD_DIR]
# env: ROUNDS (3), FILES (10000), NOCHANGE_FILES (100000), TRANSFER_MIB (1024),
#      IDLE_FILES (100000), IDLE_SIZES ("10000 IDLE_FILES"), IDLE_SECONDS (95),
#      SAVES (3), BACKUP_FILES (100000); SCENARIOS
#      (all: "first nochange transfer idle backup") picks some; KEEP_LOG=1 keeps
#      the work folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
# shellcheck source=server.sh
source "$here/server.sh"
# shellcheck source=million.sh
source "$here/million.sh"
build="$(realpath -m "${1:-$source_dir/build}")"

if [ -z "${KORVEL_IN_TEST_SESSION:-}" ]; then
  bash "$here/install-references"
  cmake --build "$build" --target korvel korvelctl korvel-server korvel-bench-sync korvel-bench-transfer \
    korvel_bench_noflush >/dev/null
  # Korvel keeps its device token in the Secret Service: a private session
  # with a throw-away keyring serves it.
  exec "$source_dir/scripts/with-test-session" "$0" "$build"
fi

rounds="${ROUNDS:-3}"
files="${FILES:-10000}"
nochange_files="${NOCHANGE_FILES:-100000}"
transfer_mib="${TRANSFER_MIB:-1024}"
idle_files="${IDLE_FILES:-100000}"
idle_seconds="${IDLE_SECONDS:-95}"
idle_sizes="${IDLE_SIZES:-10000 $idle_files}"
saves="${SAVES:-3}"
backup_files="${BACKUP_FILES:-100000}"
scenarios="${SCENARIOS:-first nochange transfer idle backup}"

work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench-XXXXXX")"
results="$work/results"
: >"$results"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP_LOG:-}" ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
record() { echo "$1 $2" >>"$results"; }
elapsed() { echo "$2 - $1" | bc -l; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Writes N files of `bytes` bytes (each content different) into folders of 100.
make_tree() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, "d%d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    head = ("file %d\n" % i).encode()
    with open(os.path.join(folder, "f%d.txt" % i), "wb") as f:
        f.write((head * (size // len(head) + 1))[:size])
EOF
}

# ---- The reference server and Korvel.

# Starts a fresh reference server with one account; sets $server and $server_pid.
start_server() {
  start_reference_server "$work/server-$1"
  pids+=("$server_pid")
}

# Runs korvelctl for the Korvel whose home is $1.
ctl() {
  local home="$1"
  shift
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    "$build/korvelctl" "$@"
}

# Starts `korvel --headless` in the home $1 (with the variables NAME=VALUE
# that follow in its environment), records its events with their times in
# $1.events and signs it in; sets $korvel_pid.
start_korvel() {
  local home="$1"
  shift
  mkdir -p "$home/.local/share" "$home/.config" "$home/.cache"
  env "$@" HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    "$build/korvel" --headless >"$home.out" 2>"$home.log" &
  korvel_pid=$!
  pids+=("$korvel_pid")
  for _ in $(seq 200); do ctl "$home" state >/dev/null 2>&1 && break; sleep 0.05; done
  ctl "$home" --events | python3 "$here/events.py" stamp >"$home.events" &
  pids+=($!)
  ctl "$home" login "{\"server\": \"$server\", \"email\": \"bench@example.com\", \"password\": \"bench-password\", \"totp\": null}" >/dev/null
  # Sign-in wakes the engine; its settle passes before the folder is chosen.
  sleep 2
}

# Chooses the folder $2 for the Korvel in $1 and waits for the first idle
# status; prints the seconds from the start of the cycle (the second status
# event after the choice: the first is the choice's own) to that status. The
# settle before a cycle (half a second of quiet, at most 1.5 s) is not
# counted.
sync_folder() {
  local home="$1" folder="$2" before
  before="$(wc -l <"$home.events")"
  ctl "$home" set_folder "{\"folder\": \"$folder\"}" >/dev/null
  python3 "$here/events.py" sync-idle "$home.events" "$before" || exit 1
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Every file under $1 outside ".korvel": path, size and digest.
tree_listing() { (cd "$1" && find . -path ./.korvel -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }

# ---- rclone over SFTP to a private sshd on loopback.

ssh_dir="$work/ssh"
start_sshd() {
  mkdir -p "$ssh_dir"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key"
  cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
  ssh_port="$(free_port)"
  cat >"$ssh_dir/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
EOF
  [ -d /run/sshd ] || { if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi; }
  /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
  pids+=($!)
  export RCLONE_CONFIG_BENCH_TYPE=sftp RCLONE_CONFIG_BENCH_HOST=127.0.0.1 RCLONE_CONFIG_BENCH_PORT="$ssh_port"
  export RCLONE_CONFIG_BENCH_USER="$(id -un)" RCLONE_CONFIG_BENCH_KEY_FILE="$ssh_dir/client_key"
  export RCLONE_CONFIG_BENCH_DISABLE_HASHCHECK=true RCLONE_CONFIG_BENCH_SHELL_TYPE=none
  for _ in $(seq 100); do rclone --config /dev/null lsd bench:/ >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "the private sshd did not answer:" >&2
  cat "$ssh_dir/sshd.log" >&2
  exit 1
}
rclone_copy() { rclone --config /dev/null copy "$1" "$2" 2>>"$work/rclone.log"; }
# The same private sshd as one login, for a single tar stream: the floor for
# moving many small files through an encrypted channel.
bench_ssh() {
  ssh -q -p "$ssh_port" -i "$ssh_dir/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null 127.0.0.1 "$@"
}

# ---- Scenarios.

first_sync() {
  log "first sync: $files files of 4 KiB, $rounds rounds"
  make_tree "$work/tree" "$files" 4096
  local round up down noflush t0 t1 t2
  for round in $(seq "$rounds"); do
    start_server "first-$round"
    start_korvel "$work/up-$round"
    local up_pid=$korvel_pid
    mkdir -p "$work/up-$round-folder"
    cp -r "$work/tree" "$work/up-$round-folder/tree"
    up="$(sync_folder "$work/up-$round" "$work/up-$round-folder")"
    stop "$up_pid"
    start_korvel "$work/down-$round"
    local down_pid=$korvel_pid
    mkdir -p "$work/down-$round-folder"
    down="$(sync_folder "$work/down-$round" "$work/down-$round-folder")"
    stop "$down_pid"
    start_korvel "$work/noflush-$round" LD_PRELOAD="$build/libkorvel_bench_noflush.so" \
      KORVEL_NOFLUSH_UNDER="$work/noflush-$round-folder"
    local noflush_pid=$korvel_pid
    mkdir -p "$work/noflush-$round-folder"
    noflush="$(sync_folder "$work/noflush-$round" "$work/noflush-$round-folder")"
    stop "$noflush_pid"
    if [ "$(tree_listing "$work/down-$round-folder" | wc -l)" != "$files" ] ||
      ! diff -q <(tree_listing "$work/up-$round-folder") <(tree_listing "$work/down-$round-folder") >/dev/null; then
      echo "round $round: the folder synced down differs from the one synced up" >&2
      exit 1
    fi
    stop "$server_pid"
    record first_korvel_up_s "$up"
    record first_korvel_down_s "$down"
    record first_korvel_down_noflush_s "$noflush"

    t0="$EPOCHREALTIME"
    rclone_copy "$work/tree" "bench:$work/rclone-remote-$round"
    t1="$EPOCHREALTIME"
    rclone_copy "bench:$work/rclone-remote-$round" "$work/rclone-down-$round"
    t2="$EPOCHREALTIME"
    [ "$(find "$work/rclone-down-$round" -type f | wc -l)" = "$files" ] || { echo "rclone lost files" >&2; exit 1; }
    record first_rclone_up_s "$(elapsed "$t0" "$t1")"
    record first_rclone_down_s "$(elapsed "$t1" "$t2")"

    local t3 t4 t5 remote="$work/tar-remote-$round" here_dir="$work/tar-down-$round"
    mkdir -p "$remote" "$here_dir"
    t3="$EPOCHREALTIME"
    tar -C "$work/tree" -cf - . | bench_ssh "tar -C '$remote' -xf -"
    t4="$EPOCHREALTIME"
    bench_ssh "tar -C '$remote' -cf - ." | tar -C "$here_dir" -xf -
    t5="$EPOCHREALTIME"
    [ "$(find "$here_dir" -type f | wc -l)" = "$files" ] || { echo "tar over ssh lost files" >&2; exit 1; }
    record first_tar_up_s "$(elapsed "$t3" "$t4")"
    record first_tar_down_s "$(elapsed "$t4" "$t5")"
    log "round $round: korvel up ${up}s down ${down}s (${noflush}s without flushes), rclone up $(elapsed "$t0" "$t1")s down $(elapsed "$t1" "$t2")s, tar over ssh up $(elapsed "$t3" "$t4")s down $(elapsed "$t4" "$t5")s"
    rm -rf "$work/up-$round-folder" "$work/down-$round-folder" "$work/noflush-$round-folder" \
      "$work/rclone-remote-$round" "$work/rclone-down-$round" "$remote" "$here_dir" \
      "$work/server-first-$round"
  done
  rm -rf "$work/tree"
}

no_change() {
  log "no-change pass: 10000 and $nochange_files files"
  local n line
  for n in 10000 "$nochange_files"; do
    line="$(KORVEL_BUILD_DIR="$build" "$build/korvel-bench-sync" nochange "$n")"
    record "nochange_${n}_pass_s" "$(sed -n 's/.* pass_s=\([^ ]*\).*/\1/p' <<<"$line")"
    record "nochange_${n}_find_s" "$(sed -n 's/.* find_s=\([^ ]*\).*/\1/p' <<<"$line")"
  done
}

transfer() {
  log "transfer: $transfer_mib MiB"
  head -c "$((transfer_mib * 1024 * 1024))" /dev/urandom >"$work/big.bin"
  BENCH_FILE="$work/big.bin" RESULTS="$results" bash "$here/transfer/run.sh" "$build" "$transfer_mib" "$rounds" >&2
  local round t0 t1 t2
  for round in $(seq "$rounds"); do
    mkdir -p "$work/big-up" "$work/big-down-$round"
    cp "$work/big.bin" "$work/big-up/big-$round.bin"
    # As for Korvel and curl: the copy just made is on the disk before the clock starts.
    sync
    t0="$EPOCHREALTIME"
    rclone_copy "$work/big-up/big-$round.bin" "bench:$work/big-remote-$round"
    t1="$EPOCHREALTIME"
    rclone_copy "bench:$work/big-remote-$round" "$work/big-down-$round"
    t2="$EPOCHREALTIME"
    record transfer_rclone_up_s "$(elapsed "$t0" "$t1")"
    record transfer_rclone_down_s "$(elapsed "$t1" "$t2")"
    rm -rf "$work/big-up" "$work/big-down-$round" "$work/big-remote-$round"
  done
  rm -f "$work/big.bin"
}

# User + system CPU seconds of one `find` over $1, as the scan reads it.
find_cpu() {
  local TIMEFORMAT='%U %S' times
  times="$({ time find "$1" -printf '%s %T@\n' >/dev/null; } 2>&1)"
  awk '{ print $1 + $2 }' <<<"$times"
}

# The timer cycles that the Korvel of pid $1 and home $2 runs over
# IDLE_SECONDS with nothing changing, and its CPU seconds per cycle:
# "CYCLES CPU".
idle_cycles_cpu() {
  local pid="$1" home="$2" before_cpu after_cpu cycles_before cycles_after
  cpu() { awk '{ print ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$pid/stat"; }
  cycles() { grep -c '"state":"idle"' "$home.events" || true; }
  before_cpu="$(cpu)"
  cycles_before="$(cycles)"
  sleep "$idle_seconds"
  after_cpu="$(cpu)"
  cycles_after="$(cycles)"
  local n=$((cycles_after - cycles_before))
  echo "$n $(echo "($after_cpu - $before_cpu) / ($n + ($n == 0))" | bc -l)"
}

# Waits (at most 2 minutes) for the end of the next cycle of the Korvel of
# home $1. The timer cycle after a first sync reads the sync's own uploads
# back from the feed and goes over the tree once more; idle is measured from
# its end.
after_next_cycle() {
  local synced
  synced="$(grep -c '"state":"idle"' "$1.events" || true)"
  for _ in $(seq 1200); do
    [ "$(grep -c '"state":"idle"' "$1.events" || true)" -gt "$synced" ] && break
    sleep 0.1
  done
  sleep 1
}

# Idle at $1 files: CPU per timer cycle beside `find` over the same tree
# (median of 5), resident memory, then save → uploaded (median of SAVES).
idle_at() {
  local count="$1" home="$work/idle-$1" folder="$work/idle-folder-$1"
  log "idle: first sync of $count files, $idle_seconds s idle, $saves saves"
  start_server "idle-$count"
  start_korvel "$home"
  mkdir -p "$folder"
  make_tree "$folder" "$count" 16
  record "idle_${count}_first_sync_s" "$(sync_folder "$home" "$folder")"
  after_next_cycle "$home"
  local pid=$korvel_pid cycles_cpu
  cycles_cpu="$(idle_cycles_cpu "$pid" "$home")"
  record "idle_${count}_cycles" "${cycles_cpu% *}"
  record "idle_${count}_cpu_per_cycle_s" "${cycles_cpu#* }"
  record "idle_${count}_rss_mib" "$(awk '/^VmRSS:/ { print $2 / 1024 }' "/proc/$pid/status")"
  record "idle_${count}_peak_rss_mib" "$(awk '/^VmHWM:/ { print $2 / 1024 }' "/proc/$pid/status")"
  for _ in 1 2 3 4 5; do record "idle_${count}_find_cpu_s" "$(find_cpu "$folder")"; done
  local i before saved
  for i in $(seq "$saves"); do
    sleep 3
    before="$(wc -l <"$home.events")"
    saved="$EPOCHREALTIME"
    echo "save $i" >"$folder/d0/saved.txt"
    record "idle_${count}_save_s" "$(python3 "$here/events.py" saved-idle "$home.events" "$before" "$saved")"
  done
  local tree
  tree="$("$build/korvel-server" admin --data "$work/server-idle-$count" tree bench@example.com)"
  grep -q saved.txt <<<"$tree" || { echo "the saved file is not on the server" >&2; exit 1; }
  stop "$pid"
  stop "$server_pid"
  rm -rf "$folder" "$home" "$work/server-idle-$count"
}

idle() {
  local count
  for count in $idle_sizes; do idle_at "$count"; done
}

# Runs `korvelctl $2…` for the Korvel in $1, then waits for the first backup
# event after the call in which, once a run has been seen, every source is
# "ok"; prints the seconds from the call to that event.
backup_until_done() {
  local home="$1" before start
  shift
  before="$(wc -l <"$home.events")"
  start="$EPOCHREALTIME"
  ctl "$home" "$@" >/dev/null
  python3 "$here/events.py" backup-done "$home.events" "$before" "$start" || exit 1
}

# The first backup of FILES files of 4 KiB beside rclone, ROUNDS times.
backup_first() {
  make_tree "$work/btree" "$files" 4096
  local round korvel_s t0 t1
  for round in $(seq "$rounds"); do
    start_server "backup-$round"
    start_korvel "$work/backup-$round"
    korvel_s="$(backup_until_done "$work/backup-$round" backup_add "{\"path\": \"$work/btree\", \"kind\": \"folder\", \"name\": null}")"
    stop "$korvel_pid"
    stop "$server_pid"
    t0="$EPOCHREALTIME"
    rclone_copy "$work/btree" "bench:$work/rclone-backup-$round"
    t1="$EPOCHREALTIME"
    [ "$(find "$work/rclone-backup-$round" -type f | wc -l)" = "$files" ] || { echo "rclone lost files" >&2; exit 1; }
    record backup_first_korvel_s "$korvel_s"
    record backup_first_rclone_s "$(elapsed "$t0" "$t1")"
    log "round $round: korvel ${korvel_s}s, rclone $(elapsed "$t0" "$t1")s"
    rm -rf "$work/rclone-backup-$round" "$work/server-backup-$round" "$work/backup-$round"
  done
  rm -rf "$work/btree"
}

backup() {
  log "backup: first backup of $files files of 4 KiB, $rounds rounds; re-run over $backup_files files"
  local t0 t1
  if [ "${BACKUP_RERUN_ONLY:-0}" != 1 ]; then backup_first; fi
  make_tree "$work/bbig" "$backup_files" 16
  start_server backup-big
  start_korvel "$work/backup-big"
  record backup_big_first_s "$(backup_until_done "$work/backup-big" backup_add "{\"path\": \"$work/bbig\", \"kind\": \"folder\", \"name\": null}")"
  for _ in 1 2 3 4 5; do
    record backup_rerun_korvel_s "$(backup_until_done "$work/backup-big" backup_run '{"id": null}')"
    t0="$EPOCHREALTIME"
    find "$work/bbig" -printf '%s %T@\n' >/dev/null
    t1="$EPOCHREALTIME"
    record backup_rerun_find_s "$(elapsed "$t0" "$t1")"
  done
  stop "$korvel_pid"
  stop "$server_pid"
  rm -rf "$work/bbig"
}

wanted() { [[ " $scenarios " == *" $1 "* ]]; }
if wanted first || wanted transfer || wanted backup; then start_sshd; fi
if wanted first; then first_sync; fi
if wanted nochange; then no_change; fi
if wanted transfer; then transfer; fi
if wanted idle; then idle; fi
if wanted backup; then backup; fi
if wanted million; then million; fi

# ---- The table.
python3 - "$results" "$files" "$nochange_files" "$transfer_mib" "$idle_files" "$rounds" "$backup_files" <<'EOF'
import statistics, sys
path, files, nochange, mib, idle_files, rounds, backup_files = sys.argv[1:]
values = {}
for line in open(path):
    key, value = line.split()
    values.setdefault(key, []).append(float(value))
def med(key):
    return statistics.median(values[key])
def best(key):
    return min(values[key])
rows = []
def row(scenario, korvel, reference, ref_value, unit, target, ratio=True):
    r = korvel / ref_value if ratio and ref_value else None
    rows.append((scenario, f"{korvel:.2f} {unit}", reference, f"{ref_value:.2f} {unit}" if ref_value is not None else "—",
                 f"{r:.2f}×" if r is not None else "—", target))

n = f"{int(files):,}"
have = lambda key: key in values
if have("first_korvel_up_s"):
  row(f"first sync up, {n} × 4 KiB", med("first_korvel_up_s"), "rclone copy, SFTP", med("first_rclone_up_s"), "s", "≤ 0.5×")
  row(f"first sync down, {n} × 4 KiB", med("first_korvel_down_s"), "rclone copy, SFTP", med("first_rclone_down_s"), "s", "≤ 0.5×")
  down, bare = med("first_korvel_down_s"), med("first_korvel_down_noflush_s")
  rows.append(("  of which flushes to the disk", f"{down - bare:.2f} s", "the same, flushes skipped", f"{bare:.2f} s",
               f"{down / bare:.2f}×" if bare else "—", "—"))
  if have("first_tar_up_s"):
    for way in ("up", "down"):
      row(f"first sync {way}, {n} × 4 KiB", med(f"first_korvel_{way}_s"), "one tar stream, same ssh",
          med(f"first_tar_{way}_s"), "s", "—")
if have("nochange_10000_pass_s"):
  for count in ("10000", nochange):
    row(f"no-change pass, {int(count):,} files", med(f"nochange_{count}_pass_s"), "find -printf '%s %T@'",
        med(f"nochange_{count}_find_s"), "s", "≤ 1.5×")
  small, large = med("nochange_10000_pass_s"), med(f"nochange_{nochange}_pass_s")
  rows.append((f"no-change pass growth 10k → {int(nochange) // 1000}k", f"{large / small:.1f}×", "files", f"{int(nochange) / 10000:.0f}×",
               f"{(large / small) / (int(nochange) / 10000):.2f}×", "linear (≈ 1×)"))
size = float(mib)
if have("transfer_korvel_up_s"):
  for way in ("up", "down"):
    k, c, r = best(f"transfer_korvel_{way}_s"), best(f"transfer_curl_{way}_s"), best(f"transfer_rclone_{way}_s")
    row(f"{int(size)} MiB {way}load", k, "curl, same server", c, "s", "≤ 1.25×")
    row(f"{int(size)} MiB {way}load", k, "rclone copy, SFTP", r, "s", "≤ 0.5×" if way == "up" else "—")
  part = values["transfer_part_mib"][0]
  rows.append((f"{int(size)} MiB transfer, peak memory", f"{max(values['transfer_korvel_rss_mib']):.1f} MiB", "one part + 40 MiB",
               f"{part + 40:.1f} MiB", f"{max(values['transfer_korvel_rss_mib']) / (part + 40):.2f}×", "≤ 1.0×"))
  row(f"SHA-256 of {int(size)} MiB", best("sha256_korvel_s"), "openssl dgst -sha256", best("sha256_openssl_s"), "s", "—")
idle_counts = sorted({int(k.split("_")[1]) for k in values if k.startswith("idle_") and k.endswith("_cpu_per_cycle_s")})
for count in idle_counts:
  k = f"idle_{count}"
  cpu, find = med(f"{k}_cpu_per_cycle_s"), med(f"{k}_find_cpu_s")
  rows.append((f"idle, {count:,} files synced: CPU per cycle", f"{cpu:.3f} s", "find -printf, CPU", f"{find:.3f} s",
               f"{cpu / find:.3f}×" if find else "—", "≤ 0.02 s or ≤ 0.05×"))
  rows.append((f"save → uploaded, {count:,} files synced", f"{med(f'{k}_save_s'):.2f} s", "target", "1.0 s",
               f"{med(f'{k}_save_s') / 1.0:.2f}×", "≤ 1.0×"))
  rows.append((f"idle, {count:,} files synced: resident memory", f"{med(f'{k}_rss_mib'):.1f} MiB", "target", "100 MiB",
               f"{med(f'{k}_rss_mib') / 100:.2f}×", "≤ 1.0×"))
  rows.append((f"first sync up, {count:,} small files (idle set-up)", f"{med(f'{k}_first_sync_s'):.1f} s", "—", "—", "—", "—"))
if len(idle_counts) >= 2:
  small, large = idle_counts[0], idle_counts[-1]
  for what, key in (("idle CPU per cycle", "cpu_per_cycle_s"), ("save → uploaded", "save_s")):
    a, b = med(f"idle_{small}_{key}"), med(f"idle_{large}_{key}")
    rows.append((f"{what} growth {small // 1000}k → {large // 1000}k", f"{b / a:.2f}×" if a else "—", "flat", "1×",
                 f"{b / a:.2f}×" if a else "—", "≤ 1.5×"))
if have("million_files"):
  m, b = int(med("million_files")), int(med("million_base"))
  for way in ("up", "down"):
    big, small = med(f"million_{m}_{way}_s"), med(f"million_{b}_{way}_s")
    rows.append((f"first sync {way}, {m:,} small files", f"{big:.1f} s", f"the same, {b:,} files", f"{small:.1f} s",
                 f"{big / small:.2f}×", f"≤ {1.1 * m / b:.0f}×"))
  cpu, find = med("million_idle_cpu_per_cycle_s"), med("million_find_cpu_s")
  rows.append((f"idle, {m:,} files synced: CPU per cycle", f"{cpu:.3f} s", "find -printf, CPU", f"{find:.3f} s",
               f"{cpu / find:.3f}×" if find else "—", "≤ 0.05×"))
  rss = med("million_rss_mib")
  rows.append((f"idle, {m:,} files synced: resident memory", f"{rss:.1f} MiB", "target", "300 MiB", f"{rss / 300:.2f}×",
               "≤ 1.0×"))
  row(f"no-change pass, {m:,} files", med("million_nochange_pass_s"), "find -printf '%s %T@'",
      med("million_nochange_find_s"), "s", "≤ 1.5×")
if have("backup_first_korvel_s"):
  row(f"first backup, {n} × 4 KiB", med("backup_first_korvel_s"), "rclone copy, SFTP", med("backup_first_rclone_s"), "s", "≤ 1.0×")
if have("backup_rerun_korvel_s"):
  row(f"backup re-run, nothing changed, {int(backup_files):,} files", med("backup_rerun_korvel_s"), "find -printf '%s %T@'",
      med("backup_rerun_find_s"), "s", "≤ 1.0×")
  rows.append((f"first backup, {int(backup_files):,} small files (re-run set-up)", f"{med('backup_big_first_s'):.1f} s", "—", "—", "—", "—"))

head = ("scenario", "Korvel", "reference", "reference figure", "ratio", "target")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "| " + " | ".join(str(v).ljust(widths[i]) for i, v in enumerate(r)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
print(f"\nmedians of {rounds} rounds for first syncs and the idle cycle, median of 5 for no-change passes, "
      f"best of {rounds} for transfers; first syncs from the start of the cycle (without the settle before it) to the idle status")
EOF
