// Each face control moves the drawn test face's features the way the control names, through the
// renderer and the render exchange on the geometric model set: at 640 x 360, where the standard
// paste applies, and at 1920 x 1080 and 3840 x 2160, where UHD detail applies, in each UHD mode.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "DrawnFaceClipTestSupport.h"
#include "DrawnFaceExpectations.h"
#include "DrawnFaceMeasures.h"
#include "RenderAttemptTestSupport.h"
#include "image/CropTransform.h"

namespace velmora::native {
namespace {

using namespace testing;
using namespace test_support;
namespace measure = test_support;

struct FrameSize {
    int width;
    int height;
};
constexpr FrameSize kSmall{640, 360};
constexpr FrameSize kHd{1920, 1080};
constexpr FrameSize kUhd{3840, 2160};
constexpr int kWidth = kSmall.width;
constexpr int kHeight = kSmall.height;

HostFrame DrawnFace(const host::TestFacePlacement& placement, FrameSize size = kSmall, int64_t frameNumber = 0) {
    HostFrame frame(size.width, size.height, 4, 0.0f);
    host::DrawTestFace(frame.pixels.data(), size.width, size.height, placement, frameNumber);
    return frame;
}

ProductionRenderArguments WholeFrame(FrameSize size = kSmall, double time = 0.0) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = time;
    arguments.renderWindow = RenderRect{0, 0, size.width, size.height};
    return arguments;
}

TEST_F(RenderAttemptTest, EachFaceControlMovesTheDrawnFeaturesItsWay) {
    InstallGeometricModels(installed_);
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * render_policy_detail::kMiB);
    renderer.Certify();
    const host::TestFacePlacement placement = host::TestFaceOnFrame(0, kWidth, kHeight);
    HostFrame source = DrawnFace(placement);
    const FacePicture before{source.pixels.data(), kWidth, kHeight, placement};

    // Face units, y growing downwards. The template puts each keypoint on its feature; the
    // directions below are what the controls mean, read in the picture: a raised feature has a
    // smaller y. The head turns follow the template's depth: the face bulges towards the viewer,
    // so a yaw edit (which the edited pose subtracts from the source's yaw) carries the face's
    // front to screen left, a pitch edit carries it up, and a roll edit turns it clockwise on
    // screen (the row rotation takes (1, 0) to (cos r, sin r) with y down). A turn keeps the rest of
    // the frame: no black, no hole in the face, the background beyond the head the source's.
    const std::vector<Case> cases = {
        {"smile raises the screen-left mouth corner",
         {{"smile", 1.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         -1,
         0.02,
         MostMotion(3, 0.02, 0.1)},
        {"smile raises the screen-right mouth corner",
         {{"smile", 1.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         -1,
         0.02,
         MostMotion(6, 0.01, 0.1)},
        {"smile below zero lowers the screen-left mouth corner",
         {{"smile", -0.3}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         1,
         0.006,
         MostMotion(3, 0.006, 0.1)},
        {"smile below zero lowers the screen-right mouth corner",
         {{"smile", -0.3}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         1,
         0.006,
         MostMotion(6, 0.003, 0.1)},
        // The lower-lid points rise with a smile, a blink and a wink: the lid's bottom edge goes up.
        {"smile raises the screen-left lower lid",
         {{"smile", 1.0}},
         LowerLidOf(-1.0),
         -1,
         0.008,
         MostMotion(4, 0.00275, 0.06)},
        {"smile raises the screen-right lower lid",
         {{"smile", 1.0}},
         LowerLidOf(1.0),
         -1,
         0.008,
         MostMotion(4, 0.00275, 0.06)},
        {"blink raises the screen-left lower lid",
         {{"blink", -20.0}},
         LowerLidOf(-1.0),
         -1,
         0.01,
         MostMotion(4, 0.006, 0.06)},
        {"blink raises the screen-right lower lid",
         {{"blink", -20.0}},
         LowerLidOf(1.0),
         -1,
         0.01,
         MostMotion(4, 0.006, 0.06)},
        {"wink raises the screen-left lower lid",
         {{"wink", 25.0}},
         LowerLidOf(-1.0),
         -1,
         0.01,
         MostMotion(4, 0.0075, 0.06)},
        {"wink right raises the screen-right lower lid",
         {{"wink_right", 25.0}},
         LowerLidOf(1.0),
         -1,
         0.01,
         MostMotion(4, 0.0075, 0.06)},
        {"mouth open lowers the lower lip",
         {{"aaa", 40.0}},
         Height([](const FacePicture& p) { return measure::MouthMiddle(p); }),
         1,
         0.02,
         MostMotion(3, 0.04, 0.08)},
        {"aaa below zero raises the lower lip",
         {{"aaa", -30.0}},
         Height([](const FacePicture& p) { return measure::MouthMiddle(p); }),
         -1,
         0.02,
         MostMotion(3, 0.03, 0.08)},
        {"blink closes the screen-left eye", {{"blink", -20.0}}, Openness(-1.0), -1, 0.3, kMostClosing},
        {"blink closes the screen-right eye", {{"blink", -20.0}}, Openness(1.0), -1, 0.3, kMostClosing},
        {"wink closes the screen-left eye", {{"wink", 25.0}}, Openness(-1.0), -1, 0.3, kMostClosing},
        {"wink leaves the screen-right eye open", {{"wink", 25.0}}, Openness(1.0), 0, 0.1},
        {"wink right closes the screen-right eye", {{"wink_right", 25.0}}, Openness(1.0), -1, 0.3, kMostClosing},
        {"wink right leaves the screen-left eye open", {{"wink_right", 25.0}}, Openness(-1.0), 0, 0.1},
        {"eyebrow raise lifts the screen-left brow",
         {{"eyebrow", 15.0}},
         Height(OnSide(measure::Brow, -1.0)),
         -1,
         0.02,
         MostMotion(3, 0.015, 0.12)},
        {"eyebrow raise lifts the screen-right brow",
         {{"eyebrow", 15.0}},
         Height(OnSide(measure::Brow, 1.0)),
         -1,
         0.02,
         MostMotion(3, 0.015, 0.12)},
        {"eyebrow left lifts the screen-left brow",
         {{"eyebrow_left", 15.0}},
         Height(OnSide(measure::Brow, -1.0)),
         -1,
         0.02,
         MostMotion(3, 0.015, 0.12)},
        {"eyebrow left leaves the screen-right brow",
         {{"eyebrow_left", 15.0}},
         Height(OnSide(measure::Brow, 1.0)),
         0,
         0.005},
        {"eyebrow right lifts the screen-right brow",
         {{"eyebrow_right", 15.0}},
         Height(OnSide(measure::Brow, 1.0)),
         -1,
         0.02,
         MostMotion(3, 0.015, 0.12)},
        {"eyebrow right leaves the screen-left brow",
         {{"eyebrow_right", 15.0}},
         Height(OnSide(measure::Brow, -1.0)),
         0,
         0.005},
        // Lowering the brows also draws them together.
        {"eyebrow below zero lowers the screen-left brow",
         {{"eyebrow", -10.0}},
         Height(OnSide(measure::Brow, -1.0)),
         1,
         0.005,
         MostMotion(3, 0.003, 0.12)},
        {"eyebrow below zero lowers the screen-right brow",
         {{"eyebrow", -10.0}},
         Height(OnSide(measure::Brow, 1.0)),
         1,
         0.005,
         MostMotion(3, 0.003, 0.12)},
        {"eyebrow below zero draws the screen-left brow to the middle",
         {{"eyebrow", -10.0}},
         Across(OnSide(measure::Brow, -1.0)),
         1,
         0.01,
         MostShift(2, 0.01)},
        {"eyebrow below zero draws the screen-right brow to the middle",
         {{"eyebrow", -10.0}},
         Across(OnSide(measure::Brow, 1.0)),
         -1,
         0.01,
         MostShift(2, 0.01)},
        {"eyebrow left below zero lowers the screen-left brow",
         {{"eyebrow_left", -10.0}},
         Height(OnSide(measure::Brow, -1.0)),
         1,
         0.005,
         MostMotion(3, 0.003, 0.12)},
        {"eyebrow right below zero lowers the screen-right brow",
         {{"eyebrow_right", -10.0}},
         Height(OnSide(measure::Brow, 1.0)),
         1,
         0.005,
         MostMotion(3, 0.003, 0.12)},
        {"eee widens the mouth upwards at the screen-left corner",
         {{"eee", 15.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         -1,
         0.02,
         MostMotion(3, 0.015, 0.1)},
        {"eee widens the mouth upwards at the screen-right corner",
         {{"eee", 15.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         -1,
         0.02,
         MostMotion(6, 0.015, 0.1)},
        {"eee below zero lowers the screen-left mouth corner",
         {{"eee", -20.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         1,
         0.02,
         MostMotion(3, 0.02, 0.1)},
        {"eee below zero lowers the screen-right mouth corner",
         {{"eee", -20.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         1,
         0.02,
         MostMotion(6, 0.02, 0.1)},
        // The rounded mouth pulls the screen-left corner down; below zero it lifts it.
        {"woo lowers the screen-left mouth corner",
         {{"woo", 15.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         1,
         0.02,
         MostMotion(3, 0.015, 0.1)},
        {"woo below zero raises the screen-left mouth corner",
         {{"woo", -20.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         -1,
         0.02,
         MostMotion(3, 0.02, 0.1)},
        // The lip retargeting graph carries both corner points down for a positive value.
        {"retargeting the mouth lowers the screen-left corner",
         {{"retargeting_mouth", 1.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         1,
         0.02,
         MostMotion(3, 0.02, 0.1)},
        {"retargeting the mouth lowers the screen-right corner",
         {{"retargeting_mouth", 1.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         1,
         0.02,
         MostMotion(6, 0.02, 0.1)},
        {"retargeting the mouth below zero raises the screen-left corner",
         {{"retargeting_mouth", -1.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         -1,
         0.02,
         MostMotion(3, 0.02, 0.1)},
        {"retargeting the mouth below zero raises the screen-right corner",
         {{"retargeting_mouth", -1.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         -1,
         0.02,
         MostMotion(6, 0.02, 0.1)},
        {"the mouth mix at 0 takes the smile away",
         {{"smile", 1.0}, {"mouth_mix", 0.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         0,
         0.005},
        {"retargeting the eyes opens them", {{"retargeting_eyes", 1.0}}, Openness(-1.0), 1, 0.2, kMostOpening},
        {"retargeting the eyes below zero closes them",
         {{"retargeting_eyes", -1.0}},
         Openness(1.0),
         -1,
         0.3,
         kMostClosing},
        {"the eyes mix at 0 takes the blink away", {{"blink", -20.0}, {"eyes_mix", 0.0}}, Openness(1.0), 0, 0.02},
        {"gaze left x moves the screen-left pupil right",
         {{"gaze_left_x", 15.0}},
         Across(OnSide(measure::Pupil, -1.0)),
         1,
         0.01,
         MostShift(2, 0.0105)},
        {"gaze left x leaves the screen-right pupil",
         {{"gaze_left_x", 15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         0,
         0.005},
        {"gaze left x below zero moves the screen-left pupil left",
         {{"gaze_left_x", -15.0}},
         Across(OnSide(measure::Pupil, -1.0)),
         -1,
         0.01,
         MostShift(2, 0.015)},
        {"gaze right x moves the screen-right pupil right",
         {{"gaze_right_x", 15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         1,
         0.01,
         MostShift(2, 0.015)},
        {"gaze right x leaves the screen-left pupil",
         {{"gaze_right_x", 15.0}},
         Across(OnSide(measure::Pupil, -1.0)),
         0,
         0.005},
        {"gaze right x below zero moves the screen-right pupil left",
         {{"gaze_right_x", -15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         -1,
         0.01,
         MostShift(2, 0.0105)},
        {"gaze left y up moves the screen-left pupil up",
         {{"gaze_left_y", 15.0}},
         Height(OnSide(measure::Pupil, -1.0)),
         -1,
         0.01,
         kMostPupilRise},
        {"gaze left y up leaves the screen-right pupil",
         {{"gaze_left_y", 15.0}},
         Height(OnSide(measure::Pupil, 1.0)),
         0,
         0.005},
        {"gaze left y below zero moves the screen-left pupil down",
         {{"gaze_left_y", -15.0}},
         Height(OnSide(measure::Pupil, -1.0)),
         1,
         0.01,
         kMostPupilRise},
        {"gaze right y up moves the screen-right pupil up",
         {{"gaze_right_y", 15.0}},
         Height(OnSide(measure::Pupil, 1.0)),
         -1,
         0.01,
         kMostPupilRise},
        {"gaze right y up leaves the screen-left pupil",
         {{"gaze_right_y", 15.0}},
         Height(OnSide(measure::Pupil, -1.0)),
         0,
         0.005},
        {"gaze right y below zero moves the screen-right pupil down",
         {{"gaze_right_y", -15.0}},
         Height(OnSide(measure::Pupil, 1.0)),
         1,
         0.01,
         kMostPupilRise},
        {"pupil x right moves the screen-left pupil right",
         {{"pupil_x", 15.0}},
         Across(OnSide(measure::Pupil, -1.0)),
         1,
         0.01,
         MostShift(2, 0.0105)},
        {"pupil x right moves the screen-right pupil right",
         {{"pupil_x", 15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         1,
         0.01,
         MostShift(2, 0.015)},
        {"pupil x left moves the screen-right pupil left",
         {{"pupil_x", -15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         -1,
         0.01,
         MostShift(2, 0.0105)},
        {"pupil y up moves the screen-left pupil up",
         {{"pupil_y", 15.0}},
         Height(OnSide(measure::Pupil, -1.0)),
         -1,
         0.01,
         kMostPupilRise},
        {"pupil y down moves the screen-right pupil down",
         {{"pupil_y", -15.0}},
         Height(OnSide(measure::Pupil, 1.0)),
         1,
         0.01,
         kMostPupilRise},
        {"yaw carries the face to screen left",
         {{"rotate_yaw", 20.0}},
         Across(measure::Pupils),
         -1,
         0.02,
         MostTurn(20.0)},
        {"negative yaw carries the face to screen right",
         {{"rotate_yaw", -20.0}},
         Across(measure::Pupils),
         1,
         0.02,
         MostTurn(20.0)},
        {"the pose mix at 0 keeps the face in place",
         {{"rotate_yaw", 20.0}, {"pose_mix", 0.0}},
         Across(measure::WholeFace),
         0,
         0.002},
        {"pitch carries the face up", {{"rotate_pitch", 20.0}}, Height(measure::Pupils), -1, 0.02, MostTurn(20.0)},
        {"negative pitch carries the face down",
         {{"rotate_pitch", -20.0}},
         Height(measure::Pupils),
         1,
         0.02,
         MostTurn(20.0)},
        {"roll turns the face clockwise on screen", {{"rotate_roll", 20.0}}, EyeLine(), 1, 0.1, kMostRoll},
        {"negative roll turns the face anticlockwise", {{"rotate_roll", -20.0}}, EyeLine(), -1, 0.1, kMostRoll},
        // The turns at 15 degrees, alone and together (one turn by at most the angles' sum).
        {"pitch 15 carries the face up", {{"rotate_pitch", 15.0}}, Height(measure::Pupils), -1, 0.02, MostTurn(15.0)},
        {"pitch -15 carries the face down",
         {{"rotate_pitch", -15.0}},
         Height(measure::Pupils),
         1,
         0.02,
         MostTurn(15.0)},
        {"yaw 15 carries the face to screen left",
         {{"rotate_yaw", 15.0}},
         Across(measure::Pupils),
         -1,
         0.02,
         MostTurn(15.0)},
        {"yaw -15 carries the face to screen right",
         {{"rotate_yaw", -15.0}},
         Across(measure::Pupils),
         1,
         0.02,
         MostTurn(15.0)},
        {"roll 15 turns the face clockwise", {{"rotate_roll", 15.0}}, EyeLine(), 1, 0.1, kMostRoll},
        {"roll -15 turns the face anticlockwise", {{"rotate_roll", -15.0}}, EyeLine(), -1, 0.1, kMostRoll},
        {"pitch, yaw and roll 15 carry the face up",
         {{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}},
         Height(measure::Pupils),
         -1,
         0.02,
         MostTurn(45.0)},
        {"pitch, yaw and roll -15 carry the face down",
         {{"rotate_pitch", -15.0}, {"rotate_yaw", -15.0}, {"rotate_roll", -15.0}},
         Height(measure::Pupils),
         1,
         0.02,
         MostTurn(45.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame output(kWidth, kHeight, 4, 9.0f);
        const ServedRender served = Serve(renderer, WholeFrame(), source, output, c.controls);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const FacePicture after{output.pixels.data(), kWidth, kHeight, placement};
        ExpectDirection(c, before, after);
        const bool pose = c.controls.contains("rotate_pitch") || c.controls.contains("rotate_yaw") ||
                          c.controls.contains("rotate_roll");
        if (pose) ExpectTheFrameKept(before, after);
    }
}

// A blink at its end and a full wink shut the eye: inside the drawn outline of each eye the control
// closes no pixel keeps the colour of the eye's white or of its pupil, only lid and skin remain. At
// 640 x 360 (the standard paste) and at 1920 x 1080 with the plain paste of the 512 decode.
TEST_F(RenderAttemptTest, AShutEyeShowsNoWhiteAndNoPupil) {
    InstallGeometricModels(installed_);
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(512 * render_policy_detail::kMiB);
    renderer.Certify();
    const struct {
        const char* name;
        std::map<std::string, double> controls;
        std::vector<double> shut;  // the sides of the eyes the control closes
    } rows[] = {{"blink -20", {{"blink", -20.0}}, {-1.0, 1.0}},
                {"wink 25", {{"wink", 25.0}}, {-1.0}},
                {"wink right 25", {{"wink_right", 25.0}}, {1.0}}};
    const struct {
        FrameSize size;
        std::map<std::string, double> settings;
    } sizes[] = {{kSmall, {}}, {kHd, {{"uhd_detail_reprojection", 0.0}}}};
    const auto eyeColoured = [](const float* c) {
        return measure::IsWhite(c[0], c[1], c[2]) || measure::IsPupil(c[0], c[1], c[2]) ? 1.0 : 0.0;
    };
    for (const auto& at : sizes) {
        const host::TestFacePlacement placement = host::TestFaceOnFrame(0, at.size.width, at.size.height);
        HostFrame source = DrawnFace(placement, at.size);
        const FacePicture before{source.pixels.data(), at.size.width, at.size.height, placement};
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(at.size.width) + "x" + std::to_string(at.size.height) + ", " + row.name);
            std::map<std::string, double> settings = at.settings;
            settings.insert(row.controls.begin(), row.controls.end());
            HostFrame output(at.size.width, at.size.height, 4, 9.0f);
            const ServedRender served = Serve(renderer, WholeFrame(at.size), source, output, settings);
            ASSERT_TRUE(served.status.ok()) << served.status.message;
            const FacePicture after{output.pixels.data(), at.size.width, at.size.height, placement};
            for (const double side : row.shut) {
                const FaceBox box = AroundEye(side, -face::kEyeHalfWidth, face::kEyeHalfWidth, -face::kEyeHalfHeight,
                                              face::kEyeHalfHeight);
                const auto inOutline = [side](double u, double v) { return InEye(u, v, side, 1.0); };
                ASSERT_EQ(WorstPixel(before, box, inOutline, eyeColoured).largest, 1.0) << "the source shows the eye";
                size_t coloured = 0;
                const Departure shut = WorstPixel(after, box, inOutline, [&](const float* c) {
                    const double d = eyeColoured(c);
                    coloured += d > 0.0 ? 1 : 0;
                    return d;
                });
                EXPECT_GT(shut.pixels, 100u);
                EXPECT_EQ(coloured, 0u) << "pixels of white or pupil in the "
                                        << (side < 0 ? "screen-left" : "screen-right") << " eye, one at (" << shut.u
                                        << ", " << shut.v << ")";
            }
        }
    }
}

// Default controls ask for no edit, so the render skips the decode and hands back the source: every
// value of the frame, at the standard size and where UHD detail would apply.
TEST_F(RenderAttemptTest, TheDrawnFaceAtDefaultControlsKeepsTheFrame) {
    InstallGeometricModels(installed_);
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(256 * render_policy_detail::kMiB);
    renderer.Certify();
    for (const FrameSize size : {kSmall, kHd}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        HostFrame source = DrawnFace(host::TestFaceOnFrame(0, size.width, size.height), size);
        HostFrame output(size.width, size.height, 4, 9.0f);
        const ServedRender served = Serve(renderer, WholeFrame(size), source, output, {});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        size_t changed = 0;
        for (size_t i = 0; i < source.pixels.size(); ++i) changed += output.pixels[i] != source.pixels[i] ? 1 : 0;
        EXPECT_EQ(changed, 0u) << "values differ from the source";
    }
}

// A control a hair off its default (an animation easing into it) asks for an edit the decode does not
// show: the generations agree everywhere, and the frame stays the source. The paste laid the whole
// decode over the face's crop, the background's grain smoothed away over 40 % of a 640 x 360 frame.
TEST_F(RenderAttemptTest, AControlAMillionthOffItsDefaultKeepsTheFrame) {
    InstallGeometricModels(installed_);
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(256 * render_policy_detail::kMiB);
    renderer.Certify();
    struct Case {
        FrameSize size;
        std::map<std::string, double> settings;
    };
    const Case cases[] = {{kSmall, {{"smile", 1e-6}}},
                          {kSmall, {{"rotate_yaw", 1e-6}}},
                          {kUhd, {{"smile", 1e-6}, {"uhd_detail_reprojection", 0.0}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + ", " +
                     c.settings.begin()->first);
        HostFrame source = DrawnFace(host::TestFaceOnFrame(0, c.size.width, c.size.height), c.size);
        HostFrame output(c.size.width, c.size.height, 4, 9.0f);
        const ServedRender served = Serve(renderer, WholeFrame(c.size), source, output, c.settings);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        size_t changed = 0;
        for (size_t i = 0; i < source.pixels.size(); ++i) changed += output.pixels[i] != source.pixels[i] ? 1 : 0;
        EXPECT_EQ(changed, 0u) << "values differ from the source";
    }
}

struct UhdMode {
    const char* name;
    std::map<std::string, double> settings;
    bool uhd = true;  // whether the render pastes with UHD detail
};

// Frames of the drifting drawn-face clip, and which of them a render renders.
struct Clip {
    FrameSize size;
    std::vector<HostFrame> frames;
    int shown = 0;

    Clip(FrameSize s, int count, int shownFrame) : size(s), shown(shownFrame) {
        for (int i = 0; i < count; ++i) frames.push_back(DrawnFace(Placement(i), s, i));
    }
    host::TestFacePlacement Placement(int i) const { return host::TestFaceOnFrame(i, size.width, size.height); }
    // The render of the shown frame over the whole clip, and the clip's frames as the host serves them.
    ProductionRenderArguments Arguments() const {
        ProductionRenderArguments arguments = WholeFrame(size, shown);
        arguments.sourceLastFrame = static_cast<double>(frames.size() - 1);
        return arguments;
    }
    FrameAtTime FrameAt() {
        return [this](double time) -> HostFrame* {
            const long i = std::lround(time);
            return i >= 0 && i < static_cast<long>(frames.size()) ? &frames[static_cast<size_t>(i)] : nullptr;
        };
    }
};

// Renders the clip's shown frame with each control of the table over the mode's settings, and
// checks each control's directions and the skin around the features.
void ExpectUhdRows(TestRenderer& renderer, Clip& clip, const UhdMode& mode) {
    const FrameSize size = clip.size;
    HostFrame& source = clip.frames[static_cast<size_t>(clip.shown)];
    const host::TestFacePlacement placement = clip.Placement(clip.shown);
    const FacePicture before{source.pixels.data(), size.width, size.height, placement};
    const ProductionRenderArguments arguments = clip.Arguments();
    const FrameAtTime frameAt = clip.FrameAt();
    for (const UhdControl& row : UhdControls()) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " + mode.name + ", " +
                     row.name);
        std::map<std::string, double> settings = mode.settings;
        settings.insert(row.controls.begin(), row.controls.end());
        HostFrame output(size.width, size.height, 4, 9.0f);
        LogLines log;
        const ServedRender served = Serve(renderer, arguments, source, output, settings, {}, frameAt);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> complete = log.StartingWith("render complete ");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_TRUE(Contains(complete[0], mode.uhd ? " uhd_detail=enhanced " : " uhd_detail=base512 ")) << complete[0];
        if (clip.frames.size() > 1) {
            bool neighbour = false;
            for (const RenderDataRequest& request : served.requests) {
                neighbour = neighbour ||
                            (request.kind == RenderRequestKind::SourceImage && std::lround(request.time) != clip.shown);
            }
            EXPECT_TRUE(neighbour) << "the render read the clip's neighbouring frames";
        }
        const FacePicture after{output.pixels.data(), size.width, size.height, placement};
        for (const Case& c : row.directions) ExpectDirection(c, before, after);
        ExpectCleanSkin(row, before, after);
    }
}

class DrawnFaceUhdTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        InstallGeometricModels(installed_);
        renderer_.InitializeProcessingCaches(512 * render_policy_detail::kMiB);
        renderer_.Certify();
    }
    void ExpectRows(FrameSize size, const UhdMode& mode) {
        Clip still(size, 1, 0);
        ExpectUhdRows(renderer_, still, mode);
    }
    TestRenderer renderer_;
};

// The road the users took is known clean with the reprojection off: the same checks hold
// there, so a row that fails in a UHD mode below fails on the UHD road.
TEST_F(DrawnFaceUhdTest, ReprojectionOffAt1080KeepsEveryEditAndTheSkin) {
    ExpectRows(kHd, {"reprojection Off", {{"uhd_detail_reprojection", 0.0}}, false});
}

TEST_F(DrawnFaceUhdTest, DefaultAutoAt1080KeepsEveryEditAndTheSkin) { ExpectRows(kHd, {"default Auto", {}}); }

// 2160p renders cost four times the 1080p ones: the default settings, the clean reference and the
// source-only warps of both features in one render each run there.
TEST_F(DrawnFaceUhdTest, DefaultAutoAt2160KeepsEveryEditAndTheSkin) { ExpectRows(kUhd, {"default Auto", {}}); }

TEST_F(DrawnFaceUhdTest, ReprojectionOffAt2160KeepsEveryEditAndTheSkin) {
    ExpectRows(kUhd, {"reprojection Off", {{"uhd_detail_reprojection", 0.0}}, false});
}

TEST_F(DrawnFaceUhdTest, MouthAndEyePixelsWarpSourceOnlyAt2160KeepEveryEditAndTheSkin) {
    ExpectRows(kUhd, {"Mouth and Eye Pixels Warp Source Only", {{"uhd_mouth_pixels", 1.0}, {"uhd_eye_pixels", 1.0}}});
}

TEST_F(DrawnFaceUhdTest, ReprojectionAlwaysAt1080KeepsEveryEditAndTheSkin) {
    ExpectRows(kHd, {"reprojection Always", {{"uhd_detail_reprojection", 2.0}}});
}

TEST_F(DrawnFaceUhdTest, MouthPixelsWarpSourceOnlyAt1080KeepsEveryEditAndTheSkin) {
    ExpectRows(kHd, {"Mouth Pixels Warp Source Only", {{"uhd_mouth_pixels", 1.0}}});
}

TEST_F(DrawnFaceUhdTest, EyePixelsWarpSourceOnlyAt1080KeepsEveryEditAndTheSkin) {
    ExpectRows(kHd, {"Eye Pixels Warp Source Only", {{"uhd_eye_pixels", 1.0}}});
}

TEST_F(DrawnFaceUhdTest, AutomaticMouthSourcePhotographedAt1080KeepsEveryEditAndTheSkin) {
    ExpectRows(kHd, {"Automatic Mouth Source Photographed", {{"automatic_mouth_source", 1.0}}});
}

TEST_F(DrawnFaceUhdTest, AutomaticMouthSourceGeneratedLegacyAt1080KeepsEveryEditAndTheSkin) {
    ExpectRows(kHd, {"Automatic Mouth Source Generated (Legacy)", {{"automatic_mouth_source", 2.0}}});
}

// ---- Detail rows --------------------------------------------------------------------------------
//
// What UHD detail is for: where the edit can carry the photograph, its own detail is kept. The
// plain paste of the 512 decode (the reprojection Off) is the floor: a feature a control leaves in
// place is at least as sharp in every UHD mode as there, and a source-only warp that carries a
// feature keeps it close to the photograph's own sharpness. Beyond the face the UHD paste changes
// no more than the plain paste does, and beyond the crop the face was taken from the frame is the
// source's.

// A control and the features it leaves in place.
struct DetailControl {
    const char* name;
    std::map<std::string, double> controls;
    std::vector<double> keptEyes;  // the sides of the eyes it leaves in place
    bool keptBrows = false;
    // Whether it edits the two eyes alike (the keypoints of both with the same deltas): on the drawn
    // face, whose eyes mirror each other, a source-only warp then carries both or neither.
    bool alikeEyes = false;
    bool keptChin = false;  // whether it leaves the jaw where the photograph has it
};

// The smile moves the lower-lid points 13 and 16 and the mouth; the mouth controls move the mouth
// alone; a wink of the screen-left eye leaves the screen-right one; a pupil control, a blink or a
// turn leaves no eye in place (a pupil control and a blink edit both eyes alike). A blink or a pupil
// control leaves the jaw: the decoder draws the chin where the photograph has it.
const std::vector<DetailControl>& DetailControls() {
    static const std::vector<DetailControl> controls = {
        {"smile", {{"smile", 1.0}}, {-1.0, 1.0}, true, true},
        {"smile -0.3", {{"smile", -0.3}}, {-1.0, 1.0}, true, true},
        {"woo 15", {{"woo", 15.0}}, {-1.0, 1.0}, true, true},
        {"eee 15", {{"eee", 15.0}}, {-1.0, 1.0}, true, true},
        {"mouth open", {{"aaa", 40.0}}, {-1.0, 1.0}, true, true},
        {"wink", {{"wink", 25.0}}, {1.0}, false, false},
        {"blink", {{"blink", -20.0}}, {}, false, true, true},
        {"pupil y 15", {{"pupil_y", 15.0}}, {}, false, true, true},
        {"pupil y -15", {{"pupil_y", -15.0}}, {}, false, true, true},
        {"pupil x 15", {{"pupil_x", 15.0}}, {}, false, false, true},
        {"pupil x -15", {{"pupil_x", -15.0}}, {}, false, false, true},
        {"yaw 15", {{"rotate_yaw", 15.0}}, {}, false, false},
    };
    return controls;
}

struct DetailMode {
    const char* name;
    std::map<std::string, double> settings;
    bool sourceOnlyEyes = false;  // Eye Pixels Warp Source Only
    bool mouthSetting = false;    // a mouth setting, which must leave the eyes and brows as Auto does
};

const DetailMode kAuto{"default Auto", {}};
const DetailMode kAlways{"reprojection Always", {{"uhd_detail_reprojection", 2.0}}};
const DetailMode kMouthSourceOnly{"Mouth Pixels Warp Source Only", {{"uhd_mouth_pixels", 1.0}}, false, true};
const DetailMode kEyeSourceOnly{"Eye Pixels Warp Source Only", {{"uhd_eye_pixels", 1.0}}, true};
const DetailMode kPhotographed{"Automatic Mouth Source Photographed", {{"automatic_mouth_source", 1.0}}, false, true};
const DetailMode kGeneratedLegacy{
    "Automatic Mouth Source Generated (Legacy)", {{"automatic_mouth_source", 2.0}}, false, true};

// The floor's slack in sharpness levels. Two renders that carry the same outline through different
// resamplers move the median of the 72 ray maxima by a level or two; an outline that goes soft, a
// doubled lid or a fading rim loses tens of levels (a blurred eye scores about 45 against 95).
constexpr double kSharpnessSlack = 4.0;
// A source-only warp moves the photograph's pixels with a bilinear read: a drawn, antialiased edge
// of up to a pixel's ramp keeps its gradient peak under such a read up to a ramp of two pixels, so a
// carried eye keeps at least nine tenths of the source's sharpness. The source's two eyes, drawn
// alike, differ by their sub-pixel phase alone (121 and 127 at 1080p), and a warp reads at a phase
// of its own: the share is taken of the lower of the two.
constexpr double kCarriedShare = 0.9;
// How far in 8-bit levels a pixel of the eyes or brows of a mouth setting's render may depart from
// Auto's: what 8-bit quantisation of the two paths' floats allows, far below a seam or a tick mark.
constexpr double kSameFeatureLevels = 3.0;
// How far in pixels the chin's edge may sit from the photograph's under a control that leaves the
// jaw: two resamplings of one edge move its halfway crossing by a fraction of that, a carried jaw
// read from the wrong rows moves it by a pixel or more.
constexpr double kKeptChinPixels = 0.5;

// One render of the drawn face and what the detail rows read of it.
struct DetailRender {
    HostFrame frame;
    size_t rejectedEyeRegions = 0;  // the source-only warp's rejected regions, from its log line
    std::optional<LastVisiblePaste> paste;
};

DetailRender RenderDetail(TestRenderer& renderer, FrameSize size, HostFrame& source, const DetailMode* mode,
                          const DetailControl& control) {
    std::map<std::string, double> settings = control.controls;
    if (mode == nullptr) {
        settings["uhd_detail_reprojection"] = 0.0;
    } else {
        settings.insert(mode->settings.begin(), mode->settings.end());
    }
    DetailRender render{HostFrame(size.width, size.height, 4, 9.0f), 0, std::nullopt};
    LogLines log;
    const ServedRender served = Serve(renderer, WholeFrame(size), source, render.frame, settings);
    EXPECT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> complete = log.StartingWith("render complete ");
    EXPECT_EQ(complete.size(), 1u);
    if (complete.size() == 1) {
        EXPECT_TRUE(Contains(complete[0], mode ? " uhd_detail=enhanced " : " uhd_detail=base512 ")) << complete[0];
    }
    for (const std::string& line : log.StartingWith("optical_flow_ms=")) {
        const size_t at = line.find(" source_only_rejected_regions=");
        if (at != std::string::npos) {
            render.rejectedEyeRegions =
                std::stoul(line.substr(at + std::string(" source_only_rejected_regions=").size()));
        }
    }
    render.paste = LastVisiblePasteOf(renderer, source, 0.0);
    return render;
}

// Pixels that differ in any value from the source's beyond the crop the face was taken from (the
// 512 square mapped to the frame, grown by two pixels for the bilinear read at its edge): the paste
// has no support there.
size_t ChangedBeyondCrop(const HostFrame& source, const HostFrame& output, const CropTransform& crop) {
    const auto toCrop = [&](double x, double y) { return TransformPoint(crop.imageToCrop, {x, y}); };
    // Two frame pixels in crop pixels: the crop's scale from the length of a mapped unit step.
    const Point2d o = toCrop(0.0, 0.0), e = toCrop(1.0, 0.0);
    const double grow = 2.0 * std::hypot(e.x - o.x, e.y - o.y);
    size_t changed = 0;
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            const Point2d c = toCrop(x + 0.5, y + 0.5);
            const double side = static_cast<double>(crop.size);
            if (c.x >= -grow && c.x <= side + grow && c.y >= -grow && c.y <= side + grow) continue;
            const size_t i = (static_cast<size_t>(source.height - 1 - y) * source.width + x) * 4;
            for (int k = 0; k < 4; ++k) {
                if (source.pixels[i + k] != output.pixels[i + k]) {
                    ++changed;
                    break;
                }
            }
        }
    }
    return changed;
}

// The largest 8-bit channel difference between two renders over the eyes (grown by half) and the
// brows (with room for their edges), where it lies.
Departure FeatureDifference(const FacePicture& a, const FacePicture& b) {
    Departure worst;
    const auto differs = [&](const float* c) {
        const float* other = b.rgba + (c - a.rgba);
        return 255.0 * std::max({std::fabs(c[0] - other[0]), std::fabs(c[1] - other[1]), std::fabs(c[2] - other[2])});
    };
    for (const double side : {-1.0, 1.0}) {
        const FaceBox eye = AroundEye(side, -1.5 * face::kEyeHalfWidth, 1.5 * face::kEyeHalfWidth,
                                      -1.5 * face::kEyeHalfHeight, 1.5 * face::kEyeHalfHeight);
        const FaceBox brow{
            side * face::kBrowX - face::kBrowHalfLength - 0.03, side * face::kBrowX + face::kBrowHalfLength + 0.03,
            face::kBrowY - face::kBrowHalfThickness - 0.05, face::kBrowY + face::kBrowHalfThickness + 0.03};
        for (const FaceBox& box : {eye, brow}) {
            const Departure d = WorstPixel(
                a, box, [](double, double) { return true; }, differs);
            if (d.largest > worst.largest) worst = d;
        }
    }
    return worst;
}

class DrawnFaceDetailTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        InstallGeometricModels(installed_);
        renderer_.InitializeProcessingCaches(512 * render_policy_detail::kMiB);
        renderer_.Certify();
    }

    // Renders each control with the reprojection Off once, then in each mode, and checks the rows.
    void ExpectDetailRows(FrameSize size, const std::vector<const DetailMode*>& modes) {
        const host::TestFacePlacement placement = host::TestFaceOnFrame(0, size.width, size.height);
        HostFrame source = DrawnFace(placement, size);
        const FacePicture before{source.pixels.data(), size.width, size.height, placement};
        const double margin = 0.01 * size.width;
        // The UHD paste's feathered edge may land a pixel beside the plain paste's: a ring of one
        // pixel round the margin ellipse.
        const double a = face::kFaceHalfWidth * placement.unit + margin;
        const double b = face::kFaceHalfHeight * placement.unit + margin;
        const size_t ring = static_cast<size_t>(std::ceil(2.0 * std::numbers::pi * std::sqrt(0.5 * (a * a + b * b))));
        const std::string at = std::to_string(size.width) + "x" + std::to_string(size.height);
        const double sourceEye[2] = {EyeSharpness(before, -1.0), EyeSharpness(before, 1.0)};
        for (const DetailControl& control : DetailControls()) {
            const DetailRender off = RenderDetail(renderer_, size, source, nullptr, control);
            const FacePicture plain{off.frame.pixels.data(), size.width, size.height, placement};
            const size_t offOutside = ChangedOutsideFace(before, plain, margin, 3.0);
            std::optional<DetailRender> automatic;
            for (const DetailMode* mode : modes) {
                const std::string name = at + ", " + mode->name + ", " + control.name;
                SCOPED_TRACE(name);
                DetailRender render = RenderDetail(renderer_, size, source, mode, control);
                const FacePicture after{render.frame.pixels.data(), size.width, size.height, placement};
                for (const double side : control.keptEyes) {
                    const double s = EyeSharpness(after, side), floor = EyeSharpness(plain, side);
                    EXPECT_GE(s, floor - kSharpnessSlack)
                        << name << ": the " << (side < 0 ? "screen-left" : "screen-right")
                        << " eye, which the control leaves in place, has sharpness " << s
                        << " under the reprojection Off's floor " << floor << " (source " << sourceEye[side > 0] << ")";
                }
                if (control.keptBrows) {
                    for (const double side : {-1.0, 1.0}) {
                        const double s = BrowSharpness(after, side), floor = BrowSharpness(plain, side);
                        EXPECT_GE(s, floor - kSharpnessSlack)
                            << name << ": the " << (side < 0 ? "screen-left" : "screen-right") << " brow has sharpness "
                            << s << " under the reprojection Off's floor " << floor << " (source "
                            << BrowSharpness(before, side) << ")";
                    }
                }
                if (mode->sourceOnlyEyes) {
                    // Both eyes are carried from the photograph, or the warp's log counts each it
                    // gave up on; an edit of both eyes alike treats them alike. An eye it gives up on
                    // is the default mode's, which may carry the photograph's detail as sharply: every
                    // eye that is not sharp is one the log counts.
                    const double carried = kCarriedShare * std::min(sourceEye[0], sourceEye[1]);
                    size_t uncarried = 0;
                    std::string figures;
                    for (const double side : {-1.0, 1.0}) {
                        const double s = EyeSharpness(after, side);
                        uncarried += s < carried ? 1 : 0;
                        figures += std::string(side < 0 ? " screen-left " : " screen-right ") + std::to_string(s);
                    }
                    if (control.alikeEyes) {
                        EXPECT_TRUE(uncarried == 0 || uncarried == 2)
                            << name << ": one eye carried and one not under an edit of both alike: eye sharpness"
                            << figures << ", carried from " << carried;
                    }
                    EXPECT_LE(uncarried, render.rejectedEyeRegions)
                        << name << ": eye sharpness" << figures << " against the source's " << sourceEye[0] << " / "
                        << sourceEye[1] << " (carried from " << carried << "), " << uncarried
                        << " not carried, the log's source_only_rejected_regions=" << render.rejectedEyeRegions;
                }
                if (control.keptChin) {
                    const double shift = ChinShift(before, after);
                    EXPECT_LE(std::fabs(shift), kKeptChinPixels)
                        << name << ": the chin, which the control leaves in place, moved " << shift
                        << " px (the reprojection Off's " << ChinShift(before, plain) << ")";
                }
                const size_t outside = ChangedOutsideFace(before, after, margin, 3.0);
                EXPECT_LE(outside, offOutside + ring)
                    << name << ": " << outside << " pixels changed beyond the face, the plain paste changes "
                    << offOutside << " (slack " << ring << ")";
                EXPECT_TRUE(render.paste.has_value()) << name << ": the frame's crop";
                if (render.paste) {
                    EXPECT_EQ(ChangedBeyondCrop(source, render.frame, render.paste->crop), 0u)
                        << name << ": pixels changed beyond the face's crop";
                }
                if (mode == &kAuto) automatic = std::move(render);
                if (mode->mouthSetting && automatic) {
                    const FacePicture byDefault{automatic->frame.pixels.data(), size.width, size.height, placement};
                    const Departure d = FeatureDifference(after, byDefault);
                    EXPECT_LE(d.largest, kSameFeatureLevels)
                        << name << ": the eyes and brows depart from the default mode's by " << d.largest
                        << " levels at (" << d.u << ", " << d.v << ")";
                }
            }
        }
    }

    TestRenderer renderer_;
};

TEST_F(DrawnFaceDetailTest, EveryUhdModeAt1080KeepsTheDetailThePlainPasteKeeps) {
    ExpectDetailRows(kHd, {&kAuto, &kAlways, &kMouthSourceOnly, &kEyeSourceOnly, &kPhotographed, &kGeneratedLegacy});
}

// 2160p renders cost four times the 1080p ones: the default mode and the source-only warps.
TEST_F(DrawnFaceDetailTest, TheDefaultAndSourceOnlyWarpsAt2160KeepTheDetailThePlainPasteKeeps) {
    ExpectDetailRows(kUhd, {&kAuto, &kMouthSourceOnly, &kEyeSourceOnly});
}

// A clip whose face drifts from frame to frame, its middle frame rendered settled with the
// neighbours the temporal stabilization reads: the detail denoise runs over them (Standard) or
// stays on the single frame (Off). Each on a renderer of its own, as the first render of a clip.
void ExpectClipRows(TestRenderer& renderer, const UhdMode& mode) {
    Clip clip(kHd, 5, 2);
    UhdMode temporal = mode;
    temporal.settings["temporal_stabilize"] = 1.0;
    ExpectUhdRows(renderer, clip, temporal);
}

TEST_F(DrawnFaceUhdTest, ATemporalClipAt1080WithDenoiseStandardKeepsEveryEditAndTheSkin) {
    ExpectClipRows(renderer_, {"a clip, Temporal Denoise Standard", {{"uhd_detail_temporal_denoise", 1.0}}});
}

TEST_F(DrawnFaceUhdTest, ATemporalClipAt1080WithDenoiseOffKeepsEveryEditAndTheSkin) {
    ExpectClipRows(renderer_, {"a clip, Temporal Denoise Off", {{"uhd_detail_temporal_denoise", 0.0}}});
}

// The drawn face carries no noise (only the background does), so denoising the detail over the
// clip's neighbouring frames has nothing to take from it: the face renders as with the denoise Off.
// The face drifts over the still background and the flow misses its lips and brows; each
// neighbour's residual of a missed edge was fused beside the frame's own and left light and dark
// bands along the edges (up to 15 levels; under the smile, the wink and the blink at 1080p 1,271,
// 1,597 and 1,393 face pixels past 4 levels).
TEST_F(DrawnFaceUhdTest, TemporalDenoiseLeavesTheNoiseFreeFaceAsTheDenoiseOffRendersIt) {
    Clip clip(kHd, 5, 2);
    HostFrame& source = clip.frames[static_cast<size_t>(clip.shown)];
    const host::TestFacePlacement placement = clip.Placement(clip.shown);
    const ProductionRenderArguments arguments = clip.Arguments();
    const FrameAtTime frameAt = clip.FrameAt();
    const std::vector<std::pair<const char*, std::map<std::string, double>>> rows = {
        {"smile", {{"smile", 1.0}}}, {"wink", {{"wink", 25.0}}}, {"blink", {{"blink", -20.0}}}};
    for (const auto& [name, controls] : rows) {
        SCOPED_TRACE(name);
        std::vector<HostFrame> outputs;
        for (const double denoise : {1.0, 0.0}) {
            std::map<std::string, double> settings = controls;
            settings["temporal_stabilize"] = 1.0;
            settings["uhd_detail_temporal_denoise"] = denoise;
            HostFrame& output = outputs.emplace_back(kHd.width, kHd.height, 4, 9.0f);
            LogLines log;
            const ServedRender served = Serve(renderer_, arguments, source, output, settings, {}, frameAt);
            ASSERT_TRUE(served.status.ok()) << served.status.message;
            if (denoise > 0.0) {
                bool fused = false;
                for (const std::string& line : log.StartingWith("support_mask_ms=")) {
                    fused = fused || !Contains(line, " mean_acceptance=0.000 ");
                }
                EXPECT_TRUE(fused) << "the denoise fused the neighbouring frames";
            }
        }
        // Pixels of the face whose largest channel differs by more than 4 levels.
        const FacePicture denoised{outputs[0].pixels.data(), kHd.width, kHd.height, placement};
        const FacePicture plain{outputs[1].pixels.data(), kHd.width, kHd.height, placement};
        const Changed changed = ChangedPixels(denoised, plain, 4.0, [&](int x, int y) {
            return InFace((x + 0.5 - placement.centreX) / placement.unit,
                          (y + 0.5 - placement.centreY) / placement.unit, 0.02);
        });
        ASSERT_GT(changed.counted, 50000u);
        EXPECT_LE(changed.pixels, 50u) << "of " << changed.counted << " face pixels";
    }
}

// The same clip on the standard paste: what the clip rows above owe to the UHD road.
TEST_F(DrawnFaceUhdTest, ATemporalClipAt1080WithReprojectionOffKeepsEveryEditAndTheSkin) {
    ExpectClipRows(renderer_, {"a clip, reprojection Off", {{"uhd_detail_reprojection", 0.0}}, false});
}

// The drifting clip with a textured face, whose keyframes the motion check trusts, so that the
// keyframe stabilizer blends them into the render frame (at 640 x 360 with small faces taken in,
// which the stabilizer leaves out by default). The face moves rigidly from frame to frame: each
// keyframe's edited face carried along the face's motion is the render frame's own edited face up
// to resampling, so the stabilized render matches the render without the stabilizer over the whole
// face. A keyframe carried along the wrong motion leaves a copy of every feature beside the frame's
// own (differences up to 0.86 at 1080p when the crops' difference was applied twice).
TEST_F(DrawnFaceUhdTest, KeyframesOfADriftingFaceLandOnTheRenderFramesFace) {
    for (const FrameSize size : {kHd, kSmall}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        Clip clip(size, 5, 2);
        for (int i = 0; i < 5; ++i) TextureTheFace(clip.frames[static_cast<size_t>(i)], clip.Placement(i));
        HostFrame& source = clip.frames[2];
        const host::TestFacePlacement placement = clip.Placement(2);
        const ProductionRenderArguments arguments = clip.Arguments();
        const FrameAtTime frameAt = clip.FrameAt();
        std::vector<HostFrame> outputs;
        for (const double stabilizer : {100.0, 0.0}) {
            TestRenderer renderer;  // each the first render of the clip
            renderer.InitializeProcessingCaches(512 * render_policy_detail::kMiB);
            renderer.Certify();
            HostFrame& output = outputs.emplace_back(size.width, size.height, 4, 9.0f);
            LogLines log;
            const ServedRender served = Serve(renderer, arguments, source, output,
                                              {{"smile", 1.0},
                                               {"temporal_stabilize", 1.0},
                                               {"uhd_detail_reprojection", 0.0},
                                               {"keyframe_small_faces", 1.0},
                                               {"keyframe_stabilizer", stabilizer}},
                                              {}, frameAt);
            ASSERT_TRUE(served.status.ok()) << served.status.message;
            if (stabilizer > 0.0) {
                const std::vector<std::string> line = log.StartingWith("render keyframe_stabilizer ");
                ASSERT_EQ(line.size(), 1u);
                EXPECT_TRUE(Contains(line[0], " shares=-2:0.500000,2:0.500000 ")) << line[0];
                EXPECT_TRUE(Contains(line[0], " keyframes=2 applied=1 ")) << line[0];
            }
        }
        const FacePicture before{source.pixels.data(), size.width, size.height, placement};
        const FacePicture stabilized{outputs[0].pixels.data(), size.width, size.height, placement};
        const FacePicture alone{outputs[1].pixels.data(), size.width, size.height, placement};
        for (const FacePicture* after : {&stabilized, &alone}) {
            for (const double side : {-1.0, 1.0}) {
                ExpectDirection({"smile raises the mouth corner",
                                 {},
                                 Height(OnSide(MouthCorner, side)),
                                 -1,
                                 0.02,
                                 MostMotion(3, 0.02, 0.1)},
                                before, *after);
            }
        }
        const Departure d = WorstPixel(
            stabilized, {-1.0, 1.0, -1.2, 1.2}, [](double u, double v) { return InFace(u, v, 0.08); },
            [&](const float* c) {
                const float* other = alone.rgba + (c - stabilized.rgba);
                return static_cast<double>(
                    std::max({std::fabs(c[0] - other[0]), std::fabs(c[1] - other[1]), std::fabs(c[2] - other[2])}));
            });
        EXPECT_GT(d.pixels, 0u);
        EXPECT_LE(d.largest, 0.2) << "the stabilized face departs from the frame's own at (" << d.u << ", " << d.v
                                  << ")";
    }
}

}  // namespace
}  // namespace velmora::native
