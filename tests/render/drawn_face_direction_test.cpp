// Each face control moves the drawn test face's features the way the control names, through the
// renderer and the render exchange on the geometric model set.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DrawnFaceMeasures.h"
#include "RenderAttemptTestSupport.h"
#include "install/Sha256.h"
#include "tests/common/TestPaths.h"

namespace velmora::native {
namespace {

using namespace testing;
using test_support::FacePicture;
namespace measure = test_support;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Replaces the installed synthetic models with the geometric set and approves exactly it.
void InstallGeometricModels(const runtime::testing::InstalledSyntheticRuntime& installed) {
    namespace rt = runtime::testing;
    std::vector<inference::ApprovedModelRow> rows;
    for (const std::string& name : rt::RuntimeModelFiles()) {
        const std::string bytes = rt::ReadFile(std::string(VELMORA_TEST_MODEL_DIR) + "/geometric/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        rt::WriteFile(installed.ModelDirectory() / name, bytes);
        rows.push_back({name, bytes.size(), inference::Sha256Hex(bytes)});
    }
    // The installation restores the allowlist it replaced when the test ends.
    static_cast<void>(inference::ReplaceApprovedModelAllowlistForTesting(std::move(rows)));
}

HostFrame DrawnFace(const host::TestFacePlacement& placement) {
    HostFrame frame(kWidth, kHeight, 4, 0.0f);
    host::DrawTestFace(frame.pixels.data(), kWidth, kHeight, placement, 0);
    return frame;
}

ProductionRenderArguments WholeFrame() {
    ProductionRenderArguments arguments = FinalRender();
    arguments.renderWindow = RenderRect{0, 0, kWidth, kHeight};
    return arguments;
}

// A measure of the picture; `relative` compares it as a share of the source's value.
struct Measure {
    std::function<double(const FacePicture&)> of;
    bool relative = false;
};

Measure Height(std::function<measure::Blob(const FacePicture&)> blob) {
    return {[blob](const FacePicture& p) { return blob(p).v; }};
}
Measure Across(std::function<measure::Blob(const FacePicture&)> blob) {
    return {[blob](const FacePicture& p) { return blob(p).u; }};
}
// A feature of one side of the face (-1 screen left, +1 screen right).
std::function<measure::Blob(const FacePicture&)> OnSide(measure::Blob (*feature)(const FacePicture&, double),
                                                        double side) {
    return [feature, side](const FacePicture& p) { return feature(p, side); };
}
Measure Openness(double side) {
    return {[side](const FacePicture& p) { return measure::EyeOpenness(p, side); }, true};
}

struct Case {
    const char* name;
    std::map<std::string, double> controls;
    Measure measure;
    int direction;  // +1 the measure grows, -1 it shrinks, 0 it stays
    double amount;  // the least change (direction +1 or -1) or the most (direction 0)
};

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
    // screen (the row rotation takes (1, 0) to (cos r, sin r) with y down).
    const std::vector<Case> cases = {
        {"smile raises the screen-left mouth corner",
         {{"smile", 1.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         -1,
         0.02},
        {"smile raises the screen-right mouth corner",
         {{"smile", 1.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         -1,
         0.02},
        {"mouth open lowers the lower lip",
         {{"aaa", 40.0}},
         Height([](const FacePicture& p) { return measure::MouthMiddle(p); }),
         1,
         0.02},
        {"blink closes the screen-left eye", {{"blink", -20.0}}, Openness(-1.0), -1, 0.3},
        {"blink closes the screen-right eye", {{"blink", -20.0}}, Openness(1.0), -1, 0.3},
        {"wink closes the screen-left eye", {{"wink", 25.0}}, Openness(-1.0), -1, 0.3},
        {"wink leaves the screen-right eye open", {{"wink", 25.0}}, Openness(1.0), 0, 0.1},
        {"wink right closes the screen-right eye", {{"wink_right", 25.0}}, Openness(1.0), -1, 0.3},
        {"wink right leaves the screen-left eye open", {{"wink_right", 25.0}}, Openness(-1.0), 0, 0.1},
        {"eyebrow raise lifts the screen-left brow",
         {{"eyebrow", 15.0}},
         Height(OnSide(measure::Brow, -1.0)),
         -1,
         0.02},
        {"eyebrow raise lifts the screen-right brow",
         {{"eyebrow", 15.0}},
         Height(OnSide(measure::Brow, 1.0)),
         -1,
         0.02},
        {"eyebrow left lifts the screen-left brow",
         {{"eyebrow_left", 15.0}},
         Height(OnSide(measure::Brow, -1.0)),
         -1,
         0.02},
        {"eyebrow left leaves the screen-right brow",
         {{"eyebrow_left", 15.0}},
         Height(OnSide(measure::Brow, 1.0)),
         0,
         0.005},
        {"eyebrow right lifts the screen-right brow",
         {{"eyebrow_right", 15.0}},
         Height(OnSide(measure::Brow, 1.0)),
         -1,
         0.02},
        {"eee widens the mouth upwards at the screen-left corner",
         {{"eee", 15.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         -1,
         0.02},
        {"eee widens the mouth upwards at the screen-right corner",
         {{"eee", 15.0}},
         Height(OnSide(measure::MouthCorner, 1.0)),
         -1,
         0.02},
        {"the mouth mix at 0 takes the smile away",
         {{"smile", 1.0}, {"mouth_mix", 0.0}},
         Height(OnSide(measure::MouthCorner, -1.0)),
         0,
         0.005},
        {"retargeting the eyes opens them", {{"retargeting_eyes", 1.0}}, Openness(-1.0), 1, 0.2},
        {"the eyes mix at 0 takes the blink away", {{"blink", -20.0}, {"eyes_mix", 0.0}}, Openness(1.0), 0, 0.02},
        {"gaze left x moves the screen-left pupil right",
         {{"gaze_left_x", 15.0}},
         Across(OnSide(measure::Pupil, -1.0)),
         1,
         0.01},
        {"gaze left x leaves the screen-right pupil",
         {{"gaze_left_x", 15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         0,
         0.005},
        {"gaze right x moves the screen-right pupil right",
         {{"gaze_right_x", 15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         1,
         0.01},
        {"gaze left y up moves the screen-left pupil up",
         {{"gaze_left_y", 15.0}},
         Height(OnSide(measure::Pupil, -1.0)),
         -1,
         0.01},
        {"gaze right y up moves the screen-right pupil up",
         {{"gaze_right_y", 15.0}},
         Height(OnSide(measure::Pupil, 1.0)),
         -1,
         0.01},
        {"pupil x right moves the screen-left pupil right",
         {{"pupil_x", 15.0}},
         Across(OnSide(measure::Pupil, -1.0)),
         1,
         0.01},
        {"pupil x right moves the screen-right pupil right",
         {{"pupil_x", 15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         1,
         0.01},
        {"pupil x left moves the screen-right pupil left",
         {{"pupil_x", -15.0}},
         Across(OnSide(measure::Pupil, 1.0)),
         -1,
         0.01},
        {"pupil y up moves the screen-left pupil up",
         {{"pupil_y", 15.0}},
         Height(OnSide(measure::Pupil, -1.0)),
         -1,
         0.01},
        {"pupil y down moves the screen-right pupil down",
         {{"pupil_y", -15.0}},
         Height(OnSide(measure::Pupil, 1.0)),
         1,
         0.01},
        {"yaw carries the face to screen left", {{"rotate_yaw", 20.0}}, Across(measure::WholeFace), -1, 0.02},
        {"negative yaw carries the face to screen right", {{"rotate_yaw", -20.0}}, Across(measure::WholeFace), 1, 0.02},
        {"the pose mix at 0 keeps the face in place",
         {{"rotate_yaw", 20.0}, {"pose_mix", 0.0}},
         Across(measure::WholeFace),
         0,
         0.002},
        {"pitch carries the face up", {{"rotate_pitch", 20.0}}, Height(measure::WholeFace), -1, 0.02},
        {"roll turns the face clockwise on screen", {{"rotate_roll", 20.0}}, {measure::EyeLineAngle}, 1, 0.1},
        {"negative roll turns the face anticlockwise", {{"rotate_roll", -20.0}}, {measure::EyeLineAngle}, -1, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame output(kWidth, kHeight, 4, 9.0f);
        const ServedRender served = Serve(renderer, WholeFrame(), source, output, c.controls);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const FacePicture after{output.pixels.data(), kWidth, kHeight, placement};
        const double was = c.measure.of(before);
        const double now = c.measure.of(after);
        const double change = c.measure.relative ? (now - was) / was : now - was;
        if (c.direction == 0) {
            EXPECT_LT(std::fabs(change), c.amount) << "from " << was << " to " << now;
        } else {
            EXPECT_GT(change * c.direction, c.amount) << "from " << was << " to " << now;
        }
    }
}

TEST_F(RenderAttemptTest, TheDrawnFaceAtDefaultControlsKeepsTheFrame) {
    InstallGeometricModels(installed_);
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * render_policy_detail::kMiB);
    renderer.Certify();
    const host::TestFacePlacement placement = host::TestFaceOnFrame(0, kWidth, kHeight);
    HostFrame source = DrawnFace(placement);
    HostFrame output(kWidth, kHeight, 4, 9.0f);
    const ServedRender served = Serve(renderer, WholeFrame(), source, output, {});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    double largest = 0.0;
    size_t outside = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double u = (x + 0.5 - placement.centreX) / placement.unit;
            const double v = (y + 0.5 - placement.centreY) / placement.unit;
            // The face's ellipse with a margin for the blend of its edge.
            const bool inFace = std::hypot(u / (host::test_face::kFaceHalfWidth + 0.3),
                                           v / (host::test_face::kFaceHalfHeight + 0.3)) <= 1.0;
            for (int c = 0; c < 4; ++c) {
                const double difference = std::fabs(output.At(x, y)[c] - source.At(x, y)[c]);
                if (inFace) {
                    largest = std::max(largest, difference);
                } else if (difference != 0.0) {
                    ++outside;
                }
            }
        }
    }
    EXPECT_EQ(outside, 0u) << "values changed outside the face";
    EXPECT_LT(largest, 0.1) << "the face stays close to the source";
}

}  // namespace
}  // namespace velmora::native
