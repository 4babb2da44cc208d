#!/usr/bin/env bash
# The example analysis over several seeds: per seed, the example is written
# by karvost_make_example with that seed (run content and analysis seed),
# analysed by `karvost run`, and measured by karvost_entrapment_check. The
# seed "unseeded" analyses the seed-42 example without general.random_seed.
#
#   bench/example_seeds.sh [--build build] [--work /tmp/karvost-seeds] [--keep] [seed ...]
#
# Default seeds: 42 1 2 3 7 unseeded. Extra arguments after "--" go to
# karvost_make_example (e.g. -- --proteins 30). Prints one line per seed:
# reported precursors, recall of the planted precursors, both entrapment FDP
# estimates at precursor and protein-group level (per cent), wall time of
# the analysis; an analysis that fails shows "failed" with its exit status.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
work="${TMPDIR:-/tmp}/karvost-seeds.$$"
keep=0
seeds=()
make_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; make_args=("$@"); break ;;
    *) seeds+=("$1"); shift ;;
  esac
done
[[ ${#seeds[@]} -gt 0 ]] || seeds=(42 1 2 3 7 unseeded)
make="$build/bin/karvost_make_example"
karvost="$build/bin/karvost"
check="$build/bin/karvost_entrapment_check"
for tool in "$make" "$karvost" "$check"; do
  [[ -x "$tool" ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done
mkdir -p "$work"
[[ $keep -eq 1 ]] || trap 'rm -rf "$work"' EXIT

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  threads: $(nproc)"
printf '%-9s %10s %8s %10s %10s %8s %10s %10s %8s\n' seed precursors recall prec_lower prec_comb groups pg_lower pg_comb seconds
for seed in "${seeds[@]}"; do
  data_seed="$seed"
  [[ "$seed" == unseeded ]] && data_seed=42
  dir="$work/$seed"
  rm -rf "$dir"
  if ! "$make" --output "$dir" --seed "$data_seed" "${make_args[@]}" >"$work/$seed.make.log" 2>&1; then
    printf '%-9s %s\n' "$seed" "example not written (see $work/$seed.make.log)"
    continue
  fi
  if [[ "$seed" == unseeded ]]; then
    # The example's general section holds only the seed.
    sed -i -e 's/^general:$/general: {}/' -e '/^  random_seed:/d' "$dir/settings.yaml"
  fi
  start=$(date +%s.%N)
  "$karvost" run --no-track "$dir/settings.yaml" >"$work/$seed.run.log" 2>&1
  status=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  if [[ $status -ne 0 ]]; then
    printf '%-9s %10s %51s %8.1f\n' "$seed" "failed($status)" "" "$seconds"
    continue
  fi
  read -r precursors found recall plower pcomb groups glower gcomb < <("$check" --tsv "$dir/output" "$dir/truth.tsv" | tail -1)
  awk -v s="$seed" -v n="$precursors" -v r="$recall" -v a="$plower" -v b="$pcomb" -v g="$groups" -v c="$glower" \
      -v d="$gcomb" -v t="$seconds" \
      'BEGIN { printf "%-9s %10d %7.1f%% %9.2f%% %9.2f%% %8d %9.2f%% %9.2f%% %8.1f\n", s, n, 100*r, 100*a, 100*b, g, 100*c, 100*d, t }'
done
