/*
 * Checks a table of shutter modes and angles against the fraction of a frame they blur: mode 1 at
 * 180 degrees gives 0.5, large angles cap at 1, and negative, non-finite or unknown-mode input
 * gives 0.
 */
#include <limits>

#include <gtest/gtest.h>

#include "motion/MotionBlurShutter.h"

namespace velmora {
namespace {

TEST(MotionBlurShutter, FractionOfTheFrameOneExposureCovers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        int32_t mode;
        double angle;
        double fraction;
    } cases[] = {
        {0, 180.0, 0.0}, {1, 180.0, 0.5}, {2, 90.0, 0.25}, {2, 400.0, 1.0}, {1, 720.0, 1.0},
        {1, -90.0, 0.0}, {1, nan, 0.0},   {2, inf, 0.0},   {3, 180.0, 0.0}, {-1, 180.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(MotionBlurShutterFraction(c.mode, c.angle), c.fraction) << c.mode << " " << c.angle;
    }
}

}  // namespace
}  // namespace velmora
