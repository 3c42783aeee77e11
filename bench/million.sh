# Sourced by bench/run.sh, whose helpers it uses: the `million` scenario.
#
# A first sync of MILLION_FILES (1,000,000) files of 16 bytes, 100 to a
# folder, up from one computer and down to a second, beside the same at
# MILLION_BASE (100,000) files, so the growth shows whether it stays linear;
# then the computer that synced down lies idle: CPU per timer cycle over
# IDLE_SECONDS beside the CPU of one `find -printf` over the tree, and its
# resident memory; finally a no-change pass over MILLION_FILES beside `find`
# (korvel-bench-sync nochange). It needs some 12 GiB of free disk at a
# million files and takes the better part of an hour on two cores, so it is
# not part of the default run.

# First sync up and down of $1 files; with $2 = keep, the second Korvel
# stays running for the idle measurement ($korvel_pid, $million_home,
# $million_folder).
million_first_sync() {
  local count="$1" up_home="$work/mup-$1" down_home="$work/mdown-$1"
  log "million: first sync of $count files up and down"
  start_server "million-$count"
  mkdir -p "$work/mup-$count-folder" "$work/mdown-$count-folder"
  "$build/korvel-bench-sync" tree "$work/mup-$count-folder" "$count"
  start_korvel "$up_home"
  local up_pid=$korvel_pid
  record "million_${count}_up_s" "$(sync_folder "$up_home" "$work/mup-$count-folder")"
  stop "$up_pid"
  start_korvel "$down_home"
  record "million_${count}_down_s" "$(sync_folder "$down_home" "$work/mdown-$count-folder")"
  local got
  got="$(find "$work/mdown-$count-folder" -path "*/.korvel" -prune -o -type f -print | wc -l)"
  [ "$got" = "$count" ] || { echo "million: $got of $count files arrived" >&2; exit 1; }
  rm -rf "$work/mup-$count-folder" "$up_home"
  million_home="$down_home"
  million_folder="$work/mdown-$count-folder"
  if [ "${2:-}" != keep ]; then
    stop "$korvel_pid"
    stop "$server_pid"
    rm -rf "$million_folder" "$million_home" "$work/server-million-$count"
  fi
}

million() {
  local count="${MILLION_FILES:-1000000}" base="${MILLION_BASE:-100000}" free_kib
  free_kib="$(df -Pk "$work" | awk 'NR == 2 { print $4 }')"
  if [ "$free_kib" -lt $((count * 12)) ]; then
    echo "million: $((free_kib / 1024)) MiB free, some $((count * 12 / 1024)) MiB needed" >&2
    exit 1
  fi
  record million_files "$count"
  record million_base "$base"
  million_first_sync "$base"
  million_first_sync "$count" keep
  after_next_cycle "$million_home"
  local pid=$korvel_pid home=$million_home cycles_cpu
  cycles_cpu="$(idle_cycles_cpu "$pid" "$home")"
  record million_idle_cpu_per_cycle_s "${cycles_cpu#* }"
  record million_rss_mib "$(awk '/^VmRSS:/ { print $2 / 1024 }' "/proc/$pid/status")"
  record million_peak_rss_mib "$(awk '/^VmHWM:/ { print $2 / 1024 }' "/proc/$pid/status")"
  for _ in 1 2 3; do record million_find_cpu_s "$(find_cpu "$million_folder")"; done
  stop "$pid"
  stop "$server_pid"
  rm -rf "$million_folder" "$home" "$work/server-million-$count"
  log "million: no-change pass over $count files"
  local line
  line="$(KORVEL_BUILD_DIR="$build" "$build/korvel-bench-sync" nochange "$count")"
  record million_nochange_pass_s "$(sed -n 's/.* pass_s=\([^ ]*\).*/\1/p' <<<"$line")"
  record million_nochange_find_s "$(sed -n 's/.* find_s=\([^ ]*\).*/\1/p' <<<"$line")"
}
