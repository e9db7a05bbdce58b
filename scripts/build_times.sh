#!/usr/bin/env bash
# Measures the build budget: the README's test command (./scripts/test.sh) from a
# fresh clone, on a fixed set of cores, with an empty compiler cache of its own;
# then again from a second clone at another path with the cache the first run
# filled (the warm figures). Prints wall and CPU time per stage, the ccache hit
# rate of each run and the 20 slowest translation units of the clean run.
#
#   scripts/build_times.sh [--ref REF] [--runs clean,warm] [--cores 0,1] [--jobs 2]
#                          [--out DIR] [--keep]
#
#   --ref REF     commit to measure (default HEAD of this checkout)
#   --runs LIST   which runs: clean, warm or both (default clean,warm)
#   --cores LIST  taskset core list (default 0,1)
#   --jobs N      JOBS for test.sh (default 2)
#   --out DIR     where logs and the summary go (default a new folder under /tmp)
#   --keep        keep the clones and the cache (removed by default)
#
# The summary (summary.md in the output folder) is a Markdown table in the form
# bench/README.md ("Build") uses.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
REF=HEAD
RUNS=clean,warm
CORES=0,1
JOBS=2
OUT=""
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ref) REF=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --cores) CORES=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "build_times.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

COMMIT=$(git -C "$REPO" rev-parse --verify "$REF^{commit}")
WORK=$(mktemp -d /tmp/kavora-build-times.XXXXXX)
[ -n "$OUT" ] || OUT="$WORK/out"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
export CCACHE_DIR="$WORK/ccache"
export CCACHE_MAXSIZE=20G
mkdir -p "$CCACHE_DIR"
# The module is installed into a virtual environment of the measurement's own
# (seeing the machine's packages), so the measurement leaves the machine's
# installed kavora alone.
python3 -m venv --system-site-packages "$WORK/venv"
export PYTHON="$WORK/venv/bin/python"
cleanup() { [ "$KEEP" = 1 ] || rm -rf "$WORK/clean" "$WORK/warm" "$WORK/venv" "$CCACHE_DIR"; }
trap cleanup EXIT

echo "build_times: commit $(git -C "$REPO" log -1 --format='%h %s' "$COMMIT")"
echo "build_times: cores $CORES, JOBS=$JOBS, ccache dir $CCACHE_DIR, output $OUT"

# ccache's counters as "hits misses" (direct + preprocessed hits; misses).
ccache_counts() {
  ccache --print-stats | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { printf "%d %d\n", h, m }'
}

# run NAME: clones into $WORK/NAME/<a path of its own> and runs the test command.
run() {
  local name=$1 dir
  # The clean and the warm clone sit at paths of different lengths on purpose.
  case "$name" in
    clean) dir="$WORK/clean/kavora" ;;
    warm) dir="$WORK/warm/another-folder/kavora-ci" ;;
  esac
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-hardlinks "$REPO" "$dir"
  git -C "$dir" checkout -q --detach "$COMMIT"
  ccache -z >/dev/null
  local times="$OUT/$name.tsv" log="$OUT/$name.log" rc=0 t0 t1
  : >"$times"
  echo "build_times: $name run in $dir (log $log)"
  t0=$(date +%s.%N)
  (cd "$dir" && KAVORA_STAGE_TIMES="$times" JOBS="$JOBS" taskset -c "$CORES" ./scripts/test.sh) \
    >"$log" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  awk -F'\t' -v a="$t0" -v b="$t1" -v rc="$rc" '{ c += $3 }
    END { printf "total\t%.1f\t%.1f\t%s\n", b - a, c, rc }' "$times" >>"$times.tmp"
  cat "$times.tmp" >>"$times" && rm -f "$times.tmp"
  read -r hits misses < <(ccache_counts)
  printf 'ccache\t%s\t%s\n' "$hits" "$misses" >>"$times"
  ccache -s >"$OUT/$name.ccache.txt" 2>&1 || true
  # The slowest translation units, from every build folder's .ninja_log
  # (the last record of each output; times in ms).
  for log_dir in "$dir"/build/*/; do
    [ -f "$log_dir/.ninja_log" ] || continue
    awk -v d="$(basename "$log_dir")" -F'\t' '!/^#/ { t[$4] = $2 - $1 }
      END { for (o in t) if (o ~ /\.o$/) printf "%d\t%s\t%s\n", t[o], d, o }' "$log_dir/.ninja_log"
  done | sort -rn >"$OUT/$name.tus.tsv"
  [ "$rc" = 0 ] || echo "build_times: $name run FAILED (exit $rc); see $log" >&2
}

IFS=, read -r -a run_list <<<"$RUNS"
for r in "${run_list[@]}"; do run "$r"; done

# The summary table: one column pair per run.
{
  echo "Commit \`$(git -C "$REPO" log -1 --format=%h "$COMMIT")\`, \`taskset -c $CORES\`, \`JOBS=$JOBS\`, $(nproc --all) cores on the machine, $(date -u +%F)."
  echo
  header="| stage |"
  rule="|---|"
  for r in "${run_list[@]}"; do header+=" $r wall (s) | $r CPU (s) |"; rule+="---:|---:|"; done
  echo "$header"
  echo "$rule"
  stages=$(for r in "${run_list[@]}"; do cut -f1 "$OUT/$r.tsv"; done | awk '!seen[$0]++' | grep -v '^ccache$')
  while IFS= read -r s; do
    line="| $s |"
    for r in "${run_list[@]}"; do
      line+=$(awk -F'\t' -v s="$s" '$1 == s { w = $2; c = $3; f = ($4 != "" && $4 != 0) ? " (failed)" : "" }
        END { printf " %s%s | %s |", w, f, c }' "$OUT/$r.tsv")
    done
    echo "$line"
  done <<<"$stages"
  line="| ccache hit rate |"
  for r in "${run_list[@]}"; do
    line+=$(awk -F'\t' '$1 == "ccache" { h = $2; m = $3 }
      END { n = h + m; if (n) printf " %.1f %% (%d of %d) | |", 100 * h / n, h, n; else printf " - | |" }' "$OUT/$r.tsv")
  done
  echo "$line"
  echo
  echo "Slowest translation units of the ${run_list[0]} run (wall s under -j$JOBS, build folder, object):"
  echo
  echo '```'
  head -20 "$OUT/${run_list[0]}.tus.tsv" | awk -F'\t' '{ printf "%7.1f  %-9s %s\n", $1 / 1000, $2, $3 }'
  echo '```'
} >"$OUT/summary.md"
cat "$OUT/summary.md"
