/*
 * Plants one value in an otherwise uniform 1024 by 1024 three-channel plane and checks what
 * FiniteMatrix reports, then checks a view without the bad value, an empty matrix and a small
 * one-channel matrix.
 */
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

TEST(FiniteMatrix, FindsOneBadValueAnywhereInALargePlane) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int row;
        int col;
        float value;
        bool finite;
    };
    const Case cases[] = {
        {"all finite", 0, 0, 0.25f, true},
        {"large but finite", 1023, 1023, 1e30f, true},
        {"nan in the first row", 0, 5, nan, false},
        {"infinity in the last row", 1023, 1023, inf, false},
        {"negative infinity in the middle", 517, 300, -inf, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat plane(1024, 1024, CV_32FC3, cv::Scalar::all(0.5f));
        // The value goes into the third channel, so looking at the first channel alone would miss
        // it.
        plane.at<cv::Vec3f>(c.row, c.col)[2] = c.value;
        EXPECT_EQ(uhd_source::FiniteMatrix(plane), c.finite);
        // A view that leaves the bad value out is finite.
        if (!c.finite && c.row > 0) {
            // rowRange leaves out its end row, so row 517 gives a view of rows 0 to 516. The case
            // in row 0 is skipped because its view would have no rows.
            EXPECT_TRUE(uhd_source::FiniteMatrix(plane.rowRange(0, c.row)));
        }
    }
    EXPECT_TRUE(uhd_source::FiniteMatrix(cv::Mat()));
    cv::Mat small(8, 8, CV_32FC1, cv::Scalar(1.0f));
    small.at<float>(7, 7) = nan;
    EXPECT_FALSE(uhd_source::FiniteMatrix(small));
}

}  // namespace
}  // namespace velmora
