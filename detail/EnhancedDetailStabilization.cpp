/*
 * Computes a colour correction that moves the high-pass part of the current frame's native image
 * towards that of one or two reference frames, within the feature classes. The current frame's
 * residual is computed once; then each reference is built by the callback, checked, matched by
 * flow and given its own residual. Every accepted match adds its weighted difference to one shared
 * accumulator image, which is scaled by coverage, clamped and handed out after the last reference.
 * The entry points at the end differ in the flow estimator and reference list they supply, and the
 * innermost one resets the outputs and turns OpenCV and allocation exceptions into a Status.
 */
#include "detail/EnhancedDetailStabilization.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detail/DetailConsistency.h"
#include "detail/DetailRowBlocksInternal.h"
#include "detail/EnhancedDetailStabilizationInternal.h"
#include "detail/RefinedDetailFlow.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

// Applied to the current pixel and to its matched reference position alike; below it on either
// side the pair contributes nothing.
constexpr float kLeastCoverage = 0.05f;
// Limit per colour channel on the final correction, applied after the references are summed and
// the coverage is multiplied in.
constexpr float kLargestCorrection = 0.12f;
// The one class that skips the local texture comparison in Contribute. The mouth opening is class
// 2, so it goes through that comparison together with the eyes.
constexpr int kMouth = 1;

Status InvalidFrame() { return Status::Error(StatusCode::InvalidArgument, "Invalid enhanced temporal frame"); }
Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Enhanced detail canceled"); }

// The finite scan walks the pixels, so it comes last and runs only on a matrix whose type and size
// already fit.
bool Sized(const cv::Mat& image, int type) {
    return !image.empty() && image.dims == 2 && image.type() == type && image.rows >= 64 && image.rows <= 2048 &&
           image.cols >= 64 && image.cols <= 2048 && uhd_source::FiniteMatrix(image);
}

// Every image the stabilization reads is present, finite and of a size that fits the others.
bool Valid(const EnhancedDetailFrame& frame) {
    if (!Sized(frame.source, CV_32FC3) || !Sized(frame.native, CV_32FC3)) return false;
    if (!Sized(frame.nativeCoverage, CV_32FC1) || frame.nativeCoverage.size() != frame.native.size()) return false;
    double smallest = 0.0, largest = 0.0;
    // The finite check in Sized comes first because the range comparisons below would not reject a
    // NaN.
    cv::minMaxLoc(frame.nativeCoverage, &smallest, &largest);
    if (smallest < 0.0 || largest > 1.0) return false;
    // An aligned face may be missing; such a frame is still valid, and HasGeometry decides later
    // whether it can be used.
    if (!frame.aligned.empty() &&
        (!Sized(frame.aligned, CV_32FC3) || frame.aligned.rows > 512 || frame.aligned.cols > 512)) {
        return false;
    }
    // Classes without an aligned face fail here, because their size cannot equal that of an empty
    // matrix.
    if (!frame.alignedClasses.empty()) {
        if (frame.alignedClasses.type() != CV_8UC1 || frame.alignedClasses.size() != frame.aligned.size()) return false;
        double largest = 0.0;
        cv::minMaxLoc(frame.alignedClasses, nullptr, &largest);
        if (largest > 4.0) return false;
    }
    // The generated face is optional too, but when present it must have the aligned face's size,
    // since FineResidual uses the same scale factors for either one.
    if (!frame.generated.empty() &&
        (!Sized(frame.generated, CV_32FC3) || frame.generated.size() != frame.aligned.size())) {
        return false;
    }
    return std::isfinite(frame.offset.x) && std::isfinite(frame.offset.y);
}

// Flow needs the aligned face and the matching needs the classes, so a frame with only one of them
// cannot take part.
bool HasGeometry(const EnhancedDetailFrame& frame) { return !frame.aligned.empty() && !frame.alignedClasses.empty(); }

template <int N>
cv::Vec<float, N> Bilinear(const cv::Mat& image, float x, float y) {
    return uhd_reprojection::Bilinear<N>(image, x, y);
}

// Both ends are inclusive: for 512 columns x may be exactly 511. A NaN coordinate fails the
// comparisons and counts as outside, so a broken flow vector is never sampled.
bool Within(float x, float y, int cols, int rows) {
    return x >= 0.0f && y >= 0.0f && x <= static_cast<float>(cols - 1) && y <= static_cast<float>(rows - 1);
}

// The feature class at a 512 position, away from the class border: the class of the pixel under it
// when its whole 3 x 3 block carries that class, otherwise 0.
int ClassAt(const cv::Mat& classes, float x, float y) {
    // The negated form also sends NaN to 0. For 512 columns x stays below 510, so cx is 1..509 and
    // the 3 x 3 block reads columns 0..510, inside the map.
    if (!(x >= 1.0f && x < static_cast<float>(classes.cols - 2) && y >= 1.0f &&
          y < static_cast<float>(classes.rows - 2))) {
        return 0;
    }
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    const uchar value = classes.at<uchar>(cy, cx);
    if (value == 0) return 0;
    for (int j = -1; j <= 1; ++j) {
        const uchar* row = classes.ptr<uchar>(cy + j);
        for (int i = -1; i <= 1; ++i) {
            if (row[cx + i] != value) return 0;
        }
    }
    return value;
}

// The native region to work on: the class map's bounding box widened by 3 pixels of the 512 grid,
// scaled to native pixels, widened by 2 more and kept inside the native image.
cv::Rect ReadRegion(const cv::Mat& classes, cv::Size native, float sx, float sy) {
    // Non-zero class pixels define the box; a map without them gives an empty region, for which
    // FineResidual returns zeros.
    const cv::Rect box = cv::boundingRect(classes);
    if (box.area() == 0) return {};
    // With a 1024 native side sx is 2: a box starting at 100 gives (100 - 3) * 2 - 2 = 192, and
    // one ending at 200 gives (200 + 3) * 2 + 2 = 408. Floor and ceil round outwards so no covered
    // pixel is lost.
    const int x0 = static_cast<int>(std::floor(static_cast<float>(box.x - 3) * sx)) - 2;
    const int y0 = static_cast<int>(std::floor(static_cast<float>(box.y - 3) * sy)) - 2;
    const int x1 = static_cast<int>(std::ceil(static_cast<float>(box.x + box.width + 3) * sx)) + 2;
    const int y1 = static_cast<int>(std::ceil(static_cast<float>(box.y + box.height + 3) * sy)) + 2;
    // A box touching the image edge yields negative starts or ends past the image; the
    // intersection removes them, so callers can index rows and columns of the region directly.
    return cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1)) & cv::Rect(cv::Point(0, 0), native);
}

// The high-pass part of the frame's detail inside the region widened by the blur margin; zero
// elsewhere.
Status FineResidual(const EnhancedDetailFrame& frame, const cv::Rect& region, cv::Mat& output,
                    const CancelCallback& cancel) {
    // The output has the full native size although only a part is filled, so that Contribute can
    // index it and sample it with plain native coordinates.
    output = cv::Mat::zeros(frame.native.size(), CV_32FC3);
    if (region.empty()) return CancelRequested(cancel) ? Cancelled() : Status::Success();
    const float rx = static_cast<float>(frame.aligned.cols) / static_cast<float>(frame.native.cols);
    const float ry = static_cast<float>(frame.aligned.rows) / static_cast<float>(frame.native.rows);
    // The blur spans one aligned pixel, expressed in native pixels, and never less than 1. A
    // native side of 1024 over 512 gives sigma 2 and a kernel of 8 * 2 + 1 = 17.
    const double sigmaX = std::max(1.0f, 1.0f / rx);
    const double sigmaY = std::max(1.0f, 1.0f / ry);
    // GaussianBlur needs an odd kernel size, which the final bit ensures: a side of 704 gives
    // sigma 1.375, then 12, then 13.
    const int kx = static_cast<int>(std::lround(8.0 * sigmaX + 1.0)) | 1;
    const int ky = static_cast<int>(std::lround(8.0 * sigmaY + 1.0)) | 1;
    // Half a kernel is added on each side so that pixels in the region are blurred from real
    // neighbours; the reflected border then matters for them only at the edge of the image.
    const cv::Rect extent =
        cv::Rect(region.x - kx / 2, region.y - ky / 2, region.width + 2 * (kx / 2), region.height + 2 * (ky / 2)) &
        cv::Rect(cv::Point(0, 0), frame.native.size());

    // The generated face on its own grid is preferred, and needs the grid offset subtracted when
    // sampled. The aligned face already lies on the native grid, so its offset is zero; applying
    // it there would shift the face twice.
    const bool generated = !frame.generated.empty();
    const cv::Mat& reference = generated ? frame.generated : frame.aligned;
    const float ox = generated ? static_cast<float>(frame.offset.x) : 0.0f;
    const float oy = generated ? static_cast<float>(frame.offset.y) : 0.0f;
    cv::Mat residual(extent.size(), CV_32FC3);
    const bool completed = DetailRowBlocks(extent.height, extent.width, cancel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const int Y = extent.y + r;
            const cv::Vec3f* nativeRow = frame.native.ptr<cv::Vec3f>(Y);
            cv::Vec3f* residualRow = residual.ptr<cv::Vec3f>(r);
            for (int c = 0; c < extent.width; ++c) {
                const int X = extent.x + c;
                const float ux = static_cast<float>(X) * rx - ox;
                const float uy = static_cast<float>(Y) * ry - oy;
                // Native detail minus the upsampled face. Where the face has no pixel the residual
                // is zero, since subtracting nothing would leave the full image colour to pass as
                // detail.
                residualRow[c] = Within(ux, uy, reference.cols, reference.rows)
                                     ? nativeRow[X] - Bilinear<3>(reference, ux, uy)
                                     : cv::Vec3f(0.0f, 0.0f, 0.0f);
            }
        }
    });
    if (!completed) return Cancelled();
    cv::Mat blurred;
    cv::GaussianBlur(residual, blurred, cv::Size(kx, ky), sigmaX, sigmaY, cv::BORDER_REFLECT_101);
    // This is a view into output. Its size and type match the result, so subtract writes through
    // it instead of allocating a new matrix.
    cv::Mat target = output(extent);
    cv::subtract(residual, blurred, target);
    // The blur and the subtraction cannot be interrupted, so a cancellation during them is picked
    // up here.
    if (CancelRequested(cancel)) return Cancelled();
    return Status::Success();
}

// Smoothstep with a clamped input: 0 or less gives 0, 0.5 gives 0.5, 1 or more gives 1, with zero
// slope at both ends.
float Smooth(double t) {
    const double c = std::clamp(t, 0.0, 1.0);
    return static_cast<float>(c * c * (3.0 - 2.0 * c));
}

// Everything needed to match one reference N against the current frame F; RF and RN are their fine
// residuals. The matrices are borrowed, so an instance must not outlive the loop pass that made
// it. Contribute writes nothing but the sum it is given, which lets rows run in parallel.
struct Reference {
    const EnhancedDetailFrame& F;
    const EnhancedDetailFrame& N;
    const cv::Mat& forward;
    const cv::Mat& confidence;
    const cv::Mat& RF;
    const cv::Mat& RN;
    // Native pixels per aligned pixel, taken from F and applied to N as well, which is why
    // Stabilize insists on equal sizes.
    float sx;
    float sy;
    float strength;
    // The weight the caller gave this reference; strength comes from the mode and is the same for
    // each reference.
    float omega;

    // Adds the reference's pull on native pixel (x, y) to `sum`; false when it has none.
    bool Contribute(int x, int y, cv::Vec3f& sum) const {
        const float c = F.nativeCoverage.at<float>(y, x);
        if (c < kLeastCoverage) return false;
        // The flow is measured on the aligned grid, so the pixel goes there, is displaced, and
        // comes back. With sx = 2, x = 300 becomes 150; a flow of 1.5 leads to 151.5, which is
        // native 303.
        const float qx = static_cast<float>(x) / sx;
        const float qy = static_cast<float>(y) / sy;
        const int k = ClassAt(F.alignedClasses, qx, qy);
        if (k == 0) return false;
        const cv::Vec2f flow = Bilinear<2>(forward, qx, qy);
        const float dx = qx + flow[0];
        const float dy = qy + flow[1];
        const float Dx = sx * dx;
        const float Dy = sy * dy;
        if (!Within(Dx, Dy, N.native.cols, N.native.rows)) return false;
        // Both ends must lie well inside the same class, so eye texture is not drawn from the
        // mouth or from the other eye.
        if (ClassAt(N.alignedClasses, dx, dy) != k) return false;
        const float cN = Bilinear<1>(N.nativeCoverage, Dx, Dy)[0];
        if (cN < kLeastCoverage) return false;
        const cv::Vec3f a = Bilinear<3>(N.aligned, dx, dy);
        const cv::Vec3f b = Bilinear<3>(F.aligned, qx, qy);
        // The largest channel difference between the matched faces tells whether the flow landed
        // on the same content.
        const float e = std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
        if (!(e < 0.12f)) return false;
        // Full weight up to a difference of 0.025, falling linearly to 0 at 0.12; a difference of
        // 0.0725 gives 0.5.
        const float wc = std::clamp(1.0f - (e - 0.025f) / 0.095f, 0.0f, 1.0f);
        // With confidence, coverage and wc at 1, Standard mode and a reference weight of 0.5, w is
        // 0.65 * 0.5 = 0.325.
        float w = Bilinear<1>(confidence, qx, qy)[0] * std::min(c, cN) * strength * omega * wc;
        if (!(w > 0.0f)) return false;

        // Outside the mouth class the fine texture itself must agree. Nine samples half an aligned
        // pixel apart are gathered around the pixel, each following its own flow vector, and their
        // energies and cross product are summed over the channels.
        if (k != kMouth) {
            double saa = 0.0, sab = 0.0, sbb = 0.0;
            int n = 0;
            for (int j = -1; j <= 1; ++j) {
                for (int i = -1; i <= 1; ++i) {
                    const float px = qx + 0.5f * static_cast<float>(i);
                    const float py = qy + 0.5f * static_cast<float>(j);
                    if (!Within(px, py, forward.cols, forward.rows)) continue;
                    const cv::Vec2f f = Bilinear<2>(forward, px, py);
                    const float mx = px + f[0];
                    const float my = py + f[1];
                    const float Px = sx * mx;
                    const float Py = sy * my;
                    // Samples that leave the image or the class are dropped rather than failing
                    // the pixel; n counts those that remain.
                    if (!Within(Px, Py, RN.cols, RN.rows) || ClassAt(N.alignedClasses, mx, my) != k) continue;
                    const cv::Vec3f ra = Bilinear<3>(RF, sx * px, sy * py);
                    const cv::Vec3f rb = Bilinear<3>(RN, Px, Py);
                    for (int ch = 0; ch < 3; ++ch) {
                        saa += static_cast<double>(ra[ch]) * ra[ch];
                        sab += static_cast<double>(ra[ch]) * rb[ch];
                        sbb += static_cast<double>(rb[ch]) * rb[ch];
                    }
                    ++n;
                }
            }
            float ws = 0.0f;
            // With fewer than three usable samples the comparison means little, so ws stays 0 and
            // the pixel is refused.
            if (n > 2) {
                // saa sums 3 * n squares, so this compares their mean with (1/255) squared. It
                // also catches saa = 0 before the divisions below.
                if (saa <= 3.0 * n / 65025.0) {
                    ws = 1.0f;  // the current fine detail is flatter than one 8-bit level per channel
                } else if (sab > 0.0 && sbb > 0.0) {
                    // Compares the strength of the reference's detail with the current one. A
                    // ratio of 0.25 or less gives 0, 0.375 gives 0.5, and 0.5 or more gives 1, so
                    // a much flatter reference does not wash the texture out.
                    const float amplitude = Smooth((std::sqrt(sbb / saa) - 0.25) * 4.0);
                    // Normalised correlation of the two patches: 0.2 or less gives 0, 0.35 gives
                    // 0.5, 0.5 or more gives 1.
                    const float correlation = Smooth((sab / std::sqrt(sbb * saa) - 0.2) / 0.3);
                    ws = amplitude * correlation;
                }
            }
            w *= ws;
            if (!(w > 0.0f)) return false;
        }
        const cv::Vec3f target = Bilinear<3>(RN, Dx, Dy);
        // The difference is taken from the unmodified RF for each reference, so a second reference
        // does not see the first one's pull and the contributions simply add.
        sum += w * (target - RF.at<cv::Vec3f>(y, x));
        return true;
    }
};

// Runs the whole computation. Mode 0 returns before the frame is validated, and an empty reference
// list returns success with no correction. One unusable reference is counted and skipped, while
// cancellation ends the call.
Status Stabilize(const detail_consistency_internal::DetailFlowEstimator& estimate, const EnhancedDetailFrame& F,
                 int mode, std::span<const EnhancedDetailReference> references,
                 const EnhancedDetailReferenceCallback& callback, std::vector<float>& correction,
                 EnhancedDetailDiagnostics& diagnostics, const CancelCallback& cancel) {
    if (mode < 0 || mode > 2) return InvalidFrame();
    if (CancelRequested(cancel)) return Cancelled();
    if (mode == 0) return Status::Success();
    if (!Valid(F) || references.size() > 2 || !callback) return InvalidFrame();
    if (references.empty()) return Status::Success();
    float weights = 0.0f;
    for (const EnhancedDetailReference& r : references) {
        if (r.offset < -4 || r.offset > 4 || !std::isfinite(r.weight) || !(r.weight > 0.0f) || r.weight > 1.0f) {
            return InvalidFrame();
        }
        weights += r.weight;
    }
    // The small excess over 1 allows for float rounding when two weights are added.
    if ((references.size() == 2 && references[0].offset == references[1].offset) || weights > 1.00001f) {
        return InvalidFrame();
    }
    std::vector<EnhancedDetailReference> order(references.begin(), references.end());
    // Float sums depend on their order, so the references are put in ascending offset; the
    // caller's order then changes neither the result nor the sequence of callbacks.
    if (order.size() == 2 && order[1].offset < order[0].offset) std::swap(order[0], order[1]);

    // With no geometry, coverage or class pixel there is nothing to correct, so this succeeds
    // before the costlier residual and callback work.
    if (!HasGeometry(F) || cv::countNonZero(F.nativeCoverage) == 0 || cv::countNonZero(F.alignedClasses) == 0) {
        return Status::Success();
    }
    const float sx = static_cast<float>(F.native.cols) / static_cast<float>(F.aligned.cols);
    const float sy = static_cast<float>(F.native.rows) / static_cast<float>(F.aligned.rows);
    const cv::Rect region = ReadRegion(F.alignedClasses, F.native.size(), sx, sy);
    cv::Mat RF;
    {
        const Status status = FineResidual(F, region, RF, cancel);
        if (!status.ok()) return status;
    }
    cv::Mat A = cv::Mat::zeros(F.native.size(), CV_32FC3);
    const float strength = mode == 1 ? 0.65f : 0.9f;

    for (const EnhancedDetailReference& r : order) {
        if (CancelRequested(cancel)) return Cancelled();
        // A new default frame for each pass, as the callback expects; its images are released when
        // the pass ends.
        EnhancedDetailFrame N;
        const Status built = callback(r.offset, N);
        // Cancellation is tested before failure, so a reference that failed because of it is not
        // recorded as rejected.
        if (built.code == StatusCode::Cancelled || CancelRequested(cancel)) return Cancelled();
        if (!built.ok()) {
            ++diagnostics.rejected;
            diagnostics.retryableFailure = true;
            continue;
        }
        // An empty success is neither accepted nor rejected.
        if (N.native.empty()) continue;
        if (!Valid(N) || N.native.size() != F.native.size() ||
            (!N.aligned.empty() && N.aligned.size() != F.aligned.size())) {
            ++diagnostics.rejected;
            diagnostics.retryableFailure = true;
            continue;
        }
        // Rejected without setting retryableFailure, unlike the other refusals before the
        // matching: the frame was delivered properly but does not suit this one.
        if (!HasGeometry(N) || !DetailSourcesMayMatch(F.source, N.source)) {
            ++diagnostics.rejected;
            continue;
        }
        cv::Mat forward, backward;
        {
            // Forward leads from the current face to the reference and is used for every lookup;
            // backward serves only the confidence estimate.
            const Status flow = estimate(F.aligned, N.aligned, forward, backward, cancel);
            if (flow.code == StatusCode::Cancelled) return flow;
            if (!flow.ok()) {
                ++diagnostics.rejected;
                diagnostics.retryableFailure = true;
                continue;
            }
        }
        const cv::Mat C = DetailFlowConfidence(F.aligned, N.aligned, forward, backward);
        if (C.empty()) {
            ++diagnostics.rejected;
            diagnostics.retryableFailure = true;
            continue;
        }
        cv::Mat RN;
        {
            // FineResidual reports no failure but cancellation, so its status ends the call
            // instead of rejecting the reference.
            const Status status = FineResidual(N, ReadRegion(N.alignedClasses, N.native.size(), sx, sy), RN, cancel);
            if (!status.ok()) return status;
        }

        const Reference pull{F, N, forward, C, RF, RN, sx, sy, strength, r.weight};
        std::atomic<int64_t> contributed{0};
        // Each row belongs to one block, so the accumulator needs no lock. The blocks share only
        // the atomic counter, to which each adds its count once.
        const bool completed = DetailRowBlocks(region.height, region.width, cancel, [&](int begin, int end) {
            int64_t count = 0;
            for (int row = begin; row < end; ++row) {
                const int y = region.y + row;
                cv::Vec3f* accumulatorRow = A.ptr<cv::Vec3f>(y);
                for (int x = region.x; x < region.x + region.width; ++x) {
                    if (pull.Contribute(x, y, accumulatorRow[x])) ++count;
                }
            }
            contributed.fetch_add(count, std::memory_order_relaxed);
        });
        if (!completed) return Cancelled();
        // The conditional selects one of the two counters and increments it; a reference with no
        // contributing pixel counts as rejected.
        ++(contributed.load() == 0 ? diagnostics.rejected : diagnostics.accepted);
    }

    if (CancelRequested(cancel)) return Cancelled();
    if (diagnostics.accepted == 0) return Status::Success();

    const int width = F.native.cols;
    // Covers the whole native image, with zeros outside the region. It is built apart from the
    // caller's vector so that a cancelled pass leaves that one empty.
    std::vector<float> candidate(static_cast<size_t>(width) * static_cast<size_t>(F.native.rows) * 3, 0.0f);
    std::atomic<int64_t> changed{0};
    const bool completed = DetailRowBlocks(region.height, region.width, cancel, [&](int begin, int end) {
        int64_t count = 0;
        for (int row = begin; row < end; ++row) {
            const int y = region.y + row;
            const float* coverageRow = F.nativeCoverage.ptr<float>(y);
            const cv::Vec3f* accumulatorRow = A.ptr<cv::Vec3f>(y);
            for (int x = region.x; x < region.x + region.width; ++x) {
                // Row-major and interleaved: with width 1024, pixel (5, 2) starts at (2 * 1024 +
                // 5) * 3 = 6159.
                float* out = candidate.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3;
                bool nonZero = false;
                for (int k = 0; k < 3; ++k) {
                    // The clamp follows the coverage: coverage 0.5 and an accumulated 0.4 give
                    // 0.2, which is limited to 0.12.
                    out[k] = std::clamp(coverageRow[x] * accumulatorRow[x][k], -kLargestCorrection, kLargestCorrection);
                    nonZero = nonZero || out[k] != 0.0f;
                }
                if (nonZero) ++count;
            }
        }
        changed.fetch_add(count, std::memory_order_relaxed);
    });
    if (!completed) return Cancelled();
    diagnostics.changedPixels += changed.load();
    if (CancelRequested(cancel)) return Cancelled();
    // An all-zero result is dropped, so an empty vector tells the caller there is nothing to add.
    if (diagnostics.changedPixels > 0) correction = std::move(candidate);
    return Status::Success();
}

}  // namespace

namespace detail_consistency_internal {

// Outputs are reset before anything can fail. After a failure the correction is empty, but the
// diagnostics keep what was counted up to then. Exceptions of other types, such as one thrown by
// the callback, pass through.
Status StabilizeEnhancedDetailReferencesUsing(const DetailFlowEstimator& estimate, const EnhancedDetailFrame& current,
                                              int mode, std::span<const EnhancedDetailReference> references,
                                              const EnhancedDetailReferenceCallback& reference,
                                              std::vector<float>& correction, EnhancedDetailDiagnostics& diagnostics,
                                              const CancelCallback& cancel) {
    correction.clear();
    diagnostics = EnhancedDetailDiagnostics{};
    try {
        Status status = Stabilize(estimate, current, mode, references, reference, correction, diagnostics, cancel);
        if (!status.ok()) correction.clear();
        return status;
    } catch (const cv::Exception& error) {
        correction.clear();
        return Status::Error(StatusCode::Internal, error.what());
    } catch (const std::bad_alloc&) {
        correction.clear();
        return Status::Error(StatusCode::Internal, "Enhanced temporal allocation failed");
    }
}

}  // namespace detail_consistency_internal

Status StabilizeEnhancedDetailReferences(const EnhancedDetailFrame& current, int mode,
                                         std::span<const EnhancedDetailReference> references,
                                         const EnhancedDetailReferenceCallback& reference,
                                         std::vector<float>& correction, EnhancedDetailDiagnostics& diagnostics,
                                         const CancelCallback& cancel) {
    return detail_consistency_internal::StabilizeEnhancedDetailReferencesUsing(
        EstimateRefinedDetailFlow, current, mode, references, reference, correction, diagnostics, cancel);
}

Status StabilizeEnhancedDetail(const EnhancedDetailFrame& current, int mode,
                               const EnhancedDetailReferenceCallback& reference, std::vector<float>& correction,
                               EnhancedDetailDiagnostics& diagnostics, const CancelCallback& cancel) {
    // The weights add up to exactly 1, the most that validation accepts apart from rounding.
    const EnhancedDetailReference neighbours[] = {{-1, 0.5f}, {1, 0.5f}};
    return StabilizeEnhancedDetailReferences(current, mode, neighbours, reference, correction, diagnostics, cancel);
}

}  // namespace velmora
