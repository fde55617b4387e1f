#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/CompositeRefinements.h"
#include "image/CropTransform.h"
#include "image/DecodedFaceWarpInternal.h"
#include "image/FaceCompositor.h"
#include "image/PlateGrain.h"
#include "tests/image/SyntheticFace.h"

namespace velmora::native {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The 512 crop covers frame pixels 150..406 x 100..356 at half scale.
CropTransform HalfCrop(double ox = 150, double oy = 100) {
    CropTransform crop;
    crop.cropToImage = {0.5, 0, ox, 0, 0.5, oy, 0, 0, 1};
    crop.imageToCrop = {2, 0, -2 * ox, 0, 2, -2 * oy, 0, 0, 1};
    crop.centre = {ox + 128, oy + 128};
    crop.extent = 256;
    crop.size = 512;
    return crop;
}

cv::Mat Plate(int channels = 3) {
    cv::Mat plate(kHeight, kWidth, CV_32FC(channels));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int k = 0; k < channels; ++k)
                plate.ptr<float>(y)[x * channels + k] =
                    k == 3 ? 1.0f : 0.3f + 0.2f * std::sin(0.05f * x + 0.3f * k) * std::cos(0.04f * y);
    return plate;
}

std::vector<float> Constant(int n, cv::Vec3f colour) {
    std::vector<float> face(static_cast<size_t>(n) * n * 3);
    for (size_t i = 0; i < face.size(); i += 3)
        for (int k = 0; k < 3; ++k) face[i + k] = colour[k];
    return face;
}

FloatImageView View(const cv::Mat& m) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / 4), false};
}
MutableFloatImageView Mutable(cv::Mat& m) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / 4)};
}

// The paste-back mask warped into the frame the way the compositor places it.
cv::Mat ExpectedMask(const CropTransform& crop) {
    const cv::Mat mask512(512, 512, CV_32FC1, const_cast<float*>(LivePortraitPasteBackMask512().data()));
    cv::Mat warped;
    cv::warpPerspective(mask512, warped, cv::Mat(3, 3, CV_64F, const_cast<double*>(crop.cropToImage.data())),
                        {kWidth, kHeight}, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    return warped;
}

struct Composite {
    cv::Mat source = Plate();
    cv::Mat output = source.clone();
    std::vector<float> decoded = Constant(512, {0.9f, 0.2f, 0.1f});
    FaceCompositeRequest request;
    WarpedMaskCache cache{16u << 20};
    FaceCompositeDiagnostics diagnostics;
    PixelBounds bounds;

    Composite() {
        request.decoded = decoded;
        request.decodedSize = 512;
        request.crop = HalfCrop();
        request.amount = 0.75;
        request.encoding = HostEncoding::Srgb;
        request.refinements = &DetailCompositeRefinements();
        Bind();
    }
    void Bind() {
        request.source = View(source);
        request.output = Mutable(output);
        request.outputWindow = {0, 0, source.cols, source.rows};
    }
    Status Run() { return CompositeDecodedFace(request, cache, &diagnostics, &bounds); }
};

TEST(CompositeDecodedFace, DecodedFaceBlendsThroughTheMaskAndNothingElseChanges) {
    Composite c;
    ASSERT_TRUE(c.Run().ok());
    EXPECT_EQ(c.diagnostics.decoded_filter, DecodedWarpFilter::AdaptiveCubic);
    EXPECT_FALSE(c.diagnostics.mask_cache_hit);
    EXPECT_EQ(c.bounds.x1, 148);
    EXPECT_EQ(c.bounds.y1, 98);
    EXPECT_EQ(c.bounds.x2, 409);
    EXPECT_EQ(c.bounds.y2, 359);

    const cv::Mat mask = ExpectedMask(c.request.crop);
    int blended = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const cv::Vec3f& in = c.source.at<cv::Vec3f>(y, x);
            const cv::Vec3f& out = c.output.at<cv::Vec3f>(y, x);
            const float m = mask.at<float>(y, x);
            if (m <= 0.0f) {
                ASSERT_EQ(std::memcmp(&in, &out, sizeof(in)), 0) << x << "," << y;
                continue;
            }
            ++blended;
            if (m < 1.0f) continue;  // the border of the warped face also carries filter fall-off
            const float w = 0.75f;
            EXPECT_NEAR(out[0], in[0] * (1 - w) + 0.9f * w, 1e-5) << x << "," << y;
            EXPECT_NEAR(out[2], in[2] * (1 - w) + 0.1f * w, 1e-5) << x << "," << y;
        }
    }
    EXPECT_GT(blended, 240 * 240);

    // The same placement again comes from the mask cache.
    c.output = c.source.clone();
    c.Bind();
    ASSERT_TRUE(c.Run().ok());
    EXPECT_TRUE(c.diagnostics.mask_cache_hit);
    EXPECT_EQ(c.diagnostics.mask_warp_ms, 0.0);
    EXPECT_EQ(c.cache.Statistics().entries, 1u);

    // A preview uses the bilinear filter.
    c.request.interactivePreview = true;
    ASSERT_TRUE(c.Run().ok());
    EXPECT_EQ(c.diagnostics.decoded_filter, DecodedWarpFilter::Bilinear);
}

TEST(CompositeDecodedFace, OutputWindowAndPresentedLayer) {
    Composite c;
    // The output buffer covers only frame columns 300..500, rows 200..300 of the source view.
    c.output = cv::Mat(100, 200, CV_32FC3, cv::Scalar::all(-1));
    c.request.output = Mutable(c.output);
    c.request.outputWindow = {300, 200, 500, 300};
    PresentedCompositeLayer layer;
    c.request.presentedLayer = &layer;
    ASSERT_TRUE(c.Run().ok());
    EXPECT_EQ(c.bounds.x1, 300);
    EXPECT_EQ(c.bounds.y1, 200);
    EXPECT_EQ(c.bounds.x2, 409);
    EXPECT_EQ(c.bounds.y2, 300);
    EXPECT_EQ(layer.x1, 300);
    EXPECT_EQ(layer.x2, 409);
    ASSERT_EQ(layer.weights.size(), 109u * 100u);
    ASSERT_EQ(layer.colours.size(), 109u * 100u * 3u);
    // Inside: weight = mask x amount and premultiplied colour; right of the ROI: untouched.
    const size_t centre = static_cast<size_t>(50) * 109 + 20;  // frame (320, 250)
    EXPECT_FLOAT_EQ(layer.weights[centre], 0.75f);
    EXPECT_NEAR(layer.colours[centre * 3], 0.9f * 0.75f, 1e-6);
    EXPECT_EQ(c.output.at<cv::Vec3f>(50, 150), cv::Vec3f(-1, -1, -1));
    const cv::Vec3f& in = c.source.at<cv::Vec3f>(250, 320);
    EXPECT_NEAR(c.output.at<cv::Vec3f>(50, 20)[0], in[0] * 0.25f + 0.9f * 0.75f, 1e-5);
}

TEST(CompositeDecodedFace, NothingToDo) {
    Composite c;
    c.request.crop = HalfCrop(2000, 100);  // entirely right of the frame
    ASSERT_TRUE(c.Run().ok());
    EXPECT_EQ(c.bounds.x2, 0);
    EXPECT_EQ(cv::norm(c.source, c.output, cv::NORM_INF), 0.0);
    // A ROI that misses the output window.
    Composite d;
    d.output = cv::Mat(50, 50, CV_32FC3, cv::Scalar::all(-1));
    d.request.output = Mutable(d.output);
    d.request.outputWindow = {0, 0, 50, 50};
    ASSERT_TRUE(d.Run().ok());
    EXPECT_EQ(d.bounds.x2, 0);
    EXPECT_EQ(d.output.at<cv::Vec3f>(10, 10), cv::Vec3f(-1, -1, -1));
}

TEST(CompositeDecodedFace, DecodedSizes) {
    Composite c;
    c.decoded = Constant(1024, {0.9f, 0.2f, 0.1f});
    c.request.decoded = c.decoded;
    c.request.decodedSize = 1024;
    ASSERT_TRUE(c.Run().ok());
    EXPECT_NEAR(c.output.at<cv::Vec3f>(228, 278)[0], c.source.at<cv::Vec3f>(228, 278)[0] * 0.25f + 0.9f * 0.75f, 1e-5);

    c.decoded = Constant(200, {0.9f, 0.2f, 0.1f});
    c.request.decoded = c.decoded;
    c.request.decodedSize = 200;
    Status status = c.Run();
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Decoded paste-back transform is invalid.");

    c.request.decodedSize = 0;
    status = c.Run();
    EXPECT_EQ(status.code, StatusCode::InvalidLayout);
    EXPECT_EQ(status.message, "Decoded face dimension is invalid.");

    c.request.decodedSize = 512;
    status = c.Run();  // 120,000 floats for n = 512
    EXPECT_EQ(status.code, StatusCode::InvalidLayout);
    EXPECT_EQ(status.message, "Decoded face payload has an invalid size.");
    c.request.decoded = {};
    EXPECT_EQ(c.Run().message, "Decoded face payload has an invalid size.");
}

TEST(CompositeDecodedFace, InvalidViews) {
    struct Case {
        const char* name;
        void (*change)(Composite&);
    };
    static cv::Mat rgba = Plate(4);
    static cv::Mat twoChannels(kHeight, kWidth, CV_32FC2, cv::Scalar::all(0));
    const Case cases[] = {
        {"null source", [](Composite& c) { c.request.source.data = nullptr; }},
        {"null output", [](Composite& c) { c.request.output.data = nullptr; }},
        {"two channels", [](Composite& c) { c.request.source = View(twoChannels); }},
        {"channel mismatch", [](Composite& c) { c.request.source = View(rgba); }},
        {"window past the source",
         [](Composite& c) {
             c.request.outputWindow = {0, 0, kWidth + 1, kHeight};
         }},
        {"empty window",
         [](Composite& c) {
             c.request.outputWindow = {10, 0, 10, kHeight};
         }},
        {"output size",
         [](Composite& c) {
             c.request.outputWindow = {1, 0, kWidth, kHeight};
         }},
        {"short stride", [](Composite& c) { c.request.source.rowStride = kWidth * 3 - 1; }},
        {"most negative stride",
         [](Composite& c) { c.request.output.rowStride = std::numeric_limits<int64_t>::min(); }},
        {"unaddressable extent", [](Composite& c) { c.request.source.rowStride = int64_t{1} << 60; }},
    };
    for (const Case& test : cases) {
        Composite c;
        test.change(c);
        const Status status = c.Run();
        EXPECT_EQ(status.code, StatusCode::InvalidLayout) << test.name;
        EXPECT_EQ(status.message, "Composite image views are invalid.") << test.name;
        EXPECT_EQ(cv::norm(c.source, c.output, cv::NORM_INF), 0.0) << test.name;
    }
}

std::vector<Point2d> FrameFace(const CropTransform& crop) {
    std::vector<Point2d> points = test_faces::CropFace();
    for (Point2d& p : points) p = TransformPoint(crop.cropToImage, p);
    return points;
}

TEST(CompositeDecodedFace, RegionMaskLimitsTheEdit) {
    Composite c;
    const std::vector<Point2d> landmarks = FrameFace(c.request.crop);
    c.request.landmarks = landmarks;
    c.request.regionMask.mode = 2;  // mouth only
    c.request.regionMask.feather = 0;
    ASSERT_TRUE(c.Run().ok());
    // Crop (256, 350) is the mouth: frame (278, 275); crop (256, 200) the nose bridge: frame (278, 200).
    EXPECT_NE(c.output.at<cv::Vec3f>(275, 278), c.source.at<cv::Vec3f>(275, 278));
    EXPECT_EQ(c.output.at<cv::Vec3f>(200, 278), c.source.at<cv::Vec3f>(200, 278));

    // The Masked Region output applies the region mask elsewhere: here the whole face blends.
    Composite d;
    d.request.landmarks = landmarks;
    d.request.regionMask.mode = 2;
    d.request.regionMask.output = 1;
    ASSERT_TRUE(d.Run().ok());
    EXPECT_NE(d.output.at<cv::Vec3f>(200, 278), d.source.at<cv::Vec3f>(200, 278));
}

TEST(CompositeDecodedFace, GeometryOnlyShowsTheMaskOverlay) {
    Composite c;
    const std::vector<Point2d> landmarks = FrameFace(c.request.crop);
    c.request.landmarks = landmarks;
    c.request.decoded = {};
    c.request.geometryOnly = true;
    c.request.maskOverlay = true;
    c.request.regionMask.mode = 1;
    c.request.regionMask.feather = 0;
    PresentedCompositeLayer layer;
    c.request.presentedLayer = &layer;
    ASSERT_TRUE(c.Run().ok());
    // Inside the face: the plate colour with the green tint, nothing of the decoded face.
    const cv::Vec3f in = c.source.at<cv::Vec3f>(250, 278);
    const cv::Vec3f out = c.output.at<cv::Vec3f>(250, 278);
    EXPECT_NEAR(out[1], in[1] * 0.55f + 1.0f * 0.45f, 1e-5);
    EXPECT_NEAR(out[0], in[0] * 0.55f + 0.05f * 0.45f, 1e-5);
    // Outside the face region the plate stays as it was.
    EXPECT_EQ(c.output.at<cv::Vec3f>(110, 160), c.source.at<cv::Vec3f>(110, 160));
    for (float w : layer.weights) ASSERT_EQ(w, 0.0f);
    // Without a mask mode the overlay switch does nothing.
    Composite d;
    d.request.decoded = {};
    d.request.geometryOnly = true;
    d.request.maskOverlay = true;
    ASSERT_TRUE(d.Run().ok());
    EXPECT_EQ(cv::norm(d.source, d.output, cv::NORM_INF), 0.0);
}

TEST(CompositeDecodedFace, DetailEditSupport) {
    Composite c;
    cv::Mat support(512, 512, CV_32FC1, cv::Scalar(1.0f));
    support(cv::Rect(0, 0, 256, 512)).setTo(0.0f);  // the left half of the crop keeps the plate
    c.request.detailEditSupport = &support;
    ASSERT_TRUE(c.Run().ok());
    EXPECT_EQ(c.output.at<cv::Vec3f>(228, 200), c.source.at<cv::Vec3f>(228, 200));
    EXPECT_NE(c.output.at<cv::Vec3f>(228, 340), c.source.at<cv::Vec3f>(228, 340));
    const cv::Mat direct = c.output.clone();
    EXPECT_EQ(c.cache.Statistics().entries, 1u);

    // With an identity the combined mask is cached too, with the same result.
    Composite d;
    d.request.detailEditSupport = &support;
    d.request.detailSupportIdentity = 77;
    ASSERT_TRUE(d.Run().ok());
    EXPECT_EQ(d.cache.Statistics().entries, 2u);
    EXPECT_EQ(cv::norm(direct, d.output, cv::NORM_INF), 0.0);
    ASSERT_TRUE(d.Run().ok());
    EXPECT_EQ(d.cache.Statistics().hits, 2u);

    for (const cv::Mat& bad :
         {cv::Mat(256, 256, CV_32FC1, cv::Scalar(1.0f)), cv::Mat(512, 512, CV_64FC1, cv::Scalar(1.0))}) {
        Composite e;
        e.request.detailEditSupport = &bad;
        const Status status = e.Run();
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid detail edit support.");
        EXPECT_EQ(cv::norm(e.source, e.output, cv::NORM_INF), 0.0);
    }
    cv::Mat withNan = support.clone();
    withNan.at<float>(3, 400) = std::numeric_limits<float>::quiet_NaN();
    Composite e;
    e.request.detailEditSupport = &withNan;
    EXPECT_EQ(e.Run().message, "Invalid detail edit support.");
}

TEST(CompositeDecodedFace, MotionBlurSmearsTheMaskAlongTheVelocity) {
    Composite still;
    ASSERT_TRUE(still.Run().ok());
    Composite moving;
    std::vector<float> velocity(512 * 512 * 2, 0.0f);
    for (size_t i = 0; i < velocity.size(); i += 2) velocity[i] = 40.0f;  // 20 frame pixels per frame
    moving.request.velocity = velocity;
    moving.request.motionBlur = 0.5;
    ASSERT_TRUE(moving.Run().ok());
    // The face interior keeps its colour; the left and right edges spread, rows above do not.
    EXPECT_NEAR(moving.output.at<cv::Vec3f>(228, 278)[0], still.output.at<cv::Vec3f>(228, 278)[0], 1e-4);
    EXPECT_NE(moving.output.at<cv::Vec3f>(228, 156), still.output.at<cv::Vec3f>(228, 156));
    EXPECT_EQ(moving.output.at<cv::Vec3f>(99, 278), still.output.at<cv::Vec3f>(99, 278));

    // A velocity of another length, or no shutter, turns the stage off without an error.
    Composite wrongLength;
    velocity.pop_back();
    wrongLength.request.velocity = velocity;
    wrongLength.request.motionBlur = 0.5;
    ASSERT_TRUE(wrongLength.Run().ok());
    EXPECT_EQ(cv::norm(wrongLength.output, still.output, cv::NORM_INF), 0.0);
}

TEST(CompositeDecodedFace, MaskCombinationAndMotionBlurNeedTheRefinements) {
    const cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.5f));
    std::vector<float> velocity(512 * 512 * 2, 0.0f);
    for (size_t i = 0; i < velocity.size(); i += 2) velocity[i] = 40.0f;
    const std::vector<Point2d> landmarks = FrameFace(HalfCrop());
    struct Case {
        const char* name;
        std::function<void(FaceCompositeRequest&)> set;
        const char* message;
    };
    const Case cases[] = {
        {"detail support", [&](FaceCompositeRequest& r) { r.detailEditSupport = &support; },
         "Cannot combine detail edit support."},
        {"cached detail support",
         [&](FaceCompositeRequest& r) {
             r.detailEditSupport = &support;
             r.detailSupportIdentity = 9;
         },
         "Cannot combine detail edit support."},
        {"region mask",
         [&](FaceCompositeRequest& r) {
             r.landmarks = landmarks;
             r.regionMask.mode = 2;
         },
         "Cannot combine face region mask."},
        {"motion blur",
         [&](FaceCompositeRequest& r) {
             r.velocity = velocity;
             r.motionBlur = 0.5;
         },
         "Cannot blur the face layer along the motion."},
    };
    for (const Case& test : cases) {
        Composite c;
        test.set(c.request);
        c.request.refinements = nullptr;
        const Status status = c.Run();
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << test.name;
        EXPECT_EQ(status.message, test.message) << test.name;
        EXPECT_EQ(cv::norm(c.source, c.output, cv::NORM_INF), 0.0) << test.name;
    }
    // A plain paste-back combines nothing and needs none.
    Composite plain;
    plain.request.refinements = nullptr;
    ASSERT_TRUE(plain.Run().ok());
    EXPECT_GT(cv::norm(plain.source, plain.output, cv::NORM_INF), 0.0);
}

std::vector<float> SourceField(float w2, float colour) {
    std::vector<float> field(size_t{6} * 512 * 512);
    for (size_t i = 0; i < field.size(); i += 6) {
        field[i + 2] = w2;
        field[i + 3] = field[i + 4] = field[i + 5] = colour;
    }
    return field;
}

TEST(CompositeDecodedFace, OriginalSourceWarpPath) {
    Composite c;
    const std::vector<float> field = SourceField(1.0f, 0.0f);
    c.request.decoded = {};
    c.request.warpField = field;
    c.request.amount = 1.0;
    ASSERT_TRUE(c.Run().ok());
    // Pulling every pixel from where it is reproduces the plate.
    EXPECT_LT(cv::norm(c.source, c.output, cv::NORM_INF), 1e-6);
}

// A field that pulls the plate from 20 crop pixels (10 frame pixels) to the right at weight 0.5 and
// adds 0.2: the face is f = 0.5 Q + 0.2, Q the plate 10 pixels to the right of the pixel's own plate
// value P. With the photographic reference, where the paste-back mask is full, a pixel of support s
// is s f + (1 - s) (rho Q + (1 - rho) P): the pulled photograph stands in for the plate (rho 1) only
// where the support owns the pixel, not at all up to a support of one half, halfway (smoothstep) at
// three quarters. A faint support (1e-4, the blurred tail of an edit) therefore leaves the plate in
// place instead of showing it 10 pixels aside, and no support at all leaves it bit for bit. A pull
// field of six channels takes it as a source-only one of ten does.
TEST(CompositeDecodedFace, PhotographicReferenceBlendsTowardThePulledPhotographWhereTheSupportOwnsThePixel) {
    struct Case {
        float support;
        float face, pulled, plate;  // the weights of f, Q and P
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f, 1.0f},       {1e-4f, 1e-4f, 0.0f, 1.0f - 1e-4f}, {0.5f, 0.5f, 0.0f, 0.5f},
        {0.75f, 0.75f, 0.125f, 0.125f}, {1.0f, 1.0f, 0.0f, 0.0f},
    };
    for (const size_t channels : {size_t{6}, size_t{10}}) {
        std::vector<float> field(channels * 512 * 512, 0.0f);
        for (size_t i = 0; i < field.size(); i += channels) {
            field[i] = 20.0f;
            field[i + 2] = 0.5f;
            field[i + 3] = field[i + 4] = field[i + 5] = 0.2f;
        }
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << channels << " channels, support " << k.support);
            const cv::Mat support(512, 512, CV_32FC1, cv::Scalar(k.support));
            Composite c;
            c.request.decoded = {};
            c.request.warpField = field;
            c.request.amount = 1.0;
            c.request.uhdDetail = true;
            c.request.detailEditSupport = &support;
            c.request.photographicReference = true;
            ASSERT_TRUE(c.Run().ok());
            for (const cv::Point at : {cv::Point(278, 228), cv::Point(250, 200), cv::Point(300, 260)}) {
                const cv::Vec3f plate = c.source.at<cv::Vec3f>(at.y, at.x);
                const cv::Vec3f pulled = c.source.at<cv::Vec3f>(at.y, at.x + 10);
                const cv::Vec3f got = c.output.at<cv::Vec3f>(at.y, at.x);
                if (k.support == 0.0f) {
                    EXPECT_EQ(std::memcmp(&got, &plate, sizeof(got)), 0) << at;
                    continue;
                }
                for (int j = 0; j < 3; ++j) {
                    const float face = 0.5f * pulled[j] + 0.2f;
                    EXPECT_NEAR(got[j], k.face * face + k.pulled * pulled[j] + k.plate * plate[j], 1e-4f)
                        << at << " " << j;
                }
            }
        }
    }
}

TEST(CompositeDecodedFace, GrainMatchesTheMeasuredPlateNoise) {
    // A grey plate carrying grain, measured, and an edit that rebuilds the face as flat grey.
    PlateNoiseModel grainShape;
    for (auto& channel : grainShape.sigma)
        for (float& bin : channel) bin = 1.0f;
    grainShape.valid = true;
    grainShape.grainSize = 0.8f;
    cv::Mat noise;
    ASSERT_TRUE(SynthesizePlateGrain(5, grainShape, cv::Rect(0, 0, kWidth, kHeight), noise).ok());
    Composite c;
    c.source = cv::Mat(kHeight, kWidth, CV_32FC3, cv::Scalar::all(0.5)) + noise * 0.03;
    c.output = c.source.clone();
    c.Bind();
    SourcePullGrain grain;
    ASSERT_TRUE(EstimatePlateNoise(c.source, {}, grain.model).ok());
    ASSERT_TRUE(grain.model.valid);
    grain.seed = PlateGrainSeed("clip", 4.0);
    grain.strength = 1.0f;
    const std::vector<float> field = SourceField(0.0f, 0.5f);
    c.request.decoded = {};
    c.request.warpField = field;
    c.request.amount = 1.0;
    c.request.grain = &grain;
    ASSERT_TRUE(c.Run().ok());

    // Inside the full-strength mask the output is the synthetic grain alone.
    const cv::Rect face(160, 110, 236, 236);
    EXPECT_GT(cv::norm(c.output(face), c.source(face), cv::NORM_INF), 0.01);
    PlateNoiseModel measured;
    ASSERT_TRUE(EstimatePlateNoise(c.output, face, measured).ok());
    ASSERT_TRUE(measured.valid);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(PlateNoiseSigma(measured, k, 0.5f), PlateNoiseSigma(grain.model, k, 0.5f),
                    0.15f * PlateNoiseSigma(grain.model, k, 0.5f))
            << k;
    }
    EXPECT_NEAR(measured.grainSize, grain.model.grainSize, 0.2f);

    // Deterministic per frame: the same seed repeats exactly, the next frame differs.
    const cv::Mat first = c.output.clone();
    c.output = c.source.clone();
    c.Bind();
    ASSERT_TRUE(c.Run().ok());
    EXPECT_EQ(cv::norm(first, c.output, cv::NORM_INF), 0.0);
    grain.seed = PlateGrainSeed("clip", 4.0 + 1.0 / 24.0);
    c.output = c.source.clone();
    c.Bind();
    ASSERT_TRUE(c.Run().ok());
    EXPECT_GT(cv::norm(first(face), c.output(face), cv::NORM_INF), 0.01);
}

}  // namespace
}  // namespace velmora::native
