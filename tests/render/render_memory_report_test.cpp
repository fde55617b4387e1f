// The render attempt's memory report against the stages' own lines, the frame-local references of
// keyframes rendered with other face controls, and an edit-flow worker whose estimate fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "RenderAttemptTestSupport.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native::testing {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr int kSide = 640;                                                              // FaceFrame's width and height
constexpr uint64_t kConvertedFrameBytes = uint64_t{kSide} * kSide * 3 * sizeof(float);  // sRGB floats
constexpr uint64_t kHostFrameBytes = uint64_t{kSide} * kSide * 4 * sizeof(float);       // RGBA floats

// The number a line gives after " key=", or -1 when the line has no such key.
int64_t NumberAfter(const std::string& line, const std::string& key) {
    const std::string field = " " + key + "=";
    const size_t at = line.find(field);
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + field.size()));
}

// The one line that starts with `prefix`, or an empty text (and a failure) when there is not one.
std::string OnlyLine(const std::vector<std::string>& lines, const std::string& prefix) {
    const std::vector<std::string> found = LinesStartingWith(lines, prefix);
    EXPECT_EQ(found.size(), 1u) << prefix;
    return found.size() == 1 ? found[0] : std::string();
}

ProductionRenderArguments FinalRenderAt(double time, double last) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = time;
    arguments.sourceLastFrame = last;
    return arguments;
}

// A tracked face with detail consistency: the tracker, the neighbour acquisition and the shot index
// each fetch frames. The first render converts its two neighbours as they arrive; the second, with
// another grain mix, finds the first one's completed face for the same decode and so converts them
// only when the neutral decode stage asks, holding both host images until then.
TEST_F(RenderAttemptTest, TheMemoryLineCountsWhatTheStagesReport) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    renderer.Certify();
    HostFrame source = FaceFrame();
    const std::map<std::string, double> tracked = {{"smile", 1.0},
                                                   {"temporal_stabilize", 1.0},
                                                   {"temporal_consistency", 2.0},
                                                   {"detail_consistency", 1.0},
                                                   {"keyframe_stabilizer", 0.0}};
    std::map<std::string, double> regrained = tracked;
    regrained["plate_grain_mix"] = 0.5;
    struct Case {
        const char* name;
        std::map<std::string, double> settings;
        const char* mode;
        bool hostImagesHeldTogether;
    };
    const Case cases[] = {
        {"neighbours converted as they arrive", tracked, "eager", false},
        {"neighbours converted on demand", regrained, "conservative", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame output(kSide, kSide, 4, 9.0f);
        LogLines log;
        ASSERT_TRUE(Serve(renderer, FinalRenderAt(5.0, 10.0), source, output, c.settings).status.ok());
        const std::vector<std::string> lines = log.Lines();
        const std::string memory = OnlyLine(lines, "render memory mode=");
        const std::string tracking = OnlyLine(lines, "render tracking ");
        const std::string acquisition = OnlyLine(lines, "render uhd_detail_temporal window_hash=");
        const std::string shot = OnlyLine(lines, "render shot_index ");
        ASSERT_FALSE(memory.empty());
        int64_t holdFetches = 0;
        for (const std::string& hold : LinesStartingWith(lines, "render reliability_hold present=")) {
            holdFetches += NumberAfter(hold, "fetches");
        }
        const int64_t neighbours = NumberAfter(acquisition, "fetched");
        ASSERT_EQ(neighbours, 2) << "the frames beside the render frame";

        EXPECT_EQ(memory.rfind(std::string("render memory mode=") + c.mode + " ", 0), 0u) << memory;
        const int64_t fetches = NumberAfter(tracking, "fetched") + neighbours + NumberAfter(shot, "signature_fetches") +
                                holdFetches + NumberAfter(memory, "refetches");
        EXPECT_EQ(NumberAfter(memory, "fetches"), fetches) << memory;
        // Every frame the host lent has the render frame's format, so each got its identity.
        EXPECT_EQ(NumberAfter(memory, "identities"), fetches) << memory;
        EXPECT_EQ(NumberAfter(memory, "full_frame_peak_count"), neighbours) << memory;
        EXPECT_EQ(NumberAfter(memory, "full_frame_peak_bytes"),
                  static_cast<int64_t>(neighbours * kConvertedFrameBytes));
        EXPECT_EQ(NumberAfter(memory, "host_frame_peak_bytes"),
                  static_cast<int64_t>((c.hostImagesHeldTogether ? neighbours : 1) * kHostFrameBytes))
            << memory;
        EXPECT_EQ(NumberAfter(memory, "released_early"), neighbours) << "detail consistency lets both go: " << memory;
        EXPECT_EQ(NumberAfter(memory, "ledger_violations"), 0) << memory;
    }
}

// Keyframes every four frames around frame 4 are frames 0, 4 and 8. With smile animated to another
// value at frames 0 and 8, their edited references belong to this frame alone: they go to the
// frame-local cache, which the second render of the frame then serves.
TEST_F(RenderAttemptTest, KeyframesRenderedWithOtherControlsKeepTheirEditedReferencesFrameLocal) {
    const std::map<std::string, double> stabilized = {{"smile", 1.0},
                                                      {"temporal_stabilize", 1.0},
                                                      {"keyframe_stabilizer", 50.0},
                                                      {"keyframe_interval", 4.0},
                                                      {"keyframe_small_faces", 1.0}};
    struct Counts {
        int64_t frameLocalEntries = 0;
        int64_t mainEntries = 0;
        int64_t firstHits = 0;
        int64_t secondHits = 0;
    };
    const auto render = [&](bool animated) {
        TestRenderer renderer;
        renderer.InitializeProcessingCaches(256 * kMiB);
        renderer.Certify();
        HostFrame source = FaceFrame();
        const TimedAnswer otherSmile = [&](const RenderDataRequest& request, RenderDataResponse& response) {
            if (!animated || request.kind != RenderRequestKind::Settings || request.time == 4.0) return;
            std::map<std::string, double> other = stabilized;
            other["smile"] = 0.5;
            response.settings = DefaultSettings(other);
        };
        Counts counts;
        for (int pass = 0; pass < 2; ++pass) {
            // Another grain mix keeps the second render from replaying the first one's composite.
            std::map<std::string, double> settings = stabilized;
            if (pass == 1) settings["plate_grain_mix"] = 0.5;
            HostFrame output(kSide, kSide, 4, 9.0f);
            LogLines log;
            EXPECT_TRUE(
                Serve(renderer, FinalRenderAt(4.0, 20.0), source, output, settings, {}, {}, otherSmile).status.ok());
            const std::vector<std::string> lines = log.Lines();
            const std::string memory = OnlyLine(lines, "render memory mode=");
            EXPECT_TRUE(Contains(OnlyLine(lines, "render keyframe_stabilizer "), " keyframes=3 applied=1 "));
            if (pass == 0) {
                counts.frameLocalEntries = NumberAfter(memory, "frame_local_entries");
                counts.mainEntries = NumberAfter(memory, "main_reference_entries");
                counts.firstHits = NumberAfter(memory, "frame_local_hits");
            } else {
                counts.secondHits = NumberAfter(memory, "frame_local_hits");
                EXPECT_EQ(NumberAfter(memory, "frame_local_entries"), counts.frameLocalEntries) << "nothing new";
            }
        }
        return counts;
    };
    const Counts same = render(false);
    const Counts animated = render(true);
    EXPECT_EQ(same.frameLocalEntries, 0);
    EXPECT_EQ(same.firstHits, 0);
    EXPECT_EQ(same.secondHits, 0);
    // The two keyframes beside frame 4 each keep one edited reference; their neutral ones are shared.
    EXPECT_EQ(animated.frameLocalEntries, 2);
    EXPECT_EQ(animated.mainEntries, same.mainEntries - 2) << "the edited references are never shared";
    EXPECT_EQ(animated.firstHits, 0);
    EXPECT_EQ(animated.secondHits, 2) << "each reused from the frame-local cache";
}

// ---- Completing the neighbour frames ---------------------------------------------------------------

class StatusRenderer : public TestRenderer {
public:
    using ProductionRenderer::temporalStatus;
};

// Two neighbours of the UHD denoise window, converted as they arrived: one still holds its frame,
// the other was reduced to its keyframe geometry. The ledger takes each with its identity, and the
// viewer's temporal status covers the rectangle the tracking stage reports.
TEST(CompletedNeighbourFrames, TheLedgerKeepsIdentitiesAndTheStatusCoversTheSourceRectangle) {
    StatusRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    {
        std::lock_guard<std::mutex> lock(renderer.temporalStatus.mutex);
        renderer.temporalStatus.enabled = true;
    }
    RenderExchange exchange;
    ProductionRenderArguments arguments = FinalRender();
    arguments.sequential = false;
    arguments.backgroundRuntimeLoading = true;
    arguments.renderScaleX = 0.5;
    arguments.renderScaleY = 0.25;
    RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, std::chrono::steady_clock::now());
    RenderMemoryReport memory(nullptr, nullptr);
    HostFrame source = FaceFrame();
    {
        ProductionRenderer::Attempt attempt(renderer, exchange, arguments, telemetry, nullptr, 0, memory);
        attempt.sourceImage = LendHostFrame(source, 0, false);
        attempt.sourceImage->regionOfDefinition = PixelBounds{-8, 4, 632, 644};
        attempt.sourceImage->pixelAspectRatio = 2.0;
        attempt.sourceBounds = attempt.sourceImage->bounds;
        attempt.detailConsistencyActive = true;
        attempt.uhdTemporalRadius = 1;
        NeighbourWindow& n = attempt.neighbours;
        n.eagerConversion = true;
        const cv::Mat frame(kSide, kSide, CV_32FC3, cv::Scalar::all(0.5));
        n.eagerFrames[-1].frame = frame;
        memory.fullFrames.Add(DetailFrameLedger::Bytes(frame));  // as the acquisition counted it
        n.eagerFrames[1].unavailable = true;
        for (const auto& [offset, identity] : {std::pair{-1, "left"}, std::pair{1, "right"}}) {
            DetailHostSource entry;
            entry.offset = offset;
            entry.identity = identity;
            entry.components = 4;
            n.hostSources.push_back(std::move(entry));
        }

        ASSERT_EQ(attempt.CompleteNeighbourDetailFrames(), ProductionRenderer::Attempt::Flow::Continue);
        EXPECT_STREQ(memory.mode, "eager");
        const std::vector<DetailFrameLedger::Entry>& entries = n.ledger.Entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].frame.offset, -1);
        EXPECT_EQ(entries[0].frame.reason, "left");
        EXPECT_EQ(entries[0].stages, static_cast<unsigned>(UhdTemporalDenoise));
        EXPECT_FALSE(entries[0].frame.frame.empty());
        EXPECT_EQ(entries[1].frame.offset, 1);
        EXPECT_EQ(entries[1].frame.reason, "right");
        EXPECT_TRUE(entries[1].frame.frame.empty());
        EXPECT_EQ(memory.fullFrames.frames, 1) << "the ledger's frame, counted once";
        EXPECT_EQ(memory.fullFrames.bytes, kConvertedFrameBytes);

        std::lock_guard<std::mutex> lock(renderer.temporalStatus.mutex);
        ASSERT_EQ(renderer.temporalStatus.work.size(), 1u);
        // The region of definition in square pixels at full scale.
        const double expected[4] = {-8 * 2.0 / 0.5, 4 / 0.25, 632 * 2.0 / 0.5, 644 / 0.25};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(renderer.temporalStatus.work[0].rect[i], expected[i]) << i;
    }
    EXPECT_EQ(memory.fullFrames.frames, 0) << "the attempt gave its frames back";
    std::lock_guard<std::mutex> lock(renderer.temporalStatus.mutex);
    EXPECT_TRUE(renderer.temporalStatus.work.empty()) << "and ended its temporal work";
}

// ---- The edit-flow worker ------------------------------------------------------------------------

Status ThrowsOutOfMemory(const cv::Mat&, const cv::Mat&, bool, cv::Mat&, cv::Mat&, const CancelCallback&) {
    throw std::bad_alloc();
}
Status ThrowsImageLibraryError(const cv::Mat&, const cv::Mat&, bool, cv::Mat&, cv::Mat&, const CancelCallback&) {
    throw cv::Exception(cv::Error::StsNoMem, "injected", "EstimateUhdEditFlow", __FILE__, __LINE__);
}
Status ThrowsSomethingElse(const cv::Mat&, const cv::Mat&, bool, cv::Mat&, cv::Mat&, const CancelCallback&) { throw 7; }
Status Fails(const cv::Mat&, const cv::Mat&, bool, cv::Mat&, cv::Mat&, const CancelCallback&) {
    return Status::Error(StatusCode::Internal, "injected");
}
Status StillFlow(const cv::Mat&, const cv::Mat&, bool, cv::Mat& forward, cv::Mat& backward, const CancelCallback&) {
    forward = cv::Mat::zeros(512, 512, CV_32FC2);
    backward = cv::Mat::zeros(512, 512, CV_32FC2);
    return Status::Success();
}

TEST_F(RenderAttemptTest, AnEditFlowWorkerTurnsEveryFailureIntoItsGenerationsOutcome) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    RenderExchange exchange;
    ProductionRenderArguments arguments = FinalRender();
    RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, std::chrono::steady_clock::now());
    RenderMemoryReport memory(nullptr, nullptr);
    ProductionRenderer::Attempt attempt(renderer, exchange, arguments, telemetry, nullptr, 0, memory);
    attempt.runtimeCacheGeneration = renderer.analysisCache->Epoch();
    attempt.temporalCacheGeneration = renderer.temporalCache->CurrentGeneration();

    struct Case {
        const char* name;
        decltype(KeyframeStageState::estimateEditFlow) estimate;
        const char* outcome;
    };
    const Case cases[] = {
        {"out of memory", ThrowsOutOfMemory, "edit-flow"},
        {"an image-library exception", ThrowsImageLibraryError, "edit-flow"},
        {"anything else thrown", ThrowsSomethingElse, "edit-flow"},
        {"a failed estimate", Fails, "edit-flow"},
        {"a good estimate", StillFlow, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyframeStageState& k = attempt.keyframes;
        k.generations.assign(1, KeyframeGeneration{});
        k.generations[0].offset = -4;
        auto face = std::make_shared<inference::ReferenceDecodeResult>();
        face->rgb.assign(512u * 512u * 3u, 0.5f);
        k.generations[0].input->raw = face;
        k.generations[0].input->live = face;
        k.rejections.assign(1, std::string());
        k.workerDiagnostics.assign(1, std::string());
        k.workerFrameLocalReuses.assign(1, 0);
        k.fallbackCounts.assign(1, 0);
        k.editFlowWanted = true;
        k.registrationWanted = false;
        k.estimateEditFlow = c.estimate;
        {
            std::jthread worker([&attempt] { attempt.KeyframeFlowWorker(0); });
        }
        EXPECT_EQ(k.rejections[0], c.outcome);
        EXPECT_EQ(k.fallbackCounts[0], 0u);
        EXPECT_EQ(Contains(k.workerDiagnostics[0], ":flows_ms="), std::string(c.outcome).empty())
            << k.workerDiagnostics[0];
    }
}

}  // namespace
}  // namespace velmora::native::testing
