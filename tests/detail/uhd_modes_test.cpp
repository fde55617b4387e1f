/*
 * Pins the small decision functions behind the UHD detail modes to fixed numbers: mode validation,
 * size-dependent strengths, native side, temporal radii and windows, paste-back matrix and
 * reference frames. The tests call the functions directly and share no state. Besides ordinary
 * values they fix what happens on refused input, where some functions leave the output alone and
 * others clear it, a difference callers can depend on.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "detail/EnhancedDetailReferences.h"
#include "detail/TemporalFeatureGeometry.h"
#include "detail/UhdModes.h"

namespace velmora {
namespace {

TEST(UhdModes, Validation) {
    UhdDetailReprojectionMode r = UhdDetailReprojectionMode::Auto;
    EXPECT_EQ(ValidateUhdDetailReprojectionMode(-1, r).message,
              "UHD detail reprojection mode must be Off, Auto, or Always.");
    EXPECT_EQ(ValidateUhdDetailReprojectionMode(3, r).code, StatusCode::InvalidArgument);
    // A refused number leaves the output untouched, so the earlier mode survives both failed
    // calls.
    EXPECT_EQ(r, UhdDetailReprojectionMode::Auto);
    EXPECT_TRUE(ValidateUhdDetailReprojectionMode(2, r).ok());
    EXPECT_EQ(r, UhdDetailReprojectionMode::Always);
    UhdDetailTemporalDenoiseMode d = UhdDetailTemporalDenoiseMode::Off;
    EXPECT_EQ(ValidateUhdDetailTemporalDenoiseMode(4, d).message,
              "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
    EXPECT_TRUE(ValidateUhdDetailTemporalDenoiseMode(3, d).ok());
    EXPECT_EQ(d, UhdDetailTemporalDenoiseMode::Robust);
}

TEST(UhdModes, AutoStrengthsBySize) {
    struct Case {
        double size, activation, preservation, tolerance;
    };
    // The values follow t * t * (3 - 2 * t), with t running from 512 to 768 for activation and
    // from 512 to 576 for preservation. At 576 activation has t = 64 / 256 = 0.25, giving 0.0625 *
    // 2.5 = 0.15625, while preservation is already at 1.
    const std::vector<Case> cases = {{512, 0, 0, 0},       {513, 0.0000457, 0.000725, 2e-6}, {576, 0.15625, 1, 1e-12},
                                     {640, 0.5, 1, 1e-12}, {767, 0.99995, 1, 2e-5},          {768, 1, 1, 0}};
    for (const Case& c : cases) {
        EXPECT_NEAR(UhdDetailActivationStrength(UhdDetailReprojectionMode::Auto, c.size, false), c.activation,
                    c.tolerance)
            << c.size;
        EXPECT_NEAR(UhdSourcePreservationStrength(UhdDetailReprojectionMode::Auto, c.size, false), c.preservation,
                    c.tolerance)
            << c.size;
    }
    EXPECT_EQ(UhdDetailActivationStrength(UhdDetailReprojectionMode::Always, 300, false), 1.0);
    EXPECT_EQ(UhdSourcePreservationStrength(UhdDetailReprojectionMode::Always, 300, false), 1.0);
    // Always ignores how small the size is, but not whether it is finite: NaN and infinity give 0.
    // A true last argument also switches it off.
    EXPECT_EQ(UhdDetailActivationStrength(UhdDetailReprojectionMode::Always, NAN, false), 0.0);
    EXPECT_EQ(UhdDetailActivationStrength(UhdDetailReprojectionMode::Always, INFINITY, false), 0.0);
    EXPECT_EQ(UhdDetailActivationStrength(UhdDetailReprojectionMode::Always, 900, true), 0.0);
}

TEST(UhdModes, NativeDimensionRadiusAndWindow) {
    // The result stays within 512 to 2048, and NaN falls back to the lower end instead of
    // spreading into a buffer size.
    EXPECT_EQ(UhdDetailNativeDimension(511.4), 512);
    EXPECT_EQ(UhdDetailNativeDimension(1023.5), 1024);
    EXPECT_EQ(UhdDetailNativeDimension(5000), 2048);
    EXPECT_EQ(UhdDetailNativeDimension(NAN), 512);
    EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::Robust, false), 2);
    EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::Standard, false), 1);
    EXPECT_EQ(UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode::Strong, true), 0);

    CombinedTemporalFrameWindow w;
    ASSERT_TRUE(ComputeCombinedTemporalFrameWindow(10, 12, 2, 5, 0, 100, w).ok());
    EXPECT_EQ(w.first, 5);
    EXPECT_EQ(w.last, 15);
    // The same window, 5 to 15, has no frame in common with the limits 20 to 30. The failure also
    // clears w, so the 5 and 15 from the call before can't be mistaken for a result.
    const Status empty = ComputeCombinedTemporalFrameWindow(10, 12, 2, 5, 20, 30, w);
    EXPECT_EQ(empty.message, "Combined temporal frame window is empty.");
    EXPECT_EQ(w.first, 0);
    EXPECT_EQ(w.last, 0);
    EXPECT_EQ(ComputeCombinedTemporalFrameWindow(10, 12, -1, 5, 0, 100, w).message,
              "Combined temporal frame window is invalid.");
}

TEST(UhdModes, NativePasteBackMatrix) {
    CropTransform crop;
    crop.size = 512;
    // One crop pixel covers two image pixels at size 512. At 1024 the pixels are half as large, so
    // the scale becomes 2 * 512 / 1024 = 1, and the translation stays at 10.
    crop.cropToImage = {2, 0, 10, 0, 2, 20, 0, 0, 1};
    std::array<double, 9> m{};
    ASSERT_TRUE(UhdDetailCropToOriginalMatrix(crop, 1024, m).ok());
    EXPECT_EQ(m[0], 1.0);
    EXPECT_EQ(m[2], 10.0) << "no half-pixel shift for native crops";
    EXPECT_EQ(UhdDetailCropToOriginalMatrix(crop, 256, m).message,
              "UHD detail native paste-back transform is invalid.");
    // m held a good matrix before the refused call, so the zeros show that it was cleared.
    for (double v : m) EXPECT_EQ(v, 0.0);
}

TEST(EnhancedDetailReferences, GridByMode) {
    EXPECT_TRUE(SelectEnhancedDetailReferences(7, 0).empty());
    EXPECT_TRUE(SelectEnhancedDetailReferences(7, 3).empty());
    auto standard = SelectEnhancedDetailReferences(7, 1);
    ASSERT_EQ(standard.size(), 2u);
    EXPECT_EQ(standard[0].offset, -1);
    EXPECT_EQ(standard[0].weight, 0.5f);
    EXPECT_EQ(standard[1].offset, 1);
    // Mode 2 uses every fourth frame. Frame 7 lies between 4 and 8, hence offsets -3 and 1, and
    // the nearer frame gets the larger weight, 0.75 against 0.25. Frame 8 is on the grid and
    // refers to itself alone.
    auto strong = SelectEnhancedDetailReferences(7, 2);
    ASSERT_EQ(strong.size(), 2u);
    EXPECT_EQ(strong[0].offset, -3);
    EXPECT_EQ(strong[0].weight, 0.25f);
    EXPECT_EQ(strong[1].offset, 1);
    EXPECT_EQ(strong[1].weight, 0.75f);
    auto grid = SelectEnhancedDetailReferences(8, 2);
    ASSERT_EQ(grid.size(), 1u);
    EXPECT_EQ(grid[0].offset, 0);
    // Frame -1 lies between -4 and 0. The remainder has to be rounded towards minus infinity,
    // since the plain C++ result of -1 % 4 is -1, not 3.
    auto negative = SelectEnhancedDetailReferences(-1, 2);  // h = 3
    ASSERT_EQ(negative.size(), 2u);
    EXPECT_EQ(negative[0].offset, -3);
}

TEST(TemporalFeatureGeometryRadius, Table) {
    EXPECT_EQ(TemporalFeatureGeometryRadius(2, {0, 0}, false), 2);
    // A strength above zero widens the radius to 4 even when the base radius is 0. The rows below
    // show what gives 0: the true flag, a negative radius, a strength of 1.5 and NaN.
    EXPECT_EQ(TemporalFeatureGeometryRadius(0, {0.2, 0}, false), 4);
    EXPECT_EQ(TemporalFeatureGeometryRadius(1, {0, 0}, true), 0);
    EXPECT_EQ(TemporalFeatureGeometryRadius(-1, {0, 0}, false), 0);
    EXPECT_EQ(TemporalFeatureGeometryRadius(1, {1.5, 0}, false), 0);
    EXPECT_EQ(TemporalFeatureGeometryRadius(1, {NAN, 0}, false), 0);
}

}  // namespace
}  // namespace velmora
