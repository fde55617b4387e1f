/*
 * Builds artificial faces out of ellipses and checks what the feature region code makes of them:
 * the shape reliability of both eyes and the mouth, the dilated mask and weight of each region,
 * and the envelope and detail limit maps built from those. Nearly every test starts from Face(),
 * changes a few landmarks and hands source, neutral and edited faces, in that order, to
 * Geometry(). Feature 0 is the eye in points 0 to 23, feature 1 the eye in 24 to 47, and feature 2
 * the mouth in 48 to 107. RegionGeometry answers from a process-wide cache, so tests that compare
 * mask addresses or need a fresh build clear it first.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <latch>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::Feature;
using feature_geometry::ReadFeature;
using feature_geometry::Region;
using feature_geometry::RegionGeometry;
using source_only_test::Geometry;
using source_only_test::Translate;

constexpr double kPi = std::numbers::pi;

// Points on an ellipse around (cx, cy) with semi-axes (a, b) rotated by `angle`; point 0 and point
// count / 2 are the two ends of the major axis, which the layout uses as the feature's corners.
void PlaceEllipse(std::vector<Point2d>& points, int first, int count, double cx, double cy, double a, double b,
                  double angle = 0.0) {
    // With angle 0 the walk starts at the left end (cx - a, cy), goes through larger y, which is
    // down in the image, and reaches the right end at count / 2. For the first eye that gives
    // point 0 at (170, 200), point 6 at (190, 206) and point 12 at (210, 200). With an odd count
    // no point falls exactly on the right end.
    const double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < count; ++i) {
        const double t = 2.0 * kPi * i / count;
        const double ex = -a * std::cos(t);
        const double ey = b * std::sin(t);
        // The caller must have sized the vector already; points are overwritten in place and
        // nothing is appended.
        points[static_cast<size_t>(first + i)] = {cx + c * ex - s * ey, cy + s * ex + c * ey};
    }
}

// A plausible face: eyes 40 wide and 12 open, a mouth 120 wide with a 40 x 16 inner opening and a
// large face contour.
std::vector<Point2d> Face() {
    // Landmarks that no ellipse below covers stay at the centre of the 512 x 512 grid, so they are
    // finite and in range and cannot make a test fail by themselves.
    std::vector<Point2d> points(kLandmarkCount, Point2d{256.0, 256.0});
    PlaceEllipse(points, 0, 24, 190.0, 200.0, 20.0, 6.0);
    PlaceEllipse(points, 24, 24, 322.0, 200.0, 20.0, 6.0);
    // Points 48 to 83 are the outer lip and 84 to 107 the inner lip. They share a centre, so the
    // inner contour lies 20 inside the outer one at the corners and 12 inside at the top and
    // bottom.
    PlaceEllipse(points, 48, 36, 256.0, 340.0, 60.0, 20.0);
    PlaceEllipse(points, 84, 24, 256.0, 340.0, 40.0, 8.0);
    // The contour spans x 76 to 436 and y 80 to 480, which leaves room on all sides for tests that
    // shift the whole face by a few pixels.
    PlaceEllipse(points, 108, 37, 256.0, 280.0, 180.0, 200.0);
    // Points 197 and 198 are the pupils, each placed at the exact centre of its eye so that it
    // scores fully.
    points[197] = {190.0, 200.0};
    points[198] = {322.0, 200.0};
    return points;
}

// Smallest box around the set pixels. Both end pixels count, so a dilation by r that is not cut
// off at the border moves x and y by -r and grows width and height by 2r.
cv::Rect NonZeroBox(const cv::Mat& mask) {
    std::vector<cv::Point> pixels;
    cv::findNonZero(mask, pixels);
    return cv::boundingRect(pixels);
}

TEST(UhdShapeGateName, NamesEveryGateAndFallsBackToNone) {
    // 5 and -1 name no gate; they check that a value outside the known range still yields a
    // readable string.
    const std::pair<int, const char*> cases[] = {
        {0, "none"}, {1, "width"}, {2, "aspect"}, {3, "inner-lip"}, {4, "compatibility"}, {5, "none"}, {-1, "none"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(UhdShapeGateName(static_cast<UhdShapeGate>(value)), name) << value;
    }
}

TEST(MeasureUhdSourceRegionReliability, RejectsWrongPointCounts) {
    // Zero points, and two counts that differ by two, so the count has to match exactly: neither a
    // shorter nor a longer list is accepted.
    for (const size_t count : {size_t{0}, size_t{202}, size_t{204}}) {
        std::vector<Point2d> points(count, Point2d{256.0, 256.0});
        // The outputs start with values a failed call must not leave behind. Were they zero and
        // None already, the checks below could not tell a reset from an untouched array.
        std::array<float, 3> reliability{0.5f, 0.5f, 0.5f};
        std::array<UhdShapeGate, 3> gates{UhdShapeGate::Aspect, UhdShapeGate::Aspect, UhdShapeGate::Aspect};
        const Status status = MeasureUhdSourceRegionReliability(points, reliability, &gates);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << count;
        EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(reliability[k], 0.0f);
            EXPECT_EQ(gates[k], UhdShapeGate::None);
        }
        // ReadFeature has no status to return, so a wrong count shows up as an unmeasured feature
        // with empty contours.
        EXPECT_FALSE(ReadFeature(points, 0).measured);
        EXPECT_TRUE(ReadFeature(points, 2).outline.empty());
    }
}

TEST(MeasureUhdSourceRegionReliability, PlausibleFaceIsFullyReliable) {
    const std::vector<Point2d> face = Face();
    std::array<float, 3> reliability{};
    std::array<UhdShapeGate, 3> gates{};
    ASSERT_TRUE(MeasureUhdSourceRegionReliability(face, reliability, &gates).ok());
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(reliability[k], 1.0f) << k;
        EXPECT_EQ(gates[k], UhdShapeGate::None) << k;
    }
    // Without gates the call still measures.
    reliability = {};
    ASSERT_TRUE(MeasureUhdSourceRegionReliability(face, reliability).ok());
    EXPECT_FLOAT_EQ(reliability[2], 1.0f);
}

// One change to the plausible face and what the changed feature must then report. Being measured
// and being reliable are separate: an eye opened 1.38 times its width can be measured yet has
// reliability 0.
struct ShapeCase {
    const char* name;
    int feature;
    // A plain function pointer, which works because none of the lambdas below captures anything.
    void (*shape)(std::vector<Point2d>&);
    bool measured;
    float reliability;
    // The gate that lowered the reliability. In the cases below a feature that cannot be measured
    // at all reports Width, whatever made it unmeasurable.
    UhdShapeGate gate;
};

TEST(MeasureUhdSourceRegionReliability, ShapeTestsOfOneFeature) {
    // The aspect cases pin a falling ramp: opening 40 on width 40 gives 1, 48 on 40 (1.2) gives
    // 0.5, and 55.2 on 40 (1.38) gives 0. The diagonal eye shows that the corner distance is
    // limited as well as the box: turned by 45 degrees, its box is only about 163 wide although
    // the corners are 231 apart.
    const ShapeCase cases[] = {
        {"eye 4 wide", 0, [](std::vector<Point2d>& p) { PlaceEllipse(p, 0, 24, 190.0, 200.0, 2.0, 1.0); }, true, 0.5f,
         UhdShapeGate::Width},
        {"eye opening equal to width", 0,
         [](std::vector<Point2d>& p) { PlaceEllipse(p, 0, 24, 190.0, 200.0, 20.0, 20.0); }, true, 1.0f,
         UhdShapeGate::None},
        {"eye opening 1.2 x width", 1,
         [](std::vector<Point2d>& p) { PlaceEllipse(p, 24, 24, 322.0, 200.0, 20.0, 24.0); }, true, 0.5f,
         UhdShapeGate::Aspect},
        {"eye opening 1.38 x width", 1,
         [](std::vector<Point2d>& p) { PlaceEllipse(p, 24, 24, 322.0, 200.0, 20.0, 27.6); }, true, 0.0f,
         UhdShapeGate::Aspect},
        {"eye point at x 511.5", 0, [](std::vector<Point2d>& p) { p[5].x = 511.5; }, false, 0.0f, UhdShapeGate::Width},
        {"eye point not a number", 1,
         [](std::vector<Point2d>& p) { p[30].y = std::numeric_limits<double>::quiet_NaN(); }, false, 0.0f,
         UhdShapeGate::Width},
        {"inner lip point not a number", 2,
         [](std::vector<Point2d>& p) { p[100].x = std::numeric_limits<double>::quiet_NaN(); }, false, 0.0f,
         UhdShapeGate::Width},
        {"diagonal eye with corners 231 apart", 0,
         [](std::vector<Point2d>& p) { PlaceEllipse(p, 0, 24, 200.0, 200.0, 115.5, 4.0, kPi / 4); }, false, 0.0f,
         UhdShapeGate::Width},
        {"mouth box 250 wide", 2,
         [](std::vector<Point2d>& p) {
             // The right mouth corner is at x 316, and the box counts both end pixels: 316 - 67 +
             // 1 = 250, the widest that still passes. One pixel further left, in the next case,
             // gives 251. The corners themselves stay 120 apart, so the box limit alone decides.
             p[52] = {67.0, 330.0};
         },
         true, 1.0f, UhdShapeGate::None},
        {"mouth box 251 wide", 2,
         [](std::vector<Point2d>& p) {
             p[52] = {66.0, 330.0};
         },
         false, 0.0f, UhdShapeGate::Width},
        {"inner lip 3 outside the outer lip", 2,
         [](std::vector<Point2d>& p) {
             // Point 90 is the lowest inner lip point, normally at y 348. The outer lip ends at y
             // 360, so 363 puts it 3 outside, which halves the reliability without making the
             // mouth unmeasurable.
             p[90] = {256.0, 363.0};
         },
         true, 0.5f, UhdShapeGate::InnerLip},
    };
    for (const ShapeCase& c : cases) {
        // Each case gets its own untouched face, so changes do not add up from one case to the
        // next.
        std::vector<Point2d> face = Face();
        c.shape(face);
        std::array<float, 3> reliability{};
        std::array<UhdShapeGate, 3> gates{};
        ASSERT_TRUE(MeasureUhdSourceRegionReliability(face, reliability, &gates).ok()) << c.name;
        const Feature feature = ReadFeature(face, c.feature);
        EXPECT_EQ(feature.measured, c.measured) << c.name;
        EXPECT_NEAR(reliability[c.feature], c.reliability, 1e-5) << c.name;
        EXPECT_EQ(gates[c.feature], c.gate) << c.name;
        // Usable needs both conditions. A measured feature with reliability 0 is not usable.
        EXPECT_EQ(feature.usable, c.measured && c.reliability > 0.0f) << c.name;
        // The other features are not affected.
        for (int k = 0; k < 3; ++k) {
            if (k != c.feature) {
                EXPECT_FLOAT_EQ(reliability[k], 1.0f) << c.name << " feature " << k;
            }
        }
    }
}

TEST(ReadFeature, MeasuresCornersOpeningAndPupil) {
    std::vector<Point2d> face = Face();
    const Feature eye = ReadFeature(face, 1);
    ASSERT_TRUE(eye.measured);
    EXPECT_EQ(eye.outline.size(), 24u);
    // For an eye the inner contour has as many points as the outline, while the mouth has a
    // separate inner lip of 24 points next to its outline of 36.
    EXPECT_EQ(eye.inner.size(), 24u);
    EXPECT_NEAR(eye.width, 40.0f, 1e-4);
    EXPECT_NEAR(eye.opening, 12.0f, 1e-4);
    EXPECT_NEAR(eye.centre.x, 322.0f, 1e-4);
    EXPECT_NEAR(eye.centre.y, 200.0f, 1e-4);
    EXPECT_FLOAT_EQ(eye.pupil.x, 322.0f);
    EXPECT_FLOAT_EQ(eye.pupilScore, 1.0f);

    const Feature mouth = ReadFeature(face, 2);
    ASSERT_TRUE(mouth.measured);
    EXPECT_EQ(mouth.outline.size(), 36u);
    EXPECT_EQ(mouth.inner.size(), 24u);
    EXPECT_NEAR(mouth.width, 120.0f, 1e-4);
    // The mouth opening comes from the inner lip, 2 x 8 = 16, and not from the outer lip, which is
    // 40 high.
    EXPECT_NEAR(mouth.opening, 16.0f, 1e-4);
    // The mouth has no pupil, so its score stays 0.
    EXPECT_FLOAT_EQ(mouth.pupilScore, 0.0f);

    // A pupil outside its eye, or off the grid, scores 0; a barely open eye scores partly.
    face[197] = {190.0, 230.0};
    EXPECT_FLOAT_EQ(ReadFeature(face, 0).pupilScore, 0.0f);
    face[197] = {-1.0, 200.0};
    EXPECT_FLOAT_EQ(ReadFeature(face, 0).pupilScore, 0.0f);
    face[197] = {190.0, 200.0};
    PlaceEllipse(face, 0, 24, 190.0, 200.0, 20.0, 1.0);  // opening 2: s(0.5) with the pupil 1 inside
    const Feature narrow = ReadFeature(face, 0);
    EXPECT_NEAR(narrow.pupilScore, 0.5f * static_cast<float>(feature_geometry::SmoothUnit(0.5)), 1e-3);
}

TEST(RegionGeometry, HeldSourceReliabilityLimitsTheWeight) {
    const std::vector<Point2d> face = Face();
    // Held values of -1, 2 and NaN leave the weight at the measured 1. 0 is a real value and takes
    // the weight away, so it must not be treated as "not set".
    const std::pair<float, float> cases[] = {
        {0.5f, 0.5f}, {-1.0f, 1.0f}, {2.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {0.0f, 0.0f},
    };
    for (const auto& [held, weight] : cases) {
        UhdFeatureGeometry geometry = Geometry(face, face, face);
        geometry.sourceReliability = {held, held, held};
        for (int k = 0; k < 3; ++k) {
            Region region;
            ASSERT_TRUE(RegionGeometry(geometry, k, region).ok());
            EXPECT_FLOAT_EQ(region.weight, weight) << held << " feature " << k;
            EXPECT_EQ(region.weighted, weight > 0.0f);
            // The gate tells why the shapes were doubted. A weight lowered by the held reliability
            // alone leaves it at None, even at weight 0.
            EXPECT_EQ(region.gate, UhdShapeGate::None);
        }
    }
}

TEST(RegionGeometry, DistantOrUnusableComparisonFeatureGivesNoWeight) {
    const std::vector<Point2d> face = Face();
    // The eye is 40 wide and fully reliable, so it is sized by its corners: S = 40.
    std::vector<Point2d> far = face;
    // The edited eye moves down by 1.725 x 40 = 69, from y 200 to 269, which is too far to be
    // compatible. The near one moves by 1.275 x 40 = 51, to y 251, and keeps the full weight.
    Translate(far, 0, 24, 0.0, 1.725 * 40.0);
    std::vector<Point2d> near = face;
    Translate(near, 0, 24, 0.0, 1.275 * 40.0);
    const std::vector<Point2d> none;

    Region region;
    ASSERT_TRUE(RegionGeometry(Geometry(face, face, far), 0, region).ok());
    EXPECT_FLOAT_EQ(region.weight, 0.0f);
    EXPECT_FALSE(region.weighted);
    EXPECT_EQ(region.gate, UhdShapeGate::Compatibility);
    // A comparison feature that is not compatible does not widen the mask.
    EXPECT_EQ(cv::countNonZero(region.mask(cv::Rect(0, 250, 512, 20))), 0);

    // Starting from a fresh Region makes sure no value of the previous call can satisfy the
    // checks.
    region = Region();
    ASSERT_TRUE(RegionGeometry(Geometry(face, face, near), 0, region).ok());
    EXPECT_FLOAT_EQ(region.weight, 1.0f);
    EXPECT_EQ(region.gate, UhdShapeGate::None);
    // The near eye covers about y 245 to 257, so rows 250 to 255 are set: a compatible comparison
    // feature is joined into the mask.
    EXPECT_GT(cv::countNonZero(region.mask(cv::Rect(0, 250, 512, 6))), 0);

    region = Region();
    // An empty neutral face is not an error. It costs the region its weight, whereas an empty
    // source face makes the call fail, as the cache test checks.
    ASSERT_TRUE(RegionGeometry(Geometry(face, none, face), 2, region).ok());
    EXPECT_FLOAT_EQ(region.weight, 0.0f);
    EXPECT_EQ(region.gate, UhdShapeGate::Compatibility);

    // A source feature that already failed a shape test keeps its own gate.
    std::vector<Point2d> narrowSource = face;
    PlaceEllipse(narrowSource, 0, 24, 190.0, 200.0, 2.0, 1.0);
    region = Region();
    ASSERT_TRUE(RegionGeometry(Geometry(narrowSource, face, face), 0, region).ok());
    EXPECT_EQ(region.gate, UhdShapeGate::Width);
}

TEST(RegionGeometry, RepeatedGeometryIsServedOnceBuiltAndOtherInputsAreNot) {
    // The cache outlives single tests, so regions left by earlier ones are dropped before
    // addresses are compared.
    feature_geometry::ClearRegionGeometryCache();
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    Region first;
    ASSERT_TRUE(RegionGeometry(geometry, 2, first).ok());
    Region again;
    ASSERT_TRUE(RegionGeometry(geometry, 2, again).ok());
    EXPECT_EQ(again.mask.data, first.mask.data);  // the built mask handed out again, not rebuilt
    EXPECT_EQ(again.weight, first.weight);
    EXPECT_EQ(again.source.outline, first.source.outline);

    // Built afresh, the same inputs give the same region bit for bit.
    feature_geometry::ClearRegionGeometryCache();
    Region rebuilt;
    ASSERT_TRUE(RegionGeometry(geometry, 2, rebuilt).ok());
    // `first` still holds its mask, so that memory cannot have been handed out again. A different
    // address therefore proves a new build.
    EXPECT_NE(rebuilt.mask.data, first.mask.data);
    // The largest difference of any pixel is 0, so the two masks are identical and not merely
    // close.
    EXPECT_EQ(cv::norm(rebuilt.mask, first.mask, cv::NORM_INF), 0.0);
    EXPECT_EQ(rebuilt.weight, first.weight);

    // Another feature, another held reliability (even -0 against 0) or one landmark moved by the
    // least step each build their own region.
    UhdFeatureGeometry lessTrusted = geometry;
    lessTrusted.sourceReliability = {0.0f, 0.0f, 0.0f};
    UhdFeatureGeometry negativeZero = lessTrusted;
    // -0 and 0 compare equal as floats, so an entry looked up with == would be served here.
    // Telling them apart takes a comparison of the bits.
    negativeZero.sourceReliability = {-0.0f, -0.0f, -0.0f};
    std::vector<Point2d> nudged = face;
    // Point 60 belongs to the outer lip, so the change concerns feature 2. The step is the
    // smallest a double can take, so inputs rounded to float before the lookup would wrongly match
    // the cached entry.
    nudged[60].x = std::nextafter(nudged[60].x, 1e9);
    const UhdFeatureGeometry moved = Geometry(nudged, face, face);
    Region other;
    ASSERT_TRUE(RegionGeometry(geometry, 1, other).ok());
    EXPECT_NE(other.mask.data, first.mask.data);
    ASSERT_TRUE(RegionGeometry(lessTrusted, 2, other).ok());
    EXPECT_NE(other.mask.data, first.mask.data);
    EXPECT_FLOAT_EQ(other.weight, 0.0f);
    const uchar* lessTrustedMask = other.mask.data;
    ASSERT_TRUE(RegionGeometry(negativeZero, 2, other).ok());
    EXPECT_NE(other.mask.data, lessTrustedMask);
    ASSERT_TRUE(RegionGeometry(moved, 2, other).ok());
    EXPECT_NE(other.mask.data, first.mask.data);

    // A failed build leaves nothing behind to be served.
    const std::vector<Point2d> none;
    EXPECT_FALSE(RegionGeometry(Geometry(none, face, face), 2, other).ok());
    // The same failing request is made twice: had the first one stored a half-built region, the
    // second could be served from the cache and report success.
    EXPECT_FALSE(RegionGeometry(Geometry(none, face, face), 2, other).ok());
}

// Renders of neighbouring frames ask the process-wide cache for the same and for different regions
// at once. More distinct regions than the cache holds are asked for, so entries are evicted and
// built again while other threads read them; every answer must be the region a fresh build gives.
TEST(RegionGeometryThreads, ConcurrentRequestsGetTheFreshlyBuiltRegion) {
    constexpr int kGeometries = 6;  // 18 regions: more than the cache keeps
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::vector<std::vector<Point2d>> sources;
    std::vector<UhdFeatureGeometry> geometries;
    sources.reserve(kGeometries);
    const std::vector<Point2d> face = Face();
    for (int g = 0; g < kGeometries; ++g) {
        std::vector<Point2d> moved = face;
        Translate(moved, 0, static_cast<int>(moved.size()), 1.5 * g, -0.75 * g);
        sources.push_back(std::move(moved));
    }
    // The geometries are built in a loop of their own, once `sources` has stopped growing, so the
    // vectors they are given are not moved afterwards.
    for (int g = 0; g < kGeometries; ++g) {
        UhdFeatureGeometry geometry = Geometry(sources[static_cast<size_t>(g)], face, face);
        // Half of them with a held reliability, which changes the weight and the reach.
        if (g % 2 == 1) geometry.sourceReliability = {0.6f, 0.6f, 0.6f};
        geometries.push_back(geometry);
    }
    std::vector<Region> fresh(static_cast<size_t>(kGeometries) * 3);
    for (int g = 0; g < kGeometries; ++g) {
        for (int k = 0; k < 3; ++k) {
            // Clearing before every request makes each reference region the result of a real
            // build.
            feature_geometry::ClearRegionGeometryCache();
            ASSERT_TRUE(
                RegionGeometry(geometries[static_cast<size_t>(g)], k, fresh[static_cast<size_t>(g * 3 + k)]).ok());
        }
    }
    // The threads must start with an empty cache, or the first requests would be hits on regions
    // built above.
    feature_geometry::ClearRegionGeometryCache();

    // Each thread walks the regions from its own starting point; threads 0 and 1 share one.
    std::vector<std::vector<Region>> answers(kThreads);
    std::vector<std::vector<int>> asked(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The latch holds every thread until all eight have arrived, so that the first
            // requests collide on the empty cache.
            start.arrive_and_wait();
            const int count = static_cast<int>(fresh.size());
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < count; ++i) {
                    // Threads 0 and 1 both start at 5 and ask for the same regions in the same
                    // order; thread 2 starts at 10 and thread 4 at 20 % 18 = 2. Even rounds step
                    // by 1 and odd rounds by 7, which shares no factor with 18, so every round
                    // visits all 18 regions once. Index 17 means geometry 5, feature 2.
                    const int index = (std::max(t, 1) * 5 + i * (round % 2 == 0 ? 1 : 7)) % count;
                    Region region;
                    if (!RegionGeometry(geometries[static_cast<size_t>(index / 3)], index % 3, region).ok()) {
                        // Failures are counted here and checked after the join, because a fatal
                        // assertion inside the thread would only leave this lambda.
                        ++failures[static_cast<size_t>(t)];
                        continue;
                    }
                    answers[static_cast<size_t>(t)].push_back(std::move(region));
                    // Pushed together with the answer, so entry i of both lists belongs to the
                    // same request.
                    asked[static_cast<size_t>(t)].push_back(index);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<size_t>(t)], 0);
        // 18 regions in 6 rounds make 108 answers per thread.
        ASSERT_EQ(answers[static_cast<size_t>(t)].size(), fresh.size() * kRounds);
        for (size_t i = 0; i < answers[static_cast<size_t>(t)].size(); ++i) {
            const Region& got = answers[static_cast<size_t>(t)][i];
            const Region& want = fresh[static_cast<size_t>(asked[static_cast<size_t>(t)][i])];
            SCOPED_TRACE(::testing::Message() << "thread " << t << " region " << asked[static_cast<size_t>(t)][i]);
            // Size and type must agree first, since OpenCV throws when it compares images that
            // differ in either.
            ASSERT_EQ(got.mask.size(), want.mask.size());
            ASSERT_EQ(got.mask.type(), want.mask.type());
            EXPECT_EQ(cv::countNonZero(got.mask != want.mask), 0);
            // Comparing bits is stricter than ==: it tells -0 from 0 and would accept a NaN that
            // equals the expected one.
            EXPECT_EQ(std::bit_cast<uint32_t>(got.weight), std::bit_cast<uint32_t>(want.weight));
            EXPECT_EQ(got.weighted, want.weighted);
            EXPECT_EQ(got.gate, want.gate);
            EXPECT_EQ(got.source.outline, want.source.outline);
            EXPECT_EQ(got.neutral.outline, want.neutral.outline);
            EXPECT_EQ(got.edited.outline, want.edited.outline);
            EXPECT_EQ(std::bit_cast<uint32_t>(got.source.reliability),
                      std::bit_cast<uint32_t>(want.source.reliability));
        }
    }
}

TEST(RegionGeometry, DilationFollowsScaleAndWeight) {
    // Weight 1 with S = 40: radius round(3.2) = 3.
    std::vector<Point2d> face = Face();
    Region region;
    ASSERT_TRUE(RegionGeometry(Geometry(face, face, face), 0, region).ok());
    const cv::Rect plain = NonZeroBox(feature_geometry::Mask(region.source.outline));
    const cv::Rect dilated = NonZeroBox(region.mask);
    // The radius applies on both sides, so the left edge moves by 3 and the width grows by 6.
    EXPECT_EQ(dilated.x, plain.x - 3);
    EXPECT_EQ(dilated.width, plain.width + 6);
    EXPECT_EQ(dilated.y, plain.y - 3);

    // Weight 0 with S = 100: radius 35 clamped to 32.
    PlaceEllipse(face, 0, 24, 190.0, 200.0, 50.0, 6.0);
    UhdFeatureGeometry geometry = Geometry(face, face, face);
    geometry.sourceReliability = {0.0f, 0.0f, 0.0f};
    region = Region();
    ASSERT_TRUE(RegionGeometry(geometry, 0, region).ok());
    EXPECT_FLOAT_EQ(region.weight, 0.0f);
    const cv::Rect plainWide = NonZeroBox(feature_geometry::Mask(region.source.outline));
    const cv::Rect dilatedWide = NonZeroBox(region.mask);
    EXPECT_EQ(dilatedWide.x, plainWide.x - 32);
    EXPECT_EQ(dilatedWide.height, plainWide.height + 64);
}

TEST(RegionGeometry, MaskIsTheWholePlaneDilation) {
    // An eye placed at cx with semi-axis a, so 2a wide, and the dilation radius that follows. A
    // held reliability of -1 leaves the measured weight 1, and 0 forces weight 0 with its wider
    // reach.
    struct Case {
        const char* name;
        double cx;
        double a;
        float held;
        int radius;
    };
    // The last eye spans x 2 to 102, so a radius of 32 reaches 30 pixels past the left border. The
    // mask must be cut off there exactly as a dilation of the full plane would be.
    const Case cases[] = {
        {"eye 40 wide, radius 3", 190.0, 20.0, -1.0f, 3},
        {"unweighted eye 100 wide, radius 32", 190.0, 50.0, 0.0f, 32},
        {"unweighted eye at the left edge", 52.0, 50.0, 0.0f, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Point2d> face = Face();
        PlaceEllipse(face, 0, 24, c.cx, 200.0, c.a, 6.0);
        UhdFeatureGeometry geometry = Geometry(face, face, face);
        geometry.sourceReliability = {c.held, c.held, c.held};
        Region region;
        ASSERT_TRUE(RegionGeometry(geometry, 0, region).ok());
        cv::Mat expected;
        cv::dilate(feature_geometry::Mask(region.source.outline), expected,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * c.radius + 1, 2 * c.radius + 1)));
        ASSERT_EQ(region.mask.size(), expected.size());
        ASSERT_EQ(region.mask.type(), expected.type());
        EXPECT_EQ(cv::countNonZero(region.mask != expected), 0);
        // Two empty masks would also be equal, so the expected one must contain something.
        EXPECT_GT(cv::countNonZero(expected), 0);
    }
}

TEST(RegionGeometry, UnmeasuredSourceFeatureFails) {
    std::vector<Point2d> face = Face();
    std::vector<Point2d> broken = face;
    broken[60].x = 512.0;
    Region region;
    const Status status = RegionGeometry(Geometry(broken, face, face), 2, region);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
    // The eyes of the same geometry are still fine.
    region = Region();
    EXPECT_TRUE(RegionGeometry(Geometry(broken, face, face), 0, region).ok());
}

TEST(FeatureMask, FillsPolygonsOfThreeOrMorePoints) {
    // Two points enclose no area and give an empty mask instead of a line.
    EXPECT_EQ(cv::countNonZero(feature_geometry::Mask({{10.0f, 10.0f}, {100.0f, 100.0f}})), 0);
    const cv::Mat square = feature_geometry::Mask({{10.0f, 10.0f}, {19.0f, 10.0f}, {19.0f, 19.0f}, {10.0f, 19.0f}});
    ASSERT_EQ(square.size(), cv::Size(512, 512));
    EXPECT_EQ(square.type(), CV_8UC1);
    // Border pixels belong to the polygon: 10 to 19 inclusive is 10 pixels a side, so 100 and not
    // 81.
    EXPECT_EQ(cv::countNonZero(square), 100);
    EXPECT_EQ(square.at<uchar>(15, 15), 255);
}

TEST(FeatureMask, OutwardFeatherFallsOverThreePixels) {
    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(100, 100, 50, 50)).setTo(255);
    const cv::Mat feather = feature_geometry::OutwardFeather(mask, 3.0f);
    EXPECT_FLOAT_EQ(feather.at<float>(120, 120), 1.0f);
    EXPECT_FLOAT_EQ(feather.at<float>(120, 149), 1.0f);
    // The square covers columns 100 to 149. Column 150 is 1 pixel away and has fallen by a third
    // of the way through the smooth curve, and column 152, 3 pixels away, is already 0.
    EXPECT_NEAR(feather.at<float>(120, 150), 1.0f - feature_geometry::SmoothUnit(1.0 / 3.0), 1e-5);
    EXPECT_FLOAT_EQ(feather.at<float>(120, 152), 0.0f);
    EXPECT_FLOAT_EQ(feather.at<float>(300, 300), 0.0f);
}

TEST(HasCheekGeometry, NeedsAContourOfFourHundredSquarePixels) {
    const auto withContourHeight = [](double height) {
        std::vector<Point2d> face = Face();
        face[108] = {100.0, 100.0};
        face[109] = {120.0, 100.0};
        face[110] = {120.0, 100.0 + height};
        face[111] = {100.0, 100.0 + height};
        // The remaining points run back along the left edge and add no area.
        for (int i = 112; i <= 144; ++i) face[static_cast<size_t>(i)] = {100.0, 100.0 + height * (144 - i) / 33.0};
        return face;
    };
    // The contour is 20 wide, so a height of 19.95 gives an area of 399, just too small, and 20
    // gives 400, which counts as enough.
    const std::vector<Point2d> small = withContourHeight(19.95);
    const std::vector<Point2d> enough = withContourHeight(20.0);
    EXPECT_FALSE(feature_geometry::HasCheekGeometry(Geometry(small, small, small)));
    EXPECT_TRUE(feature_geometry::HasCheekGeometry(Geometry(enough, enough, enough)));
    std::vector<Point2d> short202 = enough;
    // Removing the last landmark leaves the contour as it was, so the point count alone makes the
    // answer false.
    short202.pop_back();
    EXPECT_FALSE(feature_geometry::HasCheekGeometry(Geometry(short202, enough, enough)));
}

TEST(PixelPolicy, SelectsSourceOnlyFeatures) {
    struct Case {
        UhdFeaturePixelPolicy policy;
        bool eyes, mouth, valid;
    };
    // Selection and validity are separate questions: the last two policies are invalid and still
    // select the mouth. The two eyes share one answer in every case.
    const Case cases[] = {
        {{0, 0, true}, false, true, true},   {{1, 1, false}, true, true, true},   {{2, 0, false}, false, false, true},
        {{3, 0, false}, false, true, false}, {{0, 2, false}, false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feature_geometry::SourceOnlyFeatureSelected(c.policy, 0), c.eyes);
        EXPECT_EQ(feature_geometry::SourceOnlyFeatureSelected(c.policy, 1), c.eyes);
        EXPECT_EQ(feature_geometry::SourceOnlyFeatureSelected(c.policy, 2), c.mouth);
        EXPECT_EQ(feature_geometry::ValidPixelPolicy(c.policy), c.valid);
    }
}

cv::Mat Grey(float value) { return cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(value)); }

TEST(BuildUhdFeatureEnvelope, IdenticalFacesGiveNoEnvelope) {
    const std::vector<Point2d> face = Face();
    cv::Mat envelope;
    ASSERT_TRUE(BuildUhdFeatureEnvelope(Geometry(face, face, face), Grey(0.5f), Grey(0.5f), envelope).ok());
    ASSERT_EQ(envelope.size(), cv::Size(512, 512));
    ASSERT_EQ(envelope.type(), CV_32FC1);
    EXPECT_EQ(cv::countNonZero(envelope), 0);
}

TEST(BuildUhdFeatureEnvelope, ChangeInsideARegionSetsItsStrength) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    // Strength rises from 0 at a change of 0.002 to 1 at 0.010, and 0.006 is halfway.
    const std::pair<float, float> cases[] = {{0.010f, 1.0f}, {0.006f, 0.5f}, {0.002f, 0.0f}};
    for (const auto& [change, strength] : cases) {
        cv::Mat second = Grey(0.5f);
        // One channel of one pixel is enough to reach full strength, so the largest change counts;
        // an average over the mouth would all but hide it.
        second.at<cv::Vec3f>(340, 256)[1] += change;  // the mouth centre, one channel only
        feature_geometry::RegionSet regions;
        ASSERT_TRUE(feature_geometry::Regions(geometry, Grey(0.5f), second, regions, {}).ok());
        EXPECT_NEAR(regions[2].strength, strength, 1e-4) << change;
        EXPECT_EQ(regions[2].active, strength > 0.0f);
        EXPECT_FLOAT_EQ(regions[0].strength, 0.0f);
        // An inactive region gets no envelope at all, so code that reads a RegionSet must check
        // for an empty image first.
        EXPECT_TRUE(regions[0].envelope.empty());

        cv::Mat envelope;
        // The two images are passed in the opposite order from the Regions call above, and the
        // strength must come out the same: only the size of the change matters, not its sign.
        ASSERT_TRUE(BuildUhdFeatureEnvelope(geometry, second, Grey(0.5f), envelope).ok());
        EXPECT_NEAR(envelope.at<float>(340, 256), strength, 1e-4);
        EXPECT_FLOAT_EQ(envelope.at<float>(200, 190), 0.0f);  // the unchanged eye
        EXPECT_FLOAT_EQ(envelope.at<float>(40, 40), 0.0f);
        // 2 pixels outside the dilated mouth region the envelope is still feathered.
        const cv::Rect box = NonZeroBox(regions[2].mask);
        // Row 340 runs through the mouth corners, where the mask reaches furthest left, so the
        // nearest mask pixel is exactly 2 away along the row. The feather is scaled by the
        // strength: at 0.5 it is half as high.
        EXPECT_NEAR(envelope.at<float>(340, box.x - 2), strength * (1.0 - feature_geometry::SmoothUnit(2.0 / 3.0)),
                    1e-4);
    }
}

TEST(BuildUhdFeatureEnvelope, RejectsInvalidImagesAndGeometry) {
    const std::vector<Point2d> face = Face();
    const std::vector<Point2d> none;
    cv::Mat withNan = Grey(0.5f);
    withNan.at<cv::Vec3f>(3, 3)[2] = std::numeric_limits<float>::quiet_NaN();
    // One image for each way to be wrong: empty, one column short, one channel, double instead of
    // float, and a single NaN in one channel.
    const cv::Mat cases[] = {cv::Mat(), cv::Mat(512, 511, CV_32FC3, cv::Scalar::all(0)),
                             cv::Mat(512, 512, CV_32FC1, cv::Scalar(0)),
                             cv::Mat(512, 512, CV_64FC3, cv::Scalar::all(0)), withNan};
    for (const cv::Mat& bad : cases) {
        cv::Mat envelope(4, 4, CV_8UC1, cv::Scalar(7));
        const Status status = BuildUhdFeatureEnvelope(Geometry(face, face, face), Grey(0.5f), bad, envelope);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
        EXPECT_EQ(envelope.rows, 4);  // untouched
    }
    cv::Mat envelope;
    EXPECT_EQ(BuildUhdFeatureEnvelope(Geometry(none, face, face), Grey(0.5f), Grey(0.5f), envelope).code,
              StatusCode::InvalidArgument);
    EXPECT_TRUE(envelope.empty());
}

TEST(BuildUhdFeatureEnvelope, CancellationBeforeEachFeatureAndAfterCombining) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    // Ask number n (0-based) answers stop: asks 0..2 precede the features, ask 3 follows combining.
    for (int stopAt = 0; stopAt <= 3; ++stopAt) {
        int asks = 0;
        // Answers stop exactly once, at ask number stopAt, and false afterwards, so the first yes
        // must end the call.
        const CancelCallback cancel = [&] { return asks++ == stopAt; };
        cv::Mat envelope;
        const Status status = BuildUhdFeatureEnvelope(geometry, Grey(0.5f), Grey(0.4f), envelope, cancel);
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "UHD feature visibility cancelled.");
        // Even at ask 3, when all the features are done, the combined result is not handed out.
        EXPECT_TRUE(envelope.empty());
    }
    // An exception thrown by the callback does not reach the caller. It counts as a request to
    // stop.
    const CancelCallback throwing = []() -> bool { throw std::runtime_error("host gone"); };
    cv::Mat envelope;
    EXPECT_EQ(BuildUhdFeatureEnvelope(geometry, Grey(0.5f), Grey(0.4f), envelope, throwing).code,
              StatusCode::Cancelled);
    int asks = 0;
    const CancelCallback counting = [&] {
        ++asks;
        return false;
    };
    EXPECT_TRUE(BuildUhdFeatureEnvelope(geometry, Grey(0.5f), Grey(0.4f), envelope, counting).ok());
    // One ask before each of the three features and one after combining them.
    EXPECT_EQ(asks, 4);
    EXPECT_FLOAT_EQ(envelope.at<float>(200, 322), 1.0f);
}

TEST(BuildUhdGeneratedDetailLimit, OpensOnlyTheGeneratedMouthOpening) {
    const std::vector<Point2d> face = Face();
    cv::Mat limit;
    ASSERT_TRUE(BuildUhdGeneratedDetailLimit(Geometry(face, face, face), limit).ok());
    ASSERT_EQ(limit.size(), cv::Size(512, 512));
    ASSERT_EQ(limit.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(limit.at<float>(340, 256), 1.0f);  // inside the inner lip
    // Along row 340 the outer lip starts at x 196 and the inner lip at 216, so 206 lies on the lip
    // itself.
    EXPECT_FLOAT_EQ(limit.at<float>(340, 206), 0.0f);  // on the lip, between inner and outer contour
    EXPECT_FLOAT_EQ(limit.at<float>(20, 20), 1.0f);    // far from the mouth
    EXPECT_FLOAT_EQ(limit.at<float>(200, 190), 1.0f);  // the eyes are not limited
    // One pixel outside the inner lip's corner the opening is fading out.
    EXPECT_NEAR(limit.at<float>(340, 256 - 40 - 1), feature_geometry::SmoothUnit(1.0 / 1.5), 1e-3);
}

TEST(BuildUhdGeneratedDetailLimit, UnusableEditedMouthClosesTheWholeRegion) {
    const std::vector<Point2d> face = Face();
    std::vector<Point2d> edited = face;
    PlaceEllipse(edited, 48, 36, 256.0, 340.0, 1.0, 0.5);  // 2 wide: width factor 0
    cv::Mat limit;
    // A mouth that is measured but unusable is no error. The call succeeds and closes the opening
    // too, so the pixel at (256, 340), which is 1 for the plausible face, becomes 0.
    ASSERT_TRUE(BuildUhdGeneratedDetailLimit(Geometry(face, face, edited), limit).ok());
    EXPECT_FLOAT_EQ(limit.at<float>(340, 256), 0.0f);
    EXPECT_FLOAT_EQ(limit.at<float>(340, 206), 0.0f);
    EXPECT_FLOAT_EQ(limit.at<float>(20, 20), 1.0f);
}

TEST(BuildUhdGeneratedDetailLimit, FailureLeavesTheMapReleased) {
    std::vector<Point2d> face = Face();
    std::vector<Point2d> broken = face;
    broken[50].y = -0.5;
    // The map starts filled so that the release can be seen. BuildUhdFeatureEnvelope differs here:
    // when it rejects its input it leaves the caller's image as it was.
    cv::Mat limit(8, 8, CV_32FC1, cv::Scalar(1.0f));
    const Status status = BuildUhdGeneratedDetailLimit(Geometry(broken, face, face), limit);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_TRUE(limit.empty());
}

}  // namespace
}  // namespace velmora
