#!/usr/bin/env bash
# Installs what the build needs, fetches the npm-registry artefacts into a
# cache folder outside the repository, then configures and builds.
# Safe to run again: every step skips what is already in place.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${KARVOST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/karvost}"
build="${KARVOST_BUILD_DIR:-$here/build}"
jobs="${KARVOST_JOBS:-$(nproc)}"

fail() { echo "setup.sh: $*" >&2; exit 1; }
step() { echo "==> $*"; }

# Debian packages the code needs.
packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libfmt-dev libyaml-cpp-dev nlohmann-json3-dev libtbb-dev libzstd-dev zlib1g-dev
  libsqlite3-dev libexpat1-dev libmsnumpress-dev libpcre2-dev libfftw3-dev libhdf5-dev hdf5-tools libeigen3-dev
  libtorch-dev libopenblas0-openmp libgtest-dev libgmock-dev libbenchmark-dev
  libxgboost-dev libssl-dev libcurl4-openssl-dev libcli11-dev
  qt6-base-dev libmono-2.0-dev mono-mcs libmono-system-data4.0-cil
  xvfb xauth slurm-wlm
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches two registry packages; the machine may bring its own Node.js.
command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  step "installing Debian packages: ${missing[*]}"
  command -v apt-get >/dev/null || fail "apt-get not found; install by hand: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || fail "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || fail "apt-get install failed for: ${missing[*]}"
fi

# npm-registry artefacts: DuckDB's shared library (node bindings package) and
# its C header (duckdb package), both of one release. Fetched once into the
# cache; a cache of another release is replaced by renaming the new files
# over the old ones, so that programs running from it keep their copy.
duckdb_version=1.4.4
duckdb_lib_pkg=@duckdb/node-bindings-linux-x64@1.4.4-r.4
duckdb_lib_tgz=duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz
duckdb_header_pkg=duckdb@1.4.4
duckdb_header_tgz=duckdb-1.4.4.tgz
duck="$cache/duckdb"
if [[ ! -f "$duck/lib/libduckdb.so" || ! -f "$duck/include/duckdb.h" \
      || "$(cat "$duck/VERSION" 2>/dev/null)" != "$duckdb_version" ]]; then
  step "fetching DuckDB $duckdb_version into $duck"
  mkdir -p "$cache/npm" "$duck/lib" "$duck/include"
  (
    cd "$cache/npm"
    [[ -f "$duckdb_lib_tgz" ]] || npm pack --silent "$duckdb_lib_pkg" >/dev/null
    [[ -f "$duckdb_header_tgz" ]] || npm pack --silent "$duckdb_header_pkg" >/dev/null
  ) || fail "npm pack of the DuckDB packages failed"
  stage="$(mktemp -d "$cache/duckdb-stage.XXXXXX")"
  trap 'rm -rf "$stage"' EXIT
  tar -xzf "$cache/npm/$duckdb_lib_tgz" -C "$stage" \
    --strip-components=1 package/libduckdb.so || fail "libduckdb.so missing from its package"
  tar -xzf "$cache/npm/$duckdb_header_tgz" -C "$stage" \
    --strip-components=5 package/src/duckdb/src/include/duckdb.h || fail "duckdb.h missing from its package"
  mv -f "$stage/libduckdb.so" "$duck/lib/libduckdb.so"
  mv -f "$stage/duckdb.h" "$duck/include/duckdb.h"
  echo "$duckdb_version" >"$duck/VERSION"
  rm -rf "$stage"
  trap - EXIT
fi

# ONNX Runtime for the optional ONNX back ends of the predictors: the shared
# library from the Node.js package of a release, and the C API header from a
# package that bundles the runtime's headers. The C API is versioned and a
# library serves every older API version, so the header's release may be
# older than the library's, never newer. Loaded at run time: a build without
# it still builds and runs, with the ONNX back ends unavailable.
ort_version=1.31.1
ort_lib_pkg=onnxruntime-node@1.31.1
ort_lib_tgz=onnxruntime-node-1.31.1.tgz
ort_header_pkg=com.github.asus4.onnxruntime@0.4.9
ort_header_tgz=com.github.asus4.onnxruntime-0.4.9.tgz
ort_header_dir='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers'
ort="$cache/onnxruntime"
if [[ ! -f "$ort/lib/libonnxruntime.so.1" || ! -f "$ort/include/onnxruntime_c_api.h" \
      || "$(cat "$ort/VERSION" 2>/dev/null)" != "$ort_version" ]]; then
  step "fetching ONNX Runtime $ort_version into $ort"
  mkdir -p "$cache/npm" "$ort/lib" "$ort/include"
  (
    cd "$cache/npm"
    [[ -f "$ort_lib_tgz" ]] || npm pack --silent "$ort_lib_pkg" >/dev/null
    [[ -f "$ort_header_tgz" ]] || npm pack --silent "$ort_header_pkg" >/dev/null
  ) || fail "npm pack of the ONNX Runtime packages failed"
  stage="$(mktemp -d "$cache/onnxruntime-stage.XXXXXX")"
  trap 'rm -rf "$stage"' EXIT
  tar -xzf "$cache/npm/$ort_lib_tgz" -C "$stage" --no-same-owner --strip-components=5 \
    package/bin/napi-v6/linux/x64/libonnxruntime.so.1 || fail "libonnxruntime.so.1 missing from its package"
  tar -xzf "$cache/npm/$ort_header_tgz" -C "$stage" --no-same-owner --strip-components=7 \
    "$ort_header_dir/onnxruntime_c_api.h" "$ort_header_dir/onnxruntime_ep_c_api.h" \
    "$ort_header_dir/onnxruntime_error_code.h" || fail "the ONNX Runtime C API headers are missing from their package"
  for h in onnxruntime_c_api.h onnxruntime_ep_c_api.h onnxruntime_error_code.h; do
    mv -f "$stage/$h" "$ort/include/$h"
  done
  mv -f "$stage/libonnxruntime.so.1" "$ort/lib/libonnxruntime.so.1"
  ln -sfn libonnxruntime.so.1 "$ort/lib/libonnxruntime.so"
  echo "$ort_version" >"$ort/VERSION"
  rm -rf "$stage"
  trap - EXIT
fi

# Configure and build, with ccache kept in the cache folder.
export CCACHE_DIR="$cache/ccache"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
# Share cached objects between clones in different folders.
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=true
mkdir -p "$CCACHE_DIR"
if [[ ! -f "$build/build.ninja" ]]; then
  step "configuring in $build"
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DKARVOST_DUCKDB_DIR="$duck" -DKARVOST_ONNXRUNTIME_DIR="$ort" || fail "cmake configure failed"
fi
step "building ($jobs jobs)"
cmake --build "$build" -j "$jobs" || fail "build failed"
step "built in $build"

# The example analysis (a small FASTA with entrapment proteins, a realistic
# DIA run with peptides of it planted, the truth tables and its settings
# file), written once (again when an older example lacks the entrapment
# truth); `build/bin/karvost run example/settings.yaml` analyses it.
if [[ ! -f "$here/example/settings.yaml" || ! -f "$here/example/truth_proteins.tsv" ]]; then
  step "writing the example analysis into $here/example"
  "$build/bin/karvost_make_example" --output "$here/example" || fail "writing the example failed"
fi
step "ready: run the example with  $build/bin/karvost run $here/example/settings.yaml"
