/*
 * Checks the row passes and per-pixel terms of the reprojection against values worked out by hand.
 * Most tests start from one still, fully covered frame, change a few inputs, run a function for a
 * single row or position and read back chosen pixels of 512 x 512 maps. The row passes write into
 * maps the caller has already allocated, and some of them also rewrite an input map in place, so
 * maps are built afresh for each case. The last test instead builds a support map from a synthetic
 * face and compares its shifted rebuild with a warped copy.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/SourceOnlyReferenceMapsInternal.h"
#include "detail/UhdDetailReprojectionInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using namespace uhd_reprojection;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The smoothstep curve the expected values are built from. It does not clamp, so t must already
// lie in 0..1: Smooth(0.25) = 0.15625, Smooth(1/3) = 7/27, Smooth(0.5) = 0.5.
double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Returns a newly allocated map on every call, so a test may write into one without changing
// another.
cv::Mat Map(float value) { return cv::Mat(512, 512, CV_32FC1, cv::Scalar(value)); }
cv::Mat Field(float x, float y) { return cv::Mat(512, 512, CV_32FC2, cv::Scalar(x, y)); }

// A frame whose native crop (n = 512) is fully covered, with still motion and visible decodes.
ReprojectionFrame StillFrame() {
    // The optional maps are not assigned here and stay empty, which is what the "no map" cases
    // below rely on. Visibility is the one map on the coarse 64 x 64 grid.
    ReprojectionFrame frame;
    frame.nativeCoverage = Map(1.0f);
    frame.forward = Field(0.0f, 0.0f);
    frame.backward = Field(0.0f, 0.0f);
    frame.editedVisibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar(1.0f));
    return frame;
}

TEST(UhdReprojectionRows, ForGeneratorRowsRunsEightBlocksAndCountsParallelStages) {
    struct Case {
        bool serial;
        int cancelAtCall;  // the cancel callback's call (0-based) that asks to stop; -1 never
        bool completes;
        // Rows come in eight blocks of 512 / 8 = 64, so a pass stopped after three blocks has run
        // 3 * 64 = 192 rows.
        int rowsRun;
        // A serial pass counts no parallel stage. A parallel one counts one when it runs, and none
        // when the first check already stops it.
        int stages;
    };
    const Case cases[] = {
        {true, -1, true, 512, 0},
        {false, -1, true, 512, 1},
        {true, 3, false, 192, 0},  // blocks 0..2 ran before the fourth check stopped the pass
        {false, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        UhdDetailExecutionOptions options;
        options.serial = c.serial;
        int calls = 0;
        // The post-increment compares the call's own 0-based number, so cancelAtCall 3 stops at
        // the fourth call and -1 never matches.
        options.cancel = [&calls, &c] { return calls++ == c.cancelAtCall; };
        std::vector<int> seen(512, 0);
        // Filled only in the serial cases, because push_back from rows running in parallel would
        // race. The vector of counters above needs no lock as long as each row touches its own
        // element.
        std::vector<int> order;
        std::atomic<int> count{0};
        int stages = 0;
        const bool done = ForGeneratorRows(options, stages, [&](int y) {
            ++seen[static_cast<size_t>(y)];
            ++count;
            if (c.serial) order.push_back(y);
        });
        EXPECT_EQ(done, c.completes) << c.serial << " " << c.cancelAtCall;
        // With the loop below, this shows that the rows that ran are exactly the first rowsRun
        // ones, each once: the total leaves no room for a repeat or for a later row.
        EXPECT_EQ(count.load(), c.rowsRun);
        EXPECT_EQ(stages, c.stages);
        for (int y = 0; y < c.rowsRun; ++y) EXPECT_EQ(seen[static_cast<size_t>(y)], 1) << y;
        if (c.serial) {
            // Serial rows must run in ascending order, across block borders too.
            for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
        }
    }
    // A throwing callback asks to stop.
    UhdDetailExecutionOptions throwing;
    throwing.cancel = []() -> bool { throw 1; };
    int stages = 0;
    EXPECT_FALSE(ForGeneratorRows(throwing, stages, [](int) {}));
}

TEST(UhdReprojectionTerms, CoverageTermAddsTheFloorOutsideTheNativeCoverage) {
    struct Case {
        float coverage;
        float floor;
        float ax;
        float expectedPull;       // cover(p)
        float expectedGenerator;  // cover_gen(q) at q = (10, 10)
    };
    // The expected value is c + (1 - c) * floor with c limited to 1: coverage 0.5 with floor 0.2
    // gives 0.5 + 0.5 * 0.2 = 0.6.
    const Case cases[] = {
        {1.0f, 0.3f, 0.0f, 1.0f, 1.0f},   {0.0f, 0.3f, 0.0f, 0.3f, 0.3f},
        {0.5f, 0.2f, 0.0f, 0.6f, 0.6f},   {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},  // controls at their defaults: no floor
        {1.5f, 0.0f, 0.0f, 1.0f, 1.0f},                                    // coverage above 1 counts as 1
        {1.0f, 0.3f, -20.0f, 1.0f, 0.0f},                                  // q + a leaves the grid
        {1.0f, 0.3f, 600.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        ReprojectionFrame frame = StillFrame();
        frame.nativeCoverage = Map(c.coverage);
        frame.coverageFloor = c.floor;
        // Only the generator form adds this offset to its position. With ax = -20 the position 10
        // becomes -10, and the result is 0 although the floor is 0.3: the floor does not apply
        // outside the grid.
        frame.ax = c.ax;
        EXPECT_NEAR(NativeCoverageTerm(frame, 10.0f, 10.0f), c.expectedPull, 1e-6f) << c.coverage << " " << c.floor;
        EXPECT_NEAR(GeneratorCoverageTerm(frame, 10.0f, 10.0f), c.expectedGenerator, 1e-6f) << c.ax;
    }
    // A 1024 crop is read at twice the pull position: a coverage ramp in x gives x * 2 / 1023.
    ReprojectionFrame frame = StillFrame();
    frame.nativeCoverage = cv::Mat(1024, 1024, CV_32FC1);
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 1024; ++x) frame.nativeCoverage.at<float>(y, x) = x / 1023.0f;
    // The scale is set by hand to match the crop's 1024 / 512. The position 100.25 then becomes
    // 200.5, halfway between two columns, so the check covers interpolation as well as scaling.
    frame.nativeScale = 2.0f;
    EXPECT_NEAR(NativeCoverageTerm(frame, 100.25f, 7.0f), 200.5f / 1023.0f, 1e-6f);
}

TEST(UhdReprojectionTerms, VisibilityWeight) {
    const double smoothThird = Smooth(1.0 / 3.0);
    struct Case {
        const char* name;
        cv::Vec2f forward;
        cv::Vec2f backward;
        float reliability;  // < 0: no reliability map
        float occlusion;    // < 0: no occlusion map
        float edited;
        float neutral;  // < 0: no neutral visibility
        // The flow agreement (or the reliability map) times the visibility, while the second
        // weight is the visibility alone. That is why flows that disagree lower only this one.
        float first;
        float second;
    };
    // Forward plus backward flow is the disagreement: (1, 0) and (-1, 0) cancel, (1, 0) and (0, 0)
    // leave one pixel. A reliability map replaces that test, so flows five pixels apart still give
    // 0.6, and occlusion 0.5 then scales it to 0.6 * (1 - 0.5) = 0.3. Without a neutral map,
    // visibility fades in from 0.15 to 0.65: 0.4 gives s(0.25 / 0.5) = 0.5.
    const Case cases[] = {
        {"consistent", {1, 0}, {-1, 0}, -1, -1, 1.0f, -1, 1.0f, 1.0f},
        {"one pixel apart", {1, 0}, {0, 0}, -1, -1, 1.0f, -1, static_cast<float>(1.0 - smoothThird), 1.0f},
        {"far apart", {3, 0}, {0, 0}, -1, -1, 1.0f, -1, 0.0f, 1.0f},
        {"reliability map", {5, 0}, {0, 0}, 0.6f, -1, 1.0f, -1, 0.6f, 1.0f},
        {"occluded", {0, 0}, {0, 0}, 0.6f, 0.5f, 1.0f, -1, 0.3f, 1.0f},
        {"half visible", {0, 0}, {0, 0}, -1, -1, 0.4f, -1, 0.5f, 0.5f},
        {"hidden", {0, 0}, {0, 0}, -1, -1, 0.1f, -1, 0.0f, 0.0f},
        {"fully visible", {0, 0}, {0, 0}, -1, -1, 0.7f, -1, 1.0f, 1.0f},
        {"visible above 1", {0, 0}, {0, 0}, -1, -1, 3.0f, -1, 1.0f, 1.0f},
        // The neutral shows 0.1, the edit nothing: I = 0.1 / 0.15 > 0.5, so nothing is kept.
        {"neutral faint", {0, 0}, {0, 0}, -1, -1, 0.0f, 0.1f, 0.0f, 0.0f},
        // I = (0.5 - 0.4) / 0.5 = 0.2: J = s(1/3).
        {"neutral hides",
         {0, 0},
         {0, 0},
         -1,
         -1,
         0.4f,
         0.5f,
         static_cast<float>(1.0 - smoothThird),
         static_cast<float>(1.0 - smoothThird)},
        {"edit shows more", {0, 0}, {0, 0}, -1, -1, 0.9f, 0.5f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ReprojectionFrame frame = StillFrame();
        frame.forward = Field(c.forward[0], c.forward[1]);
        frame.backward = Field(c.backward[0], c.backward[1]);
        if (c.reliability >= 0.0f) frame.detailReliability = Map(c.reliability);
        if (c.occlusion >= 0.0f) frame.occlusion = Map(c.occlusion);
        frame.editedVisibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar(c.edited));
        // With a neutral map, what counts is the share of visibility the edit loses, not its
        // level: an edited 0.4 yields 0.5 on its own but 1 - 7/27 = 0.74 against a neutral 0.5. A
        // gain in visibility costs nothing.
        if (c.neutral >= 0.0f) frame.neutralVisibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar(c.neutral));
        const cv::Vec2f w = VisibilityWeight(frame, 200.0f, 100.0f, 201.0f, 100.0f);
        EXPECT_NEAR(w[0], c.first, 1e-5f) << c.name;
        EXPECT_NEAR(w[1], c.second, 1e-5f) << c.name;
    }
    // The coarse maps are read at the 64 grid's position of the 512 pixel: (q + 0.5) / 8 - 0.5.
    ReprojectionFrame frame = StillFrame();
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) frame.editedVisibility.at<float>(y, x) = 0.15f + 0.01f * x;
    // For pixel 100 this is 100.5 / 8 - 0.5 = 12.0625, hence v = 0.270625 and a fade argument of
    // 0.24125. Leaving out the half-pixel terms would read 12.5 instead.
    const float coarseX = (100.0f + 0.5f) * 0.125f - 0.5f;
    const float v = 0.15f + 0.01f * coarseX;
    EXPECT_NEAR(VisibilityWeight(frame, 100.0f, 40.0f, 100.0f, 40.0f)[1], Smooth((v - 0.15) / 0.5), 1e-5);
}

TEST(UhdReprojectionTerms, CarriedOffsetFadesInsideTheEnvelope) {
    ReprojectionFrame frame = StillFrame();
    // Without a transfer offset map the carried offset is exactly zero.
    EXPECT_EQ(CarriedOffset(frame, 30.0f, 40.0f), cv::Vec2f(0.0f, 0.0f));
    frame.transferOffset = Field(2.0f, -1.0f);
    EXPECT_EQ(CarriedOffset(frame, 30.0f, 40.0f), cv::Vec2f(2.0f, -1.0f));
    frame.envelope = Map(0.25f);
    const cv::Vec2f faded = CarriedOffset(frame, 30.0f, 40.0f);
    // The offset is scaled by 1 - envelope: 2 * (1 - 0.25) = 1.5. An empty envelope, as above,
    // leaves it whole.
    EXPECT_NEAR(faded[0], 1.5f, 1e-6f);
    EXPECT_NEAR(faded[1], -0.75f, 1e-6f);

    cv::Mat pull = Field(1.0f, 3.0f);
    cv::Mat start = Field(0.0f, 0.0f);
    for (int y = 0; y < 512; ++y) WarpStartRow(frame, pull, start, y);
    // The warp start is the pull plus the faded offset: 1 + 1.5 = 2.5 in x, and 3 - 0.75 = 2.25 in
    // y.
    EXPECT_NEAR(start.at<cv::Vec2f>(7, 9)[0], 2.5f, 1e-6f);
    EXPECT_NEAR(start.at<cv::Vec2f>(511, 0)[1], 2.25f, 1e-6f);
}

TEST(UhdReprojectionRows, EditMapTakesTheLargestChannelChangeTimesCoverage) {
    ReprojectionFrame frame = StillFrame();
    frame.nativeCoverage = Map(0.0f);
    frame.nativeCoverage.colRange(0, 256).setTo(1.0f);
    frame.coverageFloor = 0.5f;
    const cv::Mat neutral(512, 512, CV_32FC3, cv::Scalar(0.5f, 0.5f, 0.5f));
    cv::Mat edit = neutral.clone();
    // The channel changes are 0.05, 0.3 and 0. The sign is dropped and the largest is taken, not
    // their sum.
    edit.at<cv::Vec3f>(3, 100) = cv::Vec3f(0.45f, 0.8f, 0.5f);  // largest change 0.3 in green
    edit.at<cv::Vec3f>(3, 400) = cv::Vec3f(0.5f, 0.5f, 0.1f);   // 0.4, where only the floor covers
    cv::Mat map(512, 512, CV_32FC1, cv::Scalar(-1.0f));
    float maximum = -1.0f;
    EditMapRow(frame, edit, neutral, map, maximum, 3);
    EXPECT_NEAR(map.at<float>(3, 100), 0.3f, 1e-6f);
    // The change of 0.4 is weighted by the coverage there, 0 + (1 - 0) * 0.5, which gives 0.2. The
    // row's maximum is taken after this weighting, so it is 0.3 and not 0.4.
    EXPECT_NEAR(map.at<float>(3, 400), 0.2f, 1e-6f);
    EXPECT_EQ(map.at<float>(3, 0), 0.0f);
    EXPECT_NEAR(maximum, 0.3f, 1e-6f);
    EditMapRow(frame, edit, neutral, map, maximum, 4);
    // The maximum belongs to one row and is overwritten, not accumulated: unchanged row 4 replaces
    // the 0.3 of row 3 with 0. A caller needing the maximum of the whole map has to combine the
    // rows itself.
    EXPECT_EQ(maximum, 0.0f);
}

TEST(UhdReprojectionRows, NormalisationIsSmoothUpToTheThreshold) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        float expected;
    };
    // Values are divided by the threshold 0.002, limited to 1 and smoothed: 0.001 gives s(0.5) =
    // 0.5 and 0.0005 gives s(0.25) = 0.15625. Negative and non-finite values become 0, so infinity
    // does not count as a strong edit.
    const Case cases[] = {{-1.0f, 0.0f},  {0.0f, 0.0f}, {kNaN, 0.0f},   {inf, 0.0f},
                          {0.002f, 1.0f}, {0.5f, 1.0f}, {0.001f, 0.5f}, {0.0005f, static_cast<float>(Smooth(0.25))}};
    cv::Mat map(512, 512, CV_32FC1, cv::Scalar(0.0f));
    for (size_t i = 0; i < std::size(cases); ++i) map.at<float>(0, static_cast<int>(i)) = cases[i].value;
    // Works in place, so the raw edit values in this row are gone afterwards.
    NormalizeEditMapRow(map, 0.002, 0);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NEAR(map.at<float>(0, static_cast<int>(i)), cases[i].expected, 1e-6f) << cases[i].value;
}

TEST(UhdReprojectionRows, DetailWeightFollowsTheEditMapAtTheGeneratorPosition) {
    // Edit map ramp e(x) = x / 511; pull pixel p reads it at g = p - a.
    cv::Mat editMap(512, 512, CV_32FC1);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) editMap.at<float>(y, x) = x / 511.0f;
    struct Case {
        float ax;
        float pres;
        float paste;  // < 0: no paste support
        int x;
        float expected;
    };
    // The weight is pres * e(g) + (1 - pres) * paste. With pres 0.5 at x = 511 this is 0.5 * 1 +
    // 0.5 * 0.2 = 0.6. A g off the grid gives 0, as for x = 0 with ax = 0.5.
    const Case cases[] = {
        {0.5f, 1.0f, -1, 100, 99.5f / 511.0f},
        {0.5f, 1.0f, -1, 0, 0.0f},  // g = -0.5 leaves the grid
        {0.0f, 0.5f, 0.2f, 511, 0.5f * 1.0f + 0.5f * 0.2f},
        {0.0f, 0.0f, -1, 10, 1.0f},  // no preservation: the paste support, 1 without one
        {0.0f, 0.0f, 0.3f, 10, 0.3f},
        {600.0f, 1.0f, -1, 511, 0.0f},
    };
    for (const Case& c : cases) {
        ReprojectionFrame frame = StillFrame();
        frame.ax = c.ax;
        cv::Mat weight = Map(0.0f);
        const cv::Mat paste = c.paste >= 0.0f ? Map(c.paste) : cv::Mat();
        DetailWeightRow(frame, editMap, c.pres, paste, weight, 5);
        EXPECT_NEAR(weight.at<float>(5, c.x), c.expected, 1e-6f) << c.ax << " " << c.pres << " " << c.x;
    }
}

TEST(UhdReprojectionRows, RegionRaisesTheDetailWeight) {
    ReprojectionFrame frame = StillFrame();
    frame.nativeCoverage = Map(0.5f);
    frame.coverageFloor = 0.0f;
    cv::Mat detail = Map(0.1f);
    detail.at<float>(2, 50) = 0.9f;
    cv::Mat region = Map(0.0f);
    RegionRow(frame, 0.8f, Map(1.0f), region, detail, 2);
    // The region is 0.8 * 1 * 0.5: the strength, the map and the native coverage. The detail
    // weight then takes the larger of itself and the region, so 0.1 rises to 0.4 while 0.9 stays.
    EXPECT_NEAR(region.at<float>(2, 10), 0.4f, 1e-6f);
    EXPECT_NEAR(detail.at<float>(2, 10), 0.4f, 1e-6f);
    EXPECT_NEAR(detail.at<float>(2, 50), 0.9f, 1e-6f);
    EXPECT_EQ(detail.at<float>(3, 10), 0.1f);  // other rows untouched
}

TEST(UhdReprojectionRows, BoundaryCarriesTheSourceOnlyDisplacementOutward) {
    const double radius = 16.0;
    struct Case {
        float detail;
        float distance;
        float carry;
        float weight;
        float shiftScale;
    };
    // Unweighted pixels carry 1 - s(distance / radius): at distance 8 of 16 that is 0.5, so the
    // shift (4, -2) becomes (2, -1), and from 16 on nothing is left. A negative weight counts as
    // unweighted, and an infinite distance gives the full carry, not none.
    const Case cases[] = {
        {0.7f, 3.0f, 0.0f, 0.7f, 1.0f},  // weighted pixels keep their weight and the full shift
        {0.0f, 8.0f, static_cast<float>(1.0 - Smooth(0.5)), static_cast<float>(1.0 - Smooth(0.5)),
         static_cast<float>(1.0 - Smooth(0.5))},
        {0.0f, 16.0f, 0.0f, 0.0f, 0.0f},
        {0.0f, 40.0f, 0.0f, 0.0f, 0.0f},
        {0.0f, 0.0f, 1.0f, 1.0f, 1.0f},
        {-0.5f, std::numeric_limits<float>::infinity(), 1.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ReprojectionFrame frame = StillFrame();
        // The pass both reads this map and raises it to the carry, so it has to be rebuilt for
        // each case.
        cv::Mat detail = Map(c.detail);
        cv::Mat carry = Map(0.0f);
        cv::Mat shift = Field(0.0f, 0.0f);
        BoundaryRow(frame, detail, radius, Map(c.distance), Field(4.0f, -2.0f), carry, shift, 9);
        EXPECT_NEAR(carry.at<float>(9, 20), c.carry, 1e-6f) << c.detail << " " << c.distance;
        EXPECT_NEAR(detail.at<float>(9, 20), c.weight, 1e-6f) << c.detail << " " << c.distance;
        EXPECT_NEAR(shift.at<cv::Vec2f>(9, 20)[0], 4.0f * c.shiftScale, 1e-5f);
        EXPECT_NEAR(shift.at<cv::Vec2f>(9, 20)[1], -2.0f * c.shiftScale, 1e-5f);
    }
    // No g in range: nothing is written.
    ReprojectionFrame frame = StillFrame();
    frame.ax = 600.0f;
    cv::Mat detail = Map(0.0f);
    cv::Mat carry = Map(0.0f);
    cv::Mat shift = Field(0.0f, 0.0f);
    // Distance 0 would give a full carry of 1 if g were in range, so the zeros below show that the
    // pixels were skipped.
    BoundaryRow(frame, detail, radius, Map(0.0f), Field(4.0f, -2.0f), carry, shift, 9);
    EXPECT_EQ(cv::countNonZero(carry), 0);
    EXPECT_EQ(cv::countNonZero(detail), 0);
}

TEST(UhdReprojectionRows, LimitKeepsGeneratedDetailWhereThePhotographIsNotCarried) {
    struct Case {
        const char* name;
        bool automatic;
        bool coverageSource;
        float residualX;
        float support;  // < 0: no source-only support
        // The limit is (1 - carried share) * envelope * limit map * (1 - support). The automatic
        // share is 0.5 * 0.6 = 0.3, giving 0.7 * 0.4 = 0.28. On a quarter of the road the share is
        // 0.75 * 0.3 + 0.25 * 1 = 0.475, giving 0.21.
        float expected;
        float road = -1.0f;  // < 0: no mouth road
    };
    // envelope 0.8, limit map 0.5, full coverage; the visible still frame carries v = 1.
    const Case cases[] = {
        // A mouth setting's road takes the visibility weight (1), the rest the automatic one (0.3).
        {"automatic beyond the mouth road", true, false, 0.0f, -1, (1.0f - 0.5f * 0.6f) * 0.8f * 0.5f, 0.0f},
        {"the mouth road's own pull", true, false, 0.0f, -1, 0.0f, 1.0f},
        {"a quarter on the mouth road", true, false, 0.0f, -1, (1.0f - (0.75f * 0.3f + 0.25f)) * 0.8f * 0.5f, 0.25f},
        {"carried photograph", false, false, 0.0f, -1, 0.0f},
        {"residual off the grid", false, false, -900.0f, -1, 0.8f * 0.5f},
        {"automatic weight", true, false, 0.0f, -1, (1.0f - 0.5f * 0.6f) * 0.8f * 0.5f},
        {"automatic with a coverage source", true, true, 0.0f, -1, 0.8f * 0.5f},
        {"source-only support", false, false, -900.0f, 0.25f, 0.8f * 0.5f * 0.75f},
    };
    for (const Case& c : cases) {
        ReprojectionFrame frame = StillFrame();
        LimitInputs in;
        // The inputs hold only a pointer, so the frame must outlive the LimitRow call.
        in.frame = &frame;
        in.residual = Field(c.residualX, 0.0f);
        in.automaticActive = c.automatic;
        // With a coverage source the automatic weight no longer counts as carried photograph, and
        // the limit returns to the full 0.8 * 0.5 = 0.4.
        in.coverageSource = c.coverageSource;
        in.blend = 0.5f;
        in.automaticWeight = Map(0.6f);
        in.envelope = Map(0.8f);
        in.limitMap = Map(0.5f);
        if (c.support >= 0.0f) in.sourceOnlySupport = Map(c.support);
        if (c.road >= 0.0f) in.mouthRoad = Map(c.road);
        // Preset to a value no case expects, so an expected 0 proves that the row was written.
        cv::Mat limit = Map(-1.0f);
        LimitRow(in, limit, 100);
        EXPECT_NEAR(limit.at<float>(100, 200), c.expected, 1e-6f) << c.name;
    }
}

TEST(UhdReprojectionSupport, AlignedSupportIsTheSupportOfTheMovedGeometry) {
    const std::vector<Point2d> face = source_only_test::Face();
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, face);
    const UhdFeaturePixelPolicy eyes{2, 1, false};
    cv::Mat support;
    // Built with the same policy and the same 2.5 as the aligned supports below, so that the
    // offset is the only difference between them.
    ASSERT_TRUE(BuildUhdSourceOnlySupport(geometry, eyes, support, {}, 2.5).ok());
    ASSERT_FALSE(support.empty());

    // Starts filled, so that finding it empty shows the call cleared it and did not merely leave
    // it alone.
    cv::Mat aligned = Map(1.0f);
    EXPECT_TRUE(BuildAlignedSourceOnlySupport(&geometry, eyes, support, 0.0, 0.0, 2.5, aligned, {}).ok());
    EXPECT_TRUE(aligned.empty()) << "no offset: the pull pass reads the unshifted support";
    EXPECT_TRUE(BuildAlignedSourceOnlySupport(&geometry, eyes, cv::Mat(), 3.0, 2.0, 2.5, aligned, {}).ok());
    EXPECT_TRUE(aligned.empty());

    // A whole-pixel offset moves the support by exactly that much.
    ASSERT_TRUE(BuildAlignedSourceOnlySupport(&geometry, eyes, support, 6.0, -4.0, 2.5, aligned, {}).ok());
    ASSERT_EQ(aligned.size(), support.size());
    cv::Mat expected;
    // warpAffine takes this as the map from source to destination: the support at (x, y) lands on
    // (x + 6, y - 4).
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 6, 0, 1, -4);
    cv::warpAffine(support, expected, shift, support.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    EXPECT_LT(cv::norm(aligned, expected, cv::NORM_INF), 1e-3);
    // Guards the comparison above, which two all-zero maps would also pass.
    EXPECT_GT(cv::sum(aligned)[0], 100.0);

    // A NaN offset counts as an offset: the builder runs, fails on the geometry and leaves it empty.
    EXPECT_TRUE(BuildAlignedSourceOnlySupport(&geometry, eyes, support, kNaN, 0.0, 2.5, aligned, {}).ok());
    EXPECT_TRUE(aligned.empty());

    // Cancellation is the only failure handed back.
    const Status cancelled =
        BuildAlignedSourceOnlySupport(&geometry, eyes, support, 1.0, 0.0, 2.5, aligned, [] { return true; });
    // Unlike the geometry failure above, which still reports ok, a cancelled build returns its
    // status. The aligned map is empty in both cases.
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_TRUE(aligned.empty());
}

}  // namespace
}  // namespace velmora
