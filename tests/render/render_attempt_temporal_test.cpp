// The temporal localization of the render attempt through the exchange fixture: the shared per-frame
// localization, the face track with its per-frame fallback and fade, the frames the tracker pulls
// from the host, and the renderer's shot-signature and edge-fill reference caches.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "render/stages/AttemptStateInternal.h"
#include "tracking/FaceSelection.h"
#include "tracking/FrameAnalysis.h"

namespace velmora::native {
namespace {

using testing::FaceFrame;
using testing::FaceRender;
using testing::FinalRender;
using testing::HostFrame;
using testing::LinesStartingWith;
using testing::LogLines;
using testing::ReadyRenderer;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

// Typed as a 64-bit unsigned constant, so that products such as 64 * kMiB (67108864) are computed
// in 64 bits whatever the type of the other factor.
constexpr uint64_t kMiB = 1048576ull;

// The tags are the ASCII letters of the two words, most significant byte first.
uint64_t AsciiTag(const char (&word)[9]) {
    uint64_t tag = 0;
    // The shift makes room for the next byte: a word starting with "ab" gives 0x61 after one round
    // and 0x6162 after two. The cast keeps a char above 127 from being sign-extended, which would
    // set bits in the bytes already placed.
    for (int i = 0; i < 8; ++i) tag = (tag << 8) | static_cast<unsigned char>(word[i]);
    return tag;
}

// Returns the whole first line that starts with the prefix, or an empty string when there is none.
// Tests that cut a tail off the result have to rule out the empty string first, because size() -
// tail.size() is unsigned and would wrap.
std::string EndOfFirst(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
}

// The settings of a temporal render: Temporal Stabilize on, so the temporal controls count.
std::map<std::string, double> Temporal(std::map<std::string, double> overrides) {
    // Stabilize is forced on even if the caller passed another value, whereas smile is only filled
    // in when absent. Some edit is needed: with smile at 0 and the other controls at their
    // defaults, the render takes an identity bypass and never localizes a face.
    overrides["temporal_stabilize"] = 1.0;
    if (overrides.find("smile") == overrides.end()) overrides["smile"] = 1.0;
    return overrides;
}

// Pins the curve with numbers computed by hand instead of repeating the formula in code, so a
// change of either the factor 4 or the smoothstep shows up as a wrong value.
TEST(TrackFadeMix, FollowsTheSmoothstepOfFourTimesTheStrength) {
    struct Row {
        double strength;
        double expected;  // s = min(1, 4 x strength); mix x (3 - 2s) x s^2, by hand
    };
    const Row rows[] = {
        {0.1, 0.352},                            // s = 0.4: 2.2 x 0.16
        {0.05, 0.104},                           // s = 0.2: 2.6 x 0.04
        {0.25, 1.0},                             // full opacity from a quarter on
        {0.5, 1.0},    {0.0, 0.0}, {-0.3, 0.0},  // a negative strength counts as 0
    };
    for (const Row& row : rows) {
        EXPECT_NEAR(TrackFadeMix(1.0, row.strength), row.expected, 1e-12) << row.strength;
        // The mix scales the finished curve and does not enter it: strength 0.1 gives 0.352 at mix
        // 1 and 0.176 at mix 0.5.
        EXPECT_NEAR(TrackFadeMix(0.5, row.strength), 0.5 * row.expected, 1e-12) << row.strength;
    }
}

// Walks one key through its states: absent, reserved, published, invalidated. Lookup is the
// read-only way in: it must neither leave a reservation that nobody will fulfil nor disturb one
// that somebody holds.
TEST(ShotSignatures, LookupNeverLeavesOrStealsAReservation) {
    ProductionRenderer::ShotSignatures cache;
    const ProductionRenderer::ShotSignatures::Key key{0, 7, RenderRect{0, 0, 64, 32}, 1.0};
    ProductionRenderer::ShotSignatures::Key nan = key;
    // NaN compares unequal even to itself, so a key holding it cannot equal any stored key,
    // including one built from the same values.
    nan.pixelAspectRatio = std::nan("");

    EXPECT_FALSE(cache.Lookup(key));
    EXPECT_EQ(cache.PendingCount(), 0u) << "the reservation handed to the lookup was withdrawn";
    std::shared_ptr<const ProductionRenderer::ShotSignatures::Value> out;
    // This reservation stands in for a second render that is still computing the signature. The
    // lookup that follows has to come back empty at once, without waiting for the value.
    EXPECT_EQ(cache.TryLookupOrReserve(0, key, out), ReservationOutcome::Reserved);
    EXPECT_FALSE(cache.Lookup(key)) << "another render holds the reservation";
    EXPECT_EQ(cache.PendingCount(), 1u) << "a reservation of another render is left alone";

    auto value = std::make_shared<ProductionRenderer::ShotSignatures::Value>();
    value->contentIdentity = "frame-7";
    // Publishing turns the reservation into an entry: the pending count falls back to 0, and the
    // key that has just missed twice now finds the value.
    cache.Publish(key.generation, key, value);
    EXPECT_EQ(cache.PendingCount(), 0u);
    const auto found = cache.Lookup(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->contentIdentity, "frame-7");
    EXPECT_FALSE(cache.Lookup(nan)) << "a NaN ratio never matches";
    // The cache is still at the generation of the published key, 0. A key of generation 1 misses
    // although its other three fields are equal.
    EXPECT_FALSE(cache.Lookup(ProductionRenderer::ShotSignatures::Key{1, 7, RenderRect{0, 0, 64, 32}, 1.0}))
        << "stale generation";

    // Invalidation drops the entry itself. Asking again with generation 1 shows that a value
    // published under generation 0 is not carried over into a later one.
    cache.Invalidate();
    EXPECT_FALSE(cache.Lookup(ProductionRenderer::ShotSignatures::Key{1, 7, RenderRect{0, 0, 64, 32}, 1.0}));
    EXPECT_EQ(cache.EntryCount(), 0u);
}

// The adapters pass calls on to std::function members. An unbound member throws
// std::bad_function_call when called, so a forgotten binding shows up at the first use and not as
// a default answer.
TEST(FrameAdapters, ForwardEveryOperationAndRefuseUnboundOnes) {
    RenderTrackFrameSource source;
    FrameRecordKey key;
    EXPECT_THROW(static_cast<void>(source.Key(3, key)), std::bad_function_call);
    EXPECT_THROW(static_cast<void>(source.Cancelled()), std::bad_function_call);
    int64_t seen = -1;
    // The callback writes the out-parameter and also returns an error, so the checks below prove
    // that the frame number, the key and the status all travel through the adapter, even when the
    // status is not Ok.
    source.key = [&](int64_t frame, FrameRecordKey& out) {
        seen = frame;
        out.width = 11;
        return Status::Error(StatusCode::NoFrame, "keyed");
    };
    source.cancelled = [] { return true; };
    const Status keyed = source.Key(3, key);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(key.width, 11);
    EXPECT_EQ(keyed.code, StatusCode::NoFrame);
    EXPECT_TRUE(source.Cancelled());

    RenderEdgeFillFrames frames;
    EdgeFillFace face;
    EXPECT_THROW(static_cast<void>(frames.Analysis(1, face)), std::bad_function_call);
    ShotSignature signature;
    // Both answers must come back unchanged: the very address of the signature for frame 4, and
    // null for a frame the callback has none for.
    frames.signature = [&](int64_t frame) { return frame == 4 ? &signature : nullptr; };
    EXPECT_EQ(frames.Signature(4), &signature);
    EXPECT_EQ(frames.Signature(5), nullptr);
}

TEST_F(RenderAttemptTest, PurgeEmptiesTheEdgeFillReferencesAndStartsANewSignatureGeneration) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    ASSERT_TRUE(renderer.edgeFillReferences);
    ASSERT_TRUE(renderer.shotSignatures);
    // One small reference is enough to tell an emptied cache from one that was never filled; the
    // count of 1 is asserted before the purge for the same reason.
    static_cast<void>(renderer.edgeFillReferences->Insert({"frame-4", 1, 8, 8}, cv::Mat(8, 8, CV_32FC3, 0.5f)));
    ASSERT_EQ(renderer.edgeFillReferences->Entries(), 1u);
    // Read before the purge because the test checks a step of exactly one. Keys built with the
    // earlier generation no longer match afterwards, as the lookup test above shows for unequal
    // generations.
    const uint64_t before = renderer.shotSignatures->CurrentGeneration();
    renderer.Purge();
    EXPECT_EQ(renderer.edgeFillReferences->Entries(), 0u);
    EXPECT_EQ(renderer.shotSignatures->CurrentGeneration(), before + 1);
}

// Runs the same render with edge fill off and on and expects identical log counts, which shows
// that enabling the fill costs no further analysis while the face lies inside the frame.
TEST_F(RenderAttemptTest, DetailConsistencyLocalizesOnTheSharedCpuPairUnderTheSharedTag) {
    struct Row {
        double frameEdgeFill;  // a face fully inside needs no fill either way
    };
    for (const Row row : {Row{0.0}, Row{1.0}}) {
        SCOPED_TRACE(row.frameEdgeFill);
        FaceRender face;
        auto& [renderer, source, output] = face;
        LogLines log;
        const ServedRender served =
            Serve(renderer, FinalRender(), source, output,
                  Temporal({{"detail_consistency", 1.0}, {"frame_edge_fill", row.frameEdgeFill}}));
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(LinesStartingWith(lines, "render landmarks shared_localization=cpu refined=203").size(), 1u);
        EXPECT_EQ(LinesStartingWith(lines, "render detections=").size(), 0u) << "the main detector did not run";
        EXPECT_EQ(LinesStartingWith(lines, "temporal analysis cache miss time=0.000000").size(), 1u)
            << "only the plain analysis was looked up";
        EXPECT_EQ(LinesStartingWith(lines, "render frame_edge_fill ").size(), 0u);
        const std::vector<ProductionRenderer::Cache::Key> keys = renderer.analysisCache->Keys();
        ASSERT_EQ(keys.size(), 1u);
        // The cache key records which localization produced the analysis. The same frame is stored
        // under "trackloc" when the face track falls back, so results of the two routes can be
        // told apart in one cache.
        EXPECT_EQ(keys[0].localizationIdentity, AsciiTag("shareloc"));
    }
}

// The renderer is shared, while each attempt gets an output of its own. Exactly one miss per round
// is required; whether the other attempt hits directly or waits is left to timing.
TEST_F(RenderAttemptTest, TwoConcurrentAttemptsOnOneFrameAnalyseItOnce) {
    ReadyRenderer renderer;
    HostFrame source = FaceFrame();
    const auto settings = Temporal({{"detail_consistency", 1.0}});
    {
        // Warm the runtime on another frame so that both attempts reach the analysis together.
        HostFrame output(640, 640, 4, 9.0f);
        ProductionRenderArguments warm = FinalRender();
        warm.time = 5.0;
        ASSERT_TRUE(Serve(renderer, warm, source, output, settings).status.ok());
    }
    // Whether the second attempt finds the first one's work in flight or already published depends
    // on the scheduler, so the pair runs until one waited; the analysis is single flight every time.
    bool waited = false;
    for (int round = 0; round < 20 && !waited; ++round) {
        // Without the purge the second round would find the analysis of the first one, and there
        // would be no miss to count.
        renderer.Purge();
        LogLines log;
        HostFrame first(640, 640, 4, 9.0f);
        HostFrame second(640, 640, 4, 9.0f);
        ServedRender a;
        ServedRender b;
        // The latch releases both threads when the second one arrives, which makes an overlap
        // likely but not certain; hence the limit of 20 rounds.
        std::latch start(2);
        std::thread one([&] {
            start.arrive_and_wait();
            a = Serve(renderer, FinalRender(), source, first, settings);
        });
        std::thread two([&] {
            start.arrive_and_wait();
            b = Serve(renderer, FinalRender(), source, second, settings);
        });
        // Both joins come before a and b are read: the threads write these objects without a lock,
        // and the join is what makes their writes visible here.
        one.join();
        two.join();
        ASSERT_TRUE(a.status.ok()) << a.status.message;
        ASSERT_TRUE(b.status.ok()) << b.status.message;
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(LinesStartingWith(lines, "temporal analysis cache miss time=0.000000").size(), 1u)
            << "the detector ran once for the frame";
        // The two prefixes cannot match the same line, since one continues with " time=" where the
        // other has "-after-wait". Their sum is therefore a true count of the attempts that reused
        // the value.
        const size_t hits = LinesStartingWith(lines, "temporal analysis cache hit time=0.000000").size();
        const size_t afterWait =
            LinesStartingWith(lines, "temporal analysis cache hit-after-wait time=0.000000").size();
        EXPECT_EQ(hits + afterWait, 1u) << "the other attempt used the published value";
        waited = afterWait == 1;
    }
    EXPECT_TRUE(waited) << "no round had one attempt wait for the other";
}

TEST_F(RenderAttemptTest, ATimeOutsideTheClipFallsBackToThePerFrameLocalizationOfTheTrack) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    ProductionRenderArguments arguments = FinalRender();
    // The fixture's clip ends at frame 10, so this asks for time 12, the value expected in the
    // tracking line below.
    arguments.time = arguments.sourceLastFrame + 2.0;
    LogLines log;
    const ServedRender served = Serve(renderer, arguments, source, output, Temporal({{"temporal_consistency", 1.0}}));
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    const std::string tracking = EndOfFirst(lines, "render tracking time=12.000000 mode=1 provenance=local ");
    ASSERT_FALSE(tracking.empty());
    const std::string tail = " error=Face tracking needs a time inside the clip.";
    // Guards the subtraction in the next check: with a line shorter than the tail, the unsigned
    // difference would wrap and substr would throw instead of reporting a mismatch.
    ASSERT_GE(tracking.size(), tail.size());
    EXPECT_EQ(tracking.substr(tracking.size() - tail.size()), tail);
    EXPECT_EQ(LinesStartingWith(lines, "render landmarks shared_localization=cpu refined=203").size(), 1u);
    const std::vector<ProductionRenderer::Cache::Key> keys = renderer.analysisCache->Keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].localizationIdentity, AsciiTag("trackloc"));
}

// Face ordinals count from 0, so face_selection 2 asks for the third face. The expected message is
// built from that ordinal and the one face that was found.
TEST_F(RenderAttemptTest, AnOrdinalWithoutItsFaceIsReportedFromTheSharedLocalization) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    LogLines log;
    const ServedRender served = Serve(renderer, FinalRender(), source, output,
                                      Temporal({{"detail_consistency", 1.0}, {"face_selection", 2.0}}));
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    EXPECT_EQ(output.pixels, source.pixels) << "the frame passes through";
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(
        LinesStartingWith(lines, "temporal current analysis unavailable reason=" + FaceOrdinalUnavailableMessage(2, 1))
            .size(),
        1u);
    EXPECT_EQ(LinesStartingWith(lines, "render_hot_path_summary ").size(), 1u);
    EXPECT_NE(EndOfFirst(lines, "render_hot_path_summary ").find(" disposition=no-face"), std::string::npos);
}

TEST_F(RenderAttemptTest, TheTrackerFetchesEachNeighbourOnceAndRefusesOneOfAnotherFormat) {
    struct Row {
        const char* name;
        bool otherFormat;
        std::string error;  // the end of the tracking line; empty when tracking succeeded
    };
    const Row rows[] = {
        {"same format", false, ""},
        {"other bounds", true, " error=Frame 1 differs in format from the rendered frame."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReadyRenderer renderer;
        HostFrame source = FaceFrame();
        HostFrame neighbour = FaceFrame();
        HostFrame small(320, 320, 4, 0.25f);
        HostFrame output(640, 640, 4, 9.0f);
        ProductionRenderArguments arguments = FinalRender();
        arguments.sourceLastFrame = 1.0;  // the render frame and one neighbour
        std::map<double, int> requests;
        // Counts the requests by time, which is how the test sees a repeated fetch. Whole frame
        // numbers are exact as doubles, so they work as map keys. For time 0, the rendered frame,
        // it lends nothing.
        const auto frameAt = [&](double time) -> HostFrame* {
            ++requests[time];
            if (time == 0.0) return nullptr;
            return row.otherFormat ? &small : &neighbour;
        };
        LogLines log;
        const ServedRender served =
            Serve(renderer, arguments, source, output, Temporal({{"temporal_consistency", 1.0}}), {}, frameAt);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(requests[1.0], 1) << "key, analysis and refinement of frame 1 share one fetch";
        const std::string tracking = EndOfFirst(log.Lines(), "render tracking time=0.000000 mode=1 ");
        ASSERT_FALSE(tracking.empty());
        if (row.error.empty()) {
            EXPECT_EQ(tracking.find(" error="), std::string::npos) << tracking;
            // The count covers the neighbour alone; the rendered frame is not fetched through the
            // tracker.
            EXPECT_NE(tracking.find(" fetched=1 "), std::string::npos) << tracking;
        } else {
            ASSERT_GE(tracking.size(), row.error.size());
            EXPECT_EQ(tracking.substr(tracking.size() - row.error.size()), row.error);
        }
    }
}

TEST_F(RenderAttemptTest, AShotWithoutTheTrackedFaceReportsTheUnavailableFace) {
    ReadyRenderer renderer;
    // The face leaves after frame 3 and the render is at frame 15; every frame differs in one corner
    // pixel, so that each has its own content.
    std::vector<HostFrame> frames;
    // Builds frames 0 to 20, 21 in all, which is the number the tracking line must report as
    // analysed. The corner pixel rises by 0.001 a frame, for example to 0.265 at frame 15.
    for (int f = 0; f <= 20; ++f) {
        frames.push_back(f <= 3 ? FaceFrame() : HostFrame(640, 640, 4, 0.25f));
        frames.back().At(0, 0)[0] = 0.25f + 0.001f * static_cast<float>(f);
    }
    HostFrame& rendered = frames[15];
    HostFrame output(640, 640, 4, 9.0f);
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = 15.0;
    arguments.sourceLastFrame = 20.0;
    // The time is used directly as an index, so requests must stay within 0 to 20. The vector is
    // not changed after the loop, which keeps the lent pointers and the reference to frame 15
    // valid.
    const auto frameAt = [&](double time) -> HostFrame* { return &frames[static_cast<size_t>(time)]; };
    LogLines log;
    const ServedRender served =
        Serve(renderer, arguments, rendered, output, Temporal({{"temporal_consistency", 1.0}}), {}, frameAt);
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    const std::string tracking = EndOfFirst(lines, "render tracking time=15.000000 mode=1 provenance=settled ");
    ASSERT_FALSE(tracking.empty());
    EXPECT_NE(tracking.find(" chain=0 "), std::string::npos) << tracking;
    EXPECT_NE(tracking.find(" analysed=21 "), std::string::npos) << "every frame of the clip was analysed";
    EXPECT_EQ(
        LinesStartingWith(lines, "temporal current analysis unavailable reason=" + FaceOrdinalUnavailableMessage(0, 0))
            .size(),
        1u);
    EXPECT_NE(EndOfFirst(lines, "render_hot_path_summary ").find(" disposition=no-face"), std::string::npos);
    EXPECT_EQ(output.pixels, rendered.pixels);
}

TEST_F(RenderAttemptTest, AFrameAfterTheFaceWasLastSeenUsesTheCarriedTrackAtItsStrength) {
    ReadyRenderer renderer;
    // The face is detected in frames 0 to 3; later its square is too dim for the detector but the
    // frames still look alike, so the shot goes on.
    std::vector<HostFrame> frames;
    // Frames 0 to 10 cover the fixture's whole clip, so any frame number the tracker may ask for
    // has an image.
    for (int f = 0; f <= 10; ++f) {
        HostFrame frame(640, 640, 4, 0.25f);
        // A 96-pixel square from 276 to 372 on both axes, centred on 324. Only its brightness
        // changes after frame 3; the position stays the same.
        frame.Square(324 - 48, 324 - 48, 96, f <= 3 ? 1.0f : 0.6f);
        frame.At(0, 0)[0] = 0.25f + 0.001f * static_cast<float>(f);
        frames.push_back(std::move(frame));
    }
    HostFrame output(640, 640, 4, 9.0f);
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = 7.0;
    const auto frameAt = [&](double time) -> HostFrame* { return &frames[static_cast<size_t>(time)]; };
    LogLines log;
    const ServedRender served =
        Serve(renderer, arguments, frames[7], output, Temporal({{"temporal_consistency", 1.0}}), {}, frameAt);
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    // Four frames after the last measured one the track's strength has begun to fade.
    const std::string strength = Fixed6(TrackEditStrength(4.0, TrackStrengthParameters{3.0, 6.0}));
    // Without this the test could pass on a track at full strength and would say nothing about the
    // fade. The distance of 4 is render frame 7 minus frame 3, the last one with a detection.
    ASSERT_LT(TrackEditStrength(4.0, TrackStrengthParameters{3.0, 6.0}), 1.0);
    const std::string tracking = EndOfFirst(lines, "render tracking time=7.000000 mode=1 provenance=settled ");
    EXPECT_NE(tracking.find(" chain=1 measured=0 strength=" + strength + " "), std::string::npos) << tracking;
    EXPECT_EQ(LinesStartingWith(lines, "render using tracked crop measured=0 strength=" + strength).size(), 1u);
    EXPECT_NE(output.pixels, frames[7].pixels) << "the carried face is edited";
    EXPECT_NE(EndOfFirst(lines, "render_hot_path_summary ").find(" disposition=completed"), std::string::npos);
}

}  // namespace
}  // namespace velmora::native
