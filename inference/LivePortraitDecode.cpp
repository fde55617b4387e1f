// Source preparation (appearance and motion graphs, pose, keypoints, fingerprint) and the decode
// of an edited face: controls to driving keypoints (expression deltas, edited pose, retargeting,
// expression-anchored stitching), then the decoder that serves the requested tier, with fallback
// to the Full decoder when an accelerated decoder fails.

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "inference/LivePortraitRuntimeImplInternal.h"
#include "inference/PreparedSourceFingerprintInternal.h"

namespace velmora::inference {

using namespace liveportrait;

namespace {

constexpr size_t kCropSide = 256;
constexpr size_t kCropPlane = kCropSide * kCropSide;
constexpr size_t kCropValueCount = 3 * kCropPlane;  // 196,608
constexpr const char* kNotLoaded = "Runtime is not loaded";
constexpr const char* kPreparationCancelled = "Source preparation cancelled";
constexpr const char* kMovingOutOfMemory = "The moving preview decoder is backing off after running out of GPU memory";
// A control whose magnitude is not above this skips its retargeting graph, so a zero control costs
// no model run and adds no delta.
constexpr double kRetargetingThreshold = 1e-12;

using FaultInjector = std::function<Status(LivePortraitDecodeTier)>;

// The mutex is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit.
std::mutex& FaultInjectorMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Shared by the whole process and lives as long as its mutex. Hold FaultInjectorMutex for every
// access to the returned reference.
FaultInjector& FaultInjectorSlot() {
    static FaultInjector* injector = new FaultInjector();
    return *injector;
}

Status InjectedDecoderFault(LivePortraitDecodeTier tier) {
    FaultInjector injector;
    {
        std::lock_guard<std::mutex> lock(FaultInjectorMutex());
        // The function is copied under the lock and called after the lock is released, so an
        // injector may replace itself without deadlocking. An empty slot means no fault.
        injector = FaultInjectorSlot();
    }
    return injector ? injector(tier) : Status::Success();
}

float Degrees(const float* bins) { return HeadPoseDegreesFromBins(bins); }

template <size_t N>
void CopyInto(std::array<float, N>& target, const std::vector<float>& values) {
    // There is no size check here: `values` must hold at least N elements, which the callers
    // establish before they copy.
    for (size_t i = 0; i < N; ++i) target[i] = values[i];
}

Status RunStitching(const Session& stitching, const KeypointArray& sourceKeypoints, const KeypointArray& driving,
                    StitchingOutput& delta) {
    // The input is the 63 source values followed by the 63 driving values. The order matters,
    // since the graph sees only one flat row of 126 floats.
    std::array<float, 126> features;
    for (size_t i = 0; i < kKeypointValueCount; ++i) {
        features[i] = sourceKeypoints[i];
        features[kKeypointValueCount + i] = driving[i];
    }
    std::vector<std::vector<float>> outputs;
    Status ran = Run(stitching, {{features.data(), {1, 126}}}, outputs, nullptr, false);
    if (!ran.ok()) return ran;
    // The count must be exactly 65, because CopyInto reads that many and the last two are the
    // offset used by the stitching step.
    if (outputs.empty() || outputs[0].size() != kStitchingValueCount) {
        return Status(StatusCode::ModelUnavailable, "Stitching shape mismatch");
    }
    CopyInto(delta, outputs[0]);
    return Status::Success();
}

// Adds the first 63 values of a retargeting graph's delta to the driving keypoints.
template <size_t N>
Status RunRetargeting(const Session& session, const std::array<float, N>& features, KeypointArray& driving) {
    // N fixes the input width, 65 for the lips and 66 for the eyes. `driving` is changed only
    // after the run and the size check succeed, so a failure leaves it as it was.
    std::vector<std::vector<float>> outputs;
    Status ran = Run(session, {{features.data(), {1, static_cast<int64_t>(N)}}}, outputs, nullptr, false);
    if (!ran.ok()) return ran;
    // The opened schema promises [-1, 63]; a graph that returns fewer values is refused rather
    // than read past its end.
    if (outputs.empty() || outputs[0].size() < kKeypointValueCount) {
        return Status(StatusCode::ModelUnavailable, "Retargeting shape mismatch");
    }
    for (size_t i = 0; i < kKeypointValueCount; ++i) driving[i] += outputs[0][i];
    return Status::Success();
}

bool SameKeypoints(const KeypointArray& a, const KeypointArray& b) {
    for (size_t i = 0; i < kKeypointValueCount; ++i) {
        // The comparison is exact, with no tolerance. A NaN therefore reads as a difference and
        // costs the caller a second stitching run instead of reusing a result.
        if (!(a[i] == b[i])) return false;  // a NaN never compares equal
    }
    return true;
}

// Serves the accelerated decoders; the Full path writes its own fixed values. The RGB dimension is
// left out because the caller takes it from what the decoder actually returned.
void FillFromDescriptor(LivePortraitDecodeResult& result, const LivePortraitDecoderDescriptor& d) {
    result.nativeDimension = d.nativeDimension;
    result.graphIdentity = d.graphIdentity;
    result.runtimeSetIdentity = d.runtimeSetIdentity;
    result.precision = d.precision;
    result.preprocessingAbi = d.preprocessingAbi;
    result.kind = d.kind;
    result.tier = d.tier;
}

}  // namespace

Status ValidateLivePortraitPreparationOutputShapes(std::span<const float> feature,
                                                   std::span<const std::vector<float>> motionOutputs) {
    // In output order: pitch, yaw and roll bins, translation, expression, scale, canonical
    // keypoints. PrepareSource indexes the motion outputs by these positions, so both must change
    // together.
    static constexpr size_t kMotionCounts[7] = {66, 66, 66, 3, 63, 1, 63};
    bool valid = feature.size() == kPreparedFeatureValueCount && motionOutputs.size() == 7;
    // `valid` is tested before each access, so a wrong number of outputs is never indexed and the
    // first bad size ends the loop.
    for (size_t i = 0; valid && i < 7; ++i) valid = motionOutputs[i].size() == kMotionCounts[i];
    return valid ? Status::Success() : Status(StatusCode::ModelUnavailable, "Unexpected F/M output shape");
}

// The injector applies to every runtime in the process, but only the fused moving decoder consults
// it. Passing an empty function removes it.
void LivePortraitRuntime::SetDecoderFaultInjectorForTesting(std::function<Status(LivePortraitDecodeTier)> injector) {
    std::lock_guard<std::mutex> lock(FaultInjectorMutex());
    FaultInjectorSlot() = std::move(injector);
}

Status LivePortraitRuntime::PrepareSource(const float* crop, PreparedSource& source, const CancelCallback& cancel,
                                          LivePortraitPrepareTimings* timings) const {
    // The caller's source is reset before any check, and the new one is built in a local, so a
    // failed or cancelled preparation never leaves old or half-filled data behind.
    ResetPreparedSource(source);
    LivePortraitPrepareTimings local;
    // Binding to a local when no timings were asked for lets the code below write them without
    // null checks. The caller's struct is cleared even when the call fails early.
    LivePortraitPrepareTimings& t = timings != nullptr ? *timings : local;
    t = LivePortraitPrepareTimings{};
    const SteadyClock::time_point start = SteadyClock::now();
    if (!impl_ || !impl_->loaded) return Status(StatusCode::ModelUnavailable, kNotLoaded);
    if (crop == nullptr) return Status(StatusCode::InvalidArgument, "Null source crop");
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kPreparationCancelled);
    const Impl& impl = *impl_;

    const SteadyClock::time_point conversionStart = SteadyClock::now();
    std::vector<float> planar(kCropValueCount);
    for (size_t y = 0; y < kCropSide; ++y) {
        for (size_t x = 0; x < kCropSide; ++x) {
            const size_t pixel = y * kCropSide + x;
            for (size_t c = 0; c < 3; ++c) {
                // The crop is interleaved RGB and the graphs take planes. For x = 1, y = 0, c = 2,
                // the value at crop[5] goes to planar[131073], which is 2 x 65,536 + 1.
                const float v = crop[3 * pixel + c];
                if (!std::isfinite(v)) {
                    // Counts the values read up to and including the bad one: a NaN at crop[5]
                    // reports 6.
                    t.convertedValues = 3 * pixel + c + 1;
                    t.conversionMs = MillisecondsSince(conversionStart);
                    return Status(StatusCode::InvalidArgument, "Source crop contains non-finite RGB values");
                }
                // The finite check must come first: this clamp would let a NaN through and would
                // turn positive infinity into 1.
                planar[c * kCropPlane + pixel] = v < 0.0f ? 0.0f : std::min(v, 1.0f);
            }
        }
    }
    t.convertedValues = kCropValueCount;
    t.conversionMs = MillisecondsSince(conversionStart);

    // Both graphs read the same planar buffer through this pointer, so `planar` must stay alive
    // and unchanged until the motion run has finished.
    const std::vector<RunInput> inputs = {{planar.data(), {1, 3, 256, 256}}};
    std::vector<std::vector<float>> appearance;
    SteadyClock::time_point stepStart = SteadyClock::now();
    Status ran = Run(impl.appearance, inputs, appearance, &t.appearanceRun, true);
    t.appearanceMs = MillisecondsSince(stepStart);
    if (!ran.ok()) return ran;
    // Cancellation is polled between the two graphs, so a request made during the first run spares
    // the second.
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kPreparationCancelled);

    std::vector<std::vector<float>> motion;
    stepStart = SteadyClock::now();
    ran = Run(impl.motion, inputs, motion, &t.motionRun, true);
    t.motionMs = MillisecondsSince(stepStart);
    if (!ran.ok()) return ran;
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, kPreparationCancelled);

    // The count is checked before appearance[0] is touched; the validator then checks the feature
    // size and all seven motion outputs.
    if (appearance.size() != 1) return Status(StatusCode::ModelUnavailable, "Unexpected F/M output shape");
    Status shapes = ValidateLivePortraitPreparationOutputShapes(appearance[0], motion);
    if (!shapes.ok()) return shapes;

    const SteadyClock::time_point finalizeStart = SteadyClock::now();
    PreparedSource prepared;
    prepared.feature = std::move(appearance[0]);
    // The copies below rely on the validated sizes, since neither CopyInto nor the bin decoding
    // checks lengths.
    CopyInto(prepared.canonicalKeypoints, motion[6]);
    CopyInto(prepared.expression, motion[4]);
    CopyInto(prepared.translation, motion[3]);
    prepared.scale = motion[5][0];
    prepared.pitch = Degrees(motion[0].data());
    prepared.yaw = Degrees(motion[1].data());
    prepared.roll = Degrees(motion[2].data());
    // Needs the scale, translation and pose set above. These points use the unedited pose and are
    // the fixed reference that stitching, retargeting and decoding later compare the driving
    // points with.
    TransformLivePortraitKeypoints(prepared.canonicalKeypoints, prepared.expression, prepared.scale,
                                   prepared.translation, prepared.pitch, prepared.yaw, prepared.roll,
                                   prepared.sourceKeypoints);
    // Must follow the keypoints and the feature, as it is computed from both. Changing either one
    // afterwards would leave the fingerprint stale.
    prepared.fingerprint = PreparedDecoderSourceFingerprint(prepared.feature, prepared.sourceKeypoints);
    prepared.valid = true;
    // Replaces the whole struct. The lip and eye ratios used by retargeting are not computed here,
    // so they have to be filled in after preparation.
    source = std::move(prepared);
    t.finalizeMs = MillisecondsSince(finalizeStart);
    t.totalMs = MillisecondsSince(start);
    return Status::Success();
}

// Builds the driving keypoints, then takes one of three routes chosen by the preferred descriptor:
// the MLX decoder, the fused ONNX decoder, or the Full warping and generator pair. Most failures
// of the first two end in the Full route; cancellation is returned as it is, and so is running out
// of GPU memory in the fused decoder.
Status LivePortraitRuntime::ApplyControlsAndDecodeDetailed(
    const PreparedSource& source, const VelmoraParameters& controls, LivePortraitDecodeResult& result,
    const CancelCallback& cancel, LivePortraitDecodeTimings* timings, LivePortraitDecodeInputs* inputs,
    LivePortraitDecodeTier tier, const MlxOperatingContextSnapshot* operatingContext) const {
    ResetLivePortraitDecodeResult(result);
    LivePortraitDecodeTimings local;
    LivePortraitDecodeTimings& t = timings != nullptr ? *timings : local;
    t = LivePortraitDecodeTimings{};
    const SteadyClock::time_point start = SteadyClock::now();
    if (!impl_ || !impl_->loaded) return Status(StatusCode::ModelUnavailable, kNotLoaded);
    Impl& impl = *impl_;
    // Refuses a source that was reset or never finished preparing, before any of its keypoints are
    // used.
    if (source.feature.size() != kPreparedFeatureValueCount || source.fingerprint == 0 || !source.valid) {
        return Status(StatusCode::InvalidArgument, "Prepared source feature identity or finite certificate is invalid");
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Decode cancelled");

    VelmoraParameters canonical;
    Status canonicalized = CanonicalizeVelmoraParameters(controls, canonical);
    if (!canonicalized.ok()) return canonicalized;
    const VelmoraParameters effective = EffectiveVelmoraParameters(canonical);

    // Driving keypoints of the edit.
    KeypointArray expression = SourceExpressionForDriving(source.expression, canonical.sourceExpressionNeutralize);
    // The deltas go on after the fade, so neutralizing weakens the source's own expression and
    // leaves the edit at full strength.
    ApplyFaceExpressionDeltas(expression, effective);
    const HeadPose pose = ComfyUiEditedPose(source.pitch, source.yaw, source.roll, effective);
    KeypointArray driving;
    TransformComfyUiDrivingKeypoints(source.canonicalKeypoints, expression, source.scale, source.translation,
                                     pose.pitch, pose.yaw, pose.roll, driving);

    // The 65 inputs are the 63 source keypoints, the source's lip ratio and the requested mouth
    // value. The delta lands in `driving` before stitching, so the stitching graph sees the
    // retargeted points.
    if (std::fabs(effective.retargetingMouth) > kRetargetingThreshold) {
        std::array<float, 65> features;
        for (size_t i = 0; i < kKeypointValueCount; ++i) features[i] = source.sourceKeypoints[i];
        features[63] = source.lipRetargetingRatio;
        features[64] = static_cast<float>(effective.retargetingMouth);
        Status retargeted = RunRetargeting(impl.retargetLip, features, driving);
        if (!retargeted.ok()) return retargeted;
    }
    // Same layout with two ratios, one per slot, and the requested value last. The features come
    // from the source, so the lip delta affects the sum but not this graph's input.
    if (std::fabs(effective.retargetingEyes) > kRetargetingThreshold) {
        std::array<float, 66> features;
        for (size_t i = 0; i < kKeypointValueCount; ++i) features[i] = source.sourceKeypoints[i];
        features[63] = source.eyeRetargetingRatios[0];
        features[64] = source.eyeRetargetingRatios[1];
        features[65] = static_cast<float>(effective.retargetingEyes);
        Status retargeted = RunRetargeting(impl.retargetEye, features, driving);
        if (!retargeted.ok()) return retargeted;
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Decode cancelled before stitching");

    StitchingOutput edited{};
    Status stitched = RunStitching(impl.stitching, source.sourceKeypoints, driving, edited);
    if (!stitched.ok()) return stitched;
    KeypointArray anchor;
    // The anchor has the edited pose but the source's own expression, without fading, deltas or
    // retargeting. Its stitching offset thus depends on the head movement alone.
    TransformComfyUiDrivingKeypoints(source.canonicalKeypoints, source.expression, source.scale, source.translation,
                                     pose.pitch, pose.yaw, pose.roll, anchor);
    // Starting from a copy means an edit that leaves the expression untouched needs one stitching
    // run: identical inputs would give the same offset.
    StitchingOutput anchored = edited;
    if (!SameKeypoints(anchor, driving)) {
        stitched = RunStitching(impl.stitching, source.sourceKeypoints, anchor, anchored);
        if (!stitched.ok()) return stitched;
    }
    // Changes `driving` in place, so both stitching runs and the comparison with the anchor have
    // to come before it.
    ApplyExpressionAnchoredStitching(driving, edited, anchored);
    // Measured from the start of the call, so it also covers validation, the keypoint math and
    // retargeting.
    t.stitchingMs = MillisecondsSince(start);

    if (inputs != nullptr) {
        // Skips copying the large feature onto itself. The inputs are handed out before the
        // decoder runs, so a caller has them even when decoding then fails.
        if (&inputs->feature != &source.feature) inputs->feature = source.feature;
        inputs->sourceKeypoints = source.sourceKeypoints;
        inputs->drivingKeypoints = driving;
    }
    if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Decode cancelled before decoder dispatch");

    const LivePortraitDecoderDescriptor descriptor = PreferredDecoder(tier);
    const uint32_t requested = static_cast<uint32_t>(tier);

    // The Full decoder; every fallback ends here.
    auto fullPath = [&]() -> Status {
        // A moving request must not load the Full decoder onto a GPU that has just run out of
        // memory. If a moving slot is flagged, a fused decoder is still held and Full is not
        // resident, the call reports a backoff. A Full request skips this check.
        if (requested != 0) {
            bool backingOffMoving = false;
            {
                std::lock_guard<std::mutex> lock(impl.stateMutex);
                backingOffMoving = (impl.movingOutOfMemory[0] || impl.movingOutOfMemory[1]) &&
                                   (impl.fusedDecoders[0] || impl.fusedDecoders[1]);
            }
            if (backingOffMoving) {
                bool resident = false;
                {
                    // The two mutexes are taken in separate scopes, never one inside the other,
                    // which rules out a lock-order deadlock between them here.
                    std::lock_guard<std::mutex> lock(impl.fullLoadMutex);
                    resident = impl.fullDecoderResident.load();
                }
                if (!resident) {
                    result.fullLoadBackoff = true;
                    result.movingDecoderOutOfMemory = true;
                    return Status(StatusCode::GpuOutOfMemory, kMovingOutOfMemory, FailureClass::GpuOutOfMemory);
                }
            }
        }
        bool backingOff = false;
        Status loaded = impl.LoadWg(tier, cancel, &backingOff);
        if (!loaded.ok()) {
            result.fullLoadBackoff = backingOff;
            return loaded;
        }
        if (CancelRequested(cancel)) return Status(StatusCode::Cancelled, "Decode cancelled before warping");
        std::shared_ptr<Impl::FullDecoderGraphs> graphs;
        uint64_t runtimeSet = 1;
        {
            // Copying the shared pointer under the lock keeps the graphs alive for the whole run,
            // even if the runtime drops or replaces its own reference meanwhile.
            std::lock_guard<std::mutex> lock(impl.stateMutex);
            graphs = impl.fullDecoder;
            runtimeSet = impl.FullRuntimeSetIdentity();
        }
        if (!graphs) return Status(StatusCode::Internal, "Full decoder is not resident after its load");
        OnnxDecoderRunTimings run;
        Status decoded = RunOnnxDecoder(graphs->warping, graphs->generator, source, driving, result, cancel,
                                        timings != nullptr ? &run : nullptr);
        // Copied before the status is checked, so a failed decode still reports the stages it
        // reached. Without a caller's timings, `run` keeps its initial values.
        t.decoderStageMs = run.warpingStageMs;
        t.decoderRunMs = run.warpingRunMs;
        t.outputCheckMs = run.finiteScanMs;
        t.generatorStageMs = run.generatorStageMs;
        t.generatorRunMs = run.generatorRunMs;
        t.conversionMs = run.conversionMs;
        if (!decoded.ok()) return decoded;
        // Written as fixed values and not taken from `descriptor`, which may describe the
        // accelerated decoder that has just failed.
        result.rgbDimension = 512;
        result.nativeDimension = 512;
        result.kind = 0;
        result.tier = 0;
        result.graphIdentity = kLivePortraitFullGraphIdentity;
        result.runtimeSetIdentity = runtimeSet;
        result.precision = 0;
        result.preprocessingAbi = 1;
        t.totalMs = MillisecondsSince(start);
        return Status::Success();
    };

    if (descriptor.kind == 1) {
        const uint32_t mt = descriptor.tier;
        if (mt == 1 || mt == 2) {
            Status loaded = impl.EnsureMovingMlxLoaded(static_cast<LivePortraitDecodeTier>(mt), cancel);
            // A cancelled load says nothing about the decoder's health, so it is returned without
            // recording a failure or trying Full.
            if (loaded.code == StatusCode::Cancelled) return loaded;
            if (!loaded.ok()) {
                std::shared_ptr<NativeDescriptorHealth> health;
                {
                    std::lock_guard<std::mutex> lock(impl.stateMutex);
                    health = impl.mlxHealth[mt];
                }
                if (health) {
                    // RecordFailure needs an attempt, so one is opened just for the failed load.
                    // Control then goes on, and without a runtime it reaches the Full decoder.
                    const NativeDescriptorAttempt attempt = health->BeginAttempt(impl.Now());
                    health->RecordFailure(attempt, loaded.code, loaded.message, impl.Now());
                }
            }
        }
        std::shared_ptr<MlxDecoderRuntime> runtime;
        std::shared_ptr<NativeDescriptorHealth> health;
        NativeDescriptorAttempt attempt;
        // Stays allowed when there is no health record, so a missing tracker does not block the
        // decoder.
        attempt.allowed = true;
        {
            std::lock_guard<std::mutex> lock(impl.stateMutex);
            runtime = impl.mlxDecoders[mt];
            health = impl.mlxHealth[mt];
            if (runtime && health) {
                // An attempt begun here has to be closed on every way out: success, failure or
                // abandonment. A refusal clears only the local pointer, which sends this call to
                // Full and keeps the loaded decoder.
                attempt = health->BeginAttempt(impl.Now());
                if (!attempt.allowed) runtime.reset();
            }
        }
        if (!runtime) return fullPath();
        MlxDecoderResult mlx;
        const SteadyClock::time_point nativeStart = SteadyClock::now();
        Status decoded = runtime->Decode(source.fingerprint, source.feature, source.sourceKeypoints, driving, mlx,
                                         cancel, operatingContext);
        t.nativeDecodeMs = MillisecondsSince(nativeStart);
        if (decoded.code == StatusCode::Cancelled) {
            // Abandoning closes the attempt without counting it for or against the decoder.
            if (health) health->AbandonAttempt(attempt, impl.Now());
            return decoded;
        }
        if (!decoded.ok()) {
            if (health) health->RecordFailure(attempt, decoded.code, decoded.message, impl.Now());
            {
                // The scope ends the lock before fullPath runs, which takes the same non-recursive
                // mutex and would otherwise deadlock.
                std::lock_guard<std::mutex> lock(impl.stateMutex);
                impl.mlxError[mt] = decoded.message;
            }
            return fullPath();
        }
        if (health) health->RecordSuccess(attempt);
        const SteadyClock::time_point conversionStart = SteadyClock::now();
        result.rgb = std::move(mlx.rgb);
        result.occlusion = std::move(mlx.occlusion);
        result.rgbDimension = mlx.rgb_dimension;
        FillFromDescriptor(result, descriptor);
        t.conversionMs = MillisecondsSince(conversionStart);
        t.totalMs = MillisecondsSince(start);
        return Status::Success();
    }

    if (descriptor.tier == 1 || descriptor.tier == 2) {
        const uint32_t mt = descriptor.tier;
        const size_t index = MovingIndex(mt);
        const LivePortraitDecodeTier movingTier = static_cast<LivePortraitDecodeTier>(mt);

        // A failure other than cancellation or GPU memory exhaustion falls back to the Full decoder.
        auto movingFailure = [&](const Status& failure) -> Status {
            {
                // The flag follows the latest failure: running out of GPU memory sets it, and
                // another kind of failure clears it. Both fields change under one lock, so readers
                // see a matching pair.
                std::lock_guard<std::mutex> lock(impl.stateMutex);
                impl.onnxMovingError[index] = failure.message;
                impl.movingOutOfMemory[index] = failure.code == StatusCode::GpuOutOfMemory;
            }
            // Returned to the caller instead of falling back, so no further decoder is loaded on
            // an exhausted GPU.
            if (failure.code == StatusCode::GpuOutOfMemory) {
                result.movingDecoderOutOfMemory = true;
                return failure;
            }
            return fullPath();
        };

        Status loaded = impl.EnsureMovingOnnxLoaded(movingTier, cancel);
        if (loaded.code == StatusCode::Cancelled) return loaded;
        std::shared_ptr<FusedDecoderRuntime> runtime;
        std::shared_ptr<NativeDescriptorHealth> health;
        NativeDescriptorAttempt attempt;
        attempt.allowed = true;
        {
            std::lock_guard<std::mutex> lock(impl.stateMutex);
            runtime = impl.fusedDecoders[index];
            health = impl.onnxMovingHealth[index];
            // An attempt is opened if there is something to record, either a failed load or a
            // decoder about to run. A successful load without a runtime opens none.
            if ((!loaded.ok() || runtime) && health) {
                attempt = health->BeginAttempt(impl.Now());
                if (!attempt.allowed) runtime.reset();
            }
        }
        if (!loaded.ok() && health) health->RecordFailure(attempt, loaded.code, loaded.message, impl.Now());
        // Reached when health refused the attempt or no decoder is held. If the last failure was
        // memory exhaustion, the backoff is reported; otherwise the Full decoder serves the
        // request.
        if (loaded.ok() && !runtime) {
            bool outOfMemory = false;
            {
                std::lock_guard<std::mutex> lock(impl.stateMutex);
                outOfMemory = impl.movingOutOfMemory[index];
            }
            if (outOfMemory) {
                result.fullLoadBackoff = true;
                result.movingDecoderOutOfMemory = true;
                return Status(StatusCode::GpuOutOfMemory, kMovingOutOfMemory, FailureClass::GpuOutOfMemory);
            }
            return fullPath();
        }
        if (!runtime) return movingFailure(loaded);

        // An injected fault takes the place of the real decode, and its status goes through the
        // same health and fallback handling below.
        Status decoded = InjectedDecoderFault(movingTier);
        FusedDecoderResult fused;
        FusedDecoderTimings fusedTimings;
        if (decoded.ok()) decoded = runtime->Decode(source, driving, fused, cancel, &fusedTimings);
        if (decoded.ok()) {
            if (health) health->RecordSuccess(attempt);
            {
                std::lock_guard<std::mutex> lock(impl.stateMutex);
                // A successful decode lifts the memory flag, so a later fallback may load the Full
                // decoder again.
                impl.movingOutOfMemory[index] = false;
            }
            result.rgb = std::move(fused.rgb);
            result.occlusion = std::move(fused.occlusion);
            result.rgbDimension = static_cast<uint32_t>(fused.dimension);
            FillFromDescriptor(result, descriptor);
            t.decoderStageMs = fusedTimings.totalMs;
            t.decoderRunMs = fusedTimings.runMs;
            t.outputCheckMs = fusedTimings.validationMs;
            t.conversionMs = fusedTimings.conversionMs;
            t.totalMs = MillisecondsSince(start);
            return Status::Success();
        }
        if (decoded.code == StatusCode::Cancelled) {
            if (health) {
                // If the outputs had already been checked when the cancel arrived, the decoder has
                // proved that it works and the attempt counts as a success. Before that point the
                // attempt is abandoned.
                if (fusedTimings.outputsValidated) {
                    health->RecordSuccess(attempt);
                } else {
                    health->AbandonAttempt(attempt, impl.Now());
                }
            }
            return decoded;
        }
        if (health) health->RecordFailure(attempt, decoded.code, decoded.message, impl.Now());
        return movingFailure(decoded);
    }

    // Serves descriptors that name neither MLX nor one of the moving tiers.
    return fullPath();
}

Status LivePortraitRuntime::ApplyControlsAndDecode(const PreparedSource& source, const VelmoraParameters& controls,
                                                   std::vector<float>& rgb, const CancelCallback& cancel) const {
    LivePortraitDecodeResult result;
    Status decoded = ApplyControlsAndDecodeDetailed(source, controls, result, cancel);
    if (!decoded.ok()) {
        // Swapping with an empty vector also releases the capacity, so a failed call leaves
        // neither an old image nor its memory in `rgb`.
        std::vector<float>().swap(rgb);
        return decoded;
    }
    // This overload returns no dimension, so any size but 512 is refused rather than passed on for
    // the caller to misread.
    if (result.rgbDimension != 512) {
        std::vector<float>().swap(rgb);
        return Status(StatusCode::ModelUnavailable, "Final decoder did not return RGB 512");
    }
    rgb = std::move(result.rgb);
    return Status::Success();
}

// Sends a black crop with default controls through the same public steps as a real edit, so the
// graphs are loaded and run once beforehand. The first failing step ends the warm-up with its
// status.
Status LivePortraitRuntime::WarmUp(LivePortraitWarmUpTimings* timings, const CancelCallback& cancel) const {
    LivePortraitWarmUpTimings local;
    LivePortraitWarmUpTimings& t = timings != nullptr ? *timings : local;
    t = LivePortraitWarmUpTimings{};
    const SteadyClock::time_point start = SteadyClock::now();

    std::vector<float> black;
    black.assign(kCropValueCount, 0.0f);
    PreparedSource source;
    Status prepared = PrepareSource(black.data(), source, cancel, &t.prepare);
    if (!prepared.ok()) return prepared;
    const auto cancelled = [] { return Status(StatusCode::Cancelled, "Runtime warm-up cancelled"); };
    if (CancelRequested(cancel)) return cancelled();

    const VelmoraParameters neutral;
    const LivePortraitDecoderDescriptor full = PreferredDecoder(LivePortraitDecodeTier::Full);
    const LivePortraitDecoderDescriptor preview = PreferredDecoder(LivePortraitDecodeTier::Preview);
    const LivePortraitDecoderDescriptor economy = PreferredDecoder(LivePortraitDecodeTier::Economy);
    // True only if Preview has a 256 decoder of its own. When the preferred descriptor shares the
    // Full graph, a separate preview run would repeat the same work.
    const bool movingPreview =
        preview.tier == 1 && preview.outputDimension == 256 && preview.graphIdentity != full.graphIdentity;
    // With a moving preview and a Full descriptor of kind 0, the Full decode is left out here and
    // its graphs are loaded when first needed. A Full descriptor of kind 1 is still warmed.
    const bool skipFull = movingPreview && full.kind == 0;

    LivePortraitDecodeResult result;
    if (!skipFull) {
        Status decoded = ApplyControlsAndDecodeDetailed(source, neutral, result, cancel, &t.decode, nullptr,
                                                        LivePortraitDecodeTier::Full);
        if (!decoded.ok()) return decoded;
    }
    if (CancelRequested(cancel)) return cancelled();
    // Economy is warmed only when Preview has no moving decoder, so at most one moving tier is
    // run. Its time shows up in totalMs alone.
    if (economy.tier == 2 && economy.outputDimension == 256 && economy.graphIdentity != full.graphIdentity &&
        !movingPreview) {
        Status decoded = ApplyControlsAndDecodeDetailed(source, neutral, result, cancel, nullptr, nullptr,
                                                        LivePortraitDecodeTier::Economy);
        if (!decoded.ok()) return decoded;
    }
    if (CancelRequested(cancel)) return cancelled();
    if (movingPreview) {
        // t.decode holds the Full run if there was one, and the preview run otherwise, so the
        // preview never overwrites Full timings.
        Status decoded = ApplyControlsAndDecodeDetailed(source, neutral, result, cancel, skipFull ? &t.decode : nullptr,
                                                        nullptr, LivePortraitDecodeTier::Preview);
        if (!decoded.ok()) return decoded;
    }
    t.totalMs = MillisecondsSince(start);
    return Status::Success();
}

}  // namespace velmora::inference
