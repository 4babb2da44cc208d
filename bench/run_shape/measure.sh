#!/usr/bin/env bash
# measure.sh LABEL LOG COMMAND...: runs COMMAND (output to LOG) and prints
# its wall time and the peak resident memory of its whole process tree
# (all processes of its process group, sampled every 0.2 s), with the load
# average before and after. Exits with the command's status.
set -uo pipefail
label="$1" log="$2"
shift 2
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
setsid "$@" >"$log" 2>&1 &
pid=$!
peak=0
while kill -0 "$pid" 2>/dev/null; do
  rss=0
  for p in $(pgrep -g "$pid" 2>/dev/null); do
    r=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null)
    rss=$((rss + ${r:-0}))
  done
  ((rss > peak)) && peak=$rss
  sleep 0.2
done
wait "$pid"
status=$?
end=$(date +%s.%N)
printf '%s: exit %d, %.1f s wall, peak RSS of the process tree %d MiB (load %s -> %s)\n' "$label" "$status" \
  "$(echo "$end - $start" | bc)" $((peak / 1024)) "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
