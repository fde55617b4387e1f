/*
 * Computes dense optical flow between two float images by running a coarse-to-fine Farneback
 * scheme on a Device that has already begun. RunLeasedFlow checks the inputs, then works from the
 * coarsest pyramid level to full size: it blurs and resizes both images on the CPU, uploads them,
 * expands each into polynomial coefficients and refines the flow on the device. The flow stays in
 * its device slot between levels and is downloaded only after level 0. The helpers above it supply
 * the level sizes and kernel weights. The passes share a fixed set of slots, so the order of
 * uploads and runs matters.
 */
#include "motion/internal/GpuFarnebackFlow.h"

#include <cmath>
#include <cstddef>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "motion/GpuFarnebackFlowInternal.h"

namespace velmora::flow_gpu {

// The parameter block crosses to the GPU byte for byte: pin every field where the passes read it.
static_assert(offsetof(Params, width) == 0);
static_assert(offsetof(Params, height) == 4);
static_assert(offsetof(Params, sourceWidth) == 8);
static_assert(offsetof(Params, sourceHeight) == 12);
static_assert(offsetof(Params, reserved0) == 16);
static_assert(offsetof(Params, radius) == 20);
static_assert(offsetof(Params, pass) == 24);
static_assert(offsetof(Params, reserved1) == 28);
static_assert(offsetof(Params, scaleX) == 32);
static_assert(offsetof(Params, scaleY) == 36);
static_assert(offsetof(Params, ig11) == 40);
static_assert(offsetof(Params, ig03) == 44);
static_assert(offsetof(Params, ig33) == 48);
static_assert(offsetof(Params, ig55) == 52);
static_assert(offsetof(Params, weights) == 56);

namespace {

// Serves both as the smallest accepted image side and as the smallest side a pyramid level may
// have.
constexpr int32_t kSmallestSide = 32;
constexpr int32_t kLargestLevel = 4;
constexpr int32_t kPolynomialRadius = 7;
constexpr double kPolynomialSigma = 1.5;
constexpr int32_t kIterations = 5;

// Slot lifetimes differ: image, expansion, matrix, blur and upsample slots carry data only between
// nearby passes, the coefficient slots last one level, and the flow slots last the whole run.
constexpr int32_t kImageSlot = 0;
constexpr int32_t kExpansionSlot = 1;
constexpr int32_t kFirstCoefficients = 2;
constexpr int32_t kSecondCoefficients = 3;
constexpr int32_t kMatrixSlot = 4;
constexpr int32_t kBlurSlot = 5;
constexpr int32_t kForwardSlot = 6;
constexpr int32_t kUpsampleSlot = 7;
constexpr int32_t kBackwardSlot = 8;

// Images may be smaller than the size the device was begun with, but not larger. The flow matrices
// are inspected only when they seed the run, so without useInitialFlow they may be empty, and
// backward counts only when pair is set.
bool ValidFlowInputs(int32_t beganWidth, int32_t beganHeight, const cv::Mat& first, const cv::Mat& second,
                     const cv::Mat& forward, const cv::Mat& backward, bool useInitialFlow, bool pair) {
    if (first.empty() || first.type() != CV_32FC1 || second.type() != CV_32FC1 || first.size() != second.size())
        return false;
    if (first.cols < kSmallestSide || first.rows < kSmallestSide) return false;
    if (first.cols > beganWidth || first.rows > beganHeight) return false;
    if (useInitialFlow) {
        if (forward.type() != CV_32FC2 || forward.size() != first.size()) return false;
        if (pair && (backward.type() != CV_32FC2 || backward.size() != first.size())) return false;
    }
    return true;
}

// cvRound's rule: to the nearest integer, ties to even.
int RoundHalfEven(double value) { return static_cast<int>(std::nearbyint(value)); }

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "GPU flow cancelled"); }

}  // namespace

Params PolynomialParams() {
    Params block;
    block.radius = kPolynomialRadius;
    block.scaleX = 1.0f;
    block.scaleY = 1.0f;

    const int n = kPolynomialRadius;
    float g[2 * kPolynomialRadius + 1];
    double sum = 0.0;
    for (int x = -n; x <= n; ++x) {
        g[x + n] = static_cast<float>(std::exp(-x * x / (2.0 * kPolynomialSigma * kPolynomialSigma)));
        sum += g[x + n];
    }
    const double inverseSum = 1.0 / sum;
    for (int x = -n; x <= n; ++x) g[x + n] = static_cast<float>(g[x + n] * inverseSum);
    // The window is symmetric, so the centre and one side are enough: entries 0 to 7 stand for all
    // 15 taps.
    for (int x = 0; x <= n; ++x) block.weights[x] = g[x + n];

    // The moment matrix of the expansion's basis {1, x, y, x^2, y^2, xy} under the window g(x)g(y).
    // Built and inverted without matrix expressions, whose lazily made operator tables are shared by
    // every thread.
    cv::Mat_<double> moments(6, 6, 0.0);
    for (int y = -n; y <= n; ++y) {
        for (int x = -n; x <= n; ++x) {
            const float gy = g[y + n];
            const float gx = g[x + n];
            const float xf = static_cast<float>(x);
            const float yf = static_cast<float>(y);
            // Only four distinct sums are needed. Moments with an odd power of x or y cancel over
            // the symmetric window and stay zero, and x and y are interchangeable.
            moments(0, 0) += gy * gx;
            moments(1, 1) += gy * gx * xf * xf;
            moments(3, 3) += gy * gx * xf * xf * xf * xf;
            moments(5, 5) += gy * gx * xf * xf * yf * yf;
        }
    }
    // Both triangles are filled because the Cholesky inversion below needs a symmetric matrix.
    moments(2, 2) = moments(0, 3) = moments(0, 4) = moments(3, 0) = moments(4, 0) = moments(1, 1);
    moments(4, 4) = moments(3, 3);
    moments(3, 4) = moments(4, 3) = moments(5, 5);
    cv::Mat_<double> inverse;
    cv::invert(moments, inverse, cv::DECOMP_CHOLESKY);
    // Row 1 has only its diagonal entry, so ig11 is the reciprocal of the window's variance, about
    // 1 / 2.25 = 0.444 for sigma 1.5.
    block.ig11 = static_cast<float>(inverse(1, 1));
    block.ig03 = static_cast<float>(inverse(0, 3));
    block.ig33 = static_cast<float>(inverse(3, 3));
    block.ig55 = static_cast<float>(inverse(5, 5));
    return block;
}

// Needs halfSize of at most 15, since weights has 16 entries. It also overwrites radius, so a
// block prepared for polynomial expansion no longer suits those passes afterwards.
void GaussianWeights(Params& block, int32_t halfSize, double sigma) {
    block.weights[0] = 1.0f;
    double sum = 1.0;
    for (int32_t i = 1; i <= halfSize; ++i) {
        block.weights[i] = static_cast<float>(std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma)));
        // Each off-centre weight counts twice, for its mirror image, so the full window sums to 1
        // although half of it is stored.
        sum += 2.0 * block.weights[i];
    }
    const double inverseSum = 1.0 / sum;
    for (int32_t i = 0; i <= halfSize; ++i) block.weights[i] = static_cast<float>(block.weights[i] * inverseSum);
    block.radius = halfSize;
}

// Halves the size until a side would drop below 32 or level 4 is reached. For 640 x 480 the
// heights are 240, 120, 60 and then 30, so the result is 3; a 60 x 60 image stays at level 0.
int32_t TopPyramidLevel(int32_t width, int32_t height) {
    int32_t level = 0;
    double scale = 1.0;
    while (level < kLargestLevel) {
        scale *= 0.5;
        if (width * scale < kSmallestSide || height * scale < kSmallestSide) break;
        ++level;
    }
    return level;
}

// Sizes come from the full image, not from the level above. A width of 90 gives 45 at level 1 and
// 22 at level 2 (22.5 rounds to even), so neighbouring levels need not differ by exactly 2.
PyramidLevel PyramidLevelGeometry(int32_t width, int32_t height, int32_t level) {
    PyramidLevel geometry;
    geometry.scale = std::ldexp(1.0, -level);
    geometry.sigma = (1.0 / geometry.scale - 1.0) * 0.5;
    // GaussianBlur needs an odd size, which the OR with 1 ensures: at level 2 sigma is 1.5, 7.5
    // rounds to 8 and becomes 9. Level 0 has sigma 0 and gets size 3, for which OpenCV derives a
    // sigma from the size, so full-size images are blurred too.
    geometry.kernelSize = std::max(RoundHalfEven(geometry.sigma * 5.0) | 1, 3);
    geometry.width = RoundHalfEven(width * geometry.scale);
    geometry.height = RoundHalfEven(height * geometry.scale);
    return geometry;
}

// Sets poisoned only when an exception is caught and never clears it; a bad shape, a cancellation
// or a nonfinite result returns an error status and leaves it as it was.
Status RunLeasedFlow(Device& device, int32_t beganWidth, int32_t beganHeight, const cv::Mat& first,
                     const cv::Mat& second, cv::Mat& forward, cv::Mat& backward, bool useInitialFlow, bool pair,
                     const CancelCallback& cancel, bool& poisoned) {
    if (!ValidFlowInputs(beganWidth, beganHeight, first, second, forward, backward, useInitialFlow, pair))
        return Status::Error(StatusCode::InvalidArgument, "Invalid GPU flow shape");

    try {
        const int32_t top = TopPyramidLevel(first.cols, first.rows);
        const Params base = PolynomialParams();
        const int32_t flowCount = pair ? 2 : 1;
        const int32_t flowSlots[2] = {kForwardSlot, kBackwardSlot};
        // Coefficients of the image a flow starts from, then of the image it points into.
        const int32_t ownCoefficients[2] = {kFirstCoefficients, kSecondCoefficients};
        const int32_t otherCoefficients[2] = {kSecondCoefficients, kFirstCoefficients};
        // Half-size of the averaging window: a seeded run uses 7 with sigma 2.1, an unseeded one
        // 15 with sigma 4.5. 15 is the largest that fits in weights.
        const int32_t window = useInitialFlow ? 7 : 15;
        const double windowSigma = 0.3 * window;

        int32_t previousWidth = 0;
        int32_t previousHeight = 0;
        for (int32_t level = top; level >= 0; --level) {
            if (CancelRequested(cancel)) return Cancelled();
            const PyramidLevel geometry = PyramidLevelGeometry(first.cols, first.rows, level);
            const cv::Size levelSize(geometry.width, geometry.height);

            cv::Mat levelImages[2];
            const cv::Mat* sources[2] = {&first, &second};
            for (int i = 0; i < 2; ++i) {
                cv::Mat blurred;
                cv::GaussianBlur(*sources[i], blurred, cv::Size(geometry.kernelSize, geometry.kernelSize),
                                 geometry.sigma, geometry.sigma, cv::BORDER_REFLECT_101);
                cv::resize(blurred, levelImages[i], levelSize, 0.0, 0.0, cv::INTER_LINEAR);
            }

            cv::Mat startFlows[2];
            if (level == top) {
                const cv::Mat* seeds[2] = {&forward, &backward};
                for (int32_t f = 0; f < flowCount; ++f) {
                    if (useInitialFlow) {
                        cv::resize(*seeds[f], startFlows[f], levelSize, 0.0, 0.0, cv::INTER_AREA);
                        // Displacements are in pixels, so they shrink with the image: at level 3 a
                        // motion of 8 pixels becomes 1.
                        startFlows[f].convertTo(startFlows[f], -1, geometry.scale);
                    } else {
                        startFlows[f] = cv::Mat(levelSize, CV_32FC2, cv::Scalar::all(0.0));
                    }
                }
            }

            device.Synchronize();
            // Checked again after the CPU blurring and resizing, so a cancelled run stops before
            // this level uploads or runs anything.
            if (CancelRequested(cancel)) return Cancelled();

            // Starts afresh from base because GaussianWeights replaced the radius and weights of
            // the previous level's block.
            Params block = base;
            block.width = geometry.width;
            block.height = geometry.height;
            if (level == top) {
                for (int32_t f = 0; f < flowCount; ++f) device.Upload(flowSlots[f], startFlows[f]);
            } else {
                Params upsample = block;
                // The coarser size is passed explicitly since rounding means it cannot be
                // recovered by halving this level's size.
                upsample.sourceWidth = previousWidth;
                upsample.sourceHeight = previousHeight;
                upsample.scaleX = 2.0f;
                upsample.scaleY = 2.0f;
                for (int32_t f = 0; f < flowCount; ++f) {
                    device.Run(Kernel::UpsampleFlow, flowSlots[f], 0, 0, kUpsampleSlot, upsample);
                    // The pass writes to a separate slot; the swap puts its result where the later
                    // passes look for the flow.
                    device.Swap(flowSlots[f], kUpsampleSlot);
                }
            }

            // Both images go through the same image and expansion slots, so the first image's two
            // passes must be issued before the second is uploaded.
            device.Upload(kImageSlot, levelImages[0]);
            device.Run(Kernel::PolyExpandFirst, kImageSlot, 0, 0, kExpansionSlot, block);
            device.Run(Kernel::PolyExpandSecond, kExpansionSlot, 0, 0, kFirstCoefficients, block);
            device.Upload(kImageSlot, levelImages[1]);
            device.Run(Kernel::PolyExpandFirst, kImageSlot, 0, 0, kExpansionSlot, block);
            device.Run(Kernel::PolyExpandSecond, kExpansionSlot, 0, 0, kSecondCoefficients, block);

            // Must follow the expansion passes, which still need the polynomial radius and
            // weights.
            GaussianWeights(block, window, windowSigma);
            for (int32_t f = 0; f < flowCount; ++f) {
                for (int32_t iteration = 0; iteration < kIterations; ++iteration) {
                    // Each iteration rebuilds the matrices from the flow the previous one wrote.
                    // The backward flow uses the same coefficients with their roles exchanged, so
                    // a pair needs no further expansion.
                    device.Run(Kernel::UpdateMatrices, ownCoefficients[f], otherCoefficients[f], flowSlots[f],
                               kMatrixSlot, block);
                    // The two blur passes go from the matrix slot to the blur slot and back, so
                    // UpdateFlow finds the blurred result in the matrix slot.
                    block.pass = 1;
                    device.Run(Kernel::BlurMatrices, kMatrixSlot, 0, 0, kBlurSlot, block);
                    block.pass = 0;
                    device.Run(Kernel::BlurMatrices, kBlurSlot, 0, 0, kMatrixSlot, block);
                    device.Run(Kernel::UpdateFlow, kMatrixSlot, 0, 0, flowSlots[f], block);
                }
            }
            previousWidth = geometry.width;
            previousHeight = geometry.height;
        }

        cv::Mat results[2];
        for (int32_t f = 0; f < flowCount; ++f) {
            if (CancelRequested(cancel)) return Cancelled();
            results[f].create(first.size(), CV_32FC2);
            device.Download(flowSlots[f], results[f]);
            if (!cv::checkRange(results[f])) return Status::Error(StatusCode::Internal, "Nonfinite GPU flow");
        }
        // Outputs are replaced only after every requested flow has been downloaded and found
        // finite, so an error return leaves the caller's matrices, seeds included, unchanged.
        forward = std::move(results[0]);
        if (pair) backward = std::move(results[1]);
        return Status::Success();
    } catch (const std::exception& error) {
        // Covers any exception in the block, including one from OpenCV's CPU work, not just device
        // failures.
        poisoned = true;
        return Status::Error(StatusCode::OptionalUnavailable, error.what());
    } catch (...) {
        poisoned = true;
        return Status::Error(StatusCode::OptionalUnavailable, "GPU flow failed");
    }
}

}  // namespace velmora::flow_gpu
