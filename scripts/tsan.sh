#!/usr/bin/env bash
# Builds the test programs of the threaded components with ThreadSanitizer and runs them; any race
# report fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMORA_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
TARGETS=(velmora_diagnostics_tests velmora_render_tests velmora_runtime_tests velmora_install_tests
         velmora_rights_tests velmora_mlx_bridge_tests velmora_platform_ui_tests velmora_motion_tests velmora_tracking_tests
         velmora_host_tests velmora_platform_ofx_tests velmora_inference_tests velmora_presets_tests
         velmora_plugin_tests velmora_plugin_qualified_tests velmora_detail_tests)
# Programs that are mostly single-threaded run only their tests of row-parallel work.
declare -A FILTERS=(
  # The end-to-end render scenarios run once in the normal build; under the sanitizer the suites of
  # the threaded pieces and the scenarios that start threads of their own.
  [velmora_render_tests]='AdaptivePreviewReset.*:DeclaredFrameWindow.*:ClampedFrameCenter.*:DeclaredFrameWindowContains.*:GeneratedFeaturePackReads.*:InteractiveEditTrackerTest.*:MovingPreviewRefreshTest.*:DragReleaseTrackerTest.*:HardwareFallbackLatchTest.*:KeyframeDecoderMatch.*:KeyframePlanes.*:KeyframeTexts.*:KeyframeMotion.*:KeyframeNeighbours.*:MaskPreviewCacheStoreSettled.*:MaskPreviewCache.*:PreviewProfileLabels.*:PreviewProfileIdentity.*:MovingTierChoice.*:ForegroundLoadProgress.*:BackgroundLoadCompletion.*:ColdRuntimeLoadingFrame.*:DetailFrameLedger.*:ReliabilityHold.*:ProductionRendererTest.*:ImmutableSnapshotPair.*:RendererAnalysisCache.*:SourceFramePlanning.*:RenderSettingsReading.*:MovingDescriptors.*:ContentIdentity.*:AttemptFingerprints.*:TrackFadeMix.*:ShotSignatures.*:FrameAdapters.*:RenderWithoutModelsTest.*:DetailRejectionReasons.*:UhdFeatureAlignmentOffsetChoice.*:MotionBlurNeedDecision.*:RenderExchangeTest.*:RenderImageTest.*:RenderSettingsTest.*:RuntimeLockTest.*:RenderHostLoopTest.*:RenderWorkerPoolTest.*:GatedPoolTest.*:RenderWorkerTest.*:GenerationReservationCache.*:DecodedResultCache.*:LastVisible.*:TemporalProcessingStatus.*:AnalysisCacheMeasure.*:AnalysisCacheTrim.*:AnalysisCacheFastLookup.*:AnalysisReadiness.*:ReferenceSources.*:ReferenceRejection.*:RendererRights.*:RendererParameterChange.*:RendererAccessors.*:RendererExecute.*:SharedCacheBudgetTest.*:SquarePixelPlan.*:SquarePixelResampling.*:SquarePixelSession.*:SquarePixelCommit.*:TemporalAnalysisAcquisitionTest.*:RenderAttemptTest.PreservedDetailRunsTheEditFlowWorkerBeforeTheLineIsWritten:RenderAttemptTest.TwoConcurrentAttemptsOnOneFrameAnalyseItOnce:RenderAttemptTest.HostFailuresAndCancellationWhileAwaitingData:RenderAttemptTest.ACertifiedFrame*:RenderAttemptTest.AMaskPreviewClearedDuringItsReplayLeavesTheSource:RenderAttemptTest.ACachedFaceOfASupersededEditIsShownOnlyWhileTheDragStaysCompatible:RenderAttemptTest.AnEditSupersededDuringItsDecodeIsShownOnlyWhileTheDragStaysCompatible'
  [velmora_detail_tests]='BuildUhdFeatureVisibility.*:BuildUhdSourceOnlyWarp.BoundaryCarry*:DetailConsistencyThreads.*:EnhancedDetailThreads.*:UhdAnatomicalSupportCache.*:-*EveryCancellationPoint*'
)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread \
      -DVELMORA_BUILD_BENCHMARKS=OFF >/dev/null
present=()
for t in "${TARGETS[@]}"; do
  if cmake --build "$BUILD" --target help | grep -q "^$t:"; then present+=("$t"); fi
done
cmake --build "$BUILD" -j "$(nproc)" --target "${present[@]}"
status=0
for t in "${present[@]}"; do
  exe="$(find "$BUILD/tests" -type f -name "$t" -perm -u+x | head -n1)"
  echo "tsan: $t"
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp" "$exe" --gtest_brief=1 \
       --gtest_filter="${FILTERS[$t]:-*}" >"$BUILD/$t.log" 2>&1; then
    tail -n 60 "$BUILD/$t.log"
    echo "tsan: $t FAILED"
    status=1
  fi
done
exit $status
