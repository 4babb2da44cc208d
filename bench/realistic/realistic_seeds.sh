#!/usr/bin/env bash
# The realistic runs over analysis seeds: measured spectra planted beside
# library precursors (karvost_make_measured_run), analysed by `karvost run`
# once per seed, each analysis measured against the truth at the report and
# at the search level (karvost_bench_realistic_check).
#
#   bench/realistic/realistic_seeds.sh [--run dense|sparse] [--seeds "42 1 2 3 4 5 6 7 8 9 unseeded"]
#       [--threads 4] [--workers 2] [--parallel 1] [--exe path/to/karvost] [--build build]
#       [--work /tmp/karvost-realistic] [--data-seed 42]
#
# The work folder holds both runs, made once (delete a run's folder to make
# it again):
#   dense/   0.5% of the library's target precursors planted: the measured
#            spectra and 1000 background precursors (--present-share 0.005),
#            one library batch, kept in dense/library/ for the side-by-side
#            script;
#   sparse/  0.05% planted: the measured spectra alone (--present-share
#            0.0005 --background 0), about 350,000 target precursors in two
#            library batches.
# --run picks the run to analyse. Every seed gets its own analysis folder
# (<run>/analyses/<seed>/) with the run's settings, general.random_seed set
# to the seed ("unseeded": no random_seed), general.n_threads and
# general.n_workers. While the analysis runs, every precursors_batch*.parquet
# and fragments_batch*.parquet of its run folder is hard-linked into
# <seed>/search/ (polled every 0.3 s;
# the files appear under their final names only when complete), so that the
# search-level results survive the analysis's clean-up.
#
# --exe runs another binary on the same data (a copy of an earlier build,
# for before/after figures); the generator and the checker come from --build.
# --parallel 2 runs two analyses at a time.
#
# Prints one row per seed: reported target precursors, recall of the
# measured and of the background set, exact false share among the reported
# targets (false / reported) and how many of the false ones have the
# residues and charge of a planted precursor ("variants": its other
# modification states and positional isomers) and how many match the
# fragment peaks of another peptide's planted measured spectrum eluting with
# them on peaks that are not that peptide's own ions ("in-spectra":
# measured spectra carry the fragments of peptides co-isolated when they
# were measured) or through its own ions ("own-ions"), the same at the search level
# (the per-batch results decided over the run as the aggregation decides
# them, at 0.01), the precursors the protein
# filter removed, the wall time; then the median of the reported count and
# its spread.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../../build"
work=/tmp/karvost-realistic
which_run=dense
seeds="42 1 2 3 4 5 6 7 8 9 unseeded"
threads=4
workers=2
parallel=1
exe=""
data_seed=42
while (($#)); do
  case "$1" in
    --run) which_run="$2"; shift 2 ;;
    --seeds) seeds="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --exe) exe="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --data-seed) data_seed="$2"; shift 2 ;;
    *) echo "realistic_seeds.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $which_run == dense || $which_run == sparse ]] || { echo "realistic_seeds.sh: --run is dense or sparse" >&2; exit 2; }
bin="$(cd "$build/bin" && pwd)"
exe="${exe:-$bin/karvost}"
[[ -x "$exe" ]] || { echo "realistic_seeds.sh: $exe is not executable" >&2; exit 2; }
for tool in karvost_make_measured_run karvost_bench_realistic_check; do
  [[ -x "$bin/$tool" ]] || { echo "realistic_seeds.sh: missing $bin/$tool (build first)" >&2; exit 2; }
done
mkdir -p "$work"

# The two runs, once per work folder.
make_run() {
  local name="$1"; shift
  [[ -f "$work/$name/settings.yaml" ]] && return 0
  rm -rf "$work/$name"
  echo "writing the $name run into $work/$name"
  "$bin/karvost_make_measured_run" --output "$work/$name" --seed "$data_seed" --threads "$threads" "$@" \
    >"$work/$name.make.log" 2>&1 || { tail -n 20 "$work/$name.make.log"; exit 1; }
  grep -E "Planted|Wrote the run" "$work/$name.make.log" | sed -e 's/^[^|]*| [A-Z]* *| /  /'
}
make_run dense --present-share 0.005 --background 1000 --keep-library
make_run sparse --present-share 0.0005 --background 0 --batches 2
run="$work/$which_run"

# One analysis: settings, the analysis with the watcher that keeps the
# search results, the check. Writes <seed>/row.tsv.
analyse() {
  local seed="$1"
  local dir="$run/analyses/$seed"
  rm -rf "$dir"
  mkdir -p "$dir/search"
  python3 - "$run/settings.yaml" "$dir/settings.yaml" "$dir/output" "$seed" "$threads" "$workers" <<'PY'
import sys, yaml
src, dst, output, seed, threads, workers = sys.argv[1:]
s = yaml.safe_load(open(src))
s["output_directory"] = output
general = s.setdefault("general", {})
if seed == "unseeded":
    general.pop("random_seed", None)
else:
    general["random_seed"] = int(seed)
general["n_threads"] = int(threads)
general["n_workers"] = int(workers)
yaml.safe_dump(s, open(dst, "w"), sort_keys=False)
PY
  local start end status
  start=$(date +%s.%N)
  "$exe" run --no-track "$dir/settings.yaml" >"$dir/run.log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for f in "$dir"/output/*/precursors_batch*.parquet "$dir"/output/*/fragments_batch*.parquet; do
      [[ -f "$f" ]] && ln -f "$f" "$dir/search/" 2>/dev/null
    done
    sleep 0.3
  done
  wait "$pid"
  status=$?
  end=$(date +%s.%N)
  local seconds
  seconds=$(echo "$end - $start" | bc)
  if [[ $status -ne 0 || ! -f "$dir/output/precursors.csv" ]]; then
    printf '%s\tfailed(%s)\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t%.1f\n' "$seed" "$status" "$seconds" >"$dir/row.tsv"
    return
  fi
  local search=()
  compgen -G "$dir/search/precursors_batch*.parquet" >/dev/null && search=(--search "$dir/search")
  local figures
  figures="$("$bin/karvost_bench_realistic_check" --tsv --output "$dir/output" --truth "$run/truth.tsv" "${search[@]}" \
    2>"$dir/check.log" | tail -n 1)"
  printf '%s\t%s\t%.1f\n' "$seed" "$figures" "$seconds" >"$dir/row.tsv"
}

echo "run: $run ($(($(wc -l <"$run/truth.tsv") - 1)) library target precursors); binary: $exe"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  threads: $threads  workers: $workers  parallel: $parallel"
running=0
for seed in $seeds; do
  analyse "$seed" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

printf '%-9s %8s %8s %8s %14s %8s %10s %8s | %8s %8s %8s %14s %8s | %8s %8s\n' seed reported measured backgr false/reported \
  variants in-spectra own-ions search measured backgr false/search variants removed seconds
for seed in $seeds; do
  row="$run/analyses/$seed/row.tsv"
  [[ -f "$row" ]] || { printf '%-9s %s\n' "$seed" "no result"; continue; }
  awk -F'\t' '{
    if ($2 ~ /^failed/) { printf "%-9s %8s %130s %8.1f\n", $1, $2, "", $20; next }
    printf "%-9s %8d %7.1f%% %7.1f%% %5d %7.2f%% %8d %10s %8s | ", $1, $2, 100*$3, 100*$4, $5, 100*$6, $7, ($18 == "" ? "-" : $18), ($19 == "" ? "-" : $19)
    if ($9 == "") printf "%8s %8s %8s %14s %8s | %8s", "-", "-", "-", "-", "-", "-"
    else printf "%8d %7.1f%% %7.1f%% %5d %7.2f%% %8d | %8d", $9, 100*$10, 100*$11, $12, 100*$13, $14, $17
    printf " %8.1f\n", $20
  }' "$row"
done
cat "$run"/analyses/*/row.tsv 2>/dev/null | awk -F'\t' '$2 !~ /^failed/ && $2 != "" { print $2 }' | sort -n | awk '
  { v[NR] = $1 }
  END {
    if (NR == 0) exit
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    worst = 0
    for (i = 1; i <= NR; ++i) { d = (v[i] - m) / m; if (d < 0) d = -d; if (d > worst) worst = d }
    printf "reported: median %.1f, min %d, max %d, largest distance from the median %.1f%%\n", m, v[1], v[NR], 100 * worst
  }'
