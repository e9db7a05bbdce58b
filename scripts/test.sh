#!/usr/bin/env bash
# Sets everything up and runs every test: the core tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
PY="${PYTHON:-python3}"
JOBS="${JOBS:-$(nproc)}"

echo "== core tests"
cmake -S . -B build/release -G Ninja -DKAVORA_BUILD_TESTS=ON -DKAVORA_BUILD_BENCH=ON >/dev/null
ninja -C build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure

echo "== core tests under ASan + UBSan"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DKAVORA_SANITIZE=address,undefined -DKAVORA_BUILD_TESTS=ON >/dev/null
ninja -C build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure

echo "== python tests"
"$PY" -m pip install -q --no-build-isolation .
"$PY" -m pytest -q tests/python
