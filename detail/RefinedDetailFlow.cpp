/*
 * Cuts antialiased square crops out of a float RGB frame, estimates dense flow both ways between
 * two crops, and rates per pixel how far the crops agree under such a flow. Flow requests are
 * validated first and then go through RunWithAccelerator, which hands the worker a leased device
 * or null and repeats the work on the CPU after a device failure. Both workers share one seeded
 * refinement, which moves a seed towards its refined vector only where the forward and backward
 * flows nearly cancel. Outputs are released on entry and left empty when a failure status is
 * returned.
 */
#include "detail/UhdDetailSourceInternal.h"
#include "detail/RefinedDetailFlow.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlowInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/DetailCropSamplingInternal.h"
#include "image/Resample.h"
#include "motion/CpuFarnebackFlow.h"
#include "motion/DenseFlowExecution.h"
#include "motion/GpuFlowDevicePool.h"

namespace velmora {
namespace {

constexpr int kSmallestCropSide = 64;
constexpr int kLargestCropSide = 2048;
// Caps the blur cost: a reduction of 64 gives a sigma of about 32 and a kernel 257 pixels wide.
constexpr double kLargestCropReduction = 64.0;
constexpr double kCoarseFlowSide = 512.0;
constexpr int kSeededWorkingSide = 1024;
constexpr int kRowBlock = 64;

Status InvalidCrop() { return Status::Error(StatusCode::InvalidArgument, "Invalid antialiased detail crop"); }
Status CropError(const char* message) { return Status::Error(StatusCode::InvalidArgument, message); }
Status FlowCancelled() { return Status::Error(StatusCode::Cancelled, "Detail consistency cancelled"); }
Status InvalidFlowInputs() { return Status::Error(StatusCode::InvalidArgument, "Invalid detail flow inputs"); }
Status InvalidSeededInputs() { return Status::Error(StatusCode::InvalidArgument, "Invalid seeded detail flow inputs"); }
Status NonfiniteFlow() { return Status::Error(StatusCode::Internal, "Nonfinite refined flow"); }
using detail_crop_sampling::OpenCvFailure;

bool AllFinite(const cv::Mat& m) { return uhd_source::FiniteMatrix(m); }

// Runs body(rowBegin, rowEnd) over blocks of 64 rows spread over OpenCV's parallel loop. Bodies write
// disjoint rows only.
void ForEachBlockOf64Rows(int rows, const std::function<void(int, int)>& body) {
    // Rounds up, so 130 rows give blocks 0-64, 64-128 and 128-130. Bodies may run on several
    // threads at once, so anything they share must be read-only.
    const int blocks = (rows + kRowBlock - 1) / kRowBlock;
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        for (int block = range.start; block < range.end; ++block) {
            body(block * kRowBlock, std::min(rows, (block + 1) * kRowBlock));
        }
    });
}

// Rises from 0 at lo to 1 at hi, flat at both ends and 0.5 halfway; hi must exceed lo.
float SmoothStep(float value, float lo, float hi) {
    const float t = std::clamp((value - lo) / (hi - lo), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The last row and column count as inside: with 100 columns x = 99 passes and 99.1 does not.
// Nonfinite positions are refused, so an accepted one always lies on the pixel grid's extent.
bool InsideImage(float x, float y, int cols, int rows) {
    return std::isfinite(x) && std::isfinite(y) && x >= 0.0f && y >= 0.0f && x <= static_cast<float>(cols - 1) &&
           y <= static_cast<float>(rows - 1);
}

// Bilinear sample of a float image with N channels; the caller has checked that (x, y) lies inside.
template <int N>
cv::Vec<float, N> SampleBilinear(const cv::Mat& image, float x, float y) {
    return uhd_reprojection::Bilinear<N>(image, x, y);
}

// ---------------------------------------------------------------------------------------------
// Flow helpers

bool ValidCrop(const cv::Mat& crop) {
    return !crop.empty() && crop.dims == 2 && crop.type() == CV_32FC3 && crop.cols >= kSmallestCropSide &&
           crop.rows >= kSmallestCropSide && crop.cols <= kLargestCropSide && crop.rows <= kLargestCropSide;
}

bool ValidCropPair(const cv::Mat& first, const cv::Mat& second) {
    return ValidCrop(first) && ValidCrop(second) && first.size() == second.size() && AllFinite(first) &&
           AllFinite(second);
}

// Luma of an RGB crop times `scale`.
cv::Mat GreyOf(const cv::Mat& crop, float scale) {
    cv::Mat grey;
    cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
    // The flow passes ask for 255 and the confidence map for 1, so that map's thresholds are in
    // the crop's own units.
    if (scale != 1.0f) grey *= scale;
    return grey;
}

// Multiplies the x and y components of a flow; T chooses the precision of the products.
template <typename T>
void ScaleFlowComponents(cv::Mat& flow, T scaleX, T scaleY) {
    ForEachBlockOf64Rows(flow.rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            cv::Vec2f* row = flow.ptr<cv::Vec2f>(y);
            for (int x = 0; x < flow.cols; ++x) {
                row[x][0] = static_cast<float>(static_cast<T>(row[x][0]) * scaleX);
                row[x][1] = static_cast<float>(static_cast<T>(row[x][1]) * scaleY);
            }
        }
    });
}

// A flow carried to another image size: positions and vector lengths scale with the size.
cv::Mat FitFlow(const cv::Mat& flow, cv::Size size) {
    // A clone even at equal size, because the result goes on as an in-out flow and must not share
    // pixels with the caller's seed.
    if (flow.size() == size) return flow.clone();
    cv::Mat fitted;
    cv::resize(flow, fitted, size, 0.0, 0.0, cv::INTER_LINEAR);
    // Going from 2048 to 1024 columns turns an x component of 10 into 5. Each axis has its own
    // factor because rounded sizes need not keep the exact aspect ratio.
    ScaleFlowComponents<double>(fitted, static_cast<double>(size.width) / flow.cols,
                                static_cast<double>(size.height) / flow.rows);
    return fitted;
}

// One forward (A to B) and one backward (B to A) flow. With useInitialFlow, F and G hold the
// starting flows on entry.
Status FlowPair(AcceleratedDenseFlow* accelerator, const cv::Mat& a, const cv::Mat& b, cv::Mat& f, cv::Mat& g,
                bool useInitialFlow, const CancelCallback& cancel) {
    if (accelerator) return accelerator->ComputePair(a, b, f, g, useInitialFlow, cancel);
    // The system's CPU Farneback (window 31, or 15 from a seed, and the other settings of every
    // flow here), whose passes keep all the cores busy where OpenCV's keeps one per direction.
    const Status pair = ComputeCpuDenseFlow(a, b, f, &g, useInitialFlow, cancel);
    return pair.code == StatusCode::Cancelled ? FlowCancelled() : pair;
}

// Moves each seed vector towards its refined vector by how well the refined pair agrees there: fully
// within 0.1 pixel of forward-backward error, not at all from 0.35 pixel. Vectors that leave the
// other image keep their seed.
void BlendTowardsConsistent(const cv::Mat& refined, const cv::Mat& otherRefined, cv::Mat& seed) {
    const int cols = refined.cols;
    const int rows = refined.rows;
    ForEachBlockOf64Rows(rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* f = refined.ptr<cv::Vec2f>(y);
            cv::Vec2f* s = seed.ptr<cv::Vec2f>(y);
            for (int x = 0; x < cols; ++x) {
                const float px = static_cast<float>(x) + f[x][0];
                const float py = static_cast<float>(y) + f[x][1];
                if (!InsideImage(px, py, cols, rows)) continue;
                const cv::Vec2f back = SampleBilinear<2>(otherRefined, px, py);
                // A consistent pair cancels: a forward vector of (3, 0) should meet about (-3, 0)
                // at its landing point, so the length of the sum is the error.
                const float error = std::hypot(f[x][0] + back[0], f[x][1] + back[1]);
                // An error of 0.1 gives w = 1, 0.225 gives 0.5 and 0.35 gives 0; the factor 4 is 1
                // / 0.25, the width of that range.
                const float t = std::clamp((error - 0.1f) * 4.0f, 0.0f, 1.0f);
                const float w = 1.0f - t * t * (3.0f - 2.0f * t);
                s[x][0] += w * (f[x][0] - s[x][0]);
                s[x][1] += w * (f[x][1] - s[x][1]);
            }
        }
    });
}

// Refines the seeds in F and G between grey images A and B of one size; results replace the seeds.
Status RefineSeededFlowImpl(AcceleratedDenseFlow* accelerator, const cv::Mat& a, const cv::Mat& b, cv::Mat& f,
                            cv::Mat& g, const CancelCallback& cancel) {
    // FlowPair overwrites f and g with the refined flows, so the seeds are saved first.
    cv::Mat seedF = f.clone();
    cv::Mat seedG = g.clone();
    const Status pair = FlowPair(accelerator, a, b, f, g, true, cancel);
    if (!pair.ok()) return pair;
    if (CancelRequested(cancel)) return FlowCancelled();
    // Both blends read the untouched refined pair and write to the saved seeds. Assigning f before
    // the second blend would make it judge g against already blended vectors.
    BlendTowardsConsistent(f, g, seedF);
    BlendTowardsConsistent(g, f, seedG);
    f = seedF;
    g = seedG;
    if (CancelRequested(cancel)) return FlowCancelled();
    return Status::Success();
}

Status EstimateRefinedDetailFlowImpl(AcceleratedDenseFlow* accelerator, const cv::Mat& first, const cv::Mat& second,
                                     cv::Mat& forward, cv::Mat& backward, const CancelCallback& cancel) {
    forward.release();
    backward.release();
    try {
        if (!ValidCropPair(first, second)) return InvalidFlowInputs();
        if (CancelRequested(cancel)) return FlowCancelled();
        const cv::Mat greyA = GreyOf(first, 255.0f);
        const cv::Mat greyB = GreyOf(second, 255.0f);

        // A 2048 x 1536 crop gives zoom 0.25 and a 512 x 384 first pass. With a longer side of 512
        // or less, zoom is at least 1 and one unseeded pass at full size is the whole estimate.
        const double zoom = kCoarseFlowSide / std::max(first.cols, first.rows);
        cv::Mat smallA = greyA;
        cv::Mat smallB = greyB;
        if (zoom < 1.0) {
            cv::resize(greyA, smallA, cv::Size(), zoom, zoom, cv::INTER_AREA);
            cv::resize(greyB, smallB, smallA.size(), 0.0, 0.0, cv::INTER_AREA);
        }
        cv::Mat f;
        cv::Mat g;
        const Status coarse = FlowPair(accelerator, smallA, smallB, f, g, false, cancel);
        if (!coarse.ok()) return coarse;
        if (CancelRequested(cancel)) return FlowCancelled();

        if (zoom < 1.0) {
            // Taken from the real sizes, not from 1 / zoom: 1000 x 700 shrinks to 512 x 358, so y
            // scales by 700 / 358 = 1.955 and not by 1.953.
            const float scaleX = static_cast<float>(first.cols) / static_cast<float>(smallA.cols);
            const float scaleY = static_cast<float>(first.rows) / static_cast<float>(smallA.rows);
            cv::Mat fullF;
            cv::Mat fullG;
            cv::resize(f, fullF, first.size(), 0.0, 0.0, cv::INTER_LINEAR);
            cv::resize(g, fullG, first.size(), 0.0, 0.0, cv::INTER_LINEAR);
            ScaleFlowComponents<float>(fullF, scaleX, scaleY);
            ScaleFlowComponents<float>(fullG, scaleX, scaleY);
            const Status refined = RefineSeededFlowImpl(accelerator, greyA, greyB, fullF, fullG, cancel);
            if (!refined.ok()) return refined;
            f = fullF;
            g = fullG;
        }
        // Checks the flow whichever backend produced it. The Internal status returned here also
        // makes RunWithAccelerator repeat the work on the CPU if a device was in use.
        if (f.type() != CV_32FC2 || g.type() != CV_32FC2 || f.size() != first.size() || g.size() != first.size() ||
            !AllFinite(f) || !AllFinite(g)) {
            return NonfiniteFlow();
        }
        forward = f;
        backward = g;
        return Status::Success();
    } catch (const cv::Exception& error) {
        forward.release();
        backward.release();
        return OpenCvFailure(error);
    }
}

// Seeded refinement at a working size of at most 1024 pixels; `workingSide` receives its longer side.
Status RefineFromSeedImpl(AcceleratedDenseFlow* accelerator, const cv::Mat& first, const cv::Mat& second,
                          const cv::Mat& forwardSeed, const cv::Mat& backwardSeed, cv::Mat& forward, cv::Mat& backward,
                          const CancelCallback& cancel, int& workingSide) {
    forward.release();
    backward.release();
    try {
        const int longer = std::max(first.cols, first.rows);
        cv::Size working = first.size();
        cv::Mat cropA = first;
        cv::Mat cropB = second;
        // A 2048 x 1536 pair is refined at 1024 x 768; pairs within the limit keep their size.
        if (longer > kSeededWorkingSide) {
            const double factor = static_cast<double>(kSeededWorkingSide) / longer;
            working.width = std::max(1, static_cast<int>(std::lround(first.cols * factor)));
            working.height = std::max(1, static_cast<int>(std::lround(first.rows * factor)));
            cv::resize(first, cropA, working, 0.0, 0.0, cv::INTER_AREA);
            cv::resize(second, cropB, working, 0.0, 0.0, cv::INTER_AREA);
        }
        const cv::Mat greyA = GreyOf(cropA, 255.0f);
        const cv::Mat greyB = GreyOf(cropB, 255.0f);
        // Seeds may differ in size from the crops: they are carried to the working size, refined
        // there, and carried to the crop size below.
        cv::Mat f = FitFlow(forwardSeed, working);
        cv::Mat g = FitFlow(backwardSeed, working);
        const Status refined = RefineSeededFlowImpl(accelerator, greyA, greyB, f, g, cancel);
        if (!refined.ok()) return refined;
        // Type and size must hold before FitFlow reads the pixels as two floats; the finite scan
        // waits until after the resize so that it covers the returned values.
        if (f.type() != CV_32FC2 || g.type() != CV_32FC2 || f.size() != working || g.size() != working)
            return NonfiniteFlow();
        if (working != first.size()) {
            f = FitFlow(f, first.size());
            g = FitFlow(g, first.size());
        }
        if (!AllFinite(f) || !AllFinite(g)) return NonfiniteFlow();
        forward = f;
        backward = g;
        workingSide = std::max(working.width, working.height);
        return Status::Success();
    } catch (const cv::Exception& error) {
        forward.release();
        backward.release();
        return OpenCvFailure(error);
    }
}

// Runs `work` on a leased accelerator when one is granted and again on the CPU when the accelerator
// fails, then records the outcome in the thread's dense-flow statistics (cancellations excepted).
Status RunWithAccelerator(const detail_flow_internal::AcceleratorSource& source, cv::Size size,
                          const CancelCallback& cancel, cv::Mat& forward, cv::Mat& backward,
                          const std::function<Status(AcceleratedDenseFlow*)>& work) {
    // The clock also covers getting the lease and any failed device run, so the recorded time is
    // not that of the final attempt alone.
    const auto start = std::chrono::steady_clock::now();
    std::string reason;
    uint64_t scratchBytes = 0;
    std::unique_ptr<AcceleratedDenseFlow> lease;
    if (source) lease = source(size.width, size.height, reason, scratchBytes, cancel);
    DenseFlowBackend backend = lease ? lease->backend() : DenseFlowBackend::Cpu;

    // work may run twice, so it has to start from inputs it has not altered and reset its own
    // outputs; both workers release forward and backward on entry.
    Status status = work(lease.get());
    if (status.code != StatusCode::Ok && status.code != StatusCode::Cancelled && lease) {
        // A device failure is never the answer while the CPU can still do the work.
        reason = status.message;
        RecordGpuTransientFallback();
        // The lease is dropped first, so none is held here while ReleaseDenseFlowAccelerator runs
        // or during the CPU repeat.
        lease.reset();
        ReleaseDenseFlowAccelerator();
        if (CancelRequested(cancel)) {
            status = FlowCancelled();
        } else {
            backend = DenseFlowBackend::Cpu;
            status = work(nullptr);
        }
    }
    lease.reset();
    if (!status.ok()) {
        forward.release();
        backward.release();
    }
    if (status.code == StatusCode::Cancelled) return status;
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // After a fallback, reason still holds the device's message even if the CPU repeat failed with
    // a status of its own.
    RecordDenseFlowResult(backend, scratchBytes, elapsedMs, reason);
    return status;
}

// The seeds must match each other in size but not the crops, because RefineFromSeedImpl rescales
// them.
bool ValidSeeds(const cv::Mat& forwardSeed, const cv::Mat& backwardSeed) {
    return !forwardSeed.empty() && forwardSeed.dims == 2 && forwardSeed.type() == CV_32FC2 &&
           backwardSeed.type() == CV_32FC2 && backwardSeed.size() == forwardSeed.size() && AllFinite(forwardSeed) &&
           AllFinite(backwardSeed);
}

// ---------------------------------------------------------------------------------------------
// Crop sampler helpers

// The frame-to-output map inverted, or false when it is singular or its inverse is not finite.
bool InvertedCropMap(const CropTransform& crop, int side, cv::Matx33d& inverse) {
    cv::Matx33d forwardMap;
    // imageToCrop targets a square of crop.size, so its x and y rows are scaled to the requested
    // side: from 512 to 1024, position 100 becomes 200. The third row is the homogeneous divisor
    // and stays as it is, since scaling it too would cancel the change.
    const double rowScale = static_cast<double>(side) / static_cast<double>(crop.size);
    for (int i = 0; i < 9; ++i) forwardMap.val[i] = crop.imageToCrop[static_cast<size_t>(i)];
    for (int i = 0; i < 6; ++i) forwardMap.val[i] *= rowScale;
    if (cv::invert(forwardMap, inverse, cv::DECOMP_LU) == 0.0) return false;
    for (double v : inverse.val) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Clamps a region bound to [0, limit].
int RegionBound(double value, int limit) {
    // Written as a negated test so that NaN also gives 0. Comparing as doubles before the cast
    // keeps huge projected values from overflowing int.
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(limit)) return limit;
    return static_cast<int>(value);
}

}  // namespace

Status SampleAntialiasedDetailCrop(const FloatRgbFrame& frame, const CropTransform& crop, int outputSide,
                                   cv::Mat& output, DetailCropBorder border, DetailCropKernel kernel) {
    output.release();
    try {
        const int width = frame.width;
        const int height = frame.height;
        const int side = outputSide;
        // rowStride counts floats, not bytes, and may include padding after the last pixel of a
        // row.
        bool valid = frame.pixels != nullptr && width > 0 && height > 0 && side >= kSmallestCropSide &&
                     side <= kLargestCropSide && frame.rowStride >= 3 * static_cast<int64_t>(width) && crop.size > 0 &&
                     std::isfinite(crop.extent) && crop.extent > 0.0;
        for (double v : crop.imageToCrop) valid = valid && std::isfinite(v);
        if (!valid) return InvalidCrop();

        const double reduction = crop.extent / side;
        if (!(std::isfinite(reduction) && reduction <= kLargestCropReduction))
            return CropError("Unbounded detail crop reduction");

        cv::Matx33d inverse;
        if (!InvertedCropMap(crop, side, inverse)) return CropError("Singular detail crop transform");

        // Gaussian variances add, so this sigma turns a blur of 0.5 frame pixels into one of 0.5 *
        // reduction. A reduction of 2 gives 0.866, and 8 * 0.866 + 1 rounds to 8, which | 1 turns
        // into 9, as GaussianBlur needs an odd width; half is then 4. At a reduction of 1 or below
        // nothing is blurred.
        const double sigma = reduction > 1.0 ? 0.5 * std::sqrt(reduction * reduction - 1.0) : 0.0;
        int kernelSide = 1;
        if (sigma > 0.0) kernelSide = static_cast<int>(std::nearbyint(8.0 * sigma + 1.0)) | 1;
        const int half = kernelSide / 2;

        const double last = static_cast<double>(side - 1);
        const std::array<std::array<double, 2>, 4> corners{{{0.0, 0.0}, {last, 0.0}, {0.0, last}, {last, last}}};
        double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
        double previousDivisor = 0.0;
        // The divisor is linear in u and v, so one sign at all four corners means it never reaches
        // zero inside the square. The square then maps to a convex quadrilateral, and the corner
        // extremes bound every sampled position. With mixed signs the crop would cross the horizon
        // and have no finite bounds.
        for (size_t i = 0; i < corners.size(); ++i) {
            const double u = corners[i][0];
            const double v = corners[i][1];
            const double divisor = inverse(2, 0) * u + inverse(2, 1) * v + inverse(2, 2);
            if (divisor == 0.0 || !std::isfinite(divisor) || (i > 0 && (divisor > 0.0) != (previousDivisor > 0.0)))
                return CropError("Unbounded detail crop transform");
            previousDivisor = divisor;
            const double x = (inverse(0, 0) * u + inverse(0, 1) * v + inverse(0, 2)) / divisor;
            const double y = (inverse(1, 0) * u + inverse(1, 1) * v + inverse(1, 2)) / divisor;
            if (!std::isfinite(x) || !std::isfinite(y)) return CropError("Unbounded detail crop coordinates");
            if (i == 0) {
                minX = maxX = x;
                minY = maxY = y;
            } else {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }

        // The margin is half a kernel for the blur plus one pixel for interpolation, and x1 and y1
        // are exclusive. With minX = 10.3, maxX = 20.6 and half = 4, x0 is 10 - 5 = 5 and x1 is 21
        // + 6 = 27, so columns 5 to 26 are kept.
        int x0 = RegionBound(std::floor(minX) - (half + 1), width);
        int x1 = RegionBound(std::ceil(maxX) + half + 2, width);
        int y0 = RegionBound(std::floor(minY) - (half + 1), height);
        int y1 = RegionBound(std::ceil(maxY) + half + 2, height);
        const bool replicate = border == DetailCropBorder::Replicate;
        if (replicate) {
            // Keep the frame rows and columns nearest to the crop, so that the edge can be extended.
            x0 = std::min(x0, std::max(width - half - 2, 0));
            x1 = std::max(x1, std::min(width, half + 2));
            y0 = std::min(y0, std::max(height - half - 2, 0));
            y1 = std::max(y1, std::min(height, half + 2));
        }
        if (x0 >= x1 || y0 >= y1) {
            // With a constant border, a crop that misses the frame altogether is a valid black
            // image, not an error.
            if (!replicate) {
                output = cv::Mat::zeros(side, side, CV_32FC3);
                return Status::Success();
            }
            return InvalidCrop();
        }

        // A header over the caller's pixels, not a copy: the const_cast only satisfies the Mat
        // constructor, and region must not be written to. The step is in bytes, hence the sizeof.
        const cv::Mat region(y1 - y0, x1 - x0, CV_32FC3,
                             const_cast<float*>(frame.pixels + static_cast<int64_t>(y0) * frame.rowStride +
                                                static_cast<int64_t>(x0) * 3),
                             static_cast<size_t>(frame.rowStride) * sizeof(float));
        cv::Mat source = region;
        if (sigma > 0.0) {
            // Blur into a buffer of its own: `source` still shares the caller's frame pixels.
            cv::Mat blurred;
            // The margin added above keeps the region's border out of the kernel's reach around
            // the crop, so replication matters only where the frame edge cut the region short.
            cv::GaussianBlur(region, blurred, cv::Size(kernelSide, kernelSide), sigma, sigma,
                             cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
            source = blurred;
        }

        // Shifts the map's target from frame to region coordinates. As x is row 0 over row 2,
        // subtracting x0 times row 2 from row 0 yields x - x0. It has to follow the corner pass,
        // which works in frame coordinates.
        for (int c = 0; c < 3; ++c) {
            inverse(0, c) -= x0 * inverse(2, c);
            inverse(1, c) -= y0 * inverse(2, c);
        }

        if (kernel == DetailCropKernel::PhotographCubic) {
            ResampleOptions options;
            options.shape = PhotographCropShape(reduction);
            options.border = replicate ? ResampleBorder::Replicate : ResampleBorder::Constant;
            options.clamp = ResampleClamp::SourceRange;
            options.prefilterSigma = 0.0;
            options.inverseMap = true;
            std::array<double, 9> map{};
            for (int i = 0; i < 9; ++i) map[static_cast<size_t>(i)] = inverse.val[i];
            const Status resampled = ResamplePerspective(source, map, cv::Size(side, side), options, output);
            if (!resampled.ok()) {
                output.release();
                return resampled;
            }
        } else {
            // The matrix already leads from output to source; without WARP_INVERSE_MAP OpenCV
            // would invert it once more.
            cv::warpPerspective(source, output, cv::Mat(inverse), cv::Size(side, side),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                replicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar::all(0.0));
        }
        // Frame pixels are not scanned on entry, so a NaN or infinity that reaches the crop is
        // caught here.
        if (!AllFinite(output)) {
            output.release();
            return CropError("Nonfinite detail crop");
        }
        return Status::Success();
    } catch (const cv::Exception& error) {
        output.release();
        return Status::Error(StatusCode::Internal, error.what());
    } catch (const std::bad_alloc&) {
        output.release();
        return Status::Error(StatusCode::Internal, "Detail crop allocation failed");
    }
}

namespace detail_flow_internal {

Status EstimateRefinedDetailFlowUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                                      cv::Mat& forward, cv::Mat& backward, const CancelCallback& cancel) {
    forward.release();
    backward.release();
    if (CancelRequested(cancel)) return FlowCancelled();
    try {
        // Checked before a device is requested. An invalid argument coming out of the worker would
        // look like a device failure to RunWithAccelerator and cause a needless CPU repeat.
        if (!ValidCropPair(first, second)) return InvalidFlowInputs();
    } catch (const cv::Exception& error) {
        return OpenCvFailure(error);
    }
    return RunWithAccelerator(source, first.size(), cancel, forward, backward, [&](AcceleratedDenseFlow* device) {
        return EstimateRefinedDetailFlowImpl(device, first, second, forward, backward, cancel);
    });
}

Status RefineDetailFlowFromSeedUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                                     const cv::Mat& forwardSeed, const cv::Mat& backwardSeed, cv::Mat& forward,
                                     cv::Mat& backward, const CancelCallback& cancel, int* workingSide) {
    // Released before validation, so the outputs must not be the same Mat objects as the crops or
    // seeds, which would then be refused as empty.
    forward.release();
    backward.release();
    // Stays 0 unless the refinement succeeds, then holds the longer working side: 1024 for a 2048
    // crop, 800 for an 800 crop.
    if (workingSide) *workingSide = 0;
    if (CancelRequested(cancel)) return FlowCancelled();
    try {
        if (!ValidCropPair(first, second) || !ValidSeeds(forwardSeed, backwardSeed)) return InvalidSeededInputs();
    } catch (const cv::Exception& error) {
        return OpenCvFailure(error);
    }
    int side = 0;
    const Status status =
        RunWithAccelerator(source, first.size(), cancel, forward, backward, [&](AcceleratedDenseFlow* device) {
            return RefineFromSeedImpl(device, first, second, forwardSeed, backwardSeed, forward, backward, cancel,
                                      side);
        });
    if (status.ok() && workingSide) *workingSide = side;
    return status;
}

}  // namespace detail_flow_internal

Status EstimateRefinedDetailFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                                 const CancelCallback& cancel) {
    return detail_flow_internal::EstimateRefinedDetailFlowUsing(AcquireDenseFlowAccelerator, first, second, forward,
                                                                backward, cancel);
}

Status RefineDetailFlowFromSeed(const cv::Mat& first, const cv::Mat& second, const cv::Mat& forwardSeed,
                                const cv::Mat& backwardSeed, cv::Mat& forward, cv::Mat& backward,
                                const CancelCallback& cancel, int* workingSide) {
    return detail_flow_internal::RefineDetailFlowFromSeedUsing(AcquireDenseFlowAccelerator, first, second, forwardSeed,
                                                               backwardSeed, forward, backward, cancel, workingSide);
}

// Rates each pixel of first from 0 to 1 by following its forward vector into second and comparing
// gradient, colour and round trip there. backward serves only for the round trip, so the map lies
// on first's pixel grid. Mismatched layouts or nonfinite values give an empty Mat.
cv::Mat DetailFlowConfidence(const cv::Mat& first, const cv::Mat& second, const cv::Mat& forward,
                             const cv::Mat& backward) {
    if (first.empty() || first.dims != 2 || first.type() != CV_32FC3 || second.type() != CV_32FC3 ||
        forward.type() != CV_32FC2 || backward.type() != CV_32FC2 || second.size() != first.size() ||
        forward.size() != first.size() || backward.size() != first.size()) {
        return cv::Mat();
    }
    if (!AllFinite(first) || !AllFinite(second) || !AllFinite(forward) || !AllFinite(backward)) return cv::Mat();

    const int cols = first.cols;
    const int rows = first.rows;
    // Zero-filled because pixels whose vector leaves second are skipped below and must read as no
    // confidence.
    cv::Mat confidence = cv::Mat::zeros(rows, cols, CV_32FC1);
    const cv::Mat greyA = GreyOf(first, 1.0f);
    const cv::Mat greyB = GreyOf(second, 1.0f);
    cv::Mat dxA, dyA, dxB, dyB;
    // The kernel's positive weights sum to 4 across a span of 2 pixels, so 0.125 gives the change
    // per pixel: a ramp of 0.1 per pixel yields 0.1.
    cv::Sobel(greyA, dxA, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
    cv::Sobel(greyA, dyA, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
    cv::Sobel(greyB, dxB, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
    cv::Sobel(greyB, dyB, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);

    ForEachBlockOf64Rows(rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* f = forward.ptr<cv::Vec2f>(y);
            const cv::Vec3f* a = first.ptr<cv::Vec3f>(y);
            const float* ax = dxA.ptr<float>(y);
            const float* ay = dyA.ptr<float>(y);
            float* out = confidence.ptr<float>(y);
            for (int x = 0; x < cols; ++x) {
                const float px = static_cast<float>(x) + f[x][0];
                const float py = static_cast<float>(y) + f[x][1];
                if (!InsideImage(px, py, cols, rows)) continue;
                const cv::Vec2f back = SampleBilinear<2>(backward, px, py);
                const float roundTrip = std::hypot(f[x][0] + back[0], f[x][1] + back[1]);
                const float gradient =
                    std::hypot(ax[x] - SampleBilinear<1>(dxB, px, py)[0], ay[x] - SampleBilinear<1>(dyB, px, py)[0]);
                const cv::Vec3f b = SampleBilinear<3>(second, px, py);
                float colour = 0.0f;
                // Takes the worst channel, so a shift in one channel is not averaged away.
                for (int c = 0; c < 3; ++c) colour = std::max(colour, std::fabs(a[x][c] - b[c]));
                // Multiplying lets one test veto the others: a factor reaches 0 at a gradient
                // difference of 0.12, a colour gap of 0.15 or a round trip of 1.25 pixels. A
                // colour gap of 0.09 and a round trip of 0.75 with matching gradients give 0.5 *
                // 0.5 = 0.25.
                out[x] = (1.0f - SmoothStep(gradient, 0.02f, 0.12f)) * (1.0f - SmoothStep(colour, 0.03f, 0.15f)) *
                         (1.0f - SmoothStep(roundTrip, 0.25f, 1.25f));
            }
        }
    });
    return confidence;
}

}  // namespace velmora
