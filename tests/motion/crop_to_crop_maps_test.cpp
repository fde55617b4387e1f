/*
 * Checks the 3x3 maps that take pixels of a requesting crop to pixels of its own crop, and the
 * remaps that use them to carry flows, alignments and decoded images across. Crop builds transform
 * pairs from which RequestingToOwnCropMap composes a map, while most remap tests write the map by
 * hand so that expected pixels can be worked out. Decode supplies ramps and steps whose values
 * reveal the position that was sampled. Refusals are checked as closely as results, because the
 * functions differ in what they leave in their output when they fail.
 */
#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/CropToCropMaps.h"

namespace velmora {
namespace {

// Row-major: entries 2 and 5 hold the translation and the last three form the bottom row.
constexpr CropMap kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// A 512 similarity crop of the frame: `side` frame pixels around `centre`, rotated by `angle`.
CropTransform Crop(Point2d centre, double side, double angle, int32_t size = 512) {
    // Crop pixels per frame pixel: a side of 300 in a 512 crop gives about 1.707.
    const double s = size / side;
    const double c = std::cos(angle);
    const double n = std::sin(angle);
    const double half = size / 2.0;
    CropTransform t;
    // The translation is chosen so that `centre` lands on (half, half): the rotated and scaled
    // centre is subtracted and half the size added.
    t.imageToCrop = {s * c,  s * n, half - s * (centre.x * c + centre.y * n),
                     -s * n, s * c, half - s * (centre.y * c - centre.x * n),
                     0,      0,     1};
    // Affine inverse of a similarity.
    const double inv = 1.0 / s;
    // The rotation is transposed and the scale inverted, which takes (half, half) back to
    // `centre`. Keep it in step with imageToCrop, since the map test combines one matrix of each
    // kind.
    t.cropToImage = {inv * c, -inv * n, centre.x - inv * (half * c - half * n),
                     inv * n, inv * c,  centre.y - inv * (half * n + half * c),
                     0,       0,        1};
    t.centre = centre;
    t.extent = side;
    t.angle = angle;
    t.size = size;
    return t;
}

Point2d Apply(const std::array<double, 9>& m, Point2d p) {
    // For an affine matrix w is 1 and the division changes nothing.
    const double w = m[6] * p.x + m[7] * p.y + m[8];
    return {(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}

CropDecodeImages Decode() {
    CropDecodeImages d;
    d.neutralRgb.create(512, 512, CV_32FC3);
    d.editedRgb.create(512, 512, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Red encodes x and green encodes y, so a remapped pixel tells which source position
            // it came from: 108 / 511 in red means column 108.
            d.neutralRgb.at<cv::Vec3f>(y, x) = {x / 511.0f, y / 511.0f, 0.5f};
            // A hard step: cubic resampling overshoots it unless the result is clamped.
            const float v = x < 256 ? 0.0f : 1.0f;
            // The green channel runs the other way, so the step rises in two channels and falls in
            // the third.
            d.editedRgb.at<cv::Vec3f>(y, x) = {v, 1.0f - v, v};
        }
    }
    // One cell of the 64 grid spans 8 pixels of the 512 image.
    d.occlusion.create(64, 64, CV_32FC1);
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) d.occlusion.at<float>(r, c) = static_cast<float>(c) / 63.0f;
    }
    return d;
}

TEST(CropToCropMaps, MapTakesRequestingPixelsToOwnPixels) {
    const CropTransform requesting = Crop({900, 500}, 300, 0.1);
    const CropTransform own = Crop({930, 480}, 330, -0.05);
    CropMap map;
    ASSERT_TRUE(RequestingToOwnCropMap(requesting, own, map).ok());
    // Compared exactly, because the remaps refuse a bottom row that is off by as little as 1e-11.
    EXPECT_EQ(map[6], 0.0);
    EXPECT_EQ(map[7], 0.0);
    EXPECT_EQ(map[8], 1.0);
    EXPECT_FALSE(IsIdentityCropMap(map));
    for (const Point2d p : {Point2d{0, 0}, Point2d{511, 0}, Point2d{256, 300}, Point2d{17.5, 480.25}}) {
        // The reference goes through the frame in two steps: requesting crop to frame, then frame
        // to own crop.
        const Point2d expected = Apply(own.imageToCrop, Apply(requesting.cropToImage, p));
        const Point2d got = Apply(map, p);
        EXPECT_NEAR(got.x, expected.x, 1e-9);
        EXPECT_NEAR(got.y, expected.y, 1e-9);
        // Mapping an own-crop point back gives the requesting point.
        const Point2d back = OwnCropPointInRequestingCrop(map, got);
        EXPECT_NEAR(back.x, p.x, 1e-9);
        EXPECT_NEAR(back.y, p.y, 1e-9);
    }

    // Multiplying a transform by its inverse can leave rounding in the last bits, yet the result
    // has to be recognised as the identity.
    ASSERT_TRUE(RequestingToOwnCropMap(own, own, map).ok());
    EXPECT_TRUE(IsIdentityCropMap(map));
}

TEST(CropToCropMaps, RefusesUnsuitableCropsWithZeroMap) {
    const CropTransform good = Crop({900, 500}, 300, 0.0);
    // Same region as `good`, only the crop size differs; it is refused in either role.
    CropTransform landmarkCrop = Crop({900, 500}, 300, 0.0, 224);
    CropTransform projective = good;
    projective.cropToImage[6] = 1e-6;
    CropTransform nonFinite = good;
    nonFinite.imageToCrop[2] = std::nan("");
    CropTransform mirrored = good;
    // Negating the first two entries flips the sign of the determinant. The matrix stays finite
    // and affine, so it passes the validity check and is refused as degenerate instead.
    mirrored.imageToCrop[0] = -mirrored.imageToCrop[0];
    mirrored.imageToCrop[1] = -mirrored.imageToCrop[1];
    struct Case {
        const char* name;
        // References, so the transforms above have to outlive the table.
        const CropTransform& requesting;
        const CropTransform& own;
        const char* message;
    } cases[] = {
        {"224 requesting", landmarkCrop, good, "Invalid crop transforms for an own-crop reference"},
        {"224 own", good, landmarkCrop, "Invalid crop transforms for an own-crop reference"},
        {"projective", projective, good, "Invalid crop transforms for an own-crop reference"},
        {"non-finite", good, nonFinite, "Invalid crop transforms for an own-crop reference"},
        {"mirrored", good, mirrored, "Degenerate crop-to-crop map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CropMap map;
        // Filled with 5 so that the zeros below must have been written by the failing call.
        map.fill(5.0);
        const Status status = RequestingToOwnCropMap(c.requesting, c.own, map);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        for (const double v : map) EXPECT_EQ(v, 0.0);
    }
}

TEST(CropToCropMaps, InvalidAndDegenerateMapsAreRefusedByEveryRemap) {
    const CropMap nearlyAffine{1, 0, 0, 0, 1, 0, 1e-11, 0, 1};
    // Takes x to 511 - x. It stays within the crop but has determinant -1.
    const CropMap mirror{-1, 0, 511, 0, 1, 0, 0, 0, 1};
    const CropMap tiny{1e-6, 0, 0, 0, 1, 0, 0, 0, 1};  // determinant exactly 1e-6
    const CropMap nonFinite{1, 0, std::nan(""), 0, 1, 0, 0, 0, 1};
    struct Case {
        const char* name;
        CropMap map;
        const char* message;
    } cases[] = {
        {"bottom row", nearlyAffine, "Invalid crop-to-crop map"},
        {"non-finite", nonFinite, "Invalid crop-to-crop map"},
        {"mirror", mirror, "Degenerate crop-to-crop map"},
        {"determinant 1e-6", tiny, "Degenerate crop-to-crop map"},
    };
    const cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(1, 2));
    // Built in a lambda called on the spot, so the bundle can be const and still carry an
    // alignment.
    const CropDecodeImages decode = [] {
        CropDecodeImages d = Decode();
        d.alignment = NeutralAlignmentResult{3.0, -1.0, 0.9, true};
        return d;
    }();
    // The three functions fail differently: the alignment is passed through unchanged, the flow
    // output is not touched, and the decode output is emptied.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The values differ from the input, so finding the input here afterwards proves it was
        // copied.
        NeutralAlignmentResult alignment{9, 9, 9, false};
        Status status = OwnCropAlignmentInRequestingCrop(c.map, {3.0, -1.0, 0.9, true}, alignment);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(alignment.dx, 3.0);
        EXPECT_EQ(alignment.dy, -1.0);
        EXPECT_EQ(alignment.response, 0.9);
        EXPECT_TRUE(alignment.accepted);

        // An odd size and type, so any attempt to create a flow in it would replace the buffer.
        cv::Mat flowOut(2, 2, CV_8UC1, cv::Scalar(7));
        const uchar* before = flowOut.data;
        status = RemapOwnCropFlow(flow, c.map, flowOut);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(flowOut.data, before);  // untouched

        CropDecodeImages out = Decode();
        status = RemapOwnCropDecode(decode, c.map, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, c.message);
        EXPECT_TRUE(out.neutralRgb.empty());
        EXPECT_TRUE(out.occlusion.empty());
        EXPECT_FALSE(out.alignment.has_value());
    }
    // Coverage has no status to return, so an invalid map is reported as 0.
    EXPECT_EQ(OwnCropCoverage(nearlyAffine), 0.0);
    EXPECT_EQ(OwnCropCoverage(nonFinite), 0.0);
    // The determinant plays no part in the coverage.
    EXPECT_GT(OwnCropCoverage(mirror), 0.9);

    // The nearly affine map is still inverted projectively.
    const Point2d p = OwnCropPointInRequestingCrop(nearlyAffine, {100, 50});
    // Solving X / (1 + 1e-11 * X) = 100 gives X = 100 / (1 - 1e-9), about 1e-7 above 100. The
    // tolerance is a hundred times smaller, so ignoring the bottom row would fail.
    EXPECT_NEAR(p.x, 100.0 / (1.0 - 1e-9), 1e-9);
    EXPECT_NEAR(p.y, 50.0 / (1.0 - 1e-9), 1e-9);
    // An all-zero map has no inverse, and the answer is NaN in both coordinates.
    const Point2d singular = OwnCropPointInRequestingCrop(CropMap{}, {1, 1});
    EXPECT_TRUE(std::isnan(singular.x));
    EXPECT_TRUE(std::isnan(singular.y));
}

TEST(CropToCropMaps, CoverageCountsCellsWhoseProbeWindowStaysInside) {
    EXPECT_EQ(OwnCropCoverage(kIdentity), 1.0);
    // The grid has 64 * 64 = 4096 cells. A shift of 8 pixels is one cell, yet two columns drop
    // out, 4096 - 128 = 3968, because a cell counts only if its whole window stays inside.
    EXPECT_EQ(OwnCropCoverage(CropMap{1, 0, 8, 0, 1, 0, 0, 0, 1}), 3968.0 / 4096.0);
    // The same loss along y and in the other direction: two rows instead of two columns.
    EXPECT_EQ(OwnCropCoverage(CropMap{1, 0, 0, 0, 1, -8, 0, 0, 1}), 3968.0 / 4096.0);
    // Every x lands at 600 or beyond, past the last column 511.
    EXPECT_EQ(OwnCropCoverage(CropMap{1, 0, 600, 0, 1, 0, 0, 0, 1}), 0.0);
    // Half scale about the origin: requesting x maps to x / 2, every window stays inside.
    EXPECT_EQ(OwnCropCoverage(CropMap{0.5, 0, 0, 0, 0.5, 0, 0, 0, 1}), 1.0);
}

TEST(CropToCropMaps, AlignmentOffsetBecomesRequestingPixels) {
    // Requesting pixels map to own pixels scaled by 2 and rotated by 90 degrees.
    const CropMap map{0, -2, 400, 2, 0, 0, 0, 0, 1};
    NeutralAlignmentResult out;
    // An offset is a difference of positions, so the translation of 400 plays no part. The linear
    // part takes (1, -2) to (-2 * -2, 2 * 1) = (4, 2), so its inverse takes (4, 2) to (1, -2).
    ASSERT_TRUE(OwnCropAlignmentInRequestingCrop(map, {4.0, 2.0, 0.95, true}, out).ok());
    EXPECT_NEAR(out.dx, 1.0, 1e-12);
    EXPECT_NEAR(out.dy, -2.0, 1e-12);
    EXPECT_EQ(out.response, 0.95);
    EXPECT_TRUE(out.accepted);

    NeutralAlignmentResult inPlace{4.0, 2.0, 0.95, true};
    // Input and output are the same object, and dy depends on the original dx, so the input has to
    // be read before it is overwritten.
    ASSERT_TRUE(OwnCropAlignmentInRequestingCrop(map, inPlace, inPlace).ok());
    EXPECT_NEAR(inPlace.dx, 1.0, 1e-12);
    EXPECT_NEAR(inPlace.dy, -2.0, 1e-12);
}

TEST(CropToCropMaps, FlowRemap) {
    cv::Mat flow(512, 512, CV_32FC2, cv::Scalar(1, 0));
    cv::Mat out;
    ASSERT_TRUE(RemapOwnCropFlow(flow, kIdentity, out).ok());
    // Under the identity the output shares the input's pixels instead of copying them.
    EXPECT_EQ(out.data, flow.data);

    // One requesting pixel covers two own pixels, so a displacement of 1 own pixel becomes 0.5.
    ASSERT_TRUE(RemapOwnCropFlow(flow, CropMap{2, 0, 0, 0, 2, 0, 0, 0, 1}, out).ok());
    ASSERT_EQ(out.type(), CV_32FC2);
    ASSERT_EQ(out.size(), cv::Size(512, 512));
    // `out` still shared the buffer of `flow` from the identity call. Writing into it in place
    // would have destroyed the input.
    EXPECT_NE(out.data, flow.data);
    cv::Mat expected(512, 512, CV_32FC2, cv::Scalar(0.5, 0));
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);

    // A flow that varies in x is sampled at the mapped position, edges replicated.
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) flow.at<cv::Vec2f>(y, x) = {static_cast<float>(x), 0.0f};
    }
    ASSERT_TRUE(RemapOwnCropFlow(flow, CropMap{1, 0, 8, 0, 1, 0, 0, 0, 1}, out).ok());
    // A pure shift leaves the vectors unscaled, so the value is the sampled column: 100 + 8 = 108.
    // Column 510 would read 518 and gets the edge value 511.
    EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(10, 100)[0], 108.0f);
    EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(10, 510)[0], 511.0f);

    const cv::Mat wrongType(512, 512, CV_32FC3, cv::Scalar(0));
    const cv::Mat wrongSize(256, 256, CV_32FC2, cv::Scalar(0));
    for (const cv::Mat& bad : {wrongType, wrongSize, cv::Mat()}) {
        // Shares the buffer of `flow`, so comparing pointers later shows whether the output was
        // replaced.
        cv::Mat untouched = flow;
        // Even the identity map, which needs no resampling, does not skip the input check.
        const Status status = RemapOwnCropFlow(bad, kIdentity, untouched);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid own-crop flow");
        EXPECT_EQ(untouched.data, flow.data);
    }

    cv::Mat nonFinite(512, 512, CV_32FC2, cv::Scalar(1, 0));
    // Doubling maps requesting pixel (150, 150) onto this one, so the NaN is reached. Type and
    // size are valid, and the status is Internal rather than InvalidArgument.
    nonFinite.at<cv::Vec2f>(300, 300)[1] = std::nanf("");
    cv::Mat kept = flow;
    const Status status = RemapOwnCropFlow(nonFinite, CropMap{2, 0, 0, 0, 2, 0, 0, 0, 1}, kept);
    EXPECT_EQ(status.code, StatusCode::Internal);
    EXPECT_EQ(status.message, "Nonfinite own-crop flow");
    EXPECT_EQ(kept.data, flow.data);
}

TEST(CropToCropMaps, DecodeRemapUnderIdentitySharesPixels) {
    CropDecodeImages own = Decode();
    own.alignment = NeutralAlignmentResult{1.0, 2.0, 0.97, true};
    CropDecodeImages out;
    ASSERT_TRUE(RemapOwnCropDecode(own, kIdentity, out).ok());
    EXPECT_EQ(out.neutralRgb.data, own.neutralRgb.data);
    EXPECT_EQ(out.editedRgb.data, own.editedRgb.data);
    EXPECT_EQ(out.occlusion.data, own.occlusion.data);
    ASSERT_TRUE(out.alignment.has_value());
    EXPECT_EQ(out.alignment->dx, 1.0);
    // The map is stored only when pixels were resampled; the translation test below finds it set.
    EXPECT_FALSE(out.requestingToOwn.has_value());
}

TEST(CropToCropMaps, DecodeRemapUnderTranslation) {
    CropDecodeImages own = Decode();
    own.alignment = NeutralAlignmentResult{3.0, -1.0, 0.9, true};
    const CropMap shift{1, 0, 8, 0, 1, 0, 0, 0, 1};  // requesting x maps to own x + 8
    CropDecodeImages out;
    ASSERT_TRUE(RemapOwnCropDecode(own, shift, out).ok());
    ASSERT_EQ(out.neutralRgb.size(), cv::Size(512, 512));
    ASSERT_EQ(out.neutralRgb.type(), CV_32FC3);
    // Column 100 samples own column 108, and the row is unchanged.
    EXPECT_NEAR(out.neutralRgb.at<cv::Vec3f>(40, 100)[0], 108.0f / 511.0f, 1e-5);
    EXPECT_NEAR(out.neutralRgb.at<cv::Vec3f>(40, 100)[1], 40.0f / 511.0f, 1e-5);
    EXPECT_NEAR(out.neutralRgb.at<cv::Vec3f>(40, 510)[0], 1.0f, 1e-5);  // replicated edge
    // The step moves 8 pixels left and the cubic's overshoot is clamped to [0, 1].
    EXPECT_EQ(out.editedRgb.at<cv::Vec3f>(0, 247)[0], 0.0f);
    EXPECT_EQ(out.editedRgb.at<cv::Vec3f>(0, 248)[0], 1.0f);
    double lowest, highest;
    // Reshaped to one channel because minMaxLoc reports positions only for single-channel input,
    // and the bounds should hold for all three channels.
    cv::minMaxLoc(out.editedRgb.reshape(1), &lowest, &highest);
    EXPECT_GE(lowest, 0.0);
    EXPECT_LE(highest, 1.0);

    // The grid moves one cell; the two rightmost columns are not covered.
    ASSERT_EQ(out.occlusion.size(), cv::Size(64, 64));
    // Column 0 reads cell 1 and column 61 reads cell 62. Column 62 would map to cell 63 but is
    // zeroed as not covered, unlike the images, whose edges are replicated.
    for (const int r : {0, 31, 63}) {
        EXPECT_NEAR(out.occlusion.at<float>(r, 0), 1.0f / 63.0f, 1e-6);
        EXPECT_NEAR(out.occlusion.at<float>(r, 61), 62.0f / 63.0f, 1e-6);
        EXPECT_EQ(out.occlusion.at<float>(r, 62), 0.0f);
        EXPECT_EQ(out.occlusion.at<float>(r, 63), 0.0f);
    }

    // The unresampled images travel along as shared buffers, together with the map that relates
    // them to the requesting crop.
    EXPECT_EQ(out.ownNeutralRgb.data, own.neutralRgb.data);
    EXPECT_EQ(out.ownEditedRgb.data, own.editedRgb.data);
    ASSERT_TRUE(out.requestingToOwn.has_value());
    EXPECT_EQ(*out.requestingToOwn, shift);
    ASSERT_TRUE(out.alignment.has_value());
    // A translation has an identity linear part, so the alignment offset stays as it was.
    EXPECT_EQ(out.alignment->dx, 3.0);
    EXPECT_EQ(out.alignment->dy, -1.0);

    // Remapping a bundle onto itself keeps its input until the result is built.
    CropDecodeImages self = Decode();
    ASSERT_TRUE(RemapOwnCropDecode(self, shift, self).ok());
    EXPECT_NEAR(self.neutralRgb.at<cv::Vec3f>(40, 100)[0], 108.0f / 511.0f, 1e-5);
    // Clearing the output before reading the input would have left this empty.
    EXPECT_FALSE(self.ownNeutralRgb.empty());
}

TEST(CropToCropMaps, DecodeRemapRefusesBadImagesBeforeTheMap) {
    // Deliberately invalid as well: the message expected below belongs to the images, which shows
    // that they are checked before the map.
    const CropMap invalid{1, 0, 0, 0, 1, 0, 1e-11, 0, 1};
    // Each bundle has a single fault: a NaN value, a wrong size, a wrong depth or a missing grid.
    CropDecodeImages nanCell = Decode();
    nanCell.occlusion.at<float>(5, 5) = std::nanf("");
    CropDecodeImages small = Decode();
    small.neutralRgb = cv::Mat(256, 256, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    CropDecodeImages wrongType = Decode();
    wrongType.editedRgb.convertTo(wrongType.editedRgb, CV_64FC3);
    CropDecodeImages noOcclusion = Decode();
    noOcclusion.occlusion.release();
    for (const CropDecodeImages* bad : {&nanCell, &small, &wrongType, &noOcclusion}) {
        // Starts filled, so the empty images below prove that a refusal clears them.
        CropDecodeImages out = Decode();
        const Status status = RemapOwnCropDecode(*bad, invalid, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid own-crop decode");
        EXPECT_TRUE(out.neutralRgb.empty());
        EXPECT_TRUE(out.editedRgb.empty());
        EXPECT_TRUE(out.occlusion.empty());
    }
}

}  // namespace
}  // namespace velmora
