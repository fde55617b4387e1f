/*
 * Runs StabilizeTemporalFeatureGeometry on synthetic frames and checks its image, occlusion,
 * landmarks and counters against numbers worked out in each test. Edited, with the shared Sequence
 * helper, makes a current frame and neighbours whose edits differ by a known offset; Observe wraps
 * the neighbours as views, and Stabilize makes the call. The input images are ramps whose values
 * encode position, so an output value tells where it was sampled. Three outcomes are kept apart: a
 * warped result, a plain copy of the input (ExpectCopy), and a reset result after an error or
 * cancellation (ExpectReset).
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "detail/TemporalFeatureGeometry.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using source_only_test::Face;
using source_only_test::PlaceEllipse;
using source_only_test::Sequence;
using source_only_test::SequenceFrame;
using source_only_test::TranslateFeature;

constexpr int kMouth = 2;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ramps that bilinear sampling reproduces: red x / 512, green y / 512; occlusion x + 64 y.
cv::Mat RampImage() {
    // One pixel of horizontal shift changes red by 1/512 and one of vertical shift changes green
    // by as much, so red x 512 reads back the sampled x. Bilinear interpolation is exact on such a
    // ramp, which permits tolerances near 1e-6.
    cv::Mat image(512, 512, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) image.at<cv::Vec3f>(y, x) = {x / 512.0f, y / 512.0f, 0.25f};
    }
    return image;
}

cv::Mat RampOcclusion() {
    // A cell covers 8 image pixels, so a shift of 0.288 px moves the sample by 0.036 cells and
    // changes the value by 0.036; a vertical step of one cell would change it by 64.
    cv::Mat occlusion(64, 64, CV_32FC1);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) occlusion.at<float>(y, x) = static_cast<float>(x + 64 * y);
    }
    return occlusion;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are compared first because cv::norm requires them to match; the short-circuit
    // keeps it from being called otherwise. The comparison is exact, without tolerance.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

bool SameLandmarks(const std::vector<Point2d>& a, std::span<const Point2d> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // NaN never equals itself, so a point whose x is NaN on both sides counts as equal, and
        // its y is then not compared.
        const bool bothNaN = std::isnan(a[i].x) && std::isnan(b[i].x);
        if (!bothNaN && (a[i].x != b[i].x || a[i].y != b[i].y)) return false;
    }
    return true;
}

// A frame whose feature k carries the edit (dx, dy) on top of the face.
SequenceFrame Edited(int k, double dx, double dy, const std::vector<Point2d>& face = Face()) {
    // All three landmark sets start as the same face and only the edited one is moved, so the edit
    // offset of feature k is exactly (dx, dy) and the other features carry none. The offset in
    // time is 0 until a caller or Sequence sets it.
    SequenceFrame frame{0, face, face, face};
    TranslateFeature(frame.edited, k, dx, dy);
    return frame;
}

// The observations view the frames' landmarks: the frames must outlive them.
std::vector<TemporalFeatureObservation> Observe(const std::vector<SequenceFrame>& frames) {
    std::vector<TemporalFeatureObservation> observations;
    // Each observation starts as usable with weight 1; tests of unusable or weightless neighbours
    // change the entry afterwards.
    for (const SequenceFrame& f : frames) observations.push_back({f.offset, f.geometry(), true, 1.0});
    return observations;
}
// Deleted so that Observe(Sequence(...)) does not compile: the frames would be destroyed at the
// end of that statement and the views left dangling. Keep the frames in a named vector.
std::vector<TemporalFeatureObservation> Observe(std::vector<SequenceFrame>&& frames) = delete;

// The state after a failed call: nothing from the inputs and nothing from an earlier use of the
// same result object may remain.
void ExpectReset(const TemporalFeatureGeometryResult& r) {
    EXPECT_TRUE(r.image.empty());
    EXPECT_TRUE(r.occlusion.empty());
    EXPECT_TRUE(r.landmarks.empty());
    EXPECT_TRUE(r.displacement.empty());
    EXPECT_EQ(r.acceptedRegions, 0);
    EXPECT_EQ(r.rejectedRegions, 0);
    EXPECT_EQ(r.changedRegions, 0);
    EXPECT_EQ(r.changedPixels, 0u);
    EXPECT_EQ(r.maxGeneratorPx, 0.0);
    EXPECT_EQ(r.appliedFraction, 0.0);
}

// The state when the call succeeds but nothing moves. The accepted and rejected counts are left to
// the caller, as they differ between a feature refused for lack of pairs, one accepted with zero
// pull, and one never considered.
void ExpectCopy(const TemporalFeatureGeometryResult& r, const cv::Mat& image, const cv::Mat& occlusion,
                std::span<const Point2d> edited) {
    EXPECT_TRUE(Same(r.image, image));
    EXPECT_TRUE(Same(r.occlusion, occlusion));
    // The outputs must be separate buffers, not headers sharing the input's pixels; otherwise
    // writing to the result would change the caller's image.
    EXPECT_NE(r.image.data, image.data);
    EXPECT_NE(r.occlusion.data, occlusion.data);
    EXPECT_TRUE(SameLandmarks(r.landmarks, edited));
    EXPECT_TRUE(r.displacement.empty());
    EXPECT_EQ(r.changedRegions, 0);
    EXPECT_EQ(r.changedPixels, 0u);
    EXPECT_EQ(r.maxGeneratorPx, 0.0);
    EXPECT_EQ(r.appliedFraction, 0.0);
}

// Every cell's four corner determinants of a sampling field lie within [0.3, 3].
bool Unfolded(const cv::Mat& s) {
    // An empty field runs through no cell and returns true, so callers must first make sure that
    // there is a field.
    for (int y = 0; y + 1 < s.rows; ++y) {
        for (int x = 0; x + 1 < s.cols; ++x) {
            const cv::Vec2f a = s.at<cv::Vec2f>(y, x), b = s.at<cv::Vec2f>(y, x + 1);
            const cv::Vec2f c = s.at<cv::Vec2f>(y + 1, x), e = s.at<cv::Vec2f>(y + 1, x + 1);
            // Each value combines the horizontal and the vertical edge that meet at one corner of
            // the cell. Zero displacement gives 1 four times. If the lower row moves 0.8 px up
            // against the upper one, a vertical edge shrinks to 0.2 and the cell fails the limit
            // of 0.3.
            const float d[4] = {(1 + b[0] - a[0]) * (1 + c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]),
                                (1 + b[0] - a[0]) * (1 + e[1] - b[1]) - (b[1] - a[1]) * (e[0] - b[0]),
                                (1 + c[1] - a[1]) * (1 + e[0] - c[0]) - (c[0] - a[0]) * (e[1] - c[1]),
                                (1 + e[0] - c[0]) * (1 + e[1] - b[1]) - (e[1] - c[1]) * (e[0] - b[0])};
            for (float v : d) {
                // Written as a negated range test so that a NaN determinant also fails.
                if (!(v >= 0.3f && v <= 3.0f)) return false;
            }
        }
    }
    return true;
}

struct Outcome {
    TemporalFeatureGeometryResult result;
    Status status;
};

Outcome Stabilize(const SequenceFrame& current, const std::vector<TemporalFeatureObservation>& observations, int mode,
                  FeatureMotionSmoothing smoothing = {}, const CancelCallback& cancel = {},
                  const cv::Mat& image = RampImage(), const cv::Mat& occlusion = RampOcclusion(),
                  const cv::Mat& editMotion = cv::Mat()) {
    Outcome run;
    // Suppression is fixed to false here, so the suppressed case calls the function directly. Note
    // the order: the function takes the cancel callback before the smoothing strengths, while this
    // helper takes the smoothing first.
    run.status = StabilizeTemporalFeatureGeometry(current.geometry(), image, occlusion, observations, mode, false,
                                                  run.result, cancel, smoothing, editMotion);
    return run;
}

TEST(StabilizeTemporalFeatureGeometry, ConsistencyPullsAnOffsetMouthTowardItsNeighbours) {
    // The neighbours' edit moves the mouth 2 px down; the current frame's edit is 0.8 px further
    // right. Symmetric pairs of equal offsets fit to u0 + sum w (u - u0) / (1 + sum w).
    struct Case {
        int mode;
        double weights;  // sum of the consistency weights used
        double gain;
    };
    // Mode 1 uses the pair at -1 and +1 with weight 0.75 each and gain 0.6; mode 2 adds the pair
    // at -2 and +2 with 0.4 each and has gain 0.85.
    const Case cases[] = {{1, 2 * 0.75, 0.6}, {2, 2 * 0.75 + 2 * 0.4, 0.85}};
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    // The neighbours are identical to each other, so their disagreement is zero and nothing
    // shortens the pull.
    const std::vector<SequenceFrame> neighbours = Sequence(Edited(kMouth, 0.0, 2.0), {-2, -1, 1, 2});
    const cv::Mat image = RampImage();
    const cv::Mat occlusion = RampOcclusion();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Mode 1 gives 0.6 x 1.5 / 2.5 x 0.8 = 0.288 px and mode 2 gives 0.85 x 2.3 / 3.3 x 0.8,
        // about 0.474 px.
        const double shift = c.gain * c.weights / (1.0 + c.weights) * 0.8;  // toward the left
        const Outcome run = Stabilize(current, Observe(neighbours), c.mode);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        const TemporalFeatureGeometryResult& r = run.result;
        EXPECT_EQ(r.acceptedRegions, 1);
        EXPECT_EQ(r.changedRegions, 1);
        EXPECT_EQ(r.rejectedRegions, 0);
        EXPECT_EQ(r.appliedFraction, 1.0);
        ASSERT_EQ(r.displacement.type(), CV_32FC2);
        EXPECT_NEAR(r.maxGeneratorPx, shift, 1e-6);
        EXPECT_GT(r.changedPixels, 0u);
        ASSERT_EQ(r.landmarks.size(), 203u);
        for (int n = 0; n < 203; ++n) {
            const Point2d& e = current.edited[static_cast<size_t>(n)];
            // Only the mouth's 60 points follow. The looser 0.02 px also covers points on the
            // outer lip, which the warp's fade outside the mouth can hold back a little.
            const bool mouth = n >= 48 && n <= 107;
            EXPECT_NEAR(r.landmarks[static_cast<size_t>(n)].x, e.x - (mouth ? shift : 0.0), 0.02) << n;
            EXPECT_NEAR(r.landmarks[static_cast<size_t>(n)].y, e.y, 0.02) << n;
        }
        // Inside the mouth the content moved left by the correction; outside it stayed.
        EXPECT_NEAR(r.image.at<cv::Vec3f>(342, 256)[0], (256.0 + shift) / 512.0, 1e-6);
        // The correction is purely horizontal, so green must still read row 342 although red has
        // moved.
        EXPECT_NEAR(r.image.at<cv::Vec3f>(342, 256)[1], 342.0 / 512.0, 1e-6);
        // Row 200, column 256 lies between the eyes, far from the mouth, and must be
        // bit-identical, not merely close.
        EXPECT_EQ(r.image.at<cv::Vec3f>(200, 256), image.at<cv::Vec3f>(200, 256));
        // Occlusion cell (32, 42) is centred on (259.5, 339.5), inside the mouth.
        EXPECT_NEAR(r.occlusion.at<float>(42, 32), 32.0 + shift / 8.0 + 64.0 * 42.0, 1e-3);
        EXPECT_EQ(r.occlusion.at<float>(10, 10), occlusion.at<float>(10, 10));
    }
}

// An edit motion that moves every pixel of the neutral decode by (dx, dy).
cv::Mat UniformMotion(double dx, double dy) {
    return cv::Mat(512, 512, CV_32FC2, cv::Scalar(static_cast<float>(dx), static_cast<float>(dy)));
}

// The mouth's edit as the current frame's landmarks and as its pixels show it: the decode moves only
// where both tell that the frame stands out from its neighbours.
TEST(StabilizeTemporalFeatureGeometry, TheDecodeMovesOnlyWhereItsPixelsStandOutToo) {
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    const std::vector<SequenceFrame> neighbours = Sequence(Edited(kMouth, 0.0, 2.0), {-1, 1});
    // With both neighbours at weight 0.75 this is 0.288 px, as far as the move may go when nothing
    // holds it back.
    const double pulled = 0.6 * 1.5 / 2.5 * 0.8;  // the landmarks' pull of mode 1
    struct Case {
        const char* what;
        cv::Mat pixels;  // the current frame's pixels' edit; empty: none known
        double shift;    // the mouth's expected move to the left
    };
    // The neighbours' mouth has no horizontal edit, so the pixels' own x motion is how far they
    // stand out. At 0.4 instead of 0.8 px the move is half, 0.144 px. At 0 the pixels already
    // agree with the neighbours, and at -0.8 they would need a move the other way, so nothing
    // moves.
    const Case cases[] = {
        {"no pixels' edit", cv::Mat(), pulled},
        {"pixels that agree with the landmarks", UniformMotion(0.8, 2.0), pulled},
        {"pixels halfway", UniformMotion(0.4, 2.0), pulled / 2.0},
        {"the frame's landmarks alone stand out", UniformMotion(0.0, 2.0), 0.0},
        {"pixels beyond the neighbours' other side", UniformMotion(-0.8, 2.0), 0.0},
    };
    const cv::Mat image = RampImage();
    const cv::Mat occlusion = RampOcclusion();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = Stabilize(current, Observe(neighbours), 1, {}, {}, image, occlusion, c.pixels);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        const TemporalFeatureGeometryResult& r = run.result;
        // The region counts as accepted even when the pixels allow no move: acceptance concerns
        // the landmark correction, changedRegions the decode.
        EXPECT_EQ(r.acceptedRegions, 1);
        if (c.shift == 0.0) {
            ExpectCopy(r, image, occlusion, current.edited);
            continue;
        }
        EXPECT_EQ(r.changedRegions, 1);
        EXPECT_NEAR(r.maxGeneratorPx, c.shift, 1e-6);
        EXPECT_NEAR(r.landmarks[60].x, current.edited[60].x - c.shift, 0.02);
        EXPECT_NEAR(r.image.at<cv::Vec3f>(342, 256)[0], (256.0 + c.shift) / 512.0, 1e-6);
    }
}

TEST(StabilizeTemporalFeatureGeometry, MotionSmoothingPairsOnlyNeighboursOnBothSides) {
    // Neighbours at -1, -2 and +1: the chain holds all three, pairing keeps -1 and +1 with the
    // Gaussian weight of one frame. The -2 neighbour's different edit must not show.
    SequenceFrame far = Edited(kMouth, 0.5, 2.0);
    // Edited leaves the time offset at 0, so it has to be set by hand for a frame that does not
    // come from Sequence.
    far.offset = -2;
    std::vector<SequenceFrame> neighbours = Sequence(Edited(kMouth, 0.0, 2.0), {-1, 1});
    // Appended last, so the observations arrive as -1, 1, -2: the input need not be sorted by
    // time.
    neighbours.push_back(far);
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    // About 0.923, a Gaussian with a standard deviation of 2.5 frames taken one frame away: exp(-1
    // / 12.5).
    const double g = std::exp(-0.5 / 6.25);
    for (const double strength : {1.0, 0.5}) {
        SCOPED_TRACE(strength);
        // At full strength this is 1.846 / 2.846 x 0.8, about 0.519 px; strength scales the pull
        // linearly, so one half gives about 0.259 px.
        const double shift = strength * 2.0 * g / (1.0 + 2.0 * g) * 0.8;
        // Mode 0 leaves the consistency pull out. The first strength belongs to the mouth and the
        // second to the eyes.
        const Outcome run = Stabilize(current, Observe(neighbours), 0, {strength, 0.0});
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_EQ(run.result.acceptedRegions, 1);
        EXPECT_EQ(run.result.changedRegions, 1);
        EXPECT_NEAR(run.result.maxGeneratorPx, shift, 1e-6);
        for (int n = 84; n <= 107; ++n) {  // inner lip: well inside the warped region
            EXPECT_NEAR(run.result.landmarks[static_cast<size_t>(n)].x,
                        current.edited[static_cast<size_t>(n)].x - shift, 1e-4)
                << n;
        }
    }
}

TEST(StabilizeTemporalFeatureGeometry, FeaturesWithoutPairsAreRejected) {
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    const SequenceFrame like = Edited(kMouth, 0.0, 2.0);
    struct Case {
        const char* name;
        std::vector<TemporalFeatureObservation> observations;
        int mode;
        FeatureMotionSmoothing smoothing;
    };
    // These vectors own the landmarks that the observations in the table view, so they must stay
    // in scope until the loop has finished.
    const std::vector<SequenceFrame> noEarlierOne = Sequence(like, {-2, 1, 2});
    const std::vector<SequenceFrame> both = Sequence(like, {-1, 1, 0});
    const std::vector<SequenceFrame> oneSide = Sequence(like, {1, 2});
    const std::vector<SequenceFrame> farOnly = Sequence(like, {-2, 2});
    std::vector<TemporalFeatureObservation> duplicated = Observe(both);
    // Two observations at the same offset make that offset ambiguous, so the pair is lost even
    // though one of them could not have been used anyway.
    duplicated.push_back({1, like.geometry(), false, 1.0});  // a second +1, not even usable
    std::vector<TemporalFeatureObservation> unusable = Observe(both);
    // Entries follow the offsets as listed, -1, 1, 0, so index 1 is the frame at +1 and index 0,
    // used below, the one at -1.
    unusable[1].usable = false;
    std::vector<TemporalFeatureObservation> weightless = Observe(both);
    // A NaN weight must act like no weight; let into the fit, it would spread to the correction
    // and on to the whole warp.
    weightless[0].weight = kNaN;
    const Case cases[] = {
        {"motion without a neighbour at -1", Observe(noEarlierOne), 0, {1.0, 0.0}},
        {"consistency with neighbours on one side only", Observe(oneSide), 2, {}},
        {"two observations at +1", duplicated, 1, {}},
        {"+1 not usable", unusable, 1, {}},
        {"-1 without weight", weightless, 1, {}},
        {"mode 1 ignores +-2", Observe(farOnly), 1, {}},
    };
    const cv::Mat image = RampImage();
    const cv::Mat occlusion = RampOcclusion();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Stabilize(current, c.observations, c.mode, c.smoothing, {}, image, occlusion);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_EQ(run.result.acceptedRegions, 0);
        // Just the mouth is counted. The eyes carry no edit here and appear in neither counter.
        EXPECT_EQ(run.result.rejectedRegions, 1);
        ExpectCopy(run.result, image, occlusion, current.edited);
    }
}

TEST(StabilizeTemporalFeatureGeometry, CopiesWhenThereIsNothingToDo) {
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    const std::vector<SequenceFrame> neighbours = Sequence(Edited(kMouth, 0.0, 2.0), {-1, 1});
    const std::vector<TemporalFeatureObservation> observations = Observe(neighbours);
    const SequenceFrame unedited = Edited(kMouth, 0.0, 0.0);
    const std::vector<SequenceFrame> uneditedNeighbours = Sequence(unedited, {-1, 1});
    struct Case {
        const char* name;
        // A pointer lets the table name the frame without copying its landmarks.
        const SequenceFrame* frame;
        std::vector<TemporalFeatureObservation> observations;
        int mode;
        bool suppressed;
        FeatureMotionSmoothing smoothing;
    };
    // None of these rows reaches the pairing stage for a feature, so both counters stay at 0. That
    // separates them from features without pairs, which count as rejected, although the output is
    // the same copy.
    const Case cases[] = {
        {"suppressed", &current, observations, 2, true, {1.0, 1.0}},
        {"mode 0 without smoothing", &current, observations, 0, false, {}},
        {"no observations", &current, {}, 2, false, {1.0, 1.0}},
        {"no edit", &unedited, Observe(uneditedNeighbours), 2, false, {}},
    };
    const cv::Mat image = RampImage();
    const cv::Mat occlusion = RampOcclusion();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalFeatureGeometryResult r;
        // Called directly because the suppressed flag varies between the rows and the helper does
        // not pass it on.
        ASSERT_TRUE(StabilizeTemporalFeatureGeometry(c.frame->geometry(), image, occlusion, c.observations, c.mode,
                                                     c.suppressed, r, {}, c.smoothing)
                        .ok());
        ExpectCopy(r, image, occlusion, c.frame->edited);
        EXPECT_EQ(r.acceptedRegions, 0);
        EXPECT_EQ(r.rejectedRegions, 0);
    }
}

TEST(StabilizeTemporalFeatureGeometry, AFoldingCorrectionIsAppliedInPart) {
    // Lips 0.5 px apart at the top: the neighbours' outer lip sits 1.5 px lower and their inner lip
    // 1.5 px higher, so the corrections pull the lips across each other and the full warp folds.
    const std::vector<Point2d> face = Face(120.0, 8.0, 9.0);
    SequenceFrame current = Edited(kMouth, 0.0, 1.0, face);
    SequenceFrame like = current;
    // Moves the 36 outer-lip points from 48 down and, on the next line, the 24 inner-lip points
    // from 84 up. Each ring moves as a whole, so the mouth's width and inner opening are unchanged
    // and the shape check has nothing to refuse.
    source_only_test::Translate(like.edited, 48, 36, 0.0, 1.5);
    source_only_test::Translate(like.edited, 84, 24, 0.0, -1.5);
    const std::vector<SequenceFrame> neighbours = Sequence(like, {-2, -1, 1, 2});
    // Mode 2 pulls each lip by 0.85 x 2.3 / 3.3 x 1.5, about 0.89 px. Together that is 1.78 px
    // across a gap of 0.5 px, which is why the full warp cannot be used.
    const Outcome run = Stabilize(current, Observe(neighbours), 2);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    const TemporalFeatureGeometryResult& r = run.result;
    EXPECT_EQ(r.changedRegions, 1);
    const double f = r.appliedFraction;
    EXPECT_GT(f, 0.0);
    EXPECT_LT(f, 1.0);
    // The fraction comes from a bisection of eight halvings, so it is a multiple of 1/256, which a
    // double holds exactly; the comparison needs no tolerance.
    EXPECT_EQ(f * 256.0, std::floor(f * 256.0));
    ASSERT_FALSE(r.displacement.empty());
    EXPECT_TRUE(Unfolded(r.displacement));
    // Dividing by the fraction restores the field at full strength. It must fold, or the reduction
    // would have been needless.
    EXPECT_FALSE(Unfolded(r.displacement / f));  // the whole field folds
    // A single landmark's correction is limited to 1.5 px before scaling, so the scaled field's
    // largest generator cannot exceed that limit times the fraction.
    EXPECT_LE(r.maxGeneratorPx, 1.5 * f + 1e-6);
}

TEST(StabilizeTemporalFeatureGeometry, RefusedMotionCorrectionsAreBlendedInAsFarAsTheyPass) {
    // Eye 0 is nearly closed (1.9 px open) in the current edit; the neighbours' edit opens its
    // lids 0.5 px further each way (2.9 px, fully open). The motion fit would open the eye so far
    // that its open/closed state changes by more than a half; the consistency fit does not. The
    // result blends from the consistency toward the motion corrections by the largest passing
    // multiple of 1/256.
    const auto closedness = [](double opening) {
        // A smoothstep over 1.5..2.5 px, the eye's closedness ramp. At 1.9 px t = 0.4 and the step
        // is 0.352, so the eye counts as 0.648 closed.
        return 1.0 - [](double t) {
            t = std::clamp(t, 0.0, 1.0);
            return t * t * (3.0 - 2.0 * t);
        }(opening - 1.5);
    };
    const double open = 1.9;
    const double lid = 0.5;
    std::vector<Point2d> face = Face();
    PlaceEllipse(face, 0, 24, 190.0, 200.0, 20.0, open / 2.0);
    const SequenceFrame current = Edited(0, 0.0, -1.0, face);
    SequenceFrame like = current;
    // Moves lid points 1..11 up and 13..23 down, leaving the corners 0 and 12 in place, so the
    // width stays at 40 and only the opening grows.
    source_only_test::Translate(like.edited, 1, 11, 0.0, -lid);
    source_only_test::Translate(like.edited, 13, 11, 0.0, lid);
    const std::vector<SequenceFrame> neighbours = Sequence(like, {-1, 1});

    // The neighbours' width is the same and the aspect differs by only 1 / 40, so the difference
    // in state alone lowers the weights, here to 0.352 of their normal value.
    const double similarity = 1.0 - closedness(open);  // the neighbours are fully open
    const double w1 = 0.75 * similarity;
    // The consistency weight of 0.264 moves each lid by about 0.104 px; the motion weight below,
    // 0.325, moves it by about 0.197 px with no gain factor.
    const double consistency = 0.6 * 2.0 * w1 / (1.0 + 2.0 * w1) * lid;
    const double wm = std::exp(-0.5 / 6.25) * similarity;
    const double motion = 2.0 * wm / (1.0 + 2.0 * wm) * lid;
    // Both lids move by c, so the opening grows by 2c. The consistency correction changes the
    // closedness by about 0.31, within the limit of one half, and the motion correction by about
    // 0.54, beyond it.
    const auto passes = [&](double c) { return closedness(open) - closedness(open + 2.0 * c) <= 0.5; };
    ASSERT_TRUE(passes(consistency));
    ASSERT_FALSE(passes(motion));
    // Counts up one step at a time to the first refusal. As closedness only falls while the eye
    // opens, this gives the same step a bisection would find, about four fifths of the way from
    // the consistency to the motion correction.
    int steps = 0;
    while (steps < 256 && passes(consistency + (steps + 1) / 256.0 * (motion - consistency))) ++steps;
    const double expected = consistency + steps / 256.0 * (motion - consistency);

    const Outcome run = Stabilize(current, Observe(neighbours), 1, {0.0, 1.0});
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    EXPECT_EQ(run.result.acceptedRegions, 1);
    // The one eye appears in both counters: its motion correction was refused as it stood, and the
    // blended one was then accepted.
    EXPECT_EQ(run.result.rejectedRegions, 1);
    EXPECT_EQ(run.result.changedRegions, 1);
    // This is the warp's fraction, not the blend's; the blended correction is applied whole
    // because its warp does not fold.
    EXPECT_EQ(run.result.appliedFraction, 1.0);
    // The middle of each lid carries the blended correction; the warp's fade outside the eye lets
    // the lid itself follow a few percent less.
    EXPECT_NEAR(run.result.landmarks[6].y, current.edited[6].y - expected, 0.05 * expected);
    EXPECT_NEAR(run.result.landmarks[18].y, current.edited[18].y + expected, 0.05 * expected);
    // Guards the numbers above: the expected value stays at least a tenth of the gap away from
    // either end, about 0.0093 px, more than the 5 percent tolerance of about 0.0089 px, so
    // neither unblended correction could pass for it.
    EXPECT_GT(expected, consistency + 0.1 * (motion - consistency));
    EXPECT_LT(expected, motion - 0.1 * (motion - consistency));
}

// Eye 0 touching the grid's left edge with a landmark at x = 0 beside it: every fraction of a
// warp that moves the eye left would carry that landmark off the grid.
SequenceFrame EdgeEye(double dx) {
    std::vector<Point2d> face = Face();
    PlaceEllipse(face, 0, 24, 22.0, 200.0, 20.0, 6.0);
    // The ellipse covers only the eye's 24 points, so the pupil has to be moved to the new centre
    // as well.
    face[197] = {22.0, 200.0};
    face[150] = {0.0, 200.0};
    // The 1 px upward edit is shared by the current frame and its neighbours, so the eye carries
    // an edit even with dx = 0 while only dx differs between them.
    return Edited(0, dx, -1.0, face);
}

TEST(StabilizeTemporalFeatureGeometry, WhenNoFractionPassesSmoothingFallsBackToTheModeAlone) {
    const SequenceFrame current = EdgeEye(0.8);
    // The neighbours have no horizontal edit, so the current frame's 0.8 px is pulled left, toward
    // the grid's edge.
    const std::vector<SequenceFrame> neighbours = Sequence(EdgeEye(0.0), {-2, -1, 1, 2});
    const std::vector<TemporalFeatureObservation> observations = Observe(neighbours);
    struct Case {
        int mode;
        int accepted;
        int rejected;
    };
    // Mode 0 alone does nothing; mode 1 alone builds the eye's region, which is refused as well.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}};
    const cv::Mat image = RampImage();
    const cv::Mat occlusion = RampOcclusion();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Outcome smoothed = Stabilize(current, observations, c.mode, {0.0, 1.0}, {}, image, occlusion);
        // The run without smoothing gives the reference: the smoothed run must end with the same
        // copy and the same counters, so its own failed attempt must leave no trace in them.
        const Outcome plain = Stabilize(current, observations, c.mode, {}, {}, image, occlusion);
        ASSERT_TRUE(smoothed.status.ok());
        ASSERT_TRUE(plain.status.ok());
        for (const Outcome* run : {&smoothed, &plain}) {
            ExpectCopy(run->result, image, occlusion, current.edited);
            EXPECT_EQ(run->result.acceptedRegions, c.accepted);
            EXPECT_EQ(run->result.rejectedRegions, c.rejected);
        }
    }
}

TEST(StabilizeTemporalFeatureGeometry, InvalidInputsAreCodeSevenAndLeaveTheResultReset) {
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    const std::vector<SequenceFrame> neighbours = Sequence(Edited(kMouth, 0.0, 2.0), {-1, 1});
    const std::vector<TemporalFeatureObservation> observations = Observe(neighbours);
    const cv::Mat image = RampImage();
    const cv::Mat occlusion = RampOcclusion();
    // Cloned before it is spoilt, because a plain cv::Mat copy shares its pixels and would put the
    // infinity into the valid image as well.
    cv::Mat infinite = image.clone();
    infinite.at<cv::Vec3f>(5, 7)[1] = std::numeric_limits<float>::infinity();
    cv::Mat nanOcclusion = occlusion.clone();
    nanOcclusion.at<float>(3, 3) = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int mode;
        FeatureMotionSmoothing smoothing;
        cv::Mat image;
        cv::Mat occlusion;
        // Defaults to an empty matrix, which means that no pixel edit is known and is valid, so
        // rows about other inputs leave it out.
        cv::Mat editMotion = cv::Mat();
    };
    cv::Mat nanMotion = UniformMotion(0.0, 1.0);
    nanMotion.at<cv::Vec2f>(9, 9)[0] = std::numeric_limits<float>::quiet_NaN();
    // Each row breaks one input and keeps the rest valid, so the refusal can be traced to it.
    // Modes 0..2 and strengths 0..1 are accepted elsewhere in these tests; the rows lie outside
    // these ranges or are NaN.
    const Case cases[] = {
        {"mode 3", 3, {}, image, occlusion},
        {"mode -1", -1, {}, image, occlusion},
        {"mouth 1.2", 1, {1.2, 0.0}, image, occlusion},
        {"eyes NaN", 1, {0.0, kNaN}, image, occlusion},
        {"eyes negative", 1, {0.0, -0.1}, image, occlusion},
        {"four channels", 1, {}, cv::Mat(512, 512, CV_32FC4, cv::Scalar::all(0.5)), occlusion},
        {"small image", 1, {}, cv::Mat(256, 512, CV_32FC3, cv::Scalar::all(0.5)), occlusion},
        {"small occlusion", 1, {}, image, cv::Mat(32, 32, CV_32FC1, cv::Scalar(0.5))},
        {"integer occlusion", 1, {}, image, cv::Mat(64, 64, CV_8UC1, cv::Scalar(1))},
        {"infinite pixel", 1, {}, infinite, occlusion},
        {"NaN occlusion", 1, {}, image, nanOcclusion},
        {"small edit motion", 1, {}, image, occlusion, cv::Mat(64, 64, CV_32FC2, cv::Scalar::all(0.0))},
        {"one-channel edit motion", 1, {}, image, occlusion, cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.0))},
        {"NaN edit motion", 1, {}, image, occlusion, nanMotion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalFeatureGeometryResult r;
        // Fills the result with leftovers first. With a fresh object the reset check would pass
        // even if the function returned without touching it.
        r.landmarks.resize(3);
        r.acceptedRegions = 4;
        r.image = image.clone();
        const Status status = StabilizeTemporalFeatureGeometry(current.geometry(), c.image, c.occlusion, observations,
                                                               c.mode, false, r, {}, c.smoothing, c.editMotion);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid temporal feature image, mode or strength");
        ExpectReset(r);
    }
}

TEST(StabilizeTemporalFeatureGeometry, CancellationAtAnyCheckIsCodeOneWithTheResultReset) {
    const SequenceFrame current = Edited(kMouth, 0.8, 2.0);
    const std::vector<SequenceFrame> neighbours = Sequence(Edited(kMouth, 0.0, 2.0), {-2, -1, 1, 2});
    const std::vector<TemporalFeatureObservation> observations = Observe(neighbours);
    // The first check comes before validation, so even an invalid mode is cancelled.
    {
        TemporalFeatureGeometryResult r;
        // Mode 3 would be refused as an invalid argument, so the Cancelled code shows that the
        // callback is asked before validation.
        const Status status = StabilizeTemporalFeatureGeometry(current.geometry(), RampImage(), RampOcclusion(),
                                                               observations, 3, false, r, [] { return true; }, {});
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Feature geometry cancelled");
    }
    // Stop at the n-th question, for every n until the call gets through.
    bool finished = false;
    // The bound of 200 ends the loop should the call never succeed; normally it stops as soon as n
    // exceeds the number of questions asked in a full run.
    for (int n = 1; n < 200 && !finished; ++n) {
        SCOPED_TRACE(n);
        int asked = 0;
        const CancelCallback cancel = [&] {
            if (++asked < n) return false;
            // For even n the callback throws instead of returning true. Both must end as
            // Cancelled, and the exception must not reach the caller.
            if (n % 2 == 0) throw std::runtime_error("stop");
            return true;
        };
        const Outcome run = Stabilize(current, observations, 2, {}, cancel);
        if (run.status.ok()) {
            finished = true;
            // The first run that gets through must have done the real work, so the earlier stops
            // were spread over a complete warp and not over an early return.
            EXPECT_EQ(run.result.changedRegions, 1);
            continue;
        }
        EXPECT_EQ(run.status.code, StatusCode::Cancelled);
        EXPECT_EQ(run.status.message, "Feature geometry cancelled");
        ExpectReset(run.result);
    }
    // Without this, a function that reported cancellation every time would pass the loop.
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velmora
