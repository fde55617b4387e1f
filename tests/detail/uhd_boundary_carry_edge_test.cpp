#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailReprojectionInternal.h"

namespace velmora::uhd_reprojection {
namespace {

double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// The weighted area is the left 200 columns of the pull grid. In the upper half it is fully
// weighted up to its edge; in the lower half its last 10 columns are the faint tail every edit of a
// decoder leaves (1e-4). The carry runs the boundary rows over the exact distance to the weighted
// area and then limits each carried pixel to the weight of the weighted pixel it continues.
// Nine pixels beyond the edge, 1 - smoothstep(9 / 16) of the carry survives next to the full edge,
// and 1e-4 of that next to the tail, where the paste shows the plate.
TEST(UhdBoundaryCarry, ACarriedPixelIsPastedNoMoreStronglyThanTheEdgeItContinues) {
    cv::Mat detail(512, 512, CV_32FC1, cv::Scalar(0.0f));
    detail(cv::Rect(0, 0, 200, 512)).setTo(1.0f);
    detail(cv::Rect(190, 256, 10, 256)).setTo(1e-4f);

    ReprojectionFrame frame;
    frame.nativeCoverage = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0f));
    const cv::Mat fieldA(512, 512, CV_32FC2, cv::Scalar(3.0f, 0.0f));
    const cv::Mat unweighted = detail <= 0.0f;
    cv::Mat distance;
    cv::distanceTransform(unweighted, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    cv::Mat carry(512, 512, CV_32FC1, cv::Scalar(0.0f));
    cv::Mat shift(512, 512, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    const double radius = 16.0;
    for (int y = 0; y < 512; ++y) BoundaryRow(frame, detail, radius, distance, fieldA, carry, shift, y);
    LimitCarryToItsEdge(unweighted, carry, detail);

    const float kept = static_cast<float>(1.0 - Smooth(9.0 / radius));
    struct Case {
        cv::Point at;
        float weight;
    };
    const Case cases[] = {
        {{208, 100}, kept},                              // beyond the fully weighted edge: the carry as it was
        {{208, 400}, kept * 1e-4f},                      // beyond the faint tail: hardly pasted at all
        {{100, 100}, 1.0f},                              // weighted pixels keep their own weight
        {{195, 400}, 1e-4f},        {{230, 100}, 0.0f},  // beyond the radius nothing is carried
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(detail.at<float>(c.at), c.weight, 1e-6f) << c.at;
    }
    // The displacement itself still fades with the distance alone, on both sides.
    EXPECT_NEAR(carry.at<float>(100, 208), kept, 1e-6f);
    EXPECT_NEAR(carry.at<float>(400, 208), kept, 1e-6f);
    EXPECT_NEAR(shift.at<cv::Vec2f>(400, 208)[0], 3.0f * kept, 1e-5f);
}

}  // namespace
}  // namespace velmora::uhd_reprojection
