/*
 * Pins down the range of source frames that a render at a given time declares for its settings.
 * Valid settings go through a helper that also requires an ok status, while invalid ones call the
 * function directly to read its code and message. The remaining tests cover rounding to a frame
 * and membership in a range.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "render/DeclaredFrameWindow.h"

namespace velmora {
namespace {

DeclaredFrameRange Window(double t, DeclaredFrameSettings s, double first = 0, double last = 1000) {
    // Starts at -1, a value no expected range here uses, so an unwritten result shows up.
    DeclaredFrameRange r{-1, -1};
    const Status status = DeclaredFrameWindow(t, s, first, last, r);
    EXPECT_TRUE(status.ok()) << status.message;
    return r;
}

void ExpectRange(const DeclaredFrameRange& r, double first, double last) {
    // Exact comparison, so a NaN range cannot be checked through here.
    EXPECT_EQ(r.first, first);
    EXPECT_EQ(r.last, last);
}

TEST(DeclaredFrameWindow, SettingCombinations) {
    DeclaredFrameSettings off;
    ExpectRange(Window(500, off), 500, 500);

    DeclaredFrameSettings standard;
    standard.temporalConsistency = 1;
    ExpectRange(Window(500, standard), 0, 612);

    DeclaredFrameSettings fill;
    fill.frameEdgeFill = 0;
    // The window reaches 49 frames ahead of 10, and its lower end stops at the clip's first frame.
    ExpectRange(Window(10, fill), 0, 59);

    DeclaredFrameSettings blur;
    blur.motionBlur = 1;
    blur.motionBlurShutterAngle = 180;
    ExpectRange(Window(500, blur), 499, 501);
    blur.motionBlurShutterAngle = 0;
    ExpectRange(Window(500, blur), 500, 500);

    DeclaredFrameSettings keyframes;
    // With an interval of 6, frame 500 lies between keyframes 498 and 504. One more on each side
    // gives 492 and 510, then the widening gives 490 and 512.
    keyframes.keyframeStabilizer = 0.5;
    keyframes.keyframeInterval = 6;
    ExpectRange(Window(500, keyframes), 490, 512);  // control keyframes 492..510, each widened by 2

    // The widest reach wins at each end: 501 - 3 = 498 from the features, 501 + 3 + 1 = 505 from
    // the later reference.
    DeclaredFrameSettings uhd;
    uhd.uhdDetailReprojection = 1;
    uhd.detailConsistency = 2;
    // Radius 2 from the UHD denoise floor, feature radius 2 (+1), references -1 and +3 (+-1).
    ExpectRange(Window(501, uhd), 498, 505);

    // Consistency and edge fill each widen the window on their own, yet with stabilizing off
    // neither does.
    DeclaredFrameSettings stabiliseOff = standard;
    stabiliseOff.temporalStabilize = false;
    stabiliseOff.frameEdgeFill = 0;
    ExpectRange(Window(500, stabiliseOff), 500, 500);
    DeclaredFrameSettings pass = standard;
    pass.passThrough = true;
    ExpectRange(Window(500, pass), 500, 500);

    DeclaredFrameSettings far = fill;
    ExpectRange(Window(5000, far), 5000, 5000);  // the clipped window is empty
    const DeclaredFrameRange nan = Window(NAN, standard);
    EXPECT_TRUE(std::isnan(nan.first) && std::isnan(nan.last));
}

TEST(DeclaredFrameWindow, InvalidSettingsKeepTheFrameItself) {
    struct Case {
        DeclaredFrameSettings settings;
        const char* message;
    };
    std::vector<Case> cases(6);
    cases[0].settings.mouthMotionSmoothing = 150;
    cases[0].message = "Frame window settings are out of range.";
    cases[1].settings.eyeMotionSmoothing = NAN;
    cases[1].message = "Frame window settings are out of range.";
    cases[2].settings.temporalConsistency = 3;
    cases[2].message = "Temporal Consistency is out of range.";
    cases[3].settings.uhdDetailTemporalDenoise = -1;
    cases[3].message = "UHD detail denoise is out of range.";
    cases[4].settings.detailConsistency = -1;
    cases[4].message = "Detail Consistency is out of range.";
    cases[5].settings.frameEdgeFill = 2;
    cases[5].message = "Frame-Edge Fill is out of range.";
    for (Case& c : cases) {
        // These settings would need only the frame itself, so an error here shows that
        // switched-off features are still validated.
        c.settings.temporalStabilize = false;  // validation comes first
        DeclaredFrameRange r{};
        const Status s = DeclaredFrameWindow(7, c.settings, 0, 100, r);
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, c.message);
        // A failed call still writes the range, as the requested frame and not the zeros it
        // started with.
        ExpectRange(r, 7, 7);
    }
    DeclaredFrameSettings reprojection;
    reprojection.uhdDetailReprojection = 3;
    DeclaredFrameRange r{};
    EXPECT_EQ(DeclaredFrameWindow(7, reprojection, 0, 100, r).message, "UHD detail reprojection is out of range.");
}

TEST(ClampedFrameCenter, Table) {
    // Halves round up, also below zero: 2.5 gives 3 and -1.5 gives -1.
    EXPECT_EQ(ClampedFrameCenter(2.5, 0, 10), 3);
    // 10.8 rounds to 11 but is under one frame past the end, so it is pulled back to 10. At 11.2
    // the time is farther out and keeps its rounded frame, 11.
    EXPECT_EQ(ClampedFrameCenter(10.8, 0, 10), 10);
    EXPECT_EQ(ClampedFrameCenter(11.2, 0, 10), 11);
    EXPECT_EQ(ClampedFrameCenter(-0.6, 0, 10), 0);
    EXPECT_EQ(ClampedFrameCenter(-1.5, 0, 10), -1);
}

TEST(DeclaredFrameWindowContains, EndsAndNaN) {
    const DeclaredFrameRange r{3, 9};
    EXPECT_TRUE(DeclaredFrameWindowContains(r, 3));
    EXPECT_TRUE(DeclaredFrameWindowContains(r, 9));
    // Both ends belong to the range, with no tolerance beyond them.
    EXPECT_FALSE(DeclaredFrameWindowContains(r, 9.01));
    EXPECT_FALSE(DeclaredFrameWindowContains(r, NAN));
}

}  // namespace
}  // namespace velmora
