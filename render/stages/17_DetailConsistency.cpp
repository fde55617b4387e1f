// Detail consistency (stage 17): every neighbour frame in reach either becomes a record for the
// temporal detail stabilization, the UHD feature geometry and the registration smoothing, or is
// rejected with a reason; then the registration is smoothed, the feature geometry resolved and the
// edited decode stabilized against the neighbours.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"
#include "detail/TemporalFeatureGeometry.h"
#include "detail/UhdEditMotion.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "inference/FaceControls.h"
#include "motion/FlowPairCache.h"
#include "motion/KeyframePlacement.h"
#include "motion/MotionBlurShutter.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// Gives the neighbour loop one way out on cancellation from any depth. The loop's handler for
// RenderStatusError recognises the code and sets the Cancelled disposition, so this must be called
// inside that try block.
[[noreturn]] void ThrowCancelled() { throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled")); }

// Compares every face control exactly, with no tolerance. The negated equality makes a NaN on
// either side count as a difference.
bool SameControls(const inference::VelmoraParameters& a, const inference::VelmoraParameters& b) {
    for (double inference::VelmoraParameters::*member : inference::kFaceControlMembers) {
        if (!(a.*member == b.*member)) return false;
    }
    return true;
}

// The matrix maps image to crop and warpPerspective inverts it itself, so no inverse flag is
// passed. Crop pixels that fall outside the frame become black, and the result is packed because
// later code may read it as one run of floats.
cv::Mat WarpIntoCrop(const cv::Mat& frame, const CropTransform& crop) {
    cv::Mat sampled;
    cv::warpPerspective(frame, sampled, cv::Matx33d(crop.imageToCrop.data()), cv::Size(512, 512), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    if (!sampled.isContinuous()) sampled = sampled.clone();
    return sampled;
}

// A read-only square matrix over a decode's floats, or an empty one when the sizes disagree; the
// decode outlives every use in the stage.
cv::Mat ViewOf(const std::vector<float>& values, int rows, int type) {
    // For a 512 RGB plane this is 786432 values, for the 64 occlusion grid 4096. An empty matrix
    // in return is the sign of a decode with another layout.
    const size_t needed = static_cast<size_t>(rows) * rows * CV_MAT_CN(type);
    if (values.size() != needed) return cv::Mat();
    return cv::Mat(rows, rows, type, const_cast<float*>(values.data()));
}

std::string StatusText(const Status& status) { return status.ok() ? std::string("ok") : status.message; }

}  // namespace

// Decides whether a rejection may turn out differently on another attempt. The listed reasons are
// final; a reason that is not listed counts as retryable, so a newly added one keeps the result
// out of the completed cache until it is listed here.
bool IsRetryableDetailRejection(const std::string& reason) {
    static const char* const kFinal[] = {"appearance",
                                         "motion-fit",
                                         "source-cut",
                                         "unavailable",
                                         "face-bridged",
                                         "face-unavailable",
                                         "face-association",
                                         "controls-or-detection-region",
                                         "incompatible-without-consumer"};
    // Details in brackets are cut off before the comparison: "motion-fit(0.4)" is matched as
    // "motion-fit". Without a bracket find returns npos and substr keeps the whole text.
    const std::string name = reason.substr(0, reason.find('('));
    for (const char* final : kFinal) {
        if (name == final) return false;
    }
    return true;
}

// Returns 1 when motion blur is needed and 0 otherwise. The shutter test is written as a negated
// comparison, so a NaN fraction gives 0 as well.
int32_t MotionBlurNeed(bool nonDefaultControls, double shutterFraction, bool rapidSuppressed, bool fullDecoder,
                       bool hostPreview, int32_t motionBlurMode, bool uhdActive) {
    if (!nonDefaultControls || !(shutterFraction > 0.0) || rapidSuppressed || !fullDecoder || hostPreview) return 0;
    // The conditional operator binds more loosely than the or, so either condition alone is enough
    // for 1.
    return motionBlurMode == 2 || uhdActive ? 1 : 0;
}

// Single point where a rejection is counted and logged, so each rejected neighbour should pass
// through once. A retryable reason also clears the completed-cache flag, which lets a later render
// try the neighbour again.
void ProductionRenderer::Attempt::NoteRejectedDetailNeighbor(int32_t offset, const std::string& reason) {
    if (IsRetryableDetailRejection(reason)) completedCacheFlag = false;
    detailCounters.rejected += 1;
    Log("render detail_consistency neighbor=" + std::to_string(offset) + " rejected=" + reason);
}

// Returns whether the neighbour's frame lies in the clip, together with the rounded frame number.
// Halves round up, so a time of 12.5 is frame 13.
std::pair<bool, double> ProductionRenderer::Attempt::NeighborFrameInSource(int32_t offset) const {
    const double frame = std::floor(NeighborFrameTime(offset) + 0.5);
    // Converting a double beyond the int64 range is undefined, so NaN, infinities and huge values
    // leave here before the cast.
    if (!std::isfinite(frame) || std::abs(frame) >= 9e18) return {false, frame};
    const auto number = static_cast<int64_t>(frame);
    // The bounds are rounded inwards, so only whole frames within the clip count: a clip from 10.2
    // to 20.7 accepts frames 11 to 20.
    const bool inside = static_cast<int64_t>(std::ceil(args.sourceFirstFrame)) <= number &&
                        number <= static_cast<int64_t>(std::floor(args.sourceLastFrame));
    return {inside, frame};
}

// Brings a neighbour's registration from its own crop into the render frame's crop and adds it to
// the smoothing samples. Offset 0 is refused because the smoothing adds the frame's own
// registration itself. A decode from another decoder or a failed mapping simply adds no sample.
void ProductionRenderer::Attempt::AddOwnCropAlignmentSample(int32_t offset, const CanonicalFeatureInput& canonical) {
    if (offset == 0 || !canonical.raw || !ReferenceDecodeMatchesDecoder(*canonical.raw, descriptor)) return;
    CropMap map{};
    if (!RequestingToOwnCropMap(value->crop, canonical.crop, map).ok()) return;
    NeutralAlignmentResult mapped;
    if (!OwnCropAlignmentInRequestingCrop(map, canonical.raw->alignment, mapped).ok()) return;
    alignmentSamples.push_back(FaceAlignmentSample{offset, mapped});
}

// Fills four flow fields of the record: the edit flows between the neighbour's two decodes, and
// the source flows between the two photographs. An error can come after some of them are set, so
// the caller must release all four when the status is not ok.
Status ProductionRenderer::Attempt::MeasureNeighborDetailFlows(const DetailNeighborStorage& storage,
                                                               const CropTransform& neighbourCrop, const CropMap& map,
                                                               const CanonicalFeatureInput& canonical,
                                                               bool controlsDiffer, const cv::Mat& neighbourCrop512,
                                                               DetailOutputNeighbor& record) {
    const CancelCallback cancel = [this] { return AttemptCancelled(); };
    // The counter is compared before and after a measurement to tell whether that measurement fell
    // back. Without a flow scope it stays at 0.
    const auto transientFallbacks = [this] { return flowScope ? flowScope->transientFallbacks : 0; };

    // Edit flows between the neighbour's two reference decodes, kept with its references.
    cv::Mat forward, backward;
    const Status measured =
        EditFlowPair(ReferencesFor(controlsDiffer), canonical.key, ViewOf(canonical.live->rgb, 512, CV_32FC3),
                     ViewOf(canonical.raw->rgb, 512, CV_32FC3), forward, backward);
    if (!measured.ok()) return measured;
    // The flows were measured in the neighbour's own crop, while the record is read in the render
    // frame's crop, so both directions are remapped.
    Status remapped = RemapOwnCropFlow(forward, map, record.frame.editFlowForward);
    if (remapped.ok()) remapped = RemapOwnCropFlow(backward, map, record.frame.editFlowBackward);
    if (!remapped.ok()) return remapped;

    // Source flows between the two photographs, shared by every render that meets the same pair.
    if (storage.identity.empty() || sourceIdentity.empty() || storage.identity == sourceIdentity) {
        // Without two different identities the photographs cannot be keyed as a pair. The source
        // flows stay empty, and this counts as success because the edit flows are already in
        // place.
        return Status::Success();
    }
    // The pair is measured in the crop of the earlier frame, whichever of the two is being
    // rendered. Rendering frame 10 with neighbour +1 uses the crop of frame 10, and rendering
    // frame 11 with neighbour -1 uses the neighbour's crop, again that of frame 10. Both renders
    // can then share one cache entry.
    const CropTransform& pairCrop = storage.offset > 0 ? value->crop : neighbourCrop;
    // The identities are put in sorted order for the key, so the pair has one entry from either
    // side. Stored forward runs from the first identity to the second, and every read and write
    // below swaps the directions when the render frame is the second one.
    const bool renderFirst = sourceIdentity < storage.identity;
    DenseFlowPairKey pairKey;
    pairKey.firstIdentity = renderFirst ? sourceIdentity : storage.identity;
    pairKey.secondIdentity = renderFirst ? storage.identity : sourceIdentity;
    pairKey.crop = pairCrop.imageToCrop;
    pairKey.cropSize = 512;
    // Crops taken at native resolution differ in content from the linear ones, so their flows are
    // kept apart.
    pairKey.variant = uhdNativeDimension != 0 ? 1 : 0;
    const DenseFlowOptions options = CurrentDenseFlowOptions();
    // Backend and device belong to the key, so a flow made with one choice is not returned for
    // another.
    pairKey.backend = options.backend;
    pairKey.gpuDevice = options.gpuDevice;
    DenseFlowPairValue stored;
    cv::Mat sourceForward, sourceBackward;
    if (ProcessDenseFlowPairCache().Lookup(pairKey, stored)) {
        sourceForward = renderFirst ? stored.forward : stored.backward;
        sourceBackward = renderFirst ? stored.backward : stored.forward;
        detailCounters.sourceFlowReuses += 1;
    } else {
        cv::Mat first, second;
        // For a positive offset the pair crop is the render frame's crop, and both images have
        // already been sampled in it. For a negative offset they have to be sampled again, in the
        // neighbour's crop.
        if (storage.offset > 0 && !neighbourCrop512.empty()) {
            first = renderCrop;
            second = neighbourCrop512;
        } else {
            // An empty frame becomes a status here; the caller then keeps the neighbour without
            // flows.
            if (storage.frame.empty()) return Status::Error(StatusCode::InvalidArgument, "Neighbour frame is missing.");
            // Sampled as the render crop was: antialiased from the photograph at native resolution.
            const bool antialias = uhdNativeDimension != 0;
            Status sampled = SampleNeighbourCrop(antialias, pairCrop, convertedSource, first);
            if (sampled.ok()) sampled = SampleNeighbourCrop(antialias, pairCrop, storage.frame, second);
            if (!sampled.ok()) return sampled;
        }
        const int32_t before = transientFallbacks();
        const Status measured = EstimateRefinedDetailFlow(first, second, sourceForward, sourceBackward, cancel);
        if (!measured.ok()) return measured;
        detailCounters.sourceFlowsMeasured += 1;
        // A flow measured while a transient fallback took place still serves this render, but it
        // is not published, since other renders would go on reusing it.
        if (transientFallbacks() == before) {
            const bool published = renderFirst
                                       ? ProcessDenseFlowPairCache().Publish(pairKey, sourceForward, sourceBackward)
                                       : ProcessDenseFlowPairCache().Publish(pairKey, sourceBackward, sourceForward);
            static_cast<void>(published);  // a pair already stored by another render is just as good
        }
    }
    CropMap pairMap{};
    // The flows are in the pair crop and are needed in the render frame's crop. For a positive
    // offset both arguments are the same crop; for a negative one this is a real change of crop.
    Status status = RequestingToOwnCropMap(value->crop, pairCrop, pairMap);
    if (status.ok()) status = RemapOwnCropFlow(sourceForward, pairMap, record.sourceFlowForward);
    if (status.ok()) status = RemapOwnCropFlow(sourceBackward, pairMap, record.sourceFlowBackward);
    return status;
}

// Builds the frame's own record first, then collects the neighbours, smooths the registration,
// resolves the feature geometry and finally stabilizes. The order matters: the geometry may
// replace the edited decode, and the stabilization has to see that newer one. Leave is returned on
// cancellation alone; other early exits continue with the decode unchanged.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::DetailConsistency() {
    // The shared decisions, the radii and the motion-blur need are the neighbour plan's, made by
    // the neighbour acquisition.
    // With a UHD detail source prepared for this attempt and the reprojection active, the detail is
    // sampled from the photograph at the source's native resolution; otherwise on the 512 grid.
    uhdNativeDimension = 0;
    if (detailConsistencyActive && UhdDetailReadinessMatches()) {
        const bool reduced = rapidSuppressed || hostPreview || InteractiveQualityGate(admittedGeneration).movingAllowed;
        // The two factors are multiplied, so a zero in either one keeps the stage on the 512 grid.
        const double activation =
            UhdDetailActivationStrength(uhdMode, value->crop.extent, reduced) * uhdDetailReprojectionBlend;
        if (activation > 0.0) uhdNativeDimension = uhdReadiness->source.dimension;
    }

    // This exit comes after the native dimension has been decided, so the member holds this
    // attempt's value even when the stage does nothing more.
    if (!featureSmoothingWanted && !detailConsistencyActive) return Flow::Continue;
    // The neutral and edited faces are compared pixel by pixel, which needs them to come from the
    // same decoder. All five identity fields have to agree.
    const bool decoderMatches = neutral && neutral->decode.kind == descriptor.kind &&
                                neutral->decode.graphIdentity == descriptor.graphIdentity &&
                                neutral->decode.runtimeSetIdentity == descriptor.runtimeSetIdentity &&
                                neutral->decode.precision == descriptor.precision &&
                                neutral->decode.preprocessingAbi == descriptor.preprocessingAbi;
    if (neutral && !decoderMatches) {
        // A mismatch is no error. The attempt goes on with its unstabilized face, and the result
        // is kept out of the completed cache so that it is not served again later.
        completedCacheFlag = false;
        Log("render detail_consistency fallback=neutral-decoder-mismatch");
        return Flow::Continue;
    }
    // The views below have fixed sizes, 512 for the faces and 64 for the occlusion, so a decode of
    // another size cannot enter. This exit leaves the cache flag as it is.
    if (!neutral || decodeSize != 512 || descriptor.kind == 1 || descriptor.kind == 2) return Flow::Continue;

    const TelemetryTimePoint stageStart = std::chrono::steady_clock::now();
    const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
    // Cancellation is told apart from failure: it ends the attempt quietly, while other errors are
    // thrown.
    if (converted.code == StatusCode::Cancelled) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    if (!converted.ok()) throw RenderStatusError(converted);
    if (uhdNativeDimension != 0) {
        const Status cropped = CanonicalSourceDetailCrop(renderCrop);
        if (cropped.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        if (!cropped.ok()) throw RenderStatusError(cropped);
    } else {
        renderCrop = WarpIntoCrop(convertedSource, value->crop);
    }
    Log(uhdNativeDimension != 0
            ? "render detail_consistency crop=native dimension=" + std::to_string(uhdNativeDimension)
            : std::string("render detail_consistency crop=linear dimension=512"));

    DetailOutputFrame frame;
    frame.source = renderCrop;
    frame.neutral = ViewOf(neutral->decode.rgb, 512, CV_32FC3);
    // These matrices are views into the current edited decode and copy nothing. They are set again
    // after the feature geometry, which may have put another decode in place.
    frame.output = ViewOf(edited->rgb, 512, CV_32FC3);
    frame.supportGrid = ViewOf(edited->occlusion, 64, CV_32FC1);
    frame.alignment = neutral->registration;
    frame.alignmentSupplied = true;

    // The key brings the controls into canonical form. The neighbours' controls go through the
    // same two steps, so the comparison is between effective values and not between raw settings.
    inference::DecodedResultCacheKey ownKey;
    const Status canonical = inference::MakeDecodedResultCacheKey(decodedSource, params, ownKey);
    if (!canonical.ok()) throw RenderStatusError(canonical);
    const inference::VelmoraParameters target = inference::EffectiveVelmoraParameters(ownKey.controls);

    // These lists and counters are members read by other parts of the attempt, so they start empty
    // here and do not collect entries from an earlier pass.
    detailCounters = DetailConsistencyCounters{};
    enhancedNeighbors.clear();
    featureReferences.clear();
    alignmentSamples.clear();
    std::vector<DetailOutputNeighbor> neighbors;
    const int32_t r2 = TemporalFeatureGeometryRadius(uhdTemporalConsistencyMode, {0.0, 0.0}, false);

    // The neighbours in reach, and the enhanced-detail references beyond it, in offset order.
    std::vector<int32_t> offsets;
    // Offset 0 is the render frame itself and is left out. With a radius of 2 and weighted
    // references at -5, 2 and 5, the final list is -5, -2, -1, 1, 2, 5: the reference at 2 is
    // already within the radius.
    for (int32_t offset = -neighbours.neighbourRadius; offset <= neighbours.neighbourRadius; ++offset) {
        if (offset != 0) offsets.push_back(offset);
    }
    for (const EnhancedDetailReference& reference : neighbours.references) {
        if (reference.offset != 0 && reference.weight > 0.0f &&
            std::abs(reference.offset) > neighbours.neighbourRadius) {
            offsets.push_back(reference.offset);
        }
    }
    std::sort(offsets.begin(), offsets.end());
    // unique removes adjacent duplicates only, so the sort has to come first.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    for (const int32_t offset : offsets) {
        const int32_t distance = std::abs(offset);
        // The handlers sit inside the loop, so an OpenCV error or a failed allocation costs this
        // one neighbour and the others are still tried.
        try {
            DetailNeighborStorage storage;
            storage.offset = offset;
            if (neighbours.ledger.Holds(offset)) {
                // The ledger may hold the frame and yet not hand it to this consumer. That is
                // logged as a violation, and the neighbour is skipped without fetching it another
                // way.
                const DetailFrameLedger::Entry* held = neighbours.ledger.Find(offset, DetailConsistencyNeighbors);
                if (held == nullptr) {
                    completedCacheFlag = false;
                    Log("render frame_ledger violation stage=detail_consistency offset=" + std::to_string(offset));
                    continue;
                }
                // The identity comes with the neighbour's host source.
                storage.frame = held->frame.frame;
                // If no host source has this offset, the identity stays empty and no source flows
                // are measured for the neighbour.
                for (const DetailHostSource& source : neighbours.hostSources) {
                    if (source.offset == offset) storage.identity = source.identity;
                }
            } else if (!NeighborFrameInSource(offset).first) {
                // Outside the clip there is no frame to ask for, so nothing is missing either (the
                // neighbour acquisition already reported it out of range).
                continue;
            } else if (!FetchDetailNeighbor(storage)) {
                // The frame exists in the clip but could not be had this time, so the result must
                // not count as complete.
                completedCacheFlag = false;
                continue;
            }
            if (StageStopRequested("feature-geometry")) ThrowCancelled();

            // Controls can change over time, so the settings are read at the neighbour's own time
            // and not at the render frame's.
            const RenderSettings settings = exchange.Settings(NeighborFrameTime(offset));
            const inference::VelmoraParameters controls = ReadParameters(settings);
            // The insets are compared exactly. A different detection region could have led to
            // another face.
            const bool insetsEqual = settings.Number("face_detection_crop_left") == insets.left &&
                                     settings.Number("face_detection_crop_right") == insets.right &&
                                     settings.Number("face_detection_crop_top") == insets.top &&
                                     settings.Number("face_detection_crop_bottom") == insets.bottom;
            inference::DecodedResultCacheKey neighbourKey;
            if (!inference::MakeDecodedResultCacheKey(decodedSource, controls, neighbourKey).ok() || !insetsEqual) {
                NoteRejectedDetailNeighbor(offset, "controls-or-detection-region");
                continue;
            }
            const bool controlsMatch =
                SameControls(inference::EffectiveVelmoraParameters(neighbourKey.controls), target);
            // A neighbour with other controls shows a different edit, so it cannot support the
            // stabilization. It is still worth decoding when the feature geometry wants it.
            if (!controlsMatch && !featureGeometryWanted) {
                NoteRejectedDetailNeighbor(offset, "incompatible-without-consumer");
                continue;
            }
            cv::Mat neighbourCrop;
            if (uhdNativeDimension == 0) {
                // The neighbour is sampled through the render frame's crop, so that its pixels
                // line up with renderCrop. Its own crop is found later and serves the decodes.
                neighbourCrop = WarpIntoCrop(storage.frame, value->crop);
            } else if (NeighborDetailCrop(offset, &storage.frame, neighbourCrop)) {
                neighbourCrop = neighbourCrop.clone();  // the neighbour work keeps its own copy
            } else {
                // This reason is not among the final ones, so it also keeps the result out of the
                // completed cache.
                NoteRejectedDetailNeighbor(offset, "detail-sampling");
                continue;
            }
            // A frame held by the ledger has not passed the range test of the fetch path, so it is
            // tested here.
            if (!NeighborFrameInSource(offset).first) {
                NoteRejectedDetailNeighbor(offset, "source-cut");
                continue;
            }
            if (StageStopRequested("detail-consistency")) ThrowCancelled();

            std::vector<Point2d> landmarks;
            CropTransform crop;
            // An empty reason means success, with landmarks and crop filled in. Cancellation is
            // checked before the reason is noted, so an interrupted search is not counted as a
            // rejection.
            const std::string reason = LocalizeDetailNeighbor(offset, storage.identity, storage.frame, landmarks, crop);
            if (!reason.empty()) {
                if (AttemptCancelled()) ThrowCancelled();
                NoteRejectedDetailNeighbor(offset, reason);
                continue;
            }
            const double membership = KeyframeCropAssociation(value->crop, crop);
            // The association serves as the neighbour's weight from here on, so it must be
            // positive; the negated test also turns away a NaN.
            if (!(membership > 0.0)) {
                NoteRejectedDetailNeighbor(offset, "face-association");
                continue;
            }

            EnhancedNeighborInput input;
            input.offset = offset;
            input.landmarks = landmarks;
            input.crop = crop;
            input.controlsMatch = controlsMatch;
            input.weight = membership;
            // Offsets beyond the radius are in the list solely as enhanced-detail references. They
            // need landmarks, crop and weight but no decode, so they leave before the costly part.
            if (distance > neighbours.neighbourRadius) {
                if (controlsMatch && uhdActive) enhancedNeighbors.push_back(std::move(input));
                continue;
            }

            // A: the feature-detail input of the trajectory.
            bool canonicalFailed = false;
            if (featureSmoothingWanted && distance <= neighbours.featureGeometryRadius) {
                auto made = std::make_shared<CanonicalFeatureInput>();
                const Status status = CanonicalFeatureInputFromFrame(storage.frame, landmarks, crop, offset, *made,
                                                                     CanonicalUse::FeatureDetail);
                // Cancellation goes first, otherwise a cancelled decode would be noted as a failed
                // one.
                if (status.code == StatusCode::Cancelled || StageStopRequested("detail-consistency")) ThrowCancelled();
                if (!status.ok()) {
                    NoteRejectedDetailNeighbor(offset, "decode-or-provider");
                    // The failure is remembered and the loop does not leave yet, because branch B
                    // still keeps the neighbour's landmarks and crop without a decode.
                    canonicalFailed = true;
                } else {
                    input.canonical = made;
                }
            }
            // B: beyond both consistency radii only the registration and the geometry input count.
            if (featureSmoothingWanted && distance > std::max(r2, neighbours.detailConsistencyRadius)) {
                // A registration sample needs the decode, while the geometry input is kept with or
                // without one.
                if (input.canonical) AddOwnCropAlignmentSample(offset, *input.canonical);
                enhancedNeighbors.push_back(std::move(input));
                continue;
            }
            // C: the neighbour's decodes in the render frame's crop.
            for (const Point2d& p : landmarks)
                input.cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
            // The failure in branch A has already been noted, so leaving here avoids a second
            // decode attempt and a second count.
            if (canonicalFailed) continue;
            // Reached without a decode when branch A did not apply to this neighbour. If this
            // decode fails too, canonical stays null and the own-crop test below does the
            // rejecting.
            if (!input.canonical) {
                auto made = std::make_shared<CanonicalFeatureInput>();
                const Status status = CanonicalFeatureInputFromFrame(storage.frame, landmarks, crop, offset, *made,
                                                                     CanonicalUse::DetailConsistency);
                if (status.code == StatusCode::Cancelled || StageStopRequested("detail-consistency")) ThrowCancelled();
                if (status.ok()) input.canonical = made;
            }
            // True for a neighbour that can take part in the stabilization itself. One with other
            // controls, or beyond that radius, can still supply registration and landmarks.
            const bool a4 = controlsMatch && distance <= neighbours.detailConsistencyRadius;
            bool ownCrop = false;
            CropMap map{};
            CropDecodeImages remapped;
            std::optional<NeutralAlignmentResult> mappedAlignment;
            // Both decodes, raw and live, must come from the current decoder, and the map between
            // the crops must exist, before their pixels or registration are used.
            if (input.canonical && RequestingToOwnCropMap(value->crop, input.canonical->crop, map).ok() &&
                ReferenceDecodeMatchesDecoder(*input.canonical->raw, descriptor) &&
                ReferenceDecodeMatchesDecoder(*input.canonical->live, descriptor)) {
                const CanonicalFeatureInput& c = *input.canonical;
                if (a4) {
                    CropDecodeImages own;
                    own.neutralRgb = ViewOf(c.raw->rgb, 512, CV_32FC3);
                    own.editedRgb = ViewOf(c.live->rgb, 512, CV_32FC3);
                    own.occlusion = ViewOf(c.live->occlusion, 64, CV_32FC1);
                    own.alignment = c.raw->alignment;
                    ownCrop = RemapOwnCropDecode(own, map, remapped).ok();
                    if (ownCrop) mappedAlignment = remapped.alignment;
                } else {
                    // Without a stabilization record the images are not needed, so just the
                    // registration is mapped and the cost of remapping them is saved.
                    NeutralAlignmentResult mapped;
                    ownCrop = OwnCropAlignmentInRequestingCrop(map, c.raw->alignment, mapped).ok();
                    if (ownCrop) mappedAlignment = mapped;
                }
            }
            if (!ownCrop) {
                NoteRejectedDetailNeighbor(offset, "decode-or-provider");
                // The neighbour is rejected for the stabilization, but its decode exists, so it
                // still goes on to the feature geometry.
                if (input.canonical) enhancedNeighbors.push_back(std::move(input));
                continue;
            }
            const CanonicalFeatureInput& c = *input.canonical;
            // The list shares ownership of the decode, so its floats outlive this pass of the loop
            // along with any matrix that still views them.
            featureReferences.push_back(input.canonical);
            detailCounters.ownCropNeighbors += 1;
            detailCounters.ownCropIdentity += IsIdentityCropMap(map) ? 1 : 0;
            AddOwnCropAlignmentSample(offset, c);
            if (a4) {
                DetailOutputNeighbor record;
                record.offset = offset;
                record.frame.source = neighbourCrop;
                record.frame.neutral = remapped.neutralRgb;
                record.frame.output = remapped.editedRgb;
                record.frame.supportGrid = remapped.occlusion;
                if (remapped.alignment) {
                    record.frame.alignment = *remapped.alignment;
                    record.frame.alignmentSupplied = true;
                }
                // The record carries the decodes twice: remapped into the render frame's crop
                // above, and here in the neighbour's own crop together with the map between the
                // two.
                record.frame.ownCropNeutral = remapped.ownNeutralRgb;
                record.frame.ownCropOutput = remapped.ownEditedRgb;
                record.frame.ownCropMap = map;
                record.frame.useOwnCrop = true;
                record.available = true;
                record.sourcesMayMatch = true;
                record.agreementKnown = false;
                record.weight = membership;
                if (detailConsistencyActive) {
                    const Status measured =
                        MeasureNeighborDetailFlows(storage, crop, map, c, !controlsMatch, neighbourCrop, record);
                    if (measured.code == StatusCode::Cancelled || StageStopRequested("detail-consistency")) {
                        ThrowCancelled();
                    }
                    // The measurement may have failed halfway, so all four flows are released and
                    // no partial set remains. The record itself is still pushed and takes part
                    // without flows, and the result is not cached as complete.
                    if (!measured.ok()) {
                        record.frame.editFlowForward.release();
                        record.frame.editFlowBackward.release();
                        record.sourceFlowForward.release();
                        record.sourceFlowBackward.release();
                        completedCacheFlag = false;
                    }
                }
                neighbors.push_back(std::move(record));
            }
            if (featureGeometryWanted) {
                // The refined landmarks were found in the neighbour's own crop. They are mapped
                // point by point so that they share coordinates with the render frame's landmarks.
                for (const Point2d& p : c.raw->refinedLandmarks)
                    input.rawLandmarks.push_back(OwnCropPointInRequestingCrop(map, p));
                for (const Point2d& p : c.live->refinedLandmarks)
                    input.liveLandmarks.push_back(OwnCropPointInRequestingCrop(map, p));
                input.alignment = mappedAlignment ? *mappedAlignment : c.raw->alignment;
                enhancedNeighbors.push_back(std::move(input));
            }
        } catch (const cv::Exception&) {
            NoteRejectedDetailNeighbor(offset, "opencv");
        } catch (const std::bad_alloc&) {
            NoteRejectedDetailNeighbor(offset, "allocation");
        } catch (const RenderStatusError& error) {
            // Cancellation is the one status turned into a disposition here. Any other status
            // error leaves the stage and is handled by the caller.
            if (error.code() != StatusCode::Cancelled) throw;
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        } catch (const RenderAcquisitionError&) {
            // When the host itself has cancelled, the error is passed on. Otherwise just this
            // neighbour is lost.
            if (exchange.Cancelled()) throw;
            completedCacheFlag = false;  // the host could not serve the neighbour's settings or frame
        }
    }

    // The registration smoothed over the neighbours' registrations.
    std::vector<Point2d> renderCropLandmarks;
    for (const Point2d& p : value->landmarks) renderCropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
    smoothedAlignment.reset();
    // Once keyframes are applied, the neutral registration was measured on the keyframed face,
    // while the neighbours' samples come from their plain decodes. The two are not mixed.
    if (neutral && !keyframes.applied && !alignmentSamples.empty()) {
        const int32_t r4 = std::min(neighbours.neighbourRadius, 4);
        const int64_t renderFrame = static_cast<int64_t>(std::floor(args.time + 0.5));
        const int64_t first = static_cast<int64_t>(std::ceil(args.sourceFirstFrame));
        const int64_t last = static_cast<int64_t>(std::floor(args.sourceLastFrame));
        // The window is cut off at the ends of the clip. At frame 2 of a clip from 0 to 100 with
        // r4 = 4, lo is max(-2, -4) = -2 and hi is min(98, 4) = 4.
        const int32_t lo = static_cast<int32_t>(std::max<int64_t>(first - renderFrame, -r4));
        const int32_t hi = static_cast<int32_t>(std::min<int64_t>(last - renderFrame, r4));
        std::vector<FaceAlignmentSample> samples = alignmentSamples;
        // The frame's own registration joins at offset 0, the offset that
        // AddOwnCropAlignmentSample refuses, so it appears once.
        samples.push_back(FaceAlignmentSample{0, neutral->registration});
        NeutralAlignmentResult smoothed;
        FaceAlignmentSmoothingDiagnostics diagnostics;
        const Status status =
            SmoothFaceAlignment(samples, FaceAlignmentSmoothing{lo, hi, 4.0, 0.0625}, smoothed, &diagnostics);
        // If no neighbour contributed, the frame keeps its own registration and smoothedAlignment
        // stays empty.
        if (status.ok() && diagnostics.hasNeighbours) {
            smoothedAlignment = smoothed;
            frame.alignment = smoothed;
        }
        Log("render face_alignment own_response=" + Fixed6(neutral->registration.response) +
            " own_weight=" + Fixed6(diagnostics.centreWeight) + " own_dx=" + Fixed6(neutral->registration.dx) +
            " own_dy=" + Fixed6(neutral->registration.dy) + " smoothed_dx=" + Fixed6(smoothed.dx) +
            " smoothed_dy=" + Fixed6(smoothed.dy) + " measurements=" + std::to_string(diagnostics.usableSamples) +
            " window=" + std::to_string(lo) + ".." + std::to_string(hi) +
            " smoothed=" + (diagnostics.hasNeighbours ? "1" : "0") +
            " bridged=" + (diagnostics.centreMissing ? "1" : "0") + " status=" + StatusText(status));
    }

    // A false result is treated as cancellation. With the preservation policy active the source is
    // copied to the output before leaving.
    if (!ResolveUhdFeatureGeometry()) {
        if (uhdPreservation > 0.0 && uhdFeaturePixelPolicyActive) CopySourceToOutput();
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // The feature geometry may have replaced edited, so the views are taken again; the earlier
    // ones would still show the previous decode.
    frame.output = ViewOf(edited->rgb, 512, CV_32FC3);
    frame.supportGrid = ViewOf(edited->occlusion, 64, CV_32FC1);
    frame.editStrength = inference::HeadPoseCoverageStrength(params);

    if (detailConsistencyActive) {
        // The frame's own edit flow, which the feature geometry may have read already and the
        // paste's edit support reads again. While the decodes are the frame's own references, it
        // is the flow its neighbours read between them, and is kept with them.
        cv::Mat editForward, editBackward;
        // Cancellation alone ends the stage here. If another failure leaves either direction
        // empty, neither is handed over, and the stabilization runs without the frame's own edit
        // flow.
        const Status editFlow = OwnEditFlow(editForward, editBackward);
        if (editFlow.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        if (!editForward.empty() && !editBackward.empty()) {
            frame.editFlowForward = editForward;
            frame.editFlowBackward = editBackward;
        }
        DetailConsistencyResult result;
        const Status status = StabilizeDetailOutput(
            frame, neighbors, renderCropLandmarks, detailConsistency, false, result,
            [this] { return AttemptCancelled(); }, uhdNativeDimension, uhdActive, nullptr);
        if (status.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        // The copy below reads exactly 512 * 512 * 3 floats, so type and size are checked first.
        // An output of another shape is not used, and edited stays as it was.
        if (status.ok() && result.output.type() == CV_32FC3 && result.output.rows == 512 && result.output.cols == 512) {
            auto stabilized = std::make_shared<inference::LivePortraitDecodeResult>(*edited);
            const cv::Mat output = result.output.isContinuous() ? result.output : result.output.clone();
            stabilized->rgb.assign(output.ptr<float>(), output.ptr<float>() + static_cast<size_t>(512) * 512 * 3);
            // The decode from before the stabilization is kept under its own name, so later code
            // can still reach it. The stabilized pixels live in a separate copy.
            unstabilizedEdited = edited;
            edited = std::move(stabilized);
            supportMask = result.support;
            detailConsistencySupport = true;
            transferField = std::move(result.transfer);
            // The source flows are handed on when the detail was sampled at native resolution;
            // otherwise they go out of scope with the result.
            if (uhdNativeDimension != 0) detailSourceFlows = std::move(result.sourceFlows);
        }
        // A stabilization can succeed and still report a retryable failure. Its output is used for
        // this render, but not stored as complete.
        if (!status.ok() || result.retryableFailure) completedCacheFlag = false;
        // Rejections and measurements are summed over the loop and the stabilization: two
        // neighbours rejected above and one rejected inside give rejected=3.
        Log("render detail_consistency mode=" + std::to_string(detailConsistency) + " retryable_failure=" +
            (result.retryableFailure ? "1" : "0") + " accepted=" + std::to_string(result.accepted) +
            " rejected=" + std::to_string(detailCounters.rejected + static_cast<uint32_t>(result.rejected)) +
            " own_crop_neighbors=" + std::to_string(detailCounters.ownCropNeighbors) +
            " own_crop_identity=" + std::to_string(detailCounters.ownCropIdentity) +
            " registration=" + (result.registrationAccepted ? "accepted" : "rejected") + " registration_weight=" +
            Fixed6(result.registrationWeight) + " neighbor_alignment_weight=" + Fixed6(result.neighborAlignmentWeight) +
            " mean_weight=" + Fixed6(result.meanWeight) +
            " uhd_adjustment_native_px=" + Fixed6(result.uhdAdjustmentNativePx) + " edit_flows_measured=" +
            std::to_string(detailCounters.editFlowsMeasured + static_cast<uint32_t>(result.editFlowsMeasured)) +
            " edit_flow_reuses=" + std::to_string(detailCounters.editFlowReuses) + " source_flows_measured=" +
            std::to_string(detailCounters.sourceFlowsMeasured + static_cast<uint32_t>(result.sourceFlowsMeasured)) +
            " source_flow_reuses=" + std::to_string(detailCounters.sourceFlowReuses) +
            " elapsed_ms=" + Fixed6(MillisecondsSince(stageStart)) + " status=" + StatusText(status));
    }
    // The time is also recorded when just the feature smoothing ran and no stabilization took
    // place. The neighbour count in the log is the number of records built, not the number of
    // offsets tried.
    const double ms = MillisecondsSince(stageStart);
    telemetry.AddStageMilliseconds(RenderHotPathStage::TemporalDetail, ms);
    Log("render stage=temporal_detail elapsed_ms=" + Fixed6(ms) + " neighbors=" + std::to_string(neighbors.size()));
    return Flow::Continue;
}

}  // namespace velmora::native
