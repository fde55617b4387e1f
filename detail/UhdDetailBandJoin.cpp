/*
 * Re-blends one rectangle of the native detail layer where the pull reads the photograph at
 * partial weight. The entry checks its inputs, then Join finds the rectangle on the pull grid,
 * samples the photograph's fine detail along the pull displacement, divides the native detail by
 * the weight the photograph leaves free, and passes both to the Laplacian blend. The photograph's
 * share is then subtracted, so the layer keeps only the remainder. Results collect in scratch
 * images and reach the caller's vector in one last pass after the final check, which is why a
 * failure or cancellation leaves it intact.
 */
#include "detail/UhdDetailBandJoin.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/MultibandDetailBlendInternal.h"
#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora {
namespace {

using uhd_reprojection::Bilinear;
using uhd_reprojection::kGridPixels;
using uhd_reprojection::kGridSide;
using uhd_reprojection::OnGrid;

constexpr const char* kInvalidMessage = "The detail band join received invalid inputs.";
constexpr const char* kNotFiniteMessage = "The detail band join is not finite.";
constexpr int kGrowth = 32;     // native pixels added around the transition on each side
constexpr int kWideSide = 128;  // smallest rectangle side that carries five levels
// Weights at or beyond these two bounds count as plain native detail or plain photograph and do
// not open a join.
constexpr float kLowestPartial = 0.02f;
constexpr float kHighestPartial = 0.98f;
constexpr float kBlendStart = 0.35f;  // photograph weight from which the carried detail takes over
constexpr float kBlendSpan = 0.3f;
constexpr float kDetailLimit = 0.12f;
// Floor of the divisor 1 - coverage: at coverage 0.98 the native detail is divided by 0.05 rather
// than 0.02, which limits the gain to 20.
constexpr float kSmallestNativeShare = 0.05f;

bool AllFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Blend weight of the carried detail at photograph weight w.
float CarriedShare(float w) {
    // A non-finite weight gives the carried detail no share. The ramp runs from 0.35 to 0.65, so w
    // = 0.5 passes about 0.5 to SmoothUnit.
    if (!std::isfinite(w) || w <= kBlendStart) return 0.0f;
    if (w >= kBlendStart + kBlendSpan) return 1.0f;
    return static_cast<float>(uhd_source::SmoothUnit((w - kBlendStart) / kBlendSpan));
}

// The bounding box of the pull pixels at a partial photograph weight where generated detail may
// go, and the largest pull displacement among them.
struct Transition {
    // The box starts inverted, so the first hit sets all four sides; xmax stays -1 when nothing
    // matches, which found() tests.
    int xmin = kGridSide;
    int ymin = kGridSide;
    int xmax = -1;
    int ymax = -1;
    float vmax = 0.0f;
    bool found() const { return xmax >= 0; }
};

// The box is in pull grid pixels, while `limit` lies on the generator grid, so each position is
// shifted by the alignment before the lookup. Positions that fall outside 0..511 after the shift
// are skipped.
Transition FindTransition(const float* pull, int channels, const cv::Mat& limit, float ax, float ay) {
    Transition t;
    for (int y = 0; y < kGridSide; ++y) {
        const float gy = static_cast<float>(y) - ay;
        if (!(gy >= 0.0f && gy <= 511.0f)) continue;
        for (int x = 0; x < kGridSide; ++x) {
            const float* record =
                pull + (static_cast<std::size_t>(y) * kGridSide + x) * static_cast<std::size_t>(channels);
            const float w = record[2];
            // Written as a negated range so that a NaN weight is skipped too.
            if (!(w > kLowestPartial && w < kHighestPartial)) continue;
            const float gx = static_cast<float>(x) - ax;
            if (!(gx >= 0.0f && gx <= 511.0f)) continue;
            if (!(Bilinear<1>(limit, gx, gy)[0] > 0.0f)) continue;
            t.xmin = std::min(t.xmin, x);
            t.xmax = std::max(t.xmax, x);
            t.ymin = std::min(t.ymin, y);
            t.ymax = std::max(t.ymax, y);
            const float v = std::hypot(record[0], record[1]);
            // A NaN length fails this comparison and leaves vmax as it was; an infinite one is
            // stored, and the cap on the margin in Join deals with it.
            if (v > t.vmax) t.vmax = v;
        }
    }
    return t;
}

// `rect` grown by `by` on each side and cut to the n x n image.
cv::Rect Grown(const cv::Rect& rect, int by, int n) {
    const cv::Rect grown(rect.x - by, rect.y - by, rect.width + 2 * by, rect.height + 2 * by);
    return grown & cv::Rect(0, 0, n, n);
}

// Relies on the size and finiteness checks of JoinUhdDetailBands. `detail` is only read until the
// closing copy, so every return before that leaves it unchanged.
Status Join(const UhdDetailSource& source, std::span<const float> pull, std::span<const float> limit, float ax,
            float ay, std::vector<float>& detail, UhdDetailBandJoinDiagnostics* diagnostics,
            const CancelCallback& cancel) {
    const int n = source.dimension;
    const float s = static_cast<float>(n) / 512.0f;
    const int channels = static_cast<int>(pull.size() / kGridPixels);
    const cv::Mat limitMap(kGridSide, kGridSide, CV_32FC1, const_cast<float*>(limit.data()));

    const Transition t = FindTransition(pull.data(), channels, limitMap, ax, ay);
    // No partial weight where generated detail may go: a success that leaves the detail and the
    // zeroed diagnostics as they are.
    if (!t.found()) return Status::Success();

    const int left = static_cast<int>(std::floor(s * static_cast<float>(t.xmin)));
    const int top = static_cast<int>(std::floor(s * static_cast<float>(t.ymin)));
    // The +1 takes in the whole last grid cell. With s = 2, columns 100 to 139 give native 200 to
    // 280, and the growth widens that to 168 to 312, a side of 144. If the height is at least 128
    // as well, five levels are used.
    const int right = static_cast<int>(std::ceil(s * static_cast<float>(t.xmax + 1)));
    const int bottom = static_cast<int>(std::ceil(s * static_cast<float>(t.ymax + 1)));
    const cv::Rect rect = Grown(cv::Rect(left, top, right - left, bottom - top), kGrowth, n);
    if (rect.empty()) return Status::Success();
    const int levels = std::min(rect.width, rect.height) >= kWideSide ? 5 : 4;

    // The apron holds every photograph pixel the displaced reads of the rectangle can reach. A
    // margin beyond the image side reaches no further, so it is capped there.
    const float sigma = 0.8f * s;
    // With s = 4 and vmax = 5, sigma is 3.2 and the margin is ceil(12.8 + 20) = 33, to which the
    // next line adds 4 pixels.
    const double margin = std::min(std::ceil(4.0 * sigma + static_cast<double>(t.vmax) * s), static_cast<double>(n));
    const cv::Rect apron = Grown(rect, static_cast<int>(margin) + 4, n);
    const cv::Mat photograph(n, n, CV_32FC3, const_cast<float*>(source.photograph.data()));
    // A copy rather than a view: OpenCV filters may read past a sub-matrix into its parent,
    // whereas a clone makes the border replicate at the apron's own edge.
    const cv::Mat apronPhoto = photograph(apron).clone();
    cv::Mat apronBlur;
    cv::GaussianBlur(apronPhoto, apronBlur, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);

    // Channels 0 to 2 of the pull records: displacement and photograph weight.
    const cv::Mat records(kGridSide, kGridSide, CV_32FC(channels), const_cast<float*>(pull.data()));
    cv::Mat pullMap(kGridSide, kGridSide, CV_32FC3);
    const int pairs[] = {0, 0, 1, 1, 2, 2};
    // Reduces records of 6 or 10 floats to the three that are interpolated. mixChannels needs its
    // destination allocated beforehand, as pullMap is.
    cv::mixChannels(&records, 1, &pullMap, 1, pairs, 3);

    if (CancelRequested(cancel)) return uhd_source::Cancelled();

    cv::Mat carried(rect.size(), CV_32FC3);
    cv::Mat weight(rect.size(), CV_32FC1);
    cv::Mat share(rect.size(), CV_32FC1);
    cv::Mat native(rect.size(), CV_32FC3);
    const float apronLeft = static_cast<float>(apron.x);
    const float apronTop = static_cast<float>(apron.y);
    // Each worker writes only its own rows of the four scratch images and merely reads `detail`
    // and the photograph, so the rows need no locking.
    cv::parallel_for_(cv::Range(0, rect.height), [&](const cv::Range& rows) {
        for (int row = rows.start; row < rows.end; ++row) {
            const int Y = rect.y + row;
            cv::Vec3f* a = carried.ptr<cv::Vec3f>(row);
            float* w = weight.ptr<float>(row);
            float* tw = share.ptr<float>(row);
            cv::Vec3f* e = native.ptr<cv::Vec3f>(row);
            const float* existing = detail.data() + static_cast<std::size_t>(Y) * static_cast<std::size_t>(n) * 3;
            for (int col = 0; col < rect.width; ++col) {
                const int X = rect.x + col;
                // The pull grid position of a native pixel: no half-pixel offset.
                const float qx = static_cast<float>(X) / s;
                const float qy = static_cast<float>(Y) / s;
                cv::Vec3f sample(0.0f, 0.0f, 0.0f);
                float coverage = 0.0f;
                if (OnGrid(qx, qy)) {
                    // The last cell is 510, so that a read at 511 interpolates towards its own pixel.
                    const int cx = std::min(static_cast<int>(qx), 510);
                    const int cy = std::min(static_cast<int>(qy), 510);
                    // A 2 x 2 header over pullMap's own memory. It keeps pullMap's row step so
                    // that its second row is the next grid row, and it is read with the fractions
                    // left after removing the cell index.
                    const cv::Mat cell(2, 2, CV_32FC3, const_cast<float*>(pullMap.ptr<float>(cy) + 3 * cx),
                                       pullMap.step);
                    const cv::Vec3f r = Bilinear<3>(cell, qx - static_cast<float>(cx), qy - static_cast<float>(cy));
                    coverage = std::clamp(r[2], 0.0f, 1.0f);
                    // Displacements are in pull grid pixels. With s = 2, qx = 100, r[0] = 1.5 and
                    // an apron starting at 150, the read lands at 203 - 150 = 53.
                    const float px = (r[0] + qx) * s - apronLeft;
                    const float py = (r[1] + qy) * s - apronTop;
                    if (std::isfinite(px) && std::isfinite(py)) {
                        // Photograph minus its blur at the same displaced position leaves only the
                        // fine detail. Off the grid, or at a non-finite position, the sample stays
                        // zero.
                        sample = uhd_reprojection::SampleSourceRgb(apronPhoto, px, py) -
                                 uhd_reprojection::SampleSourceRgb(apronBlur, px, py);
                    }
                }
                a[col] = sample;
                w[col] = coverage;
                tw[col] = CarriedShare(coverage);
                // Brings native detail back to full strength before blending: 0.02 at coverage
                // 0.75 becomes 0.02 / 0.25 = 0.08. Without this the blend would mix faded detail
                // with unfaded carried detail.
                const float renormalise = std::max(kSmallestNativeShare, 1.0f - coverage);
                const float* d = existing + static_cast<std::size_t>(X) * 3;
                e[col] = cv::Vec3f(d[0] / renormalise, d[1] / renormalise, d[2] / renormalise);
            }
        }
    });

    if (CancelRequested(cancel)) return uhd_source::Cancelled();
    cv::Mat blended;
    {
        const Status status = BlendDetailLaplacian(carried, native, share, levels, blended, cancel);
        if (!status.ok()) return status;
    }

    // The joined detail less the carried detail at the photograph weight, kept within the detail
    // range. It replaces the caller's detail only once all of it proved finite.
    cv::Mat joined(rect.size(), CV_32FC3);
    double change = 0.0;
    bool finite = true;
    // Runs on one thread, so `change` and `finite` can accumulate in plain variables. `existing`
    // still holds the old values here, which the mean change needs.
    for (int row = 0; row < rect.height; ++row) {
        const cv::Vec3f* b = blended.ptr<cv::Vec3f>(row);
        const cv::Vec3f* a = carried.ptr<cv::Vec3f>(row);
        const float* w = weight.ptr<float>(row);
        cv::Vec3f* out = joined.ptr<cv::Vec3f>(row);
        const float* existing =
            detail.data() + (static_cast<std::size_t>(rect.y + row) * static_cast<std::size_t>(n) + rect.x) * 3;
        for (int col = 0; col < rect.width; ++col) {
            for (int c = 0; c < 3; ++c) {
                // Takes off the part the photograph supplies at its own weight. Where coverage is
                // 0 nothing is subtracted; where the blend equals the carried detail and coverage
                // is 1, the result is 0. A NaN comes through the clamp unchanged, so the next line
                // sees it.
                const float value = std::clamp(b[col][c] - w[col] * a[col][c], -kDetailLimit, kDetailLimit);
                finite = finite && std::isfinite(value);
                change += std::fabs(static_cast<double>(value) - static_cast<double>(existing[col * 3 + c]));
                out[col][c] = value;
            }
        }
    }
    if (!finite) return Status(StatusCode::Internal, kNotFiniteMessage);

    // The only writes to the caller's detail. No cancellation poll or failure return follows, so
    // the rectangle is replaced whole.
    for (int row = 0; row < rect.height; ++row) {
        const float* in = joined.ptr<float>(row);
        float* target =
            detail.data() + (static_cast<std::size_t>(rect.y + row) * static_cast<std::size_t>(n) + rect.x) * 3;
        std::copy(in, in + static_cast<std::size_t>(rect.width) * 3, target);
    }
    if (diagnostics != nullptr) {
        diagnostics->roi_left = rect.x;
        diagnostics->roi_top = rect.y;
        diagnostics->roi_right = rect.x + rect.width;
        diagnostics->roi_bottom = rect.y + rect.height;
        diagnostics->levels = levels;
        diagnostics->mean_change = change / (static_cast<double>(rect.width) * rect.height * 3.0);
    }
    return Status::Success();
}

}  // namespace

Status JoinUhdDetailBands(const UhdDetailSource& source, std::span<const float> pull, std::span<const float> limit,
                          Point2d alignment, std::vector<float>& detail, UhdDetailBandJoinDiagnostics* diagnostics,
                          const CancelCallback& cancel) {
    if (diagnostics != nullptr) *diagnostics = UhdDetailBandJoinDiagnostics{};
    const int n = source.dimension;
    // Stays 0 for n below 512, so a negative side is never converted to an unsigned size.
    const std::size_t rgb = n >= 512 ? static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 3 : 0;
    const bool pullSized = pull.size() == kGridPixels * 6 || pull.size() == kGridPixels * 10;
    // A non-finite value anywhere in the incoming detail would spread through the pyramid; it is
    // refused before any work rather than reported after the detail was rewritten.
    if (n < 512 || source.photograph.size() != rgb || !pullSized || limit.size() != kGridPixels ||
        !std::isfinite(alignment.x) || !std::isfinite(alignment.y) || detail.size() != rgb || !AllFinite(detail)) {
        return Status(StatusCode::InvalidArgument, kInvalidMessage);
    }
    try {
        return Join(source, pull, limit, static_cast<float>(alignment.x), static_cast<float>(alignment.y), detail,
                    diagnostics, cancel);
    } catch (const cv::Exception& error) {
        return Status(StatusCode::Internal, std::string("The detail band join failed: ") + error.what());
    }
}

}  // namespace velmora
