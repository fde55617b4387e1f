#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/internal/SourceOnlyWarp.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using uhd_reprojection::ReprojectSourceAnchoredDetail;
using uhd_reprojection::StartedReprojectionDiagnostics;

constexpr size_t kGridPixels = 512 * 512;

// The limit-only form: a coverage source in place of the photograph yields the generated-detail
// limit and nothing else.
TEST(UhdSourceAnchoredPass, CoverageSourceYieldsOnlyTheLimit) {
    const std::vector<Point2d> face = source_only_test::Face();
    std::vector<Point2d> opened = source_only_test::Face(120.0, 30.0, 40.0);
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, opened);
    const cv::Mat neutral = source_only_test::FacePicture(face);
    struct Case {
        const char* name;
        bool edited;
        bool limitFilled;
    };
    const Case cases[] = {{"no visible edit", false, false}, {"opened mouth", true, true}};
    for (const Case& c : cases) {
        const cv::Mat edited = c.edited ? source_only_test::FacePicture(opened) : neutral.clone();
        std::vector<float> current(edited.ptr<float>(), edited.ptr<float>() + kGridPixels * 3);
        std::vector<float> visibility(64 * 64, 1.0f);
        UhdGeneratedCoverageSource coverage;
        coverage.dimension = 700;
        coverage.coverage.assign(700 * 700, 1.0f);
        ASSERT_TRUE(coverage.valid());
        UhdDetailReprojectionInput input;
        input.edited_visibility = &visibility;
        input.feature_geometry = &geometry;
        input.current_edited_decode = &current;
        input.pixel_policy = {2, 0, false};
        UhdDetailExecutionOptions options;
        options.serial = true;
        std::vector<float> out{1.0f};
        std::vector<float> limit;
        UhdDetailReprojectionDiagnostics d = StartedReprojectionDiagnostics();
        const Status status = ReprojectSourceAnchoredDetail(input, neutral, edited, out, d, options, nullptr, nullptr,
                                                            nullptr, &limit, &coverage, nullptr);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_EQ(out.size(), 1u) << c.name << ": the limit-only form never writes the native result";
        EXPECT_TRUE(d.source_preserving);
        if (!c.limitFilled) {
            EXPECT_TRUE(limit.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(limit.size(), kGridPixels) << c.name;
        const auto [lo, hi] = std::minmax_element(limit.begin(), limit.end());
        EXPECT_GE(*lo, 0.0f);
        EXPECT_LE(*hi, 1.0f);
        EXPECT_GT(*hi, 0.0f) << c.name << ": the opened mouth may take generated detail";
    }
}

// The pull field the pass writes for one pixel policy over a drawn face whose eye 0 the edit raises
// by 3 pixels and whose mouth it lowers by 4. The photograph is the neutral drawing at 700 pixels
// with a fine texture on top, so that the registration and the agreement have detail to work on.
struct MouthSettingScene {
    std::vector<Point2d> face = source_only_test::Face();
    std::vector<Point2d> moved = face;
    cv::Mat neutral;
    cv::Mat edited;
    UhdDetailSource source;
    std::array<float, 3> reliability{-1.0f, -1.0f, -1.0f};  // the geometry's source reliability

    MouthSettingScene() {
        source_only_test::TranslateFeature(moved, 0, 0.0, -3.0);
        source_only_test::TranslateFeature(moved, 2, 0.0, 4.0);
        neutral = source_only_test::FacePicture(face);
        edited = source_only_test::FacePicture(moved);
        const int n = 700;
        cv::Mat photograph;
        cv::resize(neutral, photograph, cv::Size(n, n), 0.0, 0.0, cv::INTER_LINEAR);
        for (int y = 0; y < n; ++y) {
            cv::Vec3f* row = photograph.ptr<cv::Vec3f>(y);
            for (int x = 0; x < n; ++x) row[x] += cv::Vec3f::all(0.04f * std::sin(1.7f * x) * std::cos(1.1f * y));
        }
        source.dimension = n;
        source.photograph.assign(photograph.ptr<float>(), photograph.ptr<float>() + static_cast<size_t>(n) * n * 3);
        source.face_support.assign(static_cast<size_t>(n) * n, 1.0f);
    }

    // The pull field, its channel count and, when asked, the detail weight.
    std::vector<float> Field(const UhdFeaturePixelPolicy& policy, int& channels, std::vector<float>* weight = nullptr,
                             UhdDetailReprojectionDiagnostics* diagnostics = nullptr) const {
        UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, moved);
        geometry.sourceReliability = reliability;
        std::vector<float> current(edited.ptr<float>(), edited.ptr<float>() + kGridPixels * 3);
        std::vector<float> visibility(64 * 64, 1.0f);
        UhdDetailReprojectionInput input;
        input.source = &source;
        input.edited_visibility = &visibility;
        input.feature_geometry = &geometry;
        input.current_edited_decode = &current;
        input.reprojection_blend = 1.0;
        input.source_preservation = 1.0;
        input.pixel_policy = policy;
        UhdDetailExecutionOptions options;
        options.serial = true;
        std::vector<float> out, field;
        UhdDetailReprojectionDiagnostics d = StartedReprojectionDiagnostics();
        const Status status = ReprojectSourceAnchoredDetail(input, neutral, edited, out, d, options, weight, &field,
                                                            nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(status.ok()) << status.message;
        if (diagnostics != nullptr) *diagnostics = d;
        channels = field.size() == kGridPixels * 10 ? 10 : 6;
        return field;
    }
};

// The largest difference of the photographic pull between two pull fields over `pixels`: of its
// weight and colour, and of its displacement beyond a thousandth of a pixel (a photographed mouth
// carries its field's displacement past the weighted face, and over an eye the edit leaves that
// field is the still flow, a few millionths of a pixel: the same read of the photograph).
double PullDifference(const std::vector<float>& a, int ca, const std::vector<float>& b, int cb,
                      const std::vector<cv::Point>& pixels) {
    double largest = 0.0;
    for (const cv::Point& p : pixels) {
        const size_t i = static_cast<size_t>(p.y) * 512 + static_cast<size_t>(p.x);
        for (size_t c = 0; c < 6; ++c) {
            double d =
                std::abs(static_cast<double>(a[i * static_cast<size_t>(ca) + c]) - b[i * static_cast<size_t>(cb) + c]);
            if (c < 2) d = std::max(0.0, d - 1e-3);
            largest = std::max(largest, d);
        }
    }
    return largest;
}

// A mouth setting chooses how the mouth is made; the eyes (and the brows above them) are made as
// the default mode makes them, whatever the mouth setting. The mouth itself keeps the setting's road.
TEST(UhdSourceAnchoredPass, TheMouthSettingsLeaveTheEyesAsTheDefaultModeMakesThem) {
    const MouthSettingScene scene;
    int autoChannels = 0;
    const std::vector<float> automatic = scene.Field({0, 0, true}, autoChannels);
    ASSERT_EQ(automatic.size(), kGridPixels * static_cast<size_t>(autoChannels));
    // The eyes' own pixels (their photographed outlines) and the lips'; what lies around them may
    // belong to a source-only mouth's cheeks.
    const std::vector<cv::Point> eyes[] = {
        source_only_test::PixelsInside(source_only_test::Outline(scene.face, 0, 24), 0.0),
        source_only_test::PixelsInside(source_only_test::Outline(scene.face, 24, 24), 0.0)};
    const std::vector<cv::Point> mouth =
        source_only_test::PixelsInside(source_only_test::Outline(scene.face, 48, 36), 0.0);
    struct Case {
        const char* name;
        UhdFeaturePixelPolicy policy;
    };
    const Case cases[] = {{"Mouth Pixels Warp Source Only", {1, 0, true}},
                          {"Automatic Mouth Source Photographed", {0, 0, false}},
                          {"Automatic Mouth Source Generated (Legacy)", {2, 0, false}}};
    for (const Case& c : cases) {
        int channels = 0;
        const std::vector<float> field = scene.Field(c.policy, channels);
        ASSERT_EQ(field.size(), kGridPixels * static_cast<size_t>(channels)) << c.name;
        for (int k = 0; k < 2; ++k) {
            ASSERT_FALSE(eyes[k].empty());
            EXPECT_LE(PullDifference(field, channels, automatic, autoChannels, eyes[k]), 1e-6)
                << c.name << ": eye " << k;
        }
        EXPECT_GT(PullDifference(field, channels, automatic, autoChannels, mouth), 0.01)
            << c.name << ": the mouth is made the setting's way";
    }
}

// A mouth setting whose mouth no field carries makes nothing of it: the whole face, the mouth and
// the jaw beside it included, is then made as the default mode makes it. Photographed with a
// photographed mouth it may not trust, Mouth Pixels Warp Source Only with a mouth the edit moves 80
// pixels aside, beyond the reach of its fit (0.65 of the mouth's width of 120), whose start would
// read across the face's outline there (the detail takes those cells as the default mode does).
TEST(UhdSourceAnchoredPass, AMouthTheSettingCannotCarryIsMadeAsTheDefaultModeMakes) {
    MouthSettingScene untrusted;
    untrusted.reliability = {-1.0f, -1.0f, 0.0f};
    MouthSettingScene stray;
    source_only_test::TranslateFeature(stray.moved, 2, 80.0, 0.0);
    stray.edited = source_only_test::FacePicture(stray.moved);
    struct Case {
        const char* name;
        const MouthSettingScene& scene;
        UhdFeaturePixelPolicy policy;
        int fallback;
    };
    const Case cases[] = {{"Automatic Mouth Source Photographed", untrusted, {0, 0, false}, 1},
                          {"Mouth Pixels Warp Source Only", stray, {1, 0, true}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int autoChannels = 0;
        const std::vector<float> automatic = c.scene.Field({0, 0, true}, autoChannels);
        int channels = 0;
        UhdDetailReprojectionDiagnostics d;
        const std::vector<float> field = c.scene.Field(c.policy, channels, nullptr, &d);
        ASSERT_EQ(field.size(), kGridPixels * static_cast<size_t>(channels));
        EXPECT_EQ(d.automatic_mouth_fallback, c.fallback);
        std::vector<cv::Point> grid;
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) grid.emplace_back(x, y);
        }
        EXPECT_LE(PullDifference(field, channels, automatic, autoChannels, grid), 1e-6);
    }
}

// Eye k's contour and pupil turned by `degrees` and scaled by `scale` about the contour's centre,
// then moved by (dx, dy).
void TurnEye(std::vector<Point2d>& points, int k, double degrees, double scale, double dx, double dy) {
    Point2d centre{0.0, 0.0};
    for (int i = 24 * k; i < 24 * k + 24; ++i) {
        centre.x += points[static_cast<size_t>(i)].x / 24.0;
        centre.y += points[static_cast<size_t>(i)].y / 24.0;
    }
    const double c = std::cos(degrees * std::numbers::pi / 180.0), s = std::sin(degrees * std::numbers::pi / 180.0);
    std::vector<int> indices;
    for (int i = 24 * k; i < 24 * k + 24; ++i) indices.push_back(i);
    indices.push_back(197 + k);
    for (const int i : indices) {
        Point2d& p = points[static_cast<size_t>(i)];
        const double x = p.x - centre.x, y = p.y - centre.y;
        p = {centre.x + dx + scale * (c * x - s * y), centre.y + dy + scale * (s * x + c * y)};
    }
}

// An eye the source-only field does not carry goes back to the face as the default mode makes it,
// over the whole reach of its source-only share: where any share is left, the pull reads the
// photograph along that field. Three ways to lose an eye: the edit raises it 40 pixels, past the
// fit's reach of 0.65 of its width of 40, and its field is out of bounds; the edit turns it by
// 30 degrees and makes it a quarter larger, which the field around it takes but then misses the
// eye's landmarks by more than the 2 pixels an eye may miss by ("uncarried"); or the edit narrows
// it to 0.3 of its width, too far for the photographed eye to be used ("unreliable"), whose
// source-only share stands all the same.
TEST(UhdSourceAnchoredPass, AnEyeTheFieldDoesNotCarryIsMadeAsTheDefaultModeMakes) {
    struct Case {
        const char* name;
        double degrees, scale, raise;
        UhdSourceOnlyEyeOutcome outcome;
    };
    const Case cases[] = {{"beyond the fit's reach", 0.0, 1.0, 40.0, UhdSourceOnlyEyeOutcome::OutOfBounds},
                          {"its field missing it", 30.0, 1.25, 0.0, UhdSourceOnlyEyeOutcome::Uncarried},
                          {"too unreliable to read", 0.0, 0.3, 0.0, UhdSourceOnlyEyeOutcome::NotWeighted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MouthSettingScene scene;
        scene.moved = scene.face;
        TurnEye(scene.moved, 0, c.degrees, c.scale, 0.0, -c.raise);
        scene.edited = source_only_test::FacePicture(scene.moved);
        int autoChannels = 0;
        const std::vector<float> automatic = scene.Field({0, 0, true}, autoChannels);
        int channels = 0;
        UhdDetailReprojectionDiagnostics d;
        const std::vector<float> field = scene.Field({0, 1, true}, channels, nullptr, &d);
        ASSERT_EQ(field.size(), kGridPixels * 10);
        EXPECT_EQ(d.source_only_eye_outcome[0], static_cast<int32_t>(c.outcome));
        // The eye's photographed and edited places, and 8 pixels round them.
        std::vector<cv::Point> reach;
        for (const std::vector<Point2d>* points : {&scene.face, &scene.moved}) {
            for (const cv::Point& p : source_only_test::PixelsInside(source_only_test::Outline(*points, 0, 24), -8.0)) {
                reach.push_back(p);
            }
        }
        EXPECT_LE(PullDifference(field, channels, automatic, autoChannels, reach), 1e-6);
    }
}

// A carried eye whose field misses it loses its whole source-only share: its support and its
// feature weight go wherever its support reaches, its field becomes the warp start, its trust goes
// and it is reported uncarried. An eye the field carries keeps all of it. Here the edit raises eye
// 0 by 10 pixels and the field stays still, so the field misses each of its landmarks by 10.
TEST(UhdSourceAnchoredPass, AnUncarriedEyeLosesItsWholeSourceOnlyShare) {
    const std::vector<Point2d> face = source_only_test::Face();
    std::vector<Point2d> moved = face;
    source_only_test::TranslateFeature(moved, 0, 0.0, -10.0);
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, moved);
    const cv::Mat warpStart(512, 512, CV_32FC2, cv::Scalar(0.5f, 10.0f));
    cv::Mat support(512, 512, CV_32FC1, cv::Scalar(1.0f));
    cv::Mat featureWeight(512, 512, CV_32FC1, cv::Scalar(1.0f));
    cv::Mat fieldA(512, 512, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    cv::Mat fieldB(512, 512, CV_32FC1, cv::Scalar(1.0f));
    cv::Mat aligned;
    std::array<int32_t, 2> outcome{static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Carried),
                                   static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Carried)};
    uhd_reprojection::HandBackUncarriedEyes(geometry, warpStart, 0.0f, 0.0f, support, aligned, fieldA, fieldB,
                                            featureWeight, outcome);
    EXPECT_EQ(outcome[0], static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Uncarried));
    EXPECT_EQ(outcome[1], static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Carried));
    // Inside both of eye 0's places the share is gone; inside eye 1 and at the mouth it stays.
    for (const std::vector<Point2d>* points : {&face, static_cast<const std::vector<Point2d>*>(&moved)}) {
        const std::vector<cv::Point> inside =
            source_only_test::PixelsInside(source_only_test::Outline(*points, 0, 24), 2.0);
        ASSERT_FALSE(inside.empty());
        for (const cv::Point& p : inside) {
            ASSERT_EQ(support.at<float>(p), 0.0f) << p;
            ASSERT_EQ(featureWeight.at<float>(p), 0.0f) << p;
        }
    }
    for (const cv::Point& p : source_only_test::PixelsInside(source_only_test::Outline(moved, 0, 24), 2.0)) {
        ASSERT_LT(fieldB.at<float>(p), 1e-6f) << p;
        ASSERT_LT(cv::norm(fieldA.at<cv::Vec2f>(p) - cv::Vec2f(0.5f, 10.0f)), 1e-5) << p;
    }
    for (const int first : {24, 48}) {
        const std::vector<cv::Point> kept =
            source_only_test::PixelsInside(source_only_test::Outline(face, first, 24), 2.0);
        ASSERT_FALSE(kept.empty());
        for (const cv::Point& p : kept) {
            ASSERT_EQ(support.at<float>(p), 1.0f) << p;
            ASSERT_EQ(featureWeight.at<float>(p), 1.0f) << p;
            ASSERT_EQ(fieldB.at<float>(p), 1.0f) << p;
        }
    }
}

// Face()'s jaw line runs along its contour box's top, right and bottom sides (the bottom on row
// 420). Where the warped mouth's field reads a jaw pixel a frame pixel or more from the Automatic
// registration, the pixel goes whole to the Automatic detail (its exclusion 1) and its field reads
// where the registration does (whatever share of the mouth's support is left reads along the
// field); within half a frame pixel, or inside the mouth's neighbourhood, or where the Automatic
// detail takes nothing, it stays. A crop of 512 frame pixels or fewer measures in grid pixels. Away
// from the jaw nothing changes, and an exclusion already there is kept.
TEST(UhdSourceAnchoredPass, AJawTheMouthFieldReadsOffItsPlaceGoesToTheAutomaticDetail) {
    const std::vector<Point2d> face = source_only_test::Face();
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, face);
    struct Case {
        const char* name;
        float off;     // grid pixels between the field's read and the registered one
        float scale;   // frame pixels per grid pixel
        float road;    // the mouth's neighbourhood, everywhere
        float taken;   // the Automatic detail's weight, everywhere
        float handed;  // the exclusion expected on the jaw line
    };
    const Case cases[] = {{"read 3 px off", 3.0f, 1.0f, 0.0f, 1.0f, 1.0f},
                          {"read a pixel off", 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
                          {"read half a pixel off", 0.5f, 1.0f, 0.0f, 1.0f, 0.0f},
                          {"half a grid pixel, two frame pixels, off", 0.5f, 4.0f, 0.0f, 1.0f, 1.0f},
                          {"an eighth of a grid pixel, half a frame pixel, off", 0.125f, 4.0f, 0.0f, 1.0f, 0.0f},
                          {"a small crop, half a grid pixel off", 0.5f, 0.5f, 0.0f, 1.0f, 0.0f},
                          {"inside the mouth's neighbourhood", 3.0f, 1.0f, 1.0f, 1.0f, 0.0f},
                          {"no Automatic detail there", 3.0f, 1.0f, 0.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat field(512, 512, CV_32FC2, cv::Scalar(0.0f, c.off));
        uhd_reprojection::AutomaticDetail automatic;
        automatic.registration = cv::Mat(512, 512, CV_32FC2, cv::Scalar(0.0f, 0.0f));
        automatic.weight = cv::Mat(512, 512, CV_32FC1, cv::Scalar(c.taken));
        automatic.jaw_zone = uhd_reprojection::JawEdgeZone(geometry);
        const cv::Mat road(512, 512, CV_32FC1, cv::Scalar(c.road));
        cv::Mat exclusion(512, 512, CV_32FC1, cv::Scalar(0.0f));
        exclusion.at<float>(250, 256) = 0.7f;
        uhd_reprojection::ReprojectionFrame frame;
        frame.nativeScale = c.scale;
        uhd_reprojection::HandJawToAutomatic(frame, field, false, automatic, road, exclusion);
        for (const cv::Point on : {cv::Point(256, 420), cv::Point(256, 80), cv::Point(412, 250)}) {
            EXPECT_NEAR(exclusion.at<float>(on), c.handed, 1e-4) << on;
            // The field moves onto the registration (0, 0) by the share handed over.
            EXPECT_NEAR(field.at<cv::Vec2f>(on)[1], (1.0f - c.handed) * c.off, 1e-4) << on;
        }
        EXPECT_EQ(exclusion.at<float>(300, 256), 0.0f);  // far from the jaw
        EXPECT_EQ(field.at<cv::Vec2f>(300, 256)[1], c.off);
        EXPECT_EQ(exclusion.at<float>(250, 256), 0.7f);
    }
}

// The jaw on the lower half of a circle of radius 150 about (256, 200), temple to temple, the mouth
// 120 wide and 20 high at (256, 340), and the mouth's start handing cells over everywhere: the
// Automatic detail refuses those inside the face the jaw line draws (the circle's lower half, and
// between the line's continuations up the temples) and within the mouth's neighbourhood (out to
// half its width beyond its outline), not those beyond the line (below the chin, beside a cheek or a
// temple) nor those by the eyes, the brows or a cheek away from the mouth. Without a face contour
// every cell stays.
TEST(UhdSourceAnchoredPass, TheStartsCellsBeyondTheFaceOrTheMouthLeaveTheAutomaticDetail) {
    std::vector<Point2d> face = source_only_test::Face();
    source_only_test::PlaceJawOnHalfCircle(face, 256.0, 200.0, 150.0);
    const cv::Mat cells(512, 512, CV_32FC1, cv::Scalar(0.6f));
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, face);
    const cv::Mat inside =
        uhd_reprojection::GeneratedCellsInsideTheFace(geometry, cells, uhd_reprojection::MouthNeighbourhood(geometry));
    ASSERT_EQ(inside.size(), cells.size());
    for (const cv::Point kept : {cv::Point(256, 300), cv::Point(256, 340), cv::Point(300, 330)})
        EXPECT_EQ(inside.at<float>(kept), 0.6f) << kept;
    for (const cv::Point gone :
         {cv::Point(256, 370), cv::Point(80, 260), cv::Point(440, 260), cv::Point(90, 150), cv::Point(422, 150),
          cv::Point(130, 230), cv::Point(190, 200), cv::Point(120, 150), cv::Point(256, 120), cv::Point(256, 30)})
        EXPECT_EQ(inside.at<float>(gone), 0.0f) << gone;
    EXPECT_EQ(cells.at<float>(370, 256), 0.6f);  // the start's own map is left as it was
    std::vector<Point2d> off = face;
    off[120].x = std::numeric_limits<double>::quiet_NaN();
    const UhdFeatureGeometry withoutContour = source_only_test::Geometry(face, face, off);
    const cv::Mat all = uhd_reprojection::GeneratedCellsInsideTheFace(
        withoutContour, cells, uhd_reprojection::MouthNeighbourhood(withoutContour));
    EXPECT_EQ(cv::countNonZero(all != cells), 0);
}

// A mouth setting's road over the whole grid, and an edit motion 3, 1 or half a pixel off
// the Automatic registration everywhere: the road gives way on Face()'s jaw line where they part
// by a pixel or more, and stays where they agree within half a pixel and away from the jaw.
TEST(UhdSourceAnchoredPass, AMouthSettingsRoadGivesTheMisreadJawToTheAutomaticDetail) {
    const std::vector<Point2d> face = source_only_test::Face();
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, face);
    uhd_reprojection::AutomaticDetail automatic;
    automatic.registration = cv::Mat(512, 512, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    automatic.weight = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0f));
    automatic.jaw_zone = uhd_reprojection::JawEdgeZone(geometry);
    for (const auto& [off, kept] : {std::pair{3.0f, 0.0f}, std::pair{1.0f, 0.0f}, std::pair{0.5f, 1.0f}}) {
        SCOPED_TRACE(off);
        const cv::Mat motion(512, 512, CV_32FC2, cv::Scalar(off, 0.0f));
        cv::Mat road(512, 512, CV_32FC1, cv::Scalar(1.0f));
        uhd_reprojection::TakeTheJawOffTheRoad(motion, automatic, road);
        for (const cv::Point on : {cv::Point(256, 420), cv::Point(412, 250)})
            EXPECT_NEAR(road.at<float>(on), kept, 1e-4) << on;
        EXPECT_EQ(road.at<float>(300, 256), 1.0f);  // far from the jaw
    }
    cv::Mat none;
    uhd_reprojection::TakeTheJawOffTheRoad(cv::Mat(512, 512, CV_32FC2, cv::Scalar(3.0f, 0.0f)), automatic, none);
    EXPECT_TRUE(none.empty());
}

double Smooth(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A photographed mouth (mouth mode 0) is a source-only warp, and the pass carries the warp's
// displacement past the weighted face: a pixel beyond it takes the displacement faded by its
// distance to the weighted area over a radius of 3 x the largest displacement + 8 (16 to 96), and
// is pasted no more strongly than the weighted pixels it continues, whose edge fades out into the
// skin the edit leaves. The carry runs round every weighted part of the face, the raised eye too,
// well away from the mouth.
TEST(UhdSourceAnchoredPass, APhotographedMouthCarriesItsDisplacementPastTheWeightedFace) {
    const MouthSettingScene scene;
    int channels = 0;
    std::vector<float> weight;
    const std::vector<float> field = scene.Field({0, 0, false}, channels, &weight);
    ASSERT_EQ(channels, 10);
    ASSERT_EQ(field.size(), kGridPixels * 10);
    ASSERT_EQ(weight.size(), kGridPixels);
    // A carried record reads the photograph at the carried displacement alone: weight 1, no colour
    // correction, the source-only displacement as its own, no source-only shares.
    const auto carried = [&](int x, int y) {
        const size_t i = static_cast<size_t>(y) * 512 + static_cast<size_t>(x);
        const float* r = field.data() + i * 10;
        return weight[i] > 0.0f && r[2] == 1.0f && r[3] == 0.0f && r[4] == 0.0f && r[5] == 0.0f && r[0] == r[6] &&
               r[1] == r[7] && r[8] == 0.0f && r[9] == 0.0f;
    };
    cv::Mat weighted(512, 512, CV_8UC1, cv::Scalar(0));
    double largest = 0.0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const size_t i = static_cast<size_t>(y) * 512 + static_cast<size_t>(x);
            if (!(weight[i] > 0.0f) || carried(x, y)) continue;
            weighted.at<uchar>(y, x) = 255;
            largest = std::max(largest, std::hypot(static_cast<double>(field[i * 10 + 6]), field[i * 10 + 7]));
        }
    }
    const double radius = std::clamp(3.0 * largest + 8.0, 16.0, 96.0);
    cv::Mat distance;
    cv::distanceTransform(255 - weighted, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    int carriedPixels = 0, aboveTheMouth = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            if (!carried(x, y)) continue;
            ++carriedPixels;
            // The mouth's outline ends at row 330; above row 260 lies the raised eye's surround.
            if (y < 260) ++aboveTheMouth;
            const double l = distance.at<float>(y, x);
            const float w = weight[static_cast<size_t>(y) * 512 + static_cast<size_t>(x)];
            ASSERT_LE(w, 1.0 - Smooth(l / radius) + 1e-5) << x << "," << y << " at " << l;
            // No stronger than the strongest weighted pixel within a pixel of its nearest one.
            const int reach = static_cast<int>(std::ceil(l)) + 2;
            float edge = 0.0f;
            for (int v = std::max(0, y - reach); v <= std::min(511, y + reach); ++v) {
                for (int u = std::max(0, x - reach); u <= std::min(511, x + reach); ++u) {
                    if (weighted.at<uchar>(v, u) == 0 || std::hypot(u - x, v - y) > l + 1.0) continue;
                    edge = std::max(edge, weight[static_cast<size_t>(v) * 512 + static_cast<size_t>(u)]);
                }
            }
            ASSERT_LE(w, edge + 1e-6f) << x << "," << y << " at " << l;
        }
    }
    EXPECT_GT(carriedPixels, 0);
    EXPECT_GT(aboveTheMouth, 0);
}

}  // namespace
}  // namespace velmora
