#!/usr/bin/env bash
# Side by side on one run and one library: `karvost run` and the peer engine
# OpenSWATH (OpenSwathWorkflow of Debian's `topp` package), with the same
# number of threads, each timed with the peak resident memory of its process
# tree.
#
#   bench/run_shape/side_by_side.sh [--build build] [--work /tmp/karvost-run-shape]
#       [--threads 8] [run_shape.sh options...]
#
# run_shape.sh makes (or reuses) the run and the library in the work folder
# and runs karvost. The library's targets are exported as a transition list
# (6 strongest fragments each), with the library's own decoys, and
# retention-time anchors from planted precursors; the peer reads the list
# as it is and searches the same mzML (OpenSwathWorkflow, +-300 s
# extraction window, 20 ppm, results as TSV). The list goes in as TSV, and
# the library's decoys stand in for the peer's decoy generator: its
# converter (TargetedFileConverter) and decoy generator
# (OpenSwathDecoyGenerator) did not finish writing or reading the SQLite
# form of a list of this size within 20 minutes here. The peer's own scoring stage (a
# separate statistics package) is not part of it: its time is the
# extraction and scoring of every transition group.
#
# The peer is not a dependency of the build: when it is missing this script
# asks to install it (apt-get install topp) and stops.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../../build"
work=/tmp/karvost-run-shape
threads=8
pass=()
while (($#)); do
  case "$1" in
    --build) build="$2"; pass+=("$1" "$2"); shift 2 ;;
    --work) work="$2"; pass+=("$1" "$2"); shift 2 ;;
    --threads) threads="$2"; pass+=("$1" "$2"); shift 2 ;;
    *) pass+=("$1"); shift ;;
  esac
done
if ! command -v OpenSwathWorkflow >/dev/null; then
  echo "side_by_side.sh: the peer engine is missing; install it with: apt-get install -y topp" >&2
  exit 2
fi
bin="$(cd "$build/bin" && pwd)"

"$here/run_shape.sh" "${pass[@]}"

peer="$work/peer"
mkdir -p "$peer"
library="$(grep -A1 '^library:' "$work/run/settings.yaml" | sed -n 's/^ *library_file: *//p')"
if [[ ! -f "$peer/transitions.tsv" ]]; then
  "$bin/karvost_bench_export_transitions" --library "$library" --truth "$work/run/truth.tsv" \
    --output "$peer/transitions.tsv" --anchors "$peer/anchors.tsv"
fi
rm -rf "$peer/out.tsv" "$peer/tmp"
mkdir -p "$peer/tmp"
"$here/measure.sh" "OpenSwathWorkflow" "$peer/openswath.log" OpenSwathWorkflow -in "$work/run/run.mzML" \
  -tr "$peer/transitions.tsv" -tr_irt "$peer/anchors.tsv" -out_tsv "$peer/out.tsv" \
  -threads "$threads" -rt_extraction_window 600 -mz_extraction_window 20 -mz_extraction_window_unit ppm \
  -mz_extraction_window_ms1 20 -mz_extraction_window_ms1_unit ppm -tempDirectory "$peer/tmp" \
  || { tail -n 30 "$peer/openswath.log"; exit 1; }
