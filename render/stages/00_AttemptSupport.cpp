// What every stage of the attempt shares and none of them runs: the log line and its number
// formats, the cancellation predicates, the decoder tiers' descriptor shapes, the runtime lease,
// the temporal-control sample, and the decisions after a load or inference failure. A stage file
// may call into this one; this file calls no stage.

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>

#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewPolicy.h"
#include "inference/DecodedResultCache.h"
#include "inference/ExactContentFingerprint.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "runtime/CudaCapacity.h"
#include "runtime/CudaPoison.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeReset.h"

namespace velmora::native {

std::atomic<bool> g_final_face_decoded{false};

namespace {

// The settings whose change makes a queued attempt's temporal work worthless, in comparison order;
// the integer ones compare truncated.
struct TemporalControl {
    const char* name;
    // Chooses the reader in TemporalControlSample: SettingInteger when true, settings.Number when
    // false.
    bool integer;
};
constexpr TemporalControl kTemporalControls[] = {
    {"uhd_mouth_pixels", true},
    {"uhd_eye_pixels", true},
    {"automatic_mouth_source", true},
    {"frame_edge_fill", true},
    {"plate_grain_mix", false},
    {"automatic_placement_softness", false},
    {"temporal_stabilize", true},
    {"mouth_motion_smoothing", false},
    {"eye_motion_smoothing", false},
    {"motion_blur", true},
    {"motion_blur_shutter_angle", false},
    {"keyframe_stabilizer", false},
    {"keyframe_interval", true},
    {"keyframe_offset", true},
    {"keyframe_small_faces", true},
    {"keyframe_placement", true},
    {"keyframe_region", true},
    {"keyframe_region_expand", false},
    {"keyframe_region_softness", false},
};

}  // namespace

// ---- Log lines ------------------------------------------------------------------------------------

void ProductionRenderer::Attempt::Log(const std::string& line) const { WriteDiagnosticLogLine(line); }

// Gives six decimals independent of the locale, so 0.5 becomes "0.500000". A value too long for
// the 64 characters, such as 1e60 with its 61 digits before the point, yields "0.000000" instead.
std::string Fixed6(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return "0.000000";
    return std::string(buffer, result.ptr);
}

const char* Bool(bool value) noexcept { return value ? "true" : "false"; }

// True for sequential renders and for any cadence mode other than Settle. Such an attempt goes on
// after a newer edit: AttemptCancelled and EditedDecodeSuperseded both ignore the edit generation
// for it.
bool ProductionRenderer::Attempt::CommitsRegardless() const noexcept {
    return args.sequential || args.cadenceMode != InteractiveCadenceMode::Settle;
}

// ---- Predicates -----------------------------------------------------------------------------------

bool ProductionRenderer::Attempt::AttemptCancelled() const {
    if (exchange.Cancelled()) return true;
    if (!renderer.editTracker.IsCurrentGeneration(admittedGeneration) && !CommitsRegardless()) return true;
    // The two cache checks apply even to attempts that commit regardless of edits. Once either
    // cache has left the generation recorded in the attempt, the attempt counts as cancelled.
    if (renderer.analysisCache->Epoch() != runtimeCacheGeneration) return true;
    return renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration;
}

bool ProductionRenderer::Attempt::StageStopRequested(const char* stage) {
    if (!AttemptCancelled()) return false;
    // Only the first stage that notices the stop is recorded and logged. If "decode" sees it and
    // "compose" asks later, both get true, but stopStage remains "decode".
    if (stopStage.empty()) {
        stopStage = stage;
        Log("render stage_cancelled stage=" + stopStage);
    }
    return true;
}

// Narrower than AttemptCancelled: it looks at the edit generation alone, through the lock-free
// query, and neither at the exchange nor at the caches. With retained set the answer is false
// whatever the edits.
bool ProductionRenderer::Attempt::EditedDecodeSuperseded() const {
    if (retained) return false;
    return !renderer.editTracker.IsCurrentGenerationLockFree(admittedGeneration) && !CommitsRegardless();
}

// ---- Descriptor shapes --------------------------------------------------------------------------

bool IsEconomyShape(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    return d.tier == 2 && d.nativeDimension == 128 && d.outputDimension == 256;
}

bool IsPreviewShape(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    return d.tier == 1 && d.nativeDimension == 256 && d.outputDimension == 256;
}

// Goes by the tier number alone, unlike the shape tests above, which also require the exact
// dimensions.
bool IsReducedTier(const inference::LivePortraitDecoderDescriptor& d) noexcept { return d.tier == 1 || d.tier == 2; }

// A descriptor that fits neither reduced shape exactly counts as Full, so tier 1 with a native
// dimension of 512 is Full here although IsReducedTier accepts it. TierLabelOf follows the same
// mapping and has to change together with this one.
inference::PreviewTier PreviewTierOf(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    if (IsEconomyShape(d)) return inference::PreviewTier::Economy;
    if (IsPreviewShape(d)) return inference::PreviewTier::Preview;
    return inference::PreviewTier::Full;
}

RenderPreviewTierLabel TierLabelOf(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    if (IsEconomyShape(d)) return RenderPreviewTierLabel::Economy;
    if (IsPreviewShape(d)) return RenderPreviewTierLabel::Preview;
    return RenderPreviewTierLabel::Full;
}

bool IsApprovedMovingDescriptor(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    // An identity of 0 is rejected before shape or precision is considered.
    if (d.graphIdentity == 0 || d.runtimeSetIdentity == 0) return false;
    const bool economy = IsEconomyShape(d);
    const bool preview = IsPreviewShape(d);
    const bool full = d.tier == 0 && d.nativeDimension == 512 && d.outputDimension == 512;
    if (!economy && !preview && !full) return false;
    constexpr uint32_t kOnnx = 0;
    constexpr uint32_t kMlx = 1;
    constexpr uint32_t kFp32 = 0;
    constexpr uint32_t kFp16 = 1;
    constexpr uint32_t kMixed = 2;
    // The preprocessing ABI decides which kind, precision and shape belong together. ABI 1 takes
    // any of the three shapes and either kind; the others are tied to one reduced shape, so a full
    // 512 decoder passes only with ABI 1. For example, ABI 3 with kind 1, precision 2 and 128 to
    // 256 at tier 2 is approved, while the same values with the preview shape are not.
    switch (d.preprocessingAbi) {
        case 1: return d.precision == kFp32 || d.precision == kFp16;
        case 2:
        case 6:
        case 9: return d.kind == kMlx && d.precision == kMixed && preview;
        case 3: return d.kind == kMlx && d.precision == kMixed && economy;
        case 4:
        case 8: return d.kind == kOnnx && d.precision == kFp32 && preview;
        case 5: return d.kind == kOnnx && d.precision == kFp32 && economy;
        default: return false;
    }
}

// ---- Runtime lease and control checks -----------------------------------------------------------

RuntimeLease ProductionRenderer::Attempt::AcquireAttemptRuntimeLease() {
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    RuntimeLease lease = exchange.AcquireRuntimeLock(runtimeState->semaphore, runtimeState->mutex);
    // An empty lease becomes an exception, so a caller that gets a lease back holds a valid one.
    // The queue time is recorded only after this check, and a cancelled wait adds nothing to it.
    if (!lease) throw RenderAcquisitionError("Render cancelled while awaiting model admission.");
    telemetry.AddStageMilliseconds(RenderHotPathStage::RuntimeQueue, MillisecondsSince(start));
    return lease;
}

// The values stand in table order without their names, so two samples are comparable only position
// by position. Reordering the table is harmless as long as both samples come from the same table.
std::vector<double> TemporalControlSample(const RenderSettings& settings) {
    std::vector<double> sample;
    sample.reserve(std::size(kTemporalControls));
    for (const TemporalControl& control : kTemporalControls) {
        sample.push_back(control.integer ? static_cast<double>(SettingInteger(settings, control.name))
                                         : settings.Number(control.name));
    }
    return sample;
}

bool ProductionRenderer::Attempt::SampledTemporalControlsUnchanged() {
    // Reads the settings again rather than using the attempt's copy, since the question is whether
    // the user has changed them in the meantime.
    const RenderSettings again = SettingsForRender(exchange, args, false);
    const std::vector<double> sample = TemporalControlSample(again);
    if (sample != temporalSample) return false;
    // Manual keyframes matter only with placement 1 and a stabilizer above 0; otherwise a change
    // to them is ignored. Testing the new settings is enough, because both controls are in the
    // sample that has just compared equal.
    const bool manual = SettingInteger(again, "keyframe_placement") == 1 && again.Number("keyframe_stabilizer") > 0.0;
    if (manual && again.manualKeyframes != manualKeyframes) return false;
    return true;
}

// ---- Failure decisions --------------------------------------------------------------------------

bool ProductionRenderer::Attempt::DecideCpuFallbackAfterLoadFailure(StatusCode code, bool cudaRequested) {
    // Without poisoned CUDA the policy function decides alone. With it, the status code no longer
    // matters: the poisoned states are quarantined, and the CPU is allowed only if the policy
    // permits it or the backend request was Auto. This method only decides; switching the backend
    // is left to the fallback methods below.
    if (!cudaRequested || !inference::CudaPoisoned()) {
        return ShouldFallbackToCpu(cudaFailurePolicy, code, cudaRequested, attemptIndex);
    }
    static_cast<void>(runtime::QuarantinePoisonedStates());  // the count only matters to the runtime's own lines
    if (cudaFailurePolicy != CudaFailurePolicy::FallBackToCpu &&
        requestedConfiguration.backend != inference::InferenceBackendRequest::Auto) {
        throw RenderStatusError(Status::Error(StatusCode::OptionalUnavailable, inference::CudaPoisonedMessage()));
    }
    // The poisoned path grants one fallback per attempt object, so repeated failures cannot keep
    // extending the bound.
    if (cudaFallbackUsed) return false;
    cudaFallbackUsed = true;
    // Makes room for the retry without lowering a larger bound: index 1 with bound 2 gives 3,
    // while index 0 with bound 3 stays at 3.
    attemptBound = std::max(attemptBound, attemptIndex + 2);
    return true;
}

// Changes this attempt's own fields only. Unlike LatchHardwareFallback it neither latches the
// renderer nor warns the host, so the choice does not carry over through either.
void ProductionRenderer::Attempt::FallBackForThisRenderOnly(const std::string& reason) {
    fallbackReason = reason;
    requestedConfiguration.backend = inference::InferenceBackendRequest::Cpu;
    Log("backend fallback for this render only reason=" + reason);
}

void ProductionRenderer::Attempt::LatchHardwareFallback(const std::string& message) {
    const bool poisoned = inference::CudaPoisoned();
    // The poison message wins over the caller's, as the load error may be only a consequence of
    // the poisoned state.
    const std::string reason = poisoned ? inference::CudaPoisonedMessage() : message;
    bool current = false;
    {
        // The generation check and the latch share one hold of stateMutex, so no other holder of
        // it can come between them. The scope ends before the logging and the host warning, which
        // run without the mutex.
        std::lock_guard<std::mutex> state(renderer.stateMutex);
        current = renderer.editTracker.IsCurrentGeneration(admittedGeneration);
        if (current) renderer.hardwareFallback.Latch(reason);
    }
    // An obsolete attempt still moves to the CPU itself; only the renderer-wide latch and the
    // warning are left out for it.
    fallbackReason = reason;
    requestedConfiguration.backend = inference::InferenceBackendRequest::Cpu;
    if (!current) {
        Log("backend fallback not latched for obsolete request");
        return;
    }
    Log("backend fallback latched reason=" + reason);
    SetPersistentBackendWarningBestEffort(
        exchange, poisoned ? reason
                           : "Velmora is using CPU because CUDA failed: " + reason +
                                 ". Change CUDA Failure Policy to Fail Render to disable fallback.");
}

// Takes state.mutex itself, so a caller must not already hold it. An empty text means there is no
// fallback to report.
std::string RuntimeFallbackNote(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Auto may settle on the CPU when no accelerator is available; only a provider the user asked
    // for that fell back counts as a fallback.
    if (state.selection.request == inference::InferenceBackendRequest::Auto) return std::string();
    return state.selection.fallback_reason;
}

std::string PartialCpuPlacementMessage(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Empty unless a loaded CUDA runtime has decoders partly on the CPU. The generic text further
    // down serves only when the selection yields no placement message of its own.
    if (!state.loaded || state.selection.backend != inference::ResolvedInferenceBackend::Cuda ||
        !state.runtime.DecodersPartlyOnCpu()) {
        return std::string();
    }
    std::string text = inference::CudaPlacementMessage(state.selection);
    if (text.empty()) {
        text =
            "Velmora is using CPU for the full-quality decoder because the GPU ran out of memory. For full speed, "
            "close other applications that use the GPU, then restart the host or change Inference Backend.";
    }
    return text;
}

// Rebuilds the descriptor from a finished decode, with rgbDimension as the output dimension, so
// that results can go through the same shape tests and key stamping as decoders.
inference::LivePortraitDecoderDescriptor DescriptorOf(const inference::LivePortraitDecodeResult& result) {
    inference::LivePortraitDecoderDescriptor d;
    d.tier = result.tier;
    d.kind = result.kind;
    d.nativeDimension = result.nativeDimension;
    d.outputDimension = result.rgbDimension;
    d.graphIdentity = result.graphIdentity;
    d.runtimeSetIdentity = result.runtimeSetIdentity;
    d.precision = result.precision;
    d.preprocessingAbi = result.preprocessingAbi;
    return d;
}

// The fingerprint of a prepared source and the decoded-result key of the render frame's own decodes:
// the decode stages and every stage that looks a decode up (neighbours, replay, keyframes) share them.
namespace {

uint64_t FloatBits(float value) { return static_cast<uint64_t>(std::bit_cast<uint32_t>(value)); }

}  // namespace

// Field numbers, their order and the version text are all part of the hash input. Changing any of
// them makes new fingerprints disagree with ones computed before.
uint64_t PreparedSourceFingerprint(uint64_t content, float firstEye, float secondEye, float mouth) {
    inference::ExactContentFingerprint64 fingerprint;
    fingerprint.AddField(1, std::string_view("velmora-prepared-source-identity-v2"));
    fingerprint.AddUnsignedField(2, content);
    fingerprint.AddUnsignedField(3, FloatBits(firstEye));
    fingerprint.AddUnsignedField(4, FloatBits(secondEye));
    fingerprint.AddUnsignedField(5, FloatBits(mouth));
    const uint64_t value = fingerprint.Finish();
    // 0 is kept for "no prepared source", which is what MakeRenderDecodedResultKey writes without
    // a value, so a hash that happens to be 0 becomes 1.
    return value == 0 ? 1 : value;
}

inference::DecodedResultCacheKey ProductionRenderer::Attempt::MakeRenderDecodedResultKey(
    const inference::LivePortraitDecoderDescriptor& d) const {
    // Works on a copy, so the attempt's decodedSource keeps its own fingerprint field.
    inference::DecodedResultSourceIdentity source = decodedSource;
    source.preparedSourceFingerprint = value ? value->preparedSourceFingerprint : 0;
    inference::DecodedResultCacheKey key;
    const Status made = inference::MakeDecodedResultCacheKey(source, params, key);
    if (!made.ok()) throw RenderStatusError(made);
    // Stamped last, so the descriptor's values win over whatever the key builder put in these
    // fields.
    StampDecoderDescriptor(key, d);
    return key;
}

// Writes the same eight properties DescriptorOf reads, so a key can be stamped from a decoder or
// from a finished result alike. A property added to one has to be added to the other.
void StampDecoderDescriptor(inference::DecodedResultCacheKey& key, const inference::LivePortraitDecoderDescriptor& d) {
    key.publicDimension = static_cast<int32_t>(d.outputDimension);
    key.nativeDimension = static_cast<int32_t>(d.nativeDimension);
    key.tier = static_cast<int32_t>(d.tier);
    key.runtimeFamily = static_cast<int32_t>(d.kind);
    key.graphIdentity = d.graphIdentity;
    key.runtimeSetIdentity = d.runtimeSetIdentity;
    key.precision = static_cast<int32_t>(d.precision);
    key.abi = static_cast<int32_t>(d.preprocessingAbi);
}

}  // namespace velmora::native
