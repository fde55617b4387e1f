/*
 * Checks the path from per-frame crop measurements to a smoothed track, and from the track back to
 * crops. The one-dimensional smoother is tested first, then SmoothCropTrack, which yields a
 * standard, a strong and a pinned state sequence. CropAtFrame and CropAtTime read those sequences
 * by absolute frame number, so results depend on the start frame given to SmoothCropTrack. Damped
 * extrapolation and the smoother's impulse kernel are tested separately.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/CropTrackInternal.h"

namespace velmora {
namespace {

CropMeasurement Measured(double cx, double cy, double extent, double angle, double confidence = 1.0) {
    return {true, CropTransformFromGeometry({cx, cy}, extent, angle, 512), confidence};
}

// Only the crop size is set; the other fields keep their defaults, so this stands for a frame
// where no face was measured.
CropMeasurement Missing() {
    CropMeasurement m;
    m.crop.size = 512;
    return m;
}

// Two cases give empty output: two measurements against one variance, and three slots of which
// none holds a value.
TEST(RtsSmooth1d, RejectsMismatchedOrEmptyInput) {
    std::vector<std::optional<double>> z = {1.0, 2.0};
    std::vector<double> r = {1.0};
    EXPECT_TRUE(RtsSmooth1d(z, r, 0.1, 1.0).position.empty());
    std::vector<std::optional<double>> none(3);
    std::vector<double> r3(3, 1.0);
    EXPECT_TRUE(RtsSmooth1d(none, r3, 0.1, 1.0).variance.empty());
}

TEST(RtsSmooth1d, ExtrapolatesBeforeTheFirstMeasurement) {
    std::vector<std::optional<double>> z = {std::nullopt, 0.0, 1.0, 2.0, 3.0};
    std::vector<double> r(5, 1e-6);
    const Rts1dResult out = RtsSmooth1d(z, r, 1e-4, 1.0);
    ASSERT_EQ(out.position.size(), 5u);
    EXPECT_NEAR(out.velocity[1], 1.0, 0.05);
    // The leading gap is filled by one step back at the first measured velocity, giving about 0 -
    // 1 = -1. The tight tolerance shows this is an exact step, not a second fit.
    EXPECT_NEAR(out.position[0], out.position[1] - out.velocity[1], 1e-12);
}

TEST(SmoothCropTrack, ValidityAndConstantTracks) {
    // A track must begin with a measured frame; a leading gap makes it invalid, just as an empty
    // series does.
    std::vector<CropMeasurement> open = {Missing(), Measured(100, 100, 200, 0)};
    EXPECT_FALSE(SmoothCropTrack(0, open, {}).valid);
    EXPECT_FALSE(SmoothCropTrack(0, {}, {}).valid);

    std::vector<CropMeasurement> one = {Measured(100, 120, 200, 0.1)};
    const SmoothedCropTrack single = SmoothCropTrack(5, one, {});
    ASSERT_TRUE(single.valid);
    // State centres are stored divided by referenceExtent, so they must be multiplied by it to get
    // back to image pixels.
    EXPECT_DOUBLE_EQ(single.standardStates[0].centreX * single.referenceExtent, 100);
    EXPECT_EQ(single.standardStates[0].centreXRate, 0.0);

    std::vector<CropMeasurement> constant(12, Measured(300, 200, 250, 0.2));
    const SmoothedCropTrack c = SmoothCropTrack(0, constant, {});
    ASSERT_TRUE(c.valid);
    for (const auto* seq : {&c.standardStates, &c.strongStates, &c.pinnedStates}) {
        for (const CropState& s : *seq) {
            EXPECT_NEAR(s.centreX * c.referenceExtent, 300, 1e-9);
            // Unlike the centre, the extent is the logarithm of a pixel size and needs no scaling
            // by referenceExtent.
            EXPECT_NEAR(std::exp(s.logExtent), 250, 1e-9);
            EXPECT_NEAR(s.angle, 0.2, 1e-12);
            EXPECT_NEAR(s.centreXRate, 0.0, 1e-12);
        }
    }
}

TEST(SmoothCropTrack, PinnedSequencePassesThroughMeasurementsAcrossAGap) {
    // With start frame 10 these six entries are frames 10 to 15, and frames 12 and 13 form the
    // gap.
    std::vector<CropMeasurement> m = {Measured(100, 100, 200, 0), Measured(104, 100, 200, 0), Missing(), Missing(),
                                      Measured(101, 100, 200, 0), Measured(109, 100, 200, 0)};
    const SmoothedCropTrack track = SmoothCropTrack(10, m, {});
    ASSERT_TRUE(track.valid);
    // Indexes 2 and 3 are left out because they have no measurement that the pinned sequence could
    // pass through.
    for (int j : {0, 1, 4, 5}) {
        EXPECT_DOUBLE_EQ(track.pinnedStates[static_cast<size_t>(j)].centreX * track.referenceExtent,
                         m[static_cast<size_t>(j)].crop.centre.x);
    }
    // Off at a measured frame returns the measured crop bit for bit.
    EXPECT_EQ(CropAtFrame(track, 11, TemporalConsistencyMode::Off).cropToImage, m[1].crop.cropToImage);
    // Before and after the track: the first and last states.
    EXPECT_EQ(CropAtFrame(track, 0, TemporalConsistencyMode::Standard).cropToImage,
              CropAtFrame(track, 10, TemporalConsistencyMode::Standard).cropToImage);
    EXPECT_EQ(CropAtFrame(track, 99, TemporalConsistencyMode::Strong).cropToImage,
              CropAtFrame(track, 15, TemporalConsistencyMode::Strong).cropToImage);
    // Smoothing steadies the jitter: the strong sequence moves less than the measurements.
    const double measuredSwing = 109 - 100;
    // Index 0 was measured at 100 and index 5 at 109, so the smoothed change between the ends must
    // be below 9 pixels.
    const double strongSwing = (track.strongStates[5].centreX - track.strongStates[0].centreX) * track.referenceExtent;
    EXPECT_LT(std::abs(strongSwing), measuredSwing);
}

TEST(SmoothCropTrack, AnglesUnwrapAndConfidenceWeights) {
    // These angles lie only about 0.083 radians apart across the half turn. The second is
    // unwrapped to -3.1 + 6.283 = 3.183, so that interpolation doesn't swing through zero.
    std::vector<CropMeasurement> m = {Measured(100, 100, 200, 3.1), Measured(100, 100, 200, -3.1)};
    const SmoothedCropTrack track = SmoothCropTrack(0, m, {});
    ASSERT_TRUE(track.valid);
    EXPECT_NEAR(track.pinnedStates[1].angle, -3.1 + 2 * M_PI, 1e-12);
    const CropTransform half = CropAtTime(track, 0.5, TemporalConsistencyMode::Off);
    // The midpoint of 3.1 and 3.183 is about pi. The absolute value accepts either sign, since pi
    // and -pi are the same direction.
    EXPECT_NEAR(std::abs(half.angle), 3.14, 0.01);

    // A low-confidence outlier moves the smoothed track less than a confident one.
    auto swing = [](double confidence) {
        // Eight frames sit at x = 100 and the middle one at 120; the result is how many pixels the
        // outlier drags the smoothed centre at its own frame.
        std::vector<CropMeasurement> series;
        for (int i = 0; i < 9; ++i)
            series.push_back(Measured(i == 4 ? 120 : 100, 100, 200, 0, i == 4 ? confidence : 1.0));
        const SmoothedCropTrack t = SmoothCropTrack(0, series, {});
        return t.standardStates[4].centreX * t.referenceExtent - 100;
    };
    EXPECT_LT(swing(0.0), swing(1.0) / 4);
}

TEST(CropAtTime, WholeFramesInterpolationAndEnd) {
    std::vector<CropMeasurement> m;
    for (int i = 0; i < 20; ++i) m.push_back(Measured(100 + 2 * i, 100, 200, 0));
    const SmoothedCropTrack track = SmoothCropTrack(0, m, {});
    ASSERT_TRUE(track.valid);
    EXPECT_EQ(CropAtTime(track, 10.0, TemporalConsistencyMode::Standard).cropToImage,
              CropAtFrame(track, 10, TemporalConsistencyMode::Standard).cropToImage);
    // The centre moves 2 pixels per frame, so time 10.5 gives 100 + 2 * 10.5 = 121.
    EXPECT_NEAR(CropAtTime(track, 10.5, TemporalConsistencyMode::Standard).centre.x, 121.0, 0.02);
    // Frame 19 is the last, so later times hold its crop and do not extrapolate.
    EXPECT_EQ(CropAtTime(track, 19.5, TemporalConsistencyMode::Standard).cropToImage,
              CropAtFrame(track, 19, TemporalConsistencyMode::Standard).cropToImage);
}

TEST(ExtrapolateCropState, DampedSteps) {
    CropState s;
    s.centreX = 1.0;
    s.centreXRate = 0.5;
    const CropState same = ExtrapolateCropState(s, 0.0, 0.85);
    EXPECT_EQ(same.centreX, 1.0);
    EXPECT_EQ(same.centreXRate, 0.5);
    // One step adds the full rate, 1.0 + 0.5 = 1.5, and then damps the rate to 0.5 * 0.85 = 0.425.
    const CropState one = ExtrapolateCropState(s, 1.0, 0.85);
    EXPECT_NEAR(one.centreX, 1.5, 1e-12);
    EXPECT_NEAR(one.centreXRate, 0.425, 1e-12);
    // Going backwards is damped in the same way: two steps cover 1 + 0.85 = 1.85 rates, giving 1.0
    // - 0.925 = 0.075.
    const CropState back = ExtrapolateCropState(s, -2.0, 0.85);
    EXPECT_NEAR(back.centreX, 1.0 - 1.85 * 0.5, 1e-12);
    // Damped steps form a geometric series with the limit 1 / (1 - 0.85), so however long the gap,
    // the centre stays near or below 1.0 + 0.5 / 0.15 = 4.33.
    const CropState far = ExtrapolateCropState(s, 1000.0, 0.85);
    EXPECT_LT(far.centreX, 1.0 + 0.5 / 0.15 + 1e-9);
}

TEST(CropSmootherImpulseWeights, KernelSumsToOneAndPeaksAtTheCentre) {
    const std::vector<double> w = CropSmootherImpulseWeights(1.1, 8);
    // The kernel has one entry more than the second argument, which puts its centre at index 4
    // here.
    ASSERT_EQ(w.size(), 9u);
    double sum = 0.0;
    for (double v : w) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_GT(w[4], w[3]);
    EXPECT_GT(w[4], w[0]);
    EXPECT_EQ(CropSmootherImpulseWeights(1.1, 2).size(), 3u);
}

}  // namespace
}  // namespace velmora
