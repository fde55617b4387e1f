// The publication of a committed composite into the decoded-result cache (stage 19), so that the
// same frame rendered again with the same settings is replayed without any decode.

#include <new>

#include "inference/DecodedResultCache.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

constexpr size_t kGridRgbFloats = size_t{512} * 512 * 3;

}  // namespace

std::shared_ptr<const inference::CompletedFaceResult> ProductionRenderer::Attempt::PublishCompletedResultIfEligible(
    const cv::Mat& support, std::span<const Point2d> pasteLandmarks, const SourcePullGrain* grain) {
    if (neighbours.undeclaredFetch) completedCacheFlag = false;
    if (!completedCacheFlag || !nonDefaultControls || movingGate || exchange.Cancelled() ||
        !SampledTemporalControlsUnchanged()) {
        return nullptr;
    }
    const bool current = renderer.editTracker.IsCurrentGeneration(admittedGeneration) || CommitsRegardless();
    if (!current || renderer.analysisCache->Epoch() != runtimeCacheGeneration || !edited ||
        !(uhdApplied || uhdPreservation <= 0.0)) {
        return nullptr;
    }
    // The face must come from the decoder the identity was built for, and a support mask must be
    // the 512 working grid.
    if (!(MakeRenderDecodedResultKey(editedDescriptor) == MakeRenderDecodedResultKey(descriptor))) return nullptr;
    if (!support.empty() && (support.rows != 512 || support.cols != 512 || support.type() != CV_32FC1)) return nullptr;
    if (renderer.decodedResults->GetStats().maxBytes == 0) return nullptr;
    // Only a composite that is published is built; the settled mask preview keeps its own copy of
    // the paste's inputs otherwise.
    try {
        inference::CompletedFaceResult result;
        result.decoded = *edited;
        if (uhdApplied) {
            // The UHD composite is pulled from the photograph through its field; only without one
            // are its own pixels the face.
            result.decoded.rgbDimension = static_cast<uint32_t>(pasteDimension);
            if (uhdPullField.empty()) {
                result.decoded.rgb = uhdFace;
            } else {
                result.decoded.rgb.clear();
                result.decoded.rgb.shrink_to_fit();
            }
            result.uhdSamples = uhdPullField;
            result.baseRgb = uhdTemporalDetail;
            result.generatedDetailRgb = generatedDetailPlane;
            if (uhdFace.size() == kGridRgbFloats) {
                result.planeRgb512 = uhdFace;
                result.planeParamA = pasteRegistration[0];
                result.planeParamB = pasteRegistration[1];
            }
        }
        result.rendererValues.registrationX = pasteRegistration[0];
        result.rendererValues.registrationY = pasteRegistration[1];
        if (!support.empty()) {
            const cv::Mat dense = support.isContinuous() ? support : support.clone();
            result.mask.assign(dense.ptr<float>(), dense.ptr<float>() + static_cast<size_t>(512) * 512);
        }
        result.uhdDetail = uhdApplied;
        // The blur the paste gave the face, so that a replay of this frame is blurred the same way.
        if (!uhdApplied && motionBlur == 2 && !motionVelocity.empty()) {
            result.blurVelocity = motionVelocity;
            result.blurShutterFraction = shutterFraction;
        }
        result.landmarks.assign(pasteLandmarks.begin(), pasteLandmarks.end());
        if (grain != nullptr) {
            result.rendererTrailingValues.grain = *grain;
            result.rendererTrailingValues.hasGrain = true;
        }
        inference::DecodedResultCache::PreparedCompleted prepared =
            inference::DecodedResultCache::PrepareCompleted(completedKey, std::move(result));
        const auto publish = [&] {
            std::lock_guard<std::mutex> lock(renderer.analysisCache->Mutex());
            if (renderer.analysisCache->EpochLocked() != runtimeCacheGeneration) return;
            static_cast<void>(renderer.decodedResults->PublishCompleted(
                prepared, {0, exchange.Cancelled(), true, true}));  // a refusal is counted by the cache
        };
        // Published only while this edit is still the current one; a refusal changes nothing here.
        static_cast<void>(renderer.editTracker.CommitIfCurrentGeneration(admittedGeneration, publish));
        const inference::DecodedResultCacheStats stats = renderer.decodedResults->GetStats();
        Log("render stage=completed-result-cache event=publication entries=" + std::to_string(stats.entries) +
            " retained_bytes=" + std::to_string(stats.bytes) + " max_bytes=" + std::to_string(stats.maxBytes));
        return prepared.result;
    } catch (const std::bad_alloc&) {
        Log("render stage=completed-result-cache event=skip reason=allocation");
        return nullptr;
    }
}

}  // namespace velmora::native
