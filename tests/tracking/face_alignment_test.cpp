/*
 * Checks how the pixel shift between two RGB crops is measured, weighted, smoothed over time and
 * applied. Synthetic crops are cut from one blurred random texture at known offsets, so the
 * expected shift is known in advance. The estimators return a Status for layout errors, while an
 * unusable measurement is a success with accepted set to false. Accepted results feed
 * SmoothFaceAlignment as samples by frame offset, and ApplyCropSpaceOutputTranslation puts a shift
 * into a crop transform. The landmark support mask and the Hanning window cache are covered at the
 * end.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tracking/FaceAlignment.h"

namespace velmora {
namespace {

// A smooth random texture; shifting it by whole pixels keeps the content inside the crop.
cv::Mat Texture(int size, int seed) {
    // The 16 extra pixels leave a margin of 8 on each side, which Crop uses up when it shifts its
    // window.
    cv::Mat noise(size + 16, size + 16, CV_32F);
    // A fixed seed makes the texture, and with it the measured responses, repeatable.
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    // Blurring flattens the noise, so its contrast is stretched back to the full 0 to 1 range.
    cv::normalize(noise, noise, 0.0, 1.0, cv::NORM_MINMAX);
    return noise;
}

// RGB crop of the texture whose window is moved by (-sx, -sy): crop(x) = base(x - sx), so the
// content appears moved by (sx, sy).
cv::Mat Crop(const cv::Mat& texture, int size, double sx, double sy) {
    // warpAffine reads this as the source-to-destination map and inverts it. The -8 centres the
    // unshifted window in the margin, so shifts of up to 8 pixels need no reflected border.
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, -8 + sx, 0, 1, -8 + sy);
    cv::Mat grey;
    cv::warpAffine(texture, grey, m, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::Mat rgb;
    // Differently scaled channels make this a real RGB image whose channels share one pattern.
    cv::merge(std::vector<cv::Mat>{grey, grey * 0.8, grey * 0.6}, rgb);
    return rgb;
}

// The view borrows the pixels, so the matrix must outlive it. The stride is counted in floats, as
// step1 gives it, and not in bytes.
FloatImageView View(const cv::Mat& m) {
    return {m.ptr<float>(), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step1()), false};
}

TEST(FaceAlignmentWeight, SmoothstepBetweenThresholds) {
    EXPECT_EQ(FaceAlignmentWeight(0.9), 0.0);
    EXPECT_EQ(FaceAlignmentWeight(0.5), 0.0);
    // Halfway between 0.90 and 0.96 the smoothstep argument is 0.5, and 0.25 * (3 - 1) = 0.5.
    EXPECT_NEAR(FaceAlignmentWeight(0.93), 0.5, 1e-9);
    EXPECT_EQ(FaceAlignmentWeight(0.96), 1.0);
    EXPECT_EQ(FaceAlignmentWeight(1.0), 1.0);
    // NaN gets weight zero, so an undefined response cannot contribute a shift.
    EXPECT_EQ(FaceAlignmentWeight(std::nan("")), 0.0);
}

TEST(NeutralAlignment, MeasuresSmallShiftsAndRefusesLargeOnes) {
    const cv::Mat texture = Texture(128, 3);
    const cv::Mat a = Crop(texture, 128, 0, 0);
    NeutralAlignmentResult r;
    ASSERT_TRUE(EstimateNeutralAlignment(View(a), View(a), r).ok());
    EXPECT_TRUE(r.accepted);
    EXPECT_NEAR(r.dx, 0.0, 1e-9);
    EXPECT_NEAR(r.dy, 0.0, 1e-9);

    const cv::Mat shifted = Crop(texture, 128, -2, 0);  // second's content moved left by 2
    ASSERT_TRUE(EstimateNeutralAlignment(View(a), View(shifted), r).ok());
    ASSERT_TRUE(r.accepted) << r.response;
    // dx moves the second crop back onto the first.
    cv::Mat back;
    // Used as a forward map, this moves the content by (dx, dy), which confirms the sign: content
    // moved left by 2 needs dx = +2.
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, r.dx, 0, 1, r.dy);
    cv::warpAffine(shifted, back, m, shifted.size());
    EXPECT_NEAR(r.dx, 2.0, 0.25);
    EXPECT_NEAR(r.dy, 0.0, 0.25);
    // The outer 8 pixels are left out because warping back fills uncovered border pixels with
    // black. Inside, the remaining difference must be under 5 percent of the image's own L1 norm.
    EXPECT_LT(cv::norm(back(cv::Rect(8, 8, 112, 112)), a(cv::Rect(8, 8, 112, 112)), cv::NORM_L1) /
                  cv::norm(a(cv::Rect(8, 8, 112, 112)), cv::NORM_L1),
              0.05);

    // A shift of 5 pixels is refused and dx is zeroed, not clamped as in the generated face
    // variant below.
    const cv::Mat far = Crop(texture, 128, -5, 0);
    ASSERT_TRUE(EstimateNeutralAlignment(View(a), View(far), r).ok());
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.dx, 0.0);
    EXPECT_GT(r.response, 0.0) << "the response is kept";
}

TEST(NeutralAlignment, LayoutErrorsAndNonFinitePixels) {
    const cv::Mat texture = Texture(80, 1);
    const cv::Mat a = Crop(texture, 64, 0, 0);
    cv::Mat narrow = a(cv::Rect(0, 0, 63, 64)).clone();
    cv::Mat tall = Crop(texture, 65, 0, 0);
    // Starting from accepted = true proves that a layout error resets the result.
    NeutralAlignmentResult r{1, 1, 1, true};
    for (const auto& [x, y] :
         std::vector<std::pair<cv::Mat, cv::Mat>>{{narrow, narrow}, {a, tall(cv::Rect(0, 0, 64, 65)).clone()}}) {
        // The first pair is one pixel below the minimum width; in the second both crops are large
        // enough, but their heights of 64 and 65 differ.
        const Status s = EstimateNeutralAlignment(View(x), View(y), r);
        EXPECT_EQ(s.code, StatusCode::InvalidLayout);
        EXPECT_EQ(s.message, "Neutral alignment requires equal RGB crops of at least 64x64.");
        EXPECT_FALSE(r.accepted);
    }
    cv::Mat withNan = a.clone();
    // One bad channel value in one pixel is enough to refuse the measurement, yet the call still
    // succeeds, with a response of zero.
    withNan.at<cv::Vec3f>(5, 5)[1] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(EstimateNeutralAlignment(View(a), View(withNan), r).ok());
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.response, 0.0);
}

std::vector<Point2d> Ellipse(double cx, double cy, double rx, double ry, int n) {
    std::vector<Point2d> points;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        points.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return points;
}

TEST(GeneratedFaceAlignment, RecoversTranslationInsideTheHull) {
    const cv::Mat texture = Texture(512, 7);
    const cv::Mat source = Crop(texture, 512, 0, 0);
    const cv::Mat generated = Crop(texture, 512, -1.5, 1.0);  // content moved by (-1.5, +1.0)
    const auto landmarks = Ellipse(256, 256, 150, 180, 40);
    NeutralAlignmentResult r;
    ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(source), View(generated), landmarks, r).ok());
    ASSERT_TRUE(r.accepted);
    // Above 0.96 FaceAlignmentWeight is 1, so the shift checked next is not scaled down.
    EXPECT_GT(r.response, 0.96);
    // The measured shift moves the generated crop back onto the source, as the neutral one does.
    EXPECT_NEAR(r.dx, 1.5, 0.1);
    EXPECT_NEAR(r.dy, -1.0, 0.1);

    const cv::Mat far = Crop(texture, 512, -5, 0);
    ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(source), View(far), landmarks, r).ok());
    ASSERT_TRUE(r.accepted);
    // The clamp comes before the weight: a response of 0.93 would give 3.0 * 0.5 = 1.5, not 3.0.
    EXPECT_EQ(r.dx, 3.0 * FaceAlignmentWeight(r.response)) << "shift clamped to 3 pixels";
}

TEST(GeneratedFaceAlignment, RejectionsAreSuccessesErrorsAreCodeThree) {
    const cv::Mat texture = Texture(512, 7);
    const cv::Mat source = Crop(texture, 512, 0, 0);
    const auto face = Ellipse(256, 256, 150, 180, 40);
    NeutralAlignmentResult r;
    const std::vector<Point2d> tiny = {{100, 100}, {105, 100}, {100, 105}};  // area 12.5
    EXPECT_TRUE(EstimateGeneratedFaceAlignment(View(source), View(source), tiny, r).ok());
    EXPECT_FALSE(r.accepted);
    std::vector<Point2d> outside = face;
    // One landmark far outside the crop rejects the measurement without an error, whereas
    // GeneratedFaceRegistrationSupport reports such a point as a failure.
    outside[3] = {2000, 0};
    EXPECT_TRUE(EstimateGeneratedFaceAlignment(View(source), View(source), outside, r).ok());
    EXPECT_FALSE(r.accepted);
    // A uniform image has no texture to match, so no shift can be found.
    const cv::Mat flat(512, 512, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    EXPECT_TRUE(EstimateGeneratedFaceAlignment(View(flat), View(source), face, r).ok());
    EXPECT_FALSE(r.accepted);

    const cv::Mat small = Crop(texture, 256, 0, 0);
    const Status s = EstimateGeneratedFaceAlignment(View(small), View(small), face, r);
    EXPECT_EQ(s.code, StatusCode::InvalidLayout);
    EXPECT_EQ(s.message, "Face alignment requires 512-square RGB crops.");
}

NeutralAlignmentResult Sample(double dx, double response) { return {dx, 0.0, response, true}; }

TEST(SmoothFaceAlignment, WindowValidationAndCentreOnly) {
    NeutralAlignmentResult r;
    // The first two values bound the window of frame offsets; -5 and 5 lie beyond what is allowed.
    // The last two must not be zero.
    for (const FaceAlignmentSmoothing bad :
         {FaceAlignmentSmoothing{-5, 0, 4, 0.0625}, FaceAlignmentSmoothing{0, 5, 4, 0.0625},
          FaceAlignmentSmoothing{-1, 1, 0, 0.0625}, FaceAlignmentSmoothing{-1, 1, 4, 0}}) {
        const Status s = SmoothFaceAlignment({}, bad, r);
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, "Invalid face alignment smoothing window.");
    }
    // With only the centre frame in the window, its shift comes back exactly and is not drawn
    // toward zero.
    const std::vector<FaceAlignmentSample> centre = {{0, Sample(1.25, 0.97)}};
    FaceAlignmentSmoothingDiagnostics d;
    ASSERT_TRUE(SmoothFaceAlignment(centre, {-2, 2, 4.0, 0.0625}, r, &d).ok());
    EXPECT_EQ(r.dx, 1.25);
    EXPECT_EQ(d.usableSamples, 1);
    EXPECT_FALSE(d.hasNeighbours);
}

TEST(SmoothFaceAlignment, NeighboursCarryAMissingCentre) {
    // There is no sample at offset 0, so the shift comes from the two neighbours alone. Both say
    // 2.0, but the result ends slightly lower, near 1.98.
    const std::vector<FaceAlignmentSample> samples = {{-1, Sample(2.0, 1.0)}, {1, Sample(2.0, 1.0)}};
    NeutralAlignmentResult r;
    FaceAlignmentSmoothingDiagnostics d;
    ASSERT_TRUE(SmoothFaceAlignment(samples, {-1, 1, 4.0, 0.0625}, r, &d).ok());
    EXPECT_TRUE(r.accepted);
    EXPECT_NEAR(r.dx, 1.98, 0.01);
    EXPECT_LT(r.dx, 2.0);
    EXPECT_EQ(r.dy, 0.0);
    EXPECT_TRUE(d.centreMissing);
    EXPECT_EQ(d.usableSamples, 2);

    // Two samples at one offset count as none.
    const std::vector<FaceAlignmentSample> doubled = {{-1, Sample(2.0, 1.0)}, {-1, Sample(1.0, 1.0)}};
    // Both duplicates are dropped instead of one being picked, which leaves no usable sample and
    // no accepted result.
    ASSERT_TRUE(SmoothFaceAlignment(doubled, {-1, 1, 4.0, 0.0625}, r, &d).ok());
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(d.usableSamples, 0);
}

TEST(ApplyCropSpaceOutputTranslation, ComposesOnTheCropSide) {
    CropTransform t;
    t.cropToImage = {2, 0.5, 10, -0.5, 2, 20, 0, 0, 1};
    // The nines are deliberately not the inverse of cropToImage, so recomputing this matrix would
    // be noticed. It must be passed through unchanged.
    t.imageToCrop = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    const CropTransform out = ApplyCropSpaceOutputTranslation(t, {1.0, 2.0});
    // The shift is multiplied in on the crop side, so it goes through the linear part: 10 + 2 + 1
    // = 13 here, and 20 - 0.5 + 4 = 23.5 below.
    EXPECT_EQ(out.cropToImage[2], 10 + 2 * 1.0 + 0.5 * 2.0);
    EXPECT_EQ(out.cropToImage[5], 20 - 0.5 * 1.0 + 2 * 2.0);
    EXPECT_EQ(out.imageToCrop, t.imageToCrop);
}

TEST(GeneratedFaceRegistrationSupport, SoftMaskAndErrors) {
    std::vector<float> support;
    ASSERT_TRUE(
        GeneratedFaceRegistrationSupport(std::vector<Point2d>{{200, 200}, {300, 200}, {250, 300}}, support).ok());
    ASSERT_EQ(support.size(), 262144u);
    // The mask is row-major, 512 values to a row, so this is the pixel x = 250, y = 250, well
    // inside the triangle.
    EXPECT_NEAR(support[250 * 512 + 250], 1.0f, 1e-4);
    EXPECT_EQ(support[0], 0.0f);
    // Looks for at least one value strictly between the extremes, which a hard-edged mask would
    // not have.
    bool soft = false;
    for (float v : support) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f + 1e-6f);
        soft = soft || (v > 0.1f && v < 0.9f);
    }
    EXPECT_TRUE(soft);

    // Two points enclose no area; at least three landmarks are needed.
    const Status two = GeneratedFaceRegistrationSupport(std::vector<Point2d>{{1, 1}, {2, 2}}, support);
    EXPECT_EQ(two.code, StatusCode::InvalidLayout);
    EXPECT_EQ(two.message, "Face registration needs source landmarks.");
    const Status far = GeneratedFaceRegistrationSupport(std::vector<Point2d>{{2000, 0}, {1, 1}, {5, 9}}, support);
    EXPECT_EQ(far.message, "Invalid face registration landmarks.");
    EXPECT_TRUE(support.empty());
}

TEST(HanningWindowCache, LruEvictionUncachedAndHits) {
    internal::HanningWindowCache cache(8, 1 << 20);
    // Eight different sizes fill the cache to its entry limit, giving eight misses.
    for (int i = 0; i < 8; ++i) cache.Get(16 + i, 16, CV_64F);
    auto first = cache.Get(16, 16, CV_64F);  // hit: now most recent
    cache.Get(100, 16, CV_64F);              // ninth size evicts the least recent (17 x 16)
    auto stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 8u);
    EXPECT_EQ(stats.evictions, 1u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 9u);
    // The 17 x 16 window was evicted above, so asking for it again is the tenth miss.
    cache.Get(17, 16, CV_64F);
    EXPECT_EQ(cache.GetStats().misses, 10u);

    auto big = cache.Get(512, 512, CV_64F);  // 2 MiB > 1 MiB limit
    ASSERT_EQ(big->rows, 512);
    stats = cache.GetStats();
    // A window larger than the byte limit is still built and returned, but not stored, so the
    // cached bytes stay within the limit.
    EXPECT_EQ(stats.uncached, 1u);
    EXPECT_LE(stats.bytes, 1u << 20);
    EXPECT_EQ(first->cols, 16);
}

}  // namespace
}  // namespace velmora
