/*
 * Checks the built-in face tables and the depth map that BuildFaceDepth and
 * BuildCanonicalFaceDepth make from landmarks in a 512 x 512 crop. Most tests place the canonical
 * layout in the crop, disturb one thing and look at the map and its measures. Three outcomes are
 * kept apart: an error for tables of the wrong length, success with an empty map for unusable
 * landmarks, and a map whose confidence falls with folds or a turned head.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "motion/CanonicalFaceTablesInternal.h"
#include "motion/FaceDepth.h"

namespace velmora {
namespace {

// Crop pixels per layout unit. The layout's face width is 1, so the face in the crop is 250 pixels
// wide.
constexpr double kScale = 250.0;
const Point2d kOffset{255.25, 136.75};  // puts landmark 201 on pixel (256, 200)

std::vector<Point2d> CanonicalFaceInCrop(bool mirrored = false) {
    std::vector<Point2d> points;
    for (const Point2d& p : CanonicalFaceLayout()) {
        Point2d q{kOffset.x + kScale * p.x, kOffset.y + kScale * p.y};
        // Reflects columns 0 to 511 onto each other, which reverses the winding of the triangles
        // while the landmark numbers and depths stay put.
        if (mirrored) q.x = 511.0 - q.x;
        points.push_back(q);
    }
    return points;
}

// An owned copy, so that a test can alter or shorten the table without touching the shared one.
std::vector<float> Depths() {
    const std::span<const float> d = CanonicalFaceDepths();
    return {d.begin(), d.end()};
}

std::vector<uint8_t> Validity() {
    const std::span<const uint8_t> v = CanonicalFaceDepthValidity();
    return {v.begin(), v.end()};
}

std::vector<Point2d> Layout() {
    const std::span<const Point2d> l = CanonicalFaceLayout();
    return {l.begin(), l.end()};
}

// An unusable result has both an empty map and zero confidence; measures such as the face width
// may still be filled in.
void ExpectNoDepth(const FaceDepth& d) {
    EXPECT_TRUE(d.depth.empty());
    EXPECT_EQ(d.confidence, 0.0);
}

TEST(CanonicalFaceTables, HoldTheFrontalFace) {
    const std::span<const float> depth = CanonicalFaceDepths();
    const std::span<const uint8_t> valid = CanonicalFaceDepthValidity();
    const std::span<const Point2d> layout = CanonicalFaceLayout();
    ASSERT_EQ(depth.size(), 203u);
    ASSERT_EQ(valid.size(), 203u);
    ASSERT_EQ(layout.size(), 203u);
    struct Row {
        size_t index;
        float depth;
        uint8_t valid;
        double x, y;
    } rows[] = {
        {0, -0.1002f, 1, -0.335, -0.004},   {24, -0.0555f, 1, 0.135, -0.002},   {48, -0.0149f, 1, -0.165, 0.514},
        {84, -0.0141f, 1, -0.157, 0.515},   {108, -0.3582f, 0, -0.492, -0.004}, {144, -0.2980f, 1, 0.508, -0.008},
        {197, -0.0541f, 1, -0.235, -0.002}, {198, -0.0548f, 1, 0.231, -0.001},  {199, 0.0714f, 1, 0.000, 0.002},
        {201, 0.2036f, 1, 0.003, 0.253},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        // Exact comparison works because the table and the row hold the same float literal.
        EXPECT_EQ(depth[r.index], r.depth);
        EXPECT_EQ(valid[r.index], r.valid);
        EXPECT_EQ(layout[r.index].x, r.x);
        EXPECT_EQ(layout[r.index].y, r.y);
    }
    for (size_t i = 0; i < 203; ++i) {
        // The two ranges hold 5 and 19 landmarks, which leaves 203 - 24 = 179 usable ones, the
        // landmark count expected further down.
        const bool invalid = (i >= 108 && i <= 112) || (i >= 115 && i <= 133);
        EXPECT_EQ(valid[i], invalid ? 0 : 1) << i;
        EXPECT_TRUE(std::isfinite(depth[i])) << i;
    }
    EXPECT_EQ(std::max_element(depth.begin(), depth.end()) - depth.begin(), 201);
    EXPECT_NEAR(*std::min_element(depth.begin(), depth.end()), -0.374, 0.001);
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (size_t i = 0; i < 203; ++i) {
        minX = std::min(minX, layout[i].x);
        maxX = std::max(maxX, layout[i].x);
        minY = std::min(minY, layout[i].y);
        maxY = std::max(maxY, layout[i].y);
        for (size_t j = 0; j < i; ++j) {
            // Two landmarks at one place would give the triangulation a single vertex with two
            // depths.
            EXPECT_FALSE(layout[i].x == layout[j].x && layout[i].y == layout[j].y) << i << " " << j;
        }
    }
    EXPECT_EQ(minX, -0.492);
    EXPECT_EQ(maxX, 0.508);
    EXPECT_EQ(minY, -0.197);
    EXPECT_EQ(maxY, 0.850);
    // The side landmarks differ by 1.000 in x and 0.004 in y, so the distance is about 1.000008.
    // Layout coordinates are thus in units of the face width.
    EXPECT_NEAR(std::hypot(layout[144].x - layout[108].x, layout[144].y - layout[108].y), 1.0, 1e-3);
}

TEST(FaceDepth, RefusesWrongTableSizes) {
    const std::vector<Point2d> face = CanonicalFaceInCrop();
    const std::vector<float> depths = Depths();
    const std::vector<uint8_t> validity = Validity();
    const std::vector<Point2d> layout = Layout();
    const std::span<const Point2d> shortFace(face.data(), 202);
    const std::span<const float> shortDepths(depths.data(), 202);
    const std::span<const uint8_t> shortValidity(validity.data(), 202);
    const std::span<const Point2d> shortLayout(layout.data(), 202);
    // In each case a single span is one element short and the other three are right, so no length
    // check can stand in for another.
    struct Case {
        const char* name;
        std::span<const Point2d> landmarks;
        std::span<const float> depths;
        std::span<const uint8_t> validity;
        std::span<const Point2d> layout;
    } cases[] = {
        {"landmarks", shortFace, depths, validity, layout},
        {"depths", face, shortDepths, validity, layout},
        {"validity", face, depths, shortValidity, layout},
        {"layout", face, depths, validity, shortLayout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceDepth out;
        // The result starts with leftovers from an imagined earlier call, which a refused call
        // must clear.
        out.confidence = 0.5;
        out.depth = cv::Mat::ones(4, 4, CV_32FC1);
        const Status status = BuildFaceDepth(c.landmarks, c.depths, c.validity, c.layout, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid face depth inputs.");
        ExpectNoDepth(out);
    }
}

TEST(FaceDepth, FrontalCanonicalFace) {
    const std::vector<Point2d> face = CanonicalFaceInCrop();
    FaceDepth out;
    ASSERT_TRUE(BuildCanonicalFaceDepth(face, out).ok());
    ASSERT_FALSE(out.depth.empty());
    EXPECT_EQ(out.depth.type(), CV_32FC1);
    EXPECT_EQ(out.depth.size(), cv::Size(512, 512));
    EXPECT_LT(std::abs(out.yawBalance), 0.05);
    EXPECT_EQ(out.foldRatio, 0.0);
    EXPECT_EQ(out.confidence, 1.0);
    EXPECT_EQ(out.landmarkCount, 179);
    EXPECT_GT(out.triangleCount, 150);
    EXPECT_NEAR(out.faceWidth, 250.0, 0.01);

    // The largest value lies at the nose tip.
    cv::Point maxAt;
    cv::minMaxLoc(out.depth, nullptr, nullptr, nullptr, &maxAt);
    EXPECT_LE(std::hypot(maxAt.x - face[201].x, maxAt.y - face[201].y), 1.5);

    // Zero mean over the mesh: the mesh is the convex hull of the valid landmarks.
    std::vector<cv::Point2f> valid;
    for (size_t i = 0; i < face.size(); ++i) {
        if (CanonicalFaceDepthValidity()[i])
            valid.emplace_back(static_cast<float>(face[i].x), static_cast<float>(face[i].y));
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(valid, hull);
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Points on the hull's border give 0 and count as inside.
            if (cv::pointPolygonTest(hull, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), false) >= 0) {
                sum += out.depth.at<float>(y, x);
                ++count;
            }
        }
    }
    // Guards the mean against a degenerate hull, for which a sum over few or no pixels would say
    // nothing.
    ASSERT_GT(count, 10000);
    EXPECT_NEAR(sum / count, 0.0, 2e-3);

    // Far from the mesh every pixel holds the rim depth (the mean over the hull landmarks) minus the
    // mesh mean; at landmark 201 the map holds its canonical depth minus the same mean.
    std::vector<int> hullIndices;
    // With returnPoints false the function yields indices into valid instead of coordinates.
    cv::convexHull(valid, hullIndices, false, false);
    std::vector<float> validDepths;
    for (size_t i = 0; i < face.size(); ++i) {
        // Skips the same landmarks as valid does, so that index k means the same landmark in both
        // lists.
        if (CanonicalFaceDepthValidity()[i]) validDepths.push_back(CanonicalFaceDepths()[i]);
    }
    double rim = 0.0;
    for (const int k : hullIndices) rim += validDepths[static_cast<size_t>(k)];
    rim /= static_cast<double>(hullIndices.size());
    // Row 200, column 256 is the pixel on which landmark 201 falls exactly, so no interpolation
    // error enters.
    const double atTip = out.depth.at<float>(200, 256);
    // The map stores depth minus mesh mean, so canonical depth minus stored value recovers the
    // mean. It is then subtracted from the rim depth to predict the far pixels.
    const double meshMean = CanonicalFaceDepths()[201] - atTip;
    for (const cv::Point far :
         {cv::Point(0, 0), cv::Point(511, 0), cv::Point(0, 511), cv::Point(511, 511), cv::Point(256, 500)}) {
        EXPECT_NEAR(out.depth.at<float>(far), rim - meshMean, 1e-5) << far;
    }
}

TEST(FaceDepth, LayoutDisablesOrEnablesTheFoldTest) {
    const std::vector<Point2d> mirrored = CanonicalFaceInCrop(true);
    FaceDepth folded;
    ASSERT_TRUE(BuildCanonicalFaceDepth(mirrored, folded).ok());
    ASSERT_FALSE(folded.depth.empty());
    // Every triangle is turned over relative to the layout, hence a ratio of exactly 1, and the
    // confidence drops to 0 although a map is still made.
    EXPECT_EQ(folded.foldRatio, 1.0);
    EXPECT_EQ(folded.confidence, 0.0);

    FaceDepth noLayout;
    // An empty layout is accepted and turns the fold test off, whereas a layout of 202 points is
    // an error.
    ASSERT_TRUE(BuildFaceDepth(mirrored, CanonicalFaceDepths(), CanonicalFaceDepthValidity(), {}, noLayout).ok());
    ASSERT_FALSE(noLayout.depth.empty());
    EXPECT_EQ(noLayout.foldRatio, 0.0);
    EXPECT_EQ(noLayout.confidence, 1.0);
    // The largest pixel difference is zero: folds affect the confidence and leave the map as it
    // is.
    EXPECT_EQ(cv::norm(noLayout.depth, folded.depth, cv::NORM_INF), 0.0);
}

TEST(FaceDepth, SucceedsWithoutDepthForUnusableLandmarks) {
    std::vector<Point2d> face = CanonicalFaceInCrop();
    {
        std::vector<Point2d> far = face;
        // One landmark far outside the crop is enough to give up the whole face, and it happens
        // before the face width is measured, which stays 0.
        far[10].x = 4096.5;
        FaceDepth out;
        ASSERT_TRUE(BuildCanonicalFaceDepth(far, out).ok());
        ExpectNoDepth(out);
        EXPECT_EQ(out.faceWidth, 0.0);
        far[10].x = std::nan("");
        ASSERT_TRUE(BuildCanonicalFaceDepth(far, out).ok());
        ExpectNoDepth(out);
    }
    {
        std::vector<Point2d> narrow = face;
        // A face one pixel wide is too narrow for a map, but the width and the landmark count are
        // known by then and are reported.
        narrow[144] = {narrow[108].x + 1.0, narrow[108].y};
        FaceDepth out;
        ASSERT_TRUE(BuildCanonicalFaceDepth(narrow, out).ok());
        ExpectNoDepth(out);
        EXPECT_NEAR(out.faceWidth, 1.0, 1e-12);
        EXPECT_EQ(out.landmarkCount, 179);
    }
    // Eleven usable landmarks give no map; twelve give one. A non-finite depth makes a landmark unusable.
    const size_t spread[] = {0, 24, 48, 66, 144, 145, 164, 175, 185, 196, 201, 140};
    for (const size_t usable : {11u, 12u}) {
        SCOPED_TRACE(usable);
        std::vector<uint8_t> validity(203, 0);
        for (size_t k = 0; k < 12; ++k) validity[spread[k]] = 1;
        std::vector<float> depths = Depths();
        // The validity flag of landmark 140 stays 1, so the drop from twelve to eleven comes from
        // the depth alone.
        if (usable == 11) depths[spread[11]] = std::nanf("");
        FaceDepth out;
        ASSERT_TRUE(BuildFaceDepth(face, depths, validity, Layout(), out).ok());
        EXPECT_EQ(out.landmarkCount, static_cast<int32_t>(usable));
        if (usable == 11) {
            ExpectNoDepth(out);
            EXPECT_EQ(out.triangleCount, 0);
        } else {
            EXPECT_FALSE(out.depth.empty());
            EXPECT_GT(out.triangleCount, 0);
            EXPECT_GT(out.confidence, 0.0);
        }
    }
}

TEST(FaceDepth, CoincidentEyeCentresGiveNoConfidence) {
    std::vector<Point2d> face = CanonicalFaceInCrop();
    // With the two eye centres in one place there is no direction between them to measure the turn
    // along. The balance takes its worst value, 1, and the confidence goes to 0, while the map is
    // unaffected.
    face[198] = face[197];
    FaceDepth out;
    ASSERT_TRUE(BuildCanonicalFaceDepth(face, out).ok());
    EXPECT_FALSE(out.depth.empty());
    EXPECT_EQ(out.yawBalance, 1.0);
    EXPECT_EQ(out.confidence, 0.0);
}

TEST(FaceDepth, TurnedHeadLowersConfidence) {
    // Slide the midline point towards one side of the face: the yaw balance grows and the confidence
    // falls from 1 (balance 0.55 or less) to 0 (0.8 and more).
    struct Case {
        double balance;
        // The confidence falls linearly between the two balances: 0.675 gives (0.8 - 0.675) / (0.8
        // - 0.55) = 0.5.
        double confidence;
    } cases[] = {{0.5, 1.0}, {0.675, 0.5}, {0.85, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.balance);
        std::vector<Point2d> face = CanonicalFaceInCrop();
        // With the axis along x, c0 − c1 = 2·x199 − x108 − x144 and c0 + c1 = x144 − x108.
        face[197].y = face[198].y;
        // Solves (c0 - c1) / (c0 + c1) = balance for x199. With x108 = 132.25, x144 = 382.25 and
        // balance 0.5 the point goes to 319.75, at distances 187.5 and 62.5, and 125 / 250 is 0.5
        // again.
        face[199].x = (c.balance * (face[144].x - face[108].x) + face[108].x + face[144].x) / 2.0;
        // Landmark 199 carries no depth here, so the moved point leaves the mesh and its folds alone.
        std::vector<uint8_t> validity = Validity();
        validity[199] = 0;
        FaceDepth out;
        ASSERT_TRUE(BuildFaceDepth(face, Depths(), validity, Layout(), out).ok());
        EXPECT_EQ(out.foldRatio, 0.0);
        EXPECT_NEAR(out.yawBalance, c.balance, 1e-9);
        EXPECT_NEAR(out.confidence, c.confidence, 1e-9);
    }
}

}  // namespace
}  // namespace velmora
