// Weight and support maps of the source-anchored UHD reprojection.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "detail/SourceOnlyReferenceMapsInternal.h"
#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora::uhd_reprojection {

using uhd_source::SmoothUnit;

// Takes a position on the photograph's 512 grid and lifts the coverage found there so that it
// never falls below the floor. With a floor of 0.2, coverage 0 gives 0.2, 0.25 gives 0.4 and 1
// stays 1.
float NativeCoverageTerm(const ReprojectionFrame& frame, float px, float py) {
    const float ns = frame.nativeScale;
    const float r = std::clamp(Bilinear<1>(frame.nativeCoverage, px * ns, py * ns)[0], 0.0f, 1.0f);
    return (1.0f - r) * frame.coverageFloor + r;
}

float GeneratorCoverageTerm(const ReprojectionFrame& frame, float qx, float qy) {
    const float px = qx + frame.ax;
    const float py = qy + frame.ay;
    // A position that the alignment offset pushes off the grid counts as uncovered: it gets 0, not
    // the floor.
    if (!OnGrid(px, py)) return 0.0f;
    return NativeCoverageTerm(frame, px, py);
}

// The second component is how far the edit still shows the spot; the first is the same value
// reduced by motion reliability and occlusion. q addresses the forward motion, reliability,
// occlusion and edited visibility, while p addresses the backward motion and neutral visibility.
cv::Vec2f VisibilityWeight(const ReprojectionFrame& frame, float qx, float qy, float px, float py) {
    float g;
    if (frame.detailReliability.empty()) {
        // Forward motion at q and backward motion at p1 cancel where the motion is consistent.
        const cv::Vec2f f = Bilinear<2>(frame.forward, qx, qy);
        const cv::Vec2f b = Bilinear<2>(frame.backward, px, py);
        // The length of the round trip is the error in pixels. An error of 1.25 lies halfway
        // between the limits 0.5 and 2 and passes 0.5 to SmoothUnit.
        const float e = std::hypot(f[0] + b[0], f[1] + b[1]);
        float inconsistency;
        // A non-finite error has to be caught first, since NaN would fail both limit tests and
        // reach the ramp. It counts as fully inconsistent.
        if (!std::isfinite(e))
            inconsistency = 1.0f;
        else if (e <= 0.5f)
            inconsistency = 0.0f;
        else if (e >= 2.0f)
            inconsistency = 1.0f;
        else
            inconsistency = static_cast<float>(SmoothUnit((e - 0.5f) / 1.5f));
        g = 1.0f - inconsistency;
    } else {
        // A supplied reliability map replaces the round-trip check entirely; the motion fields are
        // then not read here.
        g = Bilinear<1>(frame.detailReliability, qx, qy)[0];
    }
    if (!frame.occlusion.empty()) g *= 1.0f - Bilinear<1>(frame.occlusion, qx, qy)[0];

    const auto coarse = [](const cv::Mat& map, float x, float y) {
        // The visibility maps have one cell for eight grid pixels, and the half-pixel terms line
        // up the cell centres: x = 3.5 reads cell 0 exactly and x = 11.5 reads cell 1.
        const float v = Bilinear<1>(map, (x + 0.5f) * 0.125f - 0.5f, (y + 0.5f) * 0.125f - 0.5f)[0];
        // NaN is handed on because the tests below handle it: in either map it ends as a
        // visibility weight of 0.
        return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f);
    };
    const float v = coarse(frame.editedVisibility, qx, qy);
    float w;
    if (frame.neutralVisibility.empty()) {
        // The negated comparison also sends NaN to 0. A visibility of 0.4 is halfway up the ramp.
        if (!(v > 0.15f))
            w = 0.0f;
        else if (v >= 0.65f)
            w = 1.0f;
        else
            w = static_cast<float>(SmoothUnit((v - 0.15f) / 0.5f));
    } else {
        // Detail the neutral shows but the edit hides is not carried.
        const float neutralShown = coarse(frame.neutralVisibility, px, py);
        // This is the share of the neutral's visibility that the edit took away: 0.8 falling to
        // 0.6 gives 0.25. The floor of 0.15 in the divisor damps spots the neutral barely shows,
        // so 0.05 falling to 0 gives 0.33 instead of 1.
        const float hidden = std::max(neutralShown - v, 0.0f) / std::max(neutralShown, 0.15f);
        float j;
        if (!std::isfinite(hidden))
            j = 1.0f;
        else if (hidden <= 0.05f)
            j = 0.0f;
        else if (hidden >= 0.5f)
            j = 1.0f;
        else
            j = static_cast<float>(SmoothUnit((hidden - 0.05f) / 0.45f));
        w = 1.0f - j;
    }
    return cv::Vec2f(g * w, w);
}

cv::Vec2f CarriedOffset(const ReprojectionFrame& frame, float x, float y) {
    if (frame.transferOffset.empty()) return cv::Vec2f(0.0f, 0.0f);
    cv::Vec2f t = Bilinear<2>(frame.transferOffset, x, y);
    // The envelope fades the offset out: an offset of 4 pixels becomes 3 at envelope 0.25 and 0 at
    // envelope 1.
    if (!frame.envelope.empty()) t *= 1.0f - Bilinear<1>(frame.envelope, x, y)[0];
    return t;
}

void EditMapRow(const ReprojectionFrame& frame, const cv::Mat& workingEdit, const cv::Mat& neutral, cv::Mat& editMap,
                float& rowMaximum, int y) {
    const float* e = workingEdit.ptr<float>(y);
    const float* n = neutral.ptr<float>(y);
    float* out = editMap.ptr<float>(y);
    float maximum = 0.0f;
    for (int x = 0; x < kGridSide; ++x) {
        // Taking the largest channel difference lets a change in one colour count in full, where
        // an average would dilute it.
        const float d = std::max({std::fabs(e[3 * x] - n[3 * x]), std::fabs(e[3 * x + 1] - n[3 * x + 1]),
                                  std::fabs(e[3 * x + 2] - n[3 * x + 2])});
        const float value = d * GeneratorCoverageTerm(frame, static_cast<float>(x), static_cast<float>(y));
        out[x] = value;
        // NaN fails this comparison, so it stays out of the row maximum although it is stored in
        // the map. NormalizeEditMapRow turns such a value into 0.
        if (value > maximum) maximum = value;
    }
    rowMaximum = maximum;
}

void NormalizeEditMapRow(cv::Mat& editMap, double threshold, int y) {
    float* row = editMap.ptr<float>(y);
    for (int x = 0; x < editMap.cols; ++x) {
        const double e = row[x];
        // An infinite difference counts as no edit, like NaN and values of 0 or less. What remains
        // is positive, so a threshold of 0 yields 1 in the next branch and is never used as a
        // divisor.
        if (!(e > 0.0) || !std::isfinite(e))
            row[x] = 0.0f;
        else if (e >= threshold)
            row[x] = 1.0f;
        else
            row[x] = static_cast<float>(SmoothUnit(e / threshold));
    }
}

void DetailWeightRow(const ReprojectionFrame& frame, const cv::Mat& editMap, float preservation,
                     const cv::Mat& pasteSupport, cv::Mat& detailWeight, int y) {
    float* out = detailWeight.ptr<float>(y);
    const float* paste = pasteSupport.empty() ? nullptr : pasteSupport.ptr<float>(y);
    const float py = static_cast<float>(y);
    const float gy = py - frame.ay;
    for (int x = 0; x < kGridSide; ++x) {
        const float px = static_cast<float>(x);
        const float gx = px - frame.ax;
        // The row runs over the photograph's grid, so the offset is subtracted to reach the
        // generator's. Pixels that land outside are not written, so the map needs its starting
        // values before this pass.
        if (!OnGrid(gx, gy)) continue;
        float w = Bilinear<1>(editMap, gx, gy)[0] * NativeCoverageTerm(frame, px, py);
        // Below full preservation the weight moves towards the paste support, or towards 1 without
        // one. With preservation 0.25, weight 0.8 and paste 0.4 the result is 0.2 + 0.3 = 0.5.
        if (preservation < 1.0f) w = preservation * w + (1.0f - preservation) * (paste ? paste[x] : 1.0f);
        out[x] = w;
    }
}

void RegionRow(const ReprojectionFrame& frame, float preservation, const cv::Mat& warpRegion, cv::Mat& regionWeight,
               cv::Mat& detailWeight, int y) {
    float* region = regionWeight.ptr<float>(y);
    float* detail = detailWeight.ptr<float>(y);
    const float py = static_cast<float>(y);
    const float gy = py - frame.ay;
    for (int x = 0; x < kGridSide; ++x) {
        const float px = static_cast<float>(x);
        const float gx = px - frame.ax;
        if (!OnGrid(gx, gy)) continue;
        const float r = Bilinear<1>(warpRegion, gx, gy)[0] * preservation * NativeCoverageTerm(frame, px, py);
        region[x] = r;
        // The region can only raise the detail weight. DetailWeightRow assigns its values
        // outright, so it has to run before this pass or the raise would be lost.
        detail[x] = std::max(detail[x], r);
    }
}

void BoundaryRow(const ReprojectionFrame& frame, cv::Mat& detailWeight, double radius, const cv::Mat& distance,
                 const cv::Mat& fieldA, cv::Mat& carryWeight, cv::Mat& carryShift, int y) {
    float* detail = detailWeight.ptr<float>(y);
    const float* dist = distance.ptr<float>(y);
    float* carry = carryWeight.ptr<float>(y);
    float* shift = carryShift.ptr<float>(y);
    const float gy = static_cast<float>(y) - frame.ay;
    for (int x = 0; x < kGridSide; ++x) {
        const float gx = static_cast<float>(x) - frame.ax;
        if (!OnGrid(gx, gy)) continue;
        float h = 1.0f;
        // Weighted pixels keep their weight and take the full shift. The others receive a carry
        // that is also written into the detail weight, so a second run on the same map would take
        // the carry for real weight.
        if (detail[x] <= 0.0f) {
            const double l = dist[x];
            double fade = 0.0;
            // The carry fades from 1 at the edge to 0 at `radius`; a distance of 4 with radius 8
            // passes 0.5 to SmoothUnit. A zero or non-finite distance leaves the carry at 1.
            if (l > 0.0 && std::isfinite(l)) fade = l >= radius ? 1.0 : SmoothUnit(l / radius);
            const float kept = static_cast<float>(1.0 - fade);
            carry[x] = kept;
            detail[x] = kept;
            h = kept;
        }
        const cv::Vec2f a = Bilinear<2>(fieldA, gx, gy);
        shift[2 * x] = h * a[0];
        shift[2 * x + 1] = h * a[1];
    }
}

// The carry continues the displacement of the weighted pixel next to it, so it is pasted no more
// strongly than that pixel is. A decoder redraws every pixel a little under any edit, so the weighted
// area ends in a faint tail that the paste leaves to the plate; carried at full weight beyond it, the
// photograph would take a band of the plate around the whole face, resampled at the carried shift.
// Next to a fully weighted edge the carry is unchanged.
void LimitCarryToItsEdge(const cv::Mat& unweighted, const cv::Mat& carryWeight, cv::Mat& detailWeight) {
    const int pixels = unweighted.rows * unweighted.cols;
    // The distance transform measures to the nearest zero pixel, so with none there is no edge to
    // take a weight from, and the weights stay as they are.
    if (pixels == 0 || cv::countNonZero(unweighted) == pixels) return;
    cv::Mat nearestDistance;
    cv::Mat labels;
    cv::distanceTransform(unweighted, nearestDistance, labels, cv::DIST_L2, cv::DIST_MASK_5, cv::DIST_LABEL_PIXEL);
    // Each weighted pixel has a label of its own, which every pixel nearest to it shares.
    std::vector<float> edgeWeight(static_cast<std::size_t>(pixels) + 1, 0.0f);
    // Collects the weight behind every label before anything is scaled, because the nearest
    // weighted pixel may lie in a later row. Slot 0 belongs to no pixel and stays 0.
    for (int y = 0; y < unweighted.rows; ++y) {
        const uchar* outside = unweighted.ptr<uchar>(y);
        const int* label = labels.ptr<int>(y);
        const float* w = detailWeight.ptr<float>(y);
        for (int x = 0; x < unweighted.cols; ++x) {
            const auto at = static_cast<std::size_t>(label[x]);
            if (outside[x] == 0 && label[x] > 0 && at < edgeWeight.size())
                edgeWeight[at] = std::clamp(w[x], 0.0f, 1.0f);
        }
    }
    for (int y = 0; y < unweighted.rows; ++y) {
        const int* label = labels.ptr<int>(y);
        const float* carry = carryWeight.ptr<float>(y);
        float* w = detailWeight.ptr<float>(y);
        for (int x = 0; x < unweighted.cols; ++x) {
            if (!(carry[x] > 0.0f)) continue;
            const auto at = static_cast<std::size_t>(std::max(label[x], 0));
            // A carry of 0.6 beside an edge weight of 0.1 drops to 0.06. A pixel without a usable
            // label gets 0.
            w[x] *= at < edgeWeight.size() ? edgeWeight[at] : 0.0f;
        }
    }
}

void LimitRow(const LimitInputs& in, cv::Mat& limit, int y) {
    const ReprojectionFrame& frame = *in.frame;
    const float* residual = in.residual.ptr<float>(y);
    const float* envelope = in.envelope.ptr<float>(y);
    const float* limitMap = in.limitMap.ptr<float>(y);
    // With a coverage source the automatic weight is not read, and its share of `v` below is then
    // 0.
    const float* automatic = in.automaticActive && !in.coverageSource && !in.automaticWeight.empty()
                                 ? in.automaticWeight.ptr<float>(y)
                                 : nullptr;
    const float* support = in.sourceOnlySupport.empty() ? nullptr : in.sourceOnlySupport.ptr<float>(y);
    const float* road = in.mouthRoad.empty() ? nullptr : in.mouthRoad.ptr<float>(y);
    float* out = limit.ptr<float>(y);
    const float qy = static_cast<float>(y);
    for (int x = 0; x < kGridSide; ++x) {
        const float qx = static_cast<float>(x);
        float v = 0.0f;
        // `own` is the share of `v` decided by visibility; the automatic weight supplies the rest.
        // With road 0.25, blend 1, automatic 0.8 and visibility 0.4, v is 0.6 + 0.1 = 0.7.
        const float own = in.automaticActive ? (road ? std::clamp(road[x], 0.0f, 1.0f) : 0.0f) : 1.0f;
        if (own < 1.0f) v = (1.0f - own) * (automatic ? in.blend * automatic[x] : 0.0f);
        if (own > 0.0f) {
            const float px = qx + residual[2 * x];
            const float py = qy + residual[2 * x + 1];
            // A residual that leads off the grid adds nothing to `v`, which leaves the limit
            // higher there.
            if (OnGrid(px, py)) v += own * VisibilityWeight(frame, qx, qy, px, py)[0];
        }
        // The limit is the part that `v` does not claim, so v = 0.7 leaves 0.3 before the
        // envelope, coverage and limit map reduce it further.
        float value = (1.0f - v) * envelope[x] * GeneratorCoverageTerm(frame, qx, qy) * limitMap[x];
        if (support) value *= 1.0f - support[x];
        out[x] = value;
    }
}

void WarpStartRow(const ReprojectionFrame& frame, const cv::Mat& pullMotion, cv::Mat& warpStart, int y) {
    const float* pull = pullMotion.ptr<float>(y);
    float* out = warpStart.ptr<float>(y);
    for (int x = 0; x < kGridSide; ++x) {
        // CarriedOffset is 0 where the envelope is 1, so the start there is the pull motion alone.
        const cv::Vec2f t = CarriedOffset(frame, static_cast<float>(x), static_cast<float>(y));
        out[2 * x] = pull[2 * x] + t[0];
        out[2 * x + 1] = pull[2 * x + 1] + t[1];
    }
}

Status BuildAlignedSourceOnlySupport(const UhdFeatureGeometry* geometry, const UhdFeaturePixelPolicy& policy,
                                     const cv::Mat& support, double ax, double ay, double scale, cv::Mat& aligned,
                                     const CancelCallback& cancel) {
    aligned.release();
    // A NaN component fails both comparisons and so counts as an offset.
    const bool unshifted = ax == 0.0 && ay == 0.0;
    // Success with an empty `aligned` means there is no shifted support to use; this is the normal
    // result without an offset.
    if (support.empty() || unshifted || geometry == nullptr) return Status::Success();
    const auto shifted = [ax, ay](std::span<const Point2d> points) {
        std::vector<Point2d> moved(points.begin(), points.end());
        for (Point2d& point : moved) {
            point.x += ax;
            point.y += ay;
        }
        return moved;
    };
    const std::vector<Point2d> source = shifted(geometry->source);
    const std::vector<Point2d> neutral = shifted(geometry->neutral);
    const std::vector<Point2d> edited = shifted(geometry->edited);
    // Only the three point sets are replaced; the other fields come from the caller's geometry,
    // which is not changed.
    UhdFeatureGeometry moved = *geometry;
    moved.source = source;
    moved.neutral = neutral;
    moved.edited = edited;
    const Status status = BuildUhdSourceOnlySupport(moved, policy, aligned, cancel, scale);
    // Cancellation is the one failure passed on to the caller.
    if (status.code == StatusCode::Cancelled) return status;
    // The shifted geometry may leave the grid; the pull pass then reads the unshifted support.
    if (!status.ok()) aligned.release();
    return Status::Success();
}

}  // namespace velmora::uhd_reprojection
