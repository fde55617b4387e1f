/*
 * Checks two things against synthetic textures: the motion fields between an edited and a neutral
 * 512 x 512 generation, and the offset that aligns a neutral face with the photograph's crop. The
 * flow tests move a texture by a known amount, run the estimator and compare the fields with that
 * motion, while a scope object counts the estimates made on CPU and GPU. The alignment tests go
 * through one resolver, first with an offset handed in through the options and then with scenes
 * where it has to be measured. Outputs often start with content, so a refusal has to clear them to
 * pass.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailSourceInternal.h"
#include "detail/UhdEditMotion.h"
#include "image/CropTransform.h"
#include "motion/DenseFlowExecution.h"
#include "tracking/FaceAlignment.h"
#include "uhd_source_test_scenes.h"

namespace velmora {
namespace {

using uhd_source::ResolveUhdFaceAlignment;
using uhd_source_test::AxisCrop;
using uhd_source_test::Texture;

// The image moved right by `dx` and down by `dy` whole pixels, edges repeated.
cv::Mat Shifted(const cv::Mat& image, int dx, int dy) {
    // Without WARP_INVERSE_MAP, warpAffine reads this matrix as source to destination, so a
    // positive dx moves the content right: with dx = 3, output column 10 holds input column 7.
    // Nearest-neighbour sampling keeps the pixel values exact for whole-pixel shifts.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(image, out, m, image.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    return out;
}

// Averages each flow component over columns and rows 128 to 383. The borders stay out because the
// repeated edge pixels there carry no true motion. The field must reach at least 384 pixels each
// way, so callers assert its size first.
cv::Vec2f CentreMean(const cv::Mat& flow) {
    const cv::Scalar mean = cv::mean(flow(cv::Rect(128, 128, 256, 256)));
    return {static_cast<float>(mean[0]), static_cast<float>(mean[1])};
}

TEST(UhdEditFlow, FieldsPointFromTheEditIntoTheNeutralGeneration) {
    const cv::Mat neutral = Texture(512, 512, 21);
    // edited(p) = neutral(p - (3, -2)), so edited(p) = neutral(p + F) with F = (-3, 2).
    const cv::Mat edited = Shifted(neutral, 3, -2);
    for (const bool refined : {false, true}) {
        // The outputs start as 1 x 1 fields, so the size checks below also show that they were
        // replaced.
        cv::Mat forward(1, 1, CV_32FC2);
        cv::Mat backward(1, 1, CV_32FC2);
        const Status status = EstimateUhdEditFlow(edited, neutral, refined, forward, backward, {});
        ASSERT_TRUE(status.ok()) << status.message;
        ASSERT_EQ(forward.type(), CV_32FC2);
        ASSERT_EQ(forward.size(), cv::Size(512, 512));
        ASSERT_EQ(backward.size(), cv::Size(512, 512));
        const cv::Vec2f f = CentreMean(forward);
        const cv::Vec2f b = CentreMean(backward);
        EXPECT_NEAR(f[0], -3.0, 0.3) << "refined " << refined;
        EXPECT_NEAR(f[1], 2.0, 0.3) << "refined " << refined;
        // The backward field has the opposite sign: edited(p + (3, -2)) = neutral(p), so it points
        // from the neutral image into the edited one.
        EXPECT_NEAR(b[0], 3.0, 0.3) << "refined " << refined;
        EXPECT_NEAR(b[1], -2.0, 0.3) << "refined " << refined;
    }
}

TEST(UhdEditFlow, RefusesOtherGenerationsAndPassesEstimatorFailuresOn) {
    const cv::Mat neutral = Texture(512, 512, 22);
    cv::Mat withNan = neutral.clone();
    // One NaN in one channel leaves size and type valid. The input therefore gets past the shape
    // check, and the message shows which estimator, grey or refined, refused it.
    withNan.at<cv::Vec3f>(10, 10)[0] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        cv::Mat edited;
        bool refined;
        StatusCode code;
        const char* message;
        bool flowRecorded;
    };
    const Case cases[] = {
        {"256 generation", Texture(256, 256, 1), false, StatusCode::InvalidArgument,
         "UHD edit motion needs 512 x 512 RGB generations.", false},
        {"grey generation", cv::Mat::zeros(512, 512, CV_32FC1), true, StatusCode::InvalidArgument,
         "UHD edit motion needs 512 x 512 RGB generations.", false},
        {"double generation", cv::Mat::zeros(512, 512, CV_64FC3), false, StatusCode::InvalidArgument,
         "UHD edit motion needs 512 x 512 RGB generations.", false},
        {"NaN, grey path", withNan, false, StatusCode::InvalidArgument, "Invalid dense flow inputs", false},
        {"NaN, refined path", withNan, true, StatusCode::InvalidArgument, "Invalid detail flow inputs", false},
    };
    for (const Case& c : cases) {
        // A new scope for each case keeps the counts of earlier cases out of the check at the end
        // of the loop.
        ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
        // Both outputs start as full images, so finding them empty proves that the refusal
        // released them.
        cv::Mat forward = neutral.clone();
        cv::Mat backward = neutral.clone();
        const Status status = EstimateUhdEditFlow(c.edited, neutral, c.refined, forward, backward, {});
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_TRUE(forward.empty()) << c.name;
        EXPECT_TRUE(backward.empty()) << c.name;
        EXPECT_EQ(scope.cpuEstimates > 0, c.flowRecorded) << c.name;
    }
}

TEST(UhdEditFlow, WithoutAGpuTheFlowRunsOnTheCpuWithAPlainFallbackReason) {
    const cv::Mat neutral = Texture(512, 512, 23);
    // Auto leaves the choice of backend open. The expected counts say that a forward and backward
    // pair is recorded as one estimate, and that a missing GPU gives a reason without counting as
    // a transient fallback.
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 0});
    cv::Mat forward;
    cv::Mat backward;
    ASSERT_TRUE(EstimateUhdEditFlow(Shifted(neutral, 1, 0), neutral, false, forward, backward, {}).ok());
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.gpuEstimates, 0);
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_FALSE(scope.reason.empty());
}

TEST(UhdEditFlow, ForwardAloneIsThePairsForwardFieldBitForBit) {
    const cv::Mat neutral = Texture(512, 512, 25);
    cv::Mat edited;
    // A turn of 1.5 degrees with a scale of 1.02 about an off-centre point gives motion that
    // differs from pixel to pixel, which tests equality harder than a uniform shift.
    const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(240.0f, 270.0f), 1.5, 1.02);
    cv::warpAffine(neutral, edited, turn, neutral.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    cv::Mat pairForward, pairBackward;
    ASSERT_TRUE(EstimateUhdEditFlow(edited, neutral, false, pairForward, pairBackward, {}).ok());

    // Opened after the pair estimate, so the count of 1 below belongs to the forward-only call.
    ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
    cv::Mat forward(1, 1, CV_32FC2);
    ASSERT_TRUE(EstimateUhdEditForwardFlow(edited, neutral, forward, {}).ok());
    ASSERT_EQ(forward.size(), pairForward.size());
    ASSERT_EQ(forward.type(), pairForward.type());
    // An infinity norm of 0 means that no component differs anywhere, so there is no rounding
    // allowance.
    EXPECT_EQ(cv::norm(forward, pairForward, cv::NORM_INF), 0.0);
    EXPECT_EQ(scope.cpuEstimates, 1);

    cv::Mat refused = neutral.clone();
    const Status status = EstimateUhdEditForwardFlow(Texture(256, 256, 1), neutral, refused, {});
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "UHD edit motion needs 512 x 512 RGB generations.");
    EXPECT_TRUE(refused.empty());
    // The count is still 1: the refused call must not start an estimate.
    EXPECT_EQ(scope.cpuEstimates, 1);
}

TEST(UhdEditFlow, CancellationIsReportedByTheEstimator) {
    const cv::Mat neutral = Texture(512, 512, 24);
    for (const bool refined : {false, true}) {
        cv::Mat forward;
        cv::Mat backward;
        // Two identical images of the right shape are valid input, so the callback, which answers
        // true at its first call, is the reason for the failure.
        const Status status = EstimateUhdEditFlow(neutral, neutral, refined, forward, backward, [] { return true; });
        EXPECT_EQ(status.code, StatusCode::Cancelled) << "refined " << refined;
        EXPECT_TRUE(forward.empty());
    }
}

// --- face alignment -----------------------------------------------------------------------------

TEST(UhdFaceAlignment, ProvidedAlignmentStandsOnlyWhenPlausible) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        NeutralAlignmentResult given;
        bool stands;
    };
    // The limits are inclusive: offsets of 3.0 and -3.0 and a response of 0.9 stand, while 3.01
    // and 0.89 do not. An infinite response is refused although it exceeds 0.9. The second case
    // shows that the accepted flag is passed on as given and does not decide plausibility.
    const Case cases[] = {
        {{3.0, -3.0, 0.9, true}, true},    {{-1.5, 0.25, 0.97, false}, true}, {{3.01, 0.0, 0.95, true}, false},
        {{0.0, -3.01, 0.95, true}, false}, {{1.0, 1.0, 0.89, true}, false},   {{1.0, 1.0, nan, true}, false},
        {{nan, 0.0, 0.95, true}, false},   {{0.0, inf, 0.95, true}, false},   {{0.0, 0.0, inf, true}, false},
    };
    // No frame, crop or reference is looked at: nothing is measured.
    for (const Case& c : cases) {
        UhdDetailExecutionOptions options;
        // The options hold a pointer, so the case must outlive the call; it does, being an element
        // of the array above.
        options.alignment = &c.given;
        // No case expects 9.0, so a result left unwritten would fail the comparisons.
        NeutralAlignmentResult result{9.0, 9.0, 9.0, true};
        const Status status =
            ResolveUhdFaceAlignment(cv::Mat(), CropTransform{}, {}, cv::Mat(), cv::Mat(), options, result);
        ASSERT_TRUE(status.ok()) << status.message;
        // An implausible offset is not an error: the status stays ok and the result equals a
        // default-constructed one.
        const NeutralAlignmentResult expected = c.stands ? c.given : NeutralAlignmentResult{};
        EXPECT_EQ(result.dx, expected.dx) << "dx " << c.given.dx << " dy " << c.given.dy << " r " << c.given.response;
        EXPECT_EQ(result.dy, expected.dy);
        // NaN never equals itself, so an expected NaN needs its own check.
        if (std::isnan(expected.response)) {
            EXPECT_TRUE(std::isnan(result.response));
        } else {
            EXPECT_EQ(result.response, expected.response);
        }
        EXPECT_EQ(result.accepted, expected.accepted);
    }
}

TEST(UhdFaceAlignment, CancellationComesFirst) {
    // This offset would stand by the limits tested above, so a Cancelled status shows that the
    // callback is asked before the offset is used.
    const NeutralAlignmentResult given{1.0, 1.0, 0.95, true};
    for (const bool throws : {false, true}) {
        UhdDetailExecutionOptions options;
        options.alignment = &given;
        options.cancel = [throws]() -> bool {
            // An exception from the callback has to come back as the same cancelled status instead
            // of leaving the resolver.
            if (throws) throw std::runtime_error("gone");
            return true;
        };
        NeutralAlignmentResult result;
        const Status status =
            ResolveUhdFaceAlignment(cv::Mat(), CropTransform{}, {}, cv::Mat(), cv::Mat(), options, result);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "UHD detail processing was cancelled.");
    }
}

// A frame of 1024 x 1024 whose crop at (200, 150), extent 600, is compared with a neutral face
// made from the same crop moved by `shift` 512-grid pixels to the left.
struct AlignmentScene {
    cv::Mat frame = Texture(1024, 1024, 25);
    CropTransform crop = AxisCrop(200.0, 150.0, 600.0);
    cv::Mat reference;
    cv::Mat neutral;
    std::vector<Point2d> landmarks;

    explicit AlignmentScene(int landmarkCount, int shift = 2) {
        // Wraps the crop's nine doubles row by row without copying them, so the header is valid
        // only while the crop lives.
        const cv::Mat imageToCrop(3, 3, CV_64F, crop.imageToCrop.data());
        cv::warpPerspective(frame, reference, imageToCrop, cv::Size(512, 512), cv::INTER_LINEAR);
        neutral = Shifted(reference, -shift, 0);
        // Landmarks in frame pixels spread over the crop's middle.
        landmarks = uhd_source_test::Ring(landmarkCount, 500.0, 450.0, 200.0, 180.0);
    }
};

TEST(UhdFaceAlignment, ExactlyTwoHundredThreeLandmarksSelectFaceAlignment) {
    // The phase alignment needs the reference crop; the face alignment warps the frame itself, so
    // an empty reference shows which method ran.
    struct Case {
        int landmarks;
        bool measuredWithoutReference;
    };
    // The neighbours 202 and 204 show that the count is compared for equality and is not a lower
    // limit.
    for (const Case& c : {Case{203, true}, Case{202, false}, Case{204, false}, Case{0, false}}) {
        AlignmentScene scene(c.landmarks);
        NeutralAlignmentResult result;
        const Status status = ResolveUhdFaceAlignment(scene.frame, scene.crop, scene.landmarks, scene.neutral,
                                                      cv::Mat(), UhdDetailExecutionOptions{}, result);
        EXPECT_EQ(status.ok(), c.measuredWithoutReference) << c.landmarks << ": " << status.message;
    }
}

TEST(UhdFaceAlignment, MeasuredOffsetsFollowTheShiftOfTheNeutralFace) {
    // The photograph's crop equals the neutral face moved 2 pixels right: both methods find dx
    // near +2 (face alignment scales its offset by its trust weight, at most 1).
    for (const int count : {203, 12}) {
        // With 203 landmarks the face alignment runs, with 12 the phase alignment. The scene's
        // default shift of 2 applies to both.
        AlignmentScene scene(count);
        NeutralAlignmentResult result;
        const Status status = ResolveUhdFaceAlignment(scene.frame, scene.crop, scene.landmarks, scene.neutral,
                                                      scene.reference, UhdDetailExecutionOptions{}, result);
        ASSERT_TRUE(status.ok()) << status.message;
        ASSERT_TRUE(result.accepted) << count;
        // The lower bound leaves room for a trust weight of about one half (2 x 0.5 = 1.0), and
        // the upper one for a small overshoot of the true 2 pixels.
        EXPECT_GT(result.dx, 1.0) << count;
        EXPECT_LT(result.dx, 2.2) << count;
        EXPECT_NEAR(result.dy, 0.0, 0.25) << count;
    }
}

}  // namespace
}  // namespace velmora
