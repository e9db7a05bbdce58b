#!/usr/bin/env bash
# Runs the fuzz targets under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time each:
#   scripts/fuzz.sh [seconds per target (default 60)]
# Needs Debian's clang (installed here when missing). New inputs that grow
# coverage are kept in build/fuzz/corpus/<target>; crashes are written to the
# working directory as crash-* files. Not part of the CI run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${1:-60}"
JOBS="${JOBS:-2}"

if ! command -v clang++ >/dev/null 2>&1 || ! dpkg-query -W libclang-rt-dev >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVORA_SANITIZE=address,undefined -DKAVORA_LIBFUZZER=ON >/dev/null
ninja -C build/fuzz -j "$JOBS" spec_text_fuzz

for target in spec_text; do
  mkdir -p "build/fuzz/corpus/$target"
  "./build/fuzz/fuzz/${target}_fuzz" -max_total_time="$SECS" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    "build/fuzz/corpus/$target" "fuzz/corpus/$target"
done
