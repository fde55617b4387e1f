#!/usr/bin/env bash
# Builds the test programs of the threaded components with ThreadSanitizer and runs them; any race
# report fails the run. The programs run side by side, the longest first, the longest ones split
# into shards; each shard writes its own log below the sanitizer build folder.
#   VELMORA_TSAN_PHASE=build|run|all (default all) runs one half only; VELMORA_TSAN_JOBS sets how
#   many shards run at once (default: the number of cores).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
PHASE="${VELMORA_TSAN_PHASE:-all}"
JOBS="${VELMORA_TSAN_JOBS:-$(nproc)}"
# Longest first, with the number of shards each program's run is split into.
declare -A SHARDS=(
  [velmora_inference_tests]=8 [velmora_tracking_tests]=4 [velmora_render_tests]=4 [velmora_motion_tests]=3
  [velmora_detail_tests]=2 [velmora_runtime_tests]=2 [velmora_host_tests]=2 [velmora_plugin_tests]=2
)
TARGETS=(velmora_inference_tests velmora_tracking_tests velmora_render_tests velmora_motion_tests
         velmora_detail_tests velmora_runtime_tests velmora_host_tests velmora_plugin_tests
         velmora_plugin_qualified_tests velmora_rights_tests velmora_diagnostics_tests velmora_install_tests
         velmora_mlx_bridge_tests velmora_platform_ui_tests velmora_platform_ofx_tests velmora_presets_tests)
# Programs that are mostly single-threaded run only their tests of row-parallel work.
declare -A FILTERS=(
  # The end-to-end render scenarios run once in the normal build; under the sanitizer the suites of
  # the threaded pieces and the scenarios that start threads of their own.
  [velmora_render_tests]='AdaptivePreviewReset.*:DeclaredFrameWindow.*:ClampedFrameCenter.*:DeclaredFrameWindowContains.*:GeneratedFeaturePackReads.*:InteractiveEditTrackerTest.*:MovingPreviewRefreshTest.*:DragReleaseTrackerTest.*:HardwareFallbackLatchTest.*:KeyframeDecoderMatch.*:KeyframePlanes.*:KeyframeTexts.*:KeyframeMotion.*:KeyframeNeighbours.*:MaskPreviewCacheStoreSettled.*:MaskPreviewCache.*:PreviewProfileLabels.*:PreviewProfileIdentity.*:MovingTierChoice.*:ForegroundLoadProgress.*:BackgroundLoadCompletion.*:ColdRuntimeLoadingFrame.*:DetailFrameLedger.*:ReliabilityHold.*:ProductionRendererTest.*:ImmutableSnapshotPair.*:RendererAnalysisCache.*:SourceFramePlanning.*:RenderSettingsReading.*:MovingDescriptors.*:ContentIdentity.*:AttemptFingerprints.*:TrackFadeMix.*:ShotSignatures.*:FrameAdapters.*:RenderWithoutModelsTest.*:DetailRejectionReasons.*:UhdFeatureAlignmentOffsetChoice.*:MotionBlurNeedDecision.*:RenderExchangeTest.*:RenderImageTest.*:RenderSettingsTest.*:RuntimeLockTest.*:RenderHostLoopTest.*:RenderWorkerPoolTest.*:GatedPoolTest.*:RenderWorkerTest.*:GenerationReservationCache.*:DecodedResultCache.*:LastVisible.*:TemporalProcessingStatus.*:AnalysisCacheMeasure.*:AnalysisCacheTrim.*:AnalysisCacheFastLookup.*:AnalysisReadiness.*:ReferenceSources.*:ReferenceRejection.*:RendererRights.*:RendererParameterChange.*:RendererAccessors.*:RendererExecute.*:SharedCacheBudgetTest.*:SquarePixelPlan.*:SquarePixelResampling.*:SquarePixelSession.*:SquarePixelCommit.*:TemporalAnalysisAcquisitionTest.*:CompletedNeighbourFrames.*:RenderAttemptTest.AnEditFlowWorkerTurnsEveryFailureIntoItsGenerationsOutcome:RenderAttemptTest.PreservedDetailRunsTheEditFlowWorkerBeforeTheLineIsWritten:RenderAttemptTest.TwoConcurrentAttemptsOnOneFrameAnalyseItOnce:RenderAttemptTest.HostFailuresAndCancellationWhileAwaitingData:RenderAttemptTest.ACertifiedFrame*:RenderAttemptTest.AMaskPreviewClearedDuringItsReplayLeavesTheSource:RenderAttemptTest.ACachedFaceOfASupersededEditIsShownOnlyWhileTheDragStaysCompatible:RenderAttemptTest.AnEditSupersededDuringItsDecodeIsShownOnlyWhileTheDragStaysCompatible'
  [velmora_detail_tests]='BuildUhdFeatureVisibility.*:BuildUhdSourceOnlyWarp.BoundaryCarry*:DetailConsistencyThreads.*:EnhancedDetailThreads.*:RegionGeometryThreads.*:UhdAnatomicalSupportCache.*:-*EveryCancellationPoint*'
)

if [ "$PHASE" = "build" ] || [ "$PHASE" = "all" ]; then
  # Line tables are enough for the sanitizer's reports and keep the objects small.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DVELMORA_BUILD_BENCHMARKS=OFF >/dev/null
  present=()
  for t in "${TARGETS[@]}"; do
    if cmake --build "$BUILD" --target help | grep -q "^$t:"; then present+=("$t"); fi
  done
  # Only the programs the run executes (and what they link and read) are built here.
  cmake --build "$BUILD" -j "$(nproc)" --target "${present[@]}"
fi
[ "$PHASE" = "build" ] && exit 0

jobs_file="$BUILD/tsan-jobs.txt"
: >"$jobs_file"
for t in "${TARGETS[@]}"; do
  exe="$(find "$BUILD/tests" -type f -name "$t" -perm -u+x 2>/dev/null | head -n1)"
  [ -n "$exe" ] || continue
  n="${SHARDS[$t]:-1}"
  for ((i = 0; i < n; i++)); do
    printf '%s %s %s %s %s\n' "$t" "$exe" "$n" "$i" "${FILTERS[$t]:-*}" >>"$jobs_file"
  done
done
[ -s "$jobs_file" ] || { echo "tsan: no sanitizer test program was built in $BUILD"; exit 1; }

run_shard() {
  local t="$1" exe="$2" n="$3" i="$4" filter="$5"
  local log="$BUILD/$t.shard$i.log"
  if GTEST_TOTAL_SHARDS="$n" GTEST_SHARD_INDEX="$i" \
     TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp" \
     "$exe" --gtest_brief=1 --gtest_filter="$filter" >"$log" 2>&1; then
    echo "tsan: $t shard $((i + 1))/$n passed"
  else
    tail -n 60 "$log"
    echo "tsan: $t shard $((i + 1))/$n FAILED (log: $log)"
    return 1
  fi
}
export -f run_shard
export BUILD ROOT
# xargs starts the shards in the list's order (longest first), JOBS at a time, and exits non-zero
# when any of them failed.
if xargs -P "$JOBS" -L 1 bash -c 'run_shard "$@"' _ <"$jobs_file"; then
  echo "tsan: every sanitizer shard passed"
else
  echo "tsan: FAILED"
  exit 1
fi
