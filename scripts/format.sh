#!/usr/bin/env bash
# Applies the house style (.clang-format) to the project's C++ files.
#
#   scripts/format.sh                   formats every C++ file in place
#   scripts/format.sh --check           formats nothing; lists the files that
#                                       are not formatted and fails if any is
#   scripts/format.sh --changed [BASE]  only the C++ files the change touches:
#                                       those that differ from BASE (default:
#                                       the merge-base of HEAD and main),
#                                       committed or not, and new untracked
#                                       ones; combines with --check
#   scripts/format.sh [--check] FILE... only the files named
#
# The C++ files are the tracked (and untracked, not ignored) *.cpp, *.hpp,
# *.h and *.cc files. clang-format comes from Debian's package, installed
# here when missing (as scripts/setup.sh installs the build's packages);
# CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

check=0
changed=0
base=""
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --changed)
      changed=1
      if [ $# -gt 1 ] && [ "${2#-}" = "$2" ] && git rev-parse --verify -q "$2^{commit}" >/dev/null; then
        base=$2
        shift
      fi
      ;;
    -h | --help) usage 0 ;;
    --) shift; files+=("$@"); break ;;
    -*) echo "format.sh: unknown option $1" >&2; usage 2 >&2 ;;
    *) files+=("$1") ;;
  esac
  shift
done
if [ "$changed" = 1 ] && [ ${#files[@]} -gt 0 ]; then
  echo "format.sh: --changed takes no file names" >&2
  exit 2
fi

CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  if [ "$CLANG_FORMAT" != clang-format ]; then
    echo "format.sh: $CLANG_FORMAT not found" >&2
    exit 2
  fi
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang-format
fi

is_cxx() {
  case "$1" in
    *.cpp | *.hpp | *.h | *.cc) return 0 ;;
    *) return 1 ;;
  esac
}

# The candidate files, NUL-separated.
list_files() {
  if [ ${#files[@]} -gt 0 ]; then
    printf '%s\0' "${files[@]}"
  elif [ "$changed" = 1 ]; then
    if [ -z "$base" ]; then
      local main_ref
      for main_ref in main origin/main; do
        if git rev-parse --verify -q "$main_ref^{commit}" >/dev/null; then
          base=$(git merge-base HEAD "$main_ref")
          break
        fi
      done
      if [ -z "$base" ]; then
        echo "format.sh: no main branch to compare with; name a base: --changed BASE" >&2
        exit 2
      fi
    fi
    # Added, copied, modified or renamed since the base (deleted files have
    # nothing to format), then the new files git does not track yet.
    git diff -z --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.hpp' '*.h' '*.cc'
    git ls-files -z --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc'
  else
    git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc'
  fi
}

targets=()
while IFS= read -r -d '' f; do
  if [ ! -f "$f" ]; then
    [ ${#files[@]} -gt 0 ] && { echo "format.sh: no file $f" >&2; exit 2; }
    continue
  fi
  is_cxx "$f" || [ ${#files[@]} -gt 0 ] || continue
  targets+=("$f")
done < <(list_files)

if [ ${#targets[@]} -eq 0 ]; then
  echo "format.sh: no C++ files to $([ "$check" = 1 ] && echo check || echo format)"
  exit 0
fi

if [ "$check" = 0 ]; then
  printf '%s\0' "${targets[@]}" | xargs -0 -n 32 -P 4 "$CLANG_FORMAT" -i --style=file
  echo "format.sh: formatted ${#targets[@]} files"
  exit 0
fi

# Each file against its formatted text; the ones that differ are listed.
unformatted=$(printf '%s\0' "${targets[@]}" | CLANG_FORMAT="$CLANG_FORMAT" xargs -0 -n 8 -P 4 sh -c '
  for f do
    "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f" || printf "%s\n" "$f"
  done' sh)
if [ -n "$unformatted" ]; then
  count=$(printf '%s\n' "$unformatted" | wc -l)
  echo "format.sh: $count of ${#targets[@]} files are not formatted (run scripts/format.sh to format them):" >&2
  printf '%s\n' "$unformatted" | sort | sed 's/^/  /' >&2
  exit 1
fi
echo "format.sh: ${#targets[@]} files formatted"
