// The frame-edge fill steps and the track-frame callbacks of a render attempt, called on an attempt
// set up by hand: its render frame and neighbours come from a host thread serving the exchange, its
// CPU localization pair from the synthetic runtime. The synthetic detector needs almost all of its 96-pixel window
// bright, so no face it finds has landmarks at the frame edge; the tests give the steps such landmarks themselves,
// moved from a face that the neighbours show whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "image/CropTransform.h"
#include "render/stages/AttemptStateInternal.h"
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

// The returned image only points at the frame's own pixels and copies nothing, so the HostFrame
// must outlive every image lent from it. The tests declare their frames before the Host and the
// attempt for that reason.
std::unique_ptr<RenderImage> Lend(HostFrame& frame) {
    auto image = std::make_unique<RenderImage>();
    image->pixels = frame.pixels.data();
    // Bytes per row, at 4 bytes per float component: a frame 640 wide with 4 components gives 640
    // * 4 * 4 = 10240.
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
        // Only the left side is clipped. With left = -28 the columns 0 to 67 turn white, so 68 of
        // the 96 columns of the square stay visible. A left above 544 would write past the end of
        // the row, because nothing limits the right side.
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
    // The thread starts in the constructor body, when every member it reads has been initialized.
    // The map holds plain pointers, so the frames must stay alive, and must not be written to,
    // while the Host runs.
    explicit Host(std::map<int64_t, HostFrame*> frames) : frames_(std::move(frames)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                exchange.TakeNotices();
                exchange.TakeReleasedImages();
                // The wait is bounded so that the loop gets back to stop_ when no request comes.
                // Without the limit the join in the destructor could block for good.
                std::optional<RenderDataRequest> request = exchange.WaitRequest(std::chrono::milliseconds(8));
                if (!request) continue;
                RenderDataResponse response;
                if (request->kind == RenderRequestKind::Settings) {
                    response.settings = DefaultSettings({});
                } else {
                    // Frames are looked up by whole number, the fraction of the request time being
                    // cut off. Time 4.0 finds the entry for frame 4.
                    const auto found = frames_.find(static_cast<int64_t>(request->time));
                    if (found != frames_.end() && request->kind == RenderRequestKind::SourceImage) {
                        response.image = Lend(*found->second);
                        // Only images really lent are counted. A request for a frame outside the
                        // map leaves no entry, so count() tells a frame that was never lent from
                        // one that was.
                        ++fetches[found->first];
                    }
                }
                // Each request gets a reply, even when the response carries no image. That empty
                // response is how a test plays a host that cannot supply a frame.
                exchange.Reply(*request, std::move(response));
            }
        });
    }
    ~Host() {
        // The flag is set before the join, since the loop ends on nothing else. Joining here also
        // keeps the exchange and the frame map alive until the thread has stopped using them.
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

// Drives single steps of an attempt without running the whole render. SetUp loads the models on
// the CPU, MakeAttempt fills in by hand the fields the steps read, and Localized gives a real
// analysis from which edge landmarks are made. The renderer and its caches belong to the fixture,
// not to the attempt, so a second attempt in the same test sees what the first one stored.
class EdgeFillStepsTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        // Comes before any attempt is made, because MakeAttempt reads the epoch and the
        // generations of the renderer's caches.
        renderer_.InitializeProcessingCaches(64 * kMiB);
        inference::ProviderConfiguration configuration;
        configuration.backend = inference::InferenceBackendRequest::Cpu;
        state_ = std::make_shared<runtime::NativeState>(configuration, installed_.ModelDirectory(),
                                                        std::vector<inference::ValidationModelOverride>{});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // runtime whose models did not load.
        ASSERT_TRUE(runtime::EnsureLoaded(*state_, {}, nullptr, runtime::RuntimeIntegrityScope::ModelFilesOnly).ok());
        // The render frame is frame 0 of a clip that runs to frame 10. The fill tests supply
        // frames 1 to 10 to match, and frame 9 is still inside the clip where another test leaves
        // it out.
        arguments_.time = 0.0;
        arguments_.sourceFirstFrame = 0.0;
        arguments_.sourceLastFrame = 10.0;
        arguments_.sequential = true;
    }

    // An attempt at frame 0 of `render`, with frame-edge fill allowed, as stage 9 leaves it.
    std::unique_ptr<ProductionRenderer::Attempt> MakeAttempt(Host& host, HostFrame& render) {
        // The attempt works through the host's exchange, so the Host has to exist first and go
        // last. The tests declare it before the attempt, which makes the attempt the first to be
        // destroyed.
        auto attempt = std::make_unique<ProductionRenderer::Attempt>(renderer_, host.exchange, arguments_, telemetry_,
                                                                     nullptr, 0, memory_);
        ProductionRenderer::Attempt& a = *attempt;
        a.hostConversion = &conversions_;
        a.runtimeState = state_;
        a.inputEncoding = 1;
        a.sourceImage = Lend(render);
        a.sourceBounds = a.sourceImage->bounds;
        a.components = 4;
        // EXPECT is used in the helpers that return a value, because the fatal ASSERT macros
        // compile only in functions returning void. A failure here is reported, but the helper
        // carries on.
        EXPECT_TRUE(ImageContentIdentity(*a.sourceImage, 4, {}, a.sourceIdentity).ok());
        a.frameCenter = 0;
        a.renderTimeIsFrame = true;
        // The epoch and the generations are taken when the attempt is made. A test that purges the
        // renderer between rows must therefore purge first and make the attempt afterwards, or its
        // keys would belong to the time before the purge.
        a.runtimeCacheGeneration = renderer_.analysisCache->Epoch();
        a.temporalCacheGeneration = renderer_.temporalCache->CurrentGeneration();
        a.shotSignatureGeneration = renderer_.shotSignatures->CurrentGeneration();
        a.edgeFillActive = true;
        // Stage 8 declares the frames the fill may search; this attempt reads the whole clip.
        a.declaredWindow = {arguments_.sourceFirstFrame, arguments_.sourceLastFrame};
        a.BindFrameAdapters();
        // The tests hand this converted matrix to the fill steps as the render frame's pixels, so
        // it must be filled before the attempt is returned.
        EXPECT_TRUE(a.ConvertHostFrameToSrgb(*a.sourceImage, a.convertedSource, true).ok());
        return attempt;
    }

    // The plain localization of a neighbour frame through the attempt.
    std::shared_ptr<const ProductionRenderer::TemporalValue> Localized(ProductionRenderer::Attempt& a, int64_t frame) {
        // The image pointer may refer to what this variable owns, so it has to stay in scope until
        // LocalizeFrame has read the pixels.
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
    RenderMemoryReport memory_{nullptr, nullptr};
};

// Moves the points and the detection left so that the face's leftmost point lies 1 pixel inside.
struct EdgeFace {
    std::vector<Point2d> landmarks;
    FaceDetection detection;
};
// Needs at least one landmark, because front() of an empty vector is undefined; the callers first
// assert that the frame was localized. If the leftmost point is at x = 20, the shift is 19 and
// that point ends at x = 1. Heights do not change.
EdgeFace MovedToLeftEdge(const ProductionRenderer::TemporalValue& whole) {
    double least = whole.landmarks.front().x;
    for (const Point2d& p : whole.landmarks) least = std::min(least, p.x);
    const double shift = least - 1.0;
    // Both parts are copied, so the analysis value, which may be shared with the cache, stays as
    // it was.
    EdgeFace face{whole.landmarks, whole.selected};
    for (Point2d& p : face.landmarks) p.x -= shift;
    face.detection.x -= shift;
    // The keypoints have to move by the same amount as the landmarks, because the refinement crop
    // is computed from them. Left in place, they would put the crop around the whole face instead
    // of the one at the edge.
    for (Point2d& k : face.detection.keypoints) k.x -= shift;
    return face;
}

TEST_F(EdgeFillStepsTest, AFaceAtTheLeftEdgeIsFilledFromTheNearestWholeViewAndAWholeFaceIsNot) {
    // The face enters the frame: cut by the left edge at the render frame, whole from frame 1 on.
    HostFrame render = SquareAt(-28, 0.0f);
    std::vector<HostFrame> later;
    // All ten frames are pushed before any pointer to them is taken, since push_back may move the
    // elements. Frame f sits at index f - 1, and its mark of 0.05 * f gives each frame a content
    // identity of its own.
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
    // The expected lines are only beginnings. The first stops where the elapsed time would follow,
    // the second before the measured values, as those are not fixed by the test.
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
        // The call succeeds in both rows. A face clear of the edge is not an error; it is reported
        // by an empty plan and by reason=clear in the log.
        ASSERT_TRUE(
            attempt->ResolveEdgeFillPlan(0.0, attempt->convertedSource, *row.detection, *row.landmarks, plan).ok());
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
        // The same crop is sampled twice, without and with the plan, so that a difference at a
        // point can only come from the fill.
        attempt->SampleCropWithEdgeFill(attempt->convertedSource, crop.imageToCrop, 224, nullptr, plain);
        attempt->SampleCropWithEdgeFill(attempt->convertedSource, crop.imageToCrop, 224, plan.get(), filled);
        ASSERT_EQ(filled.size(), cv::Size(224, 224));
        // The point lies 10 pixels left of the frame, at the middle height of the square: (276 +
        // 372) / 2 = 324. It is carried into crop pixels, and at() then takes the row (y) before
        // the column (x). It must fall inside the 224 by 224 crop, because at() checks its range
        // only in debug builds.
        const Point2d outside = TransformPoint(crop.imageToCrop, Point2d{-10.0, 324.0});
        const cv::Vec3f blank = plain.at<cv::Vec3f>(static_cast<int>(outside.y), static_cast<int>(outside.x));
        const cv::Vec3f shown = filled.at<cv::Vec3f>(static_cast<int>(outside.y), static_cast<int>(outside.x));
        EXPECT_EQ(blank[1], 0.0f);
        EXPECT_GT(shown[1], 0.5f) << "the cut-off part of the face comes from frame 4";

        std::vector<Point2d> points;
        std::vector<Point2d> refined;
        ASSERT_TRUE(attempt
                        ->RefineLandmarksOnFilledCrop(attempt->convertedSource, edge.detection, *plan,
                                                      state_->temporalRefiner, points, refined)
                        .ok());
        EXPECT_EQ(points.size(), 203u);
        ASSERT_EQ(refined.size(), 203u);
        // The step returns each point twice, in crop pixels and in image pixels. Mapping the first
        // through the crop computed above must give the second, which shows that the step used the
        // crop of the detection's keypoints.
        for (size_t i = 0; i < refined.size(); ++i) {
            const Point2d expected = TransformPoint(crop.cropToImage, points[i]);
            EXPECT_DOUBLE_EQ(refined[i].x, expected.x);
            EXPECT_DOUBLE_EQ(refined[i].y, expected.y);
        }
    }
}

TEST_F(EdgeFillStepsTest, FramesOfTheFillMustMatchTheRenderFrameAndTheRenderFrameIsNeverFetched) {
    HostFrame render = SquareAt(100, 0.0f);
    HostFrame same = SquareAt(100, 0.1f);
    HostFrame small(320, 320, 4, 0.25f);
    HostFrame rgb(kSide, kSide, 3, 0.25f);
    // Frame 0 is left out of the map on purpose for this check: the host could not supply it, so
    // its row passes only if the attempt uses its own source image.
    Host host({{1, &same}, {2, &small}, {3, &rgb}});
    auto attempt = MakeAttempt(host, render);
    struct Row {
        int64_t frame;
        bool supplied;
        int32_t components;
    };
    // Frame 2 is refused for its size of 320 by 320, while frame 3 is accepted with 3 components
    // although the render frame has 4. Frame 9 is unknown to the host. A frame of the wrong size
    // and a missing one end in the same status and message.
    const Row rows[] = {{0, true, 4}, {1, true, 4}, {2, false, 0}, {3, true, 3}, {9, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        std::unique_ptr<RenderImage> owned;
        const RenderImage* image = nullptr;
        std::string identity;
        // Starts at a value that no frame has, so a call that left it unset would fail the
        // comparison below.
        int32_t components = -1;
        const Status status = attempt->AcquireFrameImage(row.frame, owned, image, identity, components);
        if (row.supplied) {
            ASSERT_TRUE(status.ok()) << status.message;
            EXPECT_NE(image, nullptr);
            EXPECT_EQ(components, row.components);
            EXPECT_FALSE(identity.empty());
        } else {
            EXPECT_EQ(status.code, StatusCode::NoFrame);
            EXPECT_EQ(status.message,
                      "The host did not supply frame " + std::to_string(row.frame) + " for the frame-edge fill.");
        }
    }
    // count() is used rather than the index operator, which would insert an entry for the frame
    // being asked about.
    EXPECT_EQ(host.fetches.count(0), 0u) << "the render frame is the attempt's own source";

    // The render frame as its own reference: the converted source, copied into the cache.
    const auto reference = attempt->LoadEdgeFillReference(0, attempt->sourceIdentity);
    ASSERT_TRUE(reference);
    // The infinity norm is the largest difference of any single element, so 0 means that the two
    // matrices are equal throughout.
    EXPECT_EQ(cv::norm(*reference, attempt->convertedSource, cv::NORM_INF), 0.0);
    EXPECT_NE(reference->data, attempt->convertedSource.data) << "a copy, not the attempt's matrix";
    EXPECT_EQ(renderer_.edgeFillReferences->Entries(), 1u);
    // The caller names the content it expects. If the identity of the fetched frame differs, the
    // result is a null pointer and not the changed pixels.
    EXPECT_FALSE(attempt->LoadEdgeFillReference(1, "not the identity of frame 1")) << "a changed frame is refused";
    EXPECT_FALSE(attempt->LoadEdgeFillReference(2, "frame 2")) << "an unusable frame gives no reference";
    EXPECT_EQ(host.fetches.count(0), 0u);
}

TEST_F(EdgeFillStepsTest, ShotSignaturesComeFromTheRendererCacheAndAreNotLearntFromTheRenderFrame) {
    HostFrame render = SquareAt(100, 0.0f);
    HostFrame neighbour = SquareAt(100, 0.3f);
    std::map<int64_t, HostFrame*> frames{{1, &neighbour}, {2, &render}};  // frame 2: the host repeats frame 0
    {
        // The block ends the first host and attempt before the second pair is made. Fetch counts
        // belong to a Host and start again at none, while the signatures live in the renderer and
        // carry over.
        Host host(frames);
        auto attempt = MakeAttempt(host, render);
        ASSERT_NE(attempt->ShotSignatureForFrame(1), nullptr);
        ASSERT_NE(attempt->ShotSignatureForFrame(2), nullptr) << "the attempt uses what the host gave";
        EXPECT_EQ(host.fetches[1], 1);
        EXPECT_EQ(host.fetches[2], 1);
        EXPECT_EQ(attempt->ShotSignatureForFrame(1), attempt->ShotSignatureForFrame(1)) << "kept by the attempt";
        EXPECT_EQ(host.fetches[1], 1);
    }
    Host host(frames);
    auto later = MakeAttempt(host, render);
    ASSERT_NE(later->ShotSignatureForFrame(1), nullptr);
    EXPECT_EQ(host.fetches.count(1), 0u) << "an earlier attempt's signature is reused without a fetch";
    ASSERT_NE(later->ShotSignatureForFrame(2), nullptr);
    // Frame 2 shows the same content as the render frame. The first attempt used its signature but
    // did not leave it in the renderer's cache, so this attempt has to fetch the frame itself.
    EXPECT_EQ(host.fetches[2], 1) << "the repeated render frame was not published for frame 2";
    EXPECT_EQ(renderer_.shotSignatures->PendingCount(), 0u) << "no lookup left a reservation behind";

    // Once a record is found stale the renderer's signatures are not trusted for the attempt.
    later->staleRecordsChecked = true;
    // The attempt's own records must go too. Frame 1 was looked up above, and a signature still
    // kept there would answer before the choice between the renderer's cache and a new fetch is
    // reached.
    later->shotSignatureRecords.clear();
    ASSERT_NE(later->ShotSignatureForFrame(1), nullptr);
    EXPECT_EQ(host.fetches[1], 1) << "fetched again";
}

TEST_F(EdgeFillStepsTest, AFrameThatChangedSinceItsRecordsRestartsTheSearchOnce) {
    HostFrame render = SquareAt(-28, 0.0f);
    std::vector<HostFrame> later;
    for (int f = 1; f <= 10; ++f) later.push_back(SquareAt(0, 0.05f * static_cast<float>(f)));
    std::map<int64_t, HostFrame*> frames;
    for (int f = 1; f <= 10; ++f) frames[f] = &later[static_cast<size_t>(f - 1)];
    // Declared outside the block because the second attempt uses the same edge face. It holds
    // copies, so it does not depend on the first attempt.
    EdgeFace edge;
    {
        Host host(frames);
        auto first = MakeAttempt(host, render);
        const auto whole = Localized(*first, 4);
        ASSERT_TRUE(whole && whole->localized);
        edge = MovedToLeftEdge(*whole);
        ProductionRenderer::Attempt::EdgeFillPlanPointer plan;
        ASSERT_TRUE(first->ResolveEdgeFillPlan(0.0, first->convertedSource, edge.detection, edge.landmarks, plan).ok());
        ASSERT_TRUE(plan);
    }
    // The host now renders frame 4 differently; the signatures and analyses of the first attempt
    // still name its old content.
    later[3].At(0, 0)[0] = 0.9f;
    Host host(frames);
    auto second = MakeAttempt(host, render);
    LogLines log;
    ProductionRenderer::Attempt::EdgeFillPlanPointer plan;
    ASSERT_TRUE(second->ResolveEdgeFillPlan(0.0, second->convertedSource, edge.detection, edge.landmarks, plan).ok());
    // Exactly one such line shows that the old records were noticed and that the search did not
    // restart a second time.
    EXPECT_EQ(log.StartingWith("render frame_edge_fill stale_records frame=4").size(), 1u);
    EXPECT_TRUE(second->staleRecordsChecked);
    ASSERT_TRUE(plan);
    std::string fresh;
    {
        std::unique_ptr<RenderImage> owned;
        const RenderImage* image = nullptr;
        int32_t components = 0;
        ASSERT_TRUE(second->AcquireFrameImage(4, owned, image, fresh, components).ok());
    }
    // The identity was fetched anew just above, so a plan built on the first attempt's records for
    // frame 4 would differ here.
    EXPECT_EQ(plan->frameKey, fresh) << "the plan names the frame's present content";
}

TEST_F(EdgeFillStepsTest, ALocalizedFaceAtTheEdgeGetsItsFilledVariantUnderItsOwnKind) {
    struct Row {
        const char* name;
        bool edgeFillActive;  // false: Frame Edge Fill Black
    };
    for (const Row row : {Row{"own face", true}, Row{"black", false}}) {
        SCOPED_TRACE(row.name);
        // Both rows use frames of equal content. Without the purge the second row would find the
        // records of the first, and the reservation asserted below would be a hit instead.
        renderer_.Purge();
        HostFrame render = SquareAt(-28, 0.0f);
        std::vector<HostFrame> later;
        for (int f = 1; f <= 10; ++f) later.push_back(SquareAt(0, 0.05f * static_cast<float>(f)));
        std::map<int64_t, HostFrame*> frames;
        for (int f = 1; f <= 10; ++f) frames[f] = &later[static_cast<size_t>(f - 1)];
        Host host(frames);
        auto attempt = MakeAttempt(host, render);
        const auto whole = Localized(*attempt, 4);
        ASSERT_TRUE(whole && whole->localized);
        const EdgeFace edge = MovedToLeftEdge(*whole);
        // Switched only after frame 4 was localized, so both rows start from the same whole face.
        attempt->edgeFillActive = row.edgeFillActive;

        // The plain analysis of the render frame as the detector would have left it for a face at
        // the edge.
        auto plain = std::make_shared<ProductionRenderer::TemporalValue>(*whole);
        plain->time = 0.0;
        plain->landmarks = edge.landmarks;
        plain->selected = edge.detection;
        // The list, the selected detection and its index are replaced together, so that index 0
        // names the very detection that is selected.
        plain->detections = {edge.detection};
        plain->selectedIndex = 0;
        // A fixed number, so that the fingerprint of the filled value can be computed in the check
        // further down.
        plain->sourceFingerprint = 0x1234;
        const RenderRect bounds{0, 0, kSide, kSide};
        // Time, identity, bounds and scale equal those passed to LocalizeFrame below, which is why
        // that call finds the value published here. The two keys differ only in their last
        // argument, the kind: 5 for the plain analysis and 1005 for the filled one.
        const auto plainKey = attempt->MakeTemporalKey(0.0, attempt->sourceIdentity, bounds, 1.0, 5);
        const auto edgeKey = attempt->MakeTemporalKey(0.0, attempt->sourceIdentity, bounds, 1.0, 1005);
        ProductionRenderer::TemporalCache& cache = *renderer_.temporalCache;
        std::shared_ptr<const ProductionRenderer::TemporalValue> found;
        // Publishing needs a reservation first. Getting one also proves that no analysis of the
        // render frame was in the cache yet.
        ASSERT_EQ(cache.TryLookupOrReserve(plainKey.generation, plainKey, found), ReservationOutcome::Reserved);
        cache.Publish(plainKey.generation, plainKey, plain);

        std::shared_ptr<const ProductionRenderer::TemporalValue> value;
        ASSERT_TRUE(attempt
                        ->LocalizeFrame(0.0, attempt->sourceImage.get(), attempt->convertedSource, true,
                                        attempt->sourceIdentity, bounds, 1.0, value)
                        .ok());
        ASSERT_TRUE(value);
        // Checked before the next lookup, because that lookup makes a reservation of its own when
        // the filled value is absent. The black row then gives it back with Abandon.
        EXPECT_EQ(cache.PendingCount(), 0u) << "every reservation ended";
        const ReservationOutcome variant = cache.TryLookupOrReserve(edgeKey.generation, edgeKey, found);
        if (!row.edgeFillActive) {
            EXPECT_EQ(value, plain);
            EXPECT_EQ(variant, ReservationOutcome::Reserved) << "the variant was never looked up";
            cache.Abandon(edgeKey);
            continue;
        }
        ASSERT_EQ(variant, ReservationOutcome::Hit);
        EXPECT_EQ(found, value);
        ASSERT_TRUE(value->edgeFillPlan);
        EXPECT_EQ(value->edgeFillPlan->frame, 4);
        // The plan's identity is mixed into the plain fingerprint with an exclusive or, then
        // multiplied, wrapping at 64 bits. 0x1234 is 4660, so a plan identity of 4661 would leave
        // 1 and give 1099511628211. Values filled from different references thus get different
        // fingerprints.
        EXPECT_EQ(value->sourceFingerprint, (0x1234ull ^ value->edgeFillPlan->identity) * 1099511628211ull);
        EXPECT_NE(value->sourceFingerprint, plain->sourceFingerprint);
        EXPECT_EQ(value->landmarks.size(), 203u);
        double moved = 0.0;
        // Both sizes limit the loop, because the size check above is not fatal and the loop would
        // otherwise run past the shorter list.
        for (size_t i = 0; i < value->landmarks.size() && i < plain->landmarks.size(); ++i) {
            moved = std::max(moved, std::abs(value->landmarks[i].x - plain->landmarks[i].x));
        }
        EXPECT_GT(moved, 0.0) << "refined again on the filled crop";
        EXPECT_EQ(cache.TryLookupOrReserve(plainKey.generation, plainKey, found), ReservationOutcome::Hit);
        EXPECT_EQ(found, plain) << "the plain analysis stays under its own kind";
    }
}

TEST_F(EdgeFillStepsTest, TheAnalysisValueOfAFaceAtTheEdgeCarriesThePlanInItsKey) {
    struct Row {
        const char* name;
        bool stored;  // an earlier attempt stored the value filled with the same plan
    };
    for (const Row row : {Row{"refined on the filled crop", false}, Row{"stored under the plan", true}}) {
        SCOPED_TRACE(row.name);
        renderer_.Purge();
        HostFrame render = SquareAt(-28, 0.0f);
        std::vector<HostFrame> later;
        for (int f = 1; f <= 10; ++f) later.push_back(SquareAt(0, 0.05f * static_cast<float>(f)));
        std::map<int64_t, HostFrame*> frames;
        for (int f = 1; f <= 10; ++f) frames[f] = &later[static_cast<size_t>(f - 1)];
        Host host(frames);
        auto attempt = MakeAttempt(host, render);
        const auto whole = Localized(*attempt, 4);
        ASSERT_TRUE(whole && whole->localized);
        const EdgeFace edge = MovedToLeftEdge(*whole);
        attempt->cacheKey = ProductionRenderer::Cache::Key{};
        // The key must carry the attempt's epoch, as the stored row inserts its value under a copy
        // of this key and expects the attempt to find it.
        attempt->cacheKey.epoch = attempt->runtimeCacheGeneration;
        attempt->cacheKey.localizationIdentity = 77;

        // The plan the fill will resolve, and the identity it folds into the key.
        ProductionRenderer::Attempt::EdgeFillPlanPointer expected;
        // The plan is resolved once ahead of the step under test, from the same detection and
        // landmarks, so its identity is known and the folded key can be worked out beforehand.
        ASSERT_TRUE(
            attempt->ResolveEdgeFillPlan(0.0, attempt->convertedSource, edge.detection, edge.landmarks, expected).ok());
        ASSERT_TRUE(expected);
        const uint64_t folded = (77ull ^ expected->identity) * 1099511628211ull;
        auto earlier = std::make_shared<ProductionRenderer::Cache::Value>();
        if (row.stored) {
            // Only the localization identity differs from the attempt's key. The value is
            // therefore found only if the step folds the plan into its key before it looks in the
            // cache.
            ProductionRenderer::Cache::Key key = attempt->cacheKey;
            key.localizationIdentity = folded;
            renderer_.analysisCache->Insert(key, earlier);
        }

        ProductionRenderer::Cache::Value fresh;
        std::vector<Point2d> landmarks = edge.landmarks;
        // The step changes the attempt's key in both rows. On a hit it hands over the stored value
        // through cachedValue and leaves fresh without a plan; otherwise it refines, replaces the
        // landmarks and fills in fresh.
        ASSERT_TRUE(attempt->FillEdgeForAnalysisValue(fresh, attempt->convertedSource, edge.detection, landmarks).ok());
        EXPECT_EQ(attempt->cacheKey.localizationIdentity, folded);
        if (row.stored) {
            EXPECT_EQ(attempt->cachedValue, earlier);
            EXPECT_FALSE(fresh.edgeFillPlan);
            EXPECT_EQ(landmarks.size(), edge.landmarks.size());
            continue;
        }
        EXPECT_FALSE(attempt->cachedValue);
        ASSERT_TRUE(fresh.edgeFillPlan);
        EXPECT_EQ(fresh.edgeFillPlan->identity, expected->identity);
        ASSERT_EQ(landmarks.size(), 203u);
        CropTransform crop;
        ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, crop, 512, 2.3, 0.0, -0.125).ok());
        // Compared exactly, without a tolerance. The crop has to be computed from the replaced
        // landmarks with these same arguments, so a crop kept from the old landmarks or rounded on
        // the way would fail.
        EXPECT_EQ(fresh.crop.imageToCrop, crop.imageToCrop) << "the working crop of the new landmarks, unquantized";
    }
}

TEST_F(EdgeFillStepsTest, TrackFrameCallbacksShareOneFetchPerNeighbourAndNoticeChanges) {
    HostFrame render = SquareAt(100, 0.0f);
    HostFrame one = SquareAt(100, 0.1f);
    HostFrame two = SquareAt(100, 0.2f);
    Host host({{1, &one}, {2, &two}});
    auto attempt = MakeAttempt(host, render);
    attempt->insets = NormalizedDetectionInsets{};

    FrameRecordKey key;
    ASSERT_TRUE(attempt->trackFrameSource->Key(1, key).ok());
    FrameAnalysisRecord record;
    ASSERT_TRUE(attempt->trackFrameSource->Analyze(1, record).ok());
    ASSERT_EQ(record.candidates.size(), 1u) << "the face of frame 1";
    EXPECT_TRUE(record.signature.valid);
    std::vector<Point2d> landmarks;
    // Refine takes the key from the first call and compares it with the content it works on, so
    // the key has to be obtained before it.
    ASSERT_TRUE(attempt->trackFrameSource->Refine(1, key, record.candidates[0].detection, landmarks).ok());
    EXPECT_EQ(landmarks.size(), 203u);
    EXPECT_EQ(host.fetches[1], 1) << "key, analysis and refinement of one frame share one fetch";
    EXPECT_EQ(attempt->memory.identities, 1) << "and one content identity";
    EXPECT_EQ(key.width, kSide);
    EXPECT_EQ(key.inputEncoding, 1);

    // Clear landmarks need no fill and nothing is fetched for them.
    std::vector<Point2d> filled;
    ProductionRenderer::Attempt::EdgeFillPlanPointer plan;
    // The key passed here is that of frame 1 although frame 2 is asked for. It does not matter,
    // because landmarks clear of the edges end the call before any frame is fetched.
    ASSERT_TRUE(
        attempt->trackFrameSource->RefineFilled(2, key, record.candidates[0].detection, landmarks, filled, plan).ok());
    EXPECT_FALSE(plan);
    EXPECT_EQ(host.fetches.count(2), 0u);

    // A key of other content than the host now gives for the frame.
    FrameRecordKey stale = key;
    // Only the identity is altered. The call must therefore fail on the content comparison and not
    // on the size or the encoding.
    stale.sourceIdentity = "content the host no longer gives";
    const Status changed = attempt->trackFrameSource->Refine(1, stale, record.candidates[0].detection, landmarks);
    EXPECT_EQ(changed.code, StatusCode::NoFrame);
    EXPECT_EQ(changed.message, "Frame 1 changed during face tracking.");

    // Tracking stops for a host abort or a purge, not for a newer edit.
    EXPECT_FALSE(attempt->trackFrameSource->Cancelled());
    renderer_.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
    EXPECT_FALSE(attempt->trackFrameSource->Cancelled());
    // The purge comes last because it cancels the attempt's tracking, after which the checks above
    // would no longer hold.
    renderer_.Purge();
    EXPECT_TRUE(attempt->trackFrameSource->Cancelled());
}

TEST_F(EdgeFillStepsTest, CandidateFramesReportWhatTheHostAndTheAnalysisGive) {
    HostFrame render = SquareAt(100, 0.0f);
    HostFrame faceless(kSide, kSide, 4, 0.25f);
    HostFrame face = SquareAt(100, 0.2f);
    Host host({{1, &faceless}, {2, &face}});
    auto attempt = MakeAttempt(host, render);
    struct Row {
        int64_t frame;
        StatusCode code;
        size_t detections;
    };
    // A frame without a face is a valid answer, with status Ok, no detections and a selection of
    // -1. Only a frame the host cannot give is an error, so a search can tell the two apart.
    const Row rows[] = {{1, StatusCode::Ok, 0}, {2, StatusCode::Ok, 1}, {9, StatusCode::NoFrame, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        EdgeFillFace out;
        const Status status = attempt->edgeFillFrames->Analysis(row.frame, out);
        EXPECT_EQ(status.code, row.code) << status.message;
        EXPECT_EQ(out.detections.size(), row.detections);
        if (row.code == StatusCode::NoFrame) {
            EXPECT_EQ(status.message, "The host did not supply frame 9 for the frame-edge fill.");
            continue;
        }
        EXPECT_FALSE(out.key.empty()) << "the frame's identity even without a face";
        EXPECT_EQ(out.selected, row.detections == 0 ? -1 : 0);
        EXPECT_EQ(out.landmarks.size(), row.detections == 0 ? 0u : 203u);
    }
    // The frame without a face must end its reservation as well; one left open would still count
    // as pending here.
    EXPECT_EQ(renderer_.temporalCache->PendingCount(), 0u);

    // A key of an older generation is refused at once.
    ProductionRenderer::TemporalKey old =
        attempt->MakeTemporalKey(2.0, "frame 2", RenderRect{0, 0, kSide, kSide}, 1.0, 5);
    // One step is enough, since the key is refused as soon as its generation differs from the
    // current one.
    old.generation += 1;
    std::shared_ptr<const ProductionRenderer::TemporalValue> value;
    // Starts as true so that the final check proves the call cleared it. A caller that saw true
    // after a refusal would believe it holds a reservation it has to end.
    bool reserved = true;
    const Status stale = attempt->AcquireTemporalAnalysis(old, 2.0, value, reserved);
    EXPECT_EQ(stale.code, StatusCode::Cancelled);
    EXPECT_EQ(stale.message, "Temporal analysis generation is stale.");
    EXPECT_FALSE(reserved);
}

}  // namespace
}  // namespace velmora::native
