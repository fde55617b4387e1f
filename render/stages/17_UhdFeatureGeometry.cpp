// The feature geometry of the render frame in its 512 crop (photographed, neutral and edited eyes
// and mouth), made once per attempt and, when smoothing or UHD detail consistency asks for it,
// brought into line with the neighbours' geometry.

#include <cmath>

#include "detail/SourceFeatureTrajectory.h"
#include "detail/TemporalFeatureGeometry.h"
#include "detail/UhdEditMotion.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// 786432 floats, the length of a 512 x 512 three-channel decode. Buffers are compared with it
// because a cv::Mat header over a raw pointer cannot tell when the buffer is too short.
constexpr size_t kDecodeFloats = static_cast<size_t>(512) * 512 * 3;
constexpr size_t kOcclusionFloats = static_cast<size_t>(64) * 64;

// Row-major 3 x 3 product. For column vectors, b acts first and a second, so swapping the
// arguments gives a different transform. The sums accumulate in c, which therefore has to start
// zeroed.
std::array<double, 9> Multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) c[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
        }
    }
    return c;
}

}  // namespace

std::array<double, 2> UhdFeatureAlignmentOffset(const std::optional<std::array<double, 2>>& keyframeOffset,
                                                const std::optional<NeutralAlignmentResult>& smoothed,
                                                const std::optional<std::array<double, 2>>& uhdSourceOffset,
                                                const std::optional<NeutralAlignmentResult>& neutralRegistration) {
    // The first source present wins and the offsets are never added together: with a keyframe
    // offset of {0.5, -0.25} and a smoothed dx of 2, the result is {0.5, -0.25}.
    if (keyframeOffset) return *keyframeOffset;
    if (smoothed) return {smoothed->dx, smoothed->dy};
    if (uhdSourceOffset) return *uhdSourceOffset;
    // Unlike the smoothed alignment, where presence is enough, a neutral registration counts only
    // when it was accepted; otherwise the landmarks stay where they are.
    if (neutralRegistration && neutralRegistration->accepted) return {neutralRegistration->dx, neutralRegistration->dy};
    return {0.0, 0.0};
}

// Returns false only on cancellation. Other failures return true, clear completedCacheFlag and
// keep whatever geometry was reached, so a caller cannot read true as proof that the decode was
// stabilized. The order matters: landmarks are refined on the decode first, then the alignment
// offset is removed, then the neighbours' observations correct the decode.
bool ProductionRenderer::Attempt::ResolveUhdFeatureGeometry() {
    // The prepared UHD detail source, when this attempt has one for its request.
    const bool uhdReadinessMatches = UhdDetailReadinessMatches();
    if (featureGeometryDone || !featureGeometryWanted || !neutral || !(featureSmoothingWanted || uhdReadinessMatches)) {
        return true;
    }
    // Set before the work, so a later call returns at once even if this one ends early. Running
    // the body again would stabilize a decode that had already been corrected.
    featureGeometryDone = true;
    featureCropLandmarks.clear();
    for (const Point2d& p : value->landmarks)
        featureCropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
    if (!neutral->featureLandmarksValid) completedCacheFlag = false;

    // An empty list is the signal, tested further down, that there is no refined edited geometry.
    // It stays empty when the decode is not 512 x 512 x 3 or when the refinement fails.
    uhdDetailLandmarks.clear();
    if (edited->rgb.size() == kDecodeFloats) {
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        Status refined;
        {
            // The inner scope gives the lease back before the logging and the longer geometry
            // work. Cancellation is tested once the lease is held and again after the refiner, as
            // time passes in both.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            if (AttemptCancelled()) return false;
            // The refiner gets the landmarks before the alignment offset is subtracted; moving
            // that subtraction above this call would change its starting points.
            refined =
                runtimeState->refiner.RefineGeneratedCrop(edited->rgb.data(), featureCropLandmarks, uhdDetailLandmarks);
        }
        if (AttemptCancelled()) return false;
        // Clearing drops anything a failed refinement may have written, so the early return below
        // is taken and no stabilization runs on partial points.
        if (!refined.ok()) {
            uhdDetailLandmarks.clear();
            completedCacheFlag = false;
        }
        Log("render uhd_feature_landmarks tier=edited elapsed_ms=" + Fixed6(MillisecondsSince(start)) +
            " status=" + (refined.ok() ? std::string("ok") : refined.message));
    }

    const std::optional<std::array<double, 2>> keyframeOffset =
        keyframes.applied ? std::optional<std::array<double, 2>>(keyframes.registrationOffset) : std::nullopt;
    // The readiness is dereferenced only when it matches this attempt's request; otherwise its
    // offset takes no part in the choice.
    const std::optional<std::array<double, 2>> uhdSourceOffset =
        uhdReadinessMatches ? std::optional<std::array<double, 2>>(std::array<double, 2>{
                                  uhdReadiness->source.alignment_dx, uhdReadiness->source.alignment_dy})
                            : std::nullopt;
    featureAlignmentOffset =
        UhdFeatureAlignmentOffset(keyframeOffset, smoothedAlignment, uhdSourceOffset, neutral->registration);
    // The offset is subtracted, not added: with dx = 1.5 a landmark at x = 300 moves to 298.5. The
    // neighbours' landmarks below are treated the same way, each with its own alignment.
    for (Point2d& p : featureCropLandmarks) {
        p.x -= featureAlignmentOffset[0];
        p.y -= featureAlignmentOffset[1];
    }
    // The shifted source landmarks are complete here, so a caller that needs only those is served.
    // Going on needs refined edited landmarks, which also implies that the decode passed the size
    // test above; the image header below relies on that.
    if (!detailGeometryWanted || uhdDetailLandmarks.empty()) return true;

    const TelemetryTimePoint geometryStart = std::chrono::steady_clock::now();
    const CancelCallback cancel = [this] { return AttemptCancelled(); };
    UhdFeatureGeometry geometry;
    geometry.source = featureCropLandmarks;
    geometry.neutral = neutral->featureLandmarks;
    geometry.edited = uhdDetailLandmarks;

    std::vector<std::vector<Point2d>> shifted;
    // Reserving one slot per neighbour keeps emplace_back from reallocating, so lists already
    // placed do not move while later ones are added.
    shifted.reserve(enhancedNeighbors.size());
    std::vector<TemporalFeatureObservation> observations;
    for (const EnhancedNeighborInput& n : enhancedNeighbors) {
        // The radius is inclusive on both sides: with a radius of 2, offsets -2 to 2 pass and 3 is
        // skipped.
        if (n.liveLandmarks.empty() || std::abs(n.offset) > neighbours.featureGeometryRadius) continue;
        if (AttemptCancelled()) return false;
        // Works on a copy, so the neighbour's stored landmarks stay unshifted for other readers. A
        // neighbour without an accepted alignment still takes part, with its landmarks as they
        // are.
        std::vector<Point2d>& landmarks = shifted.emplace_back(n.cropLandmarks);
        if (n.alignment.accepted) {
            for (Point2d& p : landmarks) {
                p.x -= n.alignment.dx;
                p.y -= n.alignment.dy;
            }
        }
        TemporalFeatureObservation observation;
        observation.offset = n.offset;
        observation.geometry.source = landmarks;
        observation.geometry.neutral = n.rawLandmarks;
        observation.geometry.edited = n.liveLandmarks;
        observation.usable = true;
        observation.weight = n.weight;
        observations.push_back(observation);
    }

    // A header over the decode's own memory, with no copy. It is valid only while that decode is
    // alive, and `edited` is pointed at another one further down.
    const cv::Mat image(512, 512, CV_32FC3, const_cast<float*>(edited->rgb.data()));
    const cv::Mat occlusion = edited->occlusion.size() == kOcclusionFloats
                                  ? cv::Mat(64, 64, CV_32FC1, const_cast<float*>(edited->occlusion.data()))
                                  : cv::Mat();
    const FeatureMotionSmoothing smoothing{mouthSmoothingFraction, eyeSmoothingFraction};
    Status s;
    TemporalFeatureGeometryResult plain;
    SourceFeatureTrajectoryResult trajectory;
    // Points at the trajectory result only after that path succeeds. After a failure the closing
    // log line reads the untouched plain result.
    TemporalFeatureGeometryResult* result = &plain;
    if (featureSmoothingWanted) {
        cv::Mat detailCrop;
        // If this fails, the trajectory is skipped and the status reaches the shared check below,
        // which clears completedCacheFlag.
        s = CanonicalSourceDetailCrop(detailCrop);
        std::vector<SourceFeatureObservation> sources;
        // This list is filtered separately from the observations: it asks for a detail crop, not
        // for live landmarks, so the two can differ in length and must be matched by offset, not
        // by index.
        for (const EnhancedNeighborInput& n : enhancedNeighbors) {
            // Only feature-detail inputs carry the neighbour's detail crop.
            if (!n.canonical || n.canonical->detailCrop.empty() ||
                std::abs(n.offset) > neighbours.featureGeometryRadius) {
                continue;
            }
            const CanonicalFeatureInput& c = *n.canonical;
            SourceFeatureObservation o;
            o.offset = n.offset;
            o.image = c.detailCrop;
            o.geometry.source = c.cropLandmarks;
            if (c.raw) o.geometry.neutral = c.raw->refinedLandmarks;
            if (c.live) o.geometry.edited = c.live->refinedLandmarks;
            if (c.raw) {
                const NeutralAlignmentResult alignment = c.raw->alignment;
                if (alignment.accepted) o.landmarkOffset = Point2d{alignment.dx, alignment.dy};
            }
            // Takes a point from the neighbour's crop to frame pixels and then into this frame's
            // crop. If cropToImage is 2x + 40 and imageToCrop is 0.5x - 10, then x = 100 goes to
            // 240 and then 110, and the product does the same in one step as x + 10.
            o.transform = Multiply(value->crop.imageToCrop, c.crop.cropToImage);
            o.usable = true;
            o.mayMatch = true;
            o.mayMatchKnown = true;
            o.confidence = n.weight;
            sources.push_back(o);
        }
        if (s.ok()) {
            SourceFeatureFrame own;
            own.image = detailCrop;
            own.geometry = geometry;
            // The source points in this geometry have already had the offset subtracted, so the
            // offset is handed over with them.
            own.landmarkOffset = Point2d{featureAlignmentOffset[0], featureAlignmentOffset[1]};
            s = ReconstructSourceFeatureTrajectory(own, image, occlusion, observations, sources,
                                                   uhdTemporalConsistencyMode, false, smoothing, trajectory, cancel,
                                                   uhdActive);
        }
        // Tested apart from the status, because a run can succeed overall and still report a
        // retryable failure.
        if (trajectory.retryableFailure) completedCacheFlag = false;
        Log("render source_feature_trajectory references=" + std::to_string(trajectory.references) +
            " considered=" + std::to_string(trajectory.considered) +
            " accepted_source_regions=" + std::to_string(trajectory.acceptedSourceRegions) +
            " rejected_source_regions=" + std::to_string(trajectory.rejectedSourceRegions) +
            " anchor_neighbors=" + std::to_string(trajectory.anchorNeighbors) +
            " rejected_anchor_neighbors=" + std::to_string(trajectory.rejectedAnchorNeighbors) +
            " transported_anchors=" + std::to_string(trajectory.transportedAnchors) +
            " rejected_anchor_correspondences=" + std::to_string(trajectory.rejectedAnchorCorrespondences) +
            " mean_anchor_adjustment=" + Fixed6(trajectory.meanAnchorAdjustment) +
            " retryable_failure=" + (trajectory.retryableFailure ? "1" : "0") +
            " correspondence_ms=" + Fixed6(trajectory.correspondenceMs) + " total_ms=" + Fixed6(trajectory.totalMs));
        if (s.ok()) {
            result = &trajectory;
            // Only a full landmark set replaces the current one; with any other count the shifted
            // landmarks stay.
            if (trajectory.sourceLandmarks.size() == static_cast<size_t>(kLandmarkCount)) {
                featureCropLandmarks = trajectory.sourceLandmarks;
            }
        }
    } else {
        // The landmarks refined on the decodes step by their own measurement error; the edit the
        // decode's pixels show tells that apart from a decode that wobbles. Detail consistency
        // reads the same flows while the decode stays as it is.
        cv::Mat editForward, editBackward;
        if (uhdTemporalConsistencyMode > 0 && !observations.empty() && neutral->decode.rgb.size() == kDecodeFloats) {
            // A flow that failed leaves both empty: the geometry then steadies without it.
            const Status motion = OwnEditFlow(editForward, editBackward);
            if (motion.code == StatusCode::Cancelled || AttemptCancelled()) return false;
        }
        // Only the backward flow is used here, but OwnEditFlow keeps both directions for later
        // requests on the same decodes.
        s = StabilizeTemporalFeatureGeometry(geometry, image, occlusion, observations, uhdTemporalConsistencyMode,
                                             false, plain, cancel, FeatureMotionSmoothing{0.0, 0.0}, editBackward);
    }
    if (s.code == StatusCode::Cancelled || AttemptCancelled()) return false;
    if (!s.ok()) {
        completedCacheFlag = false;
    } else if (!result->displacement.empty() && !result->image.empty() && result->image.type() == CV_32FC3 &&
               result->image.total() * 3 == kDecodeFloats && result->occlusion.type() == CV_32FC1 &&
               result->occlusion.total() == kOcclusionFloats) {
        // Every later stage reads the edited decode through `edited`, so replacing it rebinds them all.
        // A geometry that moved nothing leaves the decode, which stays the one its references share.
        auto corrected = std::make_shared<inference::LivePortraitDecodeResult>(*edited);
        // The assignments below read one unbroken run of floats from the first row. A matrix with
        // gaps between its rows is cloned first, or padding would be copied as pixels.
        const cv::Mat pixels = result->image.isContinuous() ? result->image : result->image.clone();
        const cv::Mat cells = result->occlusion.isContinuous() ? result->occlusion : result->occlusion.clone();
        corrected->rgb.assign(pixels.ptr<float>(), pixels.ptr<float>() + kDecodeFloats);
        corrected->occlusion.assign(cells.ptr<float>(), cells.ptr<float>() + kOcclusionFloats);
        // The correction went into a copy, so other holders of the former decode see no change.
        // The new pointer also makes KeepsEditFlowOf return false, so OwnEditFlow does not reuse
        // the flow of the uncorrected pixels.
        edited = std::move(corrected);
        uhdDetailLandmarks = std::move(result->landmarks);
    }
    const double ms = MillisecondsSince(geometryStart);
    telemetry.AddStageMilliseconds(RenderHotPathStage::FeatureTrajectory, ms);
    Log("render feature_trajectory mode=" + std::to_string(uhdTemporalConsistencyMode) +
        " mouth_smoothing=" + Fixed6(mouthMotionSmoothing) + " eye_smoothing=" + Fixed6(eyeMotionSmoothing) +
        " radius=" + std::to_string(neighbours.featureGeometryRadius) + " accepted_regions=" +
        std::to_string(result->acceptedRegions) + " changed_regions=" + std::to_string(result->changedRegions) +
        " max_generator_px=" + Fixed6(result->maxGeneratorPx) + " elapsed_ms=" + Fixed6(ms) +
        " status=" + (s.ok() ? std::string("ok") : s.message));
    return true;
}

// ---- The frame's edit flow, shared with its neighbours ---------------------------------------------

namespace {

// Forward and backward flows packed side by side.
constexpr size_t kEditFlowFloats = static_cast<size_t>(512) * 512 * 4;

}  // namespace

// Looks the flow pair up in the given cache and measures it on a miss. The outputs are to be used
// only when the status is a success.
Status ProductionRenderer::Attempt::EditFlowPair(inference::DecodedResultCache& cache,
                                                 const inference::DecodedResultCacheKey& referenceKey,
                                                 const cv::Mat& live, const cv::Mat& raw, cv::Mat& forward,
                                                 cv::Mat& backward) {
    // Stored beside the references, under the live key, as the keyframe workers store theirs.
    inference::DecodedResultCacheKey key = referenceKey;
    // Only the reference kind differs from the live key, which keeps the flows from colliding with
    // the decode stored under that key.
    key.completed.referenceKind = kEditFlowReferenceKind + 1;  // refined edit flow
    std::shared_ptr<const inference::ReferenceDecodeResult> hit = cache.LookupReference(key);
    if (hit && &cache == renderer.frameLocalReferences.get()) memory.frameLocalHits += 1;
    // An entry of any other length is treated as a miss and measured again.
    if (hit && hit->editFlowPair.size() == kEditFlowFloats) {
        // Channels 0 and 1 hold the forward flow, 2 and 3 the backward flow, the order in which
        // they are merged below. Split and merge allocate new matrices, so the outputs do not
        // depend on the cache entry's lifetime.
        const cv::Mat packed(512, 512, CV_32FC4, const_cast<float*>(hit->editFlowPair.data()));
        cv::Mat channels[4];
        cv::split(packed, channels);
        cv::merge(std::vector<cv::Mat>{channels[0], channels[1]}, forward);
        cv::merge(std::vector<cv::Mat>{channels[2], channels[3]}, backward);
        detailCounters.editFlowReuses += 1;
        return Status::Success();
    }
    // Remembered so that a fallback during this measurement shows up: if the count goes from 2 to
    // 3, the caller still gets the flow but it is not published. Without a flow scope both
    // readings are 0 and the flow is published.
    const int32_t before = flowScope ? flowScope->transientFallbacks : 0;
    const Status measured =
        EstimateUhdEditFlow(live, raw, true, forward, backward, [this] { return AttemptCancelled(); });
    if (!measured.ok()) return measured;
    detailCounters.editFlowsMeasured += 1;
    if ((flowScope ? flowScope->transientFallbacks : 0) == before) {
        cv::Mat packed;
        cv::merge(std::vector<cv::Mat>{forward, backward}, packed);
        inference::ReferenceDecodeResult flows;
        flows.editFlowPair.assign(packed.ptr<float>(), packed.ptr<float>() + kEditFlowFloats);
        inference::DecodedResultPublicationContext context{0, false, true, false};
        // Marks the entry as current only if the analysis cache's epoch is still the generation
        // this attempt holds.
        context.current = renderer.analysisCache->Epoch() == runtimeCacheGeneration;
        static_cast<void>(cache.PublishReference(key, std::move(flows),
                                                 context));  // a refused publication only costs a later measurement
    }
    return Status::Success();
}

// Tries the pair kept in this attempt, then the shared reference cache, then a direct measurement.
// The outputs are emptied first and again on failure, because callers take empty matrices to mean
// that there is no flow.
Status ProductionRenderer::Attempt::OwnEditFlow(cv::Mat& forward, cv::Mat& backward) {
    forward.release();
    backward.release();
    if (!edited || !neutral || edited->rgb.size() != kDecodeFloats || neutral->decode.rgb.size() != kDecodeFloats) {
        return Status::Error(StatusCode::InvalidArgument, "UHD edit motion needs 512 x 512 RGB generations.");
    }
    if (KeepsEditFlowOf(edited)) {
        // Assigning a cv::Mat shares its pixels, so writing into the returned flow would also
        // change the kept one.
        forward = ownEditFlow.forward;
        backward = ownEditFlow.backward;
        return Status::Success();
    }
    const cv::Mat live(512, 512, CV_32FC3, const_cast<float*>(edited->rgb.data()));
    const cv::Mat raw(512, 512, CV_32FC3, const_cast<float*>(neutral->decode.rgb.data()));
    Status status;
    // The cache key describes the decode as it was first produced. Once `edited` has been replaced
    // by a corrected copy, its flow must not be stored or looked up under that key, so it is
    // measured directly.
    if (edited == decodedEdited && ownReferences.matches && ownReferences.rawFound && ownReferences.liveFound) {
        status = EditFlowPair(References(), ownReferences.live, live, raw, forward, backward);
    } else {
        status = EstimateUhdEditFlow(live, raw, true, forward, backward, [this] { return AttemptCancelled(); });
        if (status.ok()) detailCounters.editFlowsMeasured += 1;
    }
    if (!status.ok()) {
        forward.release();
        backward.release();
        return status;
    }
    // Keeping the decode pointers with the flows holds both decodes alive, so a new decode cannot
    // reuse their addresses and be mistaken for them.
    ownEditFlow = EditFlowOfDecodes{edited, neutral, forward, backward};
    return Status::Success();
}

bool ProductionRenderer::Attempt::KeepsEditFlowOf(
    const std::shared_ptr<const inference::LivePortraitDecodeResult>& face) const {
    // Compares pointers, not pixels: an equal copy counts as a different face. The neutral decode
    // has to match too, since the flow runs between the two.
    return face && ownEditFlow.edited == face && ownEditFlow.neutral == neutral && !ownEditFlow.forward.empty() &&
           !ownEditFlow.backward.empty();
}

}  // namespace velmora::native
