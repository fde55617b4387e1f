// The neighbour frames of the detail stages: their host time, the fetch of one neighbour with its
// format, identity and conversion checks, and its localization on the runtime's detector and
// landmark refiner.

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"
#include "tracking/DeclaredFrameRange.h"
#include "tracking/FaceSelection.h"
#include "tracking/FrameAnalysis.h"

namespace velmora::native {

// Fetches one neighbour frame from the host and finds the face landmarks in it. Offsets are added
// to the render time, so time 10 with offset -2 asks for time 8. The fetch returns false for an
// unusable neighbour and throws when a stop is requested, whereas the localizer reports
// cancellation as one of its reason words and returns an empty string on success.
double ProductionRenderer::Attempt::NeighborFrameTime(int32_t offset) const {
    return args.time + static_cast<double>(offset);
}

bool ProductionRenderer::Attempt::FetchDetailNeighbor(DetailNeighborStorage& storage) {
    const auto cancelled = [this] { return AttemptCancelled(); };
    if (StageStopRequested("neighbour-acquisition")) throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled"));
    // A frame outside the window the attempt declared to the host is never asked for.
    if (!DeclaredFrameWindowContains(declaredWindow, NeighborFrameTime(storage.offset))) return false;
    std::unique_ptr<RenderImage> image;
    try {
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        image = exchange.Image(RenderRequestKind::SourceImage, NeighborFrameTime(storage.offset));
        telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalFetch, start, std::chrono::steady_clock::now());
    } catch (const RenderAcquisitionError&) {
        // A failed acquisition only means that this neighbour is missing, unless the host
        // cancelled; then the error must travel on.
        if (exchange.Cancelled()) throw;
        return false;
    }
    if (!image || !image->floatPixels) return false;
    // Counts other than 3 and 4 become 0, so 1 and 2 compare as equal here and are left for the
    // conversion to judge.
    const auto count = [](int32_t c) { return c == 3 || c == 4 ? c : 0; };
    if (count(image->components) != count(components) || image->pixelAspectRatio != sourceImage->pixelAspectRatio ||
        image->bounds.x1 != sourceBounds.x1 || image->bounds.y1 != sourceBounds.y1 ||
        image->bounds.x2 != sourceBounds.x2 || image->bounds.y2 != sourceBounds.y2) {
        return false;
    }
    std::string identity;
    const Status identified = ImageContentIdentity(*image, components, cancelled, identity);
    if (identified.code == StatusCode::Cancelled || StageStopRequested("neighbour-acquisition")) {
        throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled"));
    }
    // An identity already in the storage is an expectation that the fetched pixels must meet. An
    // empty one accepts the frame and is then filled in.
    if (!identified.ok() || (!storage.identity.empty() && identity != storage.identity)) return false;
    storage.identity = identity;
    // The conversion does nothing when storage.frame already has pixels, so the caller must pass
    // it empty to get the new ones.
    const Status converted = ConvertHostFrameToSrgb(*image, storage.frame, false);
    // The converted frame owns its pixels, so the host image can be given back early.
    image.reset();
    if (converted.code == StatusCode::Cancelled || StageStopRequested("neighbour-acquisition")) {
        throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled"));
    }
    // The size is compared with the render frame's converted pixels, so that conversion must have
    // run before.
    if (!converted.ok() || storage.frame.size() != convertedSource.size()) {
        storage.frame.release();
        return false;
    }
    return true;
}

std::string ProductionRenderer::Attempt::LocalizeDetailNeighbor(const cv::Mat& frame, std::vector<Point2d>& landmarks) {
    landmarks.clear();
    if (frame.empty() || frame.type() != CV_32FC3) return "localization";
    const FloatRgbFrame view{frame.ptr<float>(), frame.cols, frame.rows, static_cast<int64_t>(frame.step1())};
    std::vector<FaceDetection> detections;
    Status detected;
    {
        // Detection and refinement each take their own lease, so none is held while the face is
        // selected.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        detected = DetectFacesInRegion(runtimeState->detector, view, insets, detections, nullptr);
    }
    if (detected.code == StatusCode::Cancelled) return "cancelled";
    if (detected.code == StatusCode::NoFace) return "face-unavailable";
    if (!detected.ok()) return "localization";
    // Uses the same ordinal and policy values as Localize, so both frames choose their face by the
    // same rule.
    const FaceDetection* selected = SelectFaceByOrdinal(detections, frame.cols, frame.rows,
                                                        static_cast<uint64_t>(faceSelection),
                                                        FaceSelectionPolicy{0.6, 5000, 0.3}, nullptr);
    if (selected == nullptr) return "face-unavailable";
    Status refined;
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        refined = RefineTrackCandidate(view, *selected, runtimeState->refiner, landmarks);
    }
    if (refined.code == StatusCode::Cancelled) return "cancelled";
    // A wrong landmark count is treated like a failed refinement, and the list is emptied so that
    // no partial set gets out.
    if (!refined.ok() || landmarks.size() != static_cast<size_t>(kLandmarkCount)) {
        landmarks.clear();
        return "landmarks";
    }
    return std::string();
}

}  // namespace velmora::native
