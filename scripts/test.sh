#!/usr/bin/env bash
# Bootstraps the dependencies, builds everything and runs every test: the normal build's tests with
# ctest, the threaded components again under ThreadSanitizer. Prints each phase's wall time at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_BUILD_DIR:-$ROOT/build}"
JOBS="$(nproc)"

phases=()
phase_start=0
current=""
begin() { current="$1"; phase_start=$SECONDS; }
end() { phases+=("$(printf '%-16s %4d s' "$current" $((SECONDS - phase_start)))"); current=""; }
report() {
  local rc=$?
  [ -n "$current" ] && phases+=("$(printf '%-16s %4d s (stopped here)' "$current" $((SECONDS - phase_start)))")
  echo "test.sh: wall time of each phase"
  for p in "${phases[@]}"; do echo "  $p"; done
  echo "  $(printf '%-16s %4d s' total "$SECONDS")"
  exit $rc
}
trap report EXIT

begin bootstrap
bash "$ROOT/scripts/bootstrap.sh"
end
# Every C++ source as .clang-format says, before spending time on the build.
begin format
bash "$ROOT/scripts/check-format.sh"
end
# Every include and link points down the library order and into folders' interfaces only.
begin layering
bash "$ROOT/scripts/check-layering.sh"
end
begin build
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"
end
# The README's first command: the demo build renders the drawn-face clip through the bundle in the
# headless host, with its end-to-end checks of the installed runtime and the host's output.
begin demo
bash "$ROOT/scripts/demo.sh"
end
# Threaded components again under ThreadSanitizer (set VELMORA_SKIP_TSAN=1 to leave it out locally).
if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  begin "sanitizer build"
  VELMORA_TSAN_PHASE=build bash "$ROOT/scripts/tsan.sh"
  end
  begin "sanitizer run"
  VELMORA_TSAN_PHASE=run bash "$ROOT/scripts/tsan.sh"
  end
fi
begin ctest
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" "$@")
end
