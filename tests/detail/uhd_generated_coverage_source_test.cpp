/*
 * Exercises two steps that feed each other: preparing a coverage record at a crop's native pixel
 * size, and a reprojection that turns such a record into a per-pixel limit on the 512 by 512
 * generator grid. Small fixture structs build a working set of inputs, and the table-driven tests
 * then spoil one aspect of a fresh fixture per case. Failure cases start from filled outputs, so
 * an output that was left alone shows up as an error. Allocation failures come from replacement
 * OpenCV allocators that are in place just for the tested call.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailReprojection.h"
#include "detail/UhdGeneratedCoverageSource.h"
#include "tests/detail/failing_opencv_allocator.h"
#include "tests/detail/source_only_test_faces.h"
#include "tests/detail/uhd_source_test_scenes.h"
#include "tracking/FaceAlignment.h"

namespace velmora {
namespace {

using uhd_source_test::AxisCrop;
using uhd_source_test::Interleaved;
using uhd_source_test::MakeScene;
using uhd_source_test::Ring;
using uhd_source_test::Scene;
using uhd_source_test::Texture;

// Number of pixels on the generator grid, 262144. Coverage and limit buffers hold one float per
// pixel, while the interleaved face buffers hold three, hence the kGridPixels * 3 further down.
constexpr size_t kGridPixels = 512 * 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// These texts are compared with Status::message, so rewording one in the library means changing it
// here too.
const std::string kNeedsAlignment = "UHD coverage preparation from a frame size needs the face alignment.";
const std::string kInvalidGeometry = "UHD coverage preparation received invalid source geometry.";
const std::string kCancelled = "UHD detail processing was cancelled.";

// A record that is valid and not the reset one, to show that a failure resets it.
UhdGeneratedCoverageSource Filled() {
    UhdGeneratedCoverageSource source;
    source.dimension = 512;
    source.alignment_dx = 0.5;
    source.alignment_dy = -0.5;
    // The value count has to be the square of dimension, here 512 * 512, or valid() would refuse
    // the record.
    source.coverage.assign(kGridPixels, 1.0f);
    return source;
}

// Looks at all four fields, because a failure that cleared the coverage but kept an old offset
// would still leave a misleading record. The vector's capacity is not examined.
bool IsReset(const UhdGeneratedCoverageSource& s) {
    return s.dimension == 0 && s.alignment_dx == 0.0 && s.alignment_dy == 0.0 && s.coverage.empty();
}

TEST(UhdGeneratedCoverageSource, ValidityAndMoving) {
    struct Case {
        const char* name;
        int dimension;
        size_t values;
        double dx;
        bool valid;
    };
    // The dimension range is inclusive at both ends: 512 and 2048 pass, 511 and 2049 fail even
    // though their value counts match. The 600 cases sit well inside the range, so their refusal
    // comes from the missing value (359999 instead of 360000) or from the non-finite offset alone.
    const Case cases[] = {
        {"default", 0, 0, 0.0, false},
        {"smallest", 512, 512 * 512, 0.0, true},
        {"largest", 2048, 2048u * 2048u, 1.5, true},
        {"below range", 511, 511 * 511, 0.0, false},
        {"above range", 2049, 2049u * 2049u, 0.0, false},
        {"coverage one short", 600, 600 * 600 - 1, 0.0, false},
        {"NaN offset", 600, 600 * 600, std::nan(""), false},
        {"infinite offset", 600, 600 * 600, std::numeric_limits<double>::infinity(), false},
    };
    for (const Case& c : cases) {
        UhdGeneratedCoverageSource source;
        source.dimension = c.dimension;
        source.alignment_dx = c.dx;
        source.coverage.assign(c.values, 0.25f);
        EXPECT_EQ(source.valid(), c.valid) << c.name;
    }

    UhdGeneratedCoverageSource from = Filled();
    UhdGeneratedCoverageSource to;
    // The moved-from records are read on purpose below. A move hands the buffer over and leaves
    // the source vector empty, whereas a copy would leave 262144 values behind in it.
    to = std::move(from);
    EXPECT_EQ(to.dimension, 512);
    EXPECT_EQ(to.alignment_dx, 0.5);
    EXPECT_EQ(to.alignment_dy, -0.5);
    EXPECT_EQ(to.coverage.size(), kGridPixels);
    EXPECT_TRUE(from.coverage.empty());
    const UhdGeneratedCoverageSource constructed(std::move(to));
    EXPECT_TRUE(constructed.valid());
    EXPECT_TRUE(to.coverage.empty());
}

// The frame-size form: a ring of landmarks around the middle of an axis-aligned crop, with the
// alignment measured elsewhere.
struct SizeFixture {
    // Three values per pixel of the 512 grid; the "short neutral" case drops a single one of them
    // to get a refusal.
    std::vector<float> neutral = std::vector<float>(kGridPixels * 3, 0.5f);
    std::vector<Point2d> landmarks;
    CropTransform crop;
    // In order: x shift, y shift, response, and whether the measurement was accepted. These values
    // pass the plausibility checks, so the default fixture keeps its offset.
    NeutralAlignmentResult alignment{1.25, -0.5, 0.95, true};
    UhdDetailExecutionOptions options;

    // The ring is placed relative to the crop, so it scales with the extent. For 700 the centre is
    // (100 + 350, 60 + 350) = (450, 410) and both radii are 175, a quarter of the side.
    explicit SizeFixture(double extent = 700.0) : crop(AxisCrop(100.0, 60.0, extent)) {
        landmarks = Ring(16, 100.0 + extent / 2.0, 60.0 + extent / 2.0, extent / 4.0, extent / 4.0);
        // The options point at this object's own member. Assigning to alignment later therefore
        // changes what Prepare sees, but a copied fixture would still point into the one it was
        // copied from.
        options.alignment = &alignment;
    }
    // The default frame has room for the largest crop used with it: an extent of 2100 starting at
    // (100, 60) ends at (2200, 2160).
    Status Prepare(UhdGeneratedCoverageSource& out, int width = 4000, int height = 3000) const {
        return PrepareUhdGeneratedCoverageSource(width, height, crop, landmarks, neutral, out, options);
    }
};

TEST(UhdGeneratedCoverageSource, NativeSideFollowsTheCropExtent) {
    struct Case {
        double extent;
        int n;
    };
    // The fractional extents show that the side is not truncated: 700.5 has to give 701, not 700.
    // The extent of 2100 shows the upper bound, where the side stops at 2048 while the crop itself
    // stays larger.
    for (const Case& c : {Case{511.6, 512}, Case{700.5, 701}, Case{2100.0, 2048}, Case{512.0, 512}}) {
        const SizeFixture f(c.extent);
        UhdGeneratedCoverageSource out;
        const Status status = f.Prepare(out);
        ASSERT_TRUE(status.ok()) << c.extent << ": " << status.message;
        EXPECT_EQ(out.dimension, c.n) << c.extent;
        // Fatal on purpose, since the lookups below index the vector and a wrong size would make
        // them read out of bounds.
        ASSERT_EQ(out.coverage.size(), static_cast<size_t>(c.n) * c.n) << c.extent;
        EXPECT_TRUE(out.valid()) << c.extent;
        // The ring covers the middle of the crop and leaves its corners.
        const auto at = [&](int x, int y) { return out.coverage[static_cast<size_t>(y) * c.n + x]; };
        // For a side of 512 the three probes are (256, 256), (2, 2) and (509, 509). The ring's
        // radius is a quarter of the side, so the support may grow somewhat beyond it, but it must
        // not reach the corners.
        EXPECT_EQ(at(c.n / 2, c.n / 2), 1.0f) << c.extent;
        EXPECT_EQ(at(2, 2), 0.0f) << c.extent;
        EXPECT_EQ(at(c.n - 3, c.n - 3), 0.0f) << c.extent;
    }
}

TEST(UhdGeneratedCoverageSource, FrameSizeFormCarriesThePrecomputedAlignment) {
    struct Case {
        const char* name;
        NeutralAlignmentResult given;
        double dx, dy;
    };
    // A rejected alignment is not an error: the call succeeds and just the offset becomes zero.
    // The last two cases are marked as accepted, so the flag alone does not decide; the size of
    // the shift and the response are judged as well.
    const Case cases[] = {
        {"accepted", {1.25, -0.5, 0.95, true}, 1.25, -0.5},
        // Not accepted where it was measured: no offset, still a usable source.
        {"not accepted", {1.25, -0.5, 0.95, false}, 0.0, 0.0},
        // A shift too large to be trusted is dropped.
        {"implausible shift", {3.5, 0.0, 0.99, true}, 0.0, 0.0},
        {"weak response", {1.0, 1.0, 0.5, true}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SizeFixture f;
        f.alignment = c.given;
        // Starts with offsets 0.5 and -0.5 and side 512, so the zero offsets and the side of 700
        // expected below can't be left over from the input record.
        UhdGeneratedCoverageSource out = Filled();
        const Status status = f.Prepare(out);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_TRUE(out.valid()) << c.name;
        EXPECT_EQ(out.dimension, 700) << c.name;
        EXPECT_EQ(out.alignment_dx, c.dx) << c.name;
        EXPECT_EQ(out.alignment_dy, c.dy) << c.name;
    }
}

TEST(UhdGeneratedCoverageSource, FailedPreparationsLeaveTheResetRecord) {
    // The flag picks the kind of failure: false is used for the out-of-memory case, true for the
    // error raised as an OpenCV one.
    static opencv_test::FailingAllocator noMemory(false);
    static opencv_test::FailingAllocator libraryError(true);
    struct Case {
        const char* name;
        // Takes the frame size by reference next to the fixture, because width and height are
        // arguments of the call and not part of the fixture.
        std::function<void(SizeFixture&, int&, int&)> setup;
        cv::MatAllocator* allocator;
        StatusCode code;
        std::string message;  // a prefix of the message
    };
    const std::vector<Case> cases = {
        {"width 0", [](SizeFixture&, int& w, int&) { w = 0; }, nullptr, StatusCode::InvalidArgument, kNeedsAlignment},
        {"negative height", [](SizeFixture&, int&, int& h) { h = -1; }, nullptr, StatusCode::InvalidArgument,
         kNeedsAlignment},
        {"no alignment", [](SizeFixture& f, int&, int&) { f.options.alignment = nullptr; }, nullptr,
         StatusCode::InvalidArgument, kNeedsAlignment},
        {"crop of 256", [](SizeFixture& f, int&, int&) { f.crop.size = 256; }, nullptr, StatusCode::InvalidArgument,
         kInvalidGeometry},
        {"NaN extent", [](SizeFixture& f, int&, int&) { f.crop.extent = kNaN; }, nullptr, StatusCode::InvalidArgument,
         kInvalidGeometry},
        {"zero extent", [](SizeFixture& f, int&, int&) { f.crop.extent = 0.0; }, nullptr, StatusCode::InvalidArgument,
         kInvalidGeometry},
        {"short neutral", [](SizeFixture& f, int&, int&) { f.neutral.pop_back(); }, nullptr,
         StatusCode::InvalidArgument, kInvalidGeometry},
        {"two landmarks", [](SizeFixture& f, int&, int&) { f.landmarks.resize(2); }, nullptr,
         StatusCode::InvalidArgument, "UHD detail preparation requires at least three finite landmarks."},
        {"cancelled on entry", [](SizeFixture& f, int&, int&) { f.options.cancel = [] { return true; }; }, nullptr,
         StatusCode::Cancelled, kCancelled},
        {"cancelled after the support",
         [](SizeFixture& f, int&, int&) {
             // The counter lives on the heap because std::function may be copied; the copies then
             // share one count. The first poll returns false and the second, like those after it,
             // returns true.
             auto calls = std::make_shared<int>(0);
             f.options.cancel = [calls] { return ++*calls >= 2; };
         },
         nullptr, StatusCode::Cancelled, kCancelled},
        {"cancelled at the end",
         [](SizeFixture& f, int&, int&) {
             auto calls = std::make_shared<int>(0);
             // Four polls pass and the fifth cancels. This depends on how often the preparation
             // polls: with fewer than five polls it would succeed and the case would fail, so
             // adding or removing a poll there means revisiting both thresholds.
             f.options.cancel = [calls] { return ++*calls >= 5; };
         },
         nullptr, StatusCode::Cancelled, kCancelled},
        {"out of memory", [](SizeFixture&, int&, int&) {}, &noMemory, StatusCode::Internal,
         "UHD coverage preparation ran out of memory."},
        // The image library's own text, with nothing in front of it.
        {"image-library error", [](SizeFixture&, int&, int&) {}, &libraryError, StatusCode::Internal, "OpenCV"},
    };
    for (const Case& c : cases) {
        SizeFixture f;
        int width = 4000;
        int height = 3000;
        c.setup(f, width, height);
        UhdGeneratedCoverageSource out = Filled();
        Status status;
        {
            // The block limits the replaced allocator to the one call. The fixture is built before
            // it and the expectations run after it, so neither can trip over the simulated
            // failure.
            const opencv_test::ScopedAllocator guard(c.allocator);
            status = f.Prepare(out, width, height);
        }
        EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
        // rfind with position 0 can match at the very start only, which makes this a prefix test.
        // It lets "OpenCV" stand for a longer library text whose remainder is not fixed here.
        EXPECT_EQ(status.message.rfind(c.message, 0), 0u) << c.name << ": " << status.message;
        EXPECT_TRUE(IsReset(out)) << c.name;
    }
}

TEST(UhdGeneratedCoverageSource, FrameFormMeasuresThePhaseOffsetFromTheFrame) {
    // A textured frame whose 512 crop, moved left by 1.3 pixels, is the neutral face: without a
    // precomputed alignment and without the 203-point set, the offset is measured on the frame.
    const cv::Mat texture = Texture(700, 700, 31);
    const Scene scene = MakeScene(texture);
    // The crop is centred in the 700-pixel texture: (700 - 512) / 2 = 94, and its middle, 94 + 256
    // = 350, is also the centre of the ring. With an extent of 512 one native pixel equals one
    // grid pixel, so the shift below needs no rescaling.
    const CropTransform crop = AxisCrop(94.0, 94.0, 512.0);
    const std::vector<Point2d> landmarks = Ring(5, 350.0, 350.0, 150.0, 150.0);
    cv::Mat shifted;
    // warpAffine takes this as the source-to-destination map, so crop content at x = 101.3 lands
    // at x = 100 in the neutral face. Going from neutral to frame therefore adds 1.3, which is why
    // a positive alignment_dx is expected.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, -1.3, 0, 1, 0);
    // Replicating the border matters at the right edge: column 511 reads from 512.3, outside the
    // crop, and a constant border would put a dark stripe there that is not in the frame.
    cv::warpAffine(texture(cv::Rect(94, 94, 512, 512)), shifted, m, cv::Size(512, 512), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    const std::vector<float> neutral = Interleaved(shifted);
    UhdGeneratedCoverageSource out;
    Status status = PrepareUhdGeneratedCoverageSource(scene.View(), crop, landmarks, neutral, out, {});
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(out.valid());
    EXPECT_EQ(out.dimension, 512);
    // The tolerance leaves room for interpolation blur and for an estimate that is not exact, yet
    // it is far too tight for a zero offset or one of the wrong sign to pass.
    EXPECT_NEAR(out.alignment_dx, 1.3, 0.2);
    EXPECT_NEAR(out.alignment_dy, 0.0, 0.2);

    // A frame without pixels, or with rows shorter than its width, is refused.
    struct Case {
        const char* name;
        FloatRgbFrame frame;
    };
    // The last number is the row length in floats. A row of 700 RGB pixels needs 700 * 3 = 2100,
    // so 2099 is the nearest value that must be refused.
    const Case bad[] = {
        {"no pixels", {nullptr, 700, 700, 2100}},
        {"width 0", {scene.pixels.data(), 0, 700, 2100}},
        {"short rows", {scene.pixels.data(), 700, 700, 2099}},
    };
    for (const Case& c : bad) {
        // Refilled on each pass, because the previous case has already reset the record and the
        // check below would then prove nothing.
        out = Filled();
        status = PrepareUhdGeneratedCoverageSource(c.frame, crop, landmarks, neutral, out, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, kInvalidGeometry) << c.name;
        EXPECT_TRUE(IsReset(out)) << c.name;
    }
}

// Two generations of the synthetic face and a 700-pixel coverage source, given to the limit-only
// reprojection.
struct CoverageScene {
    // Declaration order matters here: members are initialised from top to bottom, and geometry
    // reads both face and opened.
    std::vector<Point2d> face = source_only_test::Face();
    std::vector<Point2d> opened = source_only_test::Face(120.0, 30.0, 40.0);
    UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, opened);
    std::vector<float> neutral;
    std::vector<float> edited;
    std::vector<float> visibility = std::vector<float>(64 * 64, 1.0f);
    UhdGeneratedCoverageSource coverage;
    // Holds pointers to the members above, so a scene has to stay where it was built. Changing the
    // contents of a vector is fine, as the pointers refer to the vector objects and not to their
    // storage.
    UhdDetailReprojectionInput input;

    explicit CoverageScene(bool edit = true) {
        const cv::Mat n = source_only_test::FacePicture(face);
        // Without an edit both pictures show the same face. The feature geometry is still built
        // with the opened one, so it is the pictures that are identical, not the landmark sets.
        const cv::Mat e = source_only_test::FacePicture(edit ? opened : face);
        // Copies 786432 floats in one run from the start of the picture, which requires a
        // continuous 512 by 512 three-channel float Mat; gaps between rows would shift the data.
        neutral.assign(n.ptr<float>(), n.ptr<float>() + kGridPixels * 3);
        edited.assign(e.ptr<float>(), e.ptr<float>() + kGridPixels * 3);
        // Covered everywhere and without an offset, so by default the coverage takes nothing away
        // from the limit. Tests that need an uncovered part clear it themselves.
        coverage.dimension = 700;
        coverage.coverage.assign(700 * 700, 1.0f);
        input.neutral = &neutral;
        input.edited = &edited;
        input.edited_visibility = &visibility;
        input.feature_geometry = &geometry;
        input.current_edited_decode = &edited;
        input.pixel_policy = {2, 0, false};
    }
};

UhdDetailExecutionOptions Serial() {
    UhdDetailExecutionOptions options;
    options.serial = true;
    return options;
}

TEST(ReprojectUhdGeneratedCoverage, IdenticalGenerationsGiveNoLimit) {
    CoverageScene scene(false);
    // The leftover value makes the clearing visible. Success with an empty vector is how "no
    // limit" is reported, as opposed to a full grid of values.
    std::vector<float> out{1.0f};
    UhdDetailReprojectionDiagnostics d;
    const Status status = ReprojectUhdGeneratedCoverage(scene.input, scene.coverage, out, &d, Serial());
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(out.empty());
    EXPECT_GT(d.total_ms, 0.0);
    EXPECT_EQ(d.region_reliability[2], 1.0f);
}

TEST(ReprojectUhdGeneratedCoverage, MouthEditLimitStaysInsideTheNativeCoverage) {
    struct Case {
        const char* name;
        double ax;  // alignment of the coverage source
        bool serial;
    };
    // The second case combines a non-zero offset with non-serial execution, so the sampling
    // position is also checked on that path.
    for (const Case& c : {Case{"aligned", 0.0, true}, Case{"offset, parallel rows", 2.5, false}}) {
        CoverageScene scene;
        scene.coverage.alignment_dx = c.ax;
        // The left half of the native crop is not covered.
        const int n = scene.coverage.dimension;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n / 2; ++x) scene.coverage.coverage[static_cast<size_t>(y) * n + x] = 0.0f;
        scene.input.head_pose_coverage = 0.0;
        UhdDetailExecutionOptions options;
        options.serial = c.serial;
        std::vector<float> out;
        // Passing null for the diagnostics has to work as well; the other tests of this function
        // hand in a record.
        const Status status = ReprojectUhdGeneratedCoverage(scene.input, scene.coverage, out, nullptr, options);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        ASSERT_EQ(out.size(), kGridPixels) << c.name;
        const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
        EXPECT_GE(*lo, 0.0f) << c.name;
        EXPECT_LE(*hi, 1.0f) << c.name;
        // Generator column q reads the coverage at native column (q + ax) n / 512, interpolating
        // towards the next column: uncovered while that next column is still uncovered.
        const double s = n / 512.0;
        size_t uncoveredNonZero = 0;
        float coveredLargest = 0.0f;
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                // With n = 700 the scale is 1.3671875 and the uncovered half ends before column
                // 350. For ax = 0, x = 255 gives 348.6 and must be zero, while x = 256 gives
                // exactly 350 and counts as covered. For ax = 2.5, x = 252 gives 347.9 and must be
                // zero; x = 253 gives 349.3, whose next column is already covered, so it falls in
                // neither group; x = 254 gives 350.7.
                const double native = (x + c.ax) * s;
                const float v = out[static_cast<size_t>(y) * 512 + x];
                if (native + 1.0 < n / 2) uncoveredNonZero += v != 0.0f;
                if (native >= n / 2) coveredLargest = std::max(coveredLargest, v);
            }
        }
        // The uncovered side must be exactly zero, pixel by pixel. The covered side just needs one
        // positive value, since the limit may be zero there wherever nothing was edited.
        EXPECT_EQ(uncoveredNonZero, 0u) << c.name;
        EXPECT_GT(coveredLargest, 0.0f) << c.name << ": the covered half of the mouth takes generated detail";
    }
}

TEST(ReprojectUhdGeneratedCoverage, FailuresLeaveTheLimitEmptyAndPublishTheDiagnostics) {
    const std::string invalid = "UHD generated coverage received invalid inputs.";
    // Static, so the captureless lambdas in the table can name these vectors and the pointers
    // stored in a scene's input stay valid during the call.
    static std::vector<float> shortVector(10, 0.0f);
    // Has the full 64 * 64 size, so it gets past the size check that stops shortVector and reaches
    // the separate check for non-finite values, which has its own message.
    static std::vector<float> nanVisibility(64 * 64, kNaN);
    static opencv_test::FailingAllocator noMemory(false);
    static opencv_test::FailingAllocator libraryError(true);
    struct Case {
        const char* name;
        std::function<void(CoverageScene&, UhdDetailExecutionOptions&)> setup;
        cv::MatAllocator* allocator;
        StatusCode code;
        std::string message;  // a prefix of the message
    };
    const std::vector<Case> cases = {
        {"invalid coverage source", [](CoverageScene& s, auto&) { s.coverage.coverage.pop_back(); }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"NaN coverage offset", [](CoverageScene& s, auto&) { s.coverage.alignment_dy = std::nan(""); }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"no neutral", [](CoverageScene& s, auto&) { s.input.neutral = nullptr; }, nullptr, StatusCode::InvalidArgument,
         invalid},
        {"short edited", [](CoverageScene& s, auto&) { s.input.edited = &shortVector; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"no edited visibility", [](CoverageScene& s, auto&) { s.input.edited_visibility = nullptr; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"short neutral visibility", [](CoverageScene& s, auto&) { s.input.neutral_visibility = &shortVector; },
         nullptr, StatusCode::InvalidArgument, invalid},
        {"negative blend", [](CoverageScene& s, auto&) { s.input.reprojection_blend = -0.01; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"infinite blend",
         [](CoverageScene& s, auto&) { s.input.reprojection_blend = std::numeric_limits<double>::infinity(); }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"mouth mode 3", [](CoverageScene& s, auto&) { s.input.pixel_policy.mouth = 3; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"eye mode -1", [](CoverageScene& s, auto&) { s.input.pixel_policy.eyes = -1; }, nullptr,
         StatusCode::InvalidArgument, invalid},
        {"cancelled", [](CoverageScene&, UhdDetailExecutionOptions& o) { o.cancel = [] { return true; }; }, nullptr,
         StatusCode::Cancelled, kCancelled},
        {"cancelled inside the pass",
         [](CoverageScene&, UhdDetailExecutionOptions& o) {
             auto calls = std::make_shared<int>(0);
             // Three polls pass and the fourth cancels. The expected text differs from that of a
             // cancellation on entry, which shows that the request was noticed by a later stage;
             // moving polls around can change which stage reports it.
             o.cancel = [calls] { return ++*calls > 3; };
         },
         nullptr, StatusCode::Cancelled, "UHD feature visibility cancelled."},
        {"nonfinite neutral visibility", [](CoverageScene& s, auto&) { s.input.neutral_visibility = &nanVisibility; },
         nullptr, StatusCode::InvalidArgument, "UHD detail received nonfinite neutral visibility."},
        // The pass's own checks still apply.
        {"source-only mouth without geometry",
         [](CoverageScene& s, auto&) {
             // Both changes are needed together: the allocation cases below also run without
             // geometry, but they keep the scene's default policy and get past this check.
             s.input.feature_geometry = nullptr;
             s.input.pixel_policy = {0, 0, false};
         },
         nullptr, StatusCode::InvalidArgument, "Source-only UHD requires source feature geometry."},
        // Without feature geometry the first allocation is the pass's own, not a stage's that
        // reports its own failure.
        {"out of memory", [](CoverageScene& s, auto&) { s.input.feature_geometry = nullptr; }, &noMemory,
         StatusCode::Internal, "UHD generated coverage ran out of memory."},
        {"image-library error", [](CoverageScene& s, auto&) { s.input.feature_geometry = nullptr; }, &libraryError,
         StatusCode::Internal, "OpenCV"},
    };
    for (const Case& c : cases) {
        CoverageScene scene;
        // The counting callback increments a plain int without a lock, so it must not be polled
        // from several threads at once.
        UhdDetailExecutionOptions options = Serial();
        c.setup(scene, options);
        std::vector<float> out{1.0f};
        UhdDetailReprojectionDiagnostics d;
        // A negative start value proves that the time is written on every failing path in the
        // table, including the refusals of invalid inputs.
        d.total_ms = -1.0;
        Status status;
        {
            // The scene has to exist before the allocator is replaced, because its constructor
            // draws the face pictures into cv::Mat objects.
            const opencv_test::ScopedAllocator guard(c.allocator);
            status = ReprojectUhdGeneratedCoverage(scene.input, scene.coverage, out, &d, options);
        }
        EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
        EXPECT_EQ(status.message.rfind(c.message, 0), 0u) << c.name << ": " << status.message;
        EXPECT_GT(d.total_ms, 0.0) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmora
