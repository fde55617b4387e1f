/*
 * Checks how displaced source landmarks of an edited feature are pulled back to their photographed
 * positions with the help of up to four neighbours on either side of the current frame. Scene
 * builds a synthetic frame, its neighbours and their geometries from one true face, and its run
 * method passes in KnownFlow, which answers with known flows and logs the offset of each call.
 * Tests spoil part of a Scene, call run, then compare the log, the counters and the landmarks. Two
 * tests use the public entry point instead, to compare with the temporal step and to try the real
 * flow. The geometries refer to the Scene's point vectors, so a test can still edit these after
 * construction, but they must outlive the run.
 */
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "detail/SourceFeatureTrajectory.h"
#include "detail/SourceFeatureTrajectoryInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using source_feature_trajectory_internal::ReconstructSourceFeatureTrajectoryUsing;
using source_only_test::Face;
using source_only_test::Shifted;
using source_only_test::TranslateFeature;

// NaN compares false with every bound, so a range check of the form "below 0 or above 1" would let
// it pass. The failure cases use it to pin that down.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Smooth(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A smooth photographed texture whose content sits `shift` further along than in the current
// crop; blue carries the frame offset so that the test flow can tell the neighbours apart.
cv::Mat Crop(cv::Point2d shift, int offset) {
    cv::Mat image(512, 512, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Subtracting the shift moves the content by plus the shift: with shift.x = -3, what
            // the current crop shows at x = 100 appears here at x = 97.
            const double u = x - shift.x;
            const double v = y - shift.y;
            // The first two channels stay between 0.3 and 0.7 and depend on position only. The
            // third is constant within a crop, for instance 0.09 for offset -1 and 0.14 for offset
            // 4.
            image.at<cv::Vec3f>(y, x) = {static_cast<float>(0.5 + 0.2 * std::sin(u / 7.0) * std::cos(v / 9.0)),
                                         static_cast<float>(0.5 + 0.2 * std::cos(u / 11.0 + v / 5.0)),
                                         static_cast<float>((offset + 10) / 100.0)};
        }
    }
    return image;
}

// Flows of the known shifts: the backward flow carries a neighbour's pixel back onto the current
// crop exactly, the forward flow misses by `error` pixels.
struct KnownFlow {
    std::map<int, cv::Point2d> shifts;
    // Added to the x part of the forward flow only. Going forward and back then ends exactly this
    // many pixels from the start, which makes it the forward-backward miss that the trust test
    // varies.
    double error = 0.0;
    std::map<int, Status> failures;  // offsets whose flow fails with this status
    // Offsets in the order asked for. A call is logged before its failure is looked up, so a
    // failed flow appears here too.
    std::vector<int> calls;

    Status operator()(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                      const CancelCallback&) {
        // Reads the offset back from the third channel of the neighbour: 0.09 x 100 - 10 gives -1.
        // Rounding is needed because the float value may lie just below the whole number, and a
        // plain cast would then pick the wrong neighbour.
        const int offset = static_cast<int>(std::lround(second.at<cv::Vec3f>(0, 0)[2] * 100.0)) - 10;
        calls.push_back(offset);
        if (failures.count(offset) != 0) return failures[offset];
        const cv::Point2d s = shifts.at(offset);
        // Both flows are constant over the crop. For offset -1 with shift (-3, 1), backward is (3,
        // -1) everywhere and forward is (-3, 1) plus the error.
        backward = cv::Mat(second.size(), CV_32FC2, cv::Scalar(-s.x, -s.y));
        forward = cv::Mat(first.size(), CV_32FC2, cv::Scalar(s.x + error, s.y));
        return Status::Success();
    }
};

// Pixel shift of each neighbour's content against the current crop, by frame offset. Crop, the
// neighbour landmarks and KnownFlow all take their shift from here, so pictures, geometry and flow
// agree with each other.
const std::map<int, cv::Point2d> kShifts = {{-1, {-3, 1}},  {1, {2, -2}}, {-2, {-5, 2}}, {2, {4, 3}},
                                            {-3, {-6, -1}}, {3, {5, 1}},  {-4, {-7, 3}}, {4, {6, -3}}};

// The photographed face is `truth`; the current frame's source landmarks of eye 0 sit `delta`
// away from it, and the edit moves eye 0 one pixel up. Every neighbour photographs the same face
// shifted by its known amount.
struct Scene {
    static constexpr double kDeltaX = 1.2;
    static constexpr double kDeltaY = 1.2;

    // Must be declared before source and edited: members are initialised in declaration order, and
    // both start as copies of this one.
    std::vector<Point2d> truth = Face();
    std::vector<Point2d> source = truth;
    std::vector<Point2d> edited = truth;
    // Each neighbour's landmarks live here because its geometry refers to them. Copying a Scene
    // would leave the copy's geometries pointing at the vectors of the first one.
    std::map<int, std::vector<Point2d>> neighbourSource;
    cv::Mat decode = cv::Mat(512, 512, CV_32FC3, cv::Scalar(0.3, 0.4, 0.5));
    cv::Mat occlusion = cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.25));
    SourceFeatureFrame frame;
    std::vector<SourceFeatureObservation> observations;
    KnownFlow flow;

    // Observations are stored in the order of this list, so with the default offsets index 3 is
    // the neighbour at -1 and index 4 the one at +1. Several cases below rely on these two
    // indices.
    explicit Scene(const std::vector<int>& offsets = {-4, -3, -2, -1, 1, 2, 3, 4}) {
        TranslateFeature(source, 0, kDeltaX, kDeltaY);
        TranslateFeature(edited, 0, 0.0, -1.0);
        frame.image = Crop({0, 0}, 0);
        frame.geometry = source_only_test::Geometry(source, truth, edited);
        flow.shifts = kShifts;
        for (const int offset : offsets) {
            const cv::Point2d s = kShifts.at(offset);
            neighbourSource[offset] = Shifted(truth, s.x, s.y);
        }
        for (const int offset : offsets) add(offset);
    }

    // Appends without checking for an existing entry, so a second call with the same offset
    // creates a duplicate observation; one case uses this on purpose. The offset must already have
    // landmarks in neighbourSource, otherwise at() throws.
    void add(int offset) {
        const cv::Point2d s = kShifts.at(offset);
        SourceFeatureObservation o;
        o.offset = offset;
        o.image = Crop(s, offset);
        o.geometry = source_only_test::Geometry(neighbourSource.at(offset), truth, edited);
        o.usable = true;
        o.mayMatch = true;
        // With the match marked as known, mayMatch is taken as given. Clearing this flag makes the
        // code decide from the pictures instead.
        o.mayMatchKnown = true;
        o.confidence = 1.0;
        observations.push_back(o);
    }

    // Runs the reconstruction with the known flow, no temporal observations and no suppression. In
    // the smoothing pair the first value is the mouth strength and the second the eye strength, so
    // the default moves eye 0 by half and leaves the mouth alone.
    Status run(SourceFeatureTrajectoryResult& result, FeatureMotionSmoothing smoothing = {0.0, 0.5}, int mode = 0,
               const CancelCallback& cancel = {}, bool reconstruct = true) {
        const detail_consistency_internal::DetailFlowEstimator estimate =
            [this](const cv::Mat& a, const cv::Mat& b, cv::Mat& f, cv::Mat& w, const CancelCallback& c) {
                return flow(a, b, f, w, c);
            };
        return ReconstructSourceFeatureTrajectoryUsing(estimate, frame, decode, occlusion, {}, observations, mode,
                                                       false, smoothing, result, cancel, reconstruct);
    }

    // The 24 landmarks 0 to 23 plus landmark 197 make 25 anchors, which is where the factor 25 in
    // the expected counts comes from.
    std::vector<int> anchors() const {
        std::vector<int> a;
        for (int n = 0; n < 24; ++n) a.push_back(n);
        a.push_back(197);
        return a;
    }
};

// The anchors of eye 0 moved `step` of the way from the frame's source landmarks to `target`
// (the true positions when not given), every other landmark unchanged.
void ExpectMovedToward(const Scene& scene, const SourceFeatureTrajectoryResult& r, double step,
                       const std::vector<Point2d>* target = nullptr) {
    const std::vector<Point2d>& goal = target != nullptr ? *target : scene.truth;
    // A fatal assertion returns from this helper only, which protects the indexing below; the
    // calling test goes on.
    ASSERT_EQ(r.sourceLandmarks.size(), 203u);
    std::vector<bool> anchor(203, false);
    for (const int n : scene.anchors()) anchor[static_cast<size_t>(n)] = true;
    for (size_t n = 0; n < 203; ++n) {
        const Point2d& s = scene.source[n];
        // Linear blend: step 0 keeps the source landmark, step 1 lands on the goal. With the 1.2
        // px displacement, step 0.5 leaves 0.6 px in each axis.
        const Point2d expected =
            anchor[n] ? Point2d{s.x + step * (goal[n].x - s.x), s.y + step * (goal[n].y - s.y)} : s;
        EXPECT_NEAR(r.sourceLandmarks[n].x, expected.x, 1e-6) << n;
        EXPECT_NEAR(r.sourceLandmarks[n].y, expected.y, 1e-6) << n;
    }
}

TEST(ReconstructSourceFeatureTrajectory, MovesDisplacedSourceLandmarksTowardTheirTruePositions) {
    for (const double strength : {0.5, 1.0}) {
        SCOPED_TRACE(strength);
        // A fresh scene for each strength, since the call log would otherwise carry over from the
        // previous run.
        Scene scene;
        SourceFeatureTrajectoryResult r;
        const Status status = scene.run(r, {0.0, strength});
        ASSERT_TRUE(status.ok()) << status.message;
        // The consensus is the true position, reached in full (fraction 1), weighted by the strength.
        ExpectMovedToward(scene, r, strength);
        EXPECT_EQ(r.considered, 8);
        EXPECT_EQ(r.references, 8);
        EXPECT_EQ(r.transportedAnchors, 8u * 25u);
        EXPECT_EQ(r.rejectedAnchorCorrespondences, 0u);
        EXPECT_EQ(r.anchorNeighbors, 8);
        EXPECT_EQ(r.rejectedAnchorNeighbors, 0);
        EXPECT_EQ(r.acceptedSourceRegions, 1);
        EXPECT_EQ(r.rejectedSourceRegions, 0);
        EXPECT_FALSE(r.retryableFailure);
        // The displacement is hypot(1.2, 1.2), about 1.697 px, so the mean adjustment is about
        // 0.849 at strength 0.5 and the full length at strength 1.
        EXPECT_NEAR(r.meanAnchorAdjustment, strength * std::hypot(Scene::kDeltaX, Scene::kDeltaY), 1e-6);
        // The stabilised edit itself had nothing to correct.
        EXPECT_EQ(r.changedRegions, 0);
        EXPECT_EQ(cv::norm(r.image, scene.decode, cv::NORM_INF), 0.0);
        ASSERT_EQ(r.landmarks.size(), 203u);
        EXPECT_EQ(r.landmarks[5].y, scene.edited[5].y);
        // Neighbours are visited from near to far, the earlier one first at equal distance,
        // although the observations were stored from -4 to 4.
        EXPECT_EQ(scene.flow.calls, (std::vector<int>{-1, 1, -2, 2, -3, 3, -4, 4}));
    }
}

// Each side is walked outward and stops at the first gap, so a neighbour behind the gap is not
// used even when it is present. Without +2, the neighbours at 3 and 4 get no flow, while the other
// side continues to its own end at -2.
TEST(ReconstructSourceFeatureTrajectory, ADirectionEndsAtItsFirstMissingNeighbour) {
    struct Case {
        const char* name;
        std::vector<int> offsets;
        std::vector<int> flows;
    };
    const Case cases[] = {
        {"no neighbour at -1", {-4, -3, -2, 1, 2, 3, 4}, {1, 2, 3, 4}},
        {"no neighbour at +2", {-2, -1, 1, 3, 4}, {-1, 1, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.offsets);
        SourceFeatureTrajectoryResult r;
        ASSERT_TRUE(scene.run(r).ok());
        const size_t used = c.flows.size();
        EXPECT_EQ(scene.flow.calls, c.flows);
        // Counts the eight candidate offsets, not the observations supplied, so it stays 8 with a
        // gap.
        EXPECT_EQ(r.considered, 8);
        EXPECT_EQ(r.references, static_cast<int>(used));
        EXPECT_EQ(r.transportedAnchors, used * 25u);
        EXPECT_EQ(r.anchorNeighbors, static_cast<int>(used));
        // Fewer neighbours do not change the target: each one leads back to the same true
        // position, so the consensus is still exact.
        ExpectMovedToward(scene, r, 0.5);
    }
}

// The neighbour stays present here but is unfit, and that ends its direction just like a gap. A
// failed flow differs in two ways: it was attempted, so it is in the log, and it marks the result
// as retryable.
TEST(ReconstructSourceFeatureTrajectory, NeighboursThatCannotBeComparedEndTheirDirection) {
    struct Case {
        const char* name;
        void (*spoil)(Scene&);
        std::vector<int> flows;
        bool retryable;
    };
    const Case cases[] = {
        {"two observations at -1", [](Scene& s) { s.add(-1); }, {1, 2, 3, 4}, false},
        {"-1 not usable", [](Scene& s) { s.observations[3].usable = false; }, {1, 2, 3, 4}, false},
        {"-1 without confidence", [](Scene& s) { s.observations[3].confidence = 0.0; }, {1, 2, 3, 4}, false},
        {"-1 with a folding transform",
         [](Scene& s) { s.observations[3].transform = {0.1, 0, 0, 0, 1, 0, 0, 0, 1}; },
         {1, 2, 3, 4},
         false},
        {"-1 known not to match", [](Scene& s) { s.observations[3].mayMatch = false; }, {1, 2, 3, 4}, false},
        {"-1 measured not to match",
         [](Scene& s) {
             // The observation still says mayMatch is true, so only the measurement on the flat
             // picture can turn it down. The value 0.09 still decodes to offset -1, so a flow
             // wrongly requested for it would show up in the log as such.
             s.observations[3].mayMatchKnown = false;
             s.observations[3].image = cv::Mat(512, 512, CV_32FC3, cv::Scalar(0.0, 0.0, 0.09));
         },
         {1, 2, 3, 4},
         false},
        {"-1 measured to match",
         [](Scene& s) { s.observations[3].mayMatchKnown = false; },
         {-1, 1, -2, 2, -3, 3, -4, 4},
         false},
        {"+2 flow fails",
         [](Scene& s) { s.flow.failures[2] = Status::Error(StatusCode::Internal, "flow failed"); },
         {-1, 1, -2, 2, -3, -4},
         true},
        {"+1 edited differently",
         [](Scene& s) {
             // Static because the geometry refers to these points after the lambda has returned.
             static std::vector<Point2d> closed = Face();
             source_only_test::PlaceEllipse(closed, 0, 24, 190.0, 199.0, 20.0, 0.5);
             s.observations[4].geometry.edited = closed;
         },
         {-1, -2, -3, -4},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.spoil(scene);
        SourceFeatureTrajectoryResult r;
        ASSERT_TRUE(scene.run(r).ok());
        EXPECT_EQ(scene.flow.calls, c.flows);
        EXPECT_EQ(r.retryableFailure, c.retryable);
        // The failed flow is in the log but delivers no reference: with +2 failing, six calls give
        // five references and 125 transported anchors.
        const int succeeded = static_cast<int>(c.flows.size()) - (c.retryable ? 1 : 0);
        EXPECT_EQ(r.references, succeeded);
        EXPECT_EQ(r.transportedAnchors, static_cast<uint64_t>(succeeded) * 25u);
        EXPECT_EQ(r.considered, 8);
        ExpectMovedToward(scene, r, 0.5);
    }
}

TEST(ReconstructSourceFeatureTrajectory, AnchorTrustFallsWithTheNeighboursFrameDistance) {
    // With a forward-backward miss of e pixels an anchor sample counts when
    // (1 - s((e - 0.25) x 2)) x exp(-d^2 / 18) exceeds 0.02, d being the neighbour's frame distance.
    for (const double error : {0.0, 0.6, 0.69, 0.7, 0.72}) {
        SCOPED_TRACE(error);
        int offsets = 0;
        for (int d = 1; d <= 4; ++d) {
            // For an error of 0.7 the first factor is 1 - 0.972 = 0.028. Times 0.801 at distance 2
            // this is 0.0224 and counts; times 0.607 at distance 3 it is 0.0170 and does not. Each
            // distance that passes adds the neighbours on both sides.
            if ((1.0 - Smooth((error - 0.25) * 2.0)) * std::exp(-d * d / 18.0) > 0.02) offsets += 2;
        }
        Scene scene;
        scene.flow.error = error;
        SourceFeatureTrajectoryResult r;
        ASSERT_TRUE(scene.run(r).ok());
        // A reference is a neighbour whose flow succeeded, so the count stays 8 even when the
        // anchor check then throws out every sample.
        EXPECT_EQ(r.references, 8);
        EXPECT_EQ(r.transportedAnchors, static_cast<uint64_t>(offsets) * 25u);
        EXPECT_EQ(r.rejectedAnchorCorrespondences, static_cast<uint64_t>(8 - offsets) * 25u);
        EXPECT_EQ(r.anchorNeighbors, offsets);
        if (offsets == 0) {
            EXPECT_EQ(r.rejectedSourceRegions, 1);
            EXPECT_EQ(r.acceptedSourceRegions, 0);
            ExpectMovedToward(scene, r, 0.0);
        }
    }
}

TEST(ReconstructSourceFeatureTrajectory, FeaturesWithoutAnEditStayInactive) {
    Scene scene;
    // The assignment keeps the vector's size and storage, so the geometries of the frame and of
    // the neighbours, which refer to it, see the change without being rebuilt.
    scene.edited = scene.truth;  // eye 0 carries no edit any more
    SourceFeatureTrajectoryResult r;
    // Both strengths are at their maximum, so the inactivity can only come from the missing edit.
    // The feature is skipped before any neighbour is looked at, hence neither accepted nor
    // rejected.
    ASSERT_TRUE(scene.run(r, {1.0, 1.0}).ok());
    EXPECT_EQ(r.acceptedSourceRegions, 0);
    EXPECT_EQ(r.rejectedSourceRegions, 0);
    EXPECT_EQ(r.considered, 0);
    EXPECT_TRUE(scene.flow.calls.empty());
    ExpectMovedToward(scene, r, 0.0);
}

// Each case gives one reason not to reconstruct: zero strength, suppression or no photographed
// neighbours. The result must then equal that of StabilizeTemporalFeatureGeometry called with the
// same arguments, and the source landmarks must stay as they were.
TEST(ReconstructSourceFeatureTrajectory, PlainPathIsTheTemporalGeometryAlone) {
    // The mouth of the current frame is edited 0.8 px further than that of its neighbours.
    std::vector<Point2d> face = Face();
    std::vector<Point2d> edited = face;
    TranslateFeature(edited, 2, 0.8, 2.0);
    std::vector<Point2d> like = face;
    TranslateFeature(like, 2, 0.0, 2.0);
    std::vector<TemporalFeatureObservation> temporal;
    // The geometries refer to face and like, so both vectors have to live until the last call of
    // this test.
    for (const int offset : {-1, 1})
        temporal.push_back({offset, source_only_test::Geometry(face, face, like), true, 1.0});

    struct Case {
        const char* name;
        FeatureMotionSmoothing smoothing;
        bool suppressed;
        bool withSources;
        bool reconstruct;
    };
    const Case cases[] = {
        {"no smoothing", {0.0, 0.0}, false, true, true},
        {"suppressed", {0.5, 0.5}, true, true, true},
        {"no photographed neighbours", {0.5, 0.5}, false, false, true},
    };
    Scene scene;
    scene.frame.geometry = source_only_test::Geometry(face, face, edited);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const SourceFeatureObservation> sources =
            c.withSources ? std::span<const SourceFeatureObservation>(scene.observations)
                          : std::span<const SourceFeatureObservation>();
        SourceFeatureTrajectoryResult r;
        const Status status =
            ReconstructSourceFeatureTrajectory(scene.frame, scene.decode, scene.occlusion, temporal, sources, 1,
                                               c.suppressed, c.smoothing, r, {}, c.reconstruct);
        ASSERT_TRUE(status.ok()) << status.message;
        TemporalFeatureGeometryResult alone;
        ASSERT_TRUE(StabilizeTemporalFeatureGeometry(scene.frame.geometry, scene.decode, scene.occlusion, temporal, 1,
                                                     c.suppressed, alone, {}, c.smoothing)
                        .ok());
        // Compared for exact equality, because both calls should go through the same computation.
        EXPECT_EQ(cv::norm(r.image, alone.image, cv::NORM_INF), 0.0);
        EXPECT_EQ(r.changedRegions, alone.changedRegions);
        EXPECT_EQ(r.acceptedRegions, alone.acceptedRegions);
        ASSERT_EQ(r.landmarks.size(), alone.landmarks.size());
        for (size_t n = 0; n < r.landmarks.size(); ++n) EXPECT_EQ(r.landmarks[n].x, alone.landmarks[n].x) << n;
        ASSERT_EQ(r.sourceLandmarks.size(), 203u);
        for (size_t n = 0; n < 203; ++n) EXPECT_EQ(r.sourceLandmarks[n].x, face[n].x) << n;
        EXPECT_EQ(r.considered, 0);
        EXPECT_EQ(r.references, 0);
    }
    // Without suppression the consistency pull shows: the plain path is not a mere copy.
    SourceFeatureTrajectoryResult r;
    ASSERT_TRUE(ReconstructSourceFeatureTrajectory(scene.frame, scene.decode, scene.occlusion, temporal, {}, 1, false,
                                                   {}, r, {}, true)
                    .ok());
    // Shows that these inputs do make the temporal step change a region, so the comparison above
    // is not limited to inputs where it has nothing to do.
    EXPECT_EQ(r.changedRegions, 1);
}

// Neighbours, edit and eye strength are all in place, as in a run that moves the landmarks; the
// last argument alone switches the work off before any flow is computed.
TEST(ReconstructSourceFeatureTrajectory, ReconstructionOffLeavesTheSourceLandmarks) {
    Scene scene;
    SourceFeatureTrajectoryResult r;
    ASSERT_TRUE(scene.run(r, {0.0, 0.5}, 0, {}, false).ok());
    EXPECT_TRUE(scene.flow.calls.empty());
    EXPECT_EQ(r.considered, 0);
    ExpectMovedToward(scene, r, 0.0);
}

TEST(ReconstructSourceFeatureTrajectory, FailuresCarryTheirExactCodeAndLeaveTheResultUnwritten) {
    struct Case {
        const char* name;
        void (*spoil)(Scene&, FeatureMotionSmoothing&, int&, CancelCallback&);
        StatusCode code;
        const char* message;
    };
    const Case cases[] = {
        {"mouth strength just above 1",
         [](Scene&, FeatureMotionSmoothing& s, int&, CancelCallback&) { s.mouth = 1.0000001; },
         StatusCode::InvalidArgument, "Invalid source feature trajectory input"},
        {"eye strength NaN", [](Scene&, FeatureMotionSmoothing& s, int&, CancelCallback&) { s.eyes = kNaN; },
         StatusCode::InvalidArgument, "Invalid source feature trajectory input"},
        {"frame not aligned to itself",
         [](Scene& s, FeatureMotionSmoothing&, int&, CancelCallback&) { s.frame.transform[2] = 0.5; },
         StatusCode::InvalidArgument, "Invalid source feature trajectory input"},
        {"landmark offset beyond the crop",
         [](Scene& s, FeatureMotionSmoothing&, int&, CancelCallback&) {
             s.frame.landmarkOffset = {256.0, 0.0};
         },
         StatusCode::InvalidArgument, "Invalid source feature trajectory input"},
        {"small frame image",
         [](Scene& s, FeatureMotionSmoothing&, int&, CancelCallback&) {
             s.frame.image = cv::Mat(256, 256, CV_32FC3, cv::Scalar::all(0.5));
         },
         StatusCode::InvalidArgument, "Invalid source feature trajectory input"},
        {"short landmark span",
         [](Scene& s, FeatureMotionSmoothing&, int&, CancelCallback&) {
             // One point fewer than the 203 landmarks required.
             s.frame.geometry.neutral = s.frame.geometry.neutral.first(202);
         },
         StatusCode::InvalidArgument, "Invalid source feature trajectory input"},
        {"invalid mode", [](Scene&, FeatureMotionSmoothing&, int& mode, CancelCallback&) { mode = 3; },
         StatusCode::InvalidArgument, "Invalid temporal feature image, mode or strength"},
        {"cancelled at once",
         [](Scene&, FeatureMotionSmoothing& s, int&, CancelCallback& c) {
             s.eyes = kNaN;  // cancellation comes first
             c = [] { return true; };
         },
         StatusCode::Cancelled, "Source feature trajectory cancelled"},
        {"flow cancelled",
         [](Scene& s, FeatureMotionSmoothing&, int&, CancelCallback&) {
             // A cancelled flow aborts the whole run and keeps its own message, unlike the
             // Internal error earlier, which only ended one direction. By then -1 and 1 have
             // already succeeded, so this also shows that partial work does not reach the result.
             s.flow.failures[-2] = Status::Error(StatusCode::Cancelled, "Refined detail flow cancelled");
         },
         StatusCode::Cancelled, "Refined detail flow cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        FeatureMotionSmoothing smoothing{0.0, 0.5};
        int mode = 0;
        CancelCallback cancel;
        c.spoil(scene, smoothing, mode, cancel);
        SourceFeatureTrajectoryResult r;
        // Marker values that a successful run would overwrite; finding them again below proves
        // that the result was not touched.
        r.considered = 77;
        r.sourceLandmarks.resize(5);
        const Status status = scene.run(r, smoothing, mode, cancel);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(r.considered, 77);
        EXPECT_EQ(r.sourceLandmarks.size(), 5u);
        EXPECT_TRUE(r.image.empty());
    }
}

// Cancels at the n-th question, for n = 1, 2 and so on, until n exceeds the number of questions a
// full run asks. If a run asks k times, the run with n = k + 1 is the first to finish. This
// reaches the cancellation points without naming them.
TEST(ReconstructSourceFeatureTrajectory, CancellationBeforeANeighbourOrAtTheEndIsCodeOne) {
    bool finished = false;
    for (int n = 1; n < 400 && !finished; ++n) {
        SCOPED_TRACE(n);
        int asked = 0;
        const CancelCallback cancel = [&] {
            // The counter keeps rising, so once the n-th question is reached, later ones are
            // answered the same way.
            if (++asked < n) return false;
            // Even values of n throw instead of returning true: an exception from the callback
            // must also come back as a Cancelled status and not escape.
            if (n % 2 == 0) throw std::runtime_error("stop");
            return true;
        };
        Scene scene;
        SourceFeatureTrajectoryResult r;
        r.considered = 77;
        const Status status = scene.run(r, {0.0, 0.5}, 0, cancel);
        if (status.ok()) {
            finished = true;
            EXPECT_EQ(r.acceptedSourceRegions, 1);
            continue;
        }
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(r.considered, 77);
    }
    // Fails if no run completes within the 399 attempts, so the loop cannot pass on cancelled runs
    // alone.
    EXPECT_TRUE(finished);
}

TEST(ReconstructSourceFeatureTrajectory, MeasuredFlowFindsTheTruePositions) {
    // The real refined flow between the textured crops: the consensus lands near the true
    // positions, so the displaced landmarks come closer to them.
    Scene scene;
    // The match is measured from the pictures as well, so neither matching nor flow relies on
    // values given by the test.
    for (SourceFeatureObservation& o : scene.observations) o.mayMatchKnown = false;
    SourceFeatureTrajectoryResult r;
    const Status status = ReconstructSourceFeatureTrajectory(scene.frame, scene.decode, scene.occlusion, {},
                                                             scene.observations, 0, false, {0.0, 1.0}, r, {}, true);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(r.references, 8);
    EXPECT_EQ(r.acceptedSourceRegions, 1);
    const double before = std::hypot(Scene::kDeltaX, Scene::kDeltaY);
    for (const int n : scene.anchors()) {
        const Point2d& p = r.sourceLandmarks[static_cast<size_t>(n)];
        const Point2d& t = scene.truth[static_cast<size_t>(n)];
        // The estimated flow is not exact, so each anchor only has to end within 0.4 x 1.697,
        // about 0.68 px, of its true position.
        EXPECT_LT(std::hypot(p.x - t.x, p.y - t.y), 0.4 * before) << n;
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(ReconstructSourceFeatureTrajectory, AReferenceMapBeyondItsReachRejectsTheFeature) {
    // An edit that carries eye 0 (40 px wide) 30 px up leaves no acceptable reference map at any
    // fraction: the feature is rejected and keeps its landmarks.
    Scene scene;
    // The constructor already moved the eye 1 px up, so this makes 30 px in total. The neighbours'
    // geometries refer to the same vector and change with it, so they still match and the eight
    // references remain.
    TranslateFeature(scene.edited, 0, 0.0, -29.0);
    SourceFeatureTrajectoryResult r;
    ASSERT_TRUE(scene.run(r, {0.0, 1.0}).ok());
    EXPECT_EQ(r.references, 8);
    // All neighbours contributed anchors, so the rejection comes after the consensus step and not
    // from a lack of samples.
    EXPECT_EQ(r.anchorNeighbors, 8);
    EXPECT_EQ(r.acceptedSourceRegions, 0);
    EXPECT_EQ(r.rejectedSourceRegions, 1);
    ExpectMovedToward(scene, r, 0.0);
    EXPECT_EQ(r.meanAnchorAdjustment, 0.0);
}

}  // namespace
}  // namespace velmora
