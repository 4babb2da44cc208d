#!/usr/bin/env bash
# Side by side on the dense realistic run: `karvost run` and the peer engine
# OpenSWATH (OpenSwathWorkflow of Debian's `topp` package) on the same mzML
# and the same library, with the same number of threads, each timed with
# the peak resident memory of its process tree (bench/run_shape/measure.sh),
# alternating ours, peer, ours, peer; then the identifications of both
# against the truth.
#
#   bench/realistic/side_by_side.sh [--work /tmp/karvost-realistic] [--threads 4] [--repeats 2]
#       [--seed 42] [--exe path/to/karvost] [--build build] [--from-fasta]
#
# --from-fasta: karvost predicts its library from the run's FASTA, as a
# library-free analysis does (library prediction timed with the search;
# the targets are the kept library's, the decoys karvost's own default).
#
# The run is the dense one of realistic_seeds.sh (made here when the work
# folder has none), whose library (one batch, built as the analysis builds
# it, with its decoys) is kept in dense/library/. Both engines read that
# file: karvost through library.library_file (no library generation), the
# peer as a transition list of the library's targets and decoys (six
# strongest fragments each, bench/run_shape/export_transitions.cpp) with
# retention-time anchors from 25 strong planted precursors; the peer
# searches with a +-300 s extraction window, 20 ppm in MS1 and MS2.
#
# The peer's TSV has per-peak-group scores but no q-values (its statistics
# stage is a separate package that is not available here):
# karvost_bench_peer_scores ranks its best peak group per precursor by a
# cross-validated semi-supervised linear discriminant over its sub-scores
# and prints its recall of the measured and the background set at its own
# target-decoy q 0.01 and at the deepest cut whose exact false share is at
# most ours.
#
# The peer is not a dependency of the build: when it is missing this script
# asks to install it (apt-get install topp) and stops.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../../build"
work=/tmp/karvost-realistic
threads=4
repeats=2
seed=42
exe=""
from_fasta=0
while (($#)); do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --exe) exe="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --from-fasta) from_fasta=1; shift ;;
    *) echo "side_by_side.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if ! command -v OpenSwathWorkflow >/dev/null; then
  echo "side_by_side.sh: the peer engine is missing; install it with: apt-get install -y topp" >&2
  exit 2
fi
bin="$(cd "$build/bin" && pwd)"
exe="${exe:-$bin/karvost}"
run="$work/dense"
library="$run/library/library_batch_0000.ddb"
if [[ ! -f "$run/settings.yaml" ]]; then
  mkdir -p "$work"
  echo "writing the dense run into $run"
  "$bin/karvost_make_measured_run" --output "$run" --seed 42 --threads "$threads" --present-share 0.005 \
    --background 1000 --keep-library >"$work/dense.make.log" 2>&1 || { tail -n 20 "$work/dense.make.log"; exit 1; }
fi
[[ -f "$library" ]] || {
  echo "side_by_side.sh: $run has no kept library; remove $run and run this script again" >&2
  exit 1
}

side="$run/side_by_side"
peer="$side/peer"
mkdir -p "$peer"
if [[ ! -f "$peer/transitions.tsv" ]]; then
  "$bin/karvost_bench_export_transitions" --library "$library" --truth "$run/truth.tsv" \
    --output "$peer/transitions.tsv" --anchors "$peer/anchors.tsv"
fi
python3 - "$run/settings.yaml" "$side/settings.yaml" "$side/ours/output" "$library" "$seed" "$threads" "$from_fasta" <<'PY'
import sys, yaml
src, dst, output, library, seed, threads, from_fasta = sys.argv[1:]
s = yaml.safe_load(open(src))
s["output_directory"] = output
s["general"] = {"random_seed": int(seed), "n_threads": int(threads), "n_workers": 2}
charges = s["library"]["precursor_charge_range"]
if from_fasta != "1":
    s["library"] = {"library_file": library, "precursor_charge_range": charges}
yaml.safe_dump(s, open(dst, "w"), sort_keys=False)
PY

echo "run: $run/measured_run.mzML; library: $library; threads: $threads; binary: $exe"
times_ours=() times_peer=() rss_ours=() rss_peer=()
record() {  # label line -> wall seconds and MiB
  sed -E 's/.*, ([0-9.]+) s wall, peak RSS of the process tree ([0-9]+) MiB.*/\1 \2/' <<<"$1"
}
for ((k = 1; k <= repeats; ++k)); do
  rm -rf "$side/ours"
  line="$("$here/../run_shape/measure.sh" "karvost run #$k" "$side/ours.log" "$exe" run --no-track "$side/settings.yaml")" \
    || { echo "$line"; tail -n 20 "$side/ours.log"; exit 1; }
  echo "$line"
  read -r t m < <(record "$line")
  times_ours+=("$t"); rss_ours+=("$m")
  rm -rf "$peer/out.tsv" "$peer/tmp"
  mkdir -p "$peer/tmp"
  line="$("$here/../run_shape/measure.sh" "OpenSwathWorkflow #$k" "$peer/openswath.log" OpenSwathWorkflow \
    -in "$run/measured_run.mzML" -tr "$peer/transitions.tsv" -tr_irt "$peer/anchors.tsv" -out_tsv "$peer/out.tsv" \
    -threads "$threads" -rt_extraction_window 600 -mz_extraction_window 20 -mz_extraction_window_unit ppm \
    -mz_extraction_window_ms1 20 -mz_extraction_window_ms1_unit ppm -tempDirectory "$peer/tmp")" \
    || { echo "$line"; tail -n 30 "$peer/openswath.log"; exit 1; }
  echo "$line"
  read -r t m < <(record "$line")
  times_peer+=("$t"); rss_peer+=("$m")
done
awk -v to="${times_ours[*]}" -v tp="${times_peer[*]}" -v mo="${rss_ours[*]}" -v mp="${rss_peer[*]}" 'BEGIN {
  n = split(to, a); split(tp, b); split(mo, c); split(mp, d)
  for (i = 1; i <= n; ++i) { sa += a[i]; sb += b[i]; if (c[i] > mc) mc = c[i]; if (d[i] > md) md = d[i] }
  printf "mean wall time: karvost %.1f s, peer %.1f s (karvost / peer %.2f); peak RSS: karvost %d MiB, peer %d MiB (karvost / peer %.2f)\n",
    sa / n, sb / n, sb ? sa / sb : 0, mc, md, md ? mc / md : 0
}'

echo "identifications (karvost: its report; peer: ranked as described above):"
"$bin/karvost_bench_realistic_check" --output "$side/ours/output" --truth "$run/truth.tsv" | sed 's/^/  karvost /'
ours_share="$("$bin/karvost_bench_realistic_check" --tsv --output "$side/ours/output" --truth "$run/truth.tsv" | tail -n 1 | cut -f5)"
"$bin/karvost_bench_peer_scores" --peer "$peer/out.tsv" --truth "$run/truth.tsv" --false-share "$ours_share" \
  --scores "$peer/scores.tsv" | sed 's/^/  /'
