/*
 * Exercises BuildFaceRegionMask, MeasureFaceRegionMaskValidity and WarpFaceRegionMask on a
 * synthetic face, checking single pixels of the matte and support planes against expected values.
 * A test lays out a face in crop pixels with CropFace, moves it into the frame with ToFrame, and
 * hands it to the builder with the matching Crop transform, so that sample coordinates are crop
 * pixels again. Further tests add held temporal state, a generated face and edit or protect
 * choices per region. The warp test starts from a built mask, because the support plane decides
 * where the warped matte is cut.
 */
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "image/FaceRegionMask.h"
#include "tests/image/SyntheticFace.h"

namespace velmora {
namespace {

using test_faces::CropFace;
using test_faces::FaceLayout;

// The working crop sits at frame offset (100, 50), unscaled.
CropTransform Crop() {
    CropTransform crop;
    // The two matrices are row-major and inverse to each other: frame (356, 306) maps to crop
    // (256, 256) and back. Changing one without the other, or without ToFrame, moves the face away
    // from the sample positions used in the tests.
    crop.imageToCrop = {1, 0, -100, 0, 1, -50, 0, 0, 1};
    crop.cropToImage = {1, 0, 100, 0, 1, 50, 0, 0, 1};
    // The centre is in frame pixels, half of the 512 extent plus the offset: 256 + 100 and 256 +
    // 50.
    crop.centre = {356, 306};
    crop.extent = 512;
    return crop;
}

// Takes the points by value, so the caller's list stays in crop pixels, and adds the same offset
// that cropToImage applies. Generated landmarks and held protect landmarks skip this step, because
// the builder takes those in crop pixels.
std::vector<Point2d> ToFrame(std::vector<Point2d> points) {
    for (Point2d& p : points) {
        p.x += 100;
        p.y += 50;
    }
    return points;
}

// Takes x before y like the point coordinates, while cv::Mat::at expects the row first. The mat
// must hold single-channel floats and the position must lie inside it; release builds of OpenCV
// check neither.
float At(const cv::Mat& m, int x, int y) { return m.at<float>(y, x); }

// Zero expand and feather leave hard edges, so a test can compare the matte exactly with 0 or 1.
// The region choices keep their defaults, which in mode 2 means that the mouth is edited unless a
// test clears it.
FaceRegionMaskSettings Settings(int mode, double expand = 0.0, double feather = 0.0) {
    FaceRegionMaskSettings s;
    s.mode = mode;
    s.expand = expand;
    s.feather = feather;
    return s;
}

// The cases pin the ends of the accepted ranges: mode up to 2, expand from -50 to 50, feather from
// 0 to 25, region choices up to 2 and output up to 1. NaN must be rejected too, which a plain
// "below low or above high" comparison would miss.
TEST(FaceRegionMaskSettings, ValidityAndEquality) {
    EXPECT_TRUE(ValidFaceRegionMaskSettings({}));
    struct Case {
        const char* name;
        void (*change)(FaceRegionMaskSettings&);
        bool valid;
    };
    const Case cases[] = {
        {"mode 3", [](FaceRegionMaskSettings& s) { s.mode = 3; }, false},
        {"mode -1", [](FaceRegionMaskSettings& s) { s.mode = -1; }, false},
        {"expand 60", [](FaceRegionMaskSettings& s) { s.expand = 60; }, false},
        {"expand -50.1", [](FaceRegionMaskSettings& s) { s.expand = -50.1; }, false},
        {"expand nan", [](FaceRegionMaskSettings& s) { s.expand = std::nan(""); }, false},
        {"feather -1", [](FaceRegionMaskSettings& s) { s.feather = -1; }, false},
        {"feather 26", [](FaceRegionMaskSettings& s) { s.feather = 26; }, false},
        {"feather inf", [](FaceRegionMaskSettings& s) { s.feather = std::numeric_limits<double>::infinity(); }, false},
        {"nose 3", [](FaceRegionMaskSettings& s) { s.nose = 3; }, false},
        {"forehead -1", [](FaceRegionMaskSettings& s) { s.forehead = -1; }, false},
        {"output 2", [](FaceRegionMaskSettings& s) { s.output = 2; }, false},
        {"output -1", [](FaceRegionMaskSettings& s) { s.output = -1; }, false},
        {"limits",
         [](FaceRegionMaskSettings& s) {
             s.mode = 2;
             s.expand = -50;
             s.feather = 25;
             s.jaw = 2;
             s.output = 1;
         },
         true},
        {"expand 50",
         [](FaceRegionMaskSettings& s) {
             s.expand = 50;
             s.feather = 0;
         },
         true},
    };
    for (const Case& c : cases) {
        FaceRegionMaskSettings s;
        c.change(s);
        EXPECT_EQ(ValidFaceRegionMaskSettings(s), c.valid) << c.name;
        if (!c.valid) {
            // The landmarks and the crop are good here, so the error can come from the settings
            // alone: the builder has to check them itself and not rely on its caller.
            FaceRegionMask mask;
            const Status status = BuildFaceRegionMask(s, ToFrame(CropFace()), Crop(), mask);
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
            EXPECT_EQ(status.message, "Invalid face mask settings.") << c.name;
        }
        // This holds for the NaN case as well, because NaN compares unequal to every number.
        EXPECT_FALSE(s == FaceRegionMaskSettings{}) << c.name;
    }
    FaceRegionMaskSettings a;
    FaceRegionMaskSettings b;
    EXPECT_TRUE(a == b);
    // In floating point -0.0 equals 0.0, so equality has to go by value. A bytewise comparison
    // would report a change here.
    b.expand = -0.0;
    EXPECT_TRUE(a == b);
    b.cheeks = 2;
    EXPECT_FALSE(a == b);
}

TEST(FaceRegionMask, ModeOffAndUnusableLandmarks) {
    FaceRegionMask mask;
    // Set beforehand so that the check below proves that the builder resets an old result.
    mask.reliable = true;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(0), ToFrame(CropFace()), Crop(), mask).ok());
    EXPECT_TRUE(mask.matte.empty());
    EXPECT_TRUE(mask.support.empty());
    EXPECT_FALSE(mask.reliable);

    std::vector<Point2d> withNan = ToFrame(CropFace());
    withNan[120].x = std::nan("");
    std::vector<Point2d> faraway = ToFrame(CropFace());
    faraway[10].x = 2000;  // crop x 1900
    // The inputs are 68 points, one NaN coordinate, one point far outside the 512-pixel crop, and
    // 203 points collapsed onto one spot.
    const std::vector<std::vector<Point2d>> unusable = {std::vector<Point2d>(68, Point2d{200, 200}), withNan, faraway,
                                                        std::vector<Point2d>(203, Point2d{300, 300})};
    for (const std::vector<Point2d>& landmarks : unusable) {
        // Unusable landmarks are not an error: the status is ok and the planes have the crop size
        // but hold zeros. Mode 0 differs in that it leaves the planes empty.
        ASSERT_TRUE(BuildFaceRegionMask(Settings(1), landmarks, Crop(), mask).ok());
        ASSERT_EQ(mask.matte.size(), cv::Size(512, 512));
        EXPECT_EQ(cv::countNonZero(mask.matte), 0);
        EXPECT_EQ(cv::countNonZero(mask.support), 0);
        EXPECT_FALSE(mask.reliable);
        EXPECT_EQ(MeasureFaceRegionMaskValidity(landmarks, Crop()), 0.0f);
    }
}

TEST(FaceRegionMask, WholeFaceHull) {
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1), ToFrame(CropFace()), Crop(), mask).ok());
    EXPECT_TRUE(mask.reliable);
    EXPECT_FLOAT_EQ(MeasureFaceRegionMaskValidity(ToFrame(CropFace()), Crop()), 1.0f);
    // Binary: 1 on the hull of jaw and raised brows, support equal to it.
    EXPECT_EQ(cv::norm(mask.matte, mask.support, cv::NORM_INF), 0.0);
    // The comparisons yield 255 where they hold, so a count of 512 x 512 means that no pixel lies
    // between 0 and 1.
    cv::Mat binary = (mask.matte == 1.0f) | (mask.matte == 0.0f);
    EXPECT_EQ(cv::countNonZero(binary), 512 * 512);
    EXPECT_EQ(At(mask.matte, 256, 300), 1.0f);
    EXPECT_EQ(At(mask.matte, 256, 115), 1.0f);  // forehead up to the brows raised by 0.6 x (eyes - mouth)
    // Rows 115 and 90 bracket the top of the hull.
    EXPECT_EQ(At(mask.matte, 256, 90), 0.0f);
    EXPECT_EQ(At(mask.matte, 256, 445), 0.0f);
    EXPECT_EQ(At(mask.matte, 20, 20), 0.0f);
    EXPECT_EQ(At(mask.matte, 160, 300), 0.0f);  // the jaw contour passes x = 165 at this row
    EXPECT_EQ(At(mask.matte, 170, 300), 1.0f);
}

TEST(FaceRegionMask, HeldValidityBlendsTowardThePasteBackMask) {
    FaceRegionMaskTemporal held;
    // The matte becomes validity x mask + (1 - validity) x paste-back mask. Inside the face that
    // is 0.5 x 1 + 0.5 x 1 = 1, outside it 0.5 x 0 + 0.5 x 1 = 0.5.
    held.validity = 0.5f;
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1), ToFrame(CropFace()), Crop(), mask, {}, &held).ok());
    EXPECT_TRUE(mask.reliable);  // the geometry itself is reliable
    EXPECT_FLOAT_EQ(At(mask.matte, 256, 300), 1.0f);
    EXPECT_FLOAT_EQ(At(mask.matte, 20, 20), 0.5f);                   // 0.5 x paste-back mask 1
    EXPECT_FLOAT_EQ(At(mask.matte, 256, 5), 0.5f * 79.0f / 255.0f);  // paste-back border row 5
    EXPECT_EQ(At(mask.matte, 256, 0), 0.0f);
    // Support follows the blend: it is 1 here, outside the hull, because the paste-back mask
    // contributes, and 0 on row 0, where that mask is 0 too.
    EXPECT_EQ(At(mask.support, 20, 20), 1.0f);
    EXPECT_EQ(At(mask.support, 256, 0), 0.0f);
    // A held validity above 1 counts as 1.
    held.validity = 3.0f;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1), ToFrame(CropFace()), Crop(), mask, {}, &held).ok());
    // With the validity limited to 1 the paste-back share is 0. Without the limit its weight would
    // be 1 - 3 = -2.
    EXPECT_EQ(At(mask.matte, 20, 20), 0.0f);
}

TEST(FaceRegionMask, FeatherRampsOverThePercentOfFaceWidth) {
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1, 0.0, 3.0), ToFrame(CropFace()), Crop(), mask).ok());
    // Face width 201 px: full strength from 0.5 + 6.03 pixels inside the edge.
    EXPECT_EQ(At(mask.matte, 256, 300), 1.0f);
    float previous = 0.0f;
    int edge = -1;
    // Walks along row 330 from outside the left jaw edge inward, so the matte may rise but not
    // fall, and keeps the first positive pixel as the edge.
    for (int x = 150; x < 180; ++x) {
        const float v = At(mask.matte, x, 330);
        EXPECT_GE(v, previous) << x;
        if (v > 0.0f && edge < 0) edge = x;
        previous = v;
    }
    // Ends the test when no edge was found, since edge would still be -1 and the samples below
    // would sit in the wrong place.
    ASSERT_GT(edge, 0);
    EXPECT_LT(At(mask.matte, edge, 330), 0.05f);
    EXPECT_LT(At(mask.matte, edge + 3, 330), 1.0f);
    // Eight pixels further in is past the ramp of 6.53 pixels, while three pixels in is still on
    // it.
    EXPECT_EQ(At(mask.matte, edge + 8, 330), 1.0f);
    // Support covers every pixel with a positive matte.
    EXPECT_EQ(cv::countNonZero(mask.support), cv::countNonZero(mask.matte));
}

TEST(FaceRegionMask, CustomRegionsEditAndProtect) {
    FaceRegionMask mask;
    // A region choice of 0 leaves the region out, 1 edits it and 2 protects it. Protecting the
    // mouth replaces its default edit, so nothing is left to edit and the matte stays 0 in spite
    // of the held validity.
    FaceRegionMaskSettings onlyProtect = Settings(2);
    onlyProtect.mouth = 2;
    onlyProtect.eyeLeft = 2;
    FaceRegionMaskTemporal held;
    held.validity = 0.3f;  // would blend toward the paste-back mask if anything were edited
    ASSERT_TRUE(BuildFaceRegionMask(onlyProtect, ToFrame(CropFace()), Crop(), mask, {}, &held).ok());
    EXPECT_EQ(cv::countNonZero(mask.matte), 0);

    // The default custom selection edits the mouth only.
    ASSERT_TRUE(BuildFaceRegionMask(Settings(2), ToFrame(CropFace()), Crop(), mask).ok());
    EXPECT_EQ(At(mask.matte, 256, 350), 1.0f);
    EXPECT_EQ(At(mask.matte, 256, 380), 0.0f);  // below the mouth margin
    EXPECT_EQ(At(mask.matte, 196, 220), 0.0f);
    EXPECT_EQ(At(mask.matte, 256, 150), 0.0f);

    // Protect wins over expansion: the screen-left eye dilated by 100 pixels stops at the protected eye.
    FaceRegionMaskSettings eyes = Settings(2, 50.0, 0.0);
    eyes.mouth = 0;
    eyes.eyeLeft = 1;
    eyes.eyeRight = 2;
    ASSERT_TRUE(BuildFaceRegionMask(eyes, ToFrame(CropFace()), Crop(), mask, {}, &held).ok());
    EXPECT_EQ(At(mask.matte, 196, 220), 1.0f * 0.3f + 0.7f);
    // A pixel outside the edit would get just the paste-back share of 0.7, so a value above 0.99
    // shows that the dilated eye itself reaches this far.
    EXPECT_GT(At(mask.matte, 265, 220), 0.99f);
    // Protection also wins over the validity blend; otherwise the paste-back share would leave 0.7
    // here.
    EXPECT_EQ(At(mask.matte, 316, 220), 0.0f);
    EXPECT_EQ(At(mask.support, 316, 220), 0.0f);
    EXPECT_EQ(At(mask.support, 300, 222), 0.0f);

    // Each region edits its own area.
    struct Case {
        const char* name;
        // The pointer to member lets one loop switch on a different region for each case.
        int32_t FaceRegionMaskSettings::*field;
        int x, y;
    };
    const Case regions[] = {
        {"brows", &FaceRegionMaskSettings::brows, 196, 180},
        {"nose", &FaceRegionMaskSettings::nose, 256, 270},
        {"jaw", &FaceRegionMaskSettings::jaw, 256, 430},
        {"forehead", &FaceRegionMaskSettings::forehead, 256, 140},
        {"cheeks", &FaceRegionMaskSettings::cheeks, 240, 226},
    };
    for (const Case& c : regions) {
        FaceRegionMaskSettings s = Settings(2);
        // The mouth has to be cleared, since its default edit would make the check at (256, 350)
        // fail.
        s.mouth = 0;
        s.*c.field = 1;
        ASSERT_TRUE(BuildFaceRegionMask(s, ToFrame(CropFace()), Crop(), mask).ok()) << c.name;
        EXPECT_EQ(At(mask.matte, c.x, c.y), 1.0f) << c.name;
        EXPECT_EQ(At(mask.matte, 256, 350), 0.0f) << c.name;  // the mouth stays unedited
    }
    // Cheeks stop above the eye line.
    FaceRegionMaskSettings cheeks = Settings(2);
    cheeks.mouth = 0;
    cheeks.cheeks = 1;
    ASSERT_TRUE(BuildFaceRegionMask(cheeks, ToFrame(CropFace()), Crop(), mask).ok());
    EXPECT_EQ(At(mask.matte, 240, 200), 0.0f);
    EXPECT_EQ(At(mask.matte, 200, 300), 1.0f);
}

TEST(FaceRegionMask, ScreenLeftEyeFollowsTheFrame) {
    FaceLayout mirrored;
    std::swap(mirrored.leftEye, mirrored.rightEye);  // points 0-23 now lie to the right
    // eyeLeft means the eye on the left of the picture. In the swapped layout that eye is no
    // longer described by points 0-23, so the builder has to choose by position and not by index.
    // Both layouts must give the same two samples.
    FaceRegionMaskSettings s = Settings(2);
    s.mouth = 0;
    s.eyeLeft = 1;
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(s, ToFrame(CropFace(mirrored)), Crop(), mask).ok());
    EXPECT_EQ(At(mask.matte, 196, 220), 1.0f);
    EXPECT_EQ(At(mask.matte, 316, 220), 0.0f);
    ASSERT_TRUE(BuildFaceRegionMask(s, ToFrame(CropFace()), Crop(), mask).ok());
    EXPECT_EQ(At(mask.matte, 196, 220), 1.0f);
    EXPECT_EQ(At(mask.matte, 316, 220), 0.0f);
}

TEST(FaceRegionMask, UnreliableGeometryBorrowsProtectRegions) {
    // Eyes 15 pixels apart: eye ratio 0.075 gives a geometry validity of about 0.2.
    FaceLayout close;
    close.leftEye = {248.5, 220};
    close.rightEye = {263.5, 220};
    close.eyeRadius = 6;
    const std::vector<Point2d> landmarks = ToFrame(CropFace(close));
    const float validity = MeasureFaceRegionMaskValidity(landmarks, Crop());
    EXPECT_GT(validity, 0.1f);
    EXPECT_LT(validity, 0.3f);

    FaceRegionMaskSettings s = Settings(2, 50.0, 0.0);
    s.eyeLeft = 2;
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(s, landmarks, Crop(), mask).ok());
    EXPECT_FALSE(mask.reliable);
    // This sample lies on the face's own left eye, which is set to protect, yet it stays in the
    // support: eyes from unreliable geometry are not used for protection.
    EXPECT_EQ(At(mask.support, 250, 220), 1.0f);  // nothing to protect with
    // Borrowed landmarks (crop pixels) place the protected eye.
    FaceRegionMaskTemporal held;
    held.protectLandmarks = CropFace();
    ASSERT_TRUE(BuildFaceRegionMask(s, landmarks, Crop(), mask, {}, &held).ok());
    // The protected area now sits where the borrowed face has its eye, and the face's own eye
    // position stays open.
    EXPECT_EQ(At(mask.support, 196, 220), 0.0f);
    EXPECT_EQ(At(mask.matte, 196, 220), 0.0f);
    EXPECT_EQ(At(mask.support, 250, 220), 1.0f);
    // Outline too small for a face: validity 0 and zero planes.
    std::vector<Point2d> tiny = CropFace();
    // Shrinks the face to 0.005 of its size and moves it near (200, 200), which turns a width of
    // 201 pixels into about 1.
    for (Point2d& p : tiny) p = {200 + (p.x - 256) * 0.005, 200 + (p.y - 300) * 0.005};
    EXPECT_EQ(MeasureFaceRegionMaskValidity(ToFrame(tiny), Crop()), 0.0f);
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1), ToFrame(tiny), Crop(), mask).ok());
    EXPECT_EQ(cv::countNonZero(mask.matte), 0);
}

TEST(FaceRegionMask, GeneratedFaceJoinsTheEdit) {
    FaceLayout lower;
    // The chin ends between rows 430 and 445, so a shift of 40 puts it between 470 and 485.
    lower.shiftY = 40;
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1), ToFrame(CropFace()), Crop(), mask, CropFace(lower)).ok());
    EXPECT_EQ(At(mask.matte, 256, 470), 1.0f);  // only the generated chin reaches here
    // A generated list of ten points is ignored, not rejected, so the result is the hull of the
    // first face alone.
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1), ToFrame(CropFace()), Crop(), mask, std::vector<Point2d>(10)).ok());
    EXPECT_EQ(At(mask.matte, 256, 470), 0.0f);
}

TEST(WarpFaceRegionMask, WarpsAndCutsAtTheSupportEdge) {
    FaceRegionMask mask;
    ASSERT_TRUE(BuildFaceRegionMask(Settings(1, 0.0, 3.0), ToFrame(CropFace()), Crop(), mask).ok());
    // Maps mask pixels to output pixels. Output x = 266 therefore samples the mask at 255.5,
    // halfway between two pixels.
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, 10.5, 0, 1, 20, 0, 0, 1);
    cv::Mat out;
    ASSERT_TRUE(WarpFaceRegionMask(mask, shift, {600, 600}, out).ok());
    ASSERT_EQ(out.size(), cv::Size(600, 600));
    ASSERT_EQ(out.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(out.at<float>(320, 266), 1.0f);  // (256, 300) moved by (10.5, 20), interpolated inside
    // The half-pixel shift blends support at the edge; where it falls below 1 the matte is cut to 0.
    int cut = 0;
    // Counts zero pixels whose left neighbour is positive. x starts at 1 because the loop reads x
    // - 1.
    for (int y = 0; y < 600; ++y)
        for (int x = 1; x < 600; ++x) {
            const float v = out.at<float>(y, x);
            if (v == 0.0f && out.at<float>(y, x - 1) == 0.0f) continue;
            cut += v == 0.0f;
        }
    EXPECT_GT(cut, 0);

    struct Case {
        const char* name;
        cv::Mat matrix;
        cv::Size size;
    };
    // The singular matrix has the determinant 1 x 4 - 2 x 2 = 0. The float identity is refused for
    // its element type alone, and 16385 is one more than the side length accepted at the end of
    // this test.
    const Case cases[] = {
        {"singular", (cv::Mat_<double>(3, 3) << 1, 2, 0, 2, 4, 0, 0, 0, 1), {100, 100}},
        {"float matrix", cv::Mat::eye(3, 3, CV_32F), {100, 100}},
        {"nan", (cv::Mat_<double>(3, 3) << 1, 0, std::nan(""), 0, 1, 0, 0, 0, 1), {100, 100}},
        {"zero size", cv::Mat::eye(3, 3, CV_64F), {0, 100}},
        {"too large", cv::Mat::eye(3, 3, CV_64F), {100, 16385}},
    };
    for (const Case& c : cases) {
        const Status status = WarpFaceRegionMask(mask, c.matrix, c.size, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid face mask warp.") << c.name;
        // A failed warp empties the output, so the result of the earlier successful call cannot be
        // taken for a new one.
        EXPECT_TRUE(out.empty());
    }
    FaceRegionMask bright = mask;
    // Copying a mask shares the pixels of its cv::Mat members, so the matte is cloned before the
    // write. Otherwise mask itself would leave the range 0 to 1 and the last warp would fail.
    bright.matte = mask.matte.clone();
    bright.matte.at<float>(3, 3) = 1.0001f;
    EXPECT_EQ(WarpFaceRegionMask(bright, cv::Mat::eye(3, 3, CV_64F), {512, 512}, out).message,
              "Invalid face mask warp.");
    EXPECT_EQ(WarpFaceRegionMask(FaceRegionMask{}, cv::Mat::eye(3, 3, CV_64F), {512, 512}, out).message,
              "Invalid face mask warp.");
    EXPECT_TRUE(WarpFaceRegionMask(mask, cv::Mat::eye(3, 3, CV_64F), {1, 16384}, out).ok());
}

}  // namespace
}  // namespace velmora
