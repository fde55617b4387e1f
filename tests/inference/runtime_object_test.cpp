/*
 * Checks how LivePortraitRuntime behaves when default-built, moved from and move-assigned.
 * ExpectNotLoaded drives the public operations of a runtime that has nothing loaded, and serves
 * both the default-built and the moved-from case; the first still owns an Impl and the second does
 * not. The last test loads two runtimes from one model folder and replaces the first while a
 * copied shared_ptr still holds its decoder, so shared ownership decides how long the graphs live.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "LivePortraitTestSupport.h"

namespace velmora::inference {
namespace {

using namespace testing;

// Every operation of a runtime without loaded state reports it as not loaded.
void ExpectNotLoaded(LivePortraitRuntime& runtime) {
    EXPECT_FALSE(runtime.IsLoaded());
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    Status status = runtime.PrepareSource(crop.data(), source, {});
    EXPECT_EQ(status.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(status.message, "Runtime is not loaded");
    // This source is filled by hand with a full-size feature, a non-zero fingerprint and the valid
    // flag, so the refusals below come from the missing load and not from the source.
    PreparedSource prepared;
    prepared.feature.assign(kPreparedFeatureValueCount, 0.0f);
    prepared.fingerprint = 1;
    prepared.valid = true;
    LivePortraitDecodeResult result;
    status = runtime.ApplyControlsAndDecodeDetailed(prepared, VelmoraParameters{}, result, {});
    EXPECT_EQ(status.message, "Runtime is not loaded");
    // Three values go in so that the empty check shows the refusal clearing the caller's buffer.
    std::vector<float> rgb(3);
    EXPECT_EQ(runtime.ApplyControlsAndDecode(prepared, VelmoraParameters{}, rgb, {}).message, "Runtime is not loaded");
    EXPECT_TRUE(rgb.empty());
    EXPECT_EQ(runtime.WarmUp(nullptr, {}).message, "Runtime is not loaded");
    EXPECT_EQ(runtime.PreferredDecoder(LivePortraitDecodeTier::Economy).tier, 0u);
    EXPECT_EQ(runtime.FullDecoderProvider().backend, ResolvedInferenceBackend::Cpu);
    EXPECT_FALSE(runtime.DecodersPartlyOnCpu());
    // These two calls give no status to compare; the check is that they return on a runtime
    // without loaded state.
    runtime.TrimDeviceArenas();
    runtime.ReleaseNativeAcceleration();
}

TEST(RuntimeObject, ADefaultRuntimeHoldsDefaultStateAndIsNotLoaded) {
    LivePortraitRuntime runtime;
    ASSERT_TRUE(LivePortraitRuntimeTestAccess::HasState(runtime));
    const LivePortraitRuntime::Impl& state = LivePortraitRuntimeTestAccess::State(runtime);
    EXPECT_FALSE(state.loaded);
    EXPECT_EQ(state.selection.request, InferenceBackendRequest::Cpu);
    EXPECT_EQ(state.selection.provider_name, "CPUExecutionProvider");
    EXPECT_TRUE(state.selection.options.empty());
    EXPECT_EQ(state.fullSelection.backend, ResolvedInferenceBackend::Cpu);
    EXPECT_EQ(state.fusedArtifacts[1].publicDimension, 512);
    EXPECT_FALSE(state.fusedArtifacts[1].movingTier);
    EXPECT_EQ(state.mlxIdentity, MlxAcceleratorIdentity::V1);
    EXPECT_TRUE(state.fullLoadFailure.ok());
    ExpectNotLoaded(runtime);
    EXPECT_EQ(runtime.NativeDiagnostics(LivePortraitDecodeTier::Full).message,
              "ONNX Full decoder available for lazy load");
}

TEST(RuntimeObject, AMovedFromRuntimeBehavesAsNotLoaded) {
    ModelFolder folder;
    LivePortraitRuntime source;
    ASSERT_TRUE(source.Load(folder.path()).ok());
    LivePortraitRuntime target(std::move(source));
    EXPECT_TRUE(target.IsLoaded());
    EXPECT_FALSE(LivePortraitRuntimeTestAccess::HasState(source));
    // No Impl is left here, so each operation has to cope with a null state and not just with
    // loaded being false.
    ExpectNotLoaded(source);
    const LivePortraitNativeDiagnostics diagnostics = source.NativeDiagnostics(LivePortraitDecodeTier::Full);
    EXPECT_FALSE(diagnostics.resident);
    EXPECT_TRUE(diagnostics.message.empty());
}

TEST(RuntimeObject, MoveAssignmentKeepsADecoderInFlightAlive) {
    ModelFolder folder;
    LivePortraitRuntime published;
    ASSERT_TRUE(published.Load(folder.path()).ok());
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    ASSERT_TRUE(published.PrepareSource(crop.data(), source, {}).ok());
    LivePortraitDecodeResult result;
    ASSERT_TRUE(published.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {}).ok());

    // A decode in flight holds the Full decoder it copied.
    std::shared_ptr<LivePortraitRuntime::Impl::FullDecoderGraphs> inFlight =
        LivePortraitRuntimeTestAccess::State(published).fullDecoder;
    // The weak pointer adds no owner, so it expires once the last shared_ptr to these graphs is
    // gone.
    std::weak_ptr<LivePortraitRuntime::Impl::FullDecoderGraphs> watch = inFlight;

    LivePortraitRuntime replacement;
    ASSERT_TRUE(replacement.Load(folder.path()).ok());
    published = std::move(replacement);
    EXPECT_TRUE(published.IsLoaded());
    // Load alone builds no Full decoder, and the replacement has not decoded yet, so its pointer
    // is still empty.
    EXPECT_FALSE(LivePortraitRuntimeTestAccess::State(published).fullDecoder);

    KeypointArray driving = source.sourceKeypoints;
    LivePortraitDecodeResult late;
    EXPECT_TRUE(
        liveportrait::RunOnnxDecoder(inFlight->warping, inFlight->generator, source, driving, late, {}, nullptr).ok());
    EXPECT_EQ(late.rgb.size(), 786432u);
    // The assignment dropped the runtime's share, so this reset has to free the graphs.
    inFlight.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::inference
