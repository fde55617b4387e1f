// Frame-edge fill end to end over a synthetic clip: a face leaves the frame on the left while the
// camera follows it, so that the scene moves with the face; 8 frames earlier the whole face was
// visible, photographed 10% darker.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "motion/EdgeFillPlan.h"
#include "motion/FrameEdgeFilledCrop.h"
#include "motion/FrameEdgeReference.h"
#include "tests/motion/EdgeFillTestSupport.h"

namespace velmora {
namespace {

using edgefill_test::DetectionOf;
using edgefill_test::Face;
using edgefill_test::FakeEdgeFillFrames;

constexpr int kWidth = 960;
constexpr int kHeight = 720;
constexpr int kCrop = 512;
constexpr double kReferenceLevel = 0.9;

double FaceX(int64_t frame) { return 60.0 + 10.0 * static_cast<double>(100 - frame); }

// The scene, in coordinates that move with the face.
double Scene(double u, double y, int c) { return 0.35 + 0.15 * std::sin(0.05 * u + c) + 0.1 * std::cos(0.03 * y); }

cv::Mat FrameImage(int64_t frame, double level) {
    cv::Mat m(kHeight, kWidth, CV_32FC3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                m.at<cv::Vec3f>(y, x)[c] = static_cast<float>(level * Scene(x - FaceX(frame), y, c));
            }
        }
    }
    return m;
}

struct FilledRender {
    EdgeFillReference reference;
    std::shared_ptr<const FrameEdgeFillPlan> plan;
    cv::Mat crop;
};

// Frame pixels to crop pixels: the 512 crop spans x from -200 to 311 and y from 104 to 615.
const cv::Mat kFrameToCrop = (cv::Mat_<double>(3, 3) << 1, 0, 200, 0, 1, -104, 0, 0, 1);

FilledRender Render(const cv::Mat& current, const cv::Mat& reference) {
    FakeEdgeFillFrames clip;
    for (int64_t f = 40; f <= 160; ++f) clip.AddFace(f, Face({FaceX(f), 360}));
    const std::vector<Point2d> landmarks = Face({FaceX(100), 360});
    EdgeFillRequest request;
    request.time = 100;
    request.firstFrame = 0;
    request.lastFrame = 1000;
    request.width = kWidth;
    request.height = kHeight;
    request.detection = DetectionOf(landmarks);
    request.landmarks = landmarks;
    FilledRender run;
    EXPECT_TRUE(ResolveFrameEdgeReference(request, clip, run.reference).ok());
    const std::array<float, 3> gains =
        MeasureEdgeFillGain(current, reference, run.reference.referenceToCurrent, landmarks);
    run.plan = MakeFrameEdgeFillPlan(run.reference, gains);
    if (run.plan) SampleFrameEdgeFilledCrop(current, reference, *run.plan, kFrameToCrop, kCrop, run.crop);
    return run;
}

double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

TEST(FrameEdgeFillClip, FillsTheFaceCropFromTheFrameEightFramesBack) {
    const cv::Mat current = FrameImage(100, 1.0);
    const cv::Mat reference = FrameImage(92, kReferenceLevel);
    const FilledRender first = Render(current, reference);
    ASSERT_TRUE(first.reference.found);
    EXPECT_EQ(first.reference.frame, 92);
    EXPECT_EQ(first.reference.frameKey, "frame-92");
    EXPECT_NEAR(first.reference.strength, 1.0, 1e-12);
    ASSERT_NE(first.plan, nullptr);
    for (const float g : first.plan->gains) EXPECT_NEAR(g, 1.0 / kReferenceLevel, 1e-5);

    // The same clip gives the same plan and the same crop again.
    const FilledRender second = Render(current, reference);
    ASSERT_NE(second.plan, nullptr);
    EXPECT_EQ(second.plan->identity, first.plan->identity);
    EXPECT_EQ(cv::norm(second.crop, first.crop, cv::NORM_INF), 0.0);

    ASSERT_EQ(first.crop.size(), cv::Size(kCrop, kCrop));
    cv::Mat plain;
    cv::warpPerspective(current, plain, kFrameToCrop, cv::Size(kCrop, kCrop), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    // Inside the frame (x >= 0, columns 200 on) the crop is the plain bilinear crop.
    EXPECT_EQ(cv::norm(first.crop.colRange(200, kCrop), plain.colRange(200, kCrop), cv::NORM_INF), 0.0);

    for (const int row : {0, 150, 256, 400, 511}) {
        const double y = row + 104.0;
        for (int col = 0; col < 200; ++col) {
            const double x = col - 200.0;
            const double rx = x + 80.0;  // the reference frame shows this point 80 pixels further right
            const cv::Vec3f got = first.crop.at<cv::Vec3f>(row, col);
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE(testing::Message() << "x " << x << " y " << y << " channel " << c);
                const double edge = Scene(0 - FaceX(100), y, c);
                const double corrected = Scene(x - FaceX(100), y, c);  // gain-corrected reference
                if (rx <= 0) {
                    EXPECT_NEAR(got[c], 0.0f, 1e-6);  // beyond the reference frame as well
                } else if (rx < 3) {
                    const double v = Smoothstep(rx / 3.0);
                    EXPECT_NEAR(got[c], v * corrected, 1e-5);
                } else {
                    // From the replicated edge colour to the corrected reference over 24 pixels.
                    const double r = Smoothstep(std::min(1.0, -x / 24.0));
                    EXPECT_NEAR(got[c], edge + r * (corrected - edge), 1e-5);
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora
