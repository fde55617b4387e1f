/*
 * Scores how well a keyframe image predicts the current one by comparing their gradients, giving
 * exp(-falloff x difference / energy) at each pixel. The public function clears its outputs,
 * validates the images, flow and parameters, then hands over to ComputeTrust and turns exceptions
 * into a Status. There both images become grey, the keyframe is warped along the flow when one is
 * given, and Sobel gradients feed a locally averaged ratio. Pixels whose flow leaves the keyframe
 * get zero trust. No state is kept between calls.
 */
#include "motion/KeyframeFootageTrust.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include <opencv2/imgproc.hpp>

#include "image/BandedGaussianBlur.h"
#include "motion/KeyframeImageLoopsInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
constexpr float kLastPixel = kSide - 1.0f;
// A 3 x 3 Sobel kernel weights its rows 1, 2, 1 and spans two pixels, so a ramp rising by 1 per
// pixel gives 4 x 2 = 8; the scale brings that back to 1.
constexpr double kSobelScale = 1.0 / 8.0;
// 512 x 512; it has to change together with kSide or the mean is wrong.
constexpr double kPixelCount = 262144.0;

bool IsFootage(const cv::Mat& m) {
    return !m.empty() && m.dims == 2 && (m.type() == CV_32FC1 || m.type() == CV_32FC3) && m.rows == kSide &&
           m.cols == kSide && cv::checkRange(m);
}

bool ValidParameters(const KeyframeFootageTrustParameters& p) {
    return std::isfinite(p.gradientSigma) && p.gradientSigma >= 0.0 && std::isfinite(p.energySigma) &&
           p.energySigma > 0.0 && std::isfinite(p.epsilon) && p.epsilon > 0.0 && std::isfinite(p.falloff) &&
           p.falloff >= 0.0;
}

cv::Mat Grey(const cv::Mat& image) {
    if (image.channels() == 1) return image.clone();
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

float Bilinear(const cv::Mat& image, float x, float y) {
    // Replicated border: the taps are clamped into the image.
    const float cx = std::clamp(x, 0.0f, kLastPixel);
    const float cy = std::clamp(y, 0.0f, kLastPixel);
    // The cell origin stops at 510 so that x0 + 1 and y0 + 1 stay inside the image. At cx = 511
    // this gives x0 = 510 and fx = 1, which lands on pixel 511.
    const int x0 = std::min(static_cast<int>(cx), kSide - 2);
    const int y0 = std::min(static_cast<int>(cy), kSide - 2);
    const float fx = cx - x0;
    const float fy = cy - y0;
    const float* top = image.ptr<float>(y0);
    const float* bottom = image.ptr<float>(y0 + 1);
    const float upper = top[x0] + fx * (top[x0 + 1] - top[x0]);
    const float lower = bottom[x0] + fx * (bottom[x0 + 1] - bottom[x0]);
    return upper + fy * (lower - upper);
}

void Gradients(const cv::Mat& grey, double sigma, cv::Mat& gx, cv::Mat& gy, const KeyframeExecutionOptions& options) {
    cv::Mat source = grey;
    if (sigma > 0.0) BandedGaussianBlur(grey, source, sigma, cv::BORDER_REPLICATE, options.serial);
    cv::Sobel(source, gx, CV_32F, 1, 0, 3, kSobelScale, 0.0, cv::BORDER_REPLICATE);
    cv::Sobel(source, gy, CV_32F, 0, 1, 3, kSobelScale, 0.0, cv::BORDER_REPLICATE);
}

Status ComputeTrust(const cv::Mat& current, const cv::Mat& keyframe, const cv::Mat& flow, cv::Mat& trust,
                    double* meanTrust, const KeyframeFootageTrustParameters& parameters,
                    const KeyframeExecutionOptions& options) {
    const cv::Mat currentGrey = Grey(current);
    cv::Mat keyframeGrey = Grey(keyframe);
    cv::Mat mask(kSide, kSide, CV_8UC1, cv::Scalar::all(1));
    if (!flow.empty()) {
        cv::Mat carried(kSide, kSide, CV_32FC1);
        RunKeyframeRows(kSide, options, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
                uchar* m = mask.ptr<uchar>(y);
                float* out = carried.ptr<float>(y);
                for (int x = 0; x < kSide; ++x) {
                    const float sx = x + f[x][0];
                    const float sy = y + f[x][1];
                    // The test uses the position before clamping. Bilinear still fills such pixels
                    // from the border, which keeps the gradients of their neighbours defined,
                    // while the mask later forces their own trust to zero.
                    m[x] = sx >= 0.0f && sx <= kLastPixel && sy >= 0.0f && sy <= kLastPixel ? 1 : 0;
                    out[x] = Bilinear(keyframeGrey, sx, sy);
                }
            }
        });
        keyframeGrey = carried;
    }

    cv::Mat cx, cy, kx, ky;
    Gradients(currentGrey, parameters.gradientSigma, cx, cy, options);
    Gradients(keyframeGrey, parameters.gradientSigma, kx, ky, options);

    cv::Mat difference(kSide, kSide, CV_32FC1);
    cv::Mat energy(kSide, kSide, CV_32FC1);
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* a = cx.ptr<float>(y);
            const float* b = cy.ptr<float>(y);
            const float* c = kx.ptr<float>(y);
            const float* d = ky.ptr<float>(y);
            float* dd = difference.ptr<float>(y);
            float* ee = energy.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                const float ex = a[x] - c[x];
                const float ey = b[x] - d[x];
                dd[x] = ex * ex + ey * ey;
                // The squared difference is at most twice this sum, so the ratio runs from 0 for
                // equal gradients, through 1 when one image is flat, to 2 for opposite gradients.
                ee[x] = a[x] * a[x] + b[x] * b[x] + c[x] * c[x] + d[x] * d[x];
            }
        }
    });
    // Both terms are averaged before the division, so a pixel with hardly any gradient is judged
    // by its neighbourhood and not by its own noise.
    BandedGaussianBlur(difference, difference, parameters.energySigma, cv::BORDER_REPLICATE, options.serial);
    BandedGaussianBlur(energy, energy, parameters.energySigma, cv::BORDER_REPLICATE, options.serial);

    cv::Mat result(kSide, kSide, CV_32FC1);
    RunKeyframeRows(kSide, options, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const uchar* m = mask.ptr<uchar>(y);
            const float* dd = difference.ptr<float>(y);
            const float* ee = energy.ptr<float>(y);
            float* out = result.ptr<float>(y);
            for (int x = 0; x < kSide; ++x) {
                // Epsilon keeps the divisor positive and lets areas that are flat in both images
                // score near 1. With falloff 10 and epsilon 0.0001, a difference of 0.001 over an
                // energy of 0.0099 gives exp(-10 x 0.1), about 0.37.
                out[x] = m[x] == 0 ? 0.0f
                                   : static_cast<float>(std::exp(-parameters.falloff * std::max(dd[x], 0.0f) /
                                                                 (std::max(ee[x], 0.0f) + parameters.epsilon)));
            }
        }
    });

    if (!cv::checkRange(result)) return Status::Error(StatusCode::Internal, "Keyframe footage trust is not finite.");
    double sum = 0.0;
    // Summed on the calling thread in row order, so the mean does not depend on how the rows were
    // divided; masked pixels count as zeros.
    for (int y = 0; y < kSide; ++y) {
        const float* row = result.ptr<float>(y);
        for (int x = 0; x < kSide; ++x) sum += row[x];
    }
    trust = result;
    if (meanTrust != nullptr) *meanTrust = sum / kPixelCount;
    return Status::Success();
}

}  // namespace

Status KeyframeFootageTrust(const cv::Mat& current, const cv::Mat& keyframe, const cv::Mat& flow, cv::Mat& trust,
                            double* meanTrust, const KeyframeFootageTrustParameters& parameters,
                            const KeyframeExecutionOptions& options) {
    // Cleared before validation, so trust must not be the same Mat object as an input.
    trust.release();
    if (meanTrust != nullptr) *meanTrust = 0.0;
    const bool valid = IsFootage(current) && IsFootage(keyframe) && keyframe.type() == current.type() &&
                       (flow.empty() || (flow.dims == 2 && flow.type() == CV_32FC2 && flow.rows == kSide &&
                                         flow.cols == kSide && cv::checkRange(flow))) &&
                       ValidParameters(parameters);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid keyframe footage trust inputs.");
    try {
        return ComputeTrust(current, keyframe, flow, trust, meanTrust, parameters, options);
    } catch (const std::bad_alloc&) {
        trust.release();
        return Status::Error(StatusCode::Internal, "Keyframe footage trust ran out of memory.");
    } catch (const std::exception& error) {
        trust.release();
        return Status::Error(StatusCode::Internal, std::string("Keyframe footage trust failed: ") + error.what());
    }
}

}  // namespace velmora
