#!/usr/bin/env bash
# Idle cost and save-to-upload time of `korvel --headless`.
#
# Signs a fresh account of the reference server in, gives Korvel a sync
# folder of FILES small files (10,000 by default) and waits until they are
# synced, and the cycle after the sync, which reads its uploads back from
# the feed, has ended. Then it reads the process's CPU time (utime + stime
# from /proc/PID/stat) before and after IDLE_SECONDS (300 by default) with
# nothing changing, counting the timer's cycles meanwhile, and finally saves
# a file SAVES times (5 by default), each time measuring from the save until
# the cycle that uploaded it ended, as korvelctl --events shows it.
#
# Usage: bench/idle/run.sh [BUILD_DIR]   (env: FILES, IDLE_SECONDS, SAVES)
# Runs inside a private desktop session (scripts/with-test-session) so the
# device token goes to a throw-away keyring.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
# shellcheck source=../server.sh
source "$here/../server.sh"
if [ -z "${KORVEL_IN_TEST_SESSION:-}" ]; then
  exec "$source_dir/scripts/with-test-session" "$0" "$@"
fi
build="$(cd "${1:-$source_dir/build}" && pwd)"
files="${FILES:-10000}"
idle_seconds="${IDLE_SECONDS:-300}"
saves="${SAVES:-5}"

for binary in korvel korvelctl korvel-server; do
  [ -x "$build/$binary" ] || { echo "missing $build/$binary (build the targets korvel korvelctl korvel-server)" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid="" korvel_pid="" events_pid=""
cleanup() {
  for pid in $events_pid $korvel_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
ctl() { "$build/korvelctl" "$@"; }
# utime + stime of a process, in seconds.
cpu_seconds() {
  local ticks
  ticks="$(awk '{ print $14 + $15 }' "/proc/$1/stat")"
  echo "$ticks / $(getconf CLK_TCK)" | bc -l
}

# The reference server on a free port.
start_reference_server "$work/server"

# Korvel in a home of its own.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$XDG_DATA_HOME" "$work/folder/tree"
echo "writing $files files"
for ((i = 0; i < files; i++)); do
  d=$((i / 100))
  [ $((i % 100)) -eq 0 ] && mkdir -p "$work/folder/tree/d$d"
  printf 'file %d\n' "$i" >"$work/folder/tree/d$d/f$i.txt"
done

"$build/korvel" --headless >"$work/korvel.out" 2>"$work/korvel.log" &
korvel_pid=$!
for _ in $(seq 100); do ctl state >/dev/null 2>&1 && break; sleep 0.1; done

# Every event with the time it arrived.
ctl --events | while IFS= read -r line; do echo "$(now) $line"; done >"$work/events" &
events_pid=$!

ctl login "{\"server\": \"$server\", \"email\": \"bench@example.com\", \"password\": \"bench-password\", \"totp\": null}" >/dev/null
ctl set_folder "{\"folder\": \"$work/folder\"}" >/dev/null

# The state of the last status event, and how many cycles have started.
last_state() { grep '"event":"status"' "$work/events" | tail -1 | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'; }
cycles() { grep '"event":"status"' "$work/events" | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p' | awk '$0 == "syncing" && prev != "syncing" { n++ } { prev = $0 } END { print n + 0 }'; }
wait_idle_after() {  # waits until a cycle started after cycle number $1 has ended idle
  local limit=$2 started
  for ((t = 0; t < limit * 10; t++)); do
    started="$(cycles)"
    if [ "$started" -gt "$1" ] && [ "$(last_state)" = "idle" ]; then return 0; fi
    sleep 0.1
  done
  echo "no idle cycle after $limit s; last state: $(last_state)" >&2
  return 1
}

start="$(now)"
wait_idle_after 0 7200
echo "first sync of $files files: $(echo "$(now) - $start" | bc -l | xargs printf '%.1f') s in $(cycles) cycles"

# The next timer cycle reads the first sync's own uploads back from the
# feed and goes over the tree once more; from then on nothing changes and
# only the 30-second timer runs cycles.
wait_idle_after "$(cycles)" 120
sleep 1
cycles_before="$(cycles)"
cpu_before="$(cpu_seconds "$korvel_pid")"
sleep "$idle_seconds"
cpu_after="$(cpu_seconds "$korvel_pid")"
idle_cycles=$(($(cycles) - cycles_before))
cpu_used="$(echo "$cpu_after - $cpu_before" | bc -l)"
printf 'idle %d s with %d files: cpu %.2f s (%.3f%% of one core), %d timer cycles, %.3f s cpu per cycle\n' \
  "$idle_seconds" "$files" "$cpu_used" "$(echo "100 * $cpu_used / $idle_seconds" | bc -l)" "$idle_cycles" \
  "$(echo "$cpu_used / ($idle_cycles + ($idle_cycles == 0))" | bc -l)"

# Save to upload: the save wakes the engine, which settles 1.5 s and syncs.
for ((n = 1; n <= saves; n++)); do
  sleep 3
  before="$(cycles)"
  saved="$(now)"
  printf 'save %d at %s\n' "$n" "$saved" >"$work/folder/saved.txt"
  wait_idle_after "$before" 300
  uploaded="$(grep '"event":"status"' "$work/events" | awk '/"state":"idle"/ { t = $1 } END { print t }')"
  printf 'save %d: uploaded and idle %.2f s after the save\n' "$n" "$(echo "$uploaded - $saved" | bc -l)"
done
tree="$("$build/korvel-server" admin --data "$work/server" tree bench@example.com)"
if grep -q saved.txt <<<"$tree"; then echo "the server holds saved.txt"; else echo "warning: saved.txt is not on the server" >&2; fi
