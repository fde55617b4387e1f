/*
 * Estimates a per-pixel velocity for the current crop from its flows to the previous and next
 * crops. The public function validates the crops, then runs one helper per neighbour; both calls
 * add into the same pair of accumulators, a signed vector sum and a confidence total. A neighbour
 * that can't be used leaves them as they were, so only cancellation ends the work early. The
 * totals are then normalised, blurred and checked, and the output is assigned last, so it stays
 * empty on failure.
 */
#include "motion/CropMotionVelocity.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

// Pixels whose total confidence does not exceed this keep a zero vector.
constexpr double kConfidenceFloor = 1e-6;
constexpr double kSmoothingSigma = 2.0;

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Motion blur cancelled."); }

// A default-constructed flow fails here too, because its type is not CV_32FC2.
bool IsFlowOf(const cv::Mat& flow, const cv::Mat& crop) {
    return flow.type() == CV_32FC2 && flow.dims == 2 && flow.size() == crop.size();
}

bool UsableNeighbour(const cv::Mat& neighbour, const cv::Mat& current) {
    return neighbour.empty() ||
           (neighbour.type() == CV_32FC3 && neighbour.dims == 2 && neighbour.size() == current.size());
}

// Adds one neighbour's signed, confidence-weighted forward flow. Returns a status only when the work
// must end (cancellation); a neighbour that cannot be used is skipped silently.
Status AddNeighbour(const CropMotionServices& services, const cv::Mat& current, const cv::Mat& neighbour, float sign,
                    const CropMotionFlow* precomputed, const CancelCallback& cancel, cv::Mat& sum, cv::Mat& weight) {
    if (CancelRequested(cancel)) return Cancelled();
    if (neighbour.empty() || !services.sourcesMayMatch || !services.sourcesMayMatch(current, neighbour)) {
        return Status::Success();
    }
    cv::Mat forward;
    cv::Mat backward;
    // Reuse needs both directions: the backward flow never enters the sum, but the confidence
    // service receives it along with the forward one.
    if (precomputed != nullptr && IsFlowOf(precomputed->forward, current) && IsFlowOf(precomputed->backward, current)) {
        forward = precomputed->forward;
        backward = precomputed->backward;
    } else {
        if (!services.refineFlow) return Status::Success();
        const Status status = services.refineFlow(current, neighbour, forward, backward, cancel);
        // Cancellation is the one failure passed on; any other failed flow just drops this
        // neighbour.
        if (status.code == StatusCode::Cancelled) return status;
        if (!status.ok()) return Status::Success();
    }
    if (!IsFlowOf(forward, current)) return Status::Success();
    if (!services.flowConfidence) return Status::Success();
    const cv::Mat confidence = services.flowConfidence(current, neighbour, forward, backward);
    if (confidence.empty() || confidence.type() != CV_32FC1 || confidence.size() != current.size()) {
        return Status::Success();
    }
    for (int y = 0; y < current.rows; ++y) {
        const float* c = confidence.ptr<float>(y);
        const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
        cv::Vec2f* s = sum.ptr<cv::Vec2f>(y);
        float* w = weight.ptr<float>(y);
        for (int x = 0; x < current.cols; ++x) {
            // A confidence that is not a number carries no weight.
            const float clamped = std::isnan(c[x]) ? 0.0f : std::clamp(c[x], 0.0f, 1.0f);
            // The sign turns both flows into motion forward in time. Content moving 3 px right per
            // frame has flow +3 to the next crop and -3 to the previous one; the -1 sign makes
            // that +3, so at full confidence the sum is 6 over a weight of 2.
            s[x] += f[x] * (clamped * sign);
            w[x] += clamped;
        }
    }
    return Status::Success();
}

}  // namespace

Status EstimateCropMotionVelocity(const CropMotionServices& services, const cv::Mat& previous, const cv::Mat& current,
                                  const cv::Mat& next, cv::Mat& velocity, const CancelCallback& cancel,
                                  const std::array<CropMotionFlow, 2>* flows) {
    // Headers kept before the output is released, in case the output is one of the inputs.
    const cv::Mat before = previous;
    const cv::Mat crop = current;
    const cv::Mat after = next;
    // Releasing first leaves the output empty on each early return below. The headers above still
    // hold the pixels if the caller passed one matrix as both input and output.
    velocity.release();
    if (crop.empty() || crop.dims != 2 || crop.type() != CV_32FC3 || !UsableNeighbour(before, crop) ||
        !UsableNeighbour(after, crop)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid motion velocity crops.");
    }
    try {
        cv::Mat sum(crop.size(), CV_32FC2, cv::Scalar::all(0));
        cv::Mat weight(crop.size(), CV_32FC1, cv::Scalar(0));
        struct Neighbour {
            const cv::Mat& crop;
            float sign;
            int entry;
        };
        // The third value indexes the precomputed flows, entry 0 for the previous crop and 1 for
        // the next, and the sign must match that order.
        const Neighbour neighbours[] = {{before, -1.0f, 0}, {after, 1.0f, 1}};
        for (const Neighbour& neighbour : neighbours) {
            const CropMotionFlow* precomputed = flows != nullptr ? &(*flows)[neighbour.entry] : nullptr;
            const Status status =
                AddNeighbour(services, crop, neighbour.crop, neighbour.sign, precomputed, cancel, sum, weight);
            if (!status.ok()) return status;
        }
        if (CancelRequested(cancel)) return Cancelled();

        cv::Mat result(crop.size(), CV_32FC2, cv::Scalar::all(0));
        for (int y = 0; y < crop.rows; ++y) {
            const cv::Vec2f* s = sum.ptr<cv::Vec2f>(y);
            const float* w = weight.ptr<float>(y);
            cv::Vec2f* v = result.ptr<cv::Vec2f>(y);
            for (int x = 0; x < crop.cols; ++x) {
                // Below a total confidence of 1 the motion is attenuated; above it, averaged.
                if (w[x] > kConfidenceFloor) v[x] = s[x] / std::max(w[x], 1.0f);
            }
        }
        // The empty size lets OpenCV derive the kernel from sigma. Replicated borders keep motion
        // at the crop edge from fading towards zero.
        cv::GaussianBlur(result, result, cv::Size(), kSmoothingSigma, kSmoothingSigma, cv::BORDER_REPLICATE);
        // Refuses NaN and infinity, which a flow service may have delivered, before the caller can
        // see them.
        if (!cv::checkRange(result)) {
            return Status::Error(StatusCode::Internal, "Motion velocity is not finite.");
        }
        velocity = result;
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Motion velocity failed: ") + error.what());
    } catch (...) {
        return Status::Error(StatusCode::Internal, "Motion velocity failed");
    }
}

}  // namespace velmora
