// Detail Consistency on the drawn test face, through the renderer and the render exchange on the
// geometric model set: on a steady drifting clip it keeps the edit and the plate that the default
// settings make (at 640 x 360, where the standard paste applies, and at 1920 x 1080 through UHD
// detail), and on a clip whose decodes flicker where the footage does not it steadies the edited
// region, Strong more than Standard.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "DrawnFaceClipTestSupport.h"
#include "DrawnFaceMeasures.h"
#include "RenderAttemptTestSupport.h"

namespace velmora::native {
namespace {

using namespace testing;
using namespace test_support;

struct FrameSize {
    int width;
    int height;
};

// The drifting drawn-face clip: frame i shows the face where the host's generated clip puts it.
struct Clip {
    FrameSize size;
    std::vector<HostFrame> frames;

    Clip(FrameSize s, int count) : size(s) {
        for (int i = 0; i < count; ++i) {
            HostFrame& frame = frames.emplace_back(s.width, s.height, 4, 0.0f);
            host::DrawTestFace(frame.pixels.data(), s.width, s.height, Placement(i), i);
        }
    }
    host::TestFacePlacement Placement(int i) const { return host::TestFaceOnFrame(i, size.width, size.height); }
    FacePicture Picture(const HostFrame& frame, int i) const {
        return {frame.pixels.data(), size.width, size.height, Placement(i)};
    }
};

const std::map<std::string, double> kDefaults = {{"smile", 1.0}};

// Temporal Stabilize turns on the temporal features at their own defaults, the keyframe stabilizer
// at its full default strength among them: at 1920 x 1080, where the face is large enough for it, it
// blends the edit of keyframes carried through the footage's motion, as the user's setting does.
std::map<std::string, double> WithDetailConsistency(int mode) {
    std::map<std::string, double> settings = kDefaults;
    settings["temporal_stabilize"] = 1.0;
    settings["detail_consistency"] = static_cast<double>(mode);
    return settings;
}

// A certified renderer of the geometric models, as a clip's first render meets it.
class DrawnFaceDetailConsistencyTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        InstallGeometricModels(installed_);
    }
    static std::unique_ptr<TestRenderer> NewRenderer() {
        auto renderer = std::make_unique<TestRenderer>();
        renderer->InitializeProcessingCaches(512 * render_policy_detail::kMiB);
        renderer->Certify();
        return renderer;
    }
    // Renders frame `index` of the clip with `settings`, the host serving every other frame of the
    // clip as the neighbours ask for them.
    static HostFrame Render(TestRenderer& renderer, Clip& clip, int index,
                            const std::map<std::string, double>& settings) {
        ProductionRenderArguments arguments = FinalRender();
        arguments.time = index;
        arguments.renderWindow = RenderRect{0, 0, clip.size.width, clip.size.height};
        arguments.sourceLastFrame = static_cast<double>(clip.frames.size() - 1);
        const FrameAtTime frameAt = [&clip](double time) -> HostFrame* {
            const long i = std::lround(time);
            return i >= 0 && i < static_cast<long>(clip.frames.size()) ? &clip.frames[static_cast<size_t>(i)] : nullptr;
        };
        HostFrame output(clip.size.width, clip.size.height, 4, 9.0f);
        const ServedRender served =
            Serve(renderer, arguments, clip.frames[static_cast<size_t>(index)], output, settings, {}, frameAt);
        EXPECT_TRUE(served.status.ok()) << served.status.message;
        return output;
    }
};

// The largest channel difference of two pictures at a pixel, in 8-bit levels.
double Levels(const FacePicture& a, const FacePicture& b, int x, int y) {
    const float* p = a.At(x, y);
    const float* q = b.At(x, y);
    return 255.0 * std::max({std::fabs(p[0] - q[0]), std::fabs(p[1] - q[1]), std::fabs(p[2] - q[2])});
}

// Beyond the face's ellipse, grown by 1 % of the frame's width, the render changes no pixel more
// than the default render changes it (by more than 3 levels, and by more than a level beyond the
// default render's change), but for a one-pixel ring around what the default render changes.
void ExpectThePlateOfTheDefaults(const FacePicture& source, const FacePicture& defaults, const FacePicture& detail) {
    const host::TestFacePlacement& f = source.placement;
    const double margin = 0.01 * source.width;
    const double a = face::kFaceHalfWidth * f.unit + margin, b = face::kFaceHalfHeight * f.unit + margin;
    cv::Mat changed(source.height, source.width, CV_8UC1, cv::Scalar(0));
    cv::Mat more(source.height, source.width, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            const double dx = (x + 0.5 - f.centreX) / a, dy = (y + 0.5 - f.centreY) / b;
            if (dx * dx + dy * dy <= 1.0) continue;
            const double byDefaults = Levels(source, defaults, x, y);
            const double byDetail = Levels(source, detail, x, y);
            if (byDefaults > 3.0) changed.at<uint8_t>(y, x) = 255;
            if (byDetail > 3.0 && byDetail > byDefaults + 1.0) more.at<uint8_t>(y, x) = 255;
        }
    }
    cv::Mat ring;
    cv::dilate(changed, ring, cv::Mat::ones(3, 3, CV_8UC1));
    cv::Mat beyond;
    cv::bitwise_and(more, ~ring, beyond);
    EXPECT_EQ(cv::countNonZero(beyond), 0)
        << cv::countNonZero(more) << " pixels beyond the face change more than "
        << "with the default settings, " << cv::countNonZero(changed) << " change with them";
}

struct Feature {
    const char* name;
    Blob (*find)(const FacePicture&, double);
    double side;
};

// Each feature of the default render is where the Detail Consistency render puts it (its centroid
// within a quarter of a frame pixel), and each eye white keeps its area within 5 %. The mouth's
// corners within a third: the lips take the photograph's crisp edges where the edit matches it at
// their scale, and which edge pixels do follows each render's own edit and registration, which
// Detail Consistency steadies against the neighbours. The counted lip pixels' centroid then moves
// with the edges' crispness (0.28 px at frame 2) while the lips stay put (their redness-weighted
// centroid moves 0.03 px, and both renders' lips lie within 0.15 px of the reference's).
void ExpectTheDefaultsEdit(const FacePicture& source, const FacePicture& defaults, const FacePicture& detail) {
    const double unit = source.placement.unit;
    const Feature features[] = {{"screen-left eye white", EyeWhite, -1.0},
                                {"screen-right eye white", EyeWhite, 1.0},
                                {"screen-left pupil", Pupil, -1.0},
                                {"screen-right pupil", Pupil, 1.0},
                                {"screen-left brow", Brow, -1.0},
                                {"screen-right brow", Brow, 1.0},
                                {"screen-left mouth corner", MouthCorner, -1.0},
                                {"screen-right mouth corner", MouthCorner, 1.0}};
    for (const Feature& feature : features) {
        const Blob expected = feature.find(defaults, feature.side);
        const Blob rendered = feature.find(detail, feature.side);
        ASSERT_GT(expected.area, 0.0) << feature.name;
        ASSERT_GT(rendered.area, 0.0) << feature.name;
        const double within = feature.find == MouthCorner ? 1.0 / 3.0 : 0.25;
        EXPECT_LE(std::fabs(rendered.u - expected.u) * unit, within) << feature.name << " moved across";
        EXPECT_LE(std::fabs(rendered.v - expected.v) * unit, within) << feature.name << " moved up or down";
        if (feature.find == EyeWhite) {
            EXPECT_NEAR(rendered.area / expected.area, 1.0, 0.05) << feature.name << " area";
        }
    }
}

TEST_F(DrawnFaceDetailConsistencyTest, OnASteadyClipStandardAndStrongKeepTheDefaultsEditAndThePlate) {
    // At 1920 x 1080 the eyes also go through the feature geometry steadied against the neighbours,
    // whose landmarks, refined on each decode, step by the refiner's own resolution from frame to
    // frame while the decodes stay put: frame 2 has a neighbour whose eye landmarks stand out,
    // frame 3 eye landmarks of its own that do, and frame 5 of eight nearer neighbours whose eye
    // landmarks agree with its own and farther ones whose landmarks stand out together.
    struct Shown {
        FrameSize size;
        int frames;
        int frame;
    };
    const Shown shownFrames[] = {{{640, 360}, 5, 2}, {{1920, 1080}, 5, 2}, {{1920, 1080}, 5, 3}, {{1920, 1080}, 8, 5}};
    for (const FrameSize size : {FrameSize{640, 360}, FrameSize{1920, 1080}}) {
        for (const Shown& shown : shownFrames) {
            if (shown.size.width != size.width) continue;
            Clip clip(size, shown.frames);
            const int index = shown.frame;
            const std::string at =
                std::to_string(size.width) + "x" + std::to_string(size.height) + " frame " + std::to_string(index);
            const FacePicture source = clip.Picture(clip.frames[static_cast<size_t>(index)], index);
            const HostFrame defaults = Render(*NewRenderer(), clip, index, kDefaults);
            for (const int mode : {1, 2}) {
                SCOPED_TRACE(at + (mode == 1 ? ", Standard" : ", Strong"));
                const HostFrame detail = Render(*NewRenderer(), clip, index, WithDetailConsistency(mode));
                ExpectThePlateOfTheDefaults(source, clip.Picture(defaults, index), clip.Picture(detail, index));
                ExpectTheDefaultsEdit(source, clip.Picture(defaults, index), clip.Picture(detail, index));
            }
        }
    }
}

TEST_F(DrawnFaceDetailConsistencyTest, ASequentialRenderThroughUhdDetailMeasuresEachEditFlowOnce) {
    // Each frame's edit flow (between its own edited and neutral decodes) is measured when the
    // frame is first met, as the render frame or as a later neighbour, and read from then on; a
    // frame whose feature geometry moved its decode measures the moved decode's flow once more.
    constexpr int kFrames = 4;
    // The keyframe stabilizer stays off: the count is of the frames' own edit flows, and what the
    // stabilizer blends in brings flows of its own.
    std::map<std::string, double> standard = WithDetailConsistency(1);
    standard["keyframe_stabilizer"] = 0.0;
    // With Eye Motion Smoothing the geometry goes through the source feature trajectory.
    std::map<std::string, double> smoothed = standard;
    smoothed["eye_motion_smoothing"] = 50.0;
    const std::pair<const char*, std::map<std::string, double>> cases[] = {{"Standard", standard},
                                                                           {"with smoothing", smoothed}};
    for (const auto& [name, settings] : cases) {
        SCOPED_TRACE(name);
        Clip clip(FrameSize{1920, 1080}, kFrames);
        auto renderer = NewRenderer();
        long measured = 0;
        long moved = 0;
        for (int t = 0; t < kFrames; ++t) {
            const LogLines log;
            static_cast<void>(Render(*renderer, clip, t, settings));
            const std::vector<std::string> detail = log.StartingWith("render detail_consistency mode=1 ");
            const std::vector<std::string> geometry = log.StartingWith("render feature_trajectory ");
            ASSERT_EQ(detail.size(), 1u) << t;
            ASSERT_EQ(geometry.size(), 1u) << t;
            measured += LogFieldNumber(detail[0], "edit_flows_measured");
            moved += LogFieldNumber(geometry[0], "changed_regions") > 0 ? 1 : 0;
        }
        EXPECT_EQ(measured, kFrames + moved);
    }
}

// Up to this many light specks scattered over the background around the face, a number and places
// of their own on each frame: the face itself is the same drawing on every frame, yet the geometric
// models, which find the face by its light pixels, size its keypoints a little differently each
// time, so the decoded edit flickers.
constexpr int kSpecks = 12000;

void ScatterSpecks(HostFrame& frame, const host::TestFacePlacement& placement, int seed) {
    cv::RNG random(static_cast<uint64_t>(0x5eed0000 + seed));
    const int count = random.uniform(0, kSpecks);
    for (int n = 0; n < count; ++n) {
        const double angle = random.uniform(0.0, 2.0 * CV_PI);
        const double reach = random.uniform(1.05, 1.8);
        const int x =
            static_cast<int>(placement.centreX + reach * face::kFaceHalfWidth * placement.unit * std::cos(angle));
        const int y =
            static_cast<int>(placement.centreY + reach * face::kFaceHalfHeight * placement.unit * std::sin(angle));
        if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
        float* pixel = frame.At(x, y);
        pixel[0] = pixel[1] = pixel[2] = 1.0f;
    }
}

// The mean change of the mouth's region from frame `from` to the next, in 8-bit levels: the next
// frame's pixels against the earlier frame read where the face's drift brought them from.
double MouthChange(const Clip& clip, const HostFrame& earlier, const HostFrame& later, int from) {
    const host::TestFacePlacement a = clip.Placement(from);
    const host::TestFacePlacement b = clip.Placement(from + 1);
    const auto topDown = [](const HostFrame& frame) {
        cv::Mat image(frame.height, frame.width, CV_32FC3);
        for (int y = 0; y < frame.height; ++y) {
            const float* row = frame.pixels.data() + static_cast<size_t>(frame.height - 1 - y) * frame.width * 4;
            for (int x = 0; x < frame.width; ++x)
                image.at<cv::Vec3f>(y, x) = {row[x * 4], row[x * 4 + 1], row[x * 4 + 2]};
        }
        return image;
    };
    const cv::Mat e = topDown(earlier);
    const cv::Mat l = topDown(later);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1.0, 0.0, b.centreX - a.centreX, 0.0, 1.0, b.centreY - a.centreY);
    cv::Mat carried;
    cv::warpAffine(e, carried, shift, e.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const int x0 = static_cast<int>(b.centreX - 0.4 * b.unit), x1 = static_cast<int>(b.centreX + 0.4 * b.unit);
    const int y0 = static_cast<int>(b.centreY + 0.3 * b.unit), y1 = static_cast<int>(b.centreY + 0.62 * b.unit);
    const cv::Rect box(x0, y0, x1 - x0, y1 - y0);
    cv::Mat difference;
    cv::absdiff(l(box), carried(box), difference);
    const cv::Scalar mean = cv::mean(difference);
    return 255.0 * (mean[0] + mean[1] + mean[2]) / 3.0;
}

TEST_F(DrawnFaceDetailConsistencyTest, OnAFlickeringClipStandardSteadiesTheEditAndStrongMore) {
    constexpr int kFrames = 6;
    Clip clip(FrameSize{640, 360}, kFrames);
    for (int i = 0; i < kFrames; ++i) ScatterSpecks(clip.frames[static_cast<size_t>(i)], clip.Placement(i), i);
    std::vector<double> change;  // the defaults', Standard's and Strong's
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        auto renderer = NewRenderer();  // the clip rendered in order, as a sequence render does
        std::vector<HostFrame> rendered;
        for (int i = 1; i <= 4; ++i) {
            rendered.push_back(Render(*renderer, clip, i, mode == 0 ? kDefaults : WithDetailConsistency(mode)));
        }
        double sum = 0.0;
        for (size_t i = 0; i + 1 < rendered.size(); ++i) {
            sum += MouthChange(clip, rendered[i], rendered[i + 1], static_cast<int>(i) + 1);
        }
        change.push_back(sum / static_cast<double>(rendered.size() - 1));
    }
    double footage = 0.0;
    for (int i = 1; i <= 3; ++i) {
        footage += MouthChange(clip, clip.frames[static_cast<size_t>(i)], clip.frames[static_cast<size_t>(i) + 1], i);
    }
    footage /= 3.0;
    // The clip flickers: the default render's mouth changes well beyond what the drift's resampling
    // changes in the footage.
    EXPECT_GT(change[0], footage + 0.5) << "footage " << footage;
    EXPECT_LT(change[1], change[0]) << "Standard";
    EXPECT_LT(change[2], change[1]) << "Strong";
}

}  // namespace
}  // namespace velmora::native
