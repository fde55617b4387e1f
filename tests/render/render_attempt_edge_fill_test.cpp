// The frame-edge fill steps of a render attempt, called on an attempt set up by hand: its render
// frame and neighbours come from a host thread serving the exchange, its CPU localization pair from
// the synthetic runtime. The synthetic detector needs almost all of its 96-pixel window bright, so
// no face it finds has landmarks at the frame edge; the tests give the steps such landmarks
// themselves, moved from a face that the neighbours show whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "image/CropTransform.h"
#include "render/stages/AttemptState.h"
#include "runtime/RuntimeLoading.h"

namespace velmora::native {
namespace {

using testing::DefaultSettings;
using testing::HostFrame;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::TestRenderer;

constexpr uint64_t kMiB = 1048576ull;
constexpr int kSide = 640;

std::unique_ptr<RenderImage> Lend(HostFrame& frame) {
    auto image = std::make_unique<RenderImage>();
    image->pixels = frame.pixels.data();
    image->rowBytes = static_cast<int64_t>(frame.width) * frame.components * 4;
    image->bounds = PixelBounds{0, 0, frame.width, frame.height};
    image->regionOfDefinition = image->bounds;
    image->components = frame.components;
    return image;
}

// A grey frame whose white face square has its left edge at `left`, marked in one corner pixel so
// that frames of equal faces still differ in content.
HostFrame SquareAt(int left, float mark) {
    HostFrame frame(kSide, kSide, 4, 0.25f);
    for (int row = 276; row < 372; ++row) {
        for (int column = std::max(left, 0); column < left + 96; ++column) {
            for (int c = 0; c < 3; ++c) frame.At(column, row)[c] = 1.0f;
        }
    }
    frame.At(kSide - 1, kSide - 1)[0] = mark;
    return frame;
}

// Answers the attempt's requests on its own thread: the neighbours by time, settings at defaults.
class Host {
public:
    explicit Host(std::map<int64_t, HostFrame*> frames) : frames_(std::move(frames)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                exchange.TakeNotices();
                exchange.TakeReleasedImages();
                std::optional<RenderDataRequest> request = exchange.WaitRequest(std::chrono::milliseconds(8));
                if (!request) continue;
                RenderDataResponse response;
                if (request->kind == RenderRequestKind::Settings) {
                    response.settings = DefaultSettings({});
                } else {
                    const auto found = frames_.find(static_cast<int64_t>(request->time));
                    if (found != frames_.end() && request->kind == RenderRequestKind::SourceImage) {
                        response.image = Lend(*found->second);
                        ++fetches[found->first];
                    }
                }
                exchange.Reply(*request, std::move(response));
            }
        });
    }
    ~Host() {
        stop_.store(true);
        thread_.join();
    }

    RenderExchange exchange;
    std::map<int64_t, int> fetches;  // written by the host thread; read after the steps returned

private:
    std::map<int64_t, HostFrame*> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EdgeFillStepsTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        renderer_.InitializeProcessingCaches(64 * kMiB);
        inference::ProviderConfiguration configuration;
        configuration.backend = inference::InferenceBackendRequest::Cpu;
        state_ = std::make_shared<runtime::NativeState>(configuration, installed_.ModelDirectory(),
                                                        std::vector<inference::ValidationModelOverride>{});
        ASSERT_TRUE(runtime::EnsureLoaded(*state_, {}, nullptr, runtime::RuntimeIntegrityScope::ModelFilesOnly).ok());
        arguments_.time = 0.0;
        arguments_.sourceFirstFrame = 0.0;
        arguments_.sourceLastFrame = 10.0;
        arguments_.sequential = true;
    }

    // An attempt at frame 0 of `render`, with frame-edge fill allowed, as stage 9 leaves it.
    std::unique_ptr<ProductionRenderer::Attempt> MakeAttempt(Host& host, HostFrame& render) {
        auto attempt = std::make_unique<ProductionRenderer::Attempt>(renderer_, host.exchange, arguments_, telemetry_,
                                                                     nullptr, 0);
        ProductionRenderer::Attempt& a = *attempt;
        a.hostConversion = &conversions_;
        a.runtimeState = state_;
        a.inputEncoding = 1;
        a.sourceImage = Lend(render);
        a.sourceBounds = a.sourceImage->bounds;
        a.components = 4;
        EXPECT_TRUE(ImageContentIdentity(*a.sourceImage, 4, {}, a.sourceIdentity).ok());
        a.frameCenter = 0;
        a.renderTimeIsFrame = true;
        a.runtimeCacheGeneration = renderer_.analysisCache->Epoch();
        a.temporalCacheGeneration = renderer_.temporalCache->CurrentGeneration();
        a.shotSignatureGeneration = renderer_.shotSignatures->CurrentGeneration();
        a.edgeFillActive = true;
        a.BindFrameAdapters();
        EXPECT_TRUE(a.ConvertHostFrameToSrgb(*a.sourceImage, a.convertedSource, true).ok());
        return attempt;
    }

    // The plain localization of a neighbour frame through the attempt.
    std::shared_ptr<const ProductionRenderer::TemporalValue> Localized(ProductionRenderer::Attempt& a, int64_t frame) {
        std::unique_ptr<RenderImage> owned;
        const RenderImage* image = nullptr;
        std::string identity;
        int32_t components = 0;
        EXPECT_TRUE(a.AcquireFrameImage(frame, owned, image, identity, components).ok());
        cv::Mat converted;
        std::shared_ptr<const ProductionRenderer::TemporalValue> value;
        EXPECT_TRUE(a.LocalizeFrame(static_cast<double>(frame), image, converted, false, identity,
                                    RenderRect{0, 0, kSide, kSide}, 1.0, value)
                        .ok());
        return value;
    }

    TestRenderer renderer_;
    std::shared_ptr<runtime::NativeState> state_;
    ProductionRenderArguments arguments_;
    RenderHotPathTelemetry telemetry_{RenderHotPathWorkload{}, std::chrono::steady_clock::now()};
    HostConversionDiagnostics conversions_;
};

// Moves the points and the detection left so that the face's leftmost point lies 1 pixel inside.
struct EdgeFace {
    std::vector<Point2d> landmarks;
    FaceDetection detection;
};
EdgeFace MovedToLeftEdge(const ProductionRenderer::TemporalValue& whole) {
    double least = whole.landmarks.front().x;
    for (const Point2d& p : whole.landmarks) least = std::min(least, p.x);
    const double shift = least - 1.0;
    EdgeFace face{whole.landmarks, whole.selected};
    for (Point2d& p : face.landmarks) p.x -= shift;
    face.detection.x -= shift;
    for (Point2d& k : face.detection.keypoints) k.x -= shift;
    return face;
}

TEST_F(EdgeFillStepsTest, AFaceAtTheLeftEdgeIsFilledFromTheNearestWholeViewAndAWholeFaceIsNot) {
    // The face enters the frame: cut by the left edge at the render frame, whole from frame 1 on.
    HostFrame render = SquareAt(-28, 0.0f);
    std::vector<HostFrame> later;
    for (int f = 1; f <= 10; ++f) later.push_back(SquareAt(0, 0.05f * static_cast<float>(f)));
    std::map<int64_t, HostFrame*> frames;
    for (int f = 1; f <= 10; ++f) frames[f] = &later[static_cast<size_t>(f - 1)];
    Host host(frames);
    auto attempt = MakeAttempt(host, render);
    const auto whole = Localized(*attempt, 4);
    ASSERT_TRUE(whole && whole->localized);
    ASSERT_EQ(whole->landmarks.size(), 203u);
    EXPECT_FALSE(whole->edgeFillPlan) << "a whole face needs no variant";
    const EdgeFace edge = MovedToLeftEdge(*whole);

    struct Row {
        const char* name;
        const std::vector<Point2d>* landmarks;
        const FaceDetection* detection;
        bool filled;
        std::string line;  // the start of the frame-edge fill line
    };
    const Row rows[] = {
        {"whole face", &whole->landmarks, &whole->selected, false,
         "render frame_edge_fill time=0.000000 filled=0 reference=0 distance=0 strength=0.000000 residual=0.000000 "
         "pose_frames=0 reason=clear elapsed_ms="},
        {"face at the left edge", &edge.landmarks, &edge.detection, true,
         "render frame_edge_fill time=0.000000 filled=1 reference=4 distance=4 strength=1.000000 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLines log;
        ProductionRenderer::Attempt::EdgeFillPlanPointer plan;
        ASSERT_TRUE(attempt->ResolveEdgeFillPlan(0.0, attempt->convertedSource, *row.detection, *row.landmarks, plan).ok());
        EXPECT_EQ(static_cast<bool>(plan), row.filled);
        EXPECT_EQ(log.StartingWith(row.line).size(), 1u)
            << (log.StartingWith("render frame_edge_fill ").empty() ? std::string("no line")
                                                                     : log.StartingWith("render frame_edge_fill ")[0]);
        if (!plan) continue;
        EXPECT_EQ(plan->frame, 4);

        // The crop of the edge face: outside the frame the plain crop is black, the filled one shows
        // the reference's white face.
        CropTransform crop;
        ASSERT_TRUE(ComputeLandmarkRefinementCropTransform(edge.detection.keypoints, crop).ok());
        cv::Mat plain;
        cv::Mat filled;
        attempt->SampleCropWithEdgeFill(attempt->convertedSource, crop.imageToCrop, 224, nullptr, plain);
        attempt->SampleCropWithEdgeFill(attempt->convertedSource, crop.imageToCrop, 224, plan.get(), filled);
        ASSERT_EQ(filled.size(), cv::Size(224, 224));
        const Point2d outside = TransformPoint(crop.imageToCrop, Point2d{-10.0, 324.0});
        const cv::Vec3f blank = plain.at<cv::Vec3f>(static_cast<int>(outside.y), static_cast<int>(outside.x));
        const cv::Vec3f shown = filled.at<cv::Vec3f>(static_cast<int>(outside.y), static_cast<int>(outside.x));
        EXPECT_EQ(blank[1], 0.0f);
        EXPECT_GT(shown[1], 0.5f) << "the cut-off part of the face comes from frame 4";

        std::vector<Point2d> points;
        std::vector<Point2d> refined;
        ASSERT_TRUE(attempt->RefineLandmarksOnFilledCrop(attempt->convertedSource, edge.detection, *plan,
                                                         state_->temporalRefiner, points, refined)
                        .ok());
        EXPECT_EQ(points.size(), 203u);
        ASSERT_EQ(refined.size(), 203u);
        for (size_t i = 0; i < refined.size(); ++i) {
            const Point2d expected = TransformPoint(crop.cropToImage, points[i]);
            EXPECT_DOUBLE_EQ(refined[i].x, expected.x);
            EXPECT_DOUBLE_EQ(refined[i].y, expected.y);
        }
    }
}

}  // namespace
}  // namespace velmora::native
