/*
 * Drives the landmark refiner from model load to mapped points and checks both its answers and its
 * refusals. The synthetic model answers a fixed template of 203 points that slides with the
 * brightness centroid of the crop, so a bright square drawn at a known place gives an exact
 * expected result. Tests that load a model first create an ApprovedModels object naming the files
 * that may be opened, then call Load, then Refine or RefineGeneratedCrop. Failure tests pass in a
 * vector of an odd size and check that the size survives.
 */
#include "tests/common/TestPaths.h"
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TrackingTestSupport.h"
#include "tests/common/PathSwapper.h"
#include "image/CropTransform.h"
#include "tracking/LandmarkRefiner.h"

namespace velmora {
namespace {

using testing::ApprovedModels;
using testing::ModelPath;
using testing::RgbImage;
using testing::SyntheticLandmarkTemplate;
using testing::VariantPath;

std::filesystem::path Model() { return ModelPath(kLandmarkModelFileName); }

// A 224 crop with a bright 100 x 100 square whose left column is x0 (brightness centroid
// (x0 + 50) / 224 across, 0.5 down).
RgbImage Crop(int x0, float inside = 1.0f, float outside = 0.0f) {
    // The square covers rows 62 to 161, so its centre row is 112, half of 224. With x0 = 62 the
    // centre column is also 112 and the template is not shifted.
    RgbImage crop(224, 224, outside);
    crop.Square(x0, 62, 100, inside);
    return crop;
}

// Only x is shifted, because the squares move sideways only. The fatal size check comes before the
// loop so that indexing is never reached with a wrong count; in a helper it leaves this function,
// not the calling test.
void ExpectTemplateShiftedBy(const std::vector<Point2d>& points, double dx) {
    const std::vector<Point2d> expected = SyntheticLandmarkTemplate();
    ASSERT_EQ(points.size(), 203u);
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(points[i].x, expected[i].x * 224 + dx, 1e-3) << i;
        EXPECT_NEAR(points[i].y, expected[i].y * 224, 1e-3) << i;
    }
}

TEST(LandmarkRefiner, Returns203PointsInCropPixelsThatFollowTheFace) {
    ApprovedModels approved({Model()});
    LandmarkRefiner refiner;
    ASSERT_TRUE(refiner.Load(Model()).ok());
    std::vector<Point2d> points;
    ASSERT_TRUE(refiner.Refine(Crop(62).pixels.data(), points).ok());
    ExpectTemplateShiftedBy(points, 0.0);
    EXPECT_NEAR(points[0].x, 0.42 * 224, 1e-3);  // the eye line of the fixture
    // Moving the square from column 62 to 90 moves the centroid by 28 pixels, and each point has
    // to follow by the same amount.
    ASSERT_TRUE(refiner.Refine(Crop(90).pixels.data(), points).ok());
    ExpectTemplateShiftedBy(points, 28.0);
    // Out-of-range values are clamped: a square of 1.5 on a background of -0.2 reads as 1 on 0.
    ASSERT_TRUE(refiner.Refine(Crop(90, 1.5f, -0.2f).pixels.data(), points).ok());
    // The shift equals that of the plain 0 and 1 crop. Without clamping, the negative background
    // would take part in the centroid and pull the points elsewhere.
    ExpectTemplateShiftedBy(points, 28.0);
}

TEST(LandmarkRefiner, InputErrorsLeaveTheOutputAlone) {
    LandmarkRefiner unloaded;
    std::vector<Point2d> points(3);
    // Both the session and the pointer are missing here; the code shows that the missing session
    // is reported first.
    const Status notLoaded = unloaded.Refine(nullptr, points);
    EXPECT_EQ(notLoaded.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(notLoaded.message, "Landmark refiner is not loaded");

    ApprovedModels approved({Model()});
    LandmarkRefiner refiner;
    ASSERT_TRUE(refiner.Load(Model()).ok());
    RgbImage crop = Crop(62);
    // One NaN among the 224 x 224 x 3 values is enough to refuse the whole crop.
    crop.pixels[1000] = std::numeric_limits<float>::quiet_NaN();
    // The casts give both list elements the same type, which a braced list in a range-for needs.
    for (const float* data : {static_cast<const float*>(nullptr), static_cast<const float*>(crop.pixels.data())}) {
        const Status s = refiner.Refine(data, points);
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, "Invalid landmark RGB crop");
        EXPECT_EQ(points.size(), 3u);
    }
}

TEST(LandmarkRefiner, SchemaVariantsAreRefusedAndKeepTheLoadedSession) {
    struct Case {
        const char* variant;
        const char* message;
    };
    const Case cases[] = {
        {"landmark-two-outputs", "Landmark graph I/O count mismatch"},
        {"landmark-input-renamed", "Landmark graph input schema mismatch"},
        {"landmark-symbolic-batch", "Landmark graph input schema mismatch"},
        {"landmark-outputs-reordered", "Landmark graph output schema mismatch"},
        {"landmark-flat-points", "Landmark graph output schema mismatch"},
    };
    LandmarkRefiner refiner;
    {
        // The block ends this allowlist before the loop creates its own. The final Refine then
        // runs with no ApprovedModels object alive, so approval matters for loading and not for
        // using a session.
        ApprovedModels approved({Model()});
        ASSERT_TRUE(refiner.Load(Model()).ok());
    }
    for (const Case& c : cases) {
        const auto path = VariantPath(c.variant, kLandmarkModelFileName);
        ApprovedModels approved({path});
        const Status s = refiner.Load(path);
        EXPECT_EQ(s.code, StatusCode::ModelUnavailable) << c.variant;
        EXPECT_EQ(s.message, c.message) << c.variant;
        // A refiner whose first load fails must stay unloaded, whereas the outer refiner must keep
        // the session it already had.
        LandmarkRefiner fresh;
        EXPECT_FALSE(fresh.Load(path).ok());
        std::vector<Point2d> points;
        EXPECT_EQ(fresh.Refine(Crop(62).pixels.data(), points).message, "Landmark refiner is not loaded");
    }
    std::vector<Point2d> points;
    ASSERT_TRUE(refiner.Refine(Crop(62).pixels.data(), points).ok());
    ExpectTemplateShiftedBy(points, 0.0);
}

// The graph has the right schema, so Load accepts it; the bad points can only be noticed after
// inference, and they must not reach the caller's vector.
TEST(LandmarkRefiner, NonFinitePointsAreAnInferenceFailure) {
    const auto path = VariantPath("landmark-nan-points", kLandmarkModelFileName);
    ApprovedModels approved({path});
    LandmarkRefiner refiner;
    ASSERT_TRUE(refiner.Load(path).ok());
    std::vector<Point2d> points(5);
    const Status s = refiner.Refine(Crop(62).pixels.data(), points);
    EXPECT_EQ(s.code, StatusCode::InferenceFailed);
    EXPECT_EQ(s.message, "Landmark inference returned non-finite points");
    EXPECT_EQ(points.size(), 5u);
}

TEST(LandmarkRefiner, UnapprovedModelIsNotOpened) {
    ApprovedModels none({});
    LandmarkRefiner refiner;
    const Status s = refiner.Load(Model());
    EXPECT_EQ(s.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(s.message, "Model is not in the compiled allowlist: landmark.onnx");
}

TEST(LandmarkRefiner, AGraphRenamedOverThePathDuringLoadsIsNeverLoadedUnverified) {
    // The approved graph and a same-schema unapproved one (whose points are not finite, so a
    // session built from it cannot refine) keep exchanging names while loads run.
    const std::filesystem::path folder =
        std::filesystem::path(VELMORA_TEST_TMP_DIR) / ("refiner-swap-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would make copy_file fail, since it
    // does not overwrite by default.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / kLandmarkModelFileName;
    const std::filesystem::path other = folder / "landmark.onnx.other";
    std::filesystem::copy_file(Model(), path);
    std::filesystem::copy_file(VariantPath("landmark-nan-points", kLandmarkModelFileName), other);
    // The list names the fixture's own path, yet loads from the temporary folder are expected to
    // pass, so approval does not depend on the folder.
    ApprovedModels approved({Model()});

    int loaded = 0;
    int unverified = 0;
    {
        // The inner block destroys the swapper before the folder it works in is removed.
        testing::PathSwapper swapper(path, other, std::chrono::microseconds(300));
        int refusedInARow = 0;
        // Stops at 100 successful loads, or after 2000 attempts if refusals are too frequent.
        for (int attempt = 0; attempt < 2000 && loaded < 100; ++attempt) {
            LandmarkRefiner refiner;
            if (!refiner.Load(path).ok()) {  // a swap seen during verification refuses the load
                if (++refusedInARow == 8) {
                    swapper.SlowDown();  // let some loads end between two swaps
                    refusedInARow = 0;
                }
                continue;
            }
            refusedInARow = 0;
            ++loaded;
            std::vector<Point2d> points;
            // Refine serves as the probe: the unapproved graph loads but cannot give finite
            // points, so a failure here means that it was the one opened.
            if (!refiner.Refine(Crop(62).pixels.data(), points).ok()) ++unverified;
        }
    }
    std::filesystem::remove_all(folder);
    // If each load were refused, the unverified count would be zero as well and the test would
    // prove nothing.
    EXPECT_GT(loaded, 0);
    EXPECT_EQ(unverified, 0) << "of " << loaded << " loads";
}

TEST(LandmarkRefiner, GeneratedCropIsRefinedAroundItsLandmarks) {
    ApprovedModels approved({Model()});
    LandmarkRefiner refiner;
    ASSERT_TRUE(refiner.Load(Model()).ok());
    // A uniformly lit 512 face whose landmarks sit in the middle: the 224 crop cut around them lies
    // inside the image, is uniform, and the model answers its template there.
    RgbImage face(512, 512, 0.8f);
    std::vector<Point2d> landmarks = SyntheticLandmarkTemplate();
    // Scales the unit template to 300 pixels and moves it inward: a template x of 0.5 lands at 0.5
    // x 300 + 106 = 256, the middle of the image.
    for (Point2d& p : landmarks) p = {p.x * 300 + 106, p.y * 300 + 100};
    std::vector<Point2d> refined;
    ASSERT_TRUE(refiner.RefineGeneratedCrop(face.pixels.data(), landmarks, refined).ok());
    CropTransform transform;
    // These arguments must describe the same crop that RefineGeneratedCrop cuts, because the
    // expected points are mapped back through this transform.
    ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, transform, 224, 1.5, 0.0, -0.1).ok());
    const std::vector<Point2d> expected = SyntheticLandmarkTemplate();
    ASSERT_EQ(refined.size(), 203u);
    for (size_t i = 0; i < refined.size(); ++i) {
        const Point2d e = TransformPoint(transform.cropToImage, {expected[i].x * 224, expected[i].y * 224});
        EXPECT_NEAR(refined[i].x, e.x, 1e-2) << i;
        EXPECT_NEAR(refined[i].y, e.y, 1e-2) << i;
    }

    std::vector<Point2d> untouched(2);
    const std::vector<Point2d> short202(landmarks.begin(), landmarks.end() - 1);
    RgbImage poisoned = face;
    poisoned.pixels[77] = std::numeric_limits<float>::infinity();
    // All three calls run while the list is built, before the first check: one point too few, no
    // image, and a single infinite value.
    for (const Status& s : {refiner.RefineGeneratedCrop(face.pixels.data(), short202, untouched),
                            refiner.RefineGeneratedCrop(nullptr, landmarks, untouched),
                            refiner.RefineGeneratedCrop(poisoned.pixels.data(), landmarks, untouched)}) {
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, "Invalid generated landmark crop.");
    }
    EXPECT_EQ(untouched.size(), 2u);

    // The count of 203 is right, so this passes the argument check; coinciding points span no area
    // to crop, which is reported under a different code.
    std::vector<Point2d> collapsed(203, Point2d{200, 200});
    const Status degenerate = refiner.RefineGeneratedCrop(face.pixels.data(), collapsed, untouched);
    EXPECT_EQ(degenerate.code, StatusCode::InvalidLayout);
    EXPECT_EQ(untouched.size(), 2u);
}

}  // namespace
}  // namespace velmora
