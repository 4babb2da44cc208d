#!/usr/bin/env bash
# Runs the example analysis in the real desktop window under Xvfb and saves
# screenshots of it before, during and after the run.
#
#   tools/gui/run_window_shots.sh [BUILD_DIR]
#
# BUILD_DIR (default: build) must hold bin/karvost_make_example and
# bin/karvost_gui_window_shots. The example is written into
# BUILD_DIR/gui-shots/example (once), the pictures of the whole run into
# BUILD_DIR/gui-shots, and those of a second run cancelled a second after
# its start into BUILD_DIR/gui-shots/cancel.
set -euo pipefail
build="${1:-build}"
shots="$build/gui-shots"
mkdir -p "$shots"
if [ ! -f "$shots/example/settings.yaml" ]; then
  rm -rf "$shots/example"
  "$build/bin/karvost_make_example" --output "$shots/example"
fi
rm -rf "$shots/window-analysis"
OMP_WAIT_POLICY=PASSIVE xvfb-run -a -s "-screen 0 1400x950x24" \
  "$build/bin/karvost_gui_window_shots" --example "$shots/example" --out "$shots"
rm -rf "$shots/cancel"
OMP_WAIT_POLICY=PASSIVE xvfb-run -a -s "-screen 0 1400x950x24" \
  "$build/bin/karvost_gui_window_shots" --example "$shots/example" --out "$shots/cancel" --cancel-after 1
ls -l "$shots"/window_*.png "$shots"/cancel/window_*.png
