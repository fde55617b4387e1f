// The neighbour frames the detail stages fetch themselves: a neighbour the acquisition did not store
// is asked for through the attempt's declared-window fetch and checked for format, identity and
// conversion; a neighbour's face is localized through the attempt's shared per-frame localization.

#include <algorithm>

#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

bool ProductionRenderer::Attempt::FetchDetailNeighbor(DetailNeighborStorage& storage) {
    const auto cancelled = [this] { return AttemptCancelled(); };
    if (StageStopRequested("neighbour-acquisition"))
        throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled"));
    // A neighbour the acquisition fetched and let go is asked for a second time.
    if (std::any_of(neighbours.hostSources.begin(), neighbours.hostSources.end(),
                    [&storage](const DetailHostSource& source) { return source.offset == storage.offset; })) {
        memory.refetches += 1;
    }
    std::unique_ptr<RenderImage> image;
    try {
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        // A frame outside the window the attempt declared to the host is never asked for.
        image = FetchNeighborSource(NeighborFrameTime(storage.offset));
        telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalFetch, start, std::chrono::steady_clock::now());
    } catch (const RenderAcquisitionError&) {
        if (exchange.Cancelled()) throw;
        return false;
    }
    if (!image || !image->floatPixels) return false;
    const auto count = [](int32_t c) { return c == 3 || c == 4 ? c : 0; };
    if (count(image->components) != count(components) || image->pixelAspectRatio != sourceImage->pixelAspectRatio ||
        image->bounds.x1 != sourceBounds.x1 || image->bounds.y1 != sourceBounds.y1 ||
        image->bounds.x2 != sourceBounds.x2 || image->bounds.y2 != sourceBounds.y2) {
        return false;
    }
    std::string identity;
    memory.identities += 1;
    const Status identified = ImageContentIdentity(*image, components, cancelled, identity);
    if (identified.code == StatusCode::Cancelled || StageStopRequested("neighbour-acquisition")) {
        throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled"));
    }
    if (!identified.ok() || (!storage.identity.empty() && identity != storage.identity)) return false;
    storage.identity = identity;
    const Status converted = ConvertHostFrameToSrgb(*image, storage.frame, false);
    image.reset();
    if (converted.code == StatusCode::Cancelled || StageStopRequested("neighbour-acquisition")) {
        throw RenderStatusError(Status::Error(StatusCode::Cancelled, "cancelled"));
    }
    if (!converted.ok() || storage.frame.size() != convertedSource.size()) {
        storage.frame.release();
        return false;
    }
    return true;
}

std::string ProductionRenderer::Attempt::LocalizeDetailNeighbor(int32_t offset, const std::string& identity,
                                                                cv::Mat& frame, std::vector<Point2d>& landmarks,
                                                                CropTransform& crop) {
    landmarks.clear();
    // The shared localization is keyed by the frame's content; a frame without one is not guessed at.
    if (frame.empty() || frame.type() != CV_32FC3 || identity.empty()) return "localization";
    const RenderRect bounds{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    TemporalValuePointer localized;
    const Status status = LocalizeFrame(NeighborFrameTime(offset), nullptr, frame, false, identity, bounds,
                                        sourceImage->pixelAspectRatio, localized);
    const bool found = status.ok() && localized && localized->localized;
    if (found) landmarks = localized->landmarks;
    const std::string reason = LocalizedNeighbourReason(AttemptCancelled(), status, found, landmarks, crop);
    if (!reason.empty()) landmarks.clear();
    return reason;
}

}  // namespace velmora::native
