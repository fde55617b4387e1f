// The preview-profile identity of a decoder on this machine, the adaptive sample of one edited
// decode, and the adaptive part of the attempt's last stage: the sample goes into the profile
// database and, for the route the instance last admitted, into its visible-preview table.

#include <cmath>
#include <sstream>

#include "core/BuildIdentity.h"
#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewRepository.h"
#include "install/MachineIdentity.h"
#include "install/Sha256.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// Kind 1 gives "mlx" and any other kind "onnxruntime". The word goes into the provider, runtime
// and decoder fields of the profile identity, so changing it changes the identity that samples are
// recorded under.
const char* EngineWord(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    return d.kind == 1 ? "mlx" : "onnxruntime";
}

// A precision above 2 becomes "unknown", so decoders with different unlisted values share that
// label and are told apart by the other identity fields alone.
const char* PrecisionName(uint32_t precision) noexcept {
    switch (precision) {
        case 0: return "fp32";
        case 1: return "fp16";
        case 2: return "w-fp16-g-bf16";
        default: return "unknown";
    }
}

}  // namespace

// Turns free text into an identity label without control bytes, path separators or two dots in a
// row. "a/../b" first becomes "a-..-b" and then "a----b". The cast to unsigned char matters where
// char is signed: a UTF-8 byte above 0x7F would otherwise be negative, test below 0x20 and be
// replaced.
std::string SafeProfileLabel(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') c = '-';
    }
    // Pairs are consumed from the left, so "..." becomes "--." and "...." becomes "----".
    for (size_t at = text.find(".."); at != std::string::npos; at = text.find("..")) text.replace(at, 2, "--");
    if (text.empty()) return "unknown";
    return text;
}

// Rounds a memory size up to a named class, so that small differences in the reported size do not
// split profiles. The bounds are inclusive and must stay in rising order because the first match
// wins: exactly 16 GiB gives "up-to-16-gib", one byte more gives "up-to-24-gib".
std::string MemoryClass(uint64_t bytes) {
    constexpr uint64_t kGiB = 1073741824ull;
    // Zero means the size could not be read; without this test it would land in the 4 GiB class.
    if (bytes == 0) return "unknown";
    for (const uint64_t bound : {4ull, 6ull, 8ull, 12ull, 16ull, 24ull, 32ull, 64ull}) {
        if (bytes <= bound * kGiB) return "up-to-" + std::to_string(bound) + "-gib";
    }
    return "over-64-gib";
}

// Lower-case hex without prefix or padding: 255 gives "ff" and 0 gives "0".
std::string HexIdentity(uint64_t identity) {
    std::ostringstream text;
    text << std::hex << identity;
    return text.str();
}

// The share of physical memory that is available, from 0 to 1: 4 GiB of 16 GiB gives 0.25. A
// result of -1 means unknown, returned when the total is zero or the two readings contradict each
// other, which also keeps the division away from zero.
double AdaptiveHeadroom(uint64_t physical, uint64_t available) noexcept {
    if (physical == 0 || available > physical) return -1.0;
    return std::min(1.0, static_cast<double>(available) / static_cast<double>(physical));
}

// Gathers what can change a decoder's speed into one identity: build, machine, operating context,
// provider, runtime, model and graph. MakePendingAdaptiveSample and RecordPendingAdaptiveSample
// use it as the key for the cold check, the record and the statistics, so a field that varies from
// render to render would scatter the samples.
inference::PreviewProfileIdentity MakePreviewProfileIdentity(const runtime::NativeState& state,
                                                             const inference::LivePortraitDecoderDescriptor& d,
                                                             const inference::MlxOperatingContextSnapshot& context) {
    // The selection and the manifest fingerprint change only while a load publishes into an
    // unloaded state; callers hold the lease or read a loaded state.
    const inference::ProviderSelection& selection = state.selection;
    const std::string engine = EngineWord(d);
    inference::PreviewProfileIdentity identity;
    identity.policy_version = "adaptive-v1";
    identity.plugin_build_identity = build::kBuildIdentity;
    identity.platform = build::kPlatform;
    identity.cpu_identity = SafeProfileLabel(HardwarePerformanceIdentity());
    identity.system_memory_class = MemoryClass(PhysicalMemoryBytes());
    // An incomplete snapshot is not trusted even when it carries an identity; it shares
    // "operating-unknown" with a zero identity.
    identity.operating_context_identity = context.complete && context.identity != 0
                                              ? "operating-" + HexIdentity(context.identity)
                                              : std::string("operating-unknown");
    identity.provider = SafeProfileLabel(selection.provider_name + "-" + engine);
    identity.provider_artifact_sha256 = selection.artifact_sha256;
    identity.provider_configuration_sha256 =
        inference::Sha256Hex(inference::ProviderPerformanceConfigurationIdentity(state.configuration, selection));
    // A negative device index is stored as 0, so -1 and 0 give the same device_id.
    identity.device_id = std::max(selection.device, 0);
    // A selection that names no hardware is identified by the machine itself, the same text as
    // cpu_identity.
    identity.device_identity = SafeProfileLabel(!selection.hardware_identity.empty() ? selection.hardware_identity
                                                                                     : HardwarePerformanceIdentity());
    // A positive CUDA driver version takes precedence; without one the platform's runtime identity
    // stands in for the driver.
    identity.driver_identity = selection.cuda_driver_version > 0
                                   ? "cuda-driver-" + std::to_string(selection.cuda_driver_version)
                                   : SafeProfileLabel(PlatformRuntimeIdentity());
    // A provider that reports no device memory is classed by the system's physical memory.
    identity.device_memory_class =
        MemoryClass(selection.device_memory_bytes != 0 ? selection.device_memory_bytes : PhysicalMemoryBytes());
    identity.runtime_identity = engine + "-set-" + HexIdentity(d.runtimeSetIdentity);
    identity.model_identity = "model-set-" + HexIdentity(state.manifestFingerprint);
    identity.decoder_descriptor = engine + "-native" + std::to_string(d.nativeDimension) + "-public" +
                                  std::to_string(d.outputDimension) + "-graph-" + HexIdentity(d.graphIdentity);
    identity.precision = PrecisionName(d.precision);
    const std::string native = std::to_string(d.nativeDimension);
    const std::string output = std::to_string(d.outputDimension);
    identity.input_dimensions = native + "x" + native + "->" + output + "x" + output;
    identity.preprocessing_identity = "abi-" + std::to_string(d.preprocessingAbi);
    identity.tier = PreviewTierOf(d);
    return identity;
}

// Returns null when the repository cannot be obtained, and callers must then skip profiling. The
// failure stays here because profiles are optional to a render.
inference::AdaptivePreviewRepository* AdaptiveRepository() noexcept {
    try {
        return &inference::GlobalAdaptivePreviewRepository();
    } catch (const std::exception& error) {
        // Building the log text can itself throw, for example when memory is short. Without this
        // inner guard the exception would leave a noexcept function and end the process.
        try {
            WriteDiagnosticLogLine(std::string("adaptive profile load fallback reason=") + error.what());
        } catch (...) {
            // the line is lost; the render goes on without profiles
        }
    } catch (...) {
    }
    return nullptr;
}

bool ProviderFellBack(const std::string& fallbackReason, runtime::NativeState& state) {
    return !fallbackReason.empty() || !RuntimeFallbackNote(state).empty();
}

// ---- The sample of one edited decode --------------------------------------------------------------

void ProductionRenderer::Attempt::MakePendingAdaptiveSample(const inference::LivePortraitDecoderDescriptor& used,
                                                            const inference::LivePortraitDecodeTimings& timings) {
    // What counts as neural time depends on the engine: kind 1 reports one native decode time,
    // while the others add the decoder and generator runs, so 30 ms and 12 ms make 42 ms.
    double latency = used.kind == 1 ? timings.nativeDecodeMs : timings.decoderRunMs + timings.generatorRunMs;
    // A zero latency measured nothing; it makes no sample.
    if (!std::isfinite(latency) || latency <= 0.0) return;
    // Filled as a local and moved into pendingSample at the very end, so an early return leaves
    // the attempt's pending sample as it was.
    PendingAdaptiveSample sample;
    sample.identity = MakePreviewProfileIdentity(*runtimeState, used, operatingContext);
    const double headroom = AdaptiveHeadroom(PhysicalMemoryBytes(), AvailableMemoryBytes());
    inference::AdaptivePreviewRepository* repository = AdaptiveRepository();
    if (repository == nullptr) return;
    // This call marks the dispatch as well as asking about it, so it belongs once per sample,
    // after the null check. Its answer feeds the telemetry workload and both halves of the sample,
    // which therefore agree on cold or warm.
    const bool cold = repository->MarkDispatchAndCheckCold(sample.identity);
    // The workload is read, changed and written back so that its other fields survive.
    RenderHotPathWorkload workload = telemetry.workload();
    workload.cold = cold ? RenderColdState::Cold : RenderColdState::Warm;
    telemetry.SetWorkload(workload);

    sample.passive.neural_latency_ms = latency;
    sample.passive.headroom = headroom;
    sample.passive.completed = true;
    sample.passive.cold_start = cold;

    sample.visible.workload = visibleWorkload;
    sample.visible.tier = sample.identity.tier;
    // The two visible times are placeholders here, with -1 for unknown;
    // RecordPendingAdaptiveSample fills them in once the commit time is known.
    sample.visible.admitted_to_visible_ms = 0.0;
    sample.visible.change_to_visible_ms = -1.0;
    sample.visible.neural_ms = latency;
    sample.visible.completion_a = true;
    sample.visible.completion_b = rapidSuppressed;
    sample.visible.generation_current = true;
    // Warm needs both a cached value and a host conversion whose temporal count is zero; the null
    // tests must come first.
    sample.visible.warm_path =
        cachedValue != nullptr && hostConversion != nullptr && hostConversion->temporalCount == 0;
    sample.visible.cold_start = cold;
    sample.routeIdentity = routeIdentity;
    // A decode caused by moving along the timeline is marked superseded from the start, and the
    // last stage does not clear that mark.
    if (cadence.cadence == InteractiveChangeCadence::TimelineTimeChange) sample.passive.superseded = true;
    pendingSample = std::move(sample);
}

// ---- The adaptive part of the last stage -----------------------------------------------------------

void ProductionRenderer::Attempt::RecordPendingAdaptiveSample() {
    if (!pendingSample) return;
    PendingAdaptiveSample& sample = *pendingSample;
    // The sample is current if no timeline move caused it, its generation is still the tracker's,
    // the analysis cache epoch has not moved on, and the attempt is not cancelled. The cache mutex
    // is taken only when the first two hold.
    bool current = cadence.cadence != InteractiveChangeCadence::TimelineTimeChange &&
                   renderer.editTracker.IsCurrentGeneration(admittedGeneration);
    if (current) {
        std::lock_guard<std::mutex> lock(renderer.analysisCache->Mutex());
        current = renderer.analysisCache->EpochLocked() == cacheKey.epoch;
    }
    // Read once, so that the currency flag and exclusion_b rest on the same answer even if
    // cancellation arrives in between.
    const bool cancelled = exchange.Cancelled();
    current = current && !cancelled;
    if (!current) sample.passive.superseded = true;
    sample.visible.generation_current = current;
    // A default time point means the moment was never noted. A missing change time falls back to
    // the attempt's start, and a missing commit falls back to the change time, which gives 0 ms. A
    // change at 100 ms with a commit at 140 ms gives 40 ms.
    const TelemetryTimePoint changed = changeTime != TelemetryTimePoint{} ? changeTime : attemptStart;
    const TelemetryTimePoint visible = visibleCommitTime != TelemetryTimePoint{} ? visibleCommitTime : changed;
    sample.visible.admitted_to_visible_ms =
        std::max(0.0, std::chrono::duration<double, std::milli>(visible - changed).count());
    // A stage time that is negative or not finite is stored as -1, so it cannot pass for a real
    // duration.
    const double changeToVisible = telemetry.StageMilliseconds(RenderHotPathStage::CompatibleChangeToVisible);
    sample.visible.change_to_visible_ms =
        std::isfinite(changeToVisible) && changeToVisible >= 0.0 ? changeToVisible : -1.0;
    sample.visible.exclusion_b = cancelled;
    const bool providerFallback = ProviderFellBack(fallbackReason, *runtimeState);
    sample.visible.pressure_or_fallback =
        sample.passive.pressure != inference::RuntimePressureSignal::None || providerFallback;

    inference::AdaptivePreviewRepository* found = AdaptiveRepository();
    if (found == nullptr) return;
    inference::AdaptivePreviewRepository& repository = *found;
    Status recorded;
    // The statistics are read after the record, so they can include this sample. A rejected record
    // is logged and does not stop the visible part below.
    const inference::PassivePreviewDisposition passive = repository.Record(sample.identity, sample.passive, &recorded);
    const inference::PreviewSampleStatistics statistics = repository.Statistics(sample.identity);
    if (!recorded.ok()) Log("adaptive profile record rejected reason=" + recorded.message);

    inference::VisiblePreviewDisposition visibleClass;
    inference::VisiblePreviewStatistics visibleStatistics;
    {
        // One lock covers the route comparison, the insertion and the statistics, so that all
        // three see the same table under this mutex.
        std::lock_guard<std::mutex> lock(renderer.adaptivePreviewMutex);
        // An empty route never matches, even when the renderer's own identity is still empty, so a
        // sample without a route cannot enter the table.
        if (!sample.routeIdentity.empty() && sample.routeIdentity == renderer.visibleProfileIdentity) {
            visibleClass = inference::AddVisiblePreviewSample(renderer.visibleProfiles, sample.visible);
            const inference::VisiblePreviewProfile* profile =
                inference::FindVisiblePreviewProfile(renderer.visibleProfiles, sample.visible.workload);
            // Without a profile for this workload the statistics keep their initial values, and
            // those are what the log line shows.
            if (profile != nullptr) {
                visibleStatistics = inference::ComputeVisiblePreviewStatistics(
                    *profile, sample.visible.tier, statistics.p90_ms, inference::AdaptivePreviewThresholds{});
            }
        } else {
            // The table was reset by a newer admission of another route: classify and drop.
            sample.visible.generation_current = false;
            visibleClass = inference::ClassifyVisiblePreviewSample(sample.visible);
        }
    }
    const inference::VisiblePreviewWorkload& w = sample.visible.workload;
    Log(std::string("adaptive-visible-v1 disposition=") + inference::ToString(visibleClass) +
        " resolution=" + inference::ToString(w.resolution) + " transfer=" + inference::ToString(w.transfer) +
        " temporal=" + inference::ToString(w.temporal) + " tier=" + inference::ToString(sample.visible.tier) +
        " admitted_to_visible_ms=" + Fixed6(sample.visible.admitted_to_visible_ms) + " change_to_visible_ms=" +
        Fixed6(sample.visible.change_to_visible_ms) + " neural_ms=" + Fixed6(sample.visible.neural_ms) +
        " non_neural_p90_ms=" + Fixed6(visibleStatistics.non_neural_p90_ms) +
        " projected_tier_p90_ms=" + Fixed6(visibleStatistics.projected_tier_p90_ms) +
        " observed_tier_p90_ms=" + Fixed6(visibleStatistics.observed_tier_p90_ms) +
        " sample_count=" + std::to_string(visibleStatistics.sample_count) +
        " tier_sample_count=" + std::to_string(visibleStatistics.tier_sample_count));
    Log(inference::FormatAdaptivePreviewDiagnostic(
        sample.identity, statistics, PreviewTierOf(editedDescriptor), PassiveDispositionName(passive), false,
        inference::PreviewTier::Preview, true, false, providerFallback, sample.passive.pressure));
}

// The switch has no default, which lets a compiler warn when a disposition is added without a
// name; a value outside the enumeration gets the last return.
const char* PassiveDispositionName(inference::PassivePreviewDisposition disposition) noexcept {
    switch (disposition) {
        case inference::PassivePreviewDisposition::Accepted: return "sample-accepted";
        case inference::PassivePreviewDisposition::CacheHit: return "sample-cache-hit";
        case inference::PassivePreviewDisposition::ColdStart: return "sample-cold-start";
        case inference::PassivePreviewDisposition::Pressure: return "sample-pressure";
        case inference::PassivePreviewDisposition::Incomplete: return "sample-incomplete";
        case inference::PassivePreviewDisposition::Invalid: return "sample-invalid";
    }
    return "sample-unknown";
}

}  // namespace velmora::native
