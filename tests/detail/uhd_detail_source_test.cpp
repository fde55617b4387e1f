/*
 * Checks how a photograph, its crop, landmarks and a neutral face are turned into a detail source,
 * alone or fused with neighbouring frames. The preparation tests mostly build a Fixture from a
 * synthetic texture, run the preparation, and compare its buffers with values recomputed here by
 * OpenCV or from closed-form weights. Neighbour frames are scenes made from the same texture with
 * other noise, or altered copies, so nothing in them moves. Frames are passed as views into a
 * Scene's pixels, so a Scene has to outlive the run that reads it. Diagnostics are checked beside
 * the buffers, including on runs that fail or are cancelled.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdDetailSource.h"
#include "tracking/FaceAlignment.h"
#include "uhd_source_test_scenes.h"

namespace velmora {
namespace {

using Mode = UhdDetailTemporalDenoiseMode;
using uhd_source_test::AsMat;
using uhd_source_test::AxisCrop;
using uhd_source_test::Interleaved;
using uhd_source_test::MakeScene;
using uhd_source_test::Ring;
using uhd_source_test::Scene;
using uhd_source_test::Texture;

// The 512 crop leaves equal margins, 94 + 512 + 94 = 700, so its centre is frame pixel 350, where
// the landmark ring is centred too.
constexpr int kFrame = 700;
constexpr int kLeft = 94;  // the 512 crop of the basic fixture covers frame pixels 94..605

// One photograph with a crop, a landmark ring (not 203 points: phase alignment) and a neutral face
// equal to the photograph's own 512 crop.
struct Fixture {
    // A larger extent keeps the crop's corner at 94 and grows right and down; 640 therefore ends
    // at 734, past the 700-pixel frame. The neutral face stays the 512 square whatever the extent,
    // so it equals the crop's own content just for the default. The noise seed is offset by 100
    // from the texture seed.
    explicit Fixture(double extent = 512.0, double noise = 0.0, uint64_t seed = 31)
        : texture(Texture(kFrame, kFrame, seed)),
          scene(MakeScene(texture, noise, seed + 100)),
          crop(AxisCrop(kLeft, kLeft, extent)),
          landmarks(Ring(12, 350.0, 350.0, 150.0, 150.0)) {
        neutral = Interleaved(texture(cv::Rect(kLeft, kLeft, 512, 512)));
    }
    // Has to stay declared before the scene: members are initialised in declaration order, and the
    // scene is made from this texture.
    cv::Mat texture;
    Scene scene;
    CropTransform crop;
    std::vector<Point2d> landmarks;
    // Interleaved colour values without noise, 3 x 512 x 512 = 786432 floats, which is the length
    // the preparation insists on.
    std::vector<float> neutral;
};

// Bundles what one run returns, so a test can check the status, the buffers and the record
// together even after a failure.
struct Prepared {
    Status status;
    UhdDetailSource source;
    UhdDetailTemporalDiagnostics diagnostics;
};

Prepared Prepare(const Fixture& f, Mode mode, const std::vector<UhdDetailTemporalFrame>& neighbours,
                 const UhdDetailExecutionOptions& options = {}) {
    Prepared run;
    // A measured time cannot be negative, so a test that finds total_ms at 0 or more knows the
    // record was written, even on an early return.
    run.diagnostics.total_ms = -1.0;  // published records overwrite it
    run.status = PrepareTemporalUhdDetailSource(f.scene.View(), f.crop, f.landmarks, f.neutral, mode, neighbours,
                                                run.source, &run.diagnostics, options);
    return run;
}

// The result refers to the scene's pixels through a view and does not keep the scene alive, so
// pass a named scene that lives until the run has finished.
UhdDetailTemporalFrame Neighbour(int offset, const Scene& scene) { return {offset, scene.View()}; }

// The residual of a crop as the preparation defines it, with OpenCV.
cv::Mat OwnResidual(const cv::Mat& crop, double sigma) {
    // Pass a crop that owns its pixels: on a submatrix OpenCV's blur reads the surrounding frame
    // instead of replicating the crop's edge, and the border pixels would then differ. The callers
    // clone for this reason.
    cv::Mat blurred;
    // The zero kernel size lets OpenCV derive it from sigma.
    cv::GaussianBlur(crop, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    cv::Mat r = crop - blurred;
    // Limits the residual to 0.18 either way: a pixel 0.25 above its blurred surroundings gives
    // 0.18, and one 0.05 below gives -0.05.
    return cv::min(cv::max(r, -0.18), 0.18);
}

// Energy of the detail finer than a 1-pixel blur.
double HighPassEnergy(const cv::Mat& image) {
    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(0, 0), 1.0);
    const cv::Mat detail = image - blurred;
    // A sum of squares over pixels and channels, not a mean, so compare it between images of equal
    // size only.
    return cv::norm(detail, cv::NORM_L2SQR);
}

// Each row fills the layers with zeros, so the verdict can depend on the dimension and buffer
// lengths alone, not on content.
TEST(UhdDetailSource, ValidityFollowsTheLayerSizes) {
    // Colour layers need three values per pixel and masks need one. Handing a plane to a colour
    // layer gives the "short" rows: 262144 values where 786432 are due.
    const auto rgb = [](int n) { return std::vector<float>(static_cast<size_t>(3 * n * n), 0.0f); };
    const auto plane = [](int n) { return std::vector<float>(static_cast<size_t>(n * n), 0.0f); };
    struct Case {
        const char* name;
        int dimension;
        std::vector<float> residual, support, fine, photograph, temporal;
        bool valid;
    };
    // The braces follow residual, support, fine band, photograph, temporal detail. Support is
    // required; a residual or a photograph can carry the source; the other layers may be empty but
    // must have full length once present. The 511 row has buffers of matching length, so its
    // dimension is what refuses it.
    const Case cases[] = {
        {"default", 0, {}, {}, {}, {}, {}, false},
        {"residual and support", 512, rgb(512), plane(512), {}, {}, {}, true},
        {"photograph instead of residual", 512, {}, plane(512), {}, rgb(512), {}, true},
        {"neither residual nor photograph", 512, {}, plane(512), {}, {}, {}, false},
        {"all layers", 600, rgb(600), plane(600), rgb(600), rgb(600), rgb(600), true},
        {"short fine band", 512, rgb(512), plane(512), plane(512), {}, {}, false},
        {"short temporal detail", 512, rgb(512), plane(512), {}, {}, plane(512), false},
        {"short photograph", 512, rgb(512), plane(512), {}, plane(512), {}, false},
        {"support missing", 512, rgb(512), {}, {}, {}, {}, false},
        {"dimension below range", 511, rgb(511), plane(511), {}, {}, {}, false},
        {"dimension above range", 2049, {}, {}, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        UhdDetailSource source;
        source.dimension = c.dimension;
        source.detail_residual = c.residual;
        source.face_support = c.support;
        source.fine_detail = c.fine;
        source.photograph = c.photograph;
        source.temporal_detail = c.temporal;
        EXPECT_EQ(source.valid(), c.valid) << c.name;
    }
}

// Comparing data pointers shows that the allocation itself changes hands; equal contents would
// also pass after a copy of several megabytes.
TEST(UhdDetailSource, MovingTakesOverEveryBuffer) {
    UhdDetailSource source;
    source.dimension = 512;
    source.detail_residual.assign(3 * 512 * 512, 0.1f);
    source.face_support.assign(512 * 512, 1.0f);
    source.grain_share.assign(512 * 512, 0.5f);
    // Taken before the move, because the source no longer owns this buffer afterwards.
    const float* residual = source.detail_residual.data();
    UhdDetailSource target;
    target = std::move(source);
    EXPECT_EQ(target.detail_residual.data(), residual);
    EXPECT_TRUE(target.valid());
    // A moved-from source has to report empty layers, so that it cannot pass valid() with the
    // dimension it may still hold.
    EXPECT_TRUE(source.detail_residual.empty());
    EXPECT_TRUE(source.face_support.empty());
    EXPECT_TRUE(source.grain_share.empty());
    // Move construction is a separate path from the assignment above and has to hand on the very
    // same buffer.
    UhdDetailSource constructed(std::move(target));
    EXPECT_EQ(constructed.detail_residual.data(), residual);
    EXPECT_TRUE(target.detail_residual.empty());
}

// Fixes the order of the checks as well as their messages: the first row breaks both the stride
// and the mode, and the geometry message has to win.
TEST(UhdDetailSourcePreparation, RefusesInvalidGeometryBeforeAnInvalidMode) {
    const Fixture f;
    struct Case {
        const char* name;
        FloatRgbFrame frame;
        CropTransform crop;
        size_t neutralValues;
        int mode;
        const char* message;
    };
    FloatRgbFrame narrowStride = f.scene.View();
    // The stride counts floats, so a 700-pixel row needs 2100 and this one offers 2099, one value
    // short.
    narrowStride.rowStride = 3 * narrowStride.width - 1;
    FloatRgbFrame noPixels = f.scene.View();
    noPixels.pixels = nullptr;
    FloatRgbFrame noWidth = f.scene.View();
    noWidth.width = 0;
    CropTransform smallCrop = f.crop;
    smallCrop.size = 256;
    CropTransform nanExtent = f.crop;
    // NaN fails every ordered comparison, so a check written as "extent <= 0" would let it
    // through; it needs a row of its own beside zero.
    nanExtent.extent = std::numeric_limits<double>::quiet_NaN();
    CropTransform zeroExtent = f.crop;
    zeroExtent.extent = 0.0;
    const char* geometry = "UHD detail preparation received invalid source geometry.";
    // 786432 is the full neutral length, 3 x 512 x 512; the rows with 786431 and 786433 show that
    // the length must match exactly and that a longer buffer is refused as well.
    const Case cases[] = {
        {"stride below 3 x width, bad mode too", narrowStride, f.crop, 786432, 4, geometry},
        {"no pixels", noPixels, f.crop, 786432, 0, geometry},
        {"no width", noWidth, f.crop, 786432, 0, geometry},
        {"crop output of 256", f.scene.View(), smallCrop, 786432, 0, geometry},
        {"NaN extent", f.scene.View(), nanExtent, 786432, 0, geometry},
        {"zero extent", f.scene.View(), zeroExtent, 786432, 0, geometry},
        {"short neutral", f.scene.View(), f.crop, 786431, 0, geometry},
        {"long neutral", f.scene.View(), f.crop, 786433, 0, geometry},
        {"mode 4", f.scene.View(), f.crop, 786432, 4,
         "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust."},
        {"mode -1", f.scene.View(), f.crop, 786432, -1,
         "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust."},
    };
    for (const Case& c : cases) {
        std::vector<float> neutral(c.neutralValues, 0.5f);
        UhdDetailSource out;
        // A stale value, so that the zero expected below proves the output is reset on refusal and
        // does not merely keep its default.
        out.dimension = 700;
        UhdDetailTemporalDiagnostics diagnostics;
        diagnostics.total_ms = -1.0;
        const std::vector<UhdDetailTemporalFrame> neighbours = {Neighbour(1, f.scene)};
        const Status status = PrepareTemporalUhdDetailSource(c.frame, c.crop, f.landmarks, neutral,
                                                             static_cast<Mode>(c.mode), neighbours, out, &diagnostics);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(out.dimension, 0) << c.name;
        EXPECT_FALSE(out.valid()) << c.name;
        // The record is published on refusal too, with the neighbours counted although no frame
        // was processed.
        EXPECT_GE(diagnostics.total_ms, 0.0) << c.name;
        EXPECT_EQ(diagnostics.requested_neighbors, 1) << c.name;
    }
}

TEST(UhdDetailSourcePreparation, TooFewLandmarksFailWithTheSupportMessage) {
    Fixture f;
    // Two of the twelve points remain, one below the minimum. Frame, crop, neutral face and mode
    // stay valid, so no geometry or mode message can come first.
    f.landmarks.resize(2);
    const Prepared run = Prepare(f, Mode::Off, {});
    EXPECT_EQ(run.status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(run.status.message, "UHD detail preparation requires at least three finite landmarks.");
    EXPECT_FALSE(run.source.valid());
}

TEST(UhdDetailSourcePreparation, NativeDimensionIsTheRoundedExtentWithinRange) {
    struct Case {
        double extent;
        int n;
    };
    // 512.4 rounds down to 512, the half in 700.5 rounds up to 701, and 3000 is limited to 2048.
    // The last two crops also reach past the 700-pixel frame, which is no error.
    for (const Case& c : {Case{512.4, 512}, Case{700.5, 701}, Case{3000.0, 2048}}) {
        Fixture f(c.extent);
        UhdDetailSource out;
        const Status status = PrepareUhdDetailSource(f.scene.View(), f.crop, f.landmarks, f.neutral, out);
        ASSERT_TRUE(status.ok()) << c.extent << ": " << status.message;
        EXPECT_TRUE(status.message.empty());
        EXPECT_EQ(out.dimension, c.n) << c.extent;
        // The extent is kept as given, neither rounded nor limited: a dimension of 2048 can stand
        // for 3000 frame pixels.
        EXPECT_EQ(out.crop_extent, c.extent);
        EXPECT_TRUE(out.valid()) << c.extent;
        const size_t plane = static_cast<size_t>(c.n) * c.n;
        EXPECT_EQ(out.detail_residual.size(), 3 * plane);
        EXPECT_EQ(out.photograph.size(), 3 * plane);
        EXPECT_EQ(out.face_support.size(), plane);
    }
}

// With no neighbours and no refinement, the photograph is the crop itself and the residual is its
// clamped high pass. The optional layers stay empty, which tells a reader of the source that they
// do not exist.
TEST(UhdDetailSourcePreparation, SingleFrameSourceHoldsTheCropItsResidualAndSupport) {
    const Fixture f(512.0, 0.02);
    UhdDetailSource out;
    ASSERT_TRUE(PrepareUhdDetailSource(f.scene.View(), f.crop, f.landmarks, f.neutral, out).ok());
    ASSERT_EQ(out.dimension, 512);
    // An unreduced crop at whole-pixel offsets is the frame's own pixels.
    const cv::Mat native = const_cast<Scene&>(f.scene).Mat()(cv::Rect(kLeft, kLeft, 512, 512)).clone();
    EXPECT_LE(cv::norm(AsMat(out.photograph, 512, 3), native, cv::NORM_INF), 1e-5);
    EXPECT_LE(cv::norm(AsMat(out.detail_residual, 512, 3), OwnResidual(native, 1.0), cv::NORM_INF), 1e-5);
    EXPECT_TRUE(out.fine_detail.empty());
    EXPECT_TRUE(out.temporal_detail.empty());
    EXPECT_TRUE(out.grain_share.empty());
    EXPECT_FALSE(out.noise_model.valid);  // measured only for the source-anchored reprojection
    const cv::Mat support = AsMat(out.face_support, 512, 1);
    // Crop pixel 256 is frame pixel 94 + 256 = 350. Crop pixel 2 is frame pixel 96, while the
    // ring, with a radius of 150, starts at 200.
    EXPECT_FLOAT_EQ(support.at<float>(256, 256), 1.0f);  // the ring's centre
    EXPECT_FLOAT_EQ(support.at<float>(2, 2), 0.0f);      // far outside it
}

// Offsets of 2 and -2 lie outside the Standard radius of 1, so nothing is fused. In the
// source-anchored setting the residual is then left empty, and the source is still valid because a
// photograph can stand in for it.
TEST(UhdDetailSourcePreparation, SourceAnchoredWithoutEligibleNeighbourKeepsOnlyThePhotograph) {
    const Fixture f(640.0, 0.03);
    for (const bool grain : {true, false}) {
        UhdDetailExecutionOptions options;
        options.sourceAnchored = 1;
        // Grain estimation decides whether the noise model is measured; it must not change which
        // layers are kept.
        options.estimatePlateNoise = grain;
        const Prepared run = Prepare(f, Mode::Standard, {Neighbour(2, f.scene), Neighbour(-2, f.scene)}, options);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_TRUE(run.source.valid());
        EXPECT_TRUE(run.source.detail_residual.empty());
        EXPECT_TRUE(run.source.fine_detail.empty());
        EXPECT_TRUE(run.source.temporal_detail.empty());
        EXPECT_EQ(run.source.photograph.size(), 3u * 640 * 640);
        EXPECT_EQ(run.source.noise_model.valid, grain) << "grain " << grain;
        // Neighbours out of range count as requested, not as rejected, when none of them is
        // eligible.
        EXPECT_EQ(run.diagnostics.rejected_neighbors, 0);
        EXPECT_EQ(run.diagnostics.requested_neighbors, 2);
    }
}

TEST(UhdDetailSourcePreparation, RefinedDetailWithoutFusionKeepsItsOwnFineBand) {
    const Fixture f(512.0, 0.02);
    UhdDetailExecutionOptions options;
    // Splits the residual in two even without fusion: the fine band is the residual minus its own
    // blur at sigma 0.8.
    options.refineDetail = true;
    UhdDetailSource out;
    ASSERT_TRUE(PrepareUhdDetailSource(f.scene.View(), f.crop, f.landmarks, f.neutral, out, options).ok());
    const cv::Mat native = const_cast<Scene&>(f.scene).Mat()(cv::Rect(kLeft, kLeft, 512, 512)).clone();
    const cv::Mat own = OwnResidual(native, 1.0);
    cv::Mat blurred;
    cv::GaussianBlur(own, blurred, cv::Size(0, 0), 0.8, 0.8, cv::BORDER_REPLICATE);
    ASSERT_EQ(out.fine_detail.size(), 3u * 512 * 512);
    // The band is taken from the clamped residual, so it is compared with that and not with a band
    // cut directly from the crop.
    EXPECT_LE(cv::norm(AsMat(out.fine_detail, 512, 3), own - blurred, cv::NORM_INF), 1e-5);
    // Blur plus fine band rebuilds the residual.
    EXPECT_LE(cv::norm(AsMat(out.detail_residual, 512, 3), own, cv::NORM_INF), 1e-5);
}

TEST(UhdDetailSourcePreparation, ModeOffAndOutOfRadiusNeighboursAreIgnoredCompletely) {
    const Fixture f;
    struct Case {
        Mode mode;
        std::vector<int> offsets;
    };
    // Off ignores even the offsets 1 and -1. Standard reaches one frame, so 2 is out; Strong
    // reaches two, so 3 is out. Offset 0 is the photograph itself and does not count as a
    // neighbour.
    const Case cases[] = {{Mode::Off, {-1, 1, 0, 5}}, {Mode::Standard, {-2, 2}}, {Mode::Strong, {3, 0}}};
    for (const Case& c : cases) {
        std::vector<UhdDetailTemporalFrame> neighbours;
        for (int offset : c.offsets) neighbours.push_back(Neighbour(offset, f.scene));
        const Prepared run = Prepare(f, c.mode, neighbours);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_EQ(run.diagnostics.requested_neighbors, static_cast<int>(c.offsets.size()));
        EXPECT_EQ(run.diagnostics.rejected_neighbors, 0);
        EXPECT_EQ(run.diagnostics.accepted_neighbors, 0);
        // The list stays empty because no offset here is eligible. As soon as one is, the others
        // are reported, as "-2:offset" in the selection test shows.
        EXPECT_TRUE(run.diagnostics.rejected_neighbor_list.empty());
        EXPECT_TRUE(run.source.temporal_detail.empty());
        EXPECT_FALSE(run.diagnostics.phase_reference_averaged);
    }
}

// A copy of the scene with a square of NaNs inside the crop (the crop sampler refuses it).
Scene WithNans(const Fixture& f) {
    // Copying the scene copies its pixel vector, so the NaNs written next do not reach the
    // fixture.
    Scene copy = f.scene;
    copy.Mat()(cv::Rect(300, 300, 4, 4)).setTo(cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
    return copy;
}

// The rejection list reads "offset:reason", joined by "; " in processing order, so one string
// checks the order, the reasons and the count.
TEST(UhdDetailSourcePreparation, NeighbourSelectionAndRejections) {
    const Fixture f;
    const Scene same = f.scene;
    const Scene nans = WithNans(f);
    Scene brighter = f.scene;
    brighter.Mat() += cv::Scalar::all(0.3);  // every grey difference 0.3: no pixel can be trusted
    // One column narrower than the photograph: 699 pixels against 700 is enough for a geometry
    // refusal.
    const Scene narrow = MakeScene(f.texture(cv::Rect(0, 0, kFrame - 1, kFrame)));
    UhdDetailTemporalFrame empty{1, {}};
    struct Case {
        const char* name;
        Mode mode;
        bool refineDetail;
        std::vector<UhdDetailTemporalFrame> neighbours;
        const char* list;
        int accepted;
        bool retryable;
    };
    // A repeated offset is a duplicate even if its first frame was refused, so a good second copy
    // does not replace a bad first one. With detail refinement a repeated offset loses both
    // copies. The crop sampler's refusal, "antialias", is the reason that marks the run as
    // retryable here.
    const Case cases[] = {
        {"processed in ascending order",
         Mode::Standard,
         false,
         {Neighbour(1, nans), Neighbour(-1, nans)},
         "-1:antialias; 1:antialias",
         0,
         true},
        {"first copy wins", Mode::Standard, false, {Neighbour(1, same), Neighbour(1, same)}, "1:duplicate", 1, false},
        {"detail consistency trusts no copy",
         Mode::Standard,
         true,
         {Neighbour(1, same), Neighbour(1, same)},
         "1:duplicate; 1:duplicate",
         0,
         false},
        {"outside the Standard radius",
         Mode::Standard,
         false,
         {Neighbour(-2, same), Neighbour(1, same)},
         "-2:offset",
         1,
         false},
        {"offset zero", Mode::Strong, false, {Neighbour(0, same), Neighbour(2, same)}, "0:offset", 1, false},
        {"repeat of a refused geometry",
         Mode::Standard,
         false,
         {Neighbour(1, narrow), Neighbour(1, same)},
         "1:geometry; 1:duplicate",
         0,
         false},
        {"no pixels", Mode::Robust, false, {empty}, "1:geometry", 0, false},
        {"nothing matches", Mode::Standard, false, {Neighbour(-1, brighter)}, "-1:low-confidence", 0, false},
    };
    for (const Case& c : cases) {
        UhdDetailExecutionOptions options;
        options.refineDetail = c.refineDetail;
        const Prepared run = Prepare(f, c.mode, c.neighbours, options);
        ASSERT_TRUE(run.status.ok()) << c.name << ": " << run.status.message;
        EXPECT_EQ(run.diagnostics.rejected_neighbor_list, c.list) << c.name;
        EXPECT_EQ(run.diagnostics.accepted_neighbors, c.accepted) << c.name;
        EXPECT_EQ(run.diagnostics.retryable_failure, c.retryable) << c.name;
        // The temporal detail exists exactly when a neighbour was accepted; otherwise the source
        // falls back to the single frame and stays valid.
        EXPECT_EQ(run.source.temporal_detail.empty(), c.accepted == 0) << c.name;
        EXPECT_TRUE(run.source.valid()) << c.name;
    }
}

// A luma-neutral colour dot of 3 x 3 pixels at crop pixel (256, 256) (the flow cannot see it), and
// a bright square at crop pixels 80..119 that no flow can match.
Scene WithDot(const Fixture& f, bool square) {
    Scene copy = f.scene;
    // A header onto the copy's pixels, so the additions below write into the scene that is
    // returned.
    cv::Mat m = copy.Mat();
    // Green drops by 0.2 x 0.299 / 0.587, about 0.102, which cancels the red rise in luma: 0.299 x
    // 0.2 - 0.587 x 0.102 = 0. The neighbour thus stays fully trusted at the dot while its colour
    // residual differs.
    m(cv::Rect(kLeft + 255, kLeft + 255, 3, 3)) += cv::Scalar(0.2, -0.2 * 0.299 / 0.587, 0.0);
    if (square) m(cv::Rect(kLeft + 80, kLeft + 80, 40, 40)) += cv::Scalar::all(0.5);
    return copy;
}

TEST(UhdDetailSourcePreparation, FusedDetailWeighsNeighboursByModeAndClipsOutliersInRobust) {
    const Fixture f;
    const Scene same = f.scene;
    const Scene dotted = WithDot(f, false);
    const cv::Mat own = OwnResidual(const_cast<Scene&>(f.scene).Mat()(cv::Rect(kLeft, kLeft, 512, 512)).clone(), 1.0);
    const cv::Mat theirs = OwnResidual(WithDot(f, false).Mat()(cv::Rect(kLeft, kLeft, 512, 512)).clone(), 1.0);
    // Fusion is a weighted mean of residuals, so frames equal to the photograph add nothing to the
    // change and the dotted frame's difference alone predicts it.
    const cv::Mat delta = theirs - own;

    struct Case {
        const char* name;
        Mode mode;
        std::vector<UhdDetailTemporalFrame> neighbours;
        // temporal detail at a pixel as a function of the dotted neighbour's residual difference
        double (*expected)(double);
    };
    // The photograph weighs 1 and a neighbour at distance 1 weighs 0.45 in Standard, so d = 0.1
    // gives 0.045 / 1.45 = 0.031. In Strong and Robust the weights are 0.55 at distance 1 and 0.3
    // at distance 2, and the sum is 1 + 2 x 0.55 + 2 x 0.3 = 2.7.
    const Case cases[] = {
        {"Standard, one neighbour", Mode::Standard, {Neighbour(1, dotted)}, [](double d) { return 0.45 * d / 1.45; }},
        {"Strong, four neighbours",
         Mode::Strong,
         {Neighbour(2, same), Neighbour(1, dotted), Neighbour(-1, same), Neighbour(-2, same)},
         [](double d) { return 0.55 * d / 2.7; }},
        // Median and spread come from the agreeing frames (MAD 0, spread floor 0.002), so the dot
        // is clipped to 6 x 0.002 before the weighted mean.
        {"Robust, four neighbours",
         Mode::Robust,
         {Neighbour(2, same), Neighbour(1, dotted), Neighbour(-1, same), Neighbour(-2, same)},
         [](double d) { return 0.55 * std::clamp(d, -0.012, 0.012) / 2.7; }},
    };
    for (const Case& c : cases) {
        const Prepared run = Prepare(f, c.mode, c.neighbours);
        ASSERT_TRUE(run.status.ok()) << c.name << ": " << run.status.message;
        EXPECT_EQ(run.diagnostics.accepted_neighbors, static_cast<int>(c.neighbours.size())) << c.name;
        ASSERT_EQ(run.source.temporal_detail.size(), 3u * 512 * 512) << c.name;
        const cv::Mat temporal = AsMat(const_cast<std::vector<float>&>(run.source.temporal_detail), 512, 3);
        double largest = 0.0;
        // The dot covers pixels 255 to 257 and the sigma-1 blur spreads its residual a few pixels
        // further; the window takes in that halo as well.
        for (int y = 250; y <= 262; ++y) {
            for (int x = 250; x <= 262; ++x) {
                for (int ch = 0; ch < 3; ++ch) {
                    const double d = delta.at<cv::Vec3f>(y, x)[ch];
                    EXPECT_NEAR(temporal.at<cv::Vec3f>(y, x)[ch], c.expected(d), 2e-4)
                        << c.name << " at " << x << "," << y << " channel " << ch;
                    largest = std::max(largest, std::abs(d));
                }
            }
        }
        // Without a difference well above 0.012 the clipping would change nothing, and the Robust
        // row would pass with the Strong formula.
        EXPECT_GT(largest, 0.03) << "the dot must stand out of the clipping range";
        // The fused residual stays in range and the photograph is the crop plus the temporal detail.
        const cv::Mat photograph = AsMat(const_cast<std::vector<float>&>(run.source.photograph), 512, 3);
        // No clone is needed here, since the crop is added to and not filtered.
        const cv::Mat native = const_cast<Scene&>(f.scene).Mat()(cv::Rect(kLeft, kLeft, 512, 512));
        EXPECT_LE(cv::norm(photograph, native + temporal, cv::NORM_INF), 1e-5) << c.name;
        EXPECT_TRUE(cv::checkRange(AsMat(const_cast<std::vector<float>&>(run.source.detail_residual), 512, 3), true,
                                   nullptr, -0.18 - 1e-6, 0.18 + 1e-6))
            << c.name;
    }
}

// The rest of the frame matches, so the neighbour is accepted as a whole; inside the bright square
// its confidence must be exactly zero, which leaves a temporal detail of zero rather than a small
// one.
TEST(UhdDetailSourcePreparation, PixelsNoNeighbourMatchesKeepTheOwnResidualExactly) {
    const Fixture f;
    const Scene squared = WithDot(f, true);
    for (const Mode mode : {Mode::Standard, Mode::Strong, Mode::Robust}) {
        const Prepared run = Prepare(f, mode, {Neighbour(1, squared)});
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        ASSERT_EQ(run.diagnostics.accepted_neighbors, 1);
        const cv::Mat temporal = AsMat(const_cast<std::vector<float>&>(run.source.temporal_detail), 512, 3);
        // The square covers crop pixels 80 to 119. Testing 88 to 111 leaves 8 pixels on each side,
        // where warped and blurred values from outside can mix in. The reshape is needed because
        // countNonZero takes one channel.
        EXPECT_EQ(cv::countNonZero(temporal(cv::Rect(88, 88, 24, 24)).reshape(1)), 0) << static_cast<int>(mode);
    }
}

TEST(UhdDetailSourcePreparation, IndependentNoiseOfNeighboursIsAveragedAway) {
    // The photograph's noise seed is 141 and the neighbours use 7 and 8, so the noise differs
    // between the three frames while the texture is shared.
    const Fixture f(512.0, 0.02, 41);
    const Scene before = MakeScene(f.texture, 0.02, 7);
    const Scene after = MakeScene(f.texture, 0.02, 8);
    const cv::Mat native = const_cast<Scene&>(f.scene).Mat()(cv::Rect(kLeft, kLeft, 512, 512)).clone();
    const double nativeEnergy = HighPassEnergy(native);
    const double textureEnergy = HighPassEnergy(f.texture(cv::Rect(kLeft, kLeft, 512, 512)).clone());
    struct Case {
        Mode mode;
        bool refineNativeFlow;
        double weight;  // base weight of the neighbours at distance 1
    };
    for (const Case& c :
         {Case{Mode::Standard, false, 0.45}, Case{Mode::Strong, false, 0.55}, Case{Mode::Strong, true, 0.55}}) {
        UhdDetailExecutionOptions options;
        options.refineNativeFlow = c.refineNativeFlow;
        const Prepared run = Prepare(f, c.mode, {Neighbour(1, after), Neighbour(-1, before)}, options);
        const std::string label = std::to_string(static_cast<int>(c.mode)) + (c.refineNativeFlow ? " refined" : "");
        ASSERT_TRUE(run.status.ok()) << label << ": " << run.status.message;
        EXPECT_EQ(run.diagnostics.accepted_neighbors, 2) << label;
        EXPECT_EQ(run.diagnostics.rejected_neighbors, 0) << label;
        EXPECT_GT(run.diagnostics.mean_coverage, 0.9) << label;
        EXPECT_NEAR(run.diagnostics.mean_acceptance, 1.0, 1e-12) << label;
        // The confidence scales the base weight down where frames disagree, so its mean cannot
        // exceed that weight.
        EXPECT_LE(run.diagnostics.mean_confidence, c.weight + 1e-6) << label;
        const cv::Mat photograph = AsMat(const_cast<std::vector<float>&>(run.source.photograph), 512, 3);
        EXPECT_LT(HighPassEnergy(photograph), 0.8 * nativeEnergy) << label;
        // Nearly all of it: fully trusted everywhere, the noise's energy would fall to
        // (1 + 2w^2) / (1 + 2w)^2 of itself while the texture's stays; the neighbours' confidence
        // falls only beside the texture's edges.
        const double kept = (1.0 + 2.0 * c.weight * c.weight) / ((1.0 + 2.0 * c.weight) * (1.0 + 2.0 * c.weight));
        // Independent noise adds its energy to the texture's, so the difference of the two
        // energies estimates the noise. With w = 0.45 the kept part is 1.405 / 3.61 = 0.389, with
        // w = 0.55 it is 1.605 / 4.41 = 0.364.
        const double fullyTrusted = textureEnergy + kept * (nativeEnergy - textureEnergy);
        EXPECT_LT(HighPassEnergy(photograph), fullyTrusted + 0.03 * nativeEnergy) << label;

        EXPECT_EQ(run.diagnostics.native_refinement, c.refineNativeFlow) << label;
        if (c.refineNativeFlow) {
            // A neighbour whose flow cannot be refined falls back to the unrefined flow and stays
            // in the fusion, so the two counts add up to the accepted neighbours.
            EXPECT_EQ(run.diagnostics.native_refined + run.diagnostics.native_refine_fallbacks, 2) << label;
            EXPECT_GT(run.diagnostics.native_refine_dimension, 0) << label;
        } else {
            EXPECT_EQ(run.diagnostics.native_refined, 0) << label;
            EXPECT_EQ(run.diagnostics.native_refine_dimension, 0) << label;
            // Where both neighbours were fully trusted, the remaining grain share is
            // 2 / S1 - S2 / S1^2 with S1 = 1 + 2w and S2 = 1 + 2w^2.
            const double s1 = 1.0 + 2.0 * c.weight;
            const double s2 = 1.0 + 2.0 * c.weight * c.weight;
            // A copy, because nth_element reorders its input and the run is const.
            std::vector<float> share = run.source.grain_share;
            ASSERT_EQ(share.size(), 512u * 512u) << label;
            std::nth_element(share.begin(), share.begin() + share.size() / 2, share.end());
            // The median passes over the pixels beside edges, where confidence is lower. Expected
            // are 1.053 - 0.389 = 0.663 for w = 0.45 and 0.952 - 0.364 = 0.588 for w = 0.55.
            EXPECT_NEAR(share[share.size() / 2], 2.0 / s1 - s2 / (s1 * s1), 0.01) << label;
        }
    }
}

TEST(UhdDetailSourcePreparation, GrainShareNeedsGrainAndFusion) {
    const Fixture f(512.0, 0.02);
    const Scene other = MakeScene(f.texture, 0.02, 9);
    struct Case {
        bool grain;
        bool fused;
    };
    // Each row leaves out one of the two conditions, so either one missing has to be enough to
    // keep the grain share empty.
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        UhdDetailExecutionOptions options;
        options.estimatePlateNoise = c.grain;
        const std::vector<UhdDetailTemporalFrame> neighbours =
            c.fused ? std::vector<UhdDetailTemporalFrame>{Neighbour(1, other)} : std::vector<UhdDetailTemporalFrame>{};
        const Prepared run = Prepare(f, Mode::Standard, neighbours, options);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_TRUE(run.source.grain_share.empty()) << c.grain << c.fused;
        EXPECT_EQ(run.diagnostics.mean_coverage > 0.0, c.fused);
    }
}

TEST(UhdDetailSourcePreparation, PhaseOffsetsOfAnAveragedReferenceAreQuantised) {
    // Not const, because the neutral face is replaced below.
    Fixture f(512.0, 0.01);
    // The neutral face is the crop moved left by 1.3 pixels.
    cv::Mat shifted;
    // warpAffine takes this as the map from source to output, so content at x lands at x - 1.3 and
    // the offset to be found is +1.3.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, -1.3, 0, 1, 0);
    cv::warpAffine(f.texture(cv::Rect(kLeft, kLeft, 512, 512)), shifted, m, cv::Size(512, 512), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    f.neutral = Interleaved(shifted);
    const Scene other = MakeScene(f.texture, 0.01, 11);
    const Prepared run = Prepare(f, Mode::Standard, {Neighbour(1, other)});
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    EXPECT_FALSE(run.diagnostics.face_alignment);
    EXPECT_TRUE(run.diagnostics.phase_reference_averaged);
    ASSERT_TRUE(run.diagnostics.alignment_accepted);
    EXPECT_EQ(run.diagnostics.alignment_weight, 1.0);
    const double sixteenths = 16.0 * run.source.alignment_dx;
    // The offset has to be a whole number of sixteenths of a pixel: 1.3 x 16 = 20.8, and the
    // nearest step is 21 / 16 = 1.3125.
    EXPECT_EQ(sixteenths, std::round(sixteenths));
    EXPECT_NEAR(run.source.alignment_dx, 1.3, 0.2);
    EXPECT_EQ(run.source.alignment_dx, run.diagnostics.alignment_dx);
    EXPECT_EQ(16.0 * run.source.alignment_dy, std::round(16.0 * run.source.alignment_dy));
}

TEST(UhdDetailSourcePreparation, ProvidedAlignmentIsReportedAsFaceAlignment) {
    const Fixture f;
    const Scene other = f.scene;
    struct Case {
        NeutralAlignmentResult given;
        double dx;
    };
    // The second alignment is flagged as accepted and has a high score, yet its offset of 3.5
    // pixels is dropped: the source gets 0, and acceptance and weight are cleared. In the first,
    // 1.23 x 16 = 19.68 is not whole, so an exact match rules out rounding to sixteenths.
    for (const Case& c : {Case{{1.23, -0.5, 0.95, true}, 1.23}, Case{{3.5, 0.0, 0.99, true}, 0.0}}) {
        UhdDetailExecutionOptions options;
        // The options hold a pointer, so the given result has to live until the run returns; the
        // loop's case does.
        options.alignment = &c.given;
        const Prepared run = Prepare(f, Mode::Standard, {Neighbour(1, other)}, options);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_TRUE(run.diagnostics.face_alignment);
        EXPECT_FALSE(run.diagnostics.phase_reference_averaged);
        EXPECT_EQ(run.diagnostics.accepted_neighbors, 1);
        EXPECT_EQ(run.source.alignment_dx, c.dx);  // no quantisation outside phase alignment
        const bool stands = c.dx != 0.0;
        EXPECT_EQ(run.diagnostics.alignment_accepted, stands);
        EXPECT_EQ(run.diagnostics.alignment_weight, stands ? FaceAlignmentWeight(0.95) : 0.0);
    }
}

// A first run that does not cancel counts how often the callback is polled; the preparation is
// then repeated once per poll and stopped there. This relies on the number of polls being the same
// from run to run.
TEST(UhdDetailSourcePreparation, CancellationAtEveryStageReturnsCancelledAndPublishes) {
    const Fixture f(520.0, 0.02);
    const Scene after = MakeScene(f.texture, 0.02, 13);
    // One neighbour passes every check of the loop; a second would only repeat them.
    const std::vector<UhdDetailTemporalFrame> neighbours = {Neighbour(1, after), Neighbour(5, after)};
    for (const bool refine : {false, true}) {
        // The callback is copied along with the options, so the counter is shared through a
        // pointer; a counter captured by value would be counted up in a copy.
        auto calls = std::make_shared<int>(0);
        UhdDetailExecutionOptions counting;
        counting.refineNativeFlow = refine;
        counting.cancel = [calls] {
            ++*calls;
            return false;
        };
        ASSERT_TRUE(Prepare(f, Mode::Strong, neighbours, counting).status.ok());
        const int total = *calls;
        // Guards the loop below, which would pass without testing anything if the callback were
        // hardly polled.
        ASSERT_GT(total, 8);
        for (int stop = 0; stop < total; ++stop) {
            auto seen = std::make_shared<int>(0);
            UhdDetailExecutionOptions options = counting;
            // The old count is compared, so stop 0 cancels at the first poll and stop 3 lets three
            // polls pass. It keeps answering true afterwards, as a real cancellation would.
            options.cancel = [seen, stop] { return (*seen)++ >= stop; };
            const Prepared run = Prepare(f, Mode::Strong, neighbours, options);
            EXPECT_EQ(run.status.code, StatusCode::Cancelled) << "refine " << refine << " stop " << stop;
            EXPECT_FALSE(run.source.valid()) << stop;
            EXPECT_GE(run.diagnostics.total_ms, 0.0) << stop;
            // The neighbour at offset 5 is beyond the Strong radius but still counts as requested,
            // at whichever stage the run ends.
            EXPECT_EQ(run.diagnostics.requested_neighbors, 2) << stop;
        }
    }
}

TEST(UhdDetailSourcePreparation, LargeFaceWithFullLandmarksUsesFaceAlignment) {
    const cv::Mat texture = Texture(1400, 1400, 51);
    const Scene frame = MakeScene(texture, 0.01, 52);
    const Scene before = MakeScene(texture, 0.01, 53);
    const Scene after = MakeScene(texture, 0.01, 54);
    const CropTransform crop = AxisCrop(250.0, 230.0, 900.0);
    // 203 points select face alignment instead of phase alignment. The ring's centre, (700, 680),
    // is the centre of the crop: 250 + 450 and 230 + 450.
    const std::vector<Point2d> landmarks = Ring(203, 700.0, 680.0, 300.0, 320.0);
    cv::Mat neutral;
    // Wraps the crop's nine matrix values without copying them; the cast is needed because this
    // Mat constructor takes a mutable pointer, and the warp merely reads them.
    const cv::Mat imageToCrop(3, 3, CV_64F, const_cast<double*>(crop.imageToCrop.data()));
    cv::warpPerspective(texture, neutral, imageToCrop, cv::Size(512, 512), cv::INTER_AREA);
    const std::vector<UhdDetailTemporalFrame> neighbours = {Neighbour(-1, before), Neighbour(1, after)};
    UhdDetailSource out;
    UhdDetailTemporalDiagnostics diagnostics;
    const Status status = PrepareTemporalUhdDetailSource(frame.View(), crop, landmarks, Interleaved(neutral),
                                                         Mode::Standard, neighbours, out, &diagnostics);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(out.valid());
    EXPECT_EQ(out.dimension, 900);
    EXPECT_EQ(diagnostics.accepted_neighbors, 2);
    EXPECT_GT(diagnostics.parallel_row_stages, 0);

    const std::string timings = FormatUhdDetailTemporalTimings(diagnostics);
    std::istringstream fields(timings);
    std::vector<std::string> keys;
    // Splits at white space and keeps the part before "=", so a value containing a space would
    // show up as an extra key.
    for (std::string field; fields >> field;) keys.push_back(field.substr(0, field.find('=')));
    // Names and order are both compared, so a field that is added, renamed or moved in the timing
    // line has to be changed here too.
    const std::vector<std::string> expected = {"support_mask_ms",
                                               "native_residual_ms",
                                               "temporal_neighbors_ms",
                                               "temporal_fusion_ms",
                                               "alignment_ms",
                                               "output_copy_ms",
                                               "total_ms",
                                               "parallel_row_stages",
                                               "flow_abort_stall_ms",
                                               "retryable_failure",
                                               "alignment_method",
                                               "alignment_accepted",
                                               "alignment_dx",
                                               "alignment_dy",
                                               "alignment_response",
                                               "alignment_weight",
                                               "mean_acceptance",
                                               "native_refine_ms",
                                               "native_refinement",
                                               "native_refined",
                                               "native_refine_fallbacks",
                                               "native_refine_dimension"};
    EXPECT_EQ(keys, expected);
    // The spaces on both sides make the search match the whole field, not a longer value that
    // begins with "face".
    EXPECT_NE(timings.find(" alignment_method=face "), std::string::npos) << timings;
}

// Running rows in parallel may change the speed but not a single bit of the result, so the buffers
// are compared exactly and without a tolerance.
TEST(UhdDetailSourcePreparation, SerialRowsGiveTheSameSourceWithoutParallelStages) {
    const Fixture f(600.0, 0.02);
    const Scene other = MakeScene(f.texture, 0.02, 14);
    UhdDetailExecutionOptions serial;
    serial.serial = true;
    const Prepared a = Prepare(f, Mode::Robust, {Neighbour(1, other)}, serial);
    const Prepared b = Prepare(f, Mode::Robust, {Neighbour(1, other)});
    ASSERT_TRUE(a.status.ok() && b.status.ok());
    EXPECT_EQ(a.diagnostics.parallel_row_stages, 0);
    // Support, consistency, native map, grain sums, reference sums (phase alignment), robust fusion,
    // reference average and grain share: eight parallel stages.
    EXPECT_EQ(b.diagnostics.parallel_row_stages, 8);
    EXPECT_EQ(a.source.photograph, b.source.photograph);
    EXPECT_EQ(a.source.detail_residual, b.source.detail_residual);
    EXPECT_EQ(a.source.face_support, b.source.face_support);
}

TEST(UhdDetailSourcePreparation, FramesAreOnlyRead) {
    // Extents that reduce the frame make the crop sampler prefilter it; the frames stay untouched.
    for (const double extent : {512.0, 600.0, 1200.0}) {
        const Fixture f(extent, 0.02);
        const Scene other = MakeScene(f.texture, 0.02, 15);
        // Snapshots of the whole frames, not just the crops, so a write outside the crop is
        // noticed as well.
        const std::vector<float> frameBefore = f.scene.pixels;
        const std::vector<float> otherBefore = other.pixels;
        const Prepared run = Prepare(f, Mode::Strong, {Neighbour(1, other)});
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_TRUE(f.scene.pixels == frameBefore) << extent;
        EXPECT_TRUE(other.pixels == otherBefore) << extent;
    }
}

// The record is optional: a null pointer must be accepted and the source still be prepared.
TEST(UhdDetailSourcePreparation, WithoutCallerRecordNothingIsPublished) {
    const Fixture f;
    UhdDetailSource out;
    ASSERT_TRUE(
        PrepareTemporalUhdDetailSource(f.scene.View(), f.crop, f.landmarks, f.neutral, Mode::Off, {}, out, nullptr)
            .ok());
    EXPECT_TRUE(out.valid());
}

}  // namespace
}  // namespace velmora
