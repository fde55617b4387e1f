// The feature geometry the UHD application reprojects with: the render frame's landmarks in its
// 512 crop and the landmarks refined on the edited decode. Temporal smoothing of this geometry over
// neighbouring frames is not done here; the frame's own geometry is used as measured.

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"

namespace velmora::native {

bool ProductionRenderer::Attempt::ResolveUhdFeatureGeometry() {
    if (uhdFeatureGeometryDone || !neutral || !(featureSmoothingWanted || UhdDetailReadinessMatches())) return true;
    uhdFeatureGeometryDone = true;
    uhdCropLandmarks.clear();
    uhdCropLandmarks.reserve(value->landmarks.size());
    for (const Point2d& p : value->landmarks) uhdCropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
    if (!neutral->featureLandmarksValid) completedCacheFlag = false;

    if (edited && edited->rgb.size() == size_t{512} * 512 * 3) {
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        Status refined;
        {
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            if (AttemptCancelled()) return false;
            refined = runtimeState->refiner.RefineGeneratedCrop(edited->rgb.data(), uhdCropLandmarks,
                                                                 uhdDetailLandmarks);
        }
        if (AttemptCancelled()) return false;
        if (!refined.ok()) {
            uhdDetailLandmarks.clear();
            completedCacheFlag = false;
        }
        Log("render uhd_feature_landmarks tier=edited elapsed_ms=" +
            Fixed6(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()) +
            " status=" + (refined.ok() ? std::string("ok") : refined.message));
    }

    double dx = 0.0;
    double dy = 0.0;
    if (UhdDetailReadinessMatches()) {
        dx = uhdReadiness->source.alignment_dx;
        dy = uhdReadiness->source.alignment_dy;
    } else if (neutral->registration.accepted) {
        dx = neutral->registration.dx;
        dy = neutral->registration.dy;
    }
    for (Point2d& p : uhdCropLandmarks) {
        p.x -= dx;
        p.y -= dy;
    }
    return true;
}

}  // namespace velmora::native
