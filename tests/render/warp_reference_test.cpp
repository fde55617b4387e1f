// The full-resolution reference of the geometric models' edit: its sample positions are the warp's
// own (at the models' 256 pixels they rebuild the models' picture), and E counts each pixel of the
// paste mask in its window.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "DrawnFaceClipTestSupport.h"
#include "DrawnFaceMeasures.h"
#include "RenderAttemptTestSupport.h"
#include "WarpReferenceTestSupport.h"

namespace velmora::native {
namespace {

using namespace testing;

struct FrameSize {
    int width, height;
};

// A window whose E in the render is at most `share` of the plain paste's, on frame `frame` of the
// drawn clip at `size` with `controls`.
struct PasteShare {
    const char* what;
    FrameSize size;
    int64_t frame;
    std::map<std::string, double> controls;
    reference::ErrorWindow window;
    double share;
    double plainAbove = 4.0;  // the plain paste's E in the window, for the share to say anything
};

// Frame `index` of the drawn test clip, whose face drifts across the picture from frame to frame.
HostFrame DrawnFrame(int width, int height, int64_t index = 0) {
    HostFrame frame(width, height, 4, 0.0f);
    host::DrawTestFace(frame.pixels.data(), width, height, host::TestFaceOnFrame(index, width, height), index);
    return frame;
}

ProductionRenderArguments WholeFrameOf(const HostFrame& frame) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.renderWindow = RenderRect{0, 0, frame.width, frame.height};
    return arguments;
}

// Bilinear with the border held, as the warp's grid sample reads its picture (align_corners 0).
void GridSample(const cv::Mat& picture, double sx, double sy, float out[3]) {
    const int n = picture.cols;
    const double u = std::clamp(((sx + 1.0) * n - 1.0) / 2.0, 0.0, n - 1.0);
    const double v = std::clamp(((sy + 1.0) * n - 1.0) / 2.0, 0.0, n - 1.0);
    const int x0 = std::min(static_cast<int>(u), n - 2);
    const int y0 = std::min(static_cast<int>(v), n - 2);
    const double fx = u - x0, fy = v - y0;
    for (int c = 0; c < 3; ++c) {
        const auto at = [&](int x, int y) { return static_cast<double>(picture.at<cv::Vec3f>(y, x)[c]); };
        out[c] = static_cast<float>((1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                                    fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1)));
    }
}

class WarpReferenceTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        InstallGeometricModels(installed_);
        renderer_.InitializeProcessingCaches(256 * render_policy_detail::kMiB);
        renderer_.Certify();
        ASSERT_TRUE(reference_.Load(installed_.ModelDirectory()));
    }
    // The mean E in `window` of `source` rendered with `settings`, against the reference of the
    // controls `controls` names when given (built from that render), else against the last one
    // built. The UHD settings change the render, not the reference.
    double WindowError(HostFrame& source, const std::map<std::string, double>& settings, reference::ErrorWindow window,
                       const std::map<std::string, double>* controls = nullptr) {
        HostFrame output(source.width, source.height, 4, 9.0f);
        const ServedRender served = Serve(renderer_, WholeFrameOf(source), source, output, settings);
        EXPECT_TRUE(served.status.ok()) << served.status.message;
        if (controls != nullptr) {
            EXPECT_TRUE(reference_.Build(renderer_, source, *controls, 0.0));
        }
        reference::ReferenceError error;
        EXPECT_TRUE(reference_.MeasureAgainstLast(renderer_, source, output, 0.0, error));
        return error.windows[static_cast<int>(window)].mean;
    }
    // A window's E in the render with `controls` over its E in the plain paste (UHD Detail
    // Reprojection Off), which has to exceed `plainAbove` levels for the share to say anything.
    double ShareOfThePlainPaste(HostFrame& source, const std::map<std::string, double>& controls,
                                reference::ErrorWindow window, double plainAbove) {
        std::map<std::string, double> off = controls;
        off.emplace("uhd_detail_reprojection", 0.0);
        const double plain = WindowError(source, off, window, &controls);
        const double render = WindowError(source, controls, window);
        EXPECT_GT(plain, plainAbove) << "the plain paste differs from the reference in "
                                     << reference::ErrorWindowName(window);
        return plain > 0.0 ? render / plain : 0.0;
    }
    void ExpectSharesOfThePlainPaste(std::span<const PasteShare> cases) {
        for (const PasteShare& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.size.width) + " x " +
                         std::to_string(c.size.height) + ", " + reference::ErrorWindowName(c.window));
            HostFrame source = DrawnFrame(c.size.width, c.size.height, c.frame);
            EXPECT_LE(ShareOfThePlainPaste(source, c.controls, c.window, c.plainAbove), c.share);
        }
    }
    TestRenderer renderer_;
    RenderReference reference_;
};

// Evaluated at the 256 pixel centres of the models' crop, the sample positions rebuild the picture
// the decoder returns for the same keypoints (the warp at 256, which the generator doubles
// bilinearly): the reference evaluates the models' own displacement, only at other positions. The
// decoder averages the warp over a pixel whose upper and lower neighbours sample the picture more
// than three pixels apart (the shut lids of a blink), which a single sample does not rebuild; those
// pixels, and the doubled ones they reach, are left out, and only the blink has any.
TEST_F(WarpReferenceTest, AtTheModelsOwnSizeTheSamplePositionsRebuildTheirPicture) {
    HostFrame source = DrawnFrame(640, 360);
    const cv::Mat plate = RgbRowsOf(source);
    for (const auto& [name, value] : std::map<std::string, double>{
             {"smile", 1.0}, {"blink", -20.0}, {"rotate_roll", 15.0}, {"pupil_x", 15.0}, {"aaa", 40.0}}) {
        SCOPED_TRACE(name);
        HostFrame output(source.width, source.height, 4, 0.0f);
        const ServedRender served = Serve(renderer_, WholeFrameOf(source), source, output, {{name, value}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const auto slot = LastVisibleSlotOf(renderer_, source, 0.0);
        ASSERT_TRUE(slot.has_value());

        cv::Mat working, crop256;
        cv::warpPerspective(plate, working, cv::Matx33d(slot->crop.imageToCrop.data()), cv::Size(512, 512),
                            cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::resize(working, crop256, cv::Size(256, 256), 0.0, 0.0, cv::INTER_AREA);
        inference::PreparedSource prepared;
        ASSERT_TRUE(reference_.Runtime().PrepareSource(crop256.ptr<float>(), prepared, {}).ok());
        inference::VelmoraParameters controls = ReadParameters(DefaultSettings({{name, value}}));
        inference::LivePortraitDecodeResult decode;
        inference::LivePortraitDecodeInputs inputs;
        const Status decoded =
            reference_.Runtime().ApplyControlsAndDecodeDetailed(prepared, controls, decode, {}, nullptr, &inputs);
        ASSERT_TRUE(decoded.ok()) << decoded.message;
        ASSERT_EQ(decode.rgbDimension, 512u);
        // The render decoded the same face from the same crop.
        ASSERT_EQ(slot->decoded->rgb.size(), decode.rgb.size());
        double render = 0.0;
        for (size_t i = 0; i < decode.rgb.size(); ++i) {
            render = std::max(render, std::fabs(double(slot->decoded->rgb[i]) - decode.rgb[i]));
        }
        EXPECT_LT(render, 1e-6);

        reference::WarpKeypoints keypoints;
        ASSERT_TRUE(reference::DecodeKeypoints(reference_.Runtime(), plate, slot->crop, controls, keypoints).ok());
        EXPECT_EQ(keypoints.source, inputs.sourceKeypoints);
        EXPECT_EQ(keypoints.driving, inputs.drivingKeypoints);
        std::vector<float> xs, ys, samples;
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                xs.push_back(static_cast<float>((x + 0.5) / 128.0 - 1.0));
                ys.push_back(static_cast<float>((y + 0.5) / 128.0 - 1.0));
            }
        }
        ASSERT_TRUE(reference_.Warp().SamplePositions(keypoints, xs, ys, samples).ok());
        cv::Mat rebuilt(256, 256, CV_32FC3);
        for (size_t i = 0; i < xs.size(); ++i)
            GridSample(crop256, samples[2 * i], samples[2 * i + 1], rebuilt.ptr<float>() + 3 * i);
        cv::Mat doubled;
        cv::resize(rebuilt, doubled, cv::Size(512, 512), 0.0, 0.0, cv::INTER_LINEAR);
        // The pixels the decoder averages (their neighbours' samples over 3 pixels apart per row of
        // output, two rows between them), grown by one for the doubling's reach.
        constexpr double kAveragedSpacing = 3.0;
        cv::Mat averaged(256, 256, CV_8U, cv::Scalar(0));
        for (int y = 1; y + 1 < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                const size_t above = 2 * (static_cast<size_t>(y - 1) * 256 + x), below = above + 2 * 2 * 256;
                const double apart =
                    128.0 * std::hypot(samples[below] - samples[above], samples[below + 1] - samples[above + 1]);
                if (apart > 2.0 * kAveragedSpacing) averaged.at<uint8_t>(y, x) = 255;
            }
        }
        const int averagedPixels = cv::countNonZero(averaged);
        cv::dilate(averaged, averaged, cv::Mat::ones(3, 3, CV_8U));
        EXPECT_EQ(averagedPixels > 0, name == "blink");
        EXPECT_LT(averagedPixels, 256 * 256 / 100);
        double largest = 0.0, moved = 0.0;
        for (size_t i = 0; i < decode.rgb.size(); ++i) {
            const size_t pixel = i / 3;
            if (averaged.at<uint8_t>(static_cast<int>(pixel / 512 / 2), static_cast<int>(pixel % 512 / 2))) continue;
            const double model = std::clamp(doubled.ptr<float>()[i], 0.0f, 1.0f);
            largest = std::max(largest, std::fabs(model - decode.rgb[i]));
            moved = std::max(moved, std::fabs(double(working.ptr<float>()[i]) - decode.rgb[i]));
        }
        EXPECT_LT(largest, 1e-4);
        EXPECT_GT(moved, 0.2) << "the control moved the picture";
    }
}

// An edit of the mouth or a pose bends and moves the skin but folds none of it: the warp's sample
// positions, a map from the crop onto the picture, keep a positive Jacobian determinant over the
// whole crop. A fold samples one point of the picture for two places, tears a lip thin where it
// runs, and leaves the photographed feature no field that carries it unfolded (at Eee 15 the
// mouth's corner rose by 61 of 1,080 pixels over a Gaussian of 37 and folded the skin below it).
// A closing lid is the one fold by design, so no control here closes an eye.
TEST_F(WarpReferenceTest, NoMouthOrPoseEditFoldsTheSkin) {
    HostFrame source = DrawnFrame(640, 360);
    const cv::Mat plate = RgbRowsOf(source);
    constexpr int kSide = 256;  // positions across the crop, each way: the models' own
    std::vector<float> xs, ys;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            xs.push_back(static_cast<float>((x + 0.5) / (kSide / 2) - 1.0));
            ys.push_back(static_cast<float>((y + 0.5) / (kSide / 2) - 1.0));
        }
    }
    const std::vector<std::pair<std::string, double>> edits = {
        {"aaa", 40.0},   {"eee", 15.0},          {"woo", 15.0},         {"smile", 1.0},
        {"smile", -0.3}, {"rotate_pitch", 15.0}, {"rotate_yaw", -15.0}, {"rotate_roll", 15.0}};
    for (const auto& [name, value] : edits) {
        SCOPED_TRACE(name + " " + std::to_string(value));
        HostFrame output(source.width, source.height, 4, 0.0f);
        ASSERT_TRUE(Serve(renderer_, WholeFrameOf(source), source, output, {{name, value}}).status.ok());
        const auto slot = LastVisibleSlotOf(renderer_, source, 0.0);
        ASSERT_TRUE(slot.has_value());
        reference::WarpKeypoints keypoints;
        const inference::VelmoraParameters controls = ReadParameters(DefaultSettings({{name, value}}));
        ASSERT_TRUE(reference::DecodeKeypoints(reference_.Runtime(), plate, slot->crop, controls, keypoints).ok());
        std::vector<float> samples;
        ASSERT_TRUE(reference_.Warp().SamplePositions(keypoints, xs, ys, samples).ok());
        const auto at = [&](int x, int y, int axis) {
            return static_cast<double>(samples[2 * (static_cast<size_t>(y) * kSide + x) + axis]);
        };
        const double step = 2.0 / kSide;
        double smallest = 1e9;
        double moved = 0.0;
        for (int y = 0; y + 1 < kSide; ++y) {
            for (int x = 0; x + 1 < kSide; ++x) {
                const double dxdu = (at(x + 1, y, 0) - at(x, y, 0)) / step;
                const double dydu = (at(x + 1, y, 1) - at(x, y, 1)) / step;
                const double dxdv = (at(x, y + 1, 0) - at(x, y, 0)) / step;
                const double dydv = (at(x, y + 1, 1) - at(x, y, 1)) / step;
                smallest = std::min(smallest, dxdu * dydv - dxdv * dydu);
                moved = std::max(moved, std::hypot(at(x, y, 0) - xs[static_cast<size_t>(y) * kSide + x],
                                                   at(x, y, 1) - ys[static_cast<size_t>(y) * kSide + x]));
            }
        }
        EXPECT_GT(moved, 2.0 * step) << "the control moved the picture";
        EXPECT_GT(smallest, 0.0);
    }
}

// The windows E is counted in hold the features where the reference draws them, found by their
// colours in the reference frame: every pupil pixel lies in its eye's window, every brow pixel in
// its brow's, every lip pixel in the mouth's; the rest of the face holds skin only and the plate
// none. Under a pose edit the features move by tens of pixels: windows drawn from the photographed
// landmarks left most of a rolled brow in its eye's window and its brow's window on the skin.
TEST_F(WarpReferenceTest, TheWindowsHoldTheDrawnFeatures) {
    struct Case {
        const char* name;
        std::map<std::string, double> controls;
    };
    const Case cases[] = {
        {"Smile 1", {{"smile", 1.0}}},
        {"Roll 15", {{"rotate_roll", 15.0}}},
        {"the three turns at once", {{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}}},
    };
    HostFrame source = DrawnFrame(1920, 1080);
    const host::TestFacePlacement placement = host::TestFaceOnFrame(0, source.width, source.height);
    using W = reference::ErrorWindow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame output(source.width, source.height, 4, 0.0f);
        ASSERT_TRUE(Serve(renderer_, WholeFrameOf(source), source, output, c.controls).status.ok());
        reference::ReferenceError error;
        ASSERT_TRUE(reference_.Measure(renderer_, source, output, c.controls, 0.0, error));
        std::map<std::string, size_t> misplaced, counted;
        for (int y = 0; y < source.height; ++y) {
            for (int x = 0; x < source.width; ++x) {
                const int label = error.labels.at<uint8_t>(y, x);
                if (label == 255) continue;
                const cv::Vec3f& colour = reference_.frame.at<cv::Vec3f>(y, x);
                const float r = colour[0], g = colour[1], b = colour[2];
                const double u = (x + 0.5 - placement.centreX) / placement.unit;
                const double v = (y + 0.5 - placement.centreY) / placement.unit;
                const auto expect = [&](const char* what, bool holds) {
                    ++counted[what];
                    if (!holds) ++misplaced[what];
                };
                // The background has the features' colours too; the turned head's features stay
                // well inside the photographed face's outline.
                const bool inFace = test_support::InFace(u, v, 0.1);
                const bool left = u < 0.0;
                if (inFace && test_support::IsPupil(r, g, b)) {
                    expect("pupil", label == static_cast<int>(left ? W::LeftEye : W::RightEye));
                } else if (inFace && test_support::IsBrow(r, g, b) && r - b > 0.4f * r) {
                    // The brow's own brown: resampled, an eye's dark outline blends with the skin
                    // into a grey that the brow's colour test passes too.
                    expect("brow", label == static_cast<int>(left ? W::LeftBrow : W::RightBrow));
                } else if (inFace && test_support::IsMouth(r, g, b)) {
                    expect("lip", label == static_cast<int>(W::Mouth));
                }
                if (label == static_cast<int>(W::Face))
                    expect("skin of the face's rest", test_support::IsLight(r, g, b));
                if (label == static_cast<int>(W::Plate)) expect("plate", !test_support::IsLight(r, g, b));
            }
        }
        for (const char* what : {"pupil", "brow", "lip", "skin of the face's rest", "plate"}) {
            EXPECT_GT(counted[what], 100u) << what;
            EXPECT_EQ(misplaced[what], 0u) << what << " of " << counted[what];
        }
        EXPECT_GT(error.windows[static_cast<size_t>(W::Chin)].pixels, 0u);
        EXPECT_GT(error.windows[static_cast<size_t>(W::Outline)].pixels, 0u);
    }
}

// Each UHD mode against the plain paste of the 512 decode (UHD Detail Reprojection Off), both held
// against the reference: no window of a mode is further from the reference than the plain paste's,
// and the face as a whole is at most as far (the Mouth Pixels Automatic modes that rebuild the face
// at the photograph's resolution, at most half as far). The generated-mouth setting takes the
// decoder's mouth by design, which is the plain paste's own. A row lists its mode's face bound and
// the windows that do not hold it yet; those are left unchecked, never held to a looser bound.
enum class Mode { Default, Always, EyeWso, MouthWso, Photographed, Legacy };
enum class FaceBound { kHalf, kAtMost };  // of Off's face mean E

std::map<std::string, double> SettingsOf(Mode mode) {
    switch (mode) {
        case Mode::Default: return {};
        case Mode::Always: return {{"uhd_detail_reprojection", 2.0}};
        case Mode::EyeWso: return {{"uhd_eye_pixels", 1.0}};
        case Mode::MouthWso: return {{"uhd_mouth_pixels", 1.0}};
        case Mode::Photographed: return {{"automatic_mouth_source", 1.0}};
        case Mode::Legacy: return {{"automatic_mouth_source", 2.0}};
    }
    return {};
}

const char* NameOf(Mode mode) {
    switch (mode) {
        case Mode::Default: return "default";
        case Mode::Always: return "Always";
        case Mode::EyeWso: return "Eye Pixels Warp Source Only";
        case Mode::MouthWso: return "Mouth Pixels Warp Source Only";
        case Mode::Photographed: return "Automatic Mouth Source Photographed";
        case Mode::Legacy: return "Automatic Mouth Source Generated (Legacy)";
    }
    return "";
}

struct ModeRow {
    Mode mode;
    FaceBound face;
    std::vector<reference::ErrorWindow> notYet;  // windows further from the reference than Off's today
};

struct ReferenceRow {
    FrameSize size;
    const char* name;
    std::map<std::string, double> controls;
    std::vector<ModeRow> modes;
};

std::ostream& operator<<(std::ostream& out, const ReferenceRow& row) {
    return out << row.size.width << "x" << row.size.height << " " << row.name;
}

constexpr FrameSize kHd{1920, 1080};
constexpr FrameSize kUhd{3840, 2160};

// The modes a size's rows hold: every mode at 1920 x 1080, the default mode and both source-only
// warps at 3840 x 2160.
constexpr std::array kHdModes{Mode::Default,  Mode::Always,       Mode::EyeWso,
                              Mode::MouthWso, Mode::Photographed, Mode::Legacy};
constexpr std::array kUhdModes{Mode::Default, Mode::EyeWso, Mode::MouthWso};

// The same face bound and unchecked windows for each of `modes`.
std::vector<ModeRow> Every(std::span<const Mode> modes, FaceBound face,
                           const std::vector<reference::ErrorWindow>& notYet) {
    std::vector<ModeRow> rows;
    for (const Mode mode : modes) rows.push_back({mode, face, notYet});
    return rows;
}

// clang-format off
const std::vector<ReferenceRow>& ReferenceRows() {
    using W = reference::ErrorWindow;
    using enum Mode;
    using enum FaceBound;
    static const std::vector<ReferenceRow> rows = {
        {kHd, "pitch_15", {{"rotate_pitch", 15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "pitch_minus_15", {{"rotate_pitch", -15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "yaw_15", {{"rotate_yaw", 15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "yaw_minus_15", {{"rotate_yaw", -15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "roll_15", {{"rotate_roll", 15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "roll_minus_15", {{"rotate_roll", -15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "pose_15", {{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "pose_minus_15", {{"rotate_pitch", -15.0}, {"rotate_yaw", -15.0}, {"rotate_roll", -15.0}},
         Every(kHdModes, kHalf, {W::Plate})},
        {kHd, "pupil_x_15", {{"pupil_x", 15.0}},
         Every(kHdModes, kHalf, {})},
        {kHd, "pupil_x_minus_15", {{"pupil_x", -15.0}},
         Every(kHdModes, kHalf, {})},
        {kHd, "pupil_y_15", {{"pupil_y", 15.0}},
         Every(kHdModes, kHalf, {})},
        {kHd, "pupil_y_minus_15", {{"pupil_y", -15.0}},
         Every(kHdModes, kHalf, {})},
        {kHd, "blink_minus_20", {{"blink", -20.0}},
         Every(kHdModes, kHalf, {})},
        {kHd, "wink_25", {{"wink", 25.0}},
         {{Default, kHalf, {}},
          {Always, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}},
          {Photographed, kHalf, {}},
          {Legacy, kAtMost, {}}}},
        {kHd, "wink_right_25", {{"wink_right", 25.0}},
         {{Default, kHalf, {}},
          {Always, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}},
          {Photographed, kHalf, {}},
          {Legacy, kAtMost, {}}}},
        {kHd, "aaa_40", {{"aaa", 40.0}},
         {{Default, kHalf, {}},
          {Always, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}},
          {Photographed, kHalf, {}},
          {Legacy, kAtMost, {}}}},
        {kHd, "eee_15", {{"eee", 15.0}},
         {{Default, kHalf, {}},
          {Always, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}},
          {Photographed, kHalf, {}},
          {Legacy, kAtMost, {}}}},
        {kHd, "woo_15", {{"woo", 15.0}},
         {{Default, kHalf, {}},
          {Always, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}},
          {Photographed, kHalf, {}},
          {Legacy, kAtMost, {}}}},
        {kHd, "smile_1", {{"smile", 1.0}},
         Every(kHdModes, kHalf, {})},
        {kHd, "smile_minus_0_3", {{"smile", -0.3}},
         Every(kHdModes, kHalf, {})},
        {kUhd, "pitch_15", {{"rotate_pitch", 15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "pitch_minus_15", {{"rotate_pitch", -15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "yaw_15", {{"rotate_yaw", 15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "yaw_minus_15", {{"rotate_yaw", -15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "roll_15", {{"rotate_roll", 15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "roll_minus_15", {{"rotate_roll", -15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "pose_15", {{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "pose_minus_15", {{"rotate_pitch", -15.0}, {"rotate_yaw", -15.0}, {"rotate_roll", -15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "pupil_x_15", {{"pupil_x", 15.0}},
         Every(kUhdModes, kHalf, {})},
        {kUhd, "pupil_x_minus_15", {{"pupil_x", -15.0}},
         Every(kUhdModes, kHalf, {})},
        {kUhd, "pupil_y_15", {{"pupil_y", 15.0}},
         Every(kUhdModes, kHalf, {})},
        {kUhd, "pupil_y_minus_15", {{"pupil_y", -15.0}},
         Every(kUhdModes, kHalf, {})},
        {kUhd, "blink_minus_20", {{"blink", -20.0}},
         Every(kUhdModes, kHalf, {})},
        {kUhd, "blink_minus_20_yaw_15", {{"blink", -20.0}, {"rotate_yaw", 15.0}},
         Every(kUhdModes, kHalf, {W::Plate})},
        {kUhd, "wink_25", {{"wink", 25.0}},
         {{Default, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}}}},
        {kUhd, "wink_right_25", {{"wink_right", 25.0}},
         {{Default, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}}}},
        {kUhd, "aaa_40", {{"aaa", 40.0}},
         {{Default, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}}}},
        {kUhd, "eee_15", {{"eee", 15.0}},
         {{Default, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}}}},
        {kUhd, "woo_15", {{"woo", 15.0}},
         Every(kUhdModes, kHalf, {})},
        {kUhd, "smile_1", {{"smile", 1.0}},
         {{Default, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}}}},
        {kUhd, "smile_minus_0_3", {{"smile", -0.3}},
         {{Default, kHalf, {}},
          {EyeWso, kHalf, {}},
          {MouthWso, kHalf, {}}}},
    };
    return rows;
}
// clang-format on

// The table in runs of a few consecutive rows of one size, each run a test case of its own: the runs
// render side by side, and no more of them at once hold a 3840 x 2160 renderer.
struct ReferenceRun {
    std::string name;
    std::vector<const ReferenceRow*> rows;
};

std::ostream& operator<<(std::ostream& out, const ReferenceRun& run) { return out << run.name; }

std::vector<ReferenceRun> ReferenceRuns() {
    constexpr size_t kRowsPerRun = 4;
    std::vector<ReferenceRun> runs;
    const std::vector<ReferenceRow>& rows = ReferenceRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool sameSize = i > 0 && rows[i].size.height == rows[i - 1].size.height;
        if (!sameSize || runs.back().rows.size() == kRowsPerRun) {
            runs.push_back({std::string(rows[i].size.height == kUhd.height ? "Uhd_" : "Hd_") + rows[i].name, {}});
        }
        runs.back().rows.push_back(&rows[i]);
    }
    for (ReferenceRun& run : runs) {
        if (run.rows.size() > 1) run.name += std::string("_to_") + run.rows.back()->name;
    }
    return runs;
}

class WarpReferenceTableTest : public WarpReferenceTest, public ::testing::WithParamInterface<ReferenceRun> {
protected:
    void ExpectRow(const ReferenceRow& row) {
        HostFrame source = DrawnFrame(row.size.width, row.size.height);
        // Windows the edit leaves alone differ from the reference by hundredths of a level in both.
        constexpr double kLevelsOfEqualWindows = 0.05;
        // The plain paste, rendered once for the row; the controls alone decide the reference.
        std::map<std::string, double> offSettings = row.controls;
        offSettings.emplace("uhd_detail_reprojection", 0.0);
        reference::ReferenceError plain;
        {
            HostFrame output(source.width, source.height, 4, 9.0f);
            const ServedRender served = Serve(renderer_, WholeFrameOf(source), source, output, offSettings);
            ASSERT_TRUE(served.status.ok()) << served.status.message;
            ASSERT_TRUE(reference_.Build(renderer_, source, offSettings, 0.0));
            ASSERT_TRUE(reference_.MeasureAgainstLast(renderer_, source, output, 0.0, plain));
        }
        EXPECT_GT(plain.face.mean, 0.5) << "the plain paste differs from the reference";
        for (const ModeRow& mode : row.modes) {
            SCOPED_TRACE(NameOf(mode.mode));
            std::map<std::string, double> settings = row.controls;
            for (const auto& [key, value] : SettingsOf(mode.mode)) settings[key] = value;
            HostFrame output(source.width, source.height, 4, 9.0f);
            const ServedRender served = Serve(renderer_, WholeFrameOf(source), source, output, settings);
            ASSERT_TRUE(served.status.ok()) << served.status.message;
            reference::ReferenceError error;
            ASSERT_TRUE(reference_.MeasureAgainstLast(renderer_, source, output, 0.0, error));
            if (mode.face == FaceBound::kHalf) {
                EXPECT_LE(error.face.mean, 0.5 * plain.face.mean) << "Off " << plain.face.mean;
            } else if (mode.face == FaceBound::kAtMost) {
                EXPECT_LE(error.face.mean, plain.face.mean);
            }
            for (int w = 0; w < reference::kErrorWindowCount; ++w) {
                const auto window = static_cast<reference::ErrorWindow>(w);
                if (std::find(mode.notYet.begin(), mode.notYet.end(), window) != mode.notYet.end()) continue;
                EXPECT_LE(error.windows[w].mean, plain.windows[w].mean + kLevelsOfEqualWindows)
                    << reference::ErrorWindowName(window);
            }
        }
    }
};

TEST_P(WarpReferenceTableTest, NoModeIsFurtherFromTheReferenceThanThePlainPaste) {
    for (const ReferenceRow* row : GetParam().rows) {
        SCOPED_TRACE(*row);
        ExpectRow(*row);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WarpReferenceTableTest, ::testing::ValuesIn(ReferenceRuns()),
                         [](const ::testing::TestParamInfo<ReferenceRun>& info) { return info.param.name; });

// Under a smile the edit lifts the lower lid towards the iris and narrows the white between them
// below what the decode resolves, so the decode draws that white greyer than the photograph shows
// it. The reference keeps it white: in the default mode the photograph's detail carried into the
// open eye may leave at most half of the plain paste's darkening of that white along the lower lid
// beside the pupil (where neither the pupil's rim nor the lid's ink is within two pixels).
double LidWhiteDarkening(const cv::Mat& reference, const cv::Mat& render, const host::TestFacePlacement& face,
                         double side) {
    namespace shape = host::test_face;
    cv::Mat white(reference.size(), CV_8UC1);
    for (int y = 0; y < reference.rows; ++y) {
        for (int x = 0; x < reference.cols; ++x) {
            const cv::Vec3f c = reference.at<cv::Vec3f>(y, x);
            white.at<uint8_t>(y, x) = c[0] > 0.97f && c[1] > 0.97f && c[2] > 0.97f ? 255 : 0;
        }
    }
    cv::erode(white, white, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    const double eyeX = face.centreX + side * shape::kEyeX * face.unit;
    const int x0 = static_cast<int>(std::floor(eyeX - 0.7 * shape::kEyeHalfWidth * face.unit));
    const int x1 = static_cast<int>(std::ceil(eyeX + 0.7 * shape::kEyeHalfWidth * face.unit));
    const int y0 = static_cast<int>(std::floor(face.centreY + shape::kEyeY * face.unit));
    const int y1 = static_cast<int>(std::ceil(face.centreY + (shape::kEyeY + 1.5 * shape::kEyeHalfHeight) * face.unit));
    double sum = 0.0;
    int count = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            if (std::fabs(x + 0.5 - eyeX) <= shape::kPupilRadius * face.unit || white.at<uint8_t>(y, x) == 0) continue;
            const cv::Vec3f r = reference.at<cv::Vec3f>(y, x);
            const cv::Vec3f o = render.at<cv::Vec3f>(y, x);
            sum += 255.0 * std::max({r[0] - o[0], r[1] - o[1], r[2] - o[2]});
            ++count;
        }
    }
    EXPECT_GT(count, 100) << "the reference's white beside the pupil";
    return count > 0 ? sum / count : 0.0;
}

TEST_F(WarpReferenceTest, UnderASmileTheWhiteAboveTheLowerLidStaysWhite) {
    const std::map<std::string, double> smile{{"smile", 1.0}};
    std::map<std::string, double> off = smile;
    off.emplace("uhd_detail_reprojection", 0.0);
    for (const FrameSize size : {kHd, kUhd}) {
        SCOPED_TRACE(size.height);
        HostFrame source = DrawnFrame(size.width, size.height);
        const host::TestFacePlacement face = host::TestFaceOnFrame(0, size.width, size.height);
        HostFrame plain(source.width, source.height, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer_, WholeFrameOf(source), source, plain, off).status.ok());
        ASSERT_TRUE(reference_.Build(renderer_, source, off, 0.0));
        HostFrame output(source.width, source.height, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer_, WholeFrameOf(source), source, output, smile).status.ok());
        reference::ReferenceError error;
        ASSERT_TRUE(reference_.MeasureAgainstLast(renderer_, source, output, 0.0, error));
        for (const double side : {-1.0, 1.0}) {
            SCOPED_TRACE(side);
            const double paste = LidWhiteDarkening(reference_.frame, RgbRowsOf(plain), face, side);
            const double render = LidWhiteDarkening(reference_.frame, RgbRowsOf(output), face, side);
            EXPECT_GT(paste, 2.0) << "the plain paste greys the narrowed white";
            EXPECT_LE(render, 0.5 * paste);
        }
    }
}

// A head turn carries each eye some fifteen grid pixels across the face where the edit's motion
// around it reads a few pixels the other way: the photograph's detail read along that motion puts
// the eye's old rim beside the turned one. The eye the turn brings forward (screen-right under
// Yaw 15, screen-left under Yaw -15) comes out clearly nearer the reference than the plain paste,
// on the clip's later frames too: on its third at 3840 x 2160 the motion followed the lips and lost
// both eyes, and the screen-right one came out blurred with a broken rim (0.85 of the paste's E).
TEST_F(WarpReferenceTest, UnderAYawTheTurnedEyeIsNearerTheReferenceThanThePlainPaste) {
    using W = reference::ErrorWindow;
    struct Case {
        double yaw;
        W eye;
        FrameSize size;
        int64_t frame;
    };
    const Case cases[] = {{15.0, W::RightEye, kHd, 0}, {-15.0, W::LeftEye, kHd, 0}, {15.0, W::RightEye, kUhd, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.yaw << " at " << c.size.width << " x " << c.size.height << ", frame " << c.frame);
        HostFrame source = DrawnFrame(c.size.width, c.size.height, c.frame);
        const std::map<std::string, double> turned{{"rotate_yaw", c.yaw}};
        std::map<std::string, double> off = turned;
        off.emplace("uhd_detail_reprojection", 0.0);
        const double plain = WindowError(source, off, c.eye, &off);
        const double render = WindowError(source, turned, c.eye);
        EXPECT_GT(plain, 5.0) << "the plain paste's turned eye differs from the reference";
        EXPECT_LE(render, 0.8 * plain) << reference::ErrorWindowName(c.eye);
    }
}

// The decode draws a lip's edge a fraction of a pixel off where the registration places the
// photographed one, and by how much moves with the lip's phase on the models' grid as the face
// drifts: a wink leaves the mouth as it is, yet on the drifting clip's fourth frame at 3840 x 2160
// the upper lip's edge was refused along half its length and kept the decode's blur (the mouth's E
// 0.49 of the plain paste's, 0.15 on the first frame). It comes out under 0.46 of it.
TEST_F(WarpReferenceTest, OnTheDriftingClipAWinksUntouchedMouthKeepsThePhotographsLips) {
    HostFrame source = DrawnFrame(kUhd.width, kUhd.height, 3);
    EXPECT_LE(ShareOfThePlainPaste(source, {{"wink", 25.0}}, reference::ErrorWindow::Mouth, 2.0), 0.46);
}

// A mouth setting makes the mouth its own way, not the jaw. Under a turn the edit's motion reads the
// jaw a few grid pixels off where the Automatic registration places it, and the setting's road,
// which pulled the photograph's detail along that motion wherever its warped or photographed
// mouth did not reach, left the jaw beside the mouth soft. The chin comes out within 8 % of the
// default mode's E (it was 12 to 13 % further under Yaw +-15 in Mouth Pixels Warp Source Only and
// under the three turns at once in Photographed). What the photographed mouth hands over is made
// as the default mode makes it too: under the three -15 turns the road read the fold handed over
// at the left lip end along the motion that misses it, a blurred blob of lip colour (the mouth
// window 0.41 of the plain paste's E; 0.36 now). The photographed mouth itself is the setting's
// own, so its window is held against the plain paste, not against the default mode's lips.
TEST_F(WarpReferenceTest, UnderATurnAMouthSettingMakesWhatItHandsOverAsTheDefaultModeDoes) {
    using W = reference::ErrorWindow;
    struct Case {
        const char* name;
        std::map<std::string, double> pose;
        const char* setting;
        W window;
        double bound;
    };
    const Case cases[] = {{"Yaw 15", {{"rotate_yaw", 15.0}}, "uhd_mouth_pixels", W::Chin, 1.08},
                          {"Yaw -15", {{"rotate_yaw", -15.0}}, "uhd_mouth_pixels", W::Chin, 1.08},
                          {"the three turns",
                           {{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}},
                           "automatic_mouth_source",
                           W::Chin,
                           1.08}};
    HostFrame source = DrawnFrame(kHd.width, kHd.height);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " under " + c.name);
        const double automatic = WindowError(source, c.pose, c.window, &c.pose);
        std::map<std::string, double> setting = c.pose;
        setting.emplace(c.setting, 1.0);
        const double made = WindowError(source, setting, c.window);
        EXPECT_GT(automatic, 1.5) << "the turned face differs from the reference";
        EXPECT_LE(made, c.bound * automatic);
    }
    const std::map<std::string, double> photographed{
        {"rotate_pitch", -15.0}, {"rotate_yaw", -15.0}, {"rotate_roll", -15.0}, {"automatic_mouth_source", 1.0}};
    EXPECT_LE(ShareOfThePlainPaste(source, photographed, W::Mouth, 1.5), 0.38)
        << "Photographed's mouth under the three -15 turns";
}

// A head pose carries the face's outline, the mouth and the eyes, and the decode draws them softer
// than the photograph shows them. Where they stand in their place the photograph's detail belongs
// there: under Pitch +-15 the outline, under Roll +-15 the mouth, and under Pitch 15 the eyes come
// out clearly nearer the reference than the plain paste. The nod shortens the eyes as a lowered lid
// would: their registration reset to its start over the whole eye, they stayed at 0.63 and 0.67
// of the paste's E.
// A gaze or a blink moves the brows, and the decode draws a moved brow's edge a fraction of a pixel
// off the registered photograph's by an amount that moves with its phase on the models' grid.
// Under Pupil Y -15 on the drifting clip's second frame at 3840 x 2160 the brows' upper edges were
// refused along their middles and kept the decode's ramp (0.45 of the plain paste's E, 0.22 on the
// first frame). Under Blink -20 at 1920 x 1080, which lowers and arches them, the detail split off
// at the zone's blur read in place left the decode's ramp inside their upper half, up to 33 levels
// lighter than the reference's ink (0.34 and 0.31 of the plain paste's E). The nod's mouth, whose
// edges the decode draws up to half a grid pixel off the registered lips, kept the decode's blur
// along them where the shift passed 0.15 grid pixels (0.29 of the plain paste's E). Under a roll the
// flow the mouth's start carries folds in discs over the brows and round the eyes, and taken as
// cells the photograph cannot give they left the decode's soft edges there in notches (Roll 15's
// right eye 0.34, Roll -15's right brow 0.35 of the plain paste's E).
TEST_F(WarpReferenceTest, MovedFeaturesAreNearerTheReferenceThanThePlainPaste) {
    using W = reference::ErrorWindow;
    const std::map<std::string, double> nod{{"rotate_pitch", 15.0}}, gaze{{"pupil_y", -15.0}}, blink{{"blink", -20.0}};
    const std::map<std::string, double> turns{{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}};
    const std::map<std::string, double> blinkTurned{{"blink", -20.0}, {"rotate_yaw", 15.0}};
    const std::map<std::string, double> halfBlink{{"blink", -10.0}};
    const PasteShare cases[] = {
        {"Pitch 15", kHd, 0, nod, W::Outline, 0.7},
        {"Pitch -15", kHd, 0, {{"rotate_pitch", -15.0}}, W::Outline, 0.7},
        {"Roll 15", kHd, 0, {{"rotate_roll", 15.0}}, W::Mouth, 0.8},
        {"Roll -15", kHd, 0, {{"rotate_roll", -15.0}}, W::Mouth, 0.8},
        {"Pitch 15", kHd, 0, nod, W::LeftEye, 0.5},
        {"Pitch 15", kHd, 0, nod, W::RightEye, 0.5},
        {"a lowered gaze on the drifting clip", kUhd, 1, gaze, W::LeftBrow, 0.42},
        {"a lowered gaze on the drifting clip", kUhd, 1, gaze, W::RightBrow, 0.42},
        {"a blink", kHd, 0, blink, W::LeftBrow, 0.22},
        {"a blink", kHd, 0, blink, W::RightBrow, 0.22},
        {"Pitch 15", kHd, 0, nod, W::Mouth, 0.27},
        {"Roll 15", kHd, 0, {{"rotate_roll", 15.0}}, W::RightEye, 0.33},
        {"Roll -15", kHd, 0, {{"rotate_roll", -15.0}}, W::RightBrow, 0.33},
        // The brow by the turned temple, where the smoothing of the flow's correction misread the
        // photographed brow onto the skin above the edit's (0.86 of the plain paste's E), and where
        // the flow started from the mouth's start alone drew it there too (0.71 to 0.82).
        {"Roll -15", kHd, 0, {{"rotate_roll", -15.0}}, W::LeftBrow, 0.6, 2.0},
        {"Roll 15", kHd, 0, {{"rotate_roll", 15.0}}, W::RightBrow, 0.6, 2.0},
        {"Roll -15", kUhd, 0, {{"rotate_roll", -15.0}}, W::LeftBrow, 0.6, 2.0},
        {"Roll 15", kUhd, 0, {{"rotate_roll", 15.0}}, W::RightBrow, 0.6, 2.0},
        // A gaze to the side, where the registration steps from the lids' motion to the iris's
        // beside the iris and the eye's blur read along the lids' found the white: a blue-grey ring
        // of the decode's soft rim stood round the photographed iris (0.25 of the plain paste's E).
        {"a gaze to the side", kHd, 0, {{"pupil_x", -15.0}}, W::LeftEye, 0.23},
        {"a gaze to the side", kUhd, 0, {{"pupil_x", -15.0}}, W::LeftEye, 0.23},
        // Eyes whose lids the edit lowers to seven tenths of their height, with the gaze or as the
        // three turns at once foreshorten the screen-left one: their aperture was spared from the
        // placement test by only four fifths, and a fifth of the decode's soft pupil rim stood as a
        // lavender ring round the photographed pupil (0.44 to 0.50 of the plain paste's E). The
        // flow then still misread the lowered eyes' squeeze, and their apertures stayed at 0.32 to
        // 0.41 until read column by column.
        {"a lowered gaze", kHd, 0, gaze, W::LeftEye, 0.36},
        {"a lowered gaze", kHd, 0, gaze, W::RightEye, 0.36},
        {"a lowered gaze", kUhd, 0, gaze, W::LeftEye, 0.36},
        {"a lowered gaze", kUhd, 0, gaze, W::RightEye, 0.36},
        {"the three turns at once 15", kHd, 0, turns, W::LeftEye, 0.43},
        {"the three turns at once 15", kUhd, 0, turns, W::LeftEye, 0.43},
        // Half-shut eyes, which the decode squeezes onto their lower lids: the flow drew the
        // photographed pupil as an oval above the lid under a V-shaped upper lid, and the detail was
        // refused along the lower lid (0.63 to 0.66 of the plain paste's E).
        {"a half blink", kHd, 0, halfBlink, W::LeftEye, 0.62},
        {"a half blink", kHd, 0, halfBlink, W::RightEye, 0.62},
        {"a half blink", kUhd, 0, halfBlink, W::LeftEye, 0.62},
        {"a half blink", kUhd, 0, halfBlink, W::RightEye, 0.62},
        // The jaw under the three turns at once, across which the registration changes by more than
        // a pixel a pixel: the jaw's blur read along each pixel's own registration left a light band
        // of skin on the plate (0.61 of the plain paste's E).
        {"the three turns at once -15",
         kHd,
         0,
         {{"rotate_pitch", -15.0}, {"rotate_yaw", -15.0}, {"rotate_roll", -15.0}},
         W::Chin,
         0.59},
        // The shut lids, whose line the grid drew as a grey band two to three times the ink's
        // width (0.62 to 0.65 of the plain paste's E before it was drawn at the native resolution).
        {"a blink", kHd, 0, blink, W::LeftEye, 0.57},
        {"a blink", kHd, 0, blink, W::RightEye, 0.57},
        {"a blink", kUhd, 0, blink, W::LeftEye, 0.57},
        {"a blink", kUhd, 0, blink, W::RightEye, 0.57},
        // Under a turn the decode draws the shut screen-right lid dark only at its two ends, and the
        // refined contour held the outer end alone: the line's middle kept the grid's grey band
        // (0.84 and 0.85 of the plain paste's E).
        {"a blink under a turn", kHd, 0, blinkTurned, W::RightEye, 0.6},
        {"a blink under a turn", kUhd, 0, blinkTurned, W::RightEye, 0.6},
    };
    ExpectSharesOfThePlainPaste(cases);
}

// Open eyes a gaze moves and brows a nod moves: the decode draws their edges a fraction of a pixel
// off the registered photograph's, and the detail split off the photograph blurred to the decode's
// scale added the edge's other half beside them, a pale ring round the moved pupil and the decode's
// ramp along the brows. With the edit as their coarse band: Pupil X 15's eyes 0.11 to 0.15 of the
// plain paste's E (0.16 to 0.18 before), Pitch 15's brows 0.15 to 0.20 (0.30 to 0.34).
TEST_F(WarpReferenceTest, MovedEyesAndBrowsKeepThePhotographAsItIs) {
    using W = reference::ErrorWindow;
    const std::map<std::string, double> gaze{{"pupil_x", 15.0}}, nod{{"rotate_pitch", 15.0}};
    const PasteShare cases[] = {
        {"Pupil X 15", kHd, 0, gaze, W::LeftEye, 0.165}, {"Pupil X 15", kHd, 0, gaze, W::RightEye, 0.165},
        {"Pupil X 15", kUhd, 0, gaze, W::LeftEye, 0.15}, {"Pupil X 15", kUhd, 0, gaze, W::RightEye, 0.15},
        {"Pitch 15", kHd, 0, nod, W::LeftBrow, 0.25},    {"Pitch 15", kHd, 0, nod, W::RightBrow, 0.25},
        {"Pitch 15", kUhd, 0, nod, W::LeftBrow, 0.25},   {"Pitch 15", kUhd, 0, nod, W::RightBrow, 0.25},
    };
    ExpectSharesOfThePlainPaste(cases);
}

// Edges the decode draws in place but softer than the photograph's blurred to its scale in the
// zone, as at a lip's end, which it draws softer along the lip than across it, or at a brow a gaze
// or a turn stretches: each differs from the zone's blur on its two sides with opposite signs, which
// no shift explains, and kept the decode's blur until the shift was fitted with a softening. Before:
// Pupil Y -15's brows 0.16 to 0.17 of the plain paste's E at 1920 x 1080 and 0.10 to 0.12 at
// 3840 x 2160, the mouth under Pitch 15 0.13 to 0.14 and under Yaw 15 0.14 and 0.10.
TEST_F(WarpReferenceTest, EdgesTheDecodeDrawsSofterInPlaceKeepThePhotograph) {
    using W = reference::ErrorWindow;
    const std::map<std::string, double> lowGaze{{"pupil_y", -15.0}}, nod{{"rotate_pitch", 15.0}},
        turn{{"rotate_yaw", 15.0}};
    const PasteShare cases[] = {
        {"Pupil Y -15", kHd, 0, lowGaze, W::LeftBrow, 0.14},
        {"Pupil Y -15", kHd, 0, lowGaze, W::RightBrow, 0.14},
        {"Pupil Y -15", kUhd, 0, lowGaze, W::LeftBrow, 0.088},
        {"Pupil Y -15", kUhd, 0, lowGaze, W::RightBrow, 0.108},
        {"Pitch 15", kHd, 0, nod, W::Mouth, 0.11},
        {"Pitch 15", kUhd, 0, nod, W::Mouth, 0.118},
        {"Yaw 15", kHd, 0, turn, W::Mouth, 0.134},
        {"Yaw 15", kUhd, 0, turn, W::Mouth, 0.09},
    };
    ExpectSharesOfThePlainPaste(cases);
}

// Lips a mouth edit bends, thins or stretches: the decode draws their edges and ends a fraction of
// a pixel off the registered photograph's. Held around the mouth to the placement test's plain
// grading, their ends and the edges of a smile's arms were refused and kept the decode's blur; let
// through, the photograph's lip blurred to the decode's scale stood beside the decode's edge, a
// dark rim on the lip and a light one on the skin (Smile 1 at 1920 x 1080 up to 8 levels off any
// mix of skin and lip), which the lips' blur also held back by refusing what it disagreed with.
// Before: 0.20 to 0.31 of the plain paste's E; with the band or the grading alone 0.16 to 0.27;
// with both but the blur's refusal kept 0.12 to 0.20.
TEST_F(WarpReferenceTest, BentLipsAreNearerTheReferenceThanThePlainPaste) {
    constexpr reference::ErrorWindow kMouth = reference::ErrorWindow::Mouth;
    const PasteShare cases[] = {
        {"Smile 1", kHd, 0, {{"smile", 1.0}}, kMouth, 0.155}, {"Smile 1", kUhd, 0, {{"smile", 1.0}}, kMouth, 0.155},
        {"Aaa 40", kHd, 0, {{"aaa", 40.0}}, kMouth, 0.11},    {"Aaa 40", kUhd, 0, {{"aaa", 40.0}}, kMouth, 0.11},
        {"Eee 15", kHd, 0, {{"eee", 15.0}}, kMouth, 0.175},   {"Eee 15", kUhd, 0, {{"eee", 15.0}}, kMouth, 0.175},
        {"Woo 15", kHd, 0, {{"woo", 15.0}}, kMouth, 0.12},    {"Woo 15", kUhd, 0, {{"woo", 15.0}}, kMouth, 0.105},
    };
    ExpectSharesOfThePlainPaste(cases);
}

// Pixels where `render` puts an edge on skin the reference draws flat: the reference's 7 x 7
// neighbourhood spans less than 6 levels in every channel, the render departs from it by more than
// 8 levels and the plain paste by less than 3 (E in 8-bit levels, the largest channel).
int EdgesCopiedOntoFlatSkin(const cv::Mat& reference, const cv::Mat& render, const cv::Mat& plain) {
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
    cv::Mat highest, lowest;
    cv::dilate(reference, highest, square, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::erode(reference, lowest, square, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    int count = 0;
    for (int y = 0; y < reference.rows; ++y) {
        for (int x = 0; x < reference.cols; ++x) {
            const cv::Vec3f r = reference.at<cv::Vec3f>(y, x);
            const cv::Vec3f hi = highest.at<cv::Vec3f>(y, x), lo = lowest.at<cv::Vec3f>(y, x);
            const cv::Vec3f o = render.at<cv::Vec3f>(y, x), p = plain.at<cv::Vec3f>(y, x);
            double span = 0.0, edit = 0.0, paste = 0.0;
            for (int c = 0; c < 3; ++c) {
                span = std::max(span, 255.0 * (hi[c] - lo[c]));
                edit = std::max(edit, 255.0 * std::fabs(o[c] - r[c]));
                paste = std::max(paste, 255.0 * std::fabs(p[c] - r[c]));
            }
            if (span < 6.0 && edit > 8.0 && paste < 3.0) ++count;
        }
    }
    return count;
}

// Beside a feature a pose moves, the Automatic registration the detail rejects still points
// somewhere, and where the paste's support fades out the face is blended toward the photograph the
// pull field carries. A pull of a few thousandths there (the blurred tail of a rejected
// registration) taken as the whole of that photograph put a faint copy of the brow's edge on the
// skin beside its end: under Pitch -15 at 1920 x 1080, 71 pixels up to 22 levels off the reference
// where the plain paste stays within 3 (27 under Roll -15, 42 under the combined 15 turn). What
// stays is a few pixels of the sharpened jaw's light lobe beside the chin and of the outline's
// registration tear beside the screen-left eye (13 under the combined turn), well short of a copy.
TEST_F(WarpReferenceTest, UnderAPoseNoFeaturesEdgeIsCopiedOntoTheSkin) {
    const std::map<std::string, double> poses[] = {
        {{"rotate_pitch", -15.0}},
        {{"rotate_roll", -15.0}},
        {{"rotate_pitch", 15.0}, {"rotate_yaw", 15.0}, {"rotate_roll", 15.0}}};
    HostFrame source = DrawnFrame(kHd.width, kHd.height);
    for (const std::map<std::string, double>& pose : poses) {
        SCOPED_TRACE(pose.begin()->first + (pose.size() > 1 ? " and the others" : ""));
        std::map<std::string, double> off = pose;
        off.emplace("uhd_detail_reprojection", 0.0);
        HostFrame plain(source.width, source.height, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer_, WholeFrameOf(source), source, plain, off).status.ok());
        ASSERT_TRUE(reference_.Build(renderer_, source, off, 0.0));
        HostFrame output(source.width, source.height, 4, 9.0f);
        ASSERT_TRUE(Serve(renderer_, WholeFrameOf(source), source, output, pose).status.ok());
        EXPECT_LE(EdgesCopiedOntoFlatSkin(reference_.frame, RgbRowsOf(output), RgbRowsOf(plain)), 16);
    }
}

}  // namespace
}  // namespace velmora::native
