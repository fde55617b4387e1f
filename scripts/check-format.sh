#!/usr/bin/env bash
# Fails, naming the files, when a tracked C or C++ source differs from what clang-format makes of it
# with the tree's .clang-format. `--fix` reformats them instead.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
FORMAT="${CLANG_FORMAT:-clang-format}"
if ! command -v "$FORMAT" >/dev/null 2>&1; then
  echo "check-format: $FORMAT not found (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$FORMAT" -i --style=file
  exit 0
fi
# One clang-format per file, on every core; each prints the name of a file that differs.
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" sh -c '
  for f in "$@"; do "$0" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$FORMAT" | sort)
if [ "${#bad[@]}" -gt 0 ]; then
  echo "check-format: these files are not formatted as .clang-format says (run scripts/check-format.sh --fix):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
