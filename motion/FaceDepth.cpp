/*
 * Turns sparse landmark depths into a dense 512 by 512 depth map with a confidence. BuildFaceDepth
 * checks the sizes and converts exceptions to statuses; Build triangulates the usable landmarks,
 * interpolates depth inside the triangles, extends it over the rest of the image and centres it on
 * the mesh mean. Confidence falls with the yaw balance and with the share of triangles folded
 * against the layout. Inputs that cannot carry a mesh give success without a depth map, so callers
 * have to look at the result as well as the status.
 */
#include "motion/FaceDepth.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "motion/CanonicalFaceTablesInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
constexpr size_t kPoints = 203;
constexpr double kLargestCoordinate = 4096.0;
constexpr int32_t kFewestUsableLandmarks = 12;

// Eases from 0 to 1 with flat ends: 0.25 gives 0.15625 and 0.5 gives 0.5. NaN passes through the
// clamp, which is why callers test for it first.
double Smoothstep(double u) {
    u = std::clamp(u, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

int Sign(double v) { return (v > 0.0) - (v < 0.0); }

// Twice the signed area of the triangle; (0,0), (4,0), (0,3) gives 12. The sign tells the winding.
double Cross(const Point2d& p0, const Point2d& p1, const Point2d& p2) {
    return (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
}

// Projects the spans from landmark 108 to 199 and from 199 to 144 onto the axis through 197 and
// 198, and compares them: 60 and 40 give 0.2, equal spans give 0. Degenerate geometry returns 1,
// which later brings the confidence down to 0.
double YawBalance(std::span<const Point2d> p) {
    const double ax = p[198].x - p[197].x;
    const double ay = p[198].y - p[197].y;
    const double length = std::hypot(ax, ay);
    if (length <= 1e-6) return 1.0;
    const double ux = ax / length;
    const double uy = ay / length;
    const double c0 = (p[199].x - p[108].x) * ux + (p[199].y - p[108].y) * uy;
    const double c1 = (p[144].x - p[199].x) * ux + (p[144].y - p[199].y) * uy;
    if (std::abs(c0 + c1) > 1e-6) return (c0 - c1) / (c0 + c1);
    return 1.0;
}

// Landmark index of an inserted point that equals `corner` exactly; -1 for the subdivision's own
// outer vertices.
int MatchCorner(const cv::Point2f& corner, const std::vector<cv::Point2f>& inserted,
                const std::vector<int>& landmarkOf) {
    for (size_t k = 0; k < inserted.size(); ++k) {
        // Exact comparison works because the subdivision hands back the float coordinates it was
        // given. Of several landmarks at one position, the first is taken.
        if (inserted[k].x == corner.x && inserted[k].y == corner.y) return landmarkOf[k];
    }
    return -1;
}

struct Triangle {
    int i0, i1, i2;
};

// `points` must not be empty and runs parallel to `landmarkOf`; the triangles returned hold
// landmark indices, not positions in `points`.
std::vector<Triangle> Triangulate(const std::vector<cv::Point2f>& points, const std::vector<int>& landmarkOf) {
    float minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (const cv::Point2f& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // Subdiv2D throws on a point outside its rectangle, so the bounds get spare room on each side.
    // For x from 10.5 to 20.2 the rectangle starts at 6 and is 19 wide, ending at 25.
    const cv::Rect rect(static_cast<int>(std::floor(minX)) - 4, static_cast<int>(std::floor(minY)) - 4,
                        static_cast<int>(std::ceil(maxX - minX)) + 9, static_cast<int>(std::ceil(maxY - minY)) + 9);
    cv::Subdiv2D subdiv(rect);
    for (const cv::Point2f& p : points) subdiv.insert(p);
    std::vector<cv::Vec6f> list;
    subdiv.getTriangleList(list);
    std::vector<Triangle> triangles;
    triangles.reserve(list.size());
    for (const cv::Vec6f& t : list) {
        const int i0 = MatchCorner({t[0], t[1]}, points, landmarkOf);
        const int i1 = MatchCorner({t[2], t[3]}, points, landmarkOf);
        const int i2 = MatchCorner({t[4], t[5]}, points, landmarkOf);
        // Triangles that touch the subdivision's own outer vertices have no landmark depth at that
        // corner and are dropped.
        if (i0 < 0 || i1 < 0 || i2 < 0) continue;
        triangles.push_back({i0, i1, i2});
    }
    return triangles;
}

Status Build(std::span<const Point2d> landmarks, std::span<const float> depths, std::span<const uint8_t> validity,
             std::span<const Point2d> layout, FaceDepth& out) {
    for (const Point2d& p : landmarks) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::abs(p.x) > kLargestCoordinate ||
            std::abs(p.y) > kLargestCoordinate) {
            return Status::Success();
        }
    }
    out.faceWidth = std::hypot(landmarks[144].x - landmarks[108].x, landmarks[144].y - landmarks[108].y);
    out.yawBalance = YawBalance(landmarks);

    std::vector<int> usable;
    for (size_t i = 0; i < kPoints; ++i) {
        // `usable` maps a position in the point list back to its landmark index, which the hull
        // step needs later.
        if (validity[i] != 0 && std::isfinite(depths[i])) usable.push_back(static_cast<int>(i));
    }
    out.landmarkCount = static_cast<int32_t>(usable.size());
    // Too small a face or too few depths is not an error; the measurements made so far are kept
    // and no depth is set.
    if (!(out.faceWidth > 1.0) || out.landmarkCount < kFewestUsableLandmarks) return Status::Success();

    std::vector<cv::Point2f> points;
    points.reserve(usable.size());
    for (const int i : usable) {
        points.emplace_back(static_cast<float>(landmarks[static_cast<size_t>(i)].x),
                            static_cast<float>(landmarks[static_cast<size_t>(i)].y));
    }
    const std::vector<Triangle> triangles = Triangulate(points, usable);

    cv::Mat raw(kSide, kSide, CV_32FC1, cv::Scalar(0));
    cv::Mat coverage(kSide, kSide, CV_32FC1, cv::Scalar(0));
    double totalArea = 0.0;
    double foldedArea = 0.0;
    const bool withLayout = !layout.empty();
    for (const Triangle& t : triangles) {
        const Point2d& p0 = landmarks[static_cast<size_t>(t.i0)];
        const Point2d& p1 = landmarks[static_cast<size_t>(t.i1)];
        const Point2d& p2 = landmarks[static_cast<size_t>(t.i2)];
        const double m = Cross(p0, p1, p2);
        // m is the divisor of the weights below, so triangles with practically no area are skipped
        // and not counted.
        if (std::abs(m) < 1e-9) continue;
        ++out.triangleCount;
        totalArea += std::abs(m);
        if (withLayout) {
            const double ml = Cross(layout[static_cast<size_t>(t.i0)], layout[static_cast<size_t>(t.i1)],
                                    layout[static_cast<size_t>(t.i2)]);
            // A triangle wound the other way than in the layout has folded over. One without area
            // in the layout has sign 0 and counts as folded too.
            if (Sign(ml) != Sign(m)) foldedArea += std::abs(m);
        }
        const double d0 = depths[static_cast<size_t>(t.i0)];
        const double d1 = depths[static_cast<size_t>(t.i1)];
        const double d2 = depths[static_cast<size_t>(t.i2)];
        // The bounding box is clamped to the image. For a triangle wholly outside, border pixels
        // remain in the box and fail the weight test.
        const int x0 = std::clamp(static_cast<int>(std::floor(std::min({p0.x, p1.x, p2.x}))), 0, kSide - 1);
        const int x1 = std::clamp(static_cast<int>(std::ceil(std::max({p0.x, p1.x, p2.x}))), 0, kSide - 1);
        const int y0 = std::clamp(static_cast<int>(std::floor(std::min({p0.y, p1.y, p2.y}))), 0, kSide - 1);
        const int y1 = std::clamp(static_cast<int>(std::ceil(std::max({p0.y, p1.y, p2.y}))), 0, kSide - 1);
        for (int y = y0; y <= y1; ++y) {
            float* rawRow = raw.ptr<float>(y);
            float* coverageRow = coverage.ptr<float>(y);
            for (int x = x0; x <= x1; ++x) {
                // Barycentric weights, each an area ratio against the signed m, so either winding
                // works. The small negative tolerance keeps pixels on a shared edge from being
                // lost to rounding; where triangles overlap, the later one overwrites.
                const double l2 = ((y - p0.y) * (p1.x - p0.x) - (x - p0.x) * (p1.y - p0.y)) / m;
                const double l1 = ((x - p0.x) * (p2.y - p0.y) - (y - p0.y) * (p2.x - p0.x)) / m;
                const double l0 = 1.0 - l1 - l2;
                if (l0 >= -1e-9 && l1 >= -1e-9 && l2 >= -1e-9) {
                    rawRow[x] = static_cast<float>(l0 * d0 + l1 * d1 + l2 * d2);
                    coverageRow[x] = 1.0f;
                }
            }
        }
    }
    if (out.triangleCount == 0) return Status::Success();
    out.foldRatio = totalArea > 0.0 ? foldedArea / totalArea : 0.0;

    std::vector<int> hull;
    // Asks for indices instead of points, since depths are looked up by landmark through `usable`.
    cv::convexHull(points, hull, false, false);
    double rimSum = 0.0;
    for (const int k : hull) rimSum += depths[static_cast<size_t>(usable[static_cast<size_t>(k)])];
    const double rimDepth = rimSum / static_cast<double>(std::max<size_t>(hull.size(), 1));

    // Outside the mesh every pixel takes the depth of its nearest covered pixel, softened, and
    // blends towards the rim depth over a quarter of the face width.
    cv::Mat outside = coverage < 0.5f;  // 255 outside the mesh, 0 on it
    cv::Mat distance;
    cv::Mat labels;
    // Distances run to the nearest zero pixel, which is why the mesh is 0 in `outside`. Pixel
    // labels give each mesh pixel its own number, and every outside pixel carries the number of
    // its nearest one.
    cv::distanceTransform(outside, distance, labels, cv::DIST_L2, cv::DIST_MASK_5, cv::DIST_LABEL_PIXEL);
    // Labels start at 1, so the table needs one slot more than there are pixels.
    std::vector<float> byLabel(static_cast<size_t>(kSide) * kSide + 1, 0.0f);
    for (int y = 0; y < kSide; ++y) {
        const uchar* outsideRow = outside.ptr<uchar>(y);
        const int* labelRow = labels.ptr<int>(y);
        const float* rawRow = raw.ptr<float>(y);
        for (int x = 0; x < kSide; ++x) {
            const int label = labelRow[x];
            // Mesh pixels alone write to the table; the next loop reads it back for every pixel,
            // which spreads the depth outwards without a search.
            if (outsideRow[x] == 0 && label >= 0 && static_cast<size_t>(label) < byLabel.size()) {
                byLabel[static_cast<size_t>(label)] = rawRow[x];
            }
        }
    }
    cv::Mat extended(kSide, kSide, CV_32FC1);
    for (int y = 0; y < kSide; ++y) {
        const int* labelRow = labels.ptr<int>(y);
        float* extendedRow = extended.ptr<float>(y);
        for (int x = 0; x < kSide; ++x) {
            const int label = labelRow[x];
            extendedRow[x] = label >= 0 && static_cast<size_t>(label) < byLabel.size()
                                 ? byLabel[static_cast<size_t>(label)]
                                 : static_cast<float>(rimDepth);
        }
    }
    // Three percent of the face width, at least one pixel: a width of 200 gives 6. The empty
    // kernel size makes OpenCV derive it from sigma.
    const double sigma = std::max(0.03 * out.faceWidth, 1.0);
    cv::Mat blurred;
    cv::GaussianBlur(extended, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);

    cv::Mat depth(kSide, kSide, CV_32FC1);
    double meshSum = 0.0;
    double meshCount = 0.0;
    // Greater than zero because the face width was checked to exceed 1. For a width of 200 the
    // fade spans 50 pixels, and a pixel 25 away is an even mix of both depths.
    const double fade = 0.25 * out.faceWidth;
    for (int y = 0; y < kSide; ++y) {
        const float* coverageRow = coverage.ptr<float>(y);
        const float* rawRow = raw.ptr<float>(y);
        const float* distanceRow = distance.ptr<float>(y);
        const float* blurredRow = blurred.ptr<float>(y);
        float* depthRow = depth.ptr<float>(y);
        for (int x = 0; x < kSide; ++x) {
            // Mesh pixels keep their interpolated depth unblurred, and they alone enter the mean.
            if (coverageRow[x] > 0.5f) {
                depthRow[x] = rawRow[x];
                meshSum += rawRow[x];
                meshCount += 1.0;
                continue;
            }
            const double u = distanceRow[x] / fade;
            const double t = std::isnan(u) ? 0.0 : Smoothstep(u);
            depthRow[x] = static_cast<float>(t * rimDepth + (1.0 - t) * blurredRow[x]);
        }
    }
    // Shifts the whole map so that the mesh averages zero. The divisor of at least 1 covers a mesh
    // that touches no pixel of the image.
    depth -= cv::Scalar(meshSum / std::max(meshCount, 1.0));
    if (!cv::checkRange(depth)) return Status(StatusCode::Internal, "Face depth is not finite.");

    const double yaw = std::abs(out.yawBalance);
    // Full confidence up to a balance of 0.55, none from 0.8 on; 0.675 gives one half.
    const double yawFactor = std::isnan(yaw) ? 1.0 : 1.0 - Smoothstep((yaw - 0.55) * 4.0);
    double foldFactor = 1.0;
    // Folding costs nothing up to 5 percent of the mesh area and everything from 20 percent.
    // Without a layout the factor stays at 1.
    if (withLayout && !std::isnan(out.foldRatio)) foldFactor = 1.0 - Smoothstep((out.foldRatio - 0.05) / 0.15);
    out.depth = depth;
    out.confidence = yawFactor * foldFactor;
    return Status::Success();
}

}  // namespace

Status BuildFaceDepth(std::span<const Point2d> landmarks, std::span<const float> depths,
                      std::span<const uint8_t> validity, std::span<const Point2d> layout, FaceDepth& out) {
    // Reset before the size check, so a refused call does not leave the previous face's result
    // behind.
    out = FaceDepth{};
    if (landmarks.size() != kPoints || depths.size() != kPoints || validity.size() != kPoints ||
        (!layout.empty() && layout.size() != kPoints)) {
        return Status(StatusCode::InvalidArgument, "Invalid face depth inputs.");
    }
    try {
        // Built aside and moved on success, so an error in the middle of Build leaves `out` at its
        // defaults.
        FaceDepth built;
        Status status = Build(landmarks, depths, validity, layout, built);
        if (status.ok()) out = std::move(built);
        return status;
    } catch (const cv::Exception& e) {
        return Status(StatusCode::Internal, e.what());
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::Internal, "Face depth allocation failed.");
    }
}

Status BuildCanonicalFaceDepth(std::span<const Point2d> landmarks, FaceDepth& out) {
    // The canonical tables go through the same size checks as a caller's own arrays, and their
    // layout enables the fold test.
    return BuildFaceDepth(landmarks, CanonicalFaceDepths(), CanonicalFaceDepthValidity(), CanonicalFaceLayout(), out);
}

}  // namespace velmora
