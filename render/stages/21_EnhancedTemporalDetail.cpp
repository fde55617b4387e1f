// Enhanced temporal detail: the generated eyes and mouth of the UHD result are steadied against
// the generated detail of the grid frames around the render frame. Each reference frame's detail
// is rebuilt from its own crop and reference decodes; the coverage of its generated detail is kept
// in the reference cache so that later renders of the same crop skip the reprojection.

#include <bit>

#include "detail/EnhancedDetailStabilization.h"
#include "detail/UhdDetailReprojection.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdGeneratedCoverageSource.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "inference/CachedGeneratedDetail.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// One float per crop pixel, 262144 in all; an RGB face holds three times that, 786432.
constexpr size_t kCropPlaneFloats = size_t{512} * 512;
// Mixes the coverage key's digest in EnhancedDetailFrameProvider. It must stay odd: multiplying by
// an odd number modulo 2^64 loses no bits. Another value would give other keys, and coverage
// stored under the old ones would not be found.
constexpr uint64_t kDigestPrime = 0x100000001b3ull;

// The first pixel of a feature class that also asks for generated detail, row by row.
bool AnyClassedPixelNeedsDetail(const cv::Mat& classes, const std::vector<float>& weights) {
    // The shapes are checked before the raw row pointers are used. A wrong shape answers false,
    // the same as a face that needs no detail, so the caller skips the work without an error.
    if (classes.type() != CV_8UC1 || classes.rows != 512 || classes.cols != 512 || weights.size() != kCropPlaneFloats) {
        return false;
    }
    for (int y = 0; y < classes.rows; ++y) {
        const uint8_t* row = classes.ptr<uint8_t>(y);
        const float* weight = weights.data() + static_cast<size_t>(y) * 512;
        for (int x = 0; x < classes.cols; ++x) {
            if (row[x] != 0 && weight[x] > 0.0f) return true;
        }
    }
    return false;
}

}  // namespace

// Builds the render frame's own detail, lets the stabilizer compare it with the references, and
// adds the resulting correction to generatedDetailPlane. Cancellation is the one outcome that
// leaves the attempt; after any other failure the plane keeps its unsteadied detail and the render
// continues. The edited decode and the UHD readiness must exist on entry.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::EnhancedTemporalDetail(Point2d offset) {
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    const CancelCallback cancelled = [this] { return AttemptCancelled(); };
    const int n = uhdReadiness->source.dimension;
    EnhancedDetailFrame frame;
    cv::Mat classes;

    Status status = BuildEnhancedDetailFeatureClasses(uhdDetailLandmarks, classes, cancelled);
    bool built = false;
    // Having no class map, or no classed pixel with a positive weight, is not a failure: the
    // status stays ok, delta stays empty and completedCacheFlag is left alone.
    if (status.ok() && !classes.empty() && classes.rows > 0 &&
        AnyClassedPixelNeedsDetail(classes, generatedDetailWeights)) {
        // cv::Mat has no constructor for const pixels, hence the cast. Both matrices are views
        // over existing buffers and own nothing, so those buffers must outlive the call and the
        // decode must not be written through the view.
        const cv::Mat face(512, 512, CV_32FC3, const_cast<float*>(edited->rgb.data()));
        const cv::Mat weights(512, 512, CV_32FC1, generatedDetailWeights.data());
        status = BuildEnhancedDetailFrame(renderCrop, face, weights, generatedDetailPlane, n, offset, frame, cancelled,
                                          classes);
        built = status.ok();
    }

    EnhancedDetailDiagnostics diagnostics;
    // Reset here and raised by EnhancedDetailFrameProvider, so the log line counts the hits of
    // this stage alone.
    enhancedNeighborCacheHits = 0;
    std::vector<float> delta;
    if (built) {
        const EnhancedDetailReferenceCallback provider = [this](int reference, EnhancedDetailFrame& out) {
            return EnhancedDetailFrameProvider(reference, out);
        };
        status = StabilizeEnhancedDetailReferences(frame, detailConsistency, neighbours.references, provider, delta,
                                                   diagnostics, cancelled);
    }
    if (status.code == StatusCode::Cancelled || StageStopRequested("enhanced-temporal")) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // A failed or retryable outcome could turn out differently next time, so the flag is
    // withdrawn. A retryable failure with an ok status still lets a valid delta be applied below.
    if (!status.ok() || diagnostics.retryableFailure) completedCacheFlag = false;
    // The correction is added float by float, so a delta of another length is ignored rather than
    // applied in part.
    if (status.ok() && !delta.empty() && delta.size() == generatedDetailPlane.size()) {
        for (size_t i = 0; i < delta.size(); ++i) generatedDetailPlane[i] += delta[i];
    }
    Log("render enhanced_detail_temporal mode=" + std::to_string(detailConsistency) +
        " accepted=" + std::to_string(diagnostics.accepted) + " rejected=" + std::to_string(diagnostics.rejected) +
        " changed_pixels=" + std::to_string(diagnostics.changedPixels) + " neighbor_cache_hits=" +
        std::to_string(enhancedNeighborCacheHits) + " retryable_failure=" + (diagnostics.retryableFailure ? "1" : "0") +
        " elapsed_ms=" + Fixed6(MillisecondsSince(start)) +
        " status=" + (status.ok() ? std::string("ok") : status.message));
    return Flow::Continue;
}

// Rebuilds one reference frame's detail for the stabilizer: geometry, canonical input, coverage
// from the cache or by reprojection, then the enhancement and the frame. Success with the frame
// untouched means that this reference has nothing to offer; an error status means that the work
// failed or was cancelled.
Status ProductionRenderer::Attempt::EnhancedDetailFrameProvider(int32_t offset, EnhancedDetailFrame& frame) {
    const CancelCallback cancelled = [this] { return AttemptCancelled(); };
    const EnhancedNeighborInput* found = nullptr;
    for (const EnhancedNeighborInput& candidate : enhancedNeighbors) {
        if (candidate.offset == offset) {
            found = &candidate;
            break;
        }
    }

    // The neighbour's geometry, or the render frame's own for offset 0.
    EnhancedNeighborInput local;
    const AnchorCrops* anchor = nullptr;
    if (offset != 0) {
        const auto entry = anchorCrops.find(offset);
        // A neighbour without crops, without an input entry or with other controls is passed over
        // as success, since detail made under different controls is no reference for this edit.
        if (entry == anchorCrops.end() || found == nullptr || !found->controlsMatch) return Status::Success();
        anchor = &entry->second;
        local = *found;
    } else {
        local.offset = 0;
        local.landmarks = value->landmarks;
        local.controlsMatch = true;
        // The render frame's edge fill plan is filed under offset 0 before the canonical input for
        // that offset is built below.
        keyframes.edgeFillPlans[0] = value->edgeFillPlan;
        const Status cropped = ComputeWorkingCropTransform(local.landmarks, local.crop);
        if (!cropped.ok()) return cropped;
    }
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Enhanced neighbor canceled");

    // An input the neighbour already carries is reused. One made here is held by this call and not
    // written back to the neighbour's entry.
    std::shared_ptr<const CanonicalFeatureInput> canonical = local.canonical;
    if (!canonical) {
        auto made = std::make_shared<CanonicalFeatureInput>();
        Status status;
        if (offset == 0) {
            status = CanonicalFeatureInputFromFrame(convertedSource, local.landmarks, local.crop, 0, *made,
                                                    CanonicalUse::FeatureDetail);
        } else if (anchor->valid) {
            // The crops are cloned because copying a cv::Mat shares its pixels; the clones keep
            // later writes away from anchorCrops.
            status =
                CanonicalFeatureInputFromCrops(CanonicalCrops{anchor->crop.clone(), anchor->detailCrop.clone()},
                                               local.landmarks, local.crop, offset, *made, CanonicalUse::FeatureDetail);
        } else {
            // An invalid anchor passes on the status it was stored with. Were that status ok, the
            // input would have no decodes and the test below would end the call as success.
            status = anchor->status;
        }
        if (!status.ok()) return status;
        canonical = made;
    }
    const CanonicalFeatureInput& c = *canonical;
    // A canonical input is made with both of its reference decodes; one without them offers nothing.
    if (!c.raw || !c.live) return Status::Success();
    const std::vector<float>& neutralRgb = c.raw->rgb;
    const std::vector<float>& editedRgb = c.live->rgb;
    if (editedRgb.size() != kCropPlaneFloats * 3) return Status::Success();

    // The coverage is a property of this crop, its decodes and the UHD feature settings.
    inference::DecodedResultCacheKey key = c.key;
    // The separate identity keeps coverage entries apart from those under c.key, which the
    // enhancement uses in the same cache. A new setting that affects the coverage must also enter
    // this key, or old coverage would be reused after it changes.
    key.source.contentIdentity = "feature-coverage-v3";
    key.completed.uhdMouthPixels = uhdMouthPixels;
    key.completed.uhdEyePixels = uhdEyePixels;
    key.completed.automaticMouthSource = automaticMouthSource;
    key.completed.frameEdgeFill = frameEdgeFill;
    // The exact bits of the doubles are mixed in, so even the smallest change of crop extent or
    // activation gives a different digest. Multiplying between the two steps makes their order
    // count, so swapped values do not simply cancel out.
    const uint64_t e = std::bit_cast<uint64_t>(local.crop.extent);
    const uint64_t s = std::bit_cast<uint64_t>(appliedUhdActivation);
    key.completed.completionDigest = ((key.completed.completionDigest ^ e) * kDigestPrime ^ s) * kDigestPrime;
    inference::DecodedResultCache& cache =
        renderer.referenceResults ? *renderer.referenceResults : *renderer.decodedResults;

    std::vector<float> coverage;
    Point2d coverageOffset;
    cv::Mat classes;
    const std::shared_ptr<const inference::ReferenceDecodeResult> stored = cache.LookupReference(key);
    // An entry of the wrong size is treated as a miss and measured again. The mask is optional:
    // without one, classes stays empty.
    if (stored && stored->featurePlane.size() == kCropPlaneFloats) {
        ++enhancedNeighborCacheHits;
        coverage = stored->featurePlane;
        coverageOffset = Point2d{stored->alignment.dx, stored->alignment.dy};
        if (stored->featureMask.size() == kCropPlaneFloats) {
            // The clone gives the matrix its own pixels, so nothing downstream can write through
            // the cast into the shared cache entry.
            classes = cv::Mat(512, 512, CV_8UC1, const_cast<uint8_t*>(stored->featureMask.data())).clone();
        }
    } else {
        // The options keep a pointer to this local, which must therefore outlive both calls that
        // take them.
        const NeutralAlignmentResult alignment = c.raw->alignment;
        UhdDetailExecutionOptions options;
        options.cancel = cancelled;
        options.alignment = &alignment;
        const cv::Size frameSize = offset == 0 ? convertedSource.size() : anchor->frameSize;
        UhdGeneratedCoverageSource coverageSource;
        Status status = PrepareUhdGeneratedCoverageSource(frameSize.width, frameSize.height, local.crop,
                                                          local.landmarks, neutralRgb, coverageSource, options);
        if (!status.ok()) return status;

        // Landmarks are moved against the measured alignment while coverageOffset keeps its sign:
        // with dx 3, a landmark at x 200 moves to 197 and the offset stays 3.
        std::vector<Point2d> shifted = c.cropLandmarks;
        for (Point2d& p : shifted) {
            p.x -= coverageSource.alignment_dx;
            p.y -= coverageSource.alignment_dy;
        }
        coverageOffset = Point2d{coverageSource.alignment_dx, coverageSource.alignment_dy};
        const UhdFeatureGeometry geometry{
            shifted, c.raw->refinedLandmarks, c.live->refinedLandmarks, {-1.0f, -1.0f, -1.0f}};
        UhdDetailReprojectionInput input;
        input.neutral = &neutralRgb;
        input.neutral_visibility = &c.raw->occlusion;
        input.edited = &editedRgb;
        input.edited_visibility = &c.live->occlusion;
        input.current_edited_decode = &editedRgb;
        input.source = nullptr;
        input.reprojection_blend = appliedUhdActivation;
        input.controls_at_defaults = false;
        input.feature_geometry = &geometry;
        input.pixel_policy = UhdFeaturePixelPolicy{uhdMouthPolicy, uhdEyePixels, automaticMouthSource == 0};
        input.head_pose_coverage = inference::HeadPoseCoverageStrength(params);
        input.source_preservation = 1.0;
        input.registration_regularization = 1.5;
        // The count is compared after the reprojection: 2 before and 3 after means a fallback
        // happened, and the coverage is used now but not published. Without a flow scope both
        // sides are 0 and publication goes ahead.
        const int32_t fallbacksBefore = flowScope ? flowScope->transientFallbacks : 0;
        status = ReprojectUhdGeneratedCoverage(input, coverageSource, coverage, nullptr, options);
        if (!status.ok()) return status;
        if (coverage.empty()) return Status::Success();
        status = BuildEnhancedDetailFeatureClasses(c.live->refinedLandmarks, classes, cancelled);
        if (!status.ok()) return status;
        if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Reference metadata canceled");

        inference::ReferenceDecodeResult reference;
        reference.featurePlane = coverage;
        if (!classes.empty()) {
            // The mask is copied as one run of 262144 bytes, which needs rows without gaps; a
            // matrix with padded rows is cloned into a continuous one first.
            const cv::Mat continuous = classes.isContinuous() ? classes : classes.clone();
            reference.featureMask.assign(continuous.ptr<uint8_t>(), continuous.ptr<uint8_t>() + kCropPlaneFloats);
        }
        // The stored shift is the coverage offset, not the decode's own alignment, because the
        // cache branch above reads it back as coverageOffset.
        reference.alignment =
            NeutralAlignmentResult{coverageOffset.x, coverageOffset.y, alignment.response, alignment.accepted};
        // A coverage measured while the GPU flow fell back is not what a later render would measure.
        if ((flowScope ? flowScope->transientFallbacks : 0) == fallbacksBefore) {
            inference::DecodedResultPublicationContext context{0, false, true, false};
            context.current = renderer.analysisCache->Epoch() == runtimeCacheGeneration;
            static_cast<void>(
                cache.PublishReference(key, std::move(reference),
                                       context));  // a refused publication only costs a later reprojection
        }
    }
    // Coverage that is zero throughout ends the call before any inference. It has already been
    // published when allowed, so a later render finds it and stops here without reprojecting.
    bool wanted = false;
    for (const float w : coverage) wanted = wanted || w > 0.0f;
    if (!wanted || coverage.size() != kCropPlaneFloats) return Status::Success();

    const cv::Mat editedFace(512, 512, CV_32FC3, const_cast<float*>(editedRgb.data()));
    const cv::Mat weights(512, 512, CV_32FC1, coverage.data());
    std::vector<float> enhanced;
    bool cacheHit = false;
    {
        // The lease spans reading the provider and running the enhancement, and ends with this
        // block, so the frame is built without holding the runtime.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        const inference::ProviderSelection provider = runtimeState->runtime.FullDecoderProvider();
        const Status status = inference::RunCachedGeneratedFeatureEnhancement(
            cache, c.key, generatedPack, generatedFeatureDetail ? 1 : 0, provider, editedFace, weights, decodeSize,
            coverageOffset, enhanced, cancelled, &cacheHit);
        if (!status.ok()) return status;
    }
    // Reached after a successful enhancement; a result from the cache adds 0 and a real run adds
    // 1.
    generatedInferenceRuns += cacheHit ? 0u : 1u;
    // A canonical input without a detail crop borrows the anchor's. Offset 0 has no anchor, so it
    // keeps its own crop even when that is empty.
    const cv::Mat& detailCrop = c.detailCrop.empty() && anchor != nullptr ? anchor->detailCrop : c.detailCrop;
    return BuildEnhancedDetailFrame(detailCrop, editedFace, weights, enhanced, decodeSize, coverageOffset, frame,
                                    cancelled, classes);
}

}  // namespace velmora::native
