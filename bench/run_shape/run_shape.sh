#!/usr/bin/env bash
# The whole-run benchmark: a run of a real single-shot run's shape (about
# 40,000 MS2 spectra of 200-400 peaks, a 40-minute gradient) against a
# library predicted from a FASTA (about 50,000 target precursors at the
# default 500 proteins), one `karvost run`, with its wall time, the peak
# resident memory of the process tree and the per-step table of the search.
#
#   bench/run_shape/run_shape.sh [--build build] [--work /tmp/karvost-run-shape]
#       [--proteins 500] [--cycles 1107] [--windows 39] [--noise-peaks 250]
#       [--threads 8] [--workers 1]
#
# The library and the run are made once per work folder and reused; remove
# the folder (or change the sizes into a new one) to make them again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../../build"
work=/tmp/karvost-run-shape
proteins=500
cycles=1107
windows=39
noise=250
threads=8
workers=1
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --proteins) proteins="$2"; shift 2 ;;
    --cycles) cycles="$2"; shift 2 ;;
    --windows) windows="$2"; shift 2 ;;
    --noise-peaks) noise="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    *) echo "run_shape.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
bin="$(cd "$build/bin" && pwd)"
mkdir -p "$work"

# The library: predicted from a FASTA of made-up proteins by the example
# generator, kept (its own small run is not used).
library="$(find "$work/lib/library" -name 'library_batch_*.ddb' 2>/dev/null | sort | head -n 1 || true)"
if [[ -z "$library" ]]; then
  rm -rf "$work/lib"
  "$bin/karvost_make_example" --output "$work/lib" --proteins "$proteins" --keep-library --threads "$threads" \
    --cycles 100 --windows 25
  library="$(find "$work/lib/library" -name 'library_batch_*.ddb' | sort | head -n 1)"
  [[ -n "$library" ]] || { echo "run_shape.sh: no library batch in $work/lib/library" >&2; exit 1; }
fi

if [[ ! -f "$work/run/settings.yaml" ]]; then
  "$bin/karvost_bench_run_shape" --library "$library" --output "$work/run" --cycles "$cycles" \
    --windows "$windows" --noise-peaks "$noise" --threads "$threads" --workers "$workers"
fi
# Threads and workers may change between measurements of the same run.
sed -i -E "s/^(  n_threads:).*/\1 $threads/; s/^(  n_workers:).*/\1 $workers/" "$work/run/settings.yaml"

rm -rf "$work/run/output"
"$here/measure.sh" "karvost run" "$work/run.log" "$bin/karvost" run "$work/run/settings.yaml" --log-debug --no-track \
  || { tail -n 30 "$work/run.log"; exit 1; }
python3 "$here/step_table.py" "$work/run/output/logs/all.log"
if [[ -f "$work/run/output/precursors.csv" || -f "$work/run/output/precursors.tsv" ]]; then
  python3 - "$work/run/output" "$work/run/truth.tsv" <<'PY'
import csv, os, sys
out, truth = sys.argv[1], sys.argv[2]
path = next(os.path.join(out, f) for f in ("precursors.csv", "precursors.tsv") if os.path.exists(os.path.join(out, f)))
delim = "\t" if path.endswith(".tsv") else ","
rows = list(csv.DictReader(open(path), delimiter=delim))
planted = {r["modified_sequence"] + "/" + r["precursor_charge"] for r in csv.DictReader(open(truth), delimiter="\t")
           if r["planted"] in ("1", "true", "True")}
key = "precursor_charge" if rows and "precursor_charge" in rows[0] else "charge"
found = {r["modified_sequence"] + "/" + r[key] for r in rows if r.get("decoy", "0") in ("0", "0.0", "False")}
print(f"precursors reported: {len(rows)}; planted found: {len(found & planted)} of {len(planted)}; "
      f"not planted: {len(found - planted)}")
PY
fi
