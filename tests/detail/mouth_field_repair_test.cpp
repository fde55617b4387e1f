#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "detail/MouthFieldRepairInternal.h"

namespace velmora {
namespace {

using feature_geometry::AutomaticMouthQuality;
using feature_geometry::HandFoldsToGenerated;
using feature_geometry::InspectAutomaticMouthMap;
using feature_geometry::RepairAutomaticMouthMap;
using feature_geometry::ResidualFoldsAcceptable;

constexpr int kSize = 512;

cv::Mat Zero2() { return cv::Mat(kSize, kSize, CV_32FC2, cv::Scalar::all(0.0f)); }
cv::Mat Ones() { return cv::Mat(kSize, kSize, CV_32FC1, cv::Scalar(1.0f)); }
cv::Mat NoMask() { return cv::Mat(); }
cv::Mat FullMask() { return cv::Mat(kSize, kSize, CV_8UC1, cv::Scalar(255)); }

// Pixel (257, 256) samples 1.5 pixels to its left, so the cells (256, 255) and (256, 256), whose right
// edge it is on, fold.
cv::Mat FoldedField(cv::Mat field = Zero2()) {
    field.at<cv::Vec2f>(256, 257)[0] -= 1.5f;
    return field;
}

std::vector<cv::Point> ExpectedFolds() { return {{256, 255}, {256, 256}}; }

const cv::Rect kRect(200, 200, 112, 112);

TEST(InspectAutomaticMouthMap, FindsFoldsTheReferenceDoesNotHave) {
    const AutomaticMouthQuality folded =
        InspectAutomaticMouthMap(FoldedField(), Ones(), cv::Mat(), Zero2(), kRect, NoMask());
    EXPECT_EQ(folded.folds, ExpectedFolds());

    // The same fold in the reference (the field only shifted by 0.01) is not counted.
    const cv::Mat shiftedFold = FoldedField(cv::Mat(kSize, kSize, CV_32FC2, cv::Scalar(0.01f, 0.0f)));
    EXPECT_TRUE(InspectAutomaticMouthMap(shiftedFold, Ones(), cv::Mat(), FoldedField(), kRect, NoMask()).folds.empty());

    // A field equal to its reference within 0.001 is neither a fold nor a distortion sample.
    const cv::Mat nearly = FoldedField(cv::Mat(kSize, kSize, CV_32FC2, cv::Scalar(0.0005f, 0.0f)));
    const AutomaticMouthQuality unmoved =
        InspectAutomaticMouthMap(nearly, Ones(), cv::Mat(), FoldedField(), kRect, NoMask());
    EXPECT_TRUE(unmoved.folds.empty());
    EXPECT_FLOAT_EQ(unmoved.distortion, 1.0f);

    // Cells mostly handed to the generated face already are skipped.
    cv::Mat generated(kSize, kSize, CV_32FC1, cv::Scalar(0.0f));
    generated(cv::Rect(256, 255, 2, 3)).setTo(1.0f);
    EXPECT_TRUE(InspectAutomaticMouthMap(FoldedField(), Ones(), generated, Zero2(), kRect, NoMask()).folds.empty());

    // Outside the rectangle nothing is inspected; a non-finite offset is always a fold.
    EXPECT_TRUE(InspectAutomaticMouthMap(FoldedField(), Ones(), cv::Mat(), Zero2(), cv::Rect(0, 0, 100, 100), NoMask())
                    .folds.empty());
    cv::Mat infinite = Zero2();
    infinite.at<cv::Vec2f>(300, 300)[1] = std::numeric_limits<float>::infinity();
    const AutomaticMouthQuality broken =
        InspectAutomaticMouthMap(infinite, Ones(), cv::Mat(), Zero2(), kRect, NoMask());
    EXPECT_EQ(broken.folds.size(), 4u);
}

TEST(InspectAutomaticMouthMap, DistortionIsTheWorseOfStretchAndSqueeze) {
    // A field p -> p + k (p - c) scales the photograph by 1 + k around c.
    const auto scaled = [](float k) {
        cv::Mat field(kSize, kSize, CV_32FC2);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) field.at<cv::Vec2f>(y, x) = cv::Vec2f(k * (x - 256.0f), k * (y - 256.0f));
        }
        return field;
    };
    EXPECT_NEAR(InspectAutomaticMouthMap(scaled(0.5f), Ones(), cv::Mat(), Zero2(), kRect, NoMask()).distortion, 1.5f,
                1e-4);
    EXPECT_NEAR(InspectAutomaticMouthMap(scaled(-0.5f), Ones(), cv::Mat(), Zero2(), kRect, NoMask()).distortion, 2.0f,
                1e-4);
    // Low weight or a lip band elsewhere collects no sample.
    cv::Mat half(kSize, kSize, CV_32FC1, cv::Scalar(0.49f));
    EXPECT_FLOAT_EQ(InspectAutomaticMouthMap(scaled(0.5f), half, cv::Mat(), Zero2(), kRect, NoMask()).distortion, 1.0f);
    cv::Mat band(kSize, kSize, CV_8UC1, cv::Scalar(0));
    band(cv::Rect(0, 0, 50, 50)).setTo(255);
    EXPECT_FLOAT_EQ(InspectAutomaticMouthMap(scaled(0.5f), Ones(), cv::Mat(), Zero2(), kRect, band).distortion, 1.0f);
}

TEST(InspectAutomaticMouthMap, DistortionIsThe99thPercentile) {
    // A shifted field (identity Jacobian, distortion 1) with one pixel pushed sideways: the four cells
    // around it stretch. Among 100 samples they reach rank 98; among 900 they do not.
    cv::Mat field(kSize, kSize, CV_32FC2, cv::Scalar(1.0f, 0.0f));
    field.at<cv::Vec2f>(305, 305)[0] += 0.3f;
    const float few =
        InspectAutomaticMouthMap(field, Ones(), cv::Mat(), Zero2(), cv::Rect(300, 300, 10, 10), NoMask()).distortion;
    EXPECT_GT(few, 1.1f);
    const float many =
        InspectAutomaticMouthMap(field, Ones(), cv::Mat(), Zero2(), cv::Rect(290, 290, 30, 30), NoMask()).distortion;
    EXPECT_FLOAT_EQ(many, 1.0f);
}

// A smooth field that is not harmonic, so that relaxation visibly changes the pixels it frees.
cv::Mat Curved() {
    cv::Mat field(kSize, kSize, CV_32FC2);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            field.at<cv::Vec2f>(y, x) = cv::Vec2f(0.002f * (x - 256.0f) * (x - 256.0f), 0.0f);
        }
    }
    return field;
}

struct RepairRun {
    bool repaired;
    int handed;
    AutomaticMouthQuality quality;
    cv::Mat field;
    cv::Mat generated;
};

RepairRun Repair(const cv::Mat& surface, const cv::Mat& pinned, const cv::Mat& protect, cv::Mat generated = cv::Mat(),
                 const CancelCallback& cancel = {}) {
    RepairRun run;
    run.field = FoldedField(Curved());
    run.generated = generated;
    run.quality = InspectAutomaticMouthMap(run.field, Ones(), run.generated, Curved(), kRect, NoMask());
    EXPECT_EQ(run.quality.folds.size(), 2u);
    run.handed = -1;
    run.repaired = RepairAutomaticMouthMap(run.field, Ones(), run.generated, Curved(), kRect, surface, pinned, protect,
                                           NoMask(), run.quality, run.handed, cancel);
    return run;
}

float Moved(const RepairRun& run, int x, int y) {
    return std::abs(run.field.at<cv::Vec2f>(y, x)[0] - Curved().at<cv::Vec2f>(y, x)[0]);
}

TEST(RepairAutomaticMouthMap, RelaxesTheFoldAway) {
    const RepairRun run = Repair(NoMask(), NoMask(), NoMask());
    EXPECT_TRUE(run.repaired);
    EXPECT_EQ(run.handed, 0);
    EXPECT_TRUE(run.quality.folds.empty());
    EXPECT_GT(Moved(run, 260, 256), 1e-3f);       // inside the first pass's radius
    EXPECT_FLOAT_EQ(Moved(run, 280, 256), 0.0f);  // far outside it
    EXPECT_FLOAT_EQ(Moved(run, 256, 230), 0.0f);
}

TEST(RepairAutomaticMouthMap, SurfacesAndPinnedPixelsYieldOnlyLater) {
    // Exact surfaces everywhere: the first pass frees nothing, the second frees the 5 x 5 core.
    const RepairRun surfaces = Repair(FullMask(), NoMask(), NoMask());
    EXPECT_TRUE(surfaces.repaired);
    EXPECT_LT(Moved(surfaces, 257, 256), 0.1f);  // the folding pixel is back near its neighbours
    EXPECT_GT(Moved(surfaces, 258, 256), 1e-3f);
    EXPECT_FLOAT_EQ(Moved(surfaces, 260, 256), 0.0f);

    // Pinned everywhere: the second pass frees its whole radius.
    const RepairRun pinned = Repair(NoMask(), FullMask(), NoMask());
    EXPECT_TRUE(pinned.repaired);
    EXPECT_GT(Moved(pinned, 262, 256), 1e-3f);

    // Protected pixels are never repaired: the folds stay and the field is unchanged.
    const RepairRun protectedRun = Repair(NoMask(), NoMask(), FullMask());
    EXPECT_FALSE(protectedRun.repaired);
    EXPECT_EQ(protectedRun.quality.folds, ExpectedFolds());
    EXPECT_EQ(cv::norm(protectedRun.field, FoldedField(Curved()), cv::NORM_INF), 0.0);
}

TEST(RepairAutomaticMouthMap, FoldsNextToGeneratedPixelsAreHandedOver) {
    cv::Mat generated(kSize, kSize, CV_32FC1, cv::Scalar(0.0f));
    generated.at<float>(254, 256) = 0.6f;  // within the 5 x 5 ellipse of corner (256, 255)
    const RepairRun run = Repair(NoMask(), NoMask(), NoMask(), generated);
    EXPECT_TRUE(run.repaired);
    EXPECT_EQ(run.handed, 2);
    EXPECT_EQ(cv::norm(run.field, FoldedField(Curved()), cv::NORM_INF), 0.0);  // not relaxed
    for (const cv::Point corner :
         {cv::Point(256, 255), cv::Point(257, 255), cv::Point(256, 257), cv::Point(257, 257)}) {
        EXPECT_FLOAT_EQ(run.generated.at<float>(corner), 1.0f) << corner;
    }
    EXPECT_FLOAT_EQ(run.generated.at<float>(254, 256), 0.6f);
}

TEST(RepairAutomaticMouthMap, CancelledRelaxationFails) {
    const RepairRun stopped = Repair(NoMask(), NoMask(), NoMask(), cv::Mat(), [] { return true; });
    EXPECT_FALSE(stopped.repaired);
    const RepairRun throwing = Repair(NoMask(), NoMask(), NoMask(), cv::Mat(), []() -> bool { throw 1; });
    EXPECT_FALSE(throwing.repaired);
}

TEST(ResidualFoldsAcceptable, FewFoldsAwayFromTheLips) {
    cv::Mat band(kSize, kSize, CV_8UC1, cv::Scalar(0));
    band(cv::Rect(100, 100, 10, 10)).setTo(255);
    const auto folds = [](int count, cv::Point first) {
        AutomaticMouthQuality q;
        for (int i = 0; i < count; ++i) q.folds.push_back(first + cv::Point(3 * i, 0));
        return q;
    };
    struct Case {
        const char* name;
        AutomaticMouthQuality quality;
        cv::Mat band;
        bool acceptable;
    };
    const Case cases[] = {
        {"no folds, no band", folds(0, {0, 0}), cv::Mat(), true},
        {"8 away from the lips", folds(8, {200, 200}), band, true},
        {"9 away from the lips", folds(9, {200, 200}), band, false},
        {"8 without a lip band", folds(8, {200, 200}), cv::Mat(), false},
        {"corner on the lips", folds(1, {99, 99}), band, false},  // corner (100, 100)
        {"next to the lips", folds(1, {98, 98}), band, true},
    };
    for (const Case& c : cases) EXPECT_EQ(ResidualFoldsAcceptable(c.quality, c.band), c.acceptable) << c.name;
}

TEST(HandFoldsToGenerated, RaisesTheGeneratedShareAroundFolds) {
    cv::Mat generated(kSize, kSize, CV_32FC1, cv::Scalar(0.0f));
    generated.at<float>(10, 10) = 0.7f;
    generated.at<float>(202, 200) = 0.2f;
    EXPECT_EQ(HandFoldsToGenerated({{200, 200}, {400, 100}}, generated), 2);
    EXPECT_FLOAT_EQ(generated.at<float>(200, 200), 1.0f);
    EXPECT_FLOAT_EQ(generated.at<float>(101, 401), 1.0f);
    EXPECT_FLOAT_EQ(generated.at<float>(200, 204), 1.0f);   // 3 pixels right of corner (201, 200)
    const float feathered = generated.at<float>(200, 206);  // 5 pixels right: only the blur reaches
    EXPECT_GT(feathered, 0.0f);
    EXPECT_LT(feathered, 0.5f);
    EXPECT_FLOAT_EQ(generated.at<float>(300, 300), 0.0f);
    EXPECT_FLOAT_EQ(generated.at<float>(10, 10), 0.7f);  // kept by the maximum
    EXPECT_FLOAT_EQ(generated.at<float>(202, 200), 1.0f);

    // Corners off the grid are dropped; an empty map is created.
    cv::Mat created;
    EXPECT_EQ(HandFoldsToGenerated({{511, 511}}, created), 1);
    ASSERT_EQ(created.size(), cv::Size(kSize, kSize));
    EXPECT_FLOAT_EQ(created.at<float>(511, 511), 1.0f);
    EXPECT_EQ(HandFoldsToGenerated({}, created), 0);
}

}  // namespace
}  // namespace velmora
