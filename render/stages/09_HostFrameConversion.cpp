// A host frame converted to the working sRGB float frame, for the render frame and every neighbour
// the stages read, with the conversion's time and non-finite pixels counted for the attempt.

#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "image/HostEncoding.h"
#include "image/HostPixels.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

// Turns a host image into a three-channel float matrix, reusing one kept buffer for the render
// frame and allocating a new one for a neighbour. The conversion fills the caller's matrix and
// returns at once when that matrix already holds pixels, so stages can ask repeatedly. The kept
// buffer is handed out again only when its size fits and no other matrix shares it; otherwise a
// new one replaces it and the old memory lives on with its holders. The mutex guards the kept
// header, not the pixels.
cv::Mat ProductionRenderer::PrimaryFrameMemory::Take(int height, int width) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only this holder left: no one else can reach the memory but through here.
    if (kept_.rows == height && kept_.cols == width && kept_.type() == CV_32FC3 && kept_.u != nullptr &&
        __atomic_load_n(&kept_.u->refcount, __ATOMIC_ACQUIRE) == 1) {
        // The returned copy raises the count to 2, so a second Take before the first holder lets
        // go fails the test and allocates.
        return kept_;
    }
    kept_ = cv::Mat(height, width, CV_32FC3);
    return kept_;
}

void ProductionRenderer::PrimaryFrameMemory::Release() noexcept {
    // Declared ahead of the locked block so that its destructor runs after the mutex is released.
    cv::Mat released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(kept_);
        kept_ = cv::Mat();
    }
    // freed here, outside the lock, unless a render still holds it
}

uint64_t ProductionRenderer::PrimaryFrameMemory::KeptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Three floats make 12 bytes a pixel, so a kept 1920 x 1080 frame reports 24883200.
    return kept_.empty() ? 0 : static_cast<uint64_t>(kept_.total()) * kept_.elemSize();
}

Status ProductionRenderer::Attempt::ConvertHostFrameToSrgb(const RenderImage& image, cv::Mat& frame, bool primary) {
    if (!frame.empty()) return Status::Success();
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    uint64_t nonFinite = 0;
    Status status;
    const int32_t c = image.components == 3 || image.components == 4 ? image.components : 0;
    const PixelBounds& b = image.bounds;
    if (!image.floatPixels) {
        status = Status::Error(StatusCode::InvalidArgument, "Temporal source image is not 32-bit float.");
    } else if (!IsSupportedComponentCount(c)) {
        status = Status::Error(StatusCode::InvalidArgument, "Temporal source image has unsupported components.");
    } else if (!(b.x1 < b.x2) || b.y2 - b.y1 <= 0) {
        status = Status::Error(StatusCode::InvalidLayout, "Temporal source image has invalid bounds.");
    } else {
        // Bounds are half-open: x1 = 10 and x2 = 110 give 100 columns.
        const int width = b.x2 - b.x1;
        const int height = b.y2 - b.y1;
        std::vector<const float*> rows(static_cast<size_t>(height));
        for (int i = 0; i < height && status.ok(); ++i) {
            // Rows are listed from the highest y down: with y1 = 0 and y2 = 1080, entry 0 is row
            // 1079 and entry 1079 is row 0.
            rows[static_cast<size_t>(i)] = image.getPixelAddress(b.x1, b.y2 - 1 - i);
            if (rows[static_cast<size_t>(i)] == nullptr) {
                status =
                    Status::Error(StatusCode::InvalidLayout, "Temporal source image contains an inaccessible row.");
            }
        }
        if (status.ok()) {
            cv::Mat converted = primary ? renderer.primaryFrames.Take(height, width) : cv::Mat(height, width, CV_32FC3);
            HostRowConversionOptions options;
            options.parallelMinimumPixels = 262144;
            options.nonFiniteCount = &nonFinite;
            options.premultiplied = image.alpha == static_cast<int32_t>(HostAlpha::Premultiplied);
            status =
                ConvertCapturedHostRowsToSrgb(rows, width, height, c, static_cast<HostEncoding>(inputEncoding),
                                              converted.ptr<float>(), static_cast<int64_t>(converted.step1()), options);
            // Assigned on success alone, so a failed conversion leaves the frame empty and a later
            // call tries again.
            if (status.ok()) frame = converted;
        }
    }
    // Time and counts are recorded before the status is looked at, so failed conversions are
    // included.
    const double ms = MillisecondsSince(start);
    if (primary) {
        ++hostConversion->primaryCount;
        hostConversion->primaryMs += ms;
        hostConversion->nonFinitePrimary += nonFinite;
        telemetry.AddStageMilliseconds(RenderHotPathStage::HostConversion, ms);
    } else {
        ++hostConversion->temporalCount;
        hostConversion->temporalMs += ms;
        hostConversion->nonFiniteTemporal += nonFinite;
        telemetry.AddStageMilliseconds(RenderHotPathStage::TemporalConversion, ms);
    }
    if (!status.ok()) return status;
    if (exchange.Cancelled() || renderer.analysisCache->Epoch() != runtimeCacheGeneration ||
        renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration) {
        return Status::Error(StatusCode::Cancelled, "Host-frame conversion became obsolete.");
    }
    return Status::Success();
}

}  // namespace velmora::native
