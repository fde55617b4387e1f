// Provisional moving previews: while the user still drags a compatible control, a face decoded for a
// generation that has since been superseded is shown rather than nothing, as long as it is newer
// than what the viewer already shows for the frame. It is never published as a result.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "install/MachineIdentity.h"
#include "render/RenderAttemptInternal.h"
#include "render/RenderPoliciesInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

// The caller holds the last-visible mutex. A preview normally replaces the slot that matched the
// frame, or fills the draft slot when none did, which leaves an unrelated settled face in place.
void ProductionRenderer::LastVisible::StoreProvisionalLocked(Slot* match, bool draftAtEditTime, Slot value) {
    value.filled = true;
    Slot* target = match;
    // At edit time the settled slot is the target whatever matched. A match in the draft slot is
    // emptied first, so the frame does not keep an older face there beside the new one. The new
    // value is a separate object, so emptying the slot cannot damage it.
    if (draftAtEditTime) {
        if (match == &draftSlot_) draftSlot_ = Slot{};
        target = &settledSlot_;
    } else if (target == nullptr) {
        target = &draftSlot_;
    }
    *target = std::move(value);
}

// Checks the frame's context and generation order and pastes and stores the face, all under
// stateMutex and the last-visible mutex, so that neither a purge nor another render's presentation
// can come between the checks and the store. The caller holds the compatibility lock.
bool ProductionRenderer::Attempt::PasteAndStoreMovingPreviewLocked(
    uint64_t epoch, const CropTransform& crop, uint64_t generation,
    const std::shared_ptr<const inference::LivePortraitDecodeResult>& face, double x, double y,
    std::span<const Point2d> landmarks, const std::pair<cv::Mat, uint64_t>& support, uint64_t latest, double& pasteMs,
    TelemetryTimePoint& presented) {
    // Locks are taken in the order stateMutex, analysis cache, last-visible, with the cache mutex
    // released before the last one. Code that needs several of them must keep this order to avoid
    // deadlock.
    std::lock_guard<std::mutex> state(renderer.stateMutex);
    uint64_t cacheEpoch = 0;
    {
        std::lock_guard<std::mutex> cache(renderer.analysisCache->Mutex());
        cacheEpoch = renderer.analysisCache->EpochLocked();
    }
    // A changed epoch means that the analysis cache has moved on since the face was made. If the
    // caller brings 4 and the cache now reports 5, nothing is pasted or stored.
    if (cacheEpoch != epoch || !face) return false;
    std::lock_guard<std::mutex> visible(renderer.lastVisible->Mutex());
    const RenderRect bounds{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    LastVisible::Slot* match =
        renderer.lastVisible->Matching(runtimeCacheGeneration, sourceIdentity, args.time, bounds);
    // Zero stands for a frame with no matching slot, where no earlier generation has to be
    // outranked.
    const uint64_t shown = match != nullptr ? match->settingsGeneration : 0;
    if (!CanPresentCompletedMovingPreview(generation, latest, shown, true, true, true, false)) return false;
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    PasteOptions options;
    options.interactivePreview = true;
    options.matte = matteActive ? &matteGeometry : nullptr;
    options.registration = {x, y};
    // An empty matrix is passed on as no support at all. Otherwise the options point into the
    // caller's pair, which must stay alive until the paste returns.
    options.support = support.first.empty() ? nullptr : &support.first;
    options.supportIdentity = support.second;
    const Status pasted =
        PasteBackDecodedFace(face->rgb, static_cast<int>(face->rgbDimension), crop, landmarks, options);
    // Throwing before the slot is built means that a failed paste is not recorded as the visible
    // face.
    if (!pasted.ok()) throw std::runtime_error(pasted.message);
    presented = std::chrono::steady_clock::now();
    pasteMs = std::chrono::duration<double, std::milli>(presented - start).count();
    LastVisible::Slot slot;
    slot.cacheEpoch = runtimeCacheGeneration;
    slot.identity = sourceIdentity;
    slot.time = args.time;
    slot.bounds = bounds;
    slot.crop = crop;
    slot.settingsGeneration = generation;
    // The slot shares ownership of the decoded face, while the landmarks are copied because the
    // span does not own them.
    slot.decoded = face;
    slot.landmarks.assign(landmarks.begin(), landmarks.end());
    slot.registrationX = x;
    slot.registrationY = y;
    renderer.lastVisible->StoreProvisionalLocked(match, draftAtEditTime, std::move(slot));
    return true;
}

// Used for a face from the cache. It gathers what it can before locking, then checks the latest
// edit and pastes under one shared compatibility lock. False means that no preview was committed,
// and the caller chooses what happens next.
bool ProductionRenderer::Attempt::PresentCompatibleMovingPreview(
    const CropTransform& crop, uint64_t generation,
    const std::shared_ptr<const inference::LivePortraitDecodeResult>& face,
    const inference::LivePortraitDecoderDescriptor& descriptor, double x, double y,
    std::span<const Point2d> landmarks) {
    if (!face || !IsApprovedMovingDescriptor(descriptor)) return false;
    // The paste support and the pointer state are obtained before the lock, so the compatibility
    // lock is not held while they are prepared.
    const std::pair<cv::Mat, uint64_t> support = UhdPreviewPasteSupportFor(crop, landmarks);
    const bool pointer = PrimaryPointerButtonDown();
    uint64_t latest = 0;
    double pasteMs = 0.0;
    TelemetryTimePoint presented{};
    {
        const std::shared_lock<std::shared_mutex> compatibility =
            renderer.editTracker.AcquirePreviewCompatibilityLock();
        const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
        // The drag must still be going on under the epoch this attempt started with. A change of
        // epoch, a released pointer or a quiet tracker each refuses the preview.
        if (snapshot.compatibilityEpoch != compatibilityEpoch || !pointer || snapshot.quiet) return false;
        // The tier is judged against the latest edit and not the one that produced the face, so a
        // control that now needs full quality can refuse a reduced face that was acceptable when
        // it was decoded.
        if (!IsMovingPreviewQualityCompatible(snapshot.fullQualityPreview, !IsReducedTier(descriptor))) {
            Log("render stage=commit accepted=false reason=latest-control-requires-full-quality");
            return false;
        }
        // Comes from the snapshot that passed the checks, so the generation comparison, the
        // telemetry and the log all refer to the same edit.
        latest = snapshot.generation;
        if (!PasteAndStoreMovingPreviewLocked(runtimeCacheGeneration, crop, generation, face, x, y, landmarks, support,
                                              latest, pasteMs, presented)) {
            return false;
        }
    }
    // Recorded after the lock's scope has closed, using the time stored at the paste, so the
    // reporting delays neither the lock nor the measured time.
    RecordVisiblePresentation(presented, RenderTerminalDisposition::Provisional, TierLabelOf(descriptor), true, true,
                              generation, latest);
    telemetry.SetStageMilliseconds(RenderHotPathStage::Paste, pasteMs);
    SetDisposition(RenderTerminalDisposition::Provisional);
    Log(std::string("render stage=commit tier=") + inference::ToString(PreviewTierOf(descriptor)) +
        " admitted_generation=" + std::to_string(generation) + " latest_generation=" + std::to_string(latest) +
        " accepted=provisional-visible cache=hit paste_back_ms=" + Fixed6(pasteMs) + " total_elapsed_ms=" +
        Fixed6(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - attemptStart).count()));
    return true;
}

// An edited decode that lost its commit to a newer edit: shown provisionally when the drag goes on
// compatibly. True when it was shown and the attempt ends.
bool ProductionRenderer::Attempt::PresentProvisionalEditedDecode(const inference::LivePortraitDecodeResult& result) {
    const inference::LivePortraitDecoderDescriptor d = DescriptorOf(result);
    // Only a render admitted as a moving one (rapid edits) may stand in provisionally.
    if (!rapidSuppressed || !IsApprovedMovingDescriptor(d) || (exchange.Cancelled() && !retained)) return false;
    // The last-visible slot can outlive this attempt, so the decode is copied into shared
    // ownership instead of being kept as a reference to the caller's result.
    const auto face = std::make_shared<const inference::LivePortraitDecodeResult>(result);
    const std::pair<cv::Mat, uint64_t> support = UhdPreviewPasteSupportFor(value->crop, value->landmarks);
    bool presented = false;
    uint64_t latest = 0;
    double pasteMs = 0.0;
    TelemetryTimePoint presentedAt{};
    // The tracker is handed the epoch, the pointer state and a step to run if the preview is still
    // compatible. The step tests quality against the tracker's snapshot, then pastes and stores.
    // Should it not run, presented keeps its initial false.
    static_cast<void>(renderer.editTracker.CommitIfMovingPreviewCompatible(
        compatibilityEpoch, 800.0, PrimaryPointerButtonDown(), [&](const InteractiveEditSnapshot& snapshot) {
            if (!IsMovingPreviewQualityCompatible(snapshot.fullQualityPreview, !IsReducedTier(d))) {
                Log("render stage=commit accepted=false reason=latest-control-requires-full-quality");
                return false;
            }
            latest = snapshot.generation;
            const auto [x, y] = NeutralRegistrationFor(*value);
            // The epoch compared is that of this attempt's own cache key, so a decode from before
            // a purge is refused. The face is stored under its admitted generation, while latest
            // serves only for the comparison and the reports.
            presented = PasteAndStoreMovingPreviewLocked(cacheKey.epoch, value->crop, admittedGeneration, face, x, y,
                                                         value->landmarks, support, latest, pasteMs, presentedAt);
            return presented;
        }));  // the step reports through `presented`
    // Nothing has been recorded at this point, so after a refusal the caller is still free to
    // choose another disposition.
    if (!presented) return false;
    RecordVisiblePresentation(presentedAt, RenderTerminalDisposition::Provisional, TierLabelOf(d), true, true,
                              admittedGeneration, latest);
    telemetry.SetStageMilliseconds(RenderHotPathStage::Paste, pasteMs);
    SetDisposition(RenderTerminalDisposition::Provisional);
    Log(std::string("render stage=commit tier=") + inference::ToString(PreviewTierOf(d)) +
        " admitted_generation=" + std::to_string(admittedGeneration) + " latest_generation=" + std::to_string(latest) +
        " accepted=provisional-visible cache_published=false paste_back_ms=" + Fixed6(pasteMs) + " total_elapsed_ms=" +
        Fixed6(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - attemptStart).count()));
    return true;
}

}  // namespace velmora::native
