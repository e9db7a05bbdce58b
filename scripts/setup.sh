#!/usr/bin/env bash
# Brings the system and Python packages kavora needs onto this machine.
# Does nothing (beyond quick checks) when they are already there.
set -euo pipefail

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libfmt-dev nlohmann-json3-dev libyaml-dev libtbb-dev libcurl4-openssl-dev
  libssl-dev libgcrypt20-dev libzip-dev libdeflate-dev libboost-math-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang
)
# backtesting (for its GOOG daily bars) and ta-lib are references of the tests
# only; the module never imports them.
# cryptography makes the fake services' throwaway certificate authority (tests/fakes).
PY_PACKAGES=(numpy pandas polars pytest hypothesis jsonschema scikit-build-core ninja backtesting ta-lib cryptography)
# Some of these are installed ahead of need, so that one setup serves the
# whole build as it grows: libyaml, oneTBB, libcurl, OpenSSL, libzip and
# Boost.Math are the chosen libraries of the strategy documents, the thread
# pool, the providers and venues, the archives and the metrics, which are
# not all built yet.

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY="${PYTHON:-python3}"
if ! "$PY" - "${PY_PACKAGES[@]}" <<'PYEOF'
import importlib.util, sys
names = {"scikit-build-core": "scikit_build_core", "ta-lib": "talib"}
missing = [p for p in sys.argv[1:] if importlib.util.find_spec(names.get(p, p)) is None]
sys.exit(1 if missing else 0)
PYEOF
then
  "$PY" -m pip install -q "${PY_PACKAGES[@]}"
fi
