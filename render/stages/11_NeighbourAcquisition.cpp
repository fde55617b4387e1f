// The neighbour plan, the fetch of the neighbour frames and the shot index of the render frame
// with the shot signatures it records (stage 11).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "detail/DetailConsistency.h"
#include "detail/RefinedDetailFlow.h"
#include "detail/TemporalFeatureGeometry.h"
#include "image/CropTransform.h"
#include "image/HostPixels.h"
#include "inference/DecodedResultCache.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "render/stages/02_SourceFramePlanningInternal.h"

namespace velmora::native {

namespace {

// Multiplier of the window hash. A value is XORed into the running hash and the result is
// multiplied, so the same values folded in another order give another hash. The arithmetic is
// unsigned, where overflow wraps by definition.
constexpr uint64_t kPrime = 0x100000001b3ull;
// These tags stand in for the content of a neighbour that was turned down. The offset is folded in
// first, so "out of range at -1" and "out of range at +1" still hash differently, and a failed
// fetch differs from a missing image.
constexpr uint64_t kOutOfRangeTag = 0xd37a11f000000001ull;
constexpr uint64_t kFetchExceptionTag = 0xd37a11f000000002ull;
constexpr uint64_t kMissingTag = 0xd37a11f000000003ull;
constexpr uint64_t kPixelAspectTag = 0xd37a11f000000004ull;
constexpr uint64_t kComponentsTag = 0xd37a11f000000006ull;
// One of these two tags goes into the seed, depending on featureSmoothingWanted, so the same
// frames give a different window hash with and without feature smoothing.
constexpr uint64_t kFeatureWindowTag = 0x6665617474723034ull;
constexpr uint64_t kPlainWindowTag = 0x6665617474723031ull;
constexpr uint64_t kShotTag = 0x73686f7400000000ull;

// Wraps modulo 2^64, so -1 becomes 0xffffffffffffffff and stays distinct from +1 in the hash.
uint64_t Signed(int64_t value) noexcept { return static_cast<uint64_t>(value); }

}  // namespace

// Returns the window to its empty state. It does not give back what the attempt's `memory` counts
// for hostSources and eagerFrames, and clearing those lists loses the entries needed to do so.
// AcquireNeighbours therefore releases those amounts before calling it.
void NeighbourWindow::Reset() {
    EndTemporalWork();
    localizationWanted = false;
    detailConsistencyRadius = featureGeometryRadius = motionBlurNeed = neighbourRadius = acquisitionRadius = 0;
    keyframeSizeShare = 0.0;
    keyframes = KeyframeNeighbourPlan{};
    references.clear();
    maximumOffset = scanFirst = scanLast = 0;
    shotIndexWanted = eagerConversion = eagerLocalization = false;
    canonicalStatus = Status();
    canonicalControls = inference::VelmoraParameters{};
    hostSources.clear();
    eagerFrames.clear();
    geometryProducts.clear();
    controlsDiffer.clear();
    detailCrops.clear();
    failedDetailCrops.clear();
    shotSignatures.clear();
    convertedSources.clear();
    renderShot = KeyframeShot{};
    undeclaredFetch = false;
    windowHash = 0;
    ledger.Clear();
    heldReliability = {-1.0f, -1.0f, -1.0f};
    maskTemporal = FaceRegionMaskTemporal{};
    holdFetches = 0;
    keyframesActive = false;
    keyframeShares = KeyframeShares{};
    keyframeShareHash = 0;
    denoiseWindowFingerprint = 0;
}

// Puts the signature of one frame into neighbours.shotSignatures, taking it from the shared cache
// when the pixels match and measuring it otherwise. A frame outside the shot, or one whose
// measurement fails, gets no entry, and the shot scan then sees it as unknown.
void ProductionRenderer::Attempt::RecordShotSignature(int64_t frame, const RenderImage& image, int32_t imageComponents,
                                                      const std::string& identity) {
    if (frame < shot.first || frame > shot.last) return;
    // The shared cache is optional. Without it, lookup and publishing are both skipped and the
    // signature lives in this attempt alone.
    std::shared_ptr<const ShotSignatures::Value> cached =
        renderer.shotSignatures ? renderer.shotSignatures->Lookup(ShotSignatureKeyFor(frame)) : nullptr;
    // The key is built from the frame number, so a hit must also carry the identity of the pixels
    // at hand. A value measured from other content is measured again.
    if (!cached || cached->contentIdentity != identity) {
        auto measured = std::make_shared<ShotSignatures::Value>();
        // The view borrows the image's pixels, so the image has to outlive the measurement. The
        // address is taken at the bounds' own corner because x1 and y1 need not be zero.
        const ShotPixelView view{image.getPixelAddress(image.bounds.x1, image.bounds.y1),
                                 image.rowBytes,
                                 image.bounds.x2 - image.bounds.x1,
                                 image.bounds.y2 - image.bounds.y1,
                                 imageComponents,
                                 2};
        if (!ComputeShotSignature(view, measured->signature).ok()) return;
        measured->contentIdentity = identity;
        // A host that answers a neighbour time with the render frame would otherwise teach the
        // shared cache a wrong signature for that neighbour; such a value stays in this attempt.
        if (renderer.shotSignatures && (frame == frameCenter || identity != sourceIdentity)) {
            // Publishing comes before the move below, which leaves `measured` empty. From here on
            // the value is shared and must not be modified.
            const ShotSignatures::Key key = ShotSignatureKeyFor(frame);
            renderer.shotSignatures->Publish(key.generation, key, measured);
        }
        cached = std::move(measured);
    }
    // Reached for values kept out of the shared cache too. If frameCenter is 100 and frame 101
    // comes back with the render frame's identity, this attempt still uses the signature for 101.
    neighbours.shotSignatures[frame] = std::move(cached);
}

// ---- Stage 11 -----------------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::AcquireNeighbours() {
    // Works out which offsets the later stages need, fetches them in one pass while building the
    // window hash, then finds the shot around the render frame from the recorded signatures. With
    // a maximumOffset of 0 nothing is fetched and the hash stays 0.
    NeighbourWindow& n = neighbours;
    // A backend attempt that starts over gives back what the previous one still held.
    for (const DetailHostSource& source : n.hostSources) {
        // The pointer is null for neighbours whose host image was dropped or converted at once.
        // Their share of the ledger has already been given back, so releasing them here would
        // count twice.
        if (source.image) memory.ReleaseHostFrame(*source.image);
    }
    for (const auto& [offset, eager] : n.eagerFrames) {
        // Mirrors the condition under which the bytes were added. A keyframe frame that was
        // released early is empty by now and is skipped.
        if (eager.status.ok() && !eager.frame.empty()) memory.fullFrames.Release(DetailFrameLedger::Bytes(eager.frame));
    }
    n.Reset();
    const bool fullDecoder = !IsReducedTier(descriptor);

    // 1. The plan.
    n.detailConsistencyRadius =
        DetailConsistencyRadius(detailConsistency, !(nonDefaultControls && detailConsistencyActive));
    // The detail stages' shared decisions are taken here, with the plan they shape.
    featureGeometryWanted = uhdActive || featureSmoothingWanted;
    // The && binds tighter than the conditional, so this is true when UHD and detail consistency
    // are both active, and otherwise follows featureSmoothingWanted. It has to be set before the
    // radius below, which reads it.
    detailGeometryWanted = uhdActive && detailConsistencyActive ? true : featureSmoothingWanted;
    uhdTemporalConsistencyMode = uhdActive ? detailConsistency : 0;
    // The two smoothing controls are percentages, so 50 is passed on as 0.5.
    n.featureGeometryRadius = TemporalFeatureGeometryRadius(uhdTemporalConsistencyMode,
                                                            {mouthMotionSmoothing / 100.0, eyeMotionSmoothing / 100.0},
                                                            !(nonDefaultControls && detailGeometryWanted));
    n.motionBlurNeed = MotionBlurNeed(nonDefaultControls, shutterFraction, rapidSuppressed, fullDecoder, hostPreview,
                                      motionBlur, uhdActive);
    // The widest need wins: radii of 2, 1 and 0 give 2. The result also decides which neighbours
    // have their face controls and detection insets compared in the loop.
    n.neighbourRadius = std::max({n.detailConsistencyRadius, n.featureGeometryRadius, n.motionBlurNeed});
    // Scales the size share by the stabilizer percentage: a share of 0.5 at 60 percent gives 0.3.
    // A result of 0 keeps the keyframe plan inactive.
    n.keyframeSizeShare =
        KeyframeStabilizerSizeShare(value->crop.extent, keyframeSmallFaces != 0) * keyframeStabilizer / 100.0;
    n.keyframes = KeyframeNeighbourPlan{};
    if (nonDefaultControls && !rapidSuppressed && !hostPreview && n.keyframeSizeShare > 0.0 && fullDecoder &&
        keyframeOffsetsPresent) {
        n.keyframes.active = true;
        n.keyframes.offsets = keyframeOffsets;
        // Offset 0 means the render frame is itself a keyframe. The fetch loop skips offset 0, so
        // this flag carries that fact to the scan range.
        n.keyframes.renderFrameIsKeyframe =
            std::find(keyframeOffsets.begin(), keyframeOffsets.end(), 0) != keyframeOffsets.end();
    }
    n.references.clear();
    // The time limit of 9e15 lies below 2^53 (about 9.007e15), so whole frame numbers, and those
    // one frame away, are still exact in a double.
    if (uhdActive && generatedFeatureDetail && detailConsistencyActive && nonDefaultControls &&
        std::isfinite(args.time) && std::fabs(args.time) < 9000000000000000.0) {
        n.references = SelectEnhancedDetailReferences(frameCenter, detailConsistency);
    }
    // Within this radius each offset is fetched. Beyond it, an offset is fetched only if it is a
    // counting reference or needed for keyframes.
    n.acquisitionRadius = std::max(uhdTemporalRadius, n.neighbourRadius);
    int32_t keyframeReach = 0;
    for (int32_t offset : n.keyframes.offsets) keyframeReach = std::max(keyframeReach, std::abs(offset));
    // If the render frame is the sole keyframe, the offsets are just {0} and the reach would be 0.
    // Raising it to 1 opens the block below, so that the shot around the frame can still be
    // determined.
    if (n.keyframes.active) keyframeReach = std::max(keyframeReach, 1);
    // Outer limit of the fetch loop. An acquisition radius of 2, a keyframe at +6 and a reference
    // at -9 give 9, though most offsets in between may be skipped.
    n.maximumOffset = std::max(n.acquisitionRadius, keyframeReach);
    for (const EnhancedDetailReference& reference : n.references) {
        n.maximumOffset = std::max(n.maximumOffset, std::abs(reference.offset));
    }
    // The status is kept rather than acted on here. If it failed, neighbours needed only for
    // keyframes are marked as having different controls.
    n.canonicalStatus = inference::CanonicalizeVelmoraParameters(params, n.canonicalControls);
    n.localizationWanted = (featureSmoothingWanted || detailConsistencyActive) && nonDefaultControls;
    n.scanFirst = 0;
    n.scanLast = 0;
    // The motion blur need is left out, so blur can widen the fetch without widening the range
    // scanned for shot boundaries.
    const int32_t m = std::max(n.detailConsistencyRadius, n.featureGeometryRadius);
    if (n.localizationWanted) {
        n.scanFirst = -m;
        n.scanLast = m;
        if (m >= 1) {
            // References stretch the scan on their own side: with m = 2 and a reference at -5 the
            // range becomes -5 to 2.
            for (const EnhancedDetailReference& reference : n.references) {
                n.scanFirst = std::min(n.scanFirst, reference.offset);
                n.scanLast = std::max(n.scanLast, reference.offset);
            }
        }
    }
    for (int32_t offset : n.keyframes.offsets) {
        n.scanFirst = std::min(n.scanFirst, offset);
        n.scanLast = std::max(n.scanLast, offset);
    }
    // A keyframe needs the boundaries on both of its sides known, even when its own offset 0 has
    // added nothing to the range.
    if (n.keyframes.active && n.keyframes.renderFrameIsKeyframe) {
        n.scanFirst = std::min(n.scanFirst, -1);
        n.scanLast = std::max(n.scanLast, 1);
    }
    // The index is built around frameCenter, so it is skipped when the given shot does not contain
    // that frame. renderShot then keeps its one-frame value.
    n.shotIndexWanted = ((n.localizationWanted && m >= 1) || n.keyframes.active) && shot.first <= frameCenter &&
                        frameCenter <= shot.last;
    // Conversion is put off when a completed decoded result for this source is already cached.
    // completedCacheFlag is read here, before the loop can lower it, so a later rejection does not
    // change this choice. The `decodedResults` pointer is used only if the two flags before it are
    // set.
    n.eagerConversion = n.maximumOffset >= 1 &&
                        !(nonDefaultControls && completedCacheFlag &&
                          renderer.decodedResults->HasCompletedFor(MakeRenderDecodedResultKey(descriptor).source));
    n.eagerLocalization = n.eagerConversion && args.sequential;
    // Starting value of a single frame, which stands unless the shot scan below replaces it.
    n.renderShot = KeyframeShot{frameCenter, frameCenter};

    const auto cancelled = [this] { return exchange.Cancelled(); };
    // Used for each cancelled exit of this method. Host images already moved into hostSources stay
    // there and are given back when the method starts again.
    const auto leaveCancelled = [this] {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    };
    const PixelBounds& bounds = sourceBounds;
    const double sourceAspect = sourceImage->pixelAspectRatio;
    uint64_t h = 0;

    if (n.maximumOffset >= 1) {
        // 3. The window's identity starts from the render frame and the references it borrows.
        h = ((SourceIdentityFingerprint(sourceIdentity) ^ 0xcbf29ce484222325ull) * kPrime ^
             (featureSmoothingWanted ? kFeatureWindowTag : kPlainWindowTag)) *
            kPrime;
        // The weight is hashed by its exact bit pattern, so the smallest change of a reference
        // weight changes the window hash.
        for (const EnhancedDetailReference& reference : n.references) {
            h = ((h ^ Signed(reference.offset)) * kPrime ^
                 static_cast<uint64_t>(std::bit_cast<uint32_t>(reference.weight))) *
                kPrime;
        }

        // 4. Every needed neighbour in increasing offset order.
        for (int32_t o = -n.maximumOffset; o <= n.maximumOffset; ++o) {
            if (o == 0) continue;
            // Skipped offsets leave the hash untouched. With a maximum of 3, an acquisition radius
            // of 1 and a keyframe at -3, the loop handles -3, -1 and 1.
            if (std::abs(o) > n.acquisitionRadius && !IsCountingReference(o) && !NeededForKeyframes(o)) continue;
            h = (h ^ Signed(o)) * kPrime;
            const double t = NeighborFrameTime(o);
            const std::string offsetLine = "render uhd_detail_temporal neighbor offset=" + std::to_string(o);
            // Both ends of the source range are valid times. Unlike a failed fetch, this case
            // leaves completedCacheFlag alone: the host was not asked for anything.
            if (args.sourceFirstFrame > t || t > args.sourceLastFrame) {
                Log(offsetLine + " rejected=out_of_range");
                h = (h ^ kOutOfRangeTag) * kPrime;
                continue;
            }
            std::unique_ptr<RenderImage> image;
            const TelemetryTimePoint fetchStart = std::chrono::steady_clock::now();
            try {
                image = FetchNeighborSource(t);
            } catch (const RenderAcquisitionError&) {
                // The `continue` below bypasses the normal recording after the try block, so the
                // time of a failed fetch is added here. Exceptions of other types pass through.
                telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalFetch, fetchStart,
                                                  std::chrono::steady_clock::now());
                // A neighbour that was in range but could not be used lowers this flag, here and
                // in the rejections that follow. Nothing in this method raises it again.
                completedCacheFlag = false;
                Log(offsetLine + " rejected=fetch_exception");
                h = (h ^ kFetchExceptionTag) * kPrime;
                continue;
            }
            telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalFetch, fetchStart,
                                              std::chrono::steady_clock::now());
            if (!image) {
                completedCacheFlag = false;
                Log(offsetLine + " rejected=missing");
                h = (h ^ kMissingTag) * kPrime;
                continue;
            }
            if (image->pixelAspectRatio != sourceAspect) {
                completedCacheFlag = false;
                Log(offsetLine + " rejected=pixel_aspect_ratio");
                h = (h ^ kPixelAspectTag) * kPrime;
                continue;
            }
            const int32_t c = UsableComponents(image->components);
            if (!IsSupportedComponentCount(c)) {
                completedCacheFlag = false;
                Log(offsetLine + " rejected=components");
                h = (h ^ kComponentsTag) * kPrime;
                continue;
            }
            memory.identities += 1;
            std::string identity;
            // Hashing the pixels can take long, so it polls for cancellation. Any other failure
            // ends the attempt by throwing, whereas the shot scan further down merely skips such a
            // frame.
            const Status identified = ImageContentIdentity(*image, c, cancelled, identity);
            if (identified.code == StatusCode::Cancelled) return leaveCancelled();
            if (!identified.ok()) throw RenderStatusError(identified);
            // The whole rectangle is compared, so a frame of equal size at another origin is
            // dropped too.
            if (!image->floatPixels || image->bounds != bounds) {
                completedCacheFlag = false;
                continue;
            }
            // Signatures are keyed by whole frame numbers. A neighbour at time 41.5 belongs to no
            // single frame and must not be recorded as frame 41.
            if (t == std::floor(t) && n.shotIndexWanted) {
                RecordShotSignature(static_cast<int64_t>(t), *image, c, identity);
            }
            // Ties the window hash to what the neighbour actually shows and to its component
            // count, not just to its position.
            h = (static_cast<uint64_t>(c) ^ ((SourceIdentityFingerprint(identity) ^ h) * kPrime)) * kPrime;

            // 12. Whether the neighbour was rendered with other face controls.
            if (std::abs(o) <= n.neighbourRadius || IsCountingReference(o)) {
                // Settings are read at the neighbour's own time, since controls can change over
                // time. If either parameter set cannot be made canonical, the neighbour counts as
                // different.
                const RenderSettings at = exchange.Settings(t);
                inference::VelmoraParameters theirs;
                inference::VelmoraParameters ours;
                const bool canonical = inference::CanonicalizeVelmoraParameters(ReadParameters(at), theirs).ok() &&
                                       inference::CanonicalizeVelmoraParameters(params, ours).ok();
                const bool comparable = canonical && at.Number("face_detection_crop_left") == insets.left &&
                                        at.Number("face_detection_crop_right") == insets.right &&
                                        at.Number("face_detection_crop_top") == insets.top &&
                                        at.Number("face_detection_crop_bottom") == insets.bottom;
                const bool same = comparable && inference::EffectiveVelmoraParameters(theirs) ==
                                                    inference::EffectiveVelmoraParameters(ours);
                n.controlsDiffer[o] = !same;
                // Folding both flags keeps three cases apart: equal controls (1, 1), comparable
                // but different ones (1, 0), and controls that could not be compared or whose
                // insets differ (0, 0).
                h = ((h ^ static_cast<uint64_t>(comparable)) * kPrime ^ static_cast<uint64_t>(same)) * kPrime;
            } else if (NeededForKeyframes(o)) {
                // A neighbour needed only for keyframes is compared by its effective parameters
                // alone. The detection insets play no part, and the outcome is not folded into the
                // window hash.
                const RenderSettings at = exchange.Settings(t);
                inference::VelmoraParameters theirs;
                const bool canonical = inference::CanonicalizeVelmoraParameters(ReadParameters(at), theirs).ok();
                n.controlsDiffer[o] = !canonical || !n.canonicalStatus.ok() ||
                                      !(inference::EffectiveVelmoraParameters(theirs) ==
                                        inference::EffectiveVelmoraParameters(n.canonicalControls));
            }

            // 13. A feature-geometry neighbour no stage keeps whole is localized and cropped now.
            if (n.localizationWanted && n.eagerLocalization && !NeededForDetail(o) &&
                std::abs(o) <= n.neighbourRadius) {
                // The entry exists even if a step below fails. Its status and reason then tell a
                // later reader why the crops are empty.
                NeighbourGeometryProducts& products = n.geometryProducts[o];
                // Local on purpose: the converted full frame is freed at the end of this block and
                // only landmarks and crops are kept, which holds memory down over a long window.
                cv::Mat frame;
                products.status = ConvertHostFrameToSrgb(*image, frame, false);
                if (products.status.code == StatusCode::Cancelled) return leaveCancelled();
                if (products.status.ok() &&
                    (frame.cols != bounds.x2 - bounds.x1 || frame.rows != bounds.y2 - bounds.y1)) {
                    products.status = Status::Error(StatusCode::Internal, "Neighbour size changed");
                }
                if (products.status.ok()) {
                    products.reason = LocalizeNeighbor(DetailNeighborStorage{o, frame, identity}, products.landmarks);
                }
                CropTransform crop;
                // LocalizeNeighbor reports success as an empty reason, so both the status and the
                // reason have to be checked before the landmarks are used.
                if (products.status.ok() && products.reason.empty() &&
                    ComputeWorkingCropTransform(products.landmarks, crop).ok()) {
                    // Held in a shared pointer while sampling runs, because the sampler receives
                    // just the raw pointer.
                    const std::shared_ptr<const FrameEdgeFillPlan> plan = EdgeFillPlanForOffset(o);
                    SampleCropWithEdgeFill(frame, crop.imageToCrop, 512, plan.get(), products.crop);
                    if (featureSmoothingWanted) {
                        // step1() gives the row stride in float elements rather than bytes and
                        // includes any row padding. A tightly packed row of 1920 RGB pixels has a
                        // stride of 5760.
                        const FloatRgbFrame view{frame.ptr<float>(), frame.cols, frame.rows,
                                                 static_cast<int64_t>(frame.step1())};
                        products.cropStatus = SampleAntialiasedDetailCrop(
                            view, crop, 512, products.detailCrop, DetailCropBorder::Zero, DetailCropKernel::Bilinear);
                    }
                    memory.productBytes +=
                        DetailFrameLedger::Bytes(products.crop) + DetailFrameLedger::Bytes(products.detailCrop);
                }
            }

            // 14 and 15. Keep the host image only for a stage that needs the full frame; convert
            // it at once when the render converts eagerly.
            if (!NeededForDetail(o)) image.reset();
            if (image) {
                // From here the host image is counted in the ledger, so each path that drops it
                // must release it there first.
                memory.AddHostFrame(*image);
                if (n.eagerConversion) {
                    // The entry is kept when conversion fails as well, with the status saying so
                    // and no bytes counted.
                    EagerFrame& e = n.eagerFrames[o];
                    e.status = ConvertHostFrameToSrgb(*image, e.frame, false);
                    if (e.status.code == StatusCode::Cancelled) {
                        // The image has not reached hostSources yet, so the cleanup at the start
                        // of the next run would not find it. Its share must be returned before
                        // leaving.
                        memory.ReleaseHostFrame(*image);
                        return leaveCancelled();
                    }
                    // The converted frame is added before the host image is released, so the
                    // ledger shows both during the moment when both exist.
                    if (e.status.ok() && !e.frame.empty()) memory.fullFrames.Add(DetailFrameLedger::Bytes(e.frame));
                    memory.ReleaseHostFrame(*image);
                    image.reset();
                    // A keyframe that only the stabilizer reads keeps its geometry and detail
                    // crop, not the frame in the eager list.
                    const bool keyframeOnly = n.keyframes.active && DetailStagesForOffset(o) == 0 &&
                                              std::find(n.keyframes.offsets.begin(), n.keyframes.offsets.end(), o) !=
                                                  n.keyframes.offsets.end();
                    if (args.sequential && e.status.ok() && e.frame.cols == bounds.x2 - bounds.x1 &&
                        e.frame.rows == bounds.y2 - bounds.y1 && keyframeOnly) {
                        StoreKeyframeNeighborDetail(o, e.frame, identity);
                        // The size has to be read before release() empties the matrix, otherwise
                        // zero bytes would be returned to the ledger.
                        memory.fullFrames.Release(DetailFrameLedger::Bytes(e.frame));
                        e.frame.release();
                        // The status stays ok although the frame is now empty, so this flag is
                        // what tells the two situations apart.
                        e.unavailable = true;
                    }
                }
            }
            // The entry is added even if the image is gone. Identity and component count remain on
            // record for an accepted neighbour, and the image pointer is null once it was
            // converted or not needed whole.
            DetailHostSource entry;
            entry.offset = o;
            entry.image = std::move(image);
            entry.identity = identity;
            entry.components = c;
            n.hostSources.push_back(std::move(entry));
            if (exchange.Cancelled()) return leaveCancelled();
        }

        // 5. The shot that holds the render frame.
        if (n.shotIndexWanted) {
            // At a fractional time such as 40.5 the source image is not the picture of
            // frameCenter. It is not recorded then, and the loop below obtains that frame like any
            // other.
            if (args.time == static_cast<double>(frameCenter)) {
                RecordShotSignature(frameCenter, *sourceImage, components, sourceIdentity);
            }
            uint32_t signatureFetches = 0;
            // Takes in one frame more on each side than the scan, because a boundary lies between
            // two frames and needs both signatures. For centre 100, scan -2 to 2 and shot 90 to
            // 101, the frames are 97 to 101.
            const int64_t from = std::max(shot.first, frameCenter + n.scanFirst - 1);
            const int64_t to = std::min(shot.last, frameCenter + n.scanLast + 1);
            for (int64_t f = from; f <= to; ++f) {
                if (n.shotSignatures.count(f) != 0) continue;
                if (renderer.shotSignatures) {
                    // Accepted by key alone, unlike in RecordShotSignature: checking the content
                    // would need the very fetch this lookup saves.
                    if (auto known = renderer.shotSignatures->Lookup(ShotSignatureKeyFor(f))) {
                        n.shotSignatures[f] = std::move(known);
                        continue;
                    }
                }
                std::unique_ptr<RenderImage> image;
                const TelemetryTimePoint fetchStart = std::chrono::steady_clock::now();
                try {
                    image = FetchNeighborSource(static_cast<double>(f));
                } catch (const RenderAcquisitionError&) {
                    // A failed fetch is treated as a missing image, so the single test below
                    // covers both.
                    image.reset();
                }
                telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalFetch, fetchStart,
                                                  std::chrono::steady_clock::now());
                signatureFetches += 1;
                const int32_t c = image ? UsableComponents(image->components) : 0;
                if (!image || !image->floatPixels || !IsSupportedComponentCount(c) ||
                    image->pixelAspectRatio != sourceAspect || image->bounds != bounds) {
                    completedCacheFlag = false;
                    continue;
                }
                memory.identities += 1;
                std::string identity;
                const Status identified = ImageContentIdentity(*image, c, cancelled, identity);
                if (identified.code == StatusCode::Cancelled) return leaveCancelled();
                if (!identified.ok()) {
                    // An unidentified frame leaves a gap in the signatures instead of ending the
                    // attempt. The gap can surface as an unknown boundary.
                    completedCacheFlag = false;
                    continue;
                }
                RecordShotSignature(f, *image, c, identity);
                image.reset();
                if (exchange.Cancelled()) return leaveCancelled();
            }
            int unknown = 0;
            // Null stands for a frame without a signature. The returned pointer refers into
            // shotSignatures, so the map must not change while ShotAround is running.
            const auto lookup = [&n](int64_t frame) -> const ShotSignature* {
                const auto found = n.shotSignatures.find(frame);
                return found == n.shotSignatures.end() ? nullptr : &found->second->signature;
            };
            const std::pair<int64_t, int64_t> around =
                ShotAround(frameCenter, frameCenter + n.scanFirst, frameCenter + n.scanLast, shot.first, shot.last,
                           lookup, &unknown, ShotBoundaryThresholds{0.2, 0.45, 2.0, 0.5});
            n.renderShot = KeyframeShot{around.first, around.second};
            // The shot limits rest on incomplete evidence when a boundary could not be judged, so
            // the flag is lowered here too.
            if (unknown > 0) completedCacheFlag = false;
            Log("render shot_index first=" + std::to_string(around.first) + " last=" + std::to_string(around.second) +
                " scan=" + std::to_string(frameCenter + n.scanFirst) + "," + std::to_string(frameCenter + n.scanLast) +
                " unknown_boundaries=" + std::to_string(unknown) + " signatures=" +
                std::to_string(n.shotSignatures.size()) + " signature_fetches=" + std::to_string(signatureFetches));
            // The limits are folded in relative to the render frame: a shot of 96 to 103 around
            // frame 100 contributes -4 and 3. The count of unknown boundaries is included, so a
            // shot found with gaps hashes differently from one found without.
            h = ((((h ^ kShotTag) * kPrime ^ Signed(around.first - frameCenter)) * kPrime ^
                  Signed(around.second - frameCenter)) *
                     kPrime ^
                 Signed(unknown)) *
                kPrime;
        }
        Log("render uhd_detail_temporal window_hash=" + std::to_string(h) +
            " fetched=" + std::to_string(n.hostSources.size()));
    }
    // Stored on the path without neighbours as well, where it is 0. A cancelled exit does not get
    // here and leaves the 0 set by Reset.
    n.windowHash = h;
    // The elapsed time runs from neuralDecisionStart, which is set before this method, so it is
    // not the duration of the acquisition alone. "fetched" counts accepted neighbours and leaves
    // out rejected ones and frames fetched just for signatures.
    Log("render stage=uhd-neighbor-acquisition elapsed_ms=" + Fixed6(MillisecondsSince(neuralDecisionStart)) +
        " gate=" + gateName + " activation=" + Fixed6(uhdActivation) + " radius=" + std::to_string(uhdTemporalRadius) +
        " fetched=" + std::to_string(n.hostSources.size()));
    return Flow::Continue;
}

}  // namespace velmora::native
