// Generated feature detail on the UHD result: the generated-detail models synthesize fine detail
// where the reprojection asked for it; the detail is joined with the photographed bands, weighted
// by the source preservation, limited by the appearance support, blurred along the footage's motion
// and handed to the paste-back. Every step that cannot be applied falls back to plain UHD detail.

#include <opencv2/imgproc.hpp>

#include "detail/UhdAppearanceSupport.h"
#include "detail/UhdDetailBandJoin.h"
#include "diagnostics/DiagnosticLog.h"
#include "inference/CachedGeneratedDetail.h"
#include "motion/MotionBlur.h"
#include "render/RenderAttemptInternal.h"
#include "render/GeneratedFeaturePackReadsInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "rights/RightsIdentityClaims.h"

namespace velmora::native {

namespace {

std::string StatusText(const Status& status) { return status.ok() ? std::string("ok") : status.message; }

// One 512 x 512 channel is 262144 floats, the size the weight plane must have; the three-channel
// face needs 786432.
constexpr size_t kCropPlaneFloats = size_t{512} * 512;

}  // namespace

// The attempt reads the pack at most once, and only when generated detail could be asked for.
const Status& ProductionRenderer::Attempt::ReadGeneratedFeaturePackOnce() {
    // The native:: qualifier is needed because the plain name would find this member first and
    // hide the free function of the same name. That function works on the attempt's own fields, so
    // the pack status and contents stay available to later calls.
    native::ReadGeneratedFeaturePackOnce(generatedPackRead, generatedFeatureDetail, uhdDetailReprojection,
                                         generatedPackStatus, generatedDetailPackPath, generatedPack);
    return generatedPackStatus;
}

// Runs after the stages that set uhdReadiness, neutral and edited, which are dereferenced here
// without a test. A cancellation leaves the attempt at once, while a failed step clears
// completedCacheFlag and continues with what detail remains, or with none.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::GeneratedFeatureDetail() {
    const UhdDetailSource& source = uhdReadiness->source;
    const int n = source.dimension;
    // An accepted neutral registration takes precedence; otherwise the alignment stored with the
    // detail source is used. The enhancement, the temporal step and the band join all receive this
    // same offset.
    const Point2d offset = neutral->registration.accepted ? Point2d{neutral->registration.dx, neutral->registration.dy}
                                                          : Point2d{source.alignment_dx, source.alignment_dy};
    const auto cancelled = [this] { return AttemptCancelled(); };
    const auto leaveCancelled = [this] {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    };

    // The enhancement itself.
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    bool cacheHit = false;
    generatedDetailPlane.clear();
    Status status = ReadGeneratedFeaturePackOnce();
    if (status.code == StatusCode::Cancelled) return leaveCancelled();
    std::string providerName;
    // The sizes are tested before the buffers are wrapped as 512 x 512 matrices below. When they
    // don't fit, status stays ok from the pack read and the plane stays empty, so the size test
    // further down ends the stage without a fallback message.
    if (status.ok() && generatedDetailWeights.size() == kCropPlaneFloats &&
        edited->rgb.size() == kCropPlaneFloats * 3) {
        // The lease is taken before runtimeState is used and stays in scope until the enhancement
        // has returned.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        if (StageStopRequested("generated-detail")) return leaveCancelled();
        const inference::ProviderSelection provider = runtimeState->runtime.FullDecoderProvider();
        providerName = provider.provider_name;
        inference::DecodedResultCache& cache =
            renderer.referenceResults ? *renderer.referenceResults : *renderer.decodedResults;
        const inference::DecodedResultCacheKey key = MakeRenderDecodedResultKey(editedDescriptor);
        // Both matrices are headers over existing memory, not copies. The const_cast only
        // satisfies the cv::Mat constructor; the decoded face is shared as const and must not be
        // written through it.
        const cv::Mat face(512, 512, CV_32FC3, const_cast<float*>(edited->rgb.data()));
        const cv::Mat weights(512, 512, CV_32FC1, generatedDetailWeights.data());
        status = inference::RunCachedGeneratedFeatureEnhancement(cache, key, generatedPack, 1, provider, face, weights,
                                                                 n, offset, generatedDetailPlane, cancelled, &cacheHit);
    }
    if (status.code == StatusCode::Cancelled) return leaveCancelled();
    const std::filesystem::path configured = rights::FileSystemPathFromUtf8(generatedDetailPackPath);
    const bool normalized = inference::NormalizeGeneratedFeaturePackPath(configured) != configured;
    Log("render generated_detail mode=" + std::to_string(generatedFeatureDetail ? 1 : 0) + " cache_hit=" +
        (cacheHit ? "1" : "0") + " pack_path_normalized=" + (normalized ? "1" : "0") + " provider=" + providerName +
        " elapsed_ms=" + Fixed6(MillisecondsSince(start)) + " status=" + StatusText(status));
    if (!status.ok()) {
        completedCacheFlag = false;
        generatedDetailPlane.clear();
        generatedDetailFallback = "Generated Feature Detail unavailable. Using normal UHD. " + status.message;
        return Flow::Continue;
    }
    const size_t planeFloats = static_cast<size_t>(n) * static_cast<size_t>(n) * 3;
    // Also catches the plane left empty by the skipped enhancement. For n = 2048 a full plane
    // holds 2048 x 2048 x 3 = 12582912 floats.
    if (generatedDetailPlane.size() != planeFloats) {
        generatedDetailPlane.clear();
        return Flow::Continue;
    }

    if (detailConsistencyActive && !renderCrop.empty()) {
        if (const Flow flow = EnhancedTemporalDetail(offset); flow != Flow::Continue) return flow;
    }

    // The join with the photographed detail bands, unless the mouth comes from the photograph.
    if (uhdMouthPolicy == 0 && automaticMouthSource == 0 && !uhdPullField.empty()) {
        const TelemetryTimePoint joinStart = std::chrono::steady_clock::now();
        UhdDetailBandJoinDiagnostics join;
        const Status joined = JoinUhdDetailBands(source, uhdPullField, generatedDetailWeights, offset,
                                                 generatedDetailPlane, &join, cancelled);
        if (joined.code == StatusCode::Cancelled || StageStopRequested("generated-detail")) return leaveCancelled();
        // A failed join doesn't end the stage: the detail goes on to the next steps, but the
        // result no longer counts as complete.
        if (!joined.ok()) completedCacheFlag = false;
        Log("render generated_detail band_join levels=" + std::to_string(join.levels) +
            " roi=" + std::to_string(join.roi_left) + "," + std::to_string(join.roi_top) + "," +
            std::to_string(join.roi_right - join.roi_left) + "," + std::to_string(join.roi_bottom - join.roi_top) +
            " mean_change=" + Fixed6(join.mean_change) + " elapsed_ms=" + Fixed6(MillisecondsSince(joinStart)) +
            " status=" + StatusText(joined));
    }

    // Scaling comes after the join so that the joined bands are weakened too. At a preservation of
    // 0.4, a detail value of 0.05 becomes 0.02; at 1.0 the loop is skipped because it would change
    // nothing.
    if (uhdAppliedPreservation < 1.0) {
        const float strength = static_cast<float>(uhdAppliedPreservation);
        for (float& v : generatedDetailPlane) v *= strength;
    }

    const Status limited =
        ApplyUhdAppearanceSupport(generatedDetailPlane, n, uhdAppearance, uhdSupportPlane, cancelled);
    if (limited.code == StatusCode::Cancelled || StageStopRequested("generated-detail")) return leaveCancelled();
    // Unlike a failed join, a failed support limit drops the whole plane, so detail that was not
    // limited never reaches the face.
    if (!limited.ok()) {
        completedCacheFlag = false;
        generatedDetailPlane.clear();
        generatedDetailFallback = "Generated detail could not be applied safely.";
        Log("render generated_detail appearance_support fallback reason=" + limited.message);
        return Flow::Continue;
    }

    const bool blurs = !motionVelocity.empty() && !generatedDetailPlane.empty();
    if (blurs) {
        // The crop velocity at the native side, in native pixels.
        cv::Mat velocity;
        cv::resize(cv::Mat(512, 512, CV_32FC2, motionVelocity.data()), velocity, cv::Size(n, n), 0.0, 0.0,
                   cv::INTER_LINEAR);
        // Resizing only resamples the field, so its vectors still count crop pixels. The factor is
        // n / 512: for n = 2048 it is 4, and a motion of 3 crop pixels becomes 12 native pixels.
        velocity *= static_cast<double>(n) * 0.001953125;
        const cv::Mat detail(n, n, CV_32FC3, generatedDetailPlane.data());
        cv::Mat blurred;
        MotionBlurDiagnostics blur;
        const Status blurredStatus =
            MotionBlurAlongVelocity(detail, velocity, shutterFraction, blurred, cancelled, &blur);
        if (blurredStatus.code == StatusCode::Cancelled || StageStopRequested("detail-motion-blur")) {
            return leaveCancelled();
        }
        // The copy below reads planeFloats values in one run, which is only valid for a matrix of
        // exactly this type and size with no gaps between rows.
        if (blurredStatus.ok() && blurred.isContinuous() && blurred.type() == CV_32FC3 && blurred.rows == n &&
            blurred.cols == n) {
            generatedDetailPlane.assign(blurred.ptr<float>(), blurred.ptr<float>() + planeFloats);
        } else {
            // The detail stays in place unblurred, and the result is not marked complete.
            completedCacheFlag = false;
        }
        Log("render motion_blur generated_detail gpu_passes=" + std::to_string(blur.gpuPasses) +
            " cpu_passes=" + std::to_string(blur.cpuPasses) + " fallbacks=" + std::to_string(blur.fallbacks) +
            " max_streak_px=" + Fixed6(blur.maxStreakPx) + " status=" + StatusText(blurredStatus));
    } else if (uhdFace.size() == generatedDetailPlane.size()) {
        // The detail is a signed difference added value by value, which is why both planes must
        // have the same size and layout.
        for (size_t i = 0; i < uhdFace.size(); ++i) uhdFace[i] += generatedDetailPlane[i];
    }
    return Flow::Continue;
}

}  // namespace velmora::native
