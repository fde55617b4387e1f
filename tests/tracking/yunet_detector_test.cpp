/*
 * Tests two layers of face detection: the workspace that turns a float RGB frame into a 640 x 640
 * planar BGR tensor, and the detector that runs a model on such input and maps boxes and keypoints
 * back to frame pixels. The preprocessing tests prepare small synthetic frames and compare tensor
 * values, letterbox mapping and counters with hand-computed numbers. The detector tests first put
 * a model file on the approved list, then call Load and Detect on pictures with bright squares
 * planted at known anchor centres. Failures are checked by status code and message text, so
 * rewording a message breaks these tests.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TrackingTestSupport.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora {
namespace {

using testing::ApprovedModels;
using testing::ModelPath;
using testing::RgbImage;
using testing::VariantPath;

constexpr size_t kPlane = 640 * 640;

// Reads one value of the planar tensor, where a whole plane is stored before the next one and rows
// follow each other inside it. Planes are in BGR order, so 0 is blue and 2 is red. Plane 2, row
// 20, column 10 is index 2 * 409600 + 20 * 640 + 10 = 832010.
float TensorAt(const YuNetPreprocessWorkspace& w, int plane, int row, int column) {
    return w.PlanarBgr()[static_cast<size_t>(plane) * kPlane + static_cast<size_t>(row) * 640 + column];
}

// The width limits the scale: 640 / 1920 = 1/3 is smaller than 640 / 1080. The height becomes 1080
// / 3 = 360, and (640 - 360) / 2 = 140 padding rows lie above the picture, which therefore fills
// rows 140 to 499.
TEST(YuNetPreprocess, FullHdIsAreaDownscaledIntoALetterbox) {
    YuNetPreprocessWorkspace workspace;
    RgbImage image(1920, 1080, 0.5f);
    ASSERT_TRUE(workspace.Prepare(image.Frame()).ok());
    workspace.FillTensorForTesting(7.0f);  // the next Prepare must clear the padding itself
    ASSERT_TRUE(workspace.Prepare(image.Frame()).ok());

    const YuNetLetterboxMapping& m = workspace.Mapping();
    EXPECT_DOUBLE_EQ(m.scale, 1.0 / 3.0);
    EXPECT_EQ(m.resizedWidth, 640);
    EXPECT_EQ(m.resizedHeight, 360);
    EXPECT_EQ(m.padX, 0);
    EXPECT_EQ(m.padY, 140);
    for (int plane = 0; plane < 3; ++plane) {
        // Rows 139 and 500 are the padding rows that touch the picture, so an offset wrong by one
        // row fails here. The tensor was filled with 7 before the second Prepare, which means a
        // zero can't be left over from the first.
        for (int row : {0, 139, 500, 639}) EXPECT_EQ(TensorAt(workspace, plane, row, 320), 0.0f) << row;
        for (int row : {140, 300, 499}) EXPECT_NEAR(TensorAt(workspace, plane, row, 320), 127.5f, 1e-3) << row;
    }
    const YuNetPreprocessStatistics s = workspace.Statistics();
    EXPECT_TRUE(s.downscaled);
    // Counts cover three planes: 3 * (409600 - 230400) = 537600 padded values and 3 * 230400 =
    // 691200 resampled ones, which together make the 1228800 values of the tensor.
    EXPECT_EQ(s.paddedValues, 3u * (kPlane - 640u * 360u));
    EXPECT_EQ(s.resampledValues, 3u * 640u * 360u);
    EXPECT_EQ(s.paddedValues + s.resampledValues, 1228800u);
    // Two Prepare calls of the same frame size have run by now, so a count of 1 shows that the
    // second reused both the tables and the buffer.
    EXPECT_EQ(s.tableRebuilds, 1u);
    EXPECT_EQ(s.bufferAllocations, 1u);
    EXPECT_GE(s.tensorCapacity, 1228800u);
}

TEST(YuNetPreprocess, AreaDownscaleAveragesWholeSourceCells) {
    // Three frame pixels per network pixel: a column pair of 0 and 1 alternating every three
    // columns averages exactly.
    YuNetPreprocessWorkspace workspace;
    RgbImage image(1920, 1080);
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            float* p = image.At(x, y);
            p[0] = (x % 3 == 0) ? 1.0f : 0.0f;  // red: one of three columns
            p[2] = 0.25f;
        }
    }
    ASSERT_TRUE(workspace.Prepare(image.Frame()).ok());
    // Network column 10 averages source columns 30, 31 and 32, of which only 30 is red, giving 255
    // / 3 = 85. Row 200 lies inside the picture rows 140 to 499, so padding plays no part.
    EXPECT_NEAR(TensorAt(workspace, 2, 200, 10), 255.0f / 3.0f, 1e-3);  // red plane
    EXPECT_NEAR(TensorAt(workspace, 1, 200, 10), 0.0f, 1e-6);           // green plane
    EXPECT_NEAR(TensorAt(workspace, 0, 200, 10), 63.75f, 1e-3);         // blue plane
}

TEST(YuNetPreprocess, UnitScaleCopiesClampedPixelsInBgrOrder) {
    YuNetPreprocessWorkspace workspace;
    RgbImage image(640, 640);
    float* p = image.At(10, 20);
    p[0] = 0.2f;
    p[1] = 0.6f;
    p[2] = 1.0f;
    p = image.At(11, 20);
    p[0] = 1.5f;   // above 1: fed as 255
    p[1] = -0.2f;  // below 0: fed as 0
    // Only the blue channel of this pixel is NaN, so the zero expected further down is read from
    // plane 0.
    image.At(100, 20)[2] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(workspace.Prepare(image.Frame()).ok());
    EXPECT_EQ(workspace.Mapping().scale, 1.0);
    EXPECT_EQ(workspace.Mapping().padX, 0);
    EXPECT_EQ(workspace.Mapping().padY, 0);
    EXPECT_FLOAT_EQ(TensorAt(workspace, 2, 20, 10), 0.2f * 255.0f);
    EXPECT_FLOAT_EQ(TensorAt(workspace, 1, 20, 10), 0.6f * 255.0f);
    EXPECT_FLOAT_EQ(TensorAt(workspace, 0, 20, 10), 255.0f);
    EXPECT_EQ(TensorAt(workspace, 2, 20, 11), 255.0f);
    EXPECT_EQ(TensorAt(workspace, 1, 20, 11), 0.0f);
    EXPECT_FLOAT_EQ(TensorAt(workspace, 0, 20, 11), 0.0f);
    for (float v : workspace.PlanarBgr()) ASSERT_FALSE(std::isnan(v));  // a NaN pixel is fed as 0
    EXPECT_EQ(TensorAt(workspace, 0, 20, 100), 0.0f);
    EXPECT_EQ(workspace.Statistics().paddedValues, 0u);
    EXPECT_FALSE(workspace.Statistics().downscaled);
}

// The scale is min(640 / 320, 640 / 200) = 2, so the picture is 400 rows high with (640 - 400) / 2
// = 120 rows of padding above it.
TEST(YuNetPreprocess, UpscaleUsesTheBilinearTables) {
    YuNetPreprocessWorkspace workspace;
    RgbImage image(320, 200);
    // Column 1 is lit over its full height, so blending between rows changes nothing and the
    // values below depend on the horizontal weights alone.
    for (int y = 0; y < 200; ++y) image.At(1, y)[0] = 1.0f;  // red column 1
    ASSERT_TRUE(workspace.Prepare(image.Frame()).ok());
    const YuNetLetterboxMapping& m = workspace.Mapping();
    EXPECT_EQ(m.scale, 2.0);
    EXPECT_EQ(m.resizedWidth, 640);
    EXPECT_EQ(m.resizedHeight, 400);
    EXPECT_EQ(m.padY, 120);
    // Output column 0 reads source columns 0 and 1 with fraction 0.75; column 2 is source 0.75.
    EXPECT_FLOAT_EQ(TensorAt(workspace, 2, 300, 0), 0.75f * 255.0f);
    EXPECT_FLOAT_EQ(TensorAt(workspace, 2, 300, 2), 0.75f * 255.0f);
    // With pixel centres at half positions, output column 3 samples source (3 + 0.5) / 2 - 0.5 =
    // 1.25, which takes 0.75 of column 1. Output column 4 samples 1.75 and takes only 0.25 of it.
    EXPECT_FLOAT_EQ(TensorAt(workspace, 2, 300, 3), 0.75f * 255.0f);
    EXPECT_FLOAT_EQ(TensorAt(workspace, 2, 300, 4), 0.25f * 255.0f);
    EXPECT_EQ(TensorAt(workspace, 2, 119, 0), 0.0f);
    EXPECT_FALSE(workspace.Statistics().downscaled);
}

TEST(YuNetPreprocess, TablesAreRebuiltOnlyWhenTheFrameSizeChanges) {
    YuNetPreprocessWorkspace workspace;
    // The second frame is extremely narrow: its scale is 640 / 2000 = 0.32, so the resized width
    // has to be held at one pixel. Its left padding is (640 - 1) / 2 = 319 in integer division,
    // which leaves 320 columns on the right.
    RgbImage a(100, 80), b(1, 2000);
    ASSERT_TRUE(workspace.Prepare(a.Frame()).ok());
    ASSERT_TRUE(workspace.Prepare(a.Frame()).ok());
    EXPECT_EQ(workspace.Statistics().tableRebuilds, 1u);
    ASSERT_TRUE(workspace.Prepare(b.Frame()).ok());
    EXPECT_EQ(workspace.Statistics().tableRebuilds, 2u);
    EXPECT_EQ(workspace.Statistics().bufferAllocations, 1u);
    EXPECT_EQ(workspace.Mapping().resizedWidth, 1);  // round(0.32) would be 0
    EXPECT_EQ(workspace.Mapping().resizedHeight, 640);
    EXPECT_EQ(workspace.Mapping().padX, 319);
}

TEST(YuNetPreprocess, InvalidFramesAndMovedFromWorkspace) {
    YuNetPreprocessWorkspace workspace;
    RgbImage image(8, 8);
    FloatRgbFrame bad = image.Frame();
    // The stride counts floats, and a row of 8 RGB pixels needs 24 of them, so 23 is one too few.
    // The loop also tries a default frame and one with a zero dimension.
    bad.rowStride = 23;
    for (FloatRgbFrame frame : {FloatRgbFrame{}, bad, FloatRgbFrame{image.pixels.data(), 0, 8, 24}}) {
        const Status s = workspace.Prepare(frame);
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, "Invalid RGB frame for YuNet preprocessing");
    }
    YuNetPreprocessWorkspace moved(std::move(workspace));
    EXPECT_TRUE(moved.Prepare(image.Frame()).ok());
    // A moved-from workspace must keep answering: Prepare returns an error, and the accessors give
    // an empty tensor, a zero scale and zero counters.
    EXPECT_EQ(workspace.Prepare(image.Frame()).code, StatusCode::InvalidArgument);
    EXPECT_TRUE(workspace.PlanarBgr().empty());
    EXPECT_EQ(workspace.Mapping().scale, 0.0);
    EXPECT_EQ(workspace.Statistics().tableRebuilds, 0u);
    workspace.FillTensorForTesting(1.0f);  // no effect, no crash
}

// Shares the model path, a default policy and the geometry check among the detector tests. The
// policy fields are score threshold, top-K and the overlap limit for suppression, in that order.
class YuNetDetectorTest : public ::testing::Test {
protected:
    static std::filesystem::path Model() { return ModelPath(kYuNetModelFileName); }
    static FaceSelectionPolicy Policy(double threshold = 0.3, int32_t topK = 5000) { return {threshold, topK, 0.3}; }

    // A synthetic face detected at (cx, cy), network pixels of a 640 x 640 frame.
    static void ExpectFaceAt(const FaceDetection& d, double cx, double cy, double scale = 1.0, double padX = 0,
                             double padY = 0) {
        const double side = testing::kSyntheticFaceSide / scale;
        // Undoes the letterbox by subtracting the padding first and dividing by the scale second.
        // For a centre of (324, 244) at scale 1/3 with padY 140, the corner is (324 - 48) * 3 =
        // 828 and (244 - 48 - 140) * 3 = 168.
        EXPECT_NEAR(d.x, (cx - 48 - padX) / scale, 1e-3);
        EXPECT_NEAR(d.y, (cy - 48 - padY) / scale, 1e-3);
        EXPECT_NEAR(d.width, side, 1e-3);
        EXPECT_NEAR(d.height, side, 1e-3);
        EXPECT_NEAR(d.score, 1.0, 1e-5);
        for (int k = 0; k < 5; ++k) {
            EXPECT_NEAR(d.keypoints[k].x, (cx + testing::kSyntheticKeypointOffsets[k].x - padX) / scale, 1e-3);
            EXPECT_NEAR(d.keypoints[k].y, (cy + testing::kSyntheticKeypointOffsets[k].y - padY) / scale, 1e-3);
        }
        EXPECT_DOUBLE_EQ(d.letterboxScale, scale);
        EXPECT_EQ(d.padX, padX);
        EXPECT_EQ(d.padY, padY);
        EXPECT_EQ(d.inputWidth, 640);
        EXPECT_EQ(d.inputHeight, 640);
    }
};

TEST_F(YuNetDetectorTest, FindsPlantedFacesAtTheirBoxesAndKeypoints) {
    // Load accepts a model file only if it is on the approved list, so this has to be set up
    // before the detector loads.
    ApprovedModels approved({Model()});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(Model(), Policy()).ok());

    // Centres on anchor cell centres of stride 8 (244, 164) and stride 32 (496, 432).
    RgbImage image(640, 640);
    // The squares are 96 pixels wide, so subtracting 48 turns a centre into a corner. The centres
    // match anchor cells exactly: 244 = 30 * 8 + 4 and 164 = 20 * 8 + 4 for stride 8, 496 = 15 *
    // 32 + 16 and 432 = 13 * 32 + 16 for stride 32.
    image.Square(244 - 48, 164 - 48, 96);
    image.Square(496 - 48, 432 - 48, 96);
    std::vector<FaceDetection> faces;
    YuNetDetectionTimings timings;
    ASSERT_TRUE(detector.Detect(image.Frame(), faces, &timings).ok());
    ASSERT_EQ(faces.size(), 2u);
    // Both faces score close to 1, so their order in the result is not fixed. The test tells them
    // apart by x and requires only that scores don't increase.
    const bool firstIsLeft = faces[0].x < faces[1].x;
    ExpectFaceAt(faces[firstIsLeft ? 0 : 1], 244, 164);
    ExpectFaceAt(faces[firstIsLeft ? 1 : 0], 496, 432);
    EXPECT_GE(faces[0].score, faces[1].score);
    EXPECT_GE(timings.preprocessMs, 0.0);
    EXPECT_GE(timings.inferenceMs, 0.0);
    EXPECT_GE(timings.postprocessMs, 0.0);

    // The same face moved: the detection follows the picture.
    RgbImage moved(640, 640);
    moved.Square(332 - 48, 420 - 48, 96);
    ASSERT_TRUE(detector.Detect(moved.Frame(), faces, nullptr).ok());
    // The vector still held two faces from the first call, so a size of 1 shows that Detect
    // replaces its content instead of appending. Passing null for the timings is allowed.
    ASSERT_EQ(faces.size(), 1u);
    ExpectFaceAt(faces[0], 332, 420);
}

TEST_F(YuNetDetectorTest, MapsDetectionsBackThroughTheLetterbox) {
    ApprovedModels approved({Model()});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(Model(), Policy()).ok());
    // Network centre (324, 244) of a 1920 x 1080 frame: scale 1/3, padY 140.
    RgbImage image(1920, 1080);
    image.Square(828, 168, 288);
    std::vector<FaceDetection> faces;
    ASSERT_TRUE(detector.Detect(image.Frame(), faces, nullptr).ok());
    ASSERT_EQ(faces.size(), 1u);
    ExpectFaceAt(faces[0], 324, 244, 1.0 / 3.0, 0, 140);
    // These literals repeat the mapping without the helper's formula. Keypoint 0 sits at network
    // (304, 232), which gives 304 * 3 = 912 and (232 - 140) * 3 = 276.
    EXPECT_NEAR(faces[0].x, 828, 1e-3);
    EXPECT_NEAR(faces[0].keypoints[0].x, 912, 1e-3);
    EXPECT_NEAR(faces[0].keypoints[0].y, 276, 1e-3);
}

TEST_F(YuNetDetectorTest, TopKCutsEqualScoresInDecodeOrderBeforeSuppression) {
    ApprovedModels approved({Model()});
    YuNetFaceDetector detector;
    // On an all-white picture many anchors get the same top score, so the order among equals
    // decides which candidate survives a top-K of 1.
    RgbImage white(640, 640, 1.0f);
    std::vector<FaceDetection> faces;

    ASSERT_TRUE(detector.Load(Model(), Policy(0.3, 1)).ok());
    ASSERT_TRUE(detector.Detect(white.Frame(), faces, nullptr).ok());
    ASSERT_EQ(faces.size(), 1u);
    // The first fully lit anchor in decode order: stride 8, row 6, column 6.
    EXPECT_NEAR(faces[0].x, 4.0, 1e-3);
    EXPECT_NEAR(faces[0].y, 4.0, 1e-3);

    // Loading again on the same detector swaps in the new policy. With room for 8400 candidates
    // several boxes survive suppression, and the first in decode order still leads.
    ASSERT_TRUE(detector.Load(Model(), Policy(0.3, 8400)).ok());
    ASSERT_TRUE(detector.Detect(white.Frame(), faces, nullptr).ok());
    ASSERT_GT(faces.size(), 4u);
    EXPECT_NEAR(faces[0].x, 4.0, 1e-3);
    for (size_t i = 1; i < faces.size(); ++i) EXPECT_GE(faces[i - 1].score, faces[i].score);
}

TEST_F(YuNetDetectorTest, NoFaceReportsTheThresholdAndTimings) {
    ApprovedModels approved({Model()});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(Model(), Policy()).ok());
    RgbImage black(320, 240);
    // Starts with three stale entries so that the empty check proves Detect clears the vector even
    // when it returns NoFace.
    std::vector<FaceDetection> faces(3);
    YuNetDetectionTimings timings;
    const Status s = detector.Detect(black.Frame(), faces, &timings);
    EXPECT_EQ(s.code, StatusCode::NoFace);
    EXPECT_EQ(s.message, "YuNet detected no face at or above score 0.300000");
    EXPECT_TRUE(faces.empty());
    EXPECT_GE(timings.postprocessMs, 0.0);
}

TEST_F(YuNetDetectorTest, RefusesBadPoliciesNamesAndUnapprovedFiles) {
    ApprovedModels approved({Model()});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(Model(), Policy()).ok());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each policy breaks one rule: top-K of zero, top-K above the anchor count, NaN or 1.5 as
    // score, and -0.1 or NaN as overlap limit. The bound is 80 * 80 + 40 * 40 + 20 * 20 = 8400
    // anchors, and the Load after the loop shows that 8400 itself is accepted.
    for (const FaceSelectionPolicy& policy :
         {FaceSelectionPolicy{0.3, 0, 0.3}, FaceSelectionPolicy{0.3, 8401, 0.3}, FaceSelectionPolicy{nan, 10, 0.3},
          FaceSelectionPolicy{1.5, 10, 0.3}, FaceSelectionPolicy{0.3, 10, -0.1}, FaceSelectionPolicy{0.3, 10, nan}}) {
        const Status s = detector.Load(Model(), policy);
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, "YuNet policy requires finite score/NMS values in [0,1] and graph-bounded positive top-K");
    }
    EXPECT_TRUE(detector.Load(Model(), Policy(0.3, 8400)).ok());

    // Differs from the expected name only in its capital F, so the comparison must be
    // case-sensitive.
    const Status renamed = detector.Load(ModelPath("Face_detection_yunet_2026may.onnx"), Policy());
    EXPECT_EQ(renamed.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(renamed.message, "YuNet filename must be exactly face_detection_yunet_2026may.onnx");

    // The empty list takes over from the one set up above, so a model that loaded a moment ago is
    // now refused.
    ApprovedModels none({});
    const Status unapproved = detector.Load(Model(), Policy());
    EXPECT_EQ(unapproved.code, StatusCode::ModelUnavailable);
    // Searching backwards from position 0 makes this a prefix test, which leaves the rest of the
    // message free.
    EXPECT_EQ(unapproved.message.rfind("Model is not in the compiled allowlist: ", 0), 0u) << unapproved.message;
}

TEST_F(YuNetDetectorTest, GraphSchemaVariantsAndTransactionalLoad) {
    const auto eleven = VariantPath("yunet-eleven-outputs", kYuNetModelFileName);
    const auto renamed = VariantPath("yunet-input-renamed", kYuNetModelFileName);
    YuNetFaceDetector detector;
    RgbImage image(640, 640);
    image.Square(244 - 48, 164 - 48, 96);
    std::vector<FaceDetection> faces;
    struct Case {
        std::filesystem::path model;
        const char* message;
    };
    for (const Case& c : {Case{eleven, "YuNet graph I/O count mismatch"}, Case{renamed, "YuNet input name mismatch"}}) {
        // Approving the variant gets it past the allowlist, so the refusal comes from the check of
        // the graph's inputs and outputs. A fresh detector that fails to load must still report
        // itself as not loaded.
        ApprovedModels approved({c.model});
        YuNetFaceDetector fresh;
        const Status s = fresh.Load(c.model, Policy());
        EXPECT_EQ(s.code, StatusCode::ModelUnavailable);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(fresh.Detect(image.Frame(), faces, nullptr).message, "YuNet is not loaded");
    }
    {
        ApprovedModels approved({Model()});
        // The threshold of 0.9 differs from the 0.3 of the failing load below, so the NoFace
        // message reveals which policy is in force.
        ASSERT_TRUE(detector.Load(Model(), Policy(0.9)).ok());
    }
    {
        ApprovedModels approved({eleven});
        EXPECT_FALSE(detector.Load(eleven, Policy(0.3)).ok());
    }
    // The failed load kept the earlier session and its policy.
    RgbImage black(64, 64);
    EXPECT_EQ(detector.Detect(black.Frame(), faces, nullptr).message,
              "YuNet detected no face at or above score 0.900000");
    ASSERT_TRUE(detector.Detect(image.Frame(), faces, nullptr).ok());
    EXPECT_EQ(faces.size(), 1u);
}

TEST_F(YuNetDetectorTest, OutputsOfTheWrongSizeAreRefusedBeforeDecoding) {
    const auto model = VariantPath("yunet-short-keypoints", kYuNetModelFileName);
    ApprovedModels approved({model});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(model, Policy()).ok());  // only counts and the input name are checked at load
    RgbImage image(640, 640);
    image.Square(244 - 48, 164 - 48, 96);
    std::vector<FaceDetection> faces;
    const Status s = detector.Detect(image.Frame(), faces, nullptr);
    EXPECT_EQ(s.code, StatusCode::InferenceFailed);
    // Stride 32 gives 640 / 32 = 20 cells per side, and 20 * 20 cells * 5 keypoints * 2
    // coordinates = 4000 values.
    EXPECT_EQ(s.message, "YuNet output kps_32 does not hold 4000 float values");
    EXPECT_TRUE(faces.empty());
}

TEST_F(YuNetDetectorTest, NonFiniteScoresSortAfterEveryFiniteDetection) {
    const auto model = VariantPath("yunet-nan-objectness", kYuNetModelFileName);
    ApprovedModels approved({model});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(model, Policy()).ok());
    RgbImage image(640, 640);
    image.Square(244 - 48, 164 - 48, 96);
    std::vector<FaceDetection> faces;
    ASSERT_TRUE(detector.Detect(image.Frame(), faces, nullptr).ok());
    ASSERT_GT(faces.size(), 1u);
    ExpectFaceAt(faces[0], 244, 164);
    // NaN compares false with everything, so an ordinary score comparison gives no usable sort
    // order. The expected result keeps such detections but places them behind the one finite face.
    for (size_t i = 1; i < faces.size(); ++i) EXPECT_TRUE(std::isnan(faces[i].score)) << i;
}

TEST_F(YuNetDetectorTest, StateErrors) {
    YuNetFaceDetector detector;
    RgbImage image(16, 16);
    std::vector<FaceDetection> faces;
    // The frame is checked before the session.
    EXPECT_EQ(detector.Detect(FloatRgbFrame{}, faces, nullptr).message, "Invalid RGB frame");
    EXPECT_EQ(detector.Detect(image.Frame(), faces, nullptr).message, "YuNet is not loaded");
    YuNetFaceDetector target(std::move(detector));
    // No model is approved in this test, so getting the moved-from message out of Load shows that
    // this state is checked before the allowlist.
    for (const Status& s : {detector.Detect(image.Frame(), faces, nullptr), detector.Load(Model(), Policy())}) {
        EXPECT_EQ(s.code, StatusCode::ModelUnavailable);
        EXPECT_EQ(s.message, "YuNet detector has been moved from");
    }
    EXPECT_EQ(target.Detect(image.Frame(), faces, nullptr).message, "YuNet is not loaded");
}

}  // namespace
}  // namespace velmora
