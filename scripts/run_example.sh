#!/usr/bin/env bash
# Sets everything up, installs the module and runs the main example over the
# bundled sample bars: a handful of indicators and signals from Python, then
# computed overlay columns read back like provider columns.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
PY="${PYTHON:-python3}"
"$PY" -m pip install -q --no-build-isolation .
"$PY" examples/quickstart.py examples/data/sample_daily.csv
"$PY" examples/overlays.py examples/data/sample_daily.csv
