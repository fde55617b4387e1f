// The reliability hold over the frames beside the render frame, the keyframe shares, the identity
// of the completed result and its replay from the decoded-result cache (stage 12).

#include <algorithm>
#include <cmath>
#include <limits>

#include "detail/UhdFeatureRegions.h"
#include "image/CropTransform.h"
#include "inference/DecodedResultCache.h"
#include "inference/SourceDenoiseWindow.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora {

namespace {
// Averages per-region reliability and mask validity over the render frame and up to two frames on
// each side, then tries to answer the attempt from an already completed result.
// HoldAndCompletedReplay drives it: the hold runs first and folds its outcome into the window
// hash, keyframe shares and the denoise fingerprint follow, and the completed identity is built
// from all of them. That order matters, since the cache key must describe everything the result
// depends on. A cache hit is pasted back and settles the attempt, while a miss lets the later
// stages render. The shared state lives in the attempt's neighbour window.
constexpr uint64_t kPrime = 0x100000001b3ull;
}

// Weighted mean with weights 1, 2, 3, 2, 1 over offsets -2 to 2, divided by the weights that took
// part, so missing frames do not drag the value towards zero. With centre 0.9, offset -1 at 0.6,
// offset -2 at 0.3 and nothing after the centre, the result is (2.7 + 1.2 + 0.3) / 6 = 0.7.
float HoldTriangular(std::span<const HoldSample> samples) {
    std::array<const HoldSample*, 5> slot{};
    for (const HoldSample& sample : samples) {
        // Samples may come in any order; offsets outside the window are ignored and the last
        // sample of a repeated offset wins.
        if (sample.offset >= -2 && sample.offset <= 2) slot[static_cast<size_t>(sample.offset + 2)] = &sample;
    }
    const auto counts = [&slot](int32_t offset) {
        const HoldSample* s = slot[static_cast<size_t>(offset + 2)];
        return s != nullptr && s->present && s->usable;
    };
    const HoldSample* centre = slot[2];
    // Without a centre there is nothing to hold, and NaN says so. Only presence is tested here:
    // the usable flag matters for the side samples alone.
    if (centre == nullptr || !centre->present) return std::numeric_limits<float>::quiet_NaN();
    double sum = 3.0 * centre->value;
    double weight = 3.0;
    for (int32_t side : {-1, 1}) {
        if (!counts(side)) continue;
        sum += 2.0 * slot[static_cast<size_t>(side + 2)]->value;
        weight += 2.0;
        // An outer frame counts only behind a counted inner one, so a gap at offset 1 also drops
        // offset 2.
        if (counts(2 * side)) {
            sum += slot[static_cast<size_t>(2 * side + 2)]->value;
            weight += 1.0;
        }
    }
    return static_cast<float>(sum / weight);
}

// Chains xor-then-multiply steps over the count, each share's frame and weight, and the shot
// limits. Frames enter as distances from the current frame, so the same layout elsewhere on the
// timeline gives the same hash. The steps do not commute: reordering them changes the keys.
uint64_t KeyframeShareHash(const KeyframeShares& shares, int64_t currentFrame, const KeyframeShot& shot) {
    uint64_t h = (static_cast<uint64_t>(static_cast<int64_t>(shares.count)) ^ 0xd180ad0290f8e1fcull) * kPrime;
    // The count is limited to the array's size before it indexes the shares, while the hash above
    // starts from the count as given.
    const int32_t count = std::clamp(shares.count, 0, static_cast<int32_t>(shares.shares.size()));
    for (int32_t i = 0; i < count; ++i) {
        const KeyframeShare& share = shares.shares[static_cast<size_t>(i)];
        // Weights are rounded to steps of 2^-20 so the hash works on integers; 0.5 becomes 524288.
        const uint64_t weight = static_cast<uint64_t>(std::floor(std::ldexp(share.weight, 20) + 0.5));
        h = ((h ^ static_cast<uint64_t>(share.frame - currentFrame)) * kPrime ^ weight) * kPrime;
    }
    return ((h ^ static_cast<uint64_t>(shot.first - currentFrame)) * kPrime ^
            static_cast<uint64_t>(shot.last - currentFrame)) *
           kPrime;
}

// Extends the window hash with the hold's inputs and results, so two attempts whose neighbours or
// held values differ get different completion digests. The fingerprints go in by offset, from -2
// to 2, and must keep that order.
uint64_t FoldHoldIdentity(uint64_t windowHash, const std::array<uint64_t, 5>& fingerprints,
                          const std::array<float, 3>& held, float mask) {
    // A window hash of 0 stands for no earlier hash and is replaced by a fixed non-zero start
    // value.
    uint64_t h = ((windowHash != 0 ? windowHash : 0xcbf29ce484222325ull) ^ 0x686f6c6431ull) * kPrime;
    for (uint64_t fingerprint : fingerprints) h = (h ^ fingerprint) * kPrime;
    for (float value : {held[0], held[1], held[2], mask}) {
        // Held values are rounded to steps of 1/1024 before hashing: 0.7 gives 716.8 and so 717.
        // Differences that vanish in this rounding do not change the identity.
        h = (h ^ static_cast<uint64_t>(std::lround(static_cast<double>(value) * 1024.0))) * kPrime;
    }
    return h;
}

}  // namespace velmora

namespace velmora::native {

namespace {

// Maps a frame's landmarks from image to crop coordinates with that frame's own crop, which makes
// landmarks of different frames comparable although their crops sit in different places.
std::vector<Point2d> InOwnCrop(const ProductionRenderer::TemporalValue& value) {
    std::vector<Point2d> mapped;
    mapped.reserve(value.landmarks.size());
    for (const Point2d& p : value.landmarks) mapped.push_back(TransformPoint(value.crop.imageToCrop, p));
    return mapped;
}

}  // namespace

// Decides whether a neighbour shows the same face as the reference, the frame one step nearer to
// the render frame. It asks for a localized face, equal frame size and pixel aspect, similar
// brightness distribution, and a detection that continues the face's movement. The earlier frame
// may be null, on the first step away from the centre.
bool AcceptsHoldNeighbour(const ProductionRenderer::TemporalValue& reference,
                          const ProductionRenderer::TemporalValue* earlier,
                          const ProductionRenderer::TemporalValue& candidate) {
    if (!candidate.localized || candidate.detections.empty()) return false;
    if (candidate.bounds.x2 - candidate.bounds.x1 != reference.bounds.x2 - reference.bounds.x1 ||
        candidate.bounds.y2 - candidate.bounds.y1 != reference.bounds.y2 - reference.bounds.y1 ||
        candidate.pixelAspectRatio != reference.pixelAspectRatio) {
        return false;
    }
    LumaHistogram a{};
    LumaHistogram b{};
    std::copy(std::begin(reference.lumaHistogram), std::end(reference.lumaHistogram), a.begin());
    std::copy(std::begin(candidate.lumaHistogram), std::end(candidate.lumaHistogram), b.begin());
    // The negated comparison also turns down a NaN intersection, which a plain less-than test
    // would let through.
    if (!(HistogramIntersection(a, b) >= 0.35)) return false;
    Point2d predicted = BoxCentre(reference.selected);
    if (earlier != nullptr) {
        const Point2d before = BoxCentre(earlier->selected);
        // Continues the last movement in a straight line: a centre at x = 90 and then at 100
        // predicts 110. Without an earlier frame the reference's own centre is the prediction.
        predicted = Point2d{2.0 * predicted.x - before.x, 2.0 * predicted.y - before.y};
    }
    const FaceAssociation association = AssociateFaceDetection(reference.selected, predicted, candidate.detections);
    // The associated detection must also be the one the candidate itself selected, because its
    // landmarks and crop, which the hold goes on to measure, belong to that selection.
    return association.accepted && association.index == candidate.selectedIndex;
}

// Fills the held reliabilities and the temporal mask data of the neighbour window. It returns
// false only when a fetch was cancelled; a closed gate or a missing face returns true and leaves
// the defaults.
bool ProductionRenderer::Attempt::ReliabilityHold() {
    NeighbourWindow& n = neighbours;
    // Reset before the gate is tested, so a skipped hold leaves -1 in all three places instead of
    // values from an earlier pass.
    n.heldReliability = {-1.0f, -1.0f, -1.0f};
    n.maskTemporal = FaceRegionMaskTemporal{};
    const bool gate = uhdActive && nonDefaultControls && temporalStabilize != 0 && !hostPreview && !rapidSuppressed &&
                      !IsReducedTier(descriptor);
    if (!gate) return true;
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    std::array<std::shared_ptr<const TemporalValue>, 5> window{};
    const auto slot = [&window](int32_t offset) -> std::shared_ptr<const TemporalValue>& {
        return window[static_cast<size_t>(offset + 2)];
    };
    bool cancelled = false;
    if (temporalConsistency == 0 || perFrameFallback) {
        // The render frame was localized on its own: its neighbours are too, and each must show
        // the same face as the frame before it in its direction.
        slot(0) = LocalizeHoldNeighbour(0, cancelled);
        if (cancelled) return false;
        // Without a localized render frame there is no face to follow, so no neighbour is fetched
        // at all.
        if (slot(0) && slot(0)->localized) {
            for (int32_t d : {-1, 1}) {
                std::shared_ptr<const TemporalValue> reference = slot(0);
                std::shared_ptr<const TemporalValue> earlier;
                for (int32_t offset : {d, 2 * d}) {
                    std::shared_ptr<const TemporalValue> candidate = LocalizeHoldNeighbour(offset, cancelled);
                    if (cancelled) return false;
                    // The first missing or rejected frame ends its side: the outer frame is not
                    // even fetched when the inner one fails, and the other side is still tried.
                    if (!candidate || !AcceptsHoldNeighbour(*reference, earlier.get(), *candidate)) break;
                    slot(offset) = candidate;
                    // The pair moves one step outward for the next candidate. The old reference
                    // must be saved as the earlier frame before it is overwritten, or the movement
                    // prediction would see no movement.
                    earlier = reference;
                    reference = candidate;
                }
            }
        }
    } else {
        // The render frame follows the face track: so do its neighbours, the outer one of a side
        // only once the inner one was found.
        slot(0) = TrackHoldNeighbour(0, cancelled);
        if (cancelled) return false;
        // A side that fails here stays empty without affecting the other one, and with no centre
        // the whole window stays empty.
        if (slot(0)) {
            for (int32_t d : {-1, 1}) {
                slot(d) = TrackHoldNeighbour(d, cancelled);
                if (cancelled) return false;
                if (!slot(d)) continue;
                slot(2 * d) = TrackHoldNeighbour(2 * d, cancelled);
                if (cancelled) return false;
            }
        }
    }

    std::array<float, 4> mask{};
    // From here on the centre sample is present, so HoldTriangular does not reach its NaN return
    // for a missing centre.
    if (slot(0) && slot(0)->localized) {
        std::array<std::array<HoldSample, 5>, 4> rows{};
        std::array<float, 5> validity{};
        for (int32_t offset = -2; offset <= 2; ++offset) {
            const auto& v = slot(offset);
            std::array<float, 3> reliability{0.0f, 0.0f, 0.0f};
            float maskValidity = 0.0f;
            if (v) {
                const std::vector<Point2d> inCrop = InOwnCrop(*v);
                // A failed measurement is zeroed in full so that no partly written values remain.
                // The frame still counts as present, so its zeros lower the average, whereas a
                // missing frame is left out of it.
                if (!MeasureUhdSourceRegionReliability(inCrop, reliability).ok()) reliability = {0.0f, 0.0f, 0.0f};
                maskValidity = MeasureFaceRegionMaskValidity(v->landmarks, v->crop);
            }
            validity[static_cast<size_t>(offset + 2)] = maskValidity;
            // Rows 0 to 2 carry the three source region reliabilities and row 3 the mask validity,
            // all averaged with the same weights.
            for (size_t row = 0; row < 4; ++row) {
                rows[row][static_cast<size_t>(offset + 2)] =
                    HoldSample{offset, v != nullptr, true, row < 3 ? reliability[row] : maskValidity};
            }
        }
        for (size_t row = 0; row < 4; ++row) mask[row] = HoldTriangular(rows[row]);
        n.heldReliability = {mask[0], mask[1], mask[2]};
        n.maskTemporal.validity = mask[3];
        // Nearest frames come first, and at equal distance the earlier one. The first with a mask
        // validity of at least 0.5 lends its landmarks; if none qualifies, the list stays empty.
        for (int32_t offset : {-1, 1, -2, 2}) {
            if (slot(offset) && validity[static_cast<size_t>(offset + 2)] >= 0.5f) {
                n.maskTemporal.protectLandmarks = InOwnCrop(*slot(offset));
                break;
            }
        }
        std::array<uint64_t, 5> fingerprints{};
        for (int32_t offset = -2; offset <= 2; ++offset) {
            // A missing frame enters as 0 at its own position, so the pattern of present frames is
            // part of the identity too.
            fingerprints[static_cast<size_t>(offset + 2)] = slot(offset) ? slot(offset)->sourceFingerprint : 0;
        }
        // BuildCompletedResultIdentity copies this hash as the completion digest, so the fold must
        // happen before the key is built.
        n.windowHash = FoldHoldIdentity(n.windowHash, fingerprints, n.heldReliability, n.maskTemporal.validity);
    }
    // One digit per offset from -2 to 2; 11100 means the render frame and both frames before it.
    std::string present;
    for (int32_t offset = -2; offset <= 2; ++offset) present += slot(offset) ? '1' : '0';
    Log("render reliability_hold present=" + present + " held=" + Fixed6(n.heldReliability[0]) + "," +
        Fixed6(n.heldReliability[1]) + "," + Fixed6(n.heldReliability[2]) + " mask=" + Fixed6(n.maskTemporal.validity) +
        " protect_borrow=" + (n.maskTemporal.protectLandmarks.empty() ? "0" : "1") +
        " fetches=" + std::to_string(n.holdFetches) + " elapsed_ms=" + Fixed6(MillisecondsSince(start)));
    return true;
}

// Collects the settings and neighbour results that tell one completed result from another.
// Settings of an inactive feature are written as zero, so changing them does not split results
// that would be equal. It reads values that the hold and the keyframe share step must already have
// set.
inference::CompletedResultIdentity ProductionRenderer::Attempt::BuildCompletedResultIdentity() const {
    const NeighbourWindow& n = neighbours;
    const bool holdGate = uhdActive && nonDefaultControls;
    const bool blur = n.motionBlurNeed > 0;
    const bool keyframes = n.keyframesActive;
    // Interval and offset describe only the periodic placement; manual keyframes are told apart by
    // the share digest and the first and last offsets.
    const bool periodic = keyframes && keyframePlacement == 0;
    inference::CompletedResultIdentity c;
    c.isCompleted = true;
    c.detailConsistency = detailConsistency;
    c.detailConsistencyRadius = n.detailConsistencyRadius;
    c.uhdDetailReprojection = uhdDetailReprojection;
    c.uhdDetailTemporalDenoise = uhdDetailTemporalDenoise;
    c.uhdDenoiseRadius = uhdTemporalRadius;
    c.uhdDetailStrength = uhdActivation;
    c.completionDigest = n.windowHash;
    c.generatedFeatureDetail = holdGate && generatedFeatureDetail ? 1 : 0;
    // The generated-detail pack is not read by the attempt yet: with no model identity a result
    // that asks for generated detail fails the payload check and is never kept.
    c.generatedDetailIdentity = std::string();
    c.uhdMouthPixels = uhdMouthPixels;
    c.uhdEyePixels = uhdEyePixels;
    c.mouthMotionSmoothing = mouthMotionSmoothing;
    c.eyeMotionSmoothing = eyeMotionSmoothing;
    c.featureGeometryRadius = n.featureGeometryRadius;
    c.motionBlur = blur ? motionBlur : 0;
    // A shutter value left over while blur is not needed is kept out of the key in the same way as
    // the blur switch.
    c.shutterFraction = blur ? shutterFraction : 0.0;
    c.keyframeShare = keyframes ? n.keyframeSizeShare : 0.0;
    c.keyframeInterval = periodic ? keyframeInterval : 0;
    c.keyframeOffset = periodic ? keyframeOffset : 0;
    const int32_t count = std::clamp(n.keyframeShares.count, 0, 4);
    if (count > 0) {
        // Keyframe positions are stored relative to the render frame: a keyframe at 96 seen from
        // frame 100 gives -4. With no shares both offsets keep their defaults.
        c.firstKeyframeOffset = static_cast<int32_t>(n.keyframeShares.shares[0].frame - frameCenter);
        c.lastKeyframeOffset =
            static_cast<int32_t>(n.keyframeShares.shares[static_cast<size_t>(count - 1)].frame - frameCenter);
    }
    c.keyframeShareDigest = keyframes ? n.keyframeShareHash : 0;
    c.keyframeRegion = keyframes ? keyframeRegion : 0;
    c.keyframeRegionExpand = keyframes ? keyframeRegionExpand : 0.0;
    c.keyframeRegionSoftness = keyframes ? keyframeRegionSoftness : 0.0;
    c.automaticMouthSource = automaticMouthSource;
    c.frameEdgeFill = frameEdgeFill;
    c.plateGrainMix = plateGrainMix;
    c.automaticPlacementSoftness = automaticPlacementSoftness;
    c.temporalStabilize = temporalStabilize;
    return c;
}

// Returns Leave when the attempt has been settled here, by cancellation or by a replay, and
// Continue when the later stages have to render.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::HoldAndCompletedReplay() {
    NeighbourWindow& n = neighbours;
    if (!ReliabilityHold()) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }

    // Keyframe shares of the render frame.
    n.keyframesActive = n.keyframes.active;
    n.keyframeShares = KeyframeShares{};
    n.keyframeShareHash = 0;
    if (n.keyframesActive) {
        KeyframePlacement placement;
        placement.manual = keyframePlacement == 1;
        placement.interval = static_cast<uint32_t>(keyframeInterval);
        placement.offset = keyframeOffset;
        // The span only views the attempt's own list, which must stay unchanged until the shares
        // are computed.
        placement.manualFrames = std::span<const int64_t>(manualKeyframes.data(), manualKeyframes.size());
        // Every render frame is localized on its own frame for now, so its shares are those of
        // its whole frame.
        if (!KeyframeSharesForFrame(frameCenter, placement, n.renderShot, n.keyframeShares)) {
            // A failed computation may leave part of the shares filled in; they are dropped, and
            // the hash below then covers an empty list plus the shot limits.
            n.keyframeShares = KeyframeShares{};
        }
        n.keyframeShareHash = KeyframeShareHash(n.keyframeShares, frameCenter, n.renderShot);
    }

    // The window the UHD denoise would average over.
    std::vector<inference::DenoiseWindowFrame> frames;
    for (const DetailHostSource& source : n.hostSources) {
        frames.push_back({source.offset, SourceIdentityFingerprint(source.identity)});
    }
    // UhdDetailRequest reads this fingerprint later to judge whether a published detail source was
    // made from the same window.
    n.denoiseWindowFingerprint =
        inference::SourceDenoiseWindowFingerprint(SourceIdentityFingerprint(sourceIdentity), uhdTemporalRadius, frames);

    completedKey = MakeRenderDecodedResultKey(descriptor);
    // The base key names the decoded face alone; adding the completed identity makes it name the
    // finished composite. ReplayCompletedResult uses the base form again for its fallback lookup.
    completedKey.completed = BuildCompletedResultIdentity();

    // This clears the flag for the attempt itself and not just for the lookup below, so later
    // readers of it see the change as well.
    if (n.undeclaredFetch) completedCacheFlag = false;
    if (!completedCacheFlag || !nonDefaultControls) return Flow::Continue;
    const std::shared_ptr<const inference::CompletedFaceResult> hit =
        renderer.decodedResults->LookupCompleted(completedKey);
    if (!hit) {
        Log("render stage=completed-result-cache event=miss");
        return Flow::Continue;
    }
    return ReplayCompletedResult(hit);
}

// Pastes a stored composite onto the current frame and publishes it as if it had just been
// rendered. Cancellation, outdated caches or changed controls end the attempt without a completed
// result. A failed paste ends in a fallback, a new render or an exception, depending on the
// feature settings.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::ReplayCompletedResult(
    const std::shared_ptr<const inference::CompletedFaceResult>& composite) {
    const inference::CompletedFaceResult& stored = *composite;
    if (StageStopRequested("completed-replay")) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    cv::Mat support;
    if (!stored.mask.empty()) {
        // The matrix is a view of the stored floats, not a copy, so the mask must hold 512 x 512
        // values and the composite must outlive it. The const_cast only satisfies the cv::Mat
        // constructor; the shared result must not be written through it.
        support = cv::Mat(512, 512, CV_32FC1, const_cast<float*>(stored.mask.data()));
    }
    PasteOptions options;
    options.support = support.empty() ? nullptr : &support;
    // The stored support never changes, so its content names it: every replay of this result
    // then shares one combined paste-back mask from the warped-mask cache.
    options.supportIdentity = support.empty() ? 0 : DenseFloatFingerprint(support);
    options.uhdDetail = stored.uhdDetail;
    options.matte = matteActive ? &matteGeometry : nullptr;
    options.registration = {stored.rendererValues.registrationX, stored.rendererValues.registrationY};
    options.velocity = stored.blurVelocity;
    options.shutterFraction = stored.blurShutterFraction;
    options.generatedLandmarks = stored.landmarks;
    options.warpField = stored.uhdSamples;
    options.temporalCorrection = stored.baseRgb;
    options.detailCorrection = stored.generatedDetailRgb;
    // The temporal mask data comes from this attempt's hold, not from the stored result; its
    // validity is already part of the key that found the result.
    options.regionTemporal = &neighbours.maskTemporal;
    options.grain = stored.rendererTrailingValues.hasGrain ? &stored.rendererTrailingValues.grain : nullptr;
    options.photographicReference = true;
    PixelBounds painted;
    options.paintedBounds = &painted;
    const TelemetryTimePoint pasteStart = std::chrono::steady_clock::now();
    const Status pasted = PasteBackDecodedFace(stored.decoded.rgb, static_cast<int>(stored.decoded.rgbDimension),
                                               value->crop, value->landmarks, options);
    if (!pasted.ok()) {
        // An automatic mouth setting (0) takes over policy 2 when the automatic source is 2. With
        // an automatic source of 1 the policy stays 0, but the non-zero source still counts as a
        // feature override below.
        const bool mouthPolicy2 = uhdMouthPixels == 0 && automaticMouthSource == 2;
        const int32_t mouthPolicy = mouthPolicy2 ? 2 : uhdMouthPixels;
        const bool featureOverride =
            uhdEyePixels == 1 || (mouthPolicy != 2 && (mouthPolicy != 0 || automaticMouthSource != 0));
        if (uhdPreservation > 0.0 && featureOverride) {
            // The stored composite cannot be shown and this frame may not be edited without its
            // photographed features: the source stands, reported as a fallback.
            CopySourceToOutput();
            Log("render stage=completed-result-cache event=paste-failed rerender=false reason=" + pasted.message);
            SetDisposition(RenderTerminalDisposition::Fallback);
            return Flow::Leave;
        }
        // The source replaces whatever the failed paste left in the output, and the later stages
        // then render the frame anew.
        if (uhdEyePixels == 1 || mouthPolicy != 2) {
            CopySourceToOutput();
            Log("render stage=completed-result-cache event=paste-failed rerender=true reason=" + pasted.message);
            return Flow::Continue;
        }
        // Reached only with mouth policy 2 and an eye setting other than 1; here the paste error
        // ends the attempt.
        throw RenderStatusError(pasted);
    }

    const bool unchanged = SampledTemporalControlsUnchanged();
    {
        // The generation checks and the storing of the preview share one lock, so the preview is
        // stored under the same hold that found the generations current.
        std::lock_guard<std::mutex> lock(renderer.stateMutex);
        if (renderer.analysisCache->Epoch() != runtimeCacheGeneration ||
            renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration) {
            // The paste has already run, so the source is put back before leaving with caches of
            // another generation.
            CopySourceToOutput();
            SetDisposition(RenderTerminalDisposition::Obsolete);
            return Flow::Leave;
        }
        // A cancellation noticed this late is reported as obsolete, not as cancelled.
        if (!unchanged || AttemptCancelled()) {
            SetDisposition(RenderTerminalDisposition::Obsolete);
            return Flow::Leave;
        }
        StoreSettledMaskPreview(stored.decoded.rgb, static_cast<int>(stored.decoded.rgbDimension), value->crop,
                                value->landmarks, options, composite, painted, true);
    }

    std::shared_ptr<const inference::LivePortraitDecodeResult> visible;
    // A full decode has 512 x 512 x 3 = 786432 values. With any other size the plain decoded
    // result is looked up instead, and if that is gone too, the last visible entry is left as it
    // is.
    if (stored.decoded.rgb.size() == static_cast<size_t>(512) * 512 * 3) {
        visible = std::make_shared<const inference::LivePortraitDecodeResult>(stored.decoded);
    } else {
        visible = renderer.decodedResults->Lookup(MakeRenderDecodedResultKey(descriptor));
    }
    if (visible) {
        static_cast<void>(renderer.lastVisible->StoreSettled(
            runtimeCacheGeneration, sourceIdentity, args.time,
            RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2}, value->crop,
            admittedGeneration, visible, value->landmarks, stored.rendererValues.registrationX,
            stored.rendererValues.registrationY, draftAtEditTime));  // a newer generation already shown stays
    }
    const TelemetryTimePoint now = std::chrono::steady_clock::now();
    const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
    // The comparison records whether the frame just shown still belongs to the newest edit or was
    // overtaken during the paste.
    RecordVisiblePresentation(now, RenderTerminalDisposition::Completed, TierLabelOf(descriptor), false,
                              snapshot.generation == admittedGeneration, admittedGeneration, snapshot.generation);
    // The time was taken after the checks and stores above, so the paste figure includes them.
    telemetry.AddStageMilliseconds(RenderHotPathStage::Paste,
                                   std::chrono::duration<double, std::milli>(now - pasteStart).count());
    // The persistent message is replaced or cleared only when neither the attempt nor the runtime
    // has a fallback to report.
    if (fallbackReason.empty() && RuntimeFallbackNote(*runtimeState).empty()) {
        const std::string placement = PartialCpuPlacementMessage(*runtimeState);
        if (!placement.empty()) {
            SetPersistentBackendWarningBestEffort(exchange, placement);
        } else {
            ClearPersistentMessageBestEffort(exchange);
        }
    }
    const inference::DecodedResultCacheStats stats = renderer.decodedResults->GetStats();
    Log("render stage=completed-result-cache event=hit skipped_flow=true skipped_neighbor_decode=true retained_bytes=" +
        std::to_string(stats.bytes) + " max_bytes=" + std::to_string(stats.maxBytes));
    editedDescriptor = descriptor;
    SetDisposition(RenderTerminalDisposition::Completed);
    return Flow::Leave;
}

}  // namespace velmora::native
