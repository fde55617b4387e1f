// The renderer's life: its caches and their budgets, the user-edit diagnostics, the adaptive preview
// restarts, the notifications that invalidate what a parameter change makes stale, the rights
// context and the purge. One host render runs in RenderExecution.cpp; the analysis cache and the
// last visible presentations are in caches/.
#include "render/ProductionRenderer.h"

#include <algorithm>
#include <array>

#include "diagnostics/DiagnosticLog.h"
#include "inference/RuntimeSessionBinding.h"
#include "motion/FlowPairCache.h"
#include "presets/ParameterSchema.h"
#include "install/MachineIdentity.h"
#include "rights/RightsCertification.h"

namespace velmora::native {

// ---- Renderer ---------------------------------------------------------------------------------

// Every runtime state the renderer asks for needs the face runtime's sessions bound below it.
ProductionRenderer::ProductionRenderer() { inference::BindFaceRuntimeSessions(); }

// The body runs before the members are destroyed, so the shared budget registration is dropped
// while the caches still exist.
ProductionRenderer::~ProductionRenderer() {
    UnregisterSharedCacheBudget();
    // The state is shared, and reset() gives up only this renderer's reference. Marking it closed
    // first is what tells another holder that the renderer is gone.
    if (runtimeLoadingUi) {
        try {
            std::lock_guard<std::mutex> lock(runtimeLoadingUi->mutex);
            runtimeLoadingUi->closed = true;
            runtimeLoadingUi->pending = false;
        } catch (...) {
            // a completion that still holds the state finds it open; it only writes a line
        }
        runtimeLoadingUi.reset();
    }
    // A destructor is noexcept by default, so an exception escaping from the diagnostic would end
    // the process.
    try {
        FlushUserEditDiagnostic("teardown");
    } catch (...) {
        // the diagnostic is lost; the caches still go
    }
}

// The constructor builds none of the caches; this factory does it in a second step. The null tests
// in the other methods cover a renderer that has not been through InitializeProcessingCaches.
std::unique_ptr<ProductionRenderer> ProductionRenderer::Create() {
    auto renderer = std::make_unique<ProductionRenderer>();
    renderer->InitializeProcessingCaches(kDefaultDecodedResultBytes);
    return renderer;
}

// A decodedResultBytes of 0 turns off the keeping of decoded results and references: the caches
// are still created, but with a budget of 0, so that SetDecodedResultBudget can raise it later.
void ProductionRenderer::InitializeProcessingCaches(uint64_t decodedResultBytes) {
    decodedResults = std::make_unique<inference::DecodedResultCache>(decodedResultBytes);
    decodedResultBudget = decodedResultBytes;
    runtimeLoadingUi = std::make_shared<RuntimeLoadingUiState>();
    warpedMasks = std::make_unique<WarpedMaskCache>(kWarpedMaskBudgetBytes);
    uhdAnatomicalSupport = std::make_unique<UhdAnatomicalSupportCache>();

    const uint64_t physical = PhysicalMemoryBytes();
    const uint64_t available = AvailableMemoryBytes();
    const uint64_t referenceBytes = ReferenceCacheBytesForMemory(physical, available);
    referenceTierBytes = referenceBytes;
    // Kept as the ceiling that SetDecodedResultBudget restores after a budget of 0.
    referenceMaxBytes = referenceBytes;
    // Without a reference tier the pointer stays null, and References() hands out the
    // decoded-result cache instead.
    if (referenceBytes != 0) {
        referenceResults =
            std::make_unique<inference::DecodedResultCache>(decodedResultBytes != 0 ? referenceBytes : 0);
    }
    // Sized for one render at first; ResizeFrameLocalReferences adjusts it to the number of
    // renders.
    frameLocalReferences = std::make_unique<inference::DecodedResultCache>(
        decodedResultBytes != 0 ? kFrameLocalReferenceBytesPerRender : 0);
    WriteDiagnosticLogLine("reference cache policy physical_memory_bytes=" + std::to_string(physical) +
                           " available_memory_bytes=" + std::to_string(available) + " separate=" +
                           (referenceResults ? "true" : "false") + " tier_max_bytes=" + std::to_string(referenceBytes));

    runtimeBudget = RuntimeMemoryBudgetForPhysicalMemory(physical);
    analysisCache = std::make_unique<Cache>(runtimeBudget);
    referenceSources = std::make_unique<ReferenceSources>();
    // Twice the entry limit, but at most 12: a limit of 4 gives 8, and a limit of 6 or more gives
    // 12.
    referenceSources->limit = std::min<uint64_t>(2 * runtimeBudget.maxEntries, 12);
    {
        // The enabled flag and the entries are guarded by the mutex inside ReferenceSources, not
        // by one of the renderer's own.
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->enabled = decodedResultBytes != 0;
        if (decodedResultBytes == 0) referenceSources->entries.clear();
    }
    temporalCache = std::make_unique<TemporalCache>(kTemporalCacheCapacity);
    shotSignatures = std::make_unique<ShotSignatures>();
    faceTracks = std::make_unique<FaceTrackAnalysisCache>(kFaceTrackRecordBudgetBytes, kFaceTrackSegmentSolutions);
    shotSignatures = std::make_unique<ShotSignatures>();
    edgeFillReferences = std::make_unique<EdgeFillReferenceCache>(kEdgeFillReferenceEntries, kEdgeFillReferenceBytes);
    lastVisible = std::make_unique<LastVisible>();
    maskPreviews = std::make_unique<MaskPreviewCache>(MaskPreviewCache::kDefaultBudgetBytes);
    WriteDiagnosticLogLine("runtime cache policy physical_memory_bytes=" + std::to_string(physical) +
                           " capacity_known=" + (physical != 0 ? "true" : "false") +
                           " entry_limit=" + std::to_string(runtimeBudget.maxEntries) +
                           " byte_limit=" + std::to_string(runtimeBudget.maxBytes) +
                           " decoded_result_byte_limit=" + std::to_string(decodedResultBytes) +
                           " warped_mask_byte_limit=" + std::to_string(warpedMasks->Statistics().maximumBytes));
    // Comes last, when each cache that this method creates is in place.
    RegisterSharedCacheBudget();
}

// A cache that does not exist leaves its counter at the default, and initialized tells whether the
// analysis cache is there at all. The counters are read one after another, not under a common
// renderer lock.
ProductionRenderer::CacheGenerations ProductionRenderer::ReadCacheGenerations() const {
    CacheGenerations generations;
    generations.initialized = analysisCache != nullptr;
    if (analysisCache) generations.analysisEpoch = analysisCache->Epoch();
    if (temporalCache) generations.temporalGeneration = temporalCache->CurrentGeneration();
    if (maskPreviews) generations.maskPreviewEpoch = maskPreviews->Epoch();
    if (shotSignatures) generations.shotSignatureGeneration = shotSignatures->CurrentGeneration();
    return generations;
}

// Empties the contents but leaves the budgets and the enabled flag alone, so the caches can fill
// again straight away. It also serves as the callback that goes with an analysis-cache
// invalidation.
void ProductionRenderer::ClearDecodedResults() {
    if (decodedResults) decodedResults->Clear();
    if (referenceResults) referenceResults->Clear();
    if (frameLocalReferences) frameLocalReferences->Clear();
    if (referenceSources) {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->entries.clear();
    }
}

// Failures are swallowed because the method is noexcept; if the lock cannot be taken, the cache
// keeps its previous size.
void ProductionRenderer::ResizeFrameLocalReferences(int32_t renders) noexcept {
    try {
        std::lock_guard<std::mutex> lock(budgetMutex);
        if (!frameLocalReferences) return;
        // While decoded results are switched off, a growing number of renders must not bring this
        // cache back.
        if (decodedResultBudget == 0) {
            frameLocalReferences->SetMaxBytes(0);
            return;
        }
        // Zero or negative counts are treated as one render, so the cache never shrinks below one
        // render's share, subject to the overall maximum. Three renders get three shares under the
        // same maximum.
        const uint64_t count = static_cast<uint64_t>(std::max<int32_t>(renders, 1));
        frameLocalReferences->SetMaxBytes(
            std::min(count * kFrameLocalReferenceBytesPerRender, kFrameLocalReferenceMaxBytes));
    } catch (...) {
    }
}

// The caches are resized under budgetMutex, which is released before the mutex of referenceSources
// is taken, so the two are never nested here.
void ProductionRenderer::SetDecodedResultBudget(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(budgetMutex);
        decodedResultBudget = bytes;
        if (decodedResults) decodedResults->SetMaxBytes(bytes);
        // The reference cache does not scale with bytes: it is either off or back at its own
        // maximum.
        if (referenceResults) referenceResults->SetMaxBytes(bytes != 0 ? referenceMaxBytes : 0);
        if (frameLocalReferences) {
            // Uses the renders running now, so a budget change in the middle of work gives the
            // same size that ResizeFrameLocalReferences computes for that count.
            const uint64_t count = static_cast<uint64_t>(std::max<int32_t>(rendersInFlight.load(), 1));
            frameLocalReferences->SetMaxBytes(
                bytes != 0 ? std::min(count * kFrameLocalReferenceBytesPerRender, kFrameLocalReferenceMaxBytes) : 0);
        }
    }
    if (referenceSources) {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->enabled = bytes != 0;
        // Disabling alone would leave the existing entries in memory.
        if (bytes == 0) referenceSources->entries.clear();
    }
}

void ProductionRenderer::NoteHardwareParameterChange() noexcept {
    try {
        hardwareFallback.Clear();
    } catch (...) {
    }
    // Outside the try block, so the change is counted even when clearing the latch throws.
    hardwareChangeCount.fetch_add(1);
}

// One change can yield several records, and each says for itself whether it goes out as a terminal
// line or as an ordinary log line.
void ProductionRenderer::RecordUserEditDiagnostic(const std::string& parameter, uint64_t generation, bool fullQuality) {
    for (const UserEditDiagnosticRecord& record :
         userEditDiagnostics.ObserveChange(parameter, generation, fullQuality)) {
        if (record.terminal) {
            WriteDiagnosticTerminalLine(record.text);
        } else {
            WriteDiagnosticLogLine(record.text);
        }
    }
}

// Writes nothing when End returns no record, so it can be called with no diagnostic open.
void ProductionRenderer::FlushUserEditDiagnostic(std::string_view cause) {
    if (std::optional<UserEditDiagnosticRecord> record = userEditDiagnostics.End(cause)) {
        WriteDiagnosticTerminalLine(record->text);
    }
}

// ---- Adaptive preview restarts -------------------------------------------------------------------

void ProductionRenderer::ResetAdaptivePreviewSelection() {
    std::lock_guard<std::mutex> lock(adaptivePreviewMutex);
    movingTierState = inference::AdaptivePreviewPolicyState{};
    tierProfileIdentity.clear();
}

void ProductionRenderer::ResetAdaptivePreviewFull() {
    std::lock_guard<std::mutex> lock(adaptivePreviewMutex);
    movingTierState = inference::AdaptivePreviewPolicyState{};
    tierProfileIdentity.clear();
    visibleProfileIdentity.clear();
    visibleProfiles = inference::VisiblePreviewProfileTable{};
}

// ---- Notifications, rights context and purge -------------------------------------------------

namespace {

bool IsFaceControlName(std::string_view name) {
    for (const FaceParameterSpec& spec : FaceParameterSchema()) {
        if (name == spec.id) return true;
    }
    return false;
}

// The mask settings that only reshape the matte drawn over the same face: a change of one keeps
// the settled mask preview, so that the next render composites the remembered face again.
bool ReshapesMatteOnly(std::string_view name) {
    constexpr std::array<std::string_view, 10> kMatteShape = {
        "mask_expand", "mask_feather", "mask_eye_left", "mask_eye_right", "mask_brows",
        "mask_nose",   "mask_mouth",   "mask_cheeks",   "mask_jaw",       "mask_forehead"};
    return std::find(kMatteShape.begin(), kMatteShape.end(), name) != kMatteShape.end();
}

bool IsFaceAnalysisName(std::string_view name) {
    constexpr std::string_view kInsetPrefix = "face_detection_crop_";
    // The prefix has 20 characters, which is the length tested first. A name equal to the bare
    // prefix matches too.
    return name == "face_selection" || (name.size() >= 20 && name.substr(0, kInsetPrefix.size()) == kInsetPrefix);
}

}  // namespace

// Must not be called by a thread that holds the tracker's preview-compatibility lock: a control
// outside the face schema needs that lock exclusively and would wait for its own caller.
// settingsMutex stays held to the end, so the edit record and the invalidation of one change are
// not mixed with those of another.
uint64_t ProductionRenderer::NotifyParameterChange(const std::string& name, double time) {
    std::lock_guard<std::mutex> settings(settingsMutex);
    const bool faceControl = IsFaceControlName(name);
    const bool fullQuality = RequiresFullQualityInteractivePreview(name);
    // Face controls alone count as compatible with a moving preview; any other name advances the
    // epoch, so a preview begun under the old epoch can no longer commit. The generation also
    // advances before the caches are cleared, which makes older renders outdated by then.
    const uint64_t generation = editTracker.NotifyUserParameterChange(faceControl, fullQuality, time, faceControl);
    RecordUserEditDiagnostic(name, generation, fullQuality);
    InvalidateForParameterLocked(name);
    return generation;
}

// Clears the same caches as NotifyParameterChange but records no user edit: the generation, the
// epoch and the quiet time stay as they are.
void ProductionRenderer::InvalidateForParameterChange(const std::string& name) {
    std::lock_guard<std::mutex> settings(settingsMutex);
    InvalidateForParameterLocked(name);
}

// The caller holds settingsMutex, and stateMutex is taken inside it where needed. SetRightsContext
// nests them in the same order; reversing it in one place could deadlock.
void ProductionRenderer::InvalidateForParameterLocked(const std::string& name) {
    const bool hardware = name == "gpu_device" || name == "inference_backend" || name == "cuda_failure_policy";
    const bool preview = name == "preview_policy" || name == "manual_preview_tier";
    // The full reset covers everything the selection reset does, so a hardware setting needs only
    // the first branch.
    if (hardware) {
        NoteHardwareParameterChange();
        ResetAdaptivePreviewFull();
    } else if (preview) {
        ResetAdaptivePreviewSelection();
    }
    if ((hardware || preview) && lastVisible) lastVisible->Clear();
    // Works by exclusion: a name that is not in the matte list drops the mask previews, including
    // names this method does not otherwise know.
    if (maskPreviews && !ReshapesMatteOnly(name)) maskPreviews->Clear();

    // Other settings stop here and keep the analysis, the tracks and the decoded results, which
    // depend on which face is found and where it is searched for.
    if (!IsFaceAnalysisName(name)) return;
    std::lock_guard<std::mutex> state(stateMutex);
    // The decoded results are cleared through the analysis cache's own invalidation, which ties
    // the two together instead of leaving them as separate steps.
    if (analysisCache) analysisCache->InvalidateAnd([this] { ClearDecodedResults(); });
    if (temporalCache) temporalCache->Invalidate();
    if (shotSignatures) shotSignatures->Invalidate();
    if (faceTracks) {
        // A new face selection and a changed detection crop make different parts of the track
        // cache stale, so each invalidates its own part.
        if (name == "face_selection") {
            faceTracks->InvalidateSelection();
        } else {
            faceTracks->InvalidateSolutions();
        }
    }
    if (lastVisible) lastVisible->Clear();
    if (warpedMasks) warpedMasks->Clear();
}

// The caller must hold stateMutex. Goes further than a face-analysis change: it also drops all
// face tracks, the edge-fill references and the mask previews. The anatomical support cache is not
// among them; Purge clears that one itself.
void ProductionRenderer::InvalidatePerSourceCachesLocked() {
    if (analysisCache) analysisCache->InvalidateAnd([this] { ClearDecodedResults(); });
    if (temporalCache) temporalCache->Invalidate();
    if (faceTracks) faceTracks->InvalidateAll();
    if (shotSignatures) shotSignatures->Invalidate();
    if (edgeFillReferences) edgeFillReferences->Clear();
    if (lastVisible) lastVisible->Clear();
    if (maskPreviews) maskPreviews->Clear();
    if (warpedMasks) warpedMasks->Clear();
}

void ProductionRenderer::InvalidatePerSourceCaches() {
    std::lock_guard<std::mutex> state(stateMutex);
    InvalidatePerSourceCachesLocked();
}

void ProductionRenderer::SetRightsContext(std::string receipt, std::string sourceIdentity, std::string sourceLocator) {
    std::lock_guard<std::mutex> settings(settingsMutex);
    const std::shared_ptr<const RightsAdmissionSnapshot> current = rights::LoadRightsAdmission(rightsAdmission);
    // Setting the same three texts again keeps the epoch, the snapshot and all caches, so
    // repeating a call costs only the comparison.
    if (current && current->receipt == receipt && current->source_identity == sourceIdentity &&
        current->source_locator == sourceLocator) {
        return;
    }
    // fetch_add returns the old value, so adding 1 gives the number this call created. Until the
    // exchange below, the stored snapshot still carries an earlier generation.
    const uint64_t generation = rightsEpoch.fetch_add(1) + 1;

    // Presence flags only: the texts identify the user's media and stay out of the log.
    static std::atomic<uint64_t> reports{0};
    const uint64_t report = reports.fetch_add(1);
    // The counter is static and so shared by all renderers in the process. Reports 0 to 255 are
    // all written, then one in 64: 256, 320, 384 and so on.
    if (report < 256 || report % 64 == 0) {
        WriteDiagnosticLogLine(std::string("render rights context changed receipt=") + (receipt.empty() ? "0" : "1") +
                               " identity=" + (sourceIdentity.empty() ? "0" : "1") +
                               " locator=" + (sourceLocator.empty() ? "0" : "1") +
                               " generation=" + std::to_string(generation) + " caches=invalidated");
    }

    // Approval belongs to the instance's certification; a context alone never approves.
    auto snapshot = std::make_shared<RightsAdmissionSnapshot>();
    snapshot->approved = false;
    snapshot->source_generation = generation;
    // The texts are moved only now because the comparison and the log line above still needed
    // them; after this the parameters must not be read.
    snapshot->receipt = std::move(receipt);
    snapshot->source_identity = std::move(sourceIdentity);
    snapshot->source_locator = std::move(sourceLocator);
    static_cast<void>(rights::ExchangeRightsAdmission(rightsAdmission, std::move(snapshot)));  // the old one goes

    // The new context is already in place when the caches are emptied, and settingsMutex is still
    // held, so a second context change cannot come in between.
    std::lock_guard<std::mutex> state(stateMutex);
    InvalidatePerSourceCachesLocked();
}

void ProductionRenderer::Purge() noexcept {
    try {
        std::lock_guard<std::mutex> state(stateMutex);
        InvalidatePerSourceCachesLocked();
        if (uhdAnatomicalSupport) uhdAnatomicalSupport->Clear();
        ProcessDenseFlowPairCache().Clear();
    } catch (...) {
        // a purge that cannot finish leaves the rest to the next one
    }
    // Outside the try block, so this memory is released even when clearing a cache has thrown, and
    // stateMutex is no longer held at this point.
    primaryFrames.Release();  // the render frame's conversion memory, a frame's worth
}

// Closes and empties the renderer without destroying it: the cache objects and the loading state
// stay allocated, and the destructor may run its own teardown afterwards.
void ProductionRenderer::Shutdown() noexcept {
    if (runtimeLoadingUi) {
        try {
            std::lock_guard<std::mutex> lock(runtimeLoadingUi->mutex);
            runtimeLoadingUi->closed = true;
        } catch (...) {
        }
    }
    // No new snapshot is stored with this step, so the epoch moves past the generation recorded in
    // the current one.
    rightsEpoch.fetch_add(1);
    Purge();
}

// The pointer is not owning and is valid only as long as the renderer keeps the cache. It is null
// only when neither cache has been created.
inference::DecodedResultCache* ProductionRenderer::References() const noexcept {
    return referenceResults ? referenceResults.get() : decodedResults.get();
}

inference::DecodedResultCache* ProductionRenderer::ReferencesFor(bool frameLocal) const noexcept {
    // A request for the frame-local cache falls back to the common reference cache when the local
    // one does not exist.
    if (frameLocal && frameLocalReferences) return frameLocalReferences.get();
    return References();
}

// Edits count as quiet here once 800 ms have passed since the last change, or when there has been
// none.
InteractiveEditSnapshot ProductionRenderer::EditSnapshot() const { return editTracker.Snapshot(800.0); }

bool ProductionRenderer::RightsApproved() const noexcept {
    return rights::RightsAdmissionApprovedForCurrentSource(rightsAdmission, rightsEpoch);
}

std::chrono::steady_clock::time_point ProductionRenderer::LastRenderActivity() const noexcept {
    // The atomic holds a raw steady-clock tick count, so the writer must store
    // time_since_epoch().count() of that same clock for the result to be meaningful.
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRenderActivity.load()));
}

}  // namespace velmora::native
