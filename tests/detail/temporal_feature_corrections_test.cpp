/*
 * Exercises, on synthetic landmarks alone, the steps that pull a frame's eye and mouth edits
 * toward those of neighbouring frames: measuring a feature, comparing it across frames, pairing
 * neighbours, fitting a correction, smoothing it round the ring, and accepting or scaling it. Face
 * supplies whole 203-point sets with two eyes (k = 0, 1) and a mouth (k = 2); MakeFeature and
 * Candidates feed the pure arithmetic directly. Correction lists run parallel to the indices from
 * FeatureIndices, so ring order and sizes matter in several tests. Limits and weights appear here
 * as numbers and must change together with the code they check.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "detail/TemporalFeatureCorrectionsInternal.h"

namespace velmora {
namespace {

using temporal_feature::BeyondNeighbourDisagreement;
using temporal_feature::BlendCorrections;
using temporal_feature::Candidate;
using temporal_feature::Closedness;
using temporal_feature::CorrectionAcceptable;
using temporal_feature::CorrectionList;
using temporal_feature::Feature;
using temporal_feature::FeatureIndices;
using temporal_feature::FitCorrection;
using temporal_feature::LargestFraction;
using temporal_feature::Membership;
using temporal_feature::PairCandidates;
using temporal_feature::Read;
using temporal_feature::ScaleCorrections;
using temporal_feature::ShapeChangeAcceptable;
using temporal_feature::SmoothCorrections;

constexpr double kPi = std::numbers::pi;

// An eye k centred at (cx, cy) with corners `width` apart along x and an opening of `opening`
// (upper lid at 24k+1..24k+11, lower lid at 24k+23..24k+13, pairs sharing their x).
void PlaceEye(std::vector<Point2d>& p, int k, double cx, double cy, double width, double opening) {
    // Each eye owns a block of 24 points, 0..23 for k = 0 and 24..47 for k = 1. The corners b and
    // b + 12 divide it into two lids, and upper point b + j pairs with lower point b + 24 - j.
    const int b = 24 * k;
    p[b] = {cx - width / 2.0, cy};
    p[b + 12] = {cx + width / 2.0, cy};
    for (int j = 1; j <= 11; ++j) {
        const double x = cx - width / 2.0 + width * j / 12.0;
        // The sine is 0 at the corners and 1 at j = 6, so that middle pair is exactly `opening`
        // apart and the other pairs are closer: at j = 1 an opening of 10 leaves about 2.6.
        const double h = opening / 2.0 * std::sin(kPi * j / 12.0);
        p[b + j] = {x, cy - h};
        p[b + 24 - j] = {x, cy + h};
    }
    // The pupil sits outside the eye's block, at 197 or 198, so anything that rewrites only the 24
    // points must move it separately.
    p[197 + k] = {cx, cy};
}

// A mouth: outer ring 48..83 on an ellipse of semi-axes (a, b) with corners 48 and 66, inner ring
// 84..107 on an ellipse of semi-axes (ai, bi).
void PlaceMouth(std::vector<Point2d>& p, double cx, double cy, double a, double b, double ai, double bi) {
    for (int j = 0; j < 36; ++j) {
        // The angle falls from pi, so 48 is the left corner, 57 the top (j = 9), 66 the right
        // corner (j = 18) and 75 the bottom. Subtracting the sine puts the upper lip first, as
        // image y grows downward.
        const double t = kPi - kPi * j / 18.0;
        p[48 + j] = {cx + a * std::cos(t), cy - b * std::sin(t)};
    }
    for (int j = 0; j < 24; ++j) {
        // With 24 points the same sweep gives 84 as the left corner, 90 the top, 96 the right
        // corner and 102 the bottom; 84 + j and 108 - j share their x.
        const double t = kPi - kPi * j / 12.0;
        p[84 + j] = {cx + ai * std::cos(t), cy - bi * std::sin(t)};
    }
}

// The common starting face. Both eyes are 40 wide and 10 open. The mouth is 80 wide at its outer
// corners and 10 open at its inner lip, and these are the two sizes Read reports for it.
std::vector<Point2d> Face() {
    // Points belonging to no feature stay at the grid's middle, inside the valid range, so a test
    // that spoils one point knows which one caused the refusal.
    std::vector<Point2d> p(203, Point2d{256.0, 256.0});
    PlaceEye(p, 0, 200.0, 200.0, 40.0, 10.0);
    PlaceEye(p, 1, 312.0, 200.0, 40.0, 10.0);
    PlaceMouth(p, 256.0, 340.0, 40.0, 15.0, 30.0, 5.0);
    return p;
}

// Builds a measurement without landmarks. The axes are the image axes and the centre keeps its
// default, so only width, opening and their ratio distinguish two features made here.
Feature MakeFeature(double width, double opening) {
    Feature f;
    f.axis = {1.0, 0.0};
    f.normal = {0.0, 1.0};
    f.width = width;
    f.opening = opening;
    f.measured = true;
    return f;
}

TEST(TemporalFeatureRead, SpanOfWrongLengthIsUnmeasuredForEveryFeature) {
    // 202 and 204 lie on either side of the one accepted count, 203, so a check for "at least" or
    // "at most" that many points would fail here.
    for (size_t count : {size_t{0}, size_t{202}, size_t{204}}) {
        std::vector<Point2d> p = Face();
        p.resize(count, Point2d{256.0, 256.0});
        for (int k = 0; k < 3; ++k) EXPECT_FALSE(Read(p, k).measured) << count << " points, feature " << k;
    }
    const std::vector<Point2d> p = Face();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(Read(p, k).measured) << "feature " << k;
    // A feature index outside 0..2 gives an unmeasured feature, not an error, so callers have to
    // look at `measured`.
    EXPECT_FALSE(Read(p, 3).measured);
    EXPECT_FALSE(Read(p, -1).measured);
}

TEST(TemporalFeatureRead, MeasuresCentreAxisWidthAndOpeningOfARotatedEye) {
    std::vector<Point2d> p = Face();
    PlaceEye(p, 1, 300.0, 220.0, 40.0, 10.0);
    const double angle = 0.3;
    // Rotates only the eye's block about its own centre. A rigid turn leaves centre, width and
    // opening as placed and changes just the two directions.
    for (int n = 24; n < 48; ++n) {
        const double dx = p[n].x - 300.0;
        const double dy = p[n].y - 220.0;
        p[n] = {300.0 + dx * std::cos(angle) - dy * std::sin(angle),
                220.0 + dx * std::sin(angle) + dy * std::cos(angle)};
    }
    const Feature f = Read(p, 1);
    ASSERT_TRUE(f.measured);
    EXPECT_NEAR(f.centre.x, 300.0, 1e-9);
    EXPECT_NEAR(f.centre.y, 220.0, 1e-9);
    EXPECT_NEAR(f.axis.x, std::cos(angle), 1e-12);
    EXPECT_NEAR(f.axis.y, std::sin(angle), 1e-12);
    // The normal is the axis turned by a quarter, (-sin, cos). For an unrotated eye that is (0,
    // 1), pointing down the image from the upper to the lower lid.
    EXPECT_NEAR(f.normal.x, -std::sin(angle), 1e-12);
    EXPECT_NEAR(f.normal.y, std::cos(angle), 1e-12);
    EXPECT_NEAR(f.width, 40.0, 1e-9);
    EXPECT_NEAR(f.opening, 10.0, 1e-9);

    const Feature mouth = Read(p, 2);
    ASSERT_TRUE(mouth.measured);
    EXPECT_NEAR(mouth.width, 80.0, 1e-9);
    EXPECT_NEAR(mouth.opening, 10.0, 1e-9);  // the inner lip, not the outer one
}

TEST(TemporalFeatureRead, OpeningIsTheWidestOfAllElevenLidPairs) {
    // Lid pairs j = 1 and j = 11 sit next to the corners; either may carry the widest opening.
    for (int j : {1, 11}) {
        std::vector<Point2d> p = Face();
        // Moves one pair to 8 px above and below the eye's axis. Its 16 px then exceed the 10 px
        // of the middle pair, so a search that left out the end pairs would still report 10.
        p[24 + j].y = 200.0 - 8.0;
        p[24 + 24 - j].y = 200.0 + 8.0;
        EXPECT_NEAR(Read(p, 1).opening, 16.0, 1e-9) << "pair " << j;
        p = Face();
        // Here 14 px beat the usual 10. The moved inner points remain inside the outer lip, whose
        // half height at that x (29 px from the centre) is about 10.3, so the inner-outside-outer
        // check does not interfere.
        p[84 + j].y = 340.0 - 7.0;
        p[108 - j].y = 340.0 + 7.0;
        EXPECT_NEAR(Read(p, 2).opening, 14.0, 1e-9) << "mouth pair " << j;
    }
}

TEST(TemporalFeatureRead, SizeLimits) {
    struct Case {
        double width;
        double opening;
        bool measured;
    };
    // Both width limits are inclusive, 4 and 230. At a width of 20 the opening may reach 24 but
    // not 24.01. The eye is centred at x = 256, so even 230 px fits the grid and only the size
    // decides.
    const Case cases[] = {
        {3.99, 1.0, false},   {4.0, 1.0, true},   {230.0, 1.0, true},
        {230.01, 1.0, false}, {20.0, 24.0, true}, {20.0, 24.01, false},
    };
    for (const Case& c : cases) {
        std::vector<Point2d> p = Face();
        PlaceEye(p, 0, 256.0, 200.0, c.width, c.opening);
        EXPECT_EQ(Read(p, 0).measured, c.measured) << "width " << c.width << " opening " << c.opening;
    }
}

TEST(TemporalFeatureRead, FeatureBlockMustBeInRangeButOtherPointsNeedNot) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The valid range is 0..511 in both coordinates. NaN and infinity must fail too, which needs
    // comparisons that are false for NaN to lead to refusal.
    const Point2d bad[] = {
        {-0.01, 200.0}, {200.0, 511.01}, {nan, 200.0}, {200.0, std::numeric_limits<double>::infinity()}};
    for (const Point2d& q : bad) {
        std::vector<Point2d> p = Face();
        // Point 30 belongs to eye 1 alone, so eye 0 is still measured; point 100 below is on the
        // mouth's inner ring.
        p[30] = q;
        EXPECT_TRUE(Read(p, 0).measured);
        EXPECT_FALSE(Read(p, 1).measured);
        p = Face();
        p[100] = q;
        EXPECT_FALSE(Read(p, 2).measured);
        p = Face();
        p[197] = q;  // the pupil is not part of the eye's block
        EXPECT_TRUE(Read(p, 0).measured);
    }
    std::vector<Point2d> p = Face();
    // Only the corners then move to the grid's bottom row, 20 px apart, while the lids stay near
    // the middle. The shape is nonsense, but width 20 and opening 4 are within the limits, so the
    // range check decides.
    PlaceEye(p, 0, 255.5, 255.5, 20.0, 4.0);
    p[0] = {0.0, 511.0};  // the grid's corner pixels are in range
    p[12] = {20.0, 511.0};
    EXPECT_TRUE(Read(p, 0).measured);
}

TEST(TemporalFeatureRead, InnerLipPointOutsideTheOuterLip) {
    // Inner point 90 sits straight above the outer lip's top point 57 at the given distance.
    for (double outside : {2.5, 3.5}) {
        std::vector<Point2d> p = Face();
        p[90] = {256.0, 340.0 - 15.0 - outside};
        // The tolerance of 3 px lies between the two distances: at 2.5 the mouth is still
        // measured, at 3.5 it is not.
        EXPECT_EQ(Read(p, 2).measured, outside < 3.0) << outside << " px outside";
    }
}

TEST(TemporalFeatureClosedness, RampsBetweenThreeQuartersAndFiveQuartersOfTheThreshold) {
    struct Case {
        int k;
        double opening;
        double expected;
    };
    // The threshold is 2 px for eyes and 1.5 px for the mouth, so the ramps span 1.5..2.5 and
    // 1.125..1.875 and give one half at the threshold itself. A NaN opening counts as fully
    // closed.
    const Case cases[] = {
        {0, 0.0, 1.0},
        {0, 1.5, 1.0},
        {1, 2.0, 0.5},
        {0, 2.5, 0.0},
        {1, 9.0, 0.0},
        {2, 1.125, 1.0},
        {2, 1.5, 0.5},
        {2, 1.875, 0.0},
        {0, std::numeric_limits<double>::quiet_NaN(), 1.0},
        {2, std::numeric_limits<double>::quiet_NaN(), 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Closedness(c.opening, c.k), c.expected, 1e-12) << "k " << c.k << " opening " << c.opening;
    }
}

TEST(TemporalFeatureMembership, FactorsOfWidthAspectAndState) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Feature current;
        Feature neighbour;
        int k;
        double expected;
    };
    // Width cases keep the aspect at 0.25, so only the width ratio acts: 62 / 40 = 1.55 gives one
    // half and 1.65 nothing; downward, 0.65 gives one half and 0.6 nothing. Aspect differences of
    // 0.064, 0.08 and 0.096 give 1, 0.5 and 0. The state factor is one minus the difference in
    // closedness: an eye going from 1.5 to 2.0 px goes from 1 to 0.5.
    const Case cases[] = {
        {"identical", MakeFeature(40.0, 10.0), MakeFeature(40.0, 10.0), 0, 1.0},
        {"falling half", MakeFeature(40.0, 10.0), MakeFeature(62.0, 15.5), 0, 0.5},
        {"falling gone", MakeFeature(40.0, 10.0), MakeFeature(66.0, 16.5), 0, 0.0},
        {"rising half", MakeFeature(40.0, 10.0), MakeFeature(26.0, 6.5), 0, 0.5},
        {"rising gone", MakeFeature(40.0, 10.0), MakeFeature(24.0, 6.0), 0, 0.0},
        {"aspect within", MakeFeature(100.0, 10.0), MakeFeature(100.0, 16.4), 2, 1.0},
        {"aspect half", MakeFeature(100.0, 10.0), MakeFeature(100.0, 18.0), 2, 0.5},
        {"aspect gone", MakeFeature(100.0, 10.0), MakeFeature(100.0, 19.6), 2, 0.0},
        {"eye closes", MakeFeature(40.0, 1.5), MakeFeature(40.0, 2.5), 0, 0.0},
        {"eye half closed", MakeFeature(40.0, 1.5), MakeFeature(40.0, 2.0), 1, 0.5},
        {"mouth both open", MakeFeature(40.0, 1.9), MakeFeature(40.0, 2.5), 2, 1.0},
        {"nan width ratio", MakeFeature(40.0, 10.0), MakeFeature(nan, 10.0), 0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Membership(c.current, c.neighbour, c.k), c.expected, 1e-9) << c.what;
    }
    // An unmeasured feature on either side gives exactly 0, whatever sizes it still holds.
    Feature unmeasured = MakeFeature(40.0, 10.0);
    unmeasured.measured = false;
    EXPECT_EQ(Membership(unmeasured, MakeFeature(40.0, 10.0), 0), 0.0);
    EXPECT_EQ(Membership(MakeFeature(40.0, 10.0), unmeasured, 0), 0.0);
}

TEST(TemporalFeatureShapeChange, LimitsOfWidthStateAndAspect) {
    struct Case {
        const char* what;
        Feature reference;
        Feature changed;
        int k;
        bool acceptable;
    };
    const Feature open = MakeFeature(100.0, 10.0);
    const Feature narrow = MakeFeature(100.0, 3.0);
    // Allowed are width ratios 0.65..1.55, an aspect change up to 0.08 and a closedness change up
    // to one half. Scaling the opening with the width keeps the aspect at 0.1 in the width cases.
    // For an eye, 2.0 px is half closed and passes, while 1.9 px gives a closedness of 0.648 and
    // fails; the mouth at 1.5 px is just half closed.
    const Case cases[] = {
        {"same", open, MakeFeature(100.0, 10.0), 0, true},
        {"narrow limit", open, MakeFeature(65.0, 6.5), 2, true},
        {"too narrow", open, MakeFeature(64.0, 6.4), 2, false},
        {"wide limit", open, MakeFeature(155.0, 15.5), 2, true},
        {"too wide", open, MakeFeature(156.0, 15.6), 2, false},
        {"aspect limit", open, MakeFeature(100.0, 17.9), 0, true},
        {"aspect too far", open, MakeFeature(100.0, 18.1), 0, false},
        {"eye closed", narrow, MakeFeature(100.0, 1.5), 0, false},
        {"eye half closed", narrow, MakeFeature(100.0, 2.0), 0, true},
        {"eye more than half closed", narrow, MakeFeature(100.0, 1.9), 1, false},
        {"mouth half closed", narrow, MakeFeature(100.0, 1.5), 2, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShapeChangeAcceptable(c.reference, c.changed, c.k), c.acceptable) << c.what;
    }
    Feature unmeasured = open;
    unmeasured.measured = false;
    EXPECT_FALSE(ShapeChangeAcceptable(unmeasured, open, 0));
    EXPECT_FALSE(ShapeChangeAcceptable(open, unmeasured, 0));
}

// Builds bare candidates without geometry. Similarity starts equal to the weight, so after pairing
// has lowered a weight the similarity still shows the input value.
std::vector<Candidate> Candidates(std::initializer_list<std::pair<int, double>> offsetsAndWeights) {
    std::vector<Candidate> list;
    for (const auto& [offset, weight] : offsetsAndWeights) {
        Candidate c;
        c.offset = offset;
        c.weight = weight;
        c.similarity = weight;
        list.push_back(c);
    }
    return list;
}

TEST(TemporalFeaturePairs, KeepsSymmetricPairsWithTheSmallerWeight) {
    struct Case {
        const char* what;
        std::vector<Candidate> input;
        std::vector<std::pair<int, double>> expected;
    };
    // An offset survives only if its opposite is present and both weights are positive. The pair
    // takes the smaller weight, 0.75 and 0.3 becoming 0.3 twice, and the list comes back in
    // ascending offset order whatever the input order.
    const Case cases[] = {
        {"one-sided -2 dropped", Candidates({{-2, 0.5}, {-1, 0.75}, {1, 0.3}}), {{-1, 0.3}, {1, 0.3}}},
        {"unsorted input",
         Candidates({{2, 0.2}, {1, 0.9}, {-1, 0.6}, {-2, 0.4}}),
         {{-2, 0.2}, {-1, 0.6}, {1, 0.6}, {2, 0.2}}},
        {"zero weight pair", Candidates({{-1, 0.0}, {1, 0.8}, {-2, 0.4}, {2, 0.4}}), {{-2, 0.4}, {2, 0.4}}},
        {"no pairs", Candidates({{-2, 0.5}, {-1, 0.5}, {3, 0.5}}), {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<Candidate> list = c.input;
        // The return value is a flag, 1 when at least one pair is left and 0 otherwise, not the
        // number of pairs.
        const double any = PairCandidates(list);
        EXPECT_EQ(any, c.expected.empty() ? 0.0 : 1.0) << c.what;
        ASSERT_EQ(list.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].offset, c.expected[i].first) << c.what << " entry " << i;
            EXPECT_DOUBLE_EQ(list[i].weight, c.expected[i].second) << c.what << " entry " << i;
            // The similarity travels with the candidate unchanged (the helper set it to the weight
            // given on input).
            const auto source = std::find_if(c.input.begin(), c.input.end(),
                                             [&](const Candidate& q) { return q.offset == list[i].offset; });
            ASSERT_NE(source, c.input.end());
            EXPECT_DOUBLE_EQ(list[i].similarity, source->similarity) << c.what;
        }
    }
}

// Landmark storage of one neighbouring frame whose landmark 5 carries the edit offset `offset`.
struct Neighbour {
    std::vector<Point2d> neutral = std::vector<Point2d>(203, Point2d{100.0, 100.0});
    std::vector<Point2d> edited = std::vector<Point2d>(203, Point2d{100.0, 100.0});
    UhdFeatureGeometry geometry;

    explicit Neighbour(Point2d offset) {
        // Landmark 5 is the one the fit tests ask about. Its offset is edited minus neutral, in
        // pixels; the other points carry no edit.
        edited[5] = {100.0 + offset.x, 100.0 + offset.y};
        geometry.neutral = neutral;
        geometry.edited = edited;
        geometry.source = neutral;
    }
};

Candidate CandidateOf(const Neighbour& n, int offset, double weight, const Feature& feature) {
    Candidate c;
    c.offset = offset;
    // The candidate keeps a pointer, so the Neighbour passed in must be a named object that lives
    // as long as the candidate list.
    c.geometry = &n.geometry;
    c.feature = feature;
    c.weight = weight;
    c.similarity = 1.0;
    return c;
}

TEST(TemporalFeatureFit, SymmetricPairPullsTowardTheWeightedMean) {
    std::vector<Point2d> neutral(203, Point2d{100.0, 100.0});
    std::vector<Point2d> edited = neutral;
    edited[5] = {100.4, 100.0};  // u0 = (0.01, 0) over a width of 40
    const Feature current = MakeFeature(40.0, 10.0);
    // The neighbours' feature frames are turned by 90 degrees and half as wide: their offsets
    // must be read in their own frame.
    Feature turned;
    // In this frame the offset (0, 0.6) has 0.6 along the axis, and 0.6 / 20 = 0.03. The offset
    // (-0.2, 0.2) has 0.2 along both axis and normal, giving (0.01, 0.01).
    turned.axis = {0.0, 1.0};
    turned.normal = {-1.0, 0.0};
    turned.width = 20.0;
    turned.measured = true;
    const Neighbour before({0.0, 0.6});  // u(-1) = (0.03, 0)
    const Neighbour after({-0.2, 0.2});  // u(+1) = (0.01, 0.01)
    const double w = 0.5;
    const std::vector<Candidate> list = {CandidateOf(before, -1, w, turned), CandidateOf(after, 1, w, turned)};
    for (double gain : {0.6, 0.85, 1.0}) {
        const Point2d got = FitCorrection(neutral, edited, current, 5, list.data(), list.data() + list.size(), gain);
        // With equal weights at -1 and +1 the slope of the fitted line drops out and its value at
        // time 0 is the weighted mean: (0.01 + 0.5 x 0.04) / 2 = 0.015. The pull of 0.005 over a
        // width of 40 is 0.2 px along x at gain 1, and 0.12 px at gain 0.6.
        const double ax = (0.01 + w * (0.03 + 0.01)) / (1.0 + 2.0 * w);
        const double ay = (0.0 + w * (0.0 + 0.01)) / (1.0 + 2.0 * w);
        EXPECT_NEAR(got.x, 40.0 * gain * (ax - 0.01), 1e-12) << "gain " << gain;
        EXPECT_NEAR(got.y, 40.0 * gain * (ay - 0.0), 1e-12) << "gain " << gain;
    }
}

TEST(TemporalFeatureFit, EmptyDegenerateAndLinearMotionGiveNoCorrection) {
    std::vector<Point2d> neutral(203, Point2d{100.0, 100.0});
    std::vector<Point2d> edited = neutral;
    edited[5] = {100.4, 100.8};
    const Feature current = MakeFeature(40.0, 10.0);
    // An empty candidate range is allowed, even as two null pointers, and gives exactly zero.
    const Point2d none = FitCorrection(neutral, edited, current, 5, nullptr, nullptr, 1.0);
    EXPECT_EQ(none.x, 0.0);
    EXPECT_EQ(none.y, 0.0);

    // Weight 0 leaves the fit with the current frame alone (determinant 0).
    const Neighbour far({5.0, 5.0});
    // With all weight at one moment a line's slope is undetermined, so the fit must return zero
    // before dividing. The neighbours' 5 px offsets would show at once if they leaked in.
    const std::vector<Candidate> weightless = {CandidateOf(far, 1, 0.0, current), CandidateOf(far, -1, 0.0, current)};
    const Point2d degenerate =
        FitCorrection(neutral, edited, current, 5, weightless.data(), weightless.data() + weightless.size(), 1.0);
    EXPECT_EQ(degenerate.x, 0.0);
    EXPECT_EQ(degenerate.y, 0.0);

    // An edit offset that moves linearly in time is fitted exactly: nothing to correct.
    const Neighbour one({0.8, 0.8});
    const Neighbour two({1.2, 0.8});
    // The x offsets are 0.4, 0.8 and 1.2 px at times 0, 1 and 2, a steady 0.4 per frame, so the
    // line passes through the current value whatever the weights. Averaging alone would have
    // pulled it. Both candidates lie on one side: the fit itself does not require pairs.
    const std::vector<Candidate> line = {CandidateOf(one, 1, 0.7, current), CandidateOf(two, 2, 0.3, current)};
    const Point2d linear = FitCorrection(neutral, edited, current, 5, line.data(), line.data() + line.size(), 1.0);
    EXPECT_NEAR(linear.x, 0.0, 1e-12);
    EXPECT_NEAR(linear.y, 0.0, 1e-12);
}

TEST(TemporalFeatureFit, CorrectionIsLimitedToOneAndAHalfPixels) {
    std::vector<Point2d> neutral(203, Point2d{100.0, 100.0});
    std::vector<Point2d> edited = neutral;
    const Feature current = MakeFeature(40.0, 10.0);
    const Neighbour before({30.0, 40.0});
    const Neighbour after({30.0, 40.0});
    // The neighbours' offsets are 50 px long and the current one is zero, so the unlimited pull
    // would be two thirds of that, about 33 px. Shortening the vector as a whole, not each
    // coordinate, turns it into (0.9, 1.2).
    const std::vector<Candidate> list = {CandidateOf(before, -1, 1.0, current), CandidateOf(after, 1, 1.0, current)};
    const Point2d got = FitCorrection(neutral, edited, current, 5, list.data(), list.data() + list.size(), 1.0);
    EXPECT_NEAR(std::hypot(got.x, got.y), 1.5, 1e-12);
    EXPECT_NEAR(got.x / got.y, 0.75, 1e-12);  // the direction is kept
}

// A frame between its two neighbours, or in line with one of them, cannot be told from the error of
// the landmarks themselves; one beyond both is pulled by what lies beyond the band they span.
TEST(TemporalFeatureFit, OnlyWhatStandsOutFromTheNeighboursDisagreementIsPulled) {
    std::vector<Point2d> neutral(203, Point2d{100.0, 100.0});
    std::vector<Point2d> edited = neutral;
    edited[5] = {100.4, 100.0};  // u0 = (0.01, 0) over a width of 40
    const Feature current = MakeFeature(40.0, 10.0);
    const double w = 0.75;
    const double gain = 0.6;
    struct Case {
        const char* what;
        Point2d before;  // pixel edit offsets of the neighbours at -1 and +1
        Point2d after;
        double expectedX;  // pixel correction along x
        bool far = false;  // with a pair at -2 and +2 as well
        Point2d farBefore{};
        Point2d farAfter{};
    };
    // The pair's mean m and half gap h (normalised): the pull gain x 40 x 2w (m - u0) / (1 + 2w)
    // shortened by gain x 40 x 2w h / (1 + 2w), to nothing when that is longer.
    const auto beyond = [&](double m, double h) {
        // For w = 0.75 and gain 0.6 the factor is 14.4. Agreeing neighbours at -0.01 give 14.4 x
        // -0.02 = -0.288 px. Neighbours at -0.01 and -0.02 give -0.36 shortened by 0.072, again
        // -0.288: the pull reaches from the nearer edge of their band.
        const double pull = gain * 40.0 * 2.0 * w * (m - 0.01) / (1.0 + 2.0 * w);
        const double explained = gain * 40.0 * 2.0 * w * h / (1.0 + 2.0 * w);
        return std::fabs(pull) > explained ? pull - std::copysign(explained, pull) : 0.0;
    };
    const Case cases[] = {
        {"neighbours that agree", {-0.4, 0.0}, {-0.4, 0.0}, beyond(-0.01, 0.0)},
        {"in line with the earlier neighbour", {0.4, 0.0}, {-0.4, 0.0}, 0.0},
        {"between the neighbours", {0.8, 0.0}, {-0.4, 0.0}, 0.0},
        {"beyond both", {-0.4, 0.0}, {-0.8, 0.0}, beyond(-0.015, 0.005)},
        // The nearer pair holds the frame (mean u0, no gap: nothing of its own, beyond(0.01, 0) = 0),
        // and the farther pair, however much it agrees with itself, adds nothing beyond it.
        {"the nearer pair agrees, the farther one stands out",
         {0.4, 0.0},
         {0.4, 0.0},
         beyond(0.01, 0.0),
         true,
         {-0.4, 0.0},
         {-0.4, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All four neighbours are built in each case and stay alive until the calls below are
        // done, since the candidates point to them; the far pair is simply not listed unless asked
        // for.
        const Neighbour before(c.before);
        const Neighbour after(c.after);
        const Neighbour farBefore(c.farBefore);
        const Neighbour farAfter(c.farAfter);
        std::vector<Candidate> list = {CandidateOf(before, -1, w, current), CandidateOf(after, 1, w, current)};
        if (c.far) {
            // Inserting at the front and appending at the back keeps the offsets ascending, -2,
            // -1, 1, 2, the order PairCandidates produces.
            list.insert(list.begin(), CandidateOf(farBefore, -2, 0.4, current));
            list.push_back(CandidateOf(farAfter, 2, 0.4, current));
        }
        const Candidate* first = list.data();
        const Candidate* last = first + list.size();
        // The fit runs first and its result goes into the second call, which can only shorten it.
        // In the far case the fit alone gives about -0.12 px, and the disagreement step takes it
        // back to zero.
        const Point2d fitted = FitCorrection(neutral, edited, current, 5, first, last, gain);
        const Point2d got = BeyondNeighbourDisagreement(neutral, edited, current, 5, first, last, gain, fitted);
        EXPECT_NEAR(got.x, c.expectedX, 1e-12);
        EXPECT_NEAR(got.y, 0.0, 1e-12);
    }
    // Guards the table itself: if these expected values were zero, a function that always returned
    // nothing would pass every case.
    EXPECT_NE(beyond(-0.01, 0.0), 0.0);
    EXPECT_NE(beyond(-0.015, 0.005), 0.0);
}

TEST(TemporalFeatureSmoothing, RingsOfEyeAndMouth) {
    // A constant list must come back unchanged, so the smoothing weights have to add up to 1 on
    // the ring.
    const CorrectionList uniform(25, Point2d{0.3, -0.2});
    const CorrectionList same = SmoothCorrections(0, uniform);
    ASSERT_EQ(same.size(), 25u);
    for (const Point2d& p : same) {
        EXPECT_DOUBLE_EQ(p.x, 0.3);
        EXPECT_DOUBLE_EQ(p.y, -0.2);
    }

    CorrectionList eye(25, Point2d{});
    // The kernel is 1/4, 1/2, 1/4: the 4 at point 0 becomes 2 there and 1 at points 1 and 23,
    // while points two steps away stay at zero.
    eye[0] = {4.0, 8.0};
    eye[24] = {1.0, 1.0};  // pupil
    const CorrectionList smoothedEye = SmoothCorrections(1, eye);
    EXPECT_DOUBLE_EQ(smoothedEye[0].x, 2.0);
    EXPECT_DOUBLE_EQ(smoothedEye[1].y, 2.0);
    EXPECT_DOUBLE_EQ(smoothedEye[23].x, 1.0);  // the ring wraps
    EXPECT_DOUBLE_EQ(smoothedEye[2].x, 0.0);
    EXPECT_DOUBLE_EQ(smoothedEye[24].x, 1.0);  // the pupil is copied, not smoothed or smeared
    EXPECT_DOUBLE_EQ(smoothedEye[22].x, 0.0);

    CorrectionList mouth(60, Point2d{});
    // The outer ring's spike is in x and the inner ring's in y, so a value leaking between entries
    // 35 and 36, neighbours in the list but not on a lip, would appear in the wrong coordinate.
    mouth[35] = {4.0, 0.0};  // last point of the outer ring
    mouth[36] = {0.0, 4.0};  // first point of the inner ring
    const CorrectionList smoothedMouth = SmoothCorrections(2, mouth);
    EXPECT_DOUBLE_EQ(smoothedMouth[35].x, 2.0);
    EXPECT_DOUBLE_EQ(smoothedMouth[34].x, 1.0);
    EXPECT_DOUBLE_EQ(smoothedMouth[0].x, 1.0);   // the outer ring wraps to its start
    EXPECT_DOUBLE_EQ(smoothedMouth[36].x, 0.0);  // ... and does not spill into the inner ring
    EXPECT_DOUBLE_EQ(smoothedMouth[36].y, 2.0);
    EXPECT_DOUBLE_EQ(smoothedMouth[59].y, 1.0);  // the inner ring wraps to its end
    EXPECT_DOUBLE_EQ(smoothedMouth[37].y, 1.0);
    EXPECT_DOUBLE_EQ(smoothedMouth[35].y, 0.0);
}

TEST(TemporalFeatureAcceptance, CorrectedLandmarksMustStayInRangeAndKeepTheShape) {
    const std::vector<Point2d> edited = Face();
    const std::vector<Point2d> working = edited;
    for (int k = 0; k < 3; ++k) {
        // Eyes are tested with the pupil, 25 entries, and the mouth without. The correction list
        // must have exactly one entry per index; one entry short is refused below even though it
        // holds only zeros.
        const std::vector<int> indices = FeatureIndices(k, k < 2);
        const Feature reference = Read(edited, k);
        ASSERT_TRUE(reference.measured);
        const CorrectionList zero(indices.size(), Point2d{});
        EXPECT_TRUE(CorrectionAcceptable(working, indices, edited, reference, k, zero)) << k;
        EXPECT_TRUE(CorrectionAcceptable(working, indices, edited, reference, k,
                                         CorrectionList(indices.size(), Point2d{1.2, -0.7})))
            << k;
        EXPECT_FALSE(
            CorrectionAcceptable(working, indices, edited, reference, k, CorrectionList(indices.size() - 1, Point2d{})))
            << k;
    }

    // One point pushed past the grid's edge fails even though the shape would be fine.
    std::vector<Point2d> nearEdge = Face();
    // Puts the left corner at x = 10. Pushing it by -10 lands on the grid's first column and
    // widens the eye from 40 to 50, a ratio of 1.25 with an aspect change of 0.05, which the shape
    // limits allow. Another 0.01 px leaves the grid.
    PlaceEye(nearEdge, 0, 30.0, 200.0, 40.0, 10.0);
    const std::vector<int> eye = FeatureIndices(0, true);
    const Feature reference = Read(nearEdge, 0);
    ASSERT_TRUE(reference.measured);
    CorrectionList push(eye.size(), Point2d{});
    push[0] = {-10.0, 0.0};
    EXPECT_TRUE(CorrectionAcceptable(nearEdge, eye, nearEdge, reference, 0, push));
    push[0] = {-10.01, 0.0};
    EXPECT_FALSE(CorrectionAcceptable(nearEdge, eye, nearEdge, reference, 0, push));

    // Closing the eye (upper lid down onto the lower one) changes its state.
    CorrectionList close(eye.size(), Point2d{});
    // Each upper point sits half a gap above the axis and moves down by 1.9 of those halves,
    // leaving a twentieth of the gap: 0.5 px at the middle instead of 10. The aspect drops from
    // 0.25 to 0.0125, so that limit refuses it too.
    for (int j = 1; j <= 11; ++j) close[j] = {0.0, 10.0 / 2.0 * std::sin(kPi * j / 12.0) * 1.9};
    EXPECT_FALSE(CorrectionAcceptable(nearEdge, eye, nearEdge, reference, 0, close));

    // The working landmarks outside the feature are kept; the edited ones of the feature are the
    // base, not the working ones.
    std::vector<Point2d> movedWorking = nearEdge;
    // These points are far off the grid. The call passes only because they are replaced by edited
    // landmark plus correction before the range check.
    for (int n = 0; n < 24; ++n) movedWorking[n] = {-50.0, -50.0};
    EXPECT_TRUE(CorrectionAcceptable(movedWorking, eye, nearEdge, reference, 0, CorrectionList(eye.size(), Point2d{})));
}

TEST(TemporalFeatureBlend, BlendAndScale) {
    const CorrectionList a = {{1.0, 2.0}, {-1.0, 0.0}};
    const CorrectionList b = {{3.0, 2.0}, {1.0, -4.0}};
    // The fraction runs from the first list to the second: at 0.5, 1 and 3 give 2, and 0 and -4
    // give -2. At 1 the result is the second list.
    const CorrectionList half = BlendCorrections(a, b, 0.5);
    EXPECT_DOUBLE_EQ(half[0].x, 2.0);
    EXPECT_DOUBLE_EQ(half[1].y, -2.0);
    const CorrectionList end = BlendCorrections(a, b, 1.0);
    EXPECT_DOUBLE_EQ(end[1].x, 1.0);
    const CorrectionList quarter = ScaleCorrections(b, 0.25);
    EXPECT_DOUBLE_EQ(quarter[0].x, 0.75);
    EXPECT_DOUBLE_EQ(quarter[1].y, -1.0);
}

TEST(TemporalFeatureFraction, BisectionSearch) {
    int calls = 0;
    EXPECT_EQ(LargestFraction(
                  [&](double) {
                      ++calls;
                      return true;
                  },
                  8),
              1.0);
    // The full fraction is tried first, so a correction that passes whole costs a single test.
    EXPECT_EQ(calls, 1);

    calls = 0;
    EXPECT_EQ(LargestFraction(
                  [&](double) {
                      ++calls;
                      return false;
                  },
                  8),
              0.0);
    // One test at 1 plus the eight halvings; with none passing the answer stays at the lower
    // bound, 0.
    EXPECT_EQ(calls, 9);

    std::vector<double> tried;
    const double f = LargestFraction(
        [&](double u) {
            tried.push_back(u);
            return u <= 0.3;
        },
        8);
    // Eight halvings give a resolution of 1/256. 76/256 = 0.297 passes the limit of 0.3 and 77/256
    // = 0.301 does not, so the answer is the largest passing multiple.
    EXPECT_EQ(f, 76.0 / 256.0);
    EXPECT_EQ(tried.front(), 1.0);
    EXPECT_EQ(tried[1], 0.5);
    EXPECT_EQ(tried[2], 0.25);

    // A stop flag raised by a test ends the search with the bound reached so far.
    bool stop = false;
    calls = 0;
    const double stopped = LargestFraction(
        [&](double u) {
            ++calls;
            // The flag goes up during the third test, the one at 0.25. That test's own answer
            // still counts, so the search returns 0.25 and asks no further.
            if (u == 0.25) stop = true;
            return u <= 0.3;
        },
        8, &stop);
    EXPECT_EQ(stopped, 0.25);
    EXPECT_EQ(calls, 3);
    // The flag is still up from the previous search, so this one must return 0 without a single
    // test.
    calls = 0;
    EXPECT_EQ(LargestFraction(
                  [&](double) {
                      ++calls;
                      return true;
                  },
                  8, &stop),
              0.0);
    EXPECT_EQ(calls, 0);
}

TEST(TemporalFeatureIndices, ListsPerFeature) {
    const std::vector<int> eye = FeatureIndices(1, false);
    ASSERT_EQ(eye.size(), 24u);
    EXPECT_EQ(eye.front(), 24);
    EXPECT_EQ(eye.back(), 47);
    const std::vector<int> eyeWithPupil = FeatureIndices(0, true);
    // The pupil comes after the ring, at entry 24, which is where the smoothing expects the one
    // entry it copies.
    ASSERT_EQ(eyeWithPupil.size(), 25u);
    EXPECT_EQ(eyeWithPupil[23], 23);
    EXPECT_EQ(eyeWithPupil[24], 197);
    EXPECT_EQ(FeatureIndices(1, true).back(), 198);
    // Asking for the pupil has no effect on the mouth: it stays at 60 entries, the outer ring in
    // 0..35 and the inner ring from 36 on.
    const std::vector<int> mouth = FeatureIndices(2, true);
    ASSERT_EQ(mouth.size(), 60u);
    EXPECT_EQ(mouth.front(), 48);
    EXPECT_EQ(mouth[35], 83);
    EXPECT_EQ(mouth[36], 84);
    EXPECT_EQ(mouth.back(), 107);
}

}  // namespace
}  // namespace velmora
