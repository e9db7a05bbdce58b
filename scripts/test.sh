#!/usr/bin/env bash
# Sets everything up and runs every test: the core tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests.
#
# Each stage prints its wall and CPU time (CPU = user + system of everything it
# ran). With KAVORA_STAGE_TIMES=FILE set, the stages are also appended to FILE as
# tab-separated "stage wall_s cpu_s" lines (scripts/build_times.sh reads them).
set -euo pipefail
cd "$(dirname "$0")/.."

# stage NAME COMMAND...: runs COMMAND and records its wall and CPU time.
stage() {
  local name=$1 tf rc=0 wall user sys
  shift
  tf=$(mktemp)
  local TIMEFORMAT="%R %U %S"
  { time "$@" 2>&3 3>&-; } 3>&2 2>"$tf" || rc=$?
  read -r wall user sys <"$tf" || true
  rm -f "$tf"
  local cpu
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  echo "-- ${name}: ${wall} s wall, ${cpu} s CPU"
  if [ -n "${KAVORA_STAGE_TIMES:-}" ]; then
    printf '%s\t%s\t%s\t%s\n' "$name" "$wall" "$cpu" "$rc" >>"$KAVORA_STAGE_TIMES"
  fi
  return "$rc"
}

# This run's compilations that ccache served, from its counters before and after.
ccache_counts() {
  command -v ccache >/dev/null 2>&1 || return 0
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { printf "%d %d\n", h, m }'
}

stage setup ./scripts/setup.sh
# The house style (.clang-format) over the C++ files this change touches;
# KAVORA_FORMAT_CHECK=0 skips it.
if [ "${KAVORA_FORMAT_CHECK:-1}" = 1 ]; then
  stage "format check" ./scripts/format.sh --changed --check
fi
# No test reaches the internet: every proxy variable points at a closed
# loopback port (a request to a default host fails at once as a network
# error), and only the fakes on 127.0.0.1 are reached directly.
export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9
export http_proxy=$HTTP_PROXY https_proxy=$HTTPS_PROXY all_proxy=$ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
read -r hits0 misses0 < <(ccache_counts; echo 0 0)
PY="${PYTHON:-python3}"
JOBS="${JOBS:-$(nproc)}"
# One compiler for every build: pip's build would otherwise take Python's own
# (g++ where CMake takes c++), and ccache keys objects by the compiler's name.
export CXX="${CXX:-c++}"

# (set -e does not reach inside a timed stage, so each stage chains with &&.)
# Every build is a unity build (see CMakeLists.txt), and the module's build uses
# the release core's flags so that its core objects are ccache hits. The
# benchmarks are built where they are run (bench/README.md), not here. The
# sanitizer build carries line tables only (-g1): its reports keep file:line.
# It is not optimised (-O0): the instrumented code is what takes the compiler's
# time (a test batch compiles in about a third of the time it takes at -O1), the
# sanitizers find the same faults, and the tests run longer by far less. The
# examples are built (and so checked) by the release build only; the release
# build compiles the tests' own code unoptimised (tests/core/CMakeLists.txt).
release_build() {
  cmake -S . -B build/release -G Ninja -DKAVORA_BUILD_TESTS=ON -DKAVORA_BUILD_BENCH=OFF -DKAVORA_UNITY=ON \
    >/dev/null &&
    ninja -C build/release -j "$JOBS"
}
sanitizer_build() {
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DKAVORA_SANITIZE=address,undefined -DKAVORA_BUILD_TESTS=ON -DKAVORA_BUILD_EXAMPLES=OFF -DKAVORA_UNITY=ON \
    >/dev/null &&
    ninja -C build/sanitize -j "$JOBS"
}

echo "== core tests"
stage "release build" release_build
stage "release tests" ctest --test-dir build/release -j "$JOBS" --output-on-failure

# Every engine layer compiled by clang as well (unoptimised, no tests): a
# construct one compiler accepts and the other refuses is caught here, not
# first in the fuzz build (scripts/fuzz.sh), which CI does not run.
clang_build() {
  cmake -S . -B build/clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0" -DKAVORA_BUILD_TESTS=OFF -DKAVORA_BUILD_EXAMPLES=OFF -DKAVORA_UNITY=ON \
    >/dev/null &&
    ninja -C build/clang -j "$JOBS"
}
echo "== engine layers with clang"
stage "clang build" clang_build

echo "== core tests under ASan + UBSan"
stage "sanitizer build" sanitizer_build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stage "sanitizer tests" ctest --test-dir build/sanitize -j "$JOBS" --output-on-failure

echo "== python tests"
stage "module build" "$PY" -m pip install -q --no-build-isolation --config-settings=cmake.define.KAVORA_UNITY=ON .
stage "python tests" "$PY" -m pytest -q tests/python

read -r hits1 misses1 < <(ccache_counts; echo 0 0)
awk -v h=$((hits1 - hits0)) -v m=$((misses1 - misses0)) 'BEGIN {
  if (h + m > 0) printf "-- ccache: %d of %d compilations hit (%.1f %%)\n", h, h + m, 100 * h / (h + m) }'
