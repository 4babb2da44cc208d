#!/usr/bin/env bash
# Runs every test of the built tree (./setup.sh builds it).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${KARVOST_BUILD_DIR:-$here/build}"
[[ -f "$build/CTestTestfile.cmake" ]] || { echo "test.sh: no built tree in $build; run ./setup.sh" >&2; exit 1; }
ctest --test-dir "$build" --output-on-failure -j "${KARVOST_JOBS:-$(nproc)}" "$@"
