// Keyframe application: the accepted keyframe generations are blended into the render frame's
// edited and neutral faces, restricted to the chosen keyframe region, together with what the UHD
// stages need of them (generation amount, edit flow, registration displacement). On success the
// attempt goes on with the keyframed faces; the shared neutral readiness is never replaced.

#include <opencv2/imgproc.hpp>

#include "image/CropTransform.h"
#include "image/FaceRegionMask.h"
#include "motion/KeyframeGenerationMaps.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "tracking/FaceAlignment.h"

namespace velmora::native {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change to the system time during the render cannot make the result
// negative or make it jump.
double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A count other than 3 is taken as a single-channel float plane, so a new plane layout would need
// its own case here.
int MatType(int32_t channels) { return channels == 3 ? CV_32FC3 : CV_32FC1; }

// Returns a view into the decode and copies nothing. The view is usable as long as that decode
// lives, so each caller here reads it before step 7 switches edited and neutral.
std::span<const float> CurrentPlane(const inference::LivePortraitDecodeResult& edited,
                                    const ProductionRenderer::Cache::Value::NeutralReadiness& neutral,
                                    KeyframePlane plane) {
    switch (plane) {
        case KeyframePlane::EditedRgb: return edited.rgb;
        case KeyframePlane::EditedOcclusion: return edited.occlusion;
        case KeyframePlane::NeutralRgb: return neutral.decode.rgb;
        case KeyframePlane::NeutralOcclusion: return neutral.decode.occlusion;
    }
    return {};
}

}  // namespace

// Runs on the state left by the keyframe acquisition in keyframes. New faces are built in local
// buffers and reach edited and neutral at the very end of step 7, once every status check has
// passed. A failure on the way therefore leaves both decodes as they were, and step 8 clears what
// was already written to the state.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::KeyframeApplication() {
    KeyframeStageState& k = keyframes;
    if (!k.ran) return Flow::Continue;
    // An error recorded before this stage is carried on. It skips steps 1 to 7 and reaches step 8,
    // which keeps the result out of the completed cache.
    Status status = k.status;
    // An empty accepted list with a good status is no failure: nothing is blended, the status
    // stays ok and the log line is still written.
    const bool applicable = status.ok() && !k.accepted.empty();
    // The enum value is also the index into buffers. Steps 2 and 7 use fixed indices, 0 and 1 for
    // the edited planes and 2 and 3 for the neutral ones, so the enum order and these indices must
    // change together.
    constexpr KeyframePlane kPlanes[] = {KeyframePlane::EditedRgb, KeyframePlane::EditedOcclusion,
                                         KeyframePlane::NeutralRgb, KeyframePlane::NeutralOcclusion};
    std::array<std::vector<float>, 4> buffers;
    cv::Mat region;
    // A coverage of 1 stands for no restriction, and it is what the log shows when no region could
    // be built.
    double coverage = 1.0;
    std::string alignmentText;
    const KeyframeExecutionOptions options;

    // 1. The four planes, in order; a failure skips the rest.
    for (KeyframePlane plane : kPlanes) {
        if (!status.ok() || !applicable) break;
        const int32_t side = KeyframePlaneSide(plane);
        const int32_t channels = KeyframePlaneChannels(plane);
        const int type = MatType(channels);
        const std::span<const float> own = CurrentPlane(*edited, *neutral, plane);
        status = CheckKeyframePlanePayloads(k.accepted, plane, own);  // before any plane is read
        if (!status.ok()) break;
        // KeyframeSample keeps pointers into this vector. The pointers are taken in a second loop,
        // after the last push_back, so a reallocation cannot leave them dangling.
        std::vector<cv::Mat> planes;
        planes.reserve(k.accepted.size());
        std::vector<KeyframeSample> samples;
        for (const KeyframeGeneration& g : k.accepted) {
            planes.push_back(
                PlaneAtWorkingSize(side, type, const_cast<float*>(KeyframePlaneOf(*g.input, plane).data())));
        }
        for (size_t i = 0; i < k.accepted.size(); ++i) {
            samples.push_back(KeyframeSample{&planes[i], k.accepted[i].map, k.accepted[i].trust, k.accepted[i].weight});
        }
        const cv::Mat current = PlaneAtWorkingSize(side, type, const_cast<float*>(own.data()));
        cv::Mat out;
        status = InterpolateKeyframeGenerations(samples, current, k.strength, out, options);
        if (!status.ok()) break;
        // The blend runs at the 512 working size, and a smaller plane goes back to its own side
        // here. INTER_AREA averages the covered pixels; for a side of 64 each output value is the
        // mean of an 8 by 8 block.
        if (side != 512) {
            cv::Mat small;
            cv::resize(out, small, cv::Size(side, side), 0.0, 0.0, cv::INTER_AREA);
            out = small;
        }
        // The copy below reads one unbroken run of floats, so a matrix with gaps between its rows
        // has to be packed first.
        if (!out.isContinuous()) out = out.clone();
        // For an RGB plane of side 512 this is 512 * 512 * 3 = 786432 floats. The cast comes first
        // so the product is computed in size_t.
        const size_t floats = static_cast<size_t>(side) * side * channels;
        buffers[static_cast<size_t>(plane)].assign(out.ptr<float>(), out.ptr<float>() + floats);
    }

    // 2. The keyframe region, refined on the keyframed face; a failure widens it to the whole crop.
    if (status.ok() && applicable) {
        // The landmarks are found on buffers[0], the blended edited face, since the region has to
        // fit the face that will be shown. If the refiner fails, the list is emptied and the mask
        // is built from the analysis landmarks without refined points. The inner block ends the
        // lease before the mask work starts.
        std::vector<Point2d> refined;
        {
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            if (!runtimeState->refiner.RefineGeneratedCrop(buffers[0].data(), k.cropLandmarks, refined).ok()) {
                refined.clear();
            }
        }
        FaceRegionMask mask;
        const FaceRegionMaskSettings settings =
            KeyframeRegionMaskSettings(keyframeRegion, keyframeRegionExpand, keyframeRegionSoftness);
        // On failure the region stays empty. Steps 3 to 6 read an empty region as the whole crop,
        // so the status is left alone.
        if (BuildFaceRegionMask(settings, value->landmarks, value->crop, mask, refined, nullptr).ok() &&
            !mask.matte.empty()) {
            region = mask.matte;
            coverage = cv::mean(region)[0];
        }
    }

    // 3. Each plane restricted to the region.
    for (KeyframePlane plane : kPlanes) {
        // With no region the buffers keep the full blend from step 1.
        if (!status.ok() || !applicable || region.empty()) break;
        const int32_t side = KeyframePlaneSide(plane);
        const int type = MatType(KeyframePlaneChannels(plane));
        std::vector<float>& buffer = buffers[static_cast<size_t>(plane)];
        // These are still the faces from before the blend, because edited and neutral are not
        // switched until step 7. They supply the pixels outside the region.
        const std::span<const float> own = CurrentPlane(*edited, *neutral, plane);
        const cv::Mat unblended(side, side, type, const_cast<float*>(own.data()));
        const cv::Mat blended(side, side, type, buffer.data());
        cv::Mat out;
        status = ApplyKeyframeRegion(unblended, blended, region, out);
        if (!status.ok()) break;
        if (!out.isContinuous()) out = out.clone();
        // The matrix blended looks into this same buffer. The result is gathered in out first, and
        // the same number of floats is written back.
        buffer.assign(out.ptr<float>(), out.ptr<float>() + buffer.size());
    }

    // The amount depends on map, trust and weight alone, so these samples carry no image.
    std::vector<KeyframeSample> bare;
    for (const KeyframeGeneration& g : k.accepted) bare.push_back(KeyframeSample{nullptr, g.map, g.trust, g.weight});

    // 4. The generation amount.
    if (status.ok() && applicable) {
        // A failure here drops the map and leaves the status ok, so the keyframed faces are still
        // used. On success the map is scaled by the region: an amount of 0.8 under a matte of 0.5
        // becomes 0.4.
        if (KeyframeGenerationAmount(bare, k.strength, k.amountMap, options).ok()) {
            if (!region.empty()) cv::multiply(k.amountMap, region, k.amountMap);
        } else {
            k.amountMap.release();
        }
    }

    // 5. The edit flow.
    if (status.ok() && applicable && k.editFlowWanted) {
        std::vector<KeyframeEditFlowSample> flows;
        for (const KeyframeGeneration& g : k.accepted) {
            flows.push_back(KeyframeEditFlowSample{&g.forwardEditFlow, &g.backwardEditFlow, g.map, g.trust, g.weight});
        }
        cv::Mat forward;
        cv::Mat backward;
        cv::Mat amount;
        // Unlike steps 4 and 6, a failure here goes into status and gives up the whole
        // application, faces included.
        status = InterpolateKeyframeEditFlow(flows, k.strength, forward, backward, amount);
        if (status.ok()) {
            if (!region.empty()) cv::multiply(amount, region, amount);
            // The mean is taken after the region has been applied, so it describes the amount that
            // is really used.
            k.editFlowAmountMean = cv::mean(amount)[0];
            cv::Mat interleaved(512, 512, CV_32FC4);
            const cv::Mat inputs[] = {forward, backward};
            // mixChannels numbers the input channels across both matrices: 0 and 1 are the forward
            // x and y, 2 and 3 the backward pair. Each pixel is therefore stored as forward x,
            // forward y, backward x, backward y.
            const int pairs[] = {0, 0, 1, 1, 2, 2, 3, 3};
            cv::mixChannels(inputs, 2, &interleaved, 1, pairs, 4);
            k.editFlow.assign(interleaved.ptr<float>(), interleaved.ptr<float>() + kEditFlowPlaneFloats);
            if (!amount.isContinuous()) amount = amount.clone();
            k.editFlowAmount.assign(amount.ptr<float>(), amount.ptr<float>() + 512 * 512);
        }
    }

    // 6. The registration displacement; a failure drops only the displacement.
    if (status.ok() && applicable && k.registrationWanted) {
        std::vector<KeyframeDisplacementSample> fields;
        for (const KeyframeGeneration& g : k.accepted) {
            // A generation without a displacement is left out and does not count as a zero field.
            // If none has one, the step does nothing and reports nothing.
            if (!g.displacement.empty())
                fields.push_back(KeyframeDisplacementSample{&g.displacement, g.map, g.trust, g.weight});
        }
        if (!fields.empty()) {
            cv::Mat displacement;
            cv::Mat weight;
            const Status carried = InterpolateKeyframeDisplacement(fields, k.strength, displacement, weight, options);
            if (!carried.ok()) {
                // The reason is appended with a leading space, which the log line strips from the
                // front of the whole text.
                k.rejected += " registration=" + carried.message;
            } else {
                if (!region.empty()) cv::multiply(weight, region, weight);
                if (!displacement.isContinuous()) displacement = displacement.clone();
                if (!weight.isContinuous()) weight = weight.clone();
                k.displacement.assign(displacement.ptr<float>(), displacement.ptr<float>() + kRegistrationPlaneFloats);
                k.displacementWeight.assign(weight.ptr<float>(), weight.ptr<float>() + 512 * 512);
            }
        }
    }

    // 7. The keyframed neutral face registered again against the photograph, then the switch.
    if (status.ok() && applicable) {
        // The copy keeps the other fields of the shared readiness. If the registration below
        // fails, it is thrown away and neutral still points at the old object.
        auto readiness = std::make_shared<Cache::Value::NeutralReadiness>(*neutral);
        readiness->decode.rgb = std::move(buffers[2]);
        readiness->decode.occlusion = std::move(buffers[3]);
        cv::Mat photographed;
        status = SampleNeighbourCrop(false, value->crop, convertedSource, photographed);
        if (status.ok()) {
            if (!photographed.isContinuous()) photographed = photographed.clone();
            // The row stride is given in floats: step1() for the sampled crop, and 512 * 3 = 1536
            // for the packed decode.
            const FloatImageView photographedView{
                photographed.ptr<float>(), 512, 512, 3, static_cast<int64_t>(photographed.step1()), false};
            const FloatImageView generatedView{readiness->decode.rgb.data(), 512, 512, 3, 1536, false};
            status = EstimateGeneratedFaceAlignment(photographedView, generatedView,
                                                    FaceAlignmentLandmarks(k.cropLandmarks), readiness->registration);
        }
        if (status.ok()) {
            const NeutralAlignmentResult& r = readiness->registration;
            alignmentText = std::string(" alignment_accepted=") + (r.accepted ? "1" : "0") +
                            " alignment_dx=" + Fixed6(r.dx) + " alignment_dy=" + Fixed6(r.dy) +
                            " alignment_response=" + Fixed6(r.response) +
                            " alignment_weight=" + Fixed6(FaceAlignmentWeight(r.response));
            // The copied feature landmarks were measured on the earlier neutral face, so a later
            // use of them needs a new measurement on the keyframed one. A refiner failure here
            // fails the stage.
            const bool featureLandmarksWanted =
                uhdPreservation > 0.0 ||
                (nonDefaultControls && motionSmoothingActive && !rapidSuppressed && !IsReducedTier(descriptor));
            if (featureLandmarksWanted) {
                RuntimeLease lease = AcquireAttemptRuntimeLease();
                status = runtimeState->refiner.RefineGeneratedCrop(readiness->decode.rgb.data(), k.cropLandmarks,
                                                                   readiness->featureLandmarks);
                readiness->featureLandmarksValid = status.ok();
            }
        }
        if (status.ok()) {
            // A registration that was not accepted gives a zero offset, whatever dx and dy it
            // holds.
            k.registrationOffset = readiness->registration.accepted
                                       ? std::array<double, 2>{readiness->registration.dx, readiness->registration.dy}
                                       : std::array<double, 2>{0.0, 0.0};
            neutral = std::move(readiness);  // this attempt only; the analysis cache keeps its own
            // The decode is shared, so a copy receives the new planes and other holders of the old
            // edited decode see no change.
            auto keyframed = std::make_shared<inference::LivePortraitDecodeResult>(*edited);
            keyframed->rgb = std::move(buffers[0]);
            keyframed->occlusion = std::move(buffers[1]);
            edited = std::move(keyframed);
            // The detail consistency stage reads this flag and then leaves the registration
            // unsmoothed.
            k.applied = true;
        }
    }

    // 8. A failure leaves the decode as it was and the result out of the completed cache.
    if (!status.ok()) {
        // Steps 4 to 6 write straight into the state, so a later failure, such as the one in step
        // 7, would otherwise leave maps that belong to faces never switched in.
        completedCacheFlag = false;
        k.editFlow.clear();
        k.editFlowAmount.clear();
        k.displacement.clear();
        k.displacementWeight.clear();
        k.amountMap.release();
    }

    if (StageStopRequested("keyframe-stabilizer")) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // The start time was stored in the state before this method began, so the figure also covers
    // the earlier keyframe work.
    const double elapsed = MillisecondsSince(k.start);
    telemetry.AddStageMilliseconds(RenderHotPathStage::KeyframeStabilizer, elapsed);

    std::string shares;
    for (int32_t i = 0; i < k.shares.count; ++i) {
        const KeyframeShare& share = k.shares.shares[static_cast<size_t>(i)];
        if (!shares.empty()) shares += ',';
        // Frames are logged relative to the render frame: frame 120 seen from frame 124 is written
        // as -4, followed by its weight.
        shares += std::to_string(share.frame - frameCenter) + ":" + Fixed6(share.weight);
    }
    // The setting is a percentage. Dividing the strength by it gives back the size share: a
    // setting of 50 is 0.5, and a strength of 0.3 then means a share of 0.6. A setting of zero
    // logs 0 and avoids the division.
    const double fraction = keyframeStabilizer / 100.0;
    Log("render keyframe_stabilizer strength=" + Fixed6(keyframeStabilizer) +
        " size_share=" + Fixed6(fraction > 0.0 ? k.strength / fraction : 0.0) +
        " placement=" + (keyframePlacement == 1 ? "manual" : "every_n") + " manual_keyframes=" +
        std::to_string(manualKeyframes.size()) + " interval=" + std::to_string(keyframeInterval) +
        " offset=" + std::to_string(keyframeOffset) + " region=" + std::to_string(keyframeRegion) +
        " expand=" + Fixed6(keyframeRegionExpand) + " softness=" + Fixed6(keyframeRegionSoftness) +
        " region_coverage=" + Fixed6(coverage) + " edit_flow_amount=" + Fixed6(k.editFlowAmountMean) +
        " face_amount=" + Fixed6(k.amountMap.empty() ? 0.0 : cv::mean(k.amountMap)[0]) + " registration_carried=" +
        (k.displacement.empty() ? "0" : "1") + " depth_confidence=" + Fixed6(k.depth.confidence) +
        " shot=" + std::to_string(k.shotFirst) + "," + std::to_string(k.shotLast) +
        " unknown_boundaries=" + std::to_string(k.unknownBoundaries) + " shares=" + shares +
        " keyframe_frame_trust=" + (k.frameTrust < 0.0 ? std::string("none") : Fixed6(k.frameTrust)) + " keyframes=" +
        std::to_string(k.accepted.size()) + " applied=" + (k.applied ? "1" : "0") + " elapsed_ms=" + Fixed6(elapsed) +
        k.perKeyframe + alignmentText + (k.rejected.empty() ? std::string() : " rejected=" + k.rejected.substr(1)) +
        " status=" + (status.ok() ? std::string("ok") : status.message));
    // A failed application does not end the attempt either; the render goes on with the decode it
    // already had.
    return Flow::Continue;
}

}  // namespace velmora::native
