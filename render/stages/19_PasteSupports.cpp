// The supports that limit where the paste-back of a 512 face may change the photograph: the
// preview support of a moving edit, and the standard edit support of a settled edit that has no
// UHD result; both start from the anatomical support of the crop, shared by the renderer's renders.

#include "detail/UhdFaceSupport.h"
#include "detail/UhdModes.h"
#include "diagnostics/DiagnosticLog.h"
#include "inference/FaceControls.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

cv::Mat ProductionRenderer::Attempt::StandardEditSupportForPaste(bool& cancelled) {
    constexpr size_t kFaceFloats = size_t{512} * 512 * 3;
    if (!edited || !neutral || edited->rgb.size() != kFaceFloats || neutral->decode.rgb.size() != kFaceFloats ||
        !renderer.uhdAnatomicalSupport) {
        return cv::Mat();
    }
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    std::shared_ptr<const cv::Mat> anatomical;
    Status status = renderer.uhdAnatomicalSupport->Lookup(value->crop, value->landmarks, anatomical);
    if (status.code == StatusCode::Cancelled) {
        cancelled = true;
        return cv::Mat();
    }
    // The edit as the frame's own decode makes it: the neighbours' pull steadies that edit where it
    // acts and is no edit of its own.
    const bool unstabilized = unstabilizedEdited && unstabilizedEdited->rgb.size() == kFaceFloats;
    const std::shared_ptr<const inference::LivePortraitDecodeResult>& face = unstabilized ? unstabilizedEdited : edited;
    // That decode's edit flow, when an earlier stage measured it.
    const bool measured = KeepsEditFlowOf(face);
    cv::Mat support;
    if (status.ok()) {
        const cv::Mat editedFace(512, 512, CV_32FC3, const_cast<float*>(face->rgb.data()));
        const cv::Mat neutralFace(512, 512, CV_32FC3, const_cast<float*>(neutral->decode.rgb.data()));
        status = UhdStandardEditSupport(
            neutralFace, editedFace, *anatomical, inference::HeadPoseCoverageStrength(params), support,
            [this] { return AttemptCancelled(); }, measured ? &ownEditFlow.forward : nullptr);
        if (status.code == StatusCode::Cancelled) {
            cancelled = true;
            return cv::Mat();
        }
    }
    // Generations that agree everywhere edit nothing: the paste then leaves the photograph as it is.
    // Without a support it would lay the whole decode over the crop, softer than the photograph and
    // with the plate's grain smoothed away (a control a millionth off its default).
    if (status.ok() && support.empty()) support = cv::Mat::zeros(512, 512, CV_32FC1);
    if (StageStopRequested("standard-support")) {
        cancelled = true;
        return cv::Mat();
    }
    const bool applied = status.ok() && !support.empty();
    Log("render standard_edit_support elapsed_ms=" +
        Fixed6(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()) +
        " applied=" + (applied ? "1" : "0") + " status=" + (status.ok() ? std::string("ok") : status.message));
    return status.ok() ? support : cv::Mat();
}

}  // namespace velmora::native
