#!/usr/bin/env bash
# Sets everything up, installs the module and runs the examples over the
# bundled sample bars: a handful of indicators and signals from Python,
# computed overlay columns read back like provider columns, the Monte Carlo
# significance of a document's run, then the main job: a strategy document
# checked, loaded and fed in two resumed chunks, compared with one run and
# with the same rules from the Python builder, a portfolio of three
# strategies on one account, a grid sweep of the crossover's two periods, a
# walk-forward of the same grid, and market data downloaded from fake
# provider services on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
PY="${PYTHON:-python3}"
"$PY" -m pip install -q --no-build-isolation .
"$PY" examples/quickstart.py examples/data/sample_daily.csv
"$PY" examples/overlays.py examples/data/sample_daily.csv
"$PY" examples/montecarlo.py examples/data/sample_daily.csv
"$PY" examples/main.py examples/data/sample_daily.csv
"$PY" examples/portfolio.py examples/data/sample_daily.csv
"$PY" examples/sweep.py examples/data/sample_daily.csv
"$PY" examples/walkforward.py examples/data/sample_daily.csv
"$PY" examples/data_offline.py
