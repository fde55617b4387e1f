#!/usr/bin/env bash
# Bootstraps the dependencies, builds everything and runs every test with ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_BUILD_DIR:-$ROOT/build}"
JOBS="$(nproc)"
bash "$ROOT/scripts/bootstrap.sh"
# Every C++ source as .clang-format says, before spending time on the build.
bash "$ROOT/scripts/check-format.sh"
# Every include and link points down the library order and into folders' interfaces only.
bash "$ROOT/scripts/check-layering.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# Threaded components again under ThreadSanitizer (set VELMORA_SKIP_TSAN=1 to leave it out locally).
if [ "${VELMORA_SKIP_TSAN:-0}" != "1" ]; then
  bash "$ROOT/scripts/tsan.sh"
fi
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"
