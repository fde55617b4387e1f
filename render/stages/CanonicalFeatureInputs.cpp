// Canonical feature inputs of neighbour frames: the neighbour's photograph in its own crop, decoded
// once without the edit and once with the neighbour's own controls, and the render frame's
// antialiased detail crop.

#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"
#include "render/stages/CanonicalFeatureInput.h"

namespace velmora::native {

// Decodes a neighbour's face twice from one prepared source, with neutral and with given controls,
// refines landmarks on both results and registers the neutral one against the photograph. The
// finished bundle reaches the caller only when all of that succeeded. The render frame's own
// detail crop takes a separate path: it is sampled once and kept in renderDetailCrop for later
// calls. Localize must have filled decodedSource first, because the key of the edited decode is
// built from it.
bool ReferenceDecodeMatchesDecoder(const inference::ReferenceDecodeResult& reference,
                                   const inference::LivePortraitDecoderDescriptor& descriptor) noexcept {
    const inference::LivePortraitDecodeResult& d = reference.decoded;
    // The size check asks for 786432 floats, which is 512 x 512 pixels of three channels, so an
    // empty or partial decode never matches.
    return d.rgb.size() == static_cast<size_t>(512) * 512 * 3 && d.kind == descriptor.kind &&
           d.graphIdentity == descriptor.graphIdentity && d.runtimeSetIdentity == descriptor.runtimeSetIdentity &&
           d.precision == descriptor.precision && d.preprocessingAbi == descriptor.preprocessingAbi;
}

Status ProductionRenderer::Attempt::CanonicalSourceDetailCrop(cv::Mat& crop) {
    // Assigning a cv::Mat shares its pixels, so a caller that writes into the crop would also
    // change the kept one.
    if (!renderDetailCrop.empty()) {
        crop = renderDetailCrop;
        return Status::Success();
    }
    // This returns at once when convertedSource is already filled. After an analysis cache hit it
    // can still be empty, and then the conversion happens here.
    const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
    if (!converted.ok()) return converted;
    const FloatRgbFrame frame{convertedSource.ptr<float>(), convertedSource.cols, convertedSource.rows,
                              static_cast<int64_t>(convertedSource.step1())};
    const Status sampled = SampleAntialiasedDetailCrop(frame, value->crop, 512, renderDetailCrop,
                                                       DetailCropBorder::Replicate, DetailCropKernel::PhotographCubic);
    if (!sampled.ok()) return sampled;
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Detail crop became obsolete.");
    crop = renderDetailCrop;
    return Status::Success();
}

Status ProductionRenderer::Attempt::CanonicalFeatureInputFromFrame(
    const cv::Mat& frame, const std::vector<Point2d>& landmarks, const CropTransform& crop, int32_t offset,
    const std::string& identity, const inference::VelmoraParameters& controls, CanonicalFeatureUse use,
    std::shared_ptr<const CanonicalFeatureInput>& input) {
    // Cleared first, so each failure below leaves the caller with null instead of an earlier
    // input.
    input.reset();
    if (frame.empty() || frame.type() != CV_32FC3 || landmarks.size() != static_cast<size_t>(kLandmarkCount)) {
        return Status::Error(StatusCode::InvalidArgument, "Neighbour frame is unusable.");
    }
    auto made = std::make_shared<CanonicalFeatureInput>();
    made->offset = offset;
    made->use = use;
    made->crop = crop;
    // The landmarks go through the same matrix as the pixels below, so both share the coordinates
    // of the 512 crop.
    for (const Point2d& p : landmarks) made->landmarks.push_back(TransformPoint(crop.imageToCrop, p));
    // The matrix maps image to crop and warpPerspective inverts it itself. Crop pixels that fall
    // outside the frame become black here, while the detail crop repeats the frame's border.
    cv::warpPerspective(frame, made->sourceCrop, cv::Matx33d(crop.imageToCrop.data()), cv::Size(512, 512),
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    if (!made->sourceCrop.isContinuous()) made->sourceCrop = made->sourceCrop.clone();
    if (use == CanonicalFeatureUse::FeatureDetail) {
        const FloatRgbFrame view{frame.ptr<float>(), frame.cols, frame.rows, static_cast<int64_t>(frame.step1())};
        const Status sampled = SampleAntialiasedDetailCrop(view, crop, 512, made->detailCrop,
                                                           DetailCropBorder::Replicate, DetailCropKernel::PhotographCubic);
        if (!sampled.ok()) return sampled;
    }
    cv::Mat crop256;
    // Halving with INTER_AREA makes each output pixel the mean of a 2 x 2 block.
    cv::resize(made->sourceCrop, crop256, cv::Size(256, 256), 0.0, 0.0, cv::INTER_AREA);
    // PrepareSource gets a bare pointer without a row stride, so the rows must lie back to back.
    if (!crop256.isContinuous()) crop256 = crop256.clone();

    inference::PreparedSource prepared;
    inference::ReferenceDecodeResult raw;
    inference::ReferenceDecodeResult live;
    Status status;
    {
        // One lease covers preparation, both decodes and both refinements; its scope ends before
        // the registration. Cancellation is tested after acquiring it, before any inference is
        // started.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Neighbour decode became obsolete.");
        status = runtimeState->runtime.PrepareSource(crop256.ptr<float>(), prepared, {}, nullptr);
        // Default-constructed parameters give the neutral decode. Each step runs only while the
        // status is ok, so the first failure is the one returned.
        if (status.ok()) {
            status = runtimeState->runtime.ApplyControlsAndDecodeDetailed(
                prepared, inference::VelmoraParameters{}, raw.decoded, [this] { return AttemptCancelled(); }, nullptr,
                nullptr, inference::LivePortraitDecodeTier::Full, &operatingContext);
        }
        if (status.ok()) {
            status = runtimeState->runtime.ApplyControlsAndDecodeDetailed(
                prepared, controls, live.decoded, [this] { return AttemptCancelled(); }, nullptr, nullptr,
                inference::LivePortraitDecodeTier::Full, &operatingContext);
        }
        // Both refinements receive the photograph's landmarks in the crop, not each other's
        // result.
        if (status.ok()) status = runtimeState->refiner.RefineGeneratedCrop(raw.decoded.rgb.data(), made->landmarks, raw.landmarks);
        if (status.ok()) status = runtimeState->refiner.RefineGeneratedCrop(live.decoded.rgb.data(), made->landmarks, live.landmarks);
    }
    if (!status.ok()) return status;
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Neighbour decode became obsolete.");
    // Counts one per neighbour, although two decodes were made.
    rawDecodes += 1;
    if (raw.decoded.rgb.size() != static_cast<size_t>(512) * 512 * 3 ||
        live.decoded.rgb.size() != static_cast<size_t>(512) * 512 * 3) {
        return Status::Error(StatusCode::InvalidLayout, "Neighbour decode has another size.");
    }
    // The stride is in floats: 512 pixels of three channels make 1536.
    const FloatImageView generatedView{raw.decoded.rgb.data(), 512, 512, 3, 1536, false};
    const FloatImageView photographedView{made->sourceCrop.ptr<float>(), 512, 512, 3,
                                          static_cast<int64_t>(made->sourceCrop.step1()), false};
    const Status registered =
        EstimateGeneratedFaceAlignment(photographedView, generatedView, made->landmarks, made->rawRegistration);
    if (!registered.ok()) return registered;

    // A copy of the render frame's source identity, with content, time and fingerprint replaced by
    // the neighbour's. The remaining fields, such as the runtime's, carry over.
    inference::DecodedResultSourceIdentity source = decodedSource;
    source.contentIdentity = identity;
    source.renderTime = NeighborFrameTime(offset);
    // Taken from the exact 256 crop that was given to PrepareSource, so the key follows the pixels
    // that were decoded.
    source.preparedSourceFingerprint = DenseFloatFingerprint(crop256);
    const Status keyed = inference::MakeDecodedResultCacheKey(source, controls, made->liveKey);
    if (!keyed.ok()) return keyed;
    // Set after the key is built, so that building it cannot overwrite the mark.
    made->liveKey.completed.isReference = true;
    // The buffers are moved, not copied, so the local raw and live must not be read after this.
    // From here on they are shared as const.
    made->raw = std::make_shared<const inference::ReferenceDecodeResult>(std::move(raw));
    made->live = std::make_shared<const inference::ReferenceDecodeResult>(std::move(live));
    input = std::move(made);
    return Status::Success();
}

}  // namespace velmora::native
