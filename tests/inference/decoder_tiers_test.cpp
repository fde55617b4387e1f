/*
 * Exercises how a LivePortrait decode request is matched to a decoder, and how failures,
 * cancellation and memory release change that match. Most tests load a runtime, prepare one
 * source, open a moving route by writing into the runtime's internal state, then decode and check
 * both the result and that state. In the per-tier arrays slot 0 belongs to Preview and slot 1 to
 * Economy. The fault injector and the load counters are static on the runtime class, so the
 * fixture clears the injector after each test and counters are compared as differences.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LivePortraitTestSupport.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr LivePortraitDecodeTier kFull = LivePortraitDecodeTier::Full;
constexpr LivePortraitDecodeTier kPreview = LivePortraitDecodeTier::Preview;
constexpr LivePortraitDecodeTier kEconomy = LivePortraitDecodeTier::Economy;

// Size and hash are read from the file at the path, so the record agrees with whatever stands
// there, including the variant whose load is expected to fail. A missing file makes file_size
// throw, which fails the test early.
FusedDecoderArtifact FusedArtifact(const fs::path& path, bool economy) {
    FusedDecoderArtifact artifact;
    artifact.path = path;
    artifact.byteSize = fs::file_size(path);
    artifact.sha256 = FileSha256(path);
    artifact.publicDimension = 256;
    // Only the native dimension depends on the tier: an economy artifact states 128 native and 256
    // public, a preview artifact 256 for both.
    artifact.nativeDimension = economy ? 128 : 256;
    artifact.movingTier = true;
    return artifact;
}

// Opens the ONNX moving route of a tier, as a future loader would.
void OpenFusedRoute(LivePortraitRuntime& runtime, LivePortraitDecodeTier tier, const FusedDecoderArtifact& artifact) {
    LivePortraitRuntime::Impl& state = LivePortraitRuntimeTestAccess::State(runtime);
    std::lock_guard<std::mutex> lock(state.stateMutex);
    // Any tier but Economy lands in slot 0, Full included, so callers must pass only Preview or
    // Economy.
    const size_t index = tier == kEconomy ? 1 : 0;
    // Artifact and availability flag change under one lock, so code that takes the same mutex
    // cannot see the route open without its artifact.
    state.fusedArtifacts[index] = artifact;
    state.onnxMovingAvailable[index] = true;
}

TEST(DecoderIdentities, RuntimeSetIdentitiesAreFnvOfTheirTexts) {
    EXPECT_EQ(LivePortraitOnnxRuntimeSetIdentity(), Fnv1a64(OrtRuntimeVersionIdentity() + "-liveportrait-v1"));
    EXPECT_EQ(LivePortraitCpuDecoderRuntimeSetIdentity(1), Fnv1a64("1|decoder-provider=cpu"));
    // The largest 64-bit value must be printed as an unsigned decimal. A signed conversion would
    // hash the text "-1|decoder-provider=cpu" and give another identity.
    EXPECT_EQ(LivePortraitCpuDecoderRuntimeSetIdentity(18446744073709551615ULL),
              Fnv1a64("18446744073709551615|decoder-provider=cpu"));
}

TEST(DecoderTiersUnloaded, ARuntimeThatIsNotLoadedOffersTheOnnxFullDecoderForEveryTier) {
    LivePortraitRuntime runtime;
    // The cast lets 7 through as a tier number beyond the consecutive 0, 1 and 2. It must end on
    // the Full descriptor like the others instead of failing.
    for (uint32_t tier : {0u, 1u, 2u, 7u}) {
        const LivePortraitDecoderDescriptor d = runtime.PreferredDecoder(static_cast<LivePortraitDecodeTier>(tier));
        EXPECT_EQ(d.tier, 0u);
        EXPECT_EQ(d.kind, 0u);
        EXPECT_EQ(d.outputDimension, 512u);
        EXPECT_EQ(d.graphIdentity, kLivePortraitFullGraphIdentity);
        EXPECT_EQ(d.runtimeSetIdentity, LivePortraitOnnxRuntimeSetIdentity());
    }
    // "Available" promises only a later load: nothing is resident yet, and the provider already
    // reads as CPU although no model folder was given.
    const LivePortraitNativeDiagnostics diagnostics = runtime.NativeDiagnostics(kFull);
    EXPECT_FALSE(diagnostics.resident);
    EXPECT_EQ(diagnostics.message, "ONNX Full decoder available for lazy load");
    EXPECT_EQ(runtime.FullDecoderProvider().backend, ResolvedInferenceBackend::Cpu);
    EXPECT_FALSE(runtime.DecodersPartlyOnCpu());
}

// Gives each test its own model folder, loaded runtime and prepared source, so state forced into
// one runtime does not reach the next test.
class DecoderTiers : public ::testing::Test {
protected:
    void SetUp() override {
        // PrepareSource needs the loaded runtime, hence the order. A fatal failure here makes
        // GoogleTest skip the test body, so tests can rely on source_ being ready.
        ASSERT_TRUE(runtime_.Load(folder_.path()).ok());
        crop_ = FaceCrop();
        ASSERT_TRUE(runtime_.PrepareSource(crop_.data(), source_, {}).ok());
    }
    // The injector outlives the runtime object because it is static. Clearing it here also covers
    // a test that stopped early at a failed ASSERT.
    void TearDown() override { LivePortraitRuntime::SetDecoderFaultInjectorForTesting({}); }

    // Hands out the state without locking it. Tests that overwrite selections, health or flags
    // take stateMutex themselves.
    LivePortraitRuntime::Impl& State() { return LivePortraitRuntimeTestAccess::State(runtime_); }

    // Decodes the prepared source with default parameters and passes null for the timings; a test
    // that wants timings calls the runtime directly.
    Status Decode(LivePortraitDecodeTier tier, LivePortraitDecodeResult& result, const CancelCallback& cancel = {}) {
        return runtime_.ApplyControlsAndDecodeDetailed(source_, VelmoraParameters{}, result, cancel, nullptr, nullptr,
                                                       tier);
    }

    // Members are destroyed in reverse order, so the runtime goes away before the folder it was
    // loaded from.
    ModelFolder folder_;
    LivePortraitRuntime runtime_;
    std::vector<float> crop_;
    PreparedSource source_;
};

TEST_F(DecoderTiers, MovingRequestsFallToTheFullDecoderWhenNoMovingRouteExists) {
    for (LivePortraitDecodeTier tier : {kPreview, kEconomy}) {
        // The descriptor is the forecast and the decode result is what really ran. Both have to
        // name the Full tier at 512, or a caller would plan for the wrong image size.
        const LivePortraitDecoderDescriptor d = runtime_.PreferredDecoder(tier);
        EXPECT_EQ(d.tier, 0u);
        EXPECT_EQ(d.nativeDimension, 512u);
        EXPECT_EQ(d.outputDimension, 512u);
        LivePortraitDecodeResult result;
        ASSERT_TRUE(Decode(tier, result).ok());
        EXPECT_EQ(result.tier, 0u);
        EXPECT_EQ(result.rgbDimension, 512u);
    }
    // The decodes above loaded the Full decoder, so a Preview query now reports that decoder as
    // resident: diagnostics follow the decoder that would serve the tier, not the tier's own name.
    const LivePortraitNativeDiagnostics diagnostics = runtime_.NativeDiagnostics(kPreview);
    EXPECT_TRUE(diagnostics.resident);
    EXPECT_EQ(diagnostics.message, "ONNX Full decoder loaded");
}

TEST_F(DecoderTiers, FusedRoutesServeTheirTierAndCheaperRequests) {
    OpenFusedRoute(runtime_, kPreview, FusedArtifact(ModelDirectory() / "velmora_decode_preview256_fp32.onnx", false));
    const LivePortraitDecoderDescriptor preview = runtime_.PreferredDecoder(kPreview);
    EXPECT_EQ(preview.tier, 1u);
    EXPECT_EQ(preview.kind, 0u);
    EXPECT_EQ(preview.nativeDimension, 256u);
    EXPECT_EQ(preview.outputDimension, 256u);
    EXPECT_EQ(preview.graphIdentity, kLivePortraitFusedPreviewGraphIdentity);
    EXPECT_EQ(preview.runtimeSetIdentity, kLivePortraitFusedRuntimeSetIdentity);
    EXPECT_EQ(preview.preprocessingAbi, 8u);
    // An economy request without an economy route is served by the preview decoder, never cheaper.
    EXPECT_EQ(runtime_.PreferredDecoder(kEconomy).graphIdentity, kLivePortraitFusedPreviewGraphIdentity);
    // Opening a moving route must not lower the quality of a Full request, which stays on tier 0.
    EXPECT_EQ(runtime_.PreferredDecoder(kFull).tier, 0u);
    // An open route is not a loaded one. The decoder is built by the first decode below, which is
    // why the message still speaks of lazy load.
    EXPECT_EQ(runtime_.NativeDiagnostics(kPreview).message, "ONNX moving decoder available for lazy load");

    // The counter is shared by all runtimes in the process, so only its growth from this starting
    // value means anything.
    const uint64_t builds = LivePortraitRuntime::MovingDecoderBuildsForTesting();
    LivePortraitDecodeResult result;
    LivePortraitDecodeTimings timings;
    const Status decoded =
        runtime_.ApplyControlsAndDecodeDetailed(source_, VelmoraParameters{}, result, {}, &timings, nullptr, kPreview);
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    EXPECT_EQ(result.kind, 0u);
    EXPECT_EQ(result.tier, 1u);
    EXPECT_EQ(result.rgbDimension, 256u);
    // Three values per pixel at the preview size: 256 * 256 * 3 = 196608.
    EXPECT_EQ(result.rgb.size(), 256u * 256u * 3u);
    EXPECT_EQ(result.preprocessingAbi, 8u);
    EXPECT_GT(timings.decoderRunMs, 0.0);
    // Exactly one build, and no resident Full decoder, show that the request was served by the
    // fused route alone and did not load the larger decoder on the way.
    EXPECT_EQ(LivePortraitRuntime::MovingDecoderBuildsForTesting(), builds + 1);
    EXPECT_FALSE(State().fullDecoderResident.load());
    const LivePortraitNativeDiagnostics diagnostics = runtime_.NativeDiagnostics(kPreview);
    EXPECT_TRUE(diagnostics.resident);
    EXPECT_EQ(diagnostics.message, "ONNX moving decoder loaded");
}

TEST_F(DecoderTiers, OnlyOneMovingTierOfAKindIsResident) {
    // Both routes are open before either is loaded, so the slot emptied later is the work of the
    // residency rule and not of a missing route.
    OpenFusedRoute(runtime_, kPreview, FusedArtifact(ModelDirectory() / "velmora_decode_preview256_fp32.onnx", false));
    OpenFusedRoute(runtime_, kEconomy, FusedArtifact(ModelDirectory() / "velmora_decode_economy128_fp32.onnx", true));
    ASSERT_TRUE(State().EnsureMovingOnnxLoaded(kPreview, {}).ok());
    // This copy of the shared pointer plays the part of a running decode: it keeps the preview
    // runtime alive after its slot has been reset.
    std::shared_ptr<FusedDecoderRuntime> inFlight = State().fusedDecoders[0];
    ASSERT_TRUE(inFlight);

    ASSERT_TRUE(State().EnsureMovingOnnxLoaded(kEconomy, {}).ok());
    EXPECT_FALSE(State().fusedDecoders[0]);
    EXPECT_TRUE(State().fusedDecoders[1]);
    // A decode that copied the evicted runtime finishes with it.
    FusedDecoderResult fused;
    EXPECT_TRUE(inFlight->Decode(source_, source_.sourceKeypoints, fused, {}).ok());
    EXPECT_EQ(fused.dimension, 256);

    // Full has no moving slot, so each of the two loaders must turn it away with its own message
    // instead of indexing the arrays with it.
    EXPECT_EQ(State().EnsureMovingOnnxLoaded(kFull, {}).message, "Only moving ONNX tiers support on-demand residency");
    EXPECT_EQ(State().EnsureMovingMlxLoaded(kFull, {}).message, "Only moving MLX tiers support on-demand residency");
    // Preview was evicted above, so this call asks for a real load, and a callback that says stop
    // at its first poll ends it as cancelled.
    EXPECT_EQ(State().EnsureMovingOnnxLoaded(kPreview, [] { return true; }).message,
              "ONNX moving-tier load was cancelled");
}

TEST_F(DecoderTiers, ReleaseUnderMemoryPressureClosesTheMovingRoutes) {
    OpenFusedRoute(runtime_, kPreview, FusedArtifact(ModelDirectory() / "velmora_decode_preview256_fp32.onnx", false));
    ASSERT_TRUE(State().EnsureMovingOnnxLoaded(kPreview, {}).ok());
    // Release does two things: it drops the resident decoder and closes the route. The checks that
    // follow cover both, since dropping alone would let the next request load the decoder again.
    runtime_.ReleaseNativeAcceleration();
    EXPECT_FALSE(State().fusedDecoders[0]);
    EXPECT_EQ(runtime_.PreferredDecoder(kPreview).tier, 0u);
    const Status reload = State().EnsureMovingOnnxLoaded(kPreview, {});
    EXPECT_EQ(reload.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(reload.message, "released under memory pressure");
    // The MLX loader gives the same reason although this test never opened an MLX route, so the
    // release covers both kinds.
    const Status mlx = State().EnsureMovingMlxLoaded(kEconomy, {});
    EXPECT_EQ(mlx.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(mlx.message, "released under memory pressure");
    LivePortraitDecodeResult result;
    EXPECT_TRUE(Decode(kPreview, result).ok());
    EXPECT_EQ(result.tier, 0u);
}

TEST_F(DecoderTiers, AFailingFusedLoadFallsBackToTheFullDecoder) {
    // The artifact's size and hash match the broken file, so the failure comes from loading it, as
    // the "failed on cpu" text records.
    OpenFusedRoute(runtime_, kPreview,
                   FusedArtifact(VariantFile("fused-not-onnx", "velmora_decode_preview256_fp32.onnx"), false));
    LivePortraitDecodeResult result;
    const Status decoded = Decode(kPreview, result);
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    EXPECT_EQ(result.kind, 0u);
    EXPECT_EQ(result.tier, 0u);
    EXPECT_EQ(result.rgbDimension, 512u);
    // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
    // message is detail that the test leaves open.
    EXPECT_EQ(State().onnxMovingError[0].rfind("velmora_decode_preview256_fp32.onnx failed on cpu: ", 0), 0u)
        << State().onnxMovingError[0];
    // An ordinary load failure must not raise the out-of-memory flag; that flag makes later moving
    // requests refuse to load the Full decoder.
    EXPECT_FALSE(State().movingOutOfMemory[0]);
}

TEST_F(DecoderTiers, AMovingOutOfMemoryFailureIsNotAbsorbed) {
    OpenFusedRoute(runtime_, kPreview, FusedArtifact(ModelDirectory() / "velmora_decode_preview256_fp32.onnx", false));
    // Only Preview fails, so a fall to the Full decoder would succeed and hide the error. Getting
    // the injected status back proves that no such fallback took place.
    LivePortraitRuntime::SetDecoderFaultInjectorForTesting([](LivePortraitDecodeTier tier) {
        return tier == kPreview
                   ? Status(StatusCode::GpuOutOfMemory, "injected out of memory", FailureClass::GpuOutOfMemory)
                   : Status::Success();
    });
    LivePortraitDecodeResult result;
    Status decoded = Decode(kPreview, result);
    EXPECT_EQ(decoded.code, StatusCode::GpuOutOfMemory);
    EXPECT_EQ(decoded.message, "injected out of memory");
    // The two flags tell the causes apart: the moving decoder ran out of memory, while no Full
    // load was refused by a back-off.
    EXPECT_TRUE(result.movingDecoderOutOfMemory);
    EXPECT_FALSE(result.fullLoadBackoff);
    EXPECT_TRUE(result.rgb.empty());
    EXPECT_TRUE(State().movingOutOfMemory[0]);
    EXPECT_EQ(State().onnxMovingError[0], "injected out of memory");

    // A Full-tier request never meets the moving back-off.
    ASSERT_TRUE(Decode(kFull, result).ok());
    EXPECT_EQ(result.tier, 0u);

    // A cancelled fused decode is reported as such.
    LivePortraitRuntime::SetDecoderFaultInjectorForTesting(
        [](LivePortraitDecodeTier) { return Status(StatusCode::Cancelled, "injected cancellation"); });
    EXPECT_EQ(Decode(kPreview, result).message, "injected cancellation");

    // The next successful fused decode of the tier clears the flag.
    LivePortraitRuntime::SetDecoderFaultInjectorForTesting({});
    ASSERT_TRUE(Decode(kPreview, result).ok());
    // Tier 1 shows that neither the memory failure nor the cancellation closed the route for good.
    EXPECT_EQ(result.tier, 1u);
    EXPECT_FALSE(State().movingOutOfMemory[0]);
}

TEST_F(DecoderTiers, WhileAMovingDecoderHoldsGpuMemoryAMovingRequestDoesNotLoadTheFullDecoder) {
    OpenFusedRoute(runtime_, kPreview, FusedArtifact(ModelDirectory() / "velmora_decode_preview256_fp32.onnx", false));
    ASSERT_TRUE(State().EnsureMovingOnnxLoaded(kPreview, {}).ok());
    // The fused route is backing off, so the preview request reaches the Full path.
    auto health = std::make_shared<NativeDescriptorHealth>();
    const Clock::time_point now = Clock::now();
    // One failure recorded against a started attempt is enough to put the route into back-off.
    // Using the same time point for start and failure leaves no gap between them.
    health->RecordFailure(health->BeginAttempt(now), StatusCode::InferenceFailed, "earlier failure", now);
    {
        std::lock_guard<std::mutex> lock(State().stateMutex);
        // Health and flag are set together under the lock. With the preview decoder still resident
        // in slot 0 they form the case under test: memory held, route unusable.
        State().onnxMovingHealth[0] = health;
        State().movingOutOfMemory[0] = true;
    }
    // The descriptor already names Full, yet the decode below is refused. A descriptor therefore
    // does not promise that its decoder can be loaded at this moment.
    EXPECT_EQ(runtime_.PreferredDecoder(kPreview).tier, 0u);
    EXPECT_EQ(runtime_.NativeDiagnostics(kPreview).message, "earlier failure");
    LivePortraitDecodeResult result;
    const Status refused = Decode(kPreview, result);
    EXPECT_EQ(refused.code, StatusCode::GpuOutOfMemory);
    EXPECT_EQ(refused.message, "The moving preview decoder is backing off after running out of GPU memory");
    EXPECT_EQ(refused.failureClass, FailureClass::GpuOutOfMemory);
    EXPECT_TRUE(result.fullLoadBackoff);
    EXPECT_TRUE(result.movingDecoderOutOfMemory);
    // The refusal has to come before the load: starting it would ask for the very memory the
    // moving decoder still holds.
    EXPECT_FALSE(State().fullDecoderResident.load());

    // Once the Full decoder is resident the same request decodes on it.
    ASSERT_TRUE(Decode(kFull, result).ok());
    ASSERT_TRUE(Decode(kPreview, result).ok());
    EXPECT_EQ(result.tier, 0u);
}

TEST(DecoderTiersFullLoad, AFailedFullLoadBacksOffByTheTable) {
    // Only the warping module is copied in. Loading the runtime still works, and the absent
    // generator shows up at the first decode, where the Full decoder is loaded.
    ModelFolder folder(false);
    folder.Copy(ModelDirectory() / "warping_module.onnx", "warping_module.onnx");
    folder.Approve();
    LivePortraitRuntime runtime;
    ASSERT_TRUE(runtime.Load(folder.path()).ok());
    LivePortraitRuntime::Impl& state = LivePortraitRuntimeTestAccess::State(runtime);
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    // The lambda shares ownership of the time point, so advancing *now moves the runtime's clock
    // without sleeping.
    state.clock = [now] { return *now; };
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());

    const uint64_t requests = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
    LivePortraitDecodeResult result;
    const Status first = runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {});
    EXPECT_EQ(first.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(first.message, "Model is not in the compiled allowlist: spade_generator.onnx");
    EXPECT_FALSE(result.fullLoadBackoff);

    *now += std::chrono::milliseconds(999);
    // At 999 ms the first wait, one second, is still running. The refusal repeats the first
    // message behind a prefix, and the flag separates it from a real load failure.
    const Status backingOff = runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {});
    EXPECT_EQ(backingOff.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(backingOff.message, "Full decoder load is backing off after: " + first.message);
    EXPECT_TRUE(result.fullLoadBackoff);

    // The second consecutive failure waits two seconds.
    *now += std::chrono::milliseconds(1);
    // At 1000 ms the load is tried again. The plain message without the prefix proves a real
    // attempt, which counts as the second failure.
    EXPECT_EQ(runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {}).message, first.message);
    *now += std::chrono::milliseconds(1999);
    EXPECT_TRUE(runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {})
                    .message.rfind("Full decoder load is backing off after: ", 0) == 0);

    // The generator arrives 1999 ms into the two-second wait, so the last millisecond is what
    // allows the load that succeeds.
    folder.Copy(ModelDirectory() / "spade_generator.onnx", "spade_generator.onnx");
    folder.Approve();
    *now += std::chrono::milliseconds(1);
    const Status loaded = runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {});
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    EXPECT_FALSE(result.fullLoadBackoff);
    EXPECT_EQ(state.fullLoadFailures, 0u);
    // Refused requests count as well: failure at 0 ms, refusal at 999, failure at 1000, refusal at
    // 2999 and success at 3000 make five.
    EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), requests + 5);
}

TEST(DecoderTiersFullLoad, OverridesReplaceTheFullDecoderFiles) {
    ModelFolder folder(false);
    // The folder is given neither of these files, so both halves of the Full decoder have to come
    // from the overrides.
    const std::vector<ValidationModelOverride> overrides = {
        ModelFolder::OverrideFor("warping_module.onnx", VariantFile("nan-warped", "warping_module.onnx")),
        ModelFolder::OverrideFor("spade_generator.onnx", ModelDirectory() / "spade_generator.onnx"),
    };
    LivePortraitRuntime runtime;
    ASSERT_TRUE(
        runtime.LoadForValidation(folder.path(), CpuProviderSelection(InferenceBackendRequest::Cpu, ""), overrides, {})
            .ok());
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
    LivePortraitDecodeResult result;
    // This message can only come from the overriding warping model, and it shows that its bad
    // output is stopped instead of being passed on as an image.
    EXPECT_EQ(runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {}).message,
              "Warping returned non-finite values");
}

TEST_F(DecoderTiers, ADecoderOnAnotherBackendThanTheRuntimeIsMarked) {
    // A runtime resolved to an accelerated backend whose Full decoder was placed on the CPU.
    {
        std::lock_guard<std::mutex> lock(State().stateMutex);
        // Only the recorded selection changes and no session is moved, so the runtime claims
        // CoreML while its decoder still runs on the CPU.
        State().selection.backend = ResolvedInferenceBackend::CoreMl;
        State().selection.accelerated = true;
        State().movingSelection = State().selection;
    }
    // The CPU variant is derived from the ordinary ONNX identity, so output of such a mixed
    // runtime cannot be mistaken for output of a fully accelerated one.
    const uint64_t cpuVariant = LivePortraitCpuDecoderRuntimeSetIdentity(LivePortraitOnnxRuntimeSetIdentity());
    EXPECT_TRUE(runtime_.DecodersPartlyOnCpu());
    EXPECT_EQ(runtime_.PreferredDecoder(kFull).runtimeSetIdentity, cpuVariant);
    LivePortraitDecodeResult result;
    ASSERT_TRUE(Decode(kFull, result).ok());
    EXPECT_EQ(result.runtimeSetIdentity, cpuVariant);

    {
        std::lock_guard<std::mutex> lock(State().stateMutex);
        State().fullDecoderOnCpu = true;
    }
    const ProviderSelection provider = runtime_.FullDecoderProvider();
    EXPECT_EQ(provider.backend, ResolvedInferenceBackend::Cpu);
    EXPECT_EQ(provider.fallback_reason, "Full decoder moved to the CPU after a GPU out-of-memory");
}

TEST_F(DecoderTiers, TrimmingCpuSessionsDoesNothing) {
    LivePortraitDecodeResult result;
    ASSERT_TRUE(Decode(kFull, result).ok());
    runtime_.TrimDeviceArenas();
    // A runtime that was never loaded has no sessions to trim, and the call must cope with that
    // too.
    LivePortraitRuntime().TrimDeviceArenas();
    ASSERT_TRUE(Decode(kFull, result).ok());
}

}  // namespace
}  // namespace velmora::inference
