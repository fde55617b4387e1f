#!/usr/bin/env bash
# The headless demo: builds the demo configuration (the synthetic models approved and installed as
# the plug-in's runtime, in a build folder of its own), writes a short clip of the drawn test face
# that the geometric synthetic models edit, and renders it through the Velmora bundle with the
# headless host standing in for the qualified host, the rights dialog certified and Smile at 1.
# The frames go to out/frame_%04d.png, the source beside each edited frame to out/compare_%04d.png;
# one more frame rendered with Blink at -20 goes to out/blink_0000.png and its comparison to
# out/compare_blink_0000.png, and a 1920 x 1080 frame of the face (where UHD detail pastes the edit)
# with Smile at 1 to out/uhd_smile_0000.png and out/compare_uhd_smile_0000.png.
#   VELMORA_DEMO_BUILD_DIR  build folder (default: build-demo)
#   VELMORA_DEPS_DIR        ready dependency folder (skips the bootstrap; default: bootstrap .deps)
#   VELMORA_DEMO_OUT        where the frames go (default: out)
#   VELMORA_DEMO_JOBS       parallel build jobs (default: the number of processors)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_DEMO_BUILD_DIR:-$ROOT/build-demo}"
OUT="${VELMORA_DEMO_OUT:-$ROOT/out}"
JOBS="${VELMORA_DEMO_JOBS:-$(nproc)}"
FRAMES="0:7"
SIZE="640x360"

CONFIGURE=(-S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
           -DVELMORA_APPROVE_SYNTHETIC_MODEL_SET=ON -DVELMORA_BUILD_BENCHMARKS=OFF)
# A given dependency folder is taken as ready; otherwise the bootstrap makes sure of everything.
if [[ -n "${VELMORA_DEPS_DIR:-}" ]]; then
  CONFIGURE+=("-DVELMORA_DEPS_DIR=$VELMORA_DEPS_DIR")
else
  bash "$ROOT/scripts/bootstrap.sh"
fi
cmake "${CONFIGURE[@]}" >/dev/null
# The bundle, its installed runtime and manifest, the host and the compare tool; then the checks
# that the runtime loads from that tree, that the host's smile raises the drawn mouth's corners and
# that a host without keyframe queries renders the same edit.
cmake --build "$BUILD" -j "$JOBS" --target velmora_plugin_bundle velmora_demo_runtime velmora-host \
      velmora-compare velmora_demo_tests
(cd "$BUILD" && ctest -R '^(InstalledRuntime|DrawnFaceThroughTheHost|KeyframeQueriesThroughTheHost)\.' \
      --output-on-failure)

# The plug-in finds its installed runtime, user files and caches in the build tree.
RUNTIME="$BUILD/demo-runtime"
export XDG_DATA_DIRS="$RUNTIME/system"
export XDG_DATA_HOME="$RUNTIME/user/data"
export XDG_STATE_HOME="$RUNTIME/user/state"
export XDG_CACHE_HOME="$RUNTIME/user/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
LOG="$XDG_STATE_HOME/Logs/Orrenby/Velmora/Velmora.log"
rm -f "$LOG"

HOST="$BUILD/host/velmora-host"
CLIP="$BUILD/demo/in"
rm -rf "$CLIP"
mkdir -p "$CLIP" "$OUT"
rm -f "$OUT"/frame_*.png "$OUT"/compare_*.png "$OUT"/blink_*.png "$OUT"/uhd_smile_*.png "$BUILD/demo/demo.vhp" \
      "$BUILD/demo/blink.vhp" "$BUILD/demo/uhd.vhp"
"$HOST" --generate-test-clip "$CLIP/frame_%04d.png" --face --frames "$FRAMES" --size "$SIZE"
"$HOST" --bundle "$BUILD/plugin/Velmora.ofx.bundle" --input "$CLIP/frame_%04d.png" --output "$OUT/frame_%04d.png" \
        --frames "$FRAMES" --project "$BUILD/demo/demo.vhp" --emulate-qualified-host --rights-dialog certify \
        --set smile=1
"$BUILD/host/velmora-compare" "$CLIP/frame_%04d.png" "$OUT/frame_%04d.png" "$OUT/compare_%04d.png" "$FRAMES"
# The same first frame with both eyes closed instead of the smile.
"$HOST" --bundle "$BUILD/plugin/Velmora.ofx.bundle" --input "$CLIP/frame_%04d.png" --output "$OUT/blink_%04d.png" \
        --frames 0:0 --project "$BUILD/demo/blink.vhp" --emulate-qualified-host --rights-dialog certify \
        --set blink=-20
"$BUILD/host/velmora-compare" "$CLIP/frame_%04d.png" "$OUT/blink_%04d.png" "$OUT/compare_blink_%04d.png" 0:0
# The first frame again at 1920 x 1080, where the face's crop exceeds 512 output pixels and the
# default settings paste the smile with the photograph's own detail (UHD detail).
"$HOST" --generate-test-clip "$CLIP/uhd_%04d.png" --face --frames 0:0 --size 1920x1080
"$HOST" --bundle "$BUILD/plugin/Velmora.ofx.bundle" --input "$CLIP/uhd_%04d.png" --output "$OUT/uhd_smile_%04d.png" \
        --frames 0:0 --project "$BUILD/demo/uhd.vhp" --emulate-qualified-host --rights-dialog certify \
        --set smile=1
"$BUILD/host/velmora-compare" "$CLIP/uhd_%04d.png" "$OUT/uhd_smile_%04d.png" "$OUT/compare_uhd_smile_%04d.png" 0:0
echo "demo: frames in $OUT/frame_%04d.png, source beside edit in $OUT/compare_%04d.png"
echo "demo: the plug-in's log is $LOG"
# An installation the plug-in refused would leave every frame unedited: say so plainly.
if grep -q 'installation integrity failed' "$LOG" 2>/dev/null; then
  grep -m1 'installation integrity failed' "$LOG" >&2
  exit 1
fi
# The load that certification starts runs in the background and may still be running at unload;
# the installed-runtime check above loads it to the end.
grep -m1 '^backend initialized ' "$LOG" | cut -c1-100 | sed 's/^/demo: runtime loaded: /' || true
