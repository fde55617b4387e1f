/*
 * Blurs a float image by averaging samples along each pixel's velocity, scaled by the shutter
 * fraction. MotionBlurAlongVelocity checks the input, copies the image if the longest streak is
 * negligible, and tries the GPU unless the thread's options name the CPU backend. If the GPU run
 * returns false, MotionBlurAlongVelocityCpu does the pass from the same pixels, row by row through
 * BlurRow. Both entry points release the output first and assign it only at the end, so a
 * cancelled or failed call leaves it empty.
 */
#include "motion/MotionBlur.h"

#include <algorithm>
#include <cmath>

#include "motion/DenseFlowExecution.h"
#include "motion/GpuMotionBlurInternal.h"

namespace velmora {
namespace {

constexpr double kSmallestBlur = 0.001;
constexpr int kRowBlock = 64;
constexpr int kMaximumCpuIntervals = 63;
constexpr int32_t kGpuSamples = 64;

bool ValidBlurInputs(const cv::Mat& image, const cv::Mat& velocity, double fraction) {
    if (image.empty() || image.dims != 2 || image.depth() != CV_32F || image.channels() < 1 || image.channels() > 4) {
        return false;
    }
    if (velocity.type() != CV_32FC2 || velocity.dims != 2 || velocity.size() != image.size()) return false;
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) return false;
    // A NaN or infinite value in either matrix is refused, as it would spread into sample
    // positions and sums.
    return cv::checkRange(image) && cv::checkRange(velocity);
}

Status InvalidInputs() { return Status::Error(StatusCode::InvalidArgument, "Invalid motion blur inputs."); }
Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Motion blur cancelled."); }

double LargestMagnitude(const cv::Mat& velocity) {
    double largest = 0.0;
    for (int y = 0; y < velocity.rows; ++y) {
        const cv::Vec2f* row = velocity.ptr<cv::Vec2f>(y);
        for (int x = 0; x < velocity.cols; ++x) {
            largest = std::max(largest, std::hypot(static_cast<double>(row[x][0]), static_cast<double>(row[x][1])));
        }
    }
    return largest;
}

// Blurs row y for N interleaved channels. It also reads source rows other than y, so the
// destination must be a separate buffer; rows can then run in parallel, as each call writes only
// its own.
template <int N>
void BlurRow(const cv::Mat& source, const cv::Mat& velocity, float s, int y, cv::Mat& destination) {
    const int columns = source.cols;
    const int rows = source.rows;
    const cv::Vec2f* v = velocity.ptr<cv::Vec2f>(y);
    float* out = destination.ptr<float>(y);
    const float* in = source.ptr<float>(y);
    for (int x = 0; x < columns; ++x) {
        const float vx = s * v[x][0];
        const float vy = s * v[x][1];
        const float length = std::sqrt(vx * vx + vy * vy);
        // Still pixels can sit in a moving image, so the limit is tested again for each pixel. It
        // also keeps n at 2 or more, so n - 1 is never 0 below.
        if (length < static_cast<float>(kSmallestBlur)) {
            for (int k = 0; k < N; ++k) out[x * N + k] = in[x * N + k];
            continue;
        }
        // One sample per started pixel of length and one more for the end: a length of 2.3 gives 4
        // samples, at t = -1/2, -1/6, 1/6 and 1/2. Above 63 pixels the count stays at 64 and the
        // spacing grows.
        const int n = std::min(static_cast<int>(std::ceil(length)), kMaximumCpuIntervals) + 1;
        float sum[N] = {};
        for (int i = 0; i < n; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(n - 1) - 0.5f;
            // Positions past the border are held at the edge, so edge pixels repeat in the
            // average.
            const float px = std::clamp(static_cast<float>(x) + t * vx, 0.0f, static_cast<float>(columns - 1));
            const float py = std::clamp(static_cast<float>(y) + t * vy, 0.0f, static_cast<float>(rows - 1));
            const int x0 = static_cast<int>(px);
            const int y0 = static_cast<int>(py);
            // On the last column x0 + 1 would lie outside the row; fx is 0 there, so the repeated
            // pixel adds nothing.
            const int x1 = std::min(x0 + 1, columns - 1);
            const int y1 = std::min(y0 + 1, rows - 1);
            const float fx = px - static_cast<float>(x0);
            const float fy = py - static_cast<float>(y0);
            const float* s00 = source.ptr<float>(y0) + static_cast<size_t>(x0) * N;
            const float* s01 = source.ptr<float>(y0) + static_cast<size_t>(x1) * N;
            const float* s10 = source.ptr<float>(y1) + static_cast<size_t>(x0) * N;
            const float* s11 = source.ptr<float>(y1) + static_cast<size_t>(x1) * N;
            for (int k = 0; k < N; ++k) {
                sum[k] +=
                    (1.0f - fy) * ((1.0f - fx) * s00[k] + fx * s01[k]) + fy * ((1.0f - fx) * s10[k] + fx * s11[k]);
            }
        }
        for (int k = 0; k < N; ++k) out[x * N + k] = sum[k] / static_cast<float>(n);
    }
}

void BlurRowAnyChannels(const cv::Mat& source, const cv::Mat& velocity, float s, int y, cv::Mat& destination) {
    // The channel count becomes a template argument, which gives the inner loops a fixed length.
    // Validation limits it to 1 to 4, so the default case means 4.
    switch (source.channels()) {
        case 1: BlurRow<1>(source, velocity, s, y, destination); break;
        case 2: BlurRow<2>(source, velocity, s, y, destination); break;
        case 3: BlurRow<3>(source, velocity, s, y, destination); break;
        default: BlurRow<4>(source, velocity, s, y, destination); break;
    }
}

}  // namespace

Status MotionBlurAlongVelocity(const cv::Mat& image, const cv::Mat& velocity, double shutterFraction, cv::Mat& output,
                               const CancelCallback& cancel, MotionBlurDiagnostics* diagnostics) {
    // Headers taken before the output is released, so an output that is also the image still works.
    const cv::Mat source = image;
    const cv::Mat motion = velocity;
    output.release();
    if (!ValidBlurInputs(source, motion, shutterFraction)) return InvalidInputs();
    if (CancelRequested(cancel)) return Cancelled();
    try {
        const double length = shutterFraction > 0.0 ? LargestMagnitude(motion) * shutterFraction : 0.0;
        if (diagnostics != nullptr) diagnostics->maxStreakPx = std::max(diagnostics->maxStreakPx, length);
        if (length < kSmallestBlur) {
            // A clone, so that the output does not share its pixels with the input.
            output = source.clone();
            return Status::Success();
        }

        if (CurrentDenseFlowOptions().backend != DenseFlowBackend::Cpu) {
            const cv::Mat gpuImage = source.isContinuous() ? source : source.clone();
            const cv::Mat gpuVelocity = motion.isContinuous() ? motion : motion.clone();
            cv::Mat gpuOutput;
            std::string reason;
            motion_blur_gpu::RunTelemetry telemetry;
            const bool blurred = motion_blur_gpu::Run(gpuImage, gpuVelocity, static_cast<float>(shutterFraction),
                                                      kGpuSamples, gpuOutput, reason, &telemetry, cancel);
            // Recorded before the outcome is looked at, so waits of failed or cancelled runs count
            // too.
            if (telemetry.waits > 0) RecordGpuSlotWait(telemetry.waitMs);
            if (diagnostics != nullptr) diagnostics->waits += telemetry.waits;
            // Tested before the result is used: a cancelled call returns Cancelled even if the GPU
            // finished its blur.
            if (CancelRequested(cancel)) return Cancelled();
            if (blurred) {
                if (diagnostics != nullptr) diagnostics->gpuPasses += 1;
                output = gpuOutput;
                return Status::Success();
            }
            // Not an error: the CPU blur below takes over with the same parameters.
            if (telemetry.transient) RecordGpuTransientFallback();
            if (diagnostics != nullptr) {
                diagnostics->fallbacks += 1;
                if (telemetry.transient) diagnostics->transientFallbacks += 1;
                diagnostics->reason = reason;
            }
        }
    } catch (const std::exception& error) {
        // An exception ends the call here; the CPU takes over only when the GPU run returns false.
        return Status::Error(StatusCode::Internal, std::string("Motion blur failed: ") + error.what());
    }

    // The two headers keep the pixels alive although `output` was released. The CPU blur checks
    // them again because it can also be called on its own.
    const Status status = MotionBlurAlongVelocityCpu(source, motion, shutterFraction, output, cancel);
    if (status.ok() && diagnostics != nullptr) ++diagnostics->cpuPasses;
    return status;
}

Status MotionBlurAlongVelocityCpu(const cv::Mat& image, const cv::Mat& velocity, double shutterFraction,
                                  cv::Mat& output, const CancelCallback& cancel) {
    const cv::Mat input = image;
    const cv::Mat motion = velocity;
    output.release();
    if (!ValidBlurInputs(input, motion, shutterFraction)) return InvalidInputs();
    try {
        const cv::Mat source = input.isContinuous() ? input : input.clone();
        cv::Mat destination(input.size(), input.type());
        const float s = static_cast<float>(shutterFraction);
        // Cancellation is tested between blocks, since a running parallel loop does not look at
        // it: 130 rows run as 0 to 63, 64 to 127 and 128 to 129.
        for (int begin = 0; begin < input.rows; begin += kRowBlock) {
            if (CancelRequested(cancel)) return Cancelled();
            const int end = std::min(input.rows, begin + kRowBlock);
            cv::parallel_for_(cv::Range(begin, end), [&](const cv::Range& range) {
                for (int y = range.start; y < range.end; ++y) BlurRowAnyChannels(source, motion, s, y, destination);
            });
        }
        output = destination;
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Motion blur failed: ") + error.what());
    }
}

}  // namespace velmora
