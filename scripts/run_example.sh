#!/usr/bin/env bash
# Sets everything up and runs the main example over the bundled sample bars.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DKAVORA_BUILD_TESTS=ON -DKAVORA_BUILD_BENCH=ON >/dev/null
ninja -C build/release quickstart
./build/release/examples/quickstart examples/data/sample_daily.csv
