/*
 * Checks the image signatures that find shot cuts and the colour measure that tells faces apart. A
 * signature is computed from a pixel view, two signatures give a distance, IsShotCut weighs that
 * distance against the neighbouring frames, and ShotAround walks outward from a frame until such a
 * cut or a bound stops it. Face colour follows the same pattern of measure first, then compare. In
 * both, an invalid measurement compares as the full distance of 1.
 */
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/ShotSignature.h"

namespace velmora {
namespace {

// Makes the signature of a single-grey frame. The pitch of a pixel view is in bytes, hence three
// channels times four bytes per float.
ShotSignature Uniform(float value, int w = 64, int h = 48) {
    std::vector<float> pixels(static_cast<size_t>(w * h * 3), value);
    ShotSignature s;
    EXPECT_TRUE(ComputeShotSignature({pixels.data(), w * 3 * 4, w, h, 3, 2}, s).ok());
    return s;
}

TEST(ShotSignature, ViewValidation) {
    std::vector<float> pixels(64 * 64 * 4, 0.5f);
    ShotSignature s;
    // One fault per entry: a width of 31 where 32 is still accepted, two channels, a pitch one
    // byte shorter than a row, and no pixels.
    const std::vector<ShotPixelView> bad = {
        {pixels.data(), 31 * 12, 31, 64, 3, 2},
        {pixels.data(), 64 * 8, 64, 64, 2, 2},
        {pixels.data(), 64 * 12 - 1, 64, 64, 3, 2},
        {nullptr, 64 * 12, 64, 64, 3, 2},
    };
    for (const auto& view : bad) {
        const Status status = ComputeShotSignature(view, s);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid shot signature image.");
        EXPECT_FALSE(s.valid);
    }
    EXPECT_TRUE(ComputeShotSignature({pixels.data(), 32 * 12, 32, 32, 3, 2}, s).ok());
    // Bottom-up rows through a negative pitch.
    EXPECT_TRUE(ComputeShotSignature({pixels.data() + 63 * 64 * 3, -64 * 12, 64, 64, 3, 2}, s).ok());
    std::vector<uint8_t> bytes(64 * 64, 255);
    // One-channel bytes take a pitch equal to the width. Full brightness falls into the last of
    // the 32 luma bins.
    ASSERT_TRUE(ComputeShotSignature({bytes.data(), 64, 64, 64, 1, 0}, s).ok());
    EXPECT_FLOAT_EQ(s.lumaHistogram[31], 1.0f);
}

TEST(ShotSignature, BlackWhiteDistances) {
    const ShotSignature black = Uniform(0.0f), white = Uniform(1.0f);
    EXPECT_FLOAT_EQ(black.lumaHistogram[0], 1.0f);
    // Grey has no colour difference, and that neutral value falls into bin 4 of both chroma
    // histograms.
    EXPECT_FLOAT_EQ(black.blueDifferenceHistogram[4], 1.0f);
    EXPECT_FLOAT_EQ(black.redDifferenceHistogram[4], 1.0f);
    EXPECT_FLOAT_EQ(white.lumaHistogram[31], 1.0f);
    EXPECT_EQ(ShotSignatureDistance(black, black), 0.0);
    EXPECT_NEAR(ShotSignatureDistance(black, white), 0.3, 1e-6);
    EXPECT_EQ(ShotSignatureDistance(black, ShotSignature{}), 1.0);

    // A gradient frame against a flat one: structure term 0.5.
    std::vector<float> ramp(64 * 64 * 3);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) ramp[static_cast<size_t>((y * 64 + x) * 3 + c)] = x / 63.0f;
    ShotSignature r;
    ASSERT_TRUE(ComputeShotSignature({ramp.data(), 64 * 12, 64, 64, 3, 2}, r).ok());
    const double h = ShotSignatureDistance(r, r);
    EXPECT_NEAR(h, 0.0, 1e-9);
    // The flat frame is 64 x 48 and the ramp 64 x 64, so signatures of different image sizes can
    // be compared.
    const double d = ShotSignatureDistance(r, Uniform(0.5f));
    EXPECT_GE(d, 0.25);
}

// Signatures whose pairwise distances the cut test reads, built from the distances directly would
// need a model of the distance; instead, use uniform grey frames: distance(a, b) depends only on the
// luma bins and the chroma stays neutral, so distance = 0.5 x 0.6 x (1 - overlap) = 0.3 for any two
// different grey levels in different bins, and 0 for the same bin.
TEST(IsShotCut, ContextRules) {
    const ShotBoundaryThresholds t;
    const ShotSignature g1 = Uniform(0.1f), g2 = Uniform(0.9f);
    // The arguments are the frame before, the two frames in question and the frame after. A null
    // neighbour means that there is no context on that side.
    EXPECT_TRUE(IsShotCut(nullptr, g1, g2, nullptr, t)) << "0.3 >= low without context";
    EXPECT_FALSE(IsShotCut(nullptr, g1, g1, nullptr, t));
    // The frame after b looks like a: a flash, not a cut.
    EXPECT_FALSE(IsShotCut(nullptr, g1, g2, &g1, t));
    // The frame before already looks like the second one, so the first frame is the odd one out
    // and no cut is reported.
    EXPECT_FALSE(IsShotCut(&g2, g1, g2, nullptr, t));
    // Stable on both sides: a cut.
    EXPECT_TRUE(IsShotCut(&g1, g1, g2, &g2, t));
}

TEST(ShotAround, BoundsAndMissingSignatures) {
    const ShotBoundaryThresholds t;
    int missing = -1;
    int lookups = 0;
    auto counting = [&](int64_t) -> const ShotSignature* {
        ++lookups;
        return nullptr;
    };
    // Frame 50 lies outside the bounds 0 to 40, so the answer is the frame alone, without any
    // lookup, and the missing count is still reset from -1 to 0.
    EXPECT_EQ(ShotAround(50, 0, 40, 0, 100, counting, &missing, t), (std::pair<int64_t, int64_t>{50, 50}));
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(missing, 0);
    // With an empty lookup function the walk stops at once in both directions, and each counts one
    // missing signature.
    EXPECT_EQ(ShotAround(20, 0, 40, 0, 100, {}, &missing, t), (std::pair<int64_t, int64_t>{20, 20}));
    EXPECT_EQ(missing, 2);

    std::map<int64_t, ShotSignature> sigs;
    const ShotSignature a = Uniform(0.1f), b = Uniform(0.9f);
    for (int64_t f = 0; f <= 100; ++f) sigs[f] = f < 30 ? a : b;
    // The map lookup throws for a frame it does not hold, so the test also fails if the walk asks
    // for anything outside 0 to 100.
    auto lookup = [&](int64_t f) -> const ShotSignature* { return &sigs.at(f); };
    EXPECT_EQ(ShotAround(10, 0, 100, 0, 100, lookup, &missing, t), (std::pair<int64_t, int64_t>{0, 29}));
    EXPECT_EQ(ShotAround(60, 0, 100, 0, 100, lookup, &missing, t), (std::pair<int64_t, int64_t>{30, 100}));
    EXPECT_EQ(missing, 0);
    // The shot starts at 30 and runs on to 100, but the bounds 40 and 70 end the walk first.
    EXPECT_EQ(ShotAround(60, 40, 70, 0, 100, lookup, &missing, t), (std::pair<int64_t, int64_t>{40, 70}));
}

TEST(FaceColour, MeasureAndDistance) {
    const int w = 100, h = 100;
    std::vector<float> pixels(static_cast<size_t>(w * h * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* p = &pixels[static_cast<size_t>((y * w + x) * 3)];
            if (y < 50) {
                p[0] = 0.9f;
                p[1] = 0.6f;
                p[2] = 0.4f;
            }  // skin-like above
            else {
                p[0] = 0.1f;
                p[1] = 0.2f;
                p[2] = 0.8f;
            }  // blue shirt below
        }
    }
    // Here the row stride is counted in floats, not in bytes as in the shot pixel view.
    const FloatRgbFrame frame{pixels.data(), w, h, w * 3};
    FaceDetection face;
    face.x = 30;
    face.y = 10;
    face.width = 40;
    // The box covers rows 10 to 49, all in the upper colour, so the area below it starts exactly
    // where the lower colour begins.
    face.height = 40;
    face.score = 0.9;
    const FaceColour c = MeasureFaceColour(frame, face);
    ASSERT_TRUE(c.valid);
    EXPECT_NEAR(FaceColourDistance(c, c), 0.0, 1e-6);
    FaceDetection swapped = face;
    swapped.y = 75;  // the band below lies wholly off the frame
    EXPECT_FALSE(MeasureFaceColour(frame, swapped).valid);
    FaceDetection outside = face;
    outside.x = 500;
    EXPECT_FALSE(MeasureFaceColour(frame, outside).valid);
    std::vector<float> grey(pixels.size(), 0.5f);
    // The position is fine and only the colour is missing: a neutral grey image gives no usable
    // measurement.
    EXPECT_FALSE(MeasureFaceColour({grey.data(), w, h, w * 3}, face).valid);

    // Puts the whole weight of each 64-bin histogram into the first bin that the measured colour
    // leaves empty. The two then share nothing, which must give the largest distance.
    FaceColour disjoint = c;
    std::fill(disjoint.face.begin(), disjoint.face.end(), 0.0f);
    std::fill(disjoint.below.begin(), disjoint.below.end(), 0.0f);
    for (size_t i = 0; i < 64; ++i) {
        if (c.face[i] == 0.0f) {
            disjoint.face[i] = 1.0f;
            break;
        }
    }
    for (size_t i = 0; i < 64; ++i) {
        if (c.below[i] == 0.0f) {
            disjoint.below[i] = 1.0f;
            break;
        }
    }
    EXPECT_DOUBLE_EQ(FaceColourDistance(c, disjoint), 1.0);
    EXPECT_EQ(FaceColourDistance(c, FaceColour{}), 1.0);
}

}  // namespace
}  // namespace velmora
