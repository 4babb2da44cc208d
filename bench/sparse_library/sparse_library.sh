#!/usr/bin/env bash
# Calibration with a sparse library: a planted run in which only a few of a
# large library's precursors are present, analysed twice, once with the
# large library (split over several batches) and once with a small library
# holding the same present proteins, and the recall of the planted
# precursors of both.
#
#   bench/sparse_library/sparse_library.sh [--build build] [--work /tmp/karvost-sparse]
#       [--proteins 1000] [--present 2] [--batch-size 60000] [--cycles 600]
#       [--windows 25] [--threads 4] [--seed 42] [--small-absent 30]
#       [-- extra settings lines for both analyses, e.g. "calibration.optimization_lock_target=50"]
#
# The large library is the example generator's FASTA of --proteins made-up
# proteins of which --present are in the sample, with one shuffled
# entrapment protein per original (so about 0.1% of the library's
# precursors are planted at the defaults). Its analysis splits the library
# into batches of --batch-size modified peptides (library.batch_size), so
# that the run's first batch, which fixes the calibration, holds only a
# part of the planted precursors. The small library is the present
# proteins, --small-absent absent original proteins and their entrapment
# shuffles.
#
# KARVOST_EXE=name runs build/bin/name in place of build/bin/karvost (a copy
# of an earlier build, for before/after figures on the same data).
#
# Prints, per analysis: reported precursors, planted found, the entrapment
# estimates, the optimisation's tolerances (stats.csv) and its warnings; and
# the recall of the large library over that of the small one.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../../build"
work=/tmp/karvost-sparse
proteins=1000
present=2
batch_size=60000
cycles=600
windows=25
threads=4
seed=42
small_absent=30
extra=()
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --proteins) proteins="$2"; shift 2 ;;
    --present) present="$2"; shift 2 ;;
    --batch-size) batch_size="$2"; shift 2 ;;
    --cycles) cycles="$2"; shift 2 ;;
    --windows) windows="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --small-absent) small_absent="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "sparse_library.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
bin="$(cd "$build/bin" && pwd)"
mkdir -p "$work"

# The planted run, its truth and the large FASTA, made once per work folder.
if [[ ! -f "$work/large/settings.yaml" ]]; then
  rm -rf "$work/large"
  share=$(echo "scale=8; $present / $proteins" | bc)
  "$bin/karvost_make_example" --output "$work/large" --proteins "$proteins" --present "$share" \
    --entrapment-ratio 1 --cycles "$cycles" --windows "$windows" --seed "$seed" --threads "$threads" \
    >"$work/make.log" 2>&1 || { tail -n 20 "$work/make.log"; exit 1; }
fi

# The small FASTA: the present proteins, the first absent originals and the
# entrapment shuffles of all of them (or as many unrelated entrapment
# proteins).
if [[ ! -f "$work/small/settings.yaml" ]]; then
  mkdir -p "$work/small"
  python3 - "$work/large" "$work/small" "$small_absent" <<'PY'
import csv, sys
large, small, n_absent = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = list(csv.DictReader(open(f"{large}/truth_proteins.tsv"), delimiter="\t"))
present = [r["accession"] for r in rows if r["present"] == "true"]
absent = [r["accession"] for r in rows if r["present"] != "true" and r["entrapment"] != "true"][:n_absent]
keep = set(present) | set(absent)
entrapment = [r for r in rows if r["entrapment"] == "true"]
shuffles = {r["accession"] for r in entrapment if r["source"] in keep}
# Unrelated entrapment proteins name no source: as many of them as originals.
keep |= shuffles if shuffles else {r["accession"] for r in entrapment[:len(keep)]}
out, writing = [], False
for line in open(f"{large}/example.fasta"):
    if line.startswith(">"):
        writing = line.split("|")[1] in keep
    if writing:
        out.append(line)
open(f"{small}/example.fasta", "w").writelines(out)
with open(f"{small}/truth_proteins.tsv", "w") as f:
    f.write("accession\tentrapment\tpresent\tsource\n")
    for r in rows:
        if r["accession"] in keep:
            f.write(f"{r['accession']}\t{r['entrapment']}\t{r['present']}\t{r['source']}\n")
print(f"small library: {len(present)} present, {len(absent)} absent originals, {len(keep)} proteins")
PY
  cp "$work/large/truth.tsv" "$work/small/truth.tsv"
  sed -e "s#$work/large/example.fasta#$work/small/example.fasta#" -e "s#$work/large/output#$work/small/output#" \
    "$work/large/settings.yaml" >"$work/small/settings.yaml"
fi

# Settings of one analysis: the example's, with the threads, a single worker
# and, for the large library, the batch size; then the extra lines.
prepare() {
  local dir="$1" batches="$2"
  python3 - "$dir/settings.yaml" "$dir/run.yaml" "$threads" "$batches" "${extra[@]}" <<'PY'
import sys, yaml
src, dst, threads, batches, *extra = sys.argv[1:]
s = yaml.safe_load(open(src))
s.setdefault("general", {}).update({"n_threads": int(threads), "n_workers": 2})
if batches != "0":
    s.setdefault("library", {})["batch_size"] = int(batches)
for item in extra:
    key, value = item.split("=", 1)
    section, name = key.split(".", 1)
    s.setdefault(section, {})[name] = yaml.safe_load(value)
yaml.safe_dump(s, open(dst, "w"), sort_keys=False)
PY
}

report() {
  local label="$1" dir="$2" seconds="$3"
  local tsv
  tsv="$("$bin/karvost_entrapment_check" --tsv "$dir/output" "$dir/truth.tsv" | tail -n 1)"
  read -r precursors found recall plower pcomb groups glower gcomb <<<"$tsv"
  printf '%-6s precursors %6d  planted found %5d (recall %5.1f%%)  entrapment FDP lower %5.2f%% combined %5.2f%%  %6.1f s\n' \
    "$label" "$precursors" "$found" "$(echo "100 * $recall" | bc -l)" "$(echo "100 * $plower" | bc -l)" \
    "$(echo "100 * $pcomb" | bc -l)" "$seconds"
  if [[ -f "$dir/output/stats.csv" ]]; then
    python3 - "$dir/output/stats.csv" <<'PY'
import csv, sys
for r in csv.DictReader(open(sys.argv[1])):
    keep = {k: v for k, v in r.items() if k in ("rt_error", "ms1_error", "ms2_error", "fwhm_rt")}
    print("       stats:", ", ".join(f"{k}={v}" for k, v in keep.items()))
PY
  fi
  grep -E "WARNING.*(Calibration|calibrat|lock target|optimization)" "$dir/output/logs/all.log" | sed -e 's/^.*WARNING *| */       warning: /' | sort -u || true
  echo "$found" >"$dir/found.txt"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  threads: $threads"
for which in large small; do
  dir="$work/$which"
  rm -rf "$dir/output"
  if [[ $which == large ]]; then prepare "$dir" "$batch_size"; else prepare "$dir" 0; fi
  start=$(date +%s.%N)
  if ! "$bin/${KARVOST_EXE:-karvost}" run --no-track --log-debug "$dir/run.yaml" >"$dir/run.log" 2>&1; then
    echo "$which: analysis failed (see $dir/run.log)"; tail -n 5 "$dir/run.log"; continue
  fi
  report "$which" "$dir" "$(echo "$(date +%s.%N) - $start" | bc)"
done
if [[ -f "$work/large/found.txt" && -f "$work/small/found.txt" ]]; then
  awk -v a="$(cat "$work/large/found.txt")" -v b="$(cat "$work/small/found.txt")" \
    'BEGIN { printf "planted found with the large library over the small one: %d / %d = %.1f%%\n", a, b, b ? 100 * a / b : 0 }'
fi
