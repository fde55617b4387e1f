#!/usr/bin/env bash
# The main job: bootstraps the dependencies, builds everything, writes a short synthetic clip and
# renders it through the plug-in bundle with the headless host. The frames are written to out/.
#   VELMORA_BUILD_DIR    build folder (default: build)
#   VELMORA_DEMO_BUNDLE  the plug-in bundle to render with (default: the Velmora bundle)
#   VELMORA_DEMO_OUT     where the rendered frames go (default: out)
#   VELMORA_DEMO_RIGHTS  how the rights dialog is answered if it comes up: decline (default),
#                        certify or terminal
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_BUILD_DIR:-$ROOT/build}"
BUNDLE="${VELMORA_DEMO_BUNDLE:-$BUILD/plugin/Velmora.ofx.bundle}"
OUT="${VELMORA_DEMO_OUT:-$ROOT/out}"
RIGHTS="${VELMORA_DEMO_RIGHTS:-decline}"
FRAMES="0:7"
SIZE="320x180"

bash "$ROOT/scripts/bootstrap.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

HOST="$BUILD/host/velmora-host"
CLIP="$BUILD/demo/in"
rm -rf "$CLIP"
mkdir -p "$CLIP" "$OUT"
rm -f "$OUT"/frame_*.png
"$HOST" --generate-test-clip "$CLIP/frame_%04d.png" --frames "$FRAMES" --size "$SIZE"
"$HOST" --bundle "$BUNDLE" --input "$CLIP/frame_%04d.png" --output "$OUT/frame_%04d.png" \
        --frames "$FRAMES" --project "$BUILD/demo/demo.vhp" --rights-dialog "$RIGHTS"
