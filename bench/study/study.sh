#!/usr/bin/env bash
# The many-run study: N small planted runs (the example's library, 200
# cycles of 25 windows each) in one `karvost run`, with its wall time, the
# peak resident memory of every process (coordinator, queue manager, pool
# workers) and of the aggregation, and the size of the reports.
#
#   bench/study/study.sh [--build build] [--work /tmp/karvost-study] [--runs 100]
#       [--cycles 200] [--windows 25] [--workers 4] [--search-threads 2]
#
# The library (karvost_make_example --keep-library) and the runs are made
# once per work folder and reused: a larger study reuses the runs of a
# smaller one. The analysis itself runs in <work>/study-<runs>.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../../build"
work=/tmp/karvost-study
runs=100
cycles=200
windows=25
workers=4
search_threads=2
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cycles) cycles="$2"; shift 2 ;;
    --windows) windows="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --search-threads) search_threads="$2"; shift 2 ;;
    *) echo "study.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
bin="$(cd "$build/bin" && pwd)"
mkdir -p "$work"

# The example's library, kept (its own run is not used).
library="$(find "$work/lib/library" -name 'library_batch_*.ddb' 2>/dev/null | sort | head -n 1 || true)"
if [[ -z "$library" ]]; then
  rm -rf "$work/lib"
  "$bin/karvost_make_example" --output "$work/lib" --keep-library --cycles 100
  library="$(find "$work/lib/library" -name 'library_batch_*.ddb' | sort | head -n 1)"
  [[ -n "$library" ]] || { echo "study.sh: no library batch in $work/lib/library" >&2; exit 1; }
fi

# The runs live in one folder shared by studies of every size; each study
# has its own settings and output.
study="$work/study-$runs"
"$bin/karvost_bench_make_study" --library "$library" --output "$work/shared" --runs "$runs" --cycles "$cycles" \
  --windows "$windows" --workers "$workers" --search-threads "$search_threads"
mkdir -p "$study"
sed -E "s#^output_directory: .*#output_directory: $study/output#" "$work/shared/settings.yaml" >"$study/settings.yaml"

rm -rf "$study/output"
python3 "$here/process_memory.py" --log "$study/run.log" --all-log "$study/output/logs/all.log" -- \
  "$bin/karvost" run "$study/settings.yaml" --no-track || { tail -n 30 "$study/run.log"; exit 1; }
grep -E "Aggregation took|Successfully|Workflow failed" "$study/run.log" | tail -n 3 || true
for f in precursors fragments stats precursor.matrix pg.matrix; do
  [[ -f "$study/output/$f.csv" ]] && printf '  %-18s %8.1f MB %9d lines\n' "$f.csv" \
    "$(echo "$(stat -c %s "$study/output/$f.csv") / 1000000" | bc -l)" "$(wc -l <"$study/output/$f.csv")"
done
