/*
 * Drives the tracking cache through its internal Impl, with FakeClip as the frame source, and
 * checks what is computed, shared, kept and dropped. Records and landmarks are requested per frame
 * and solutions per segment; a solve fetches the records it needs through the same cache. The
 * clip's call counters show how often work really ran, while the cache's statistics show how each
 * request was answered. The threaded tests hold an analysis at a Gate, so that a second request, a
 * purge or an invalidation lands while the work is still pending.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeTrackSource.h"
#include "tests/common/Eventually.h"
#include "tracking/FaceTrackAnalysisInternal.h"

namespace velmora {
namespace {

using testing::FakeClip;
using testing::FakePerson;
using testing::Gate;
using Impl = FaceTrackAnalysisCache::Impl;
using RecordPtr = std::shared_ptr<const FrameAnalysisRecord>;
using SolutionPtr = std::shared_ptr<const SegmentSolution>;
using LandmarksPtr = std::shared_ptr<const tracking_internal::TrackLandmarks>;

using test_support::Eventually;

// A motionless 100-pixel face present from frame 0 to 1000, which is past the end of every clip
// here, so it is in each frame unless a test narrows the range.
FakePerson Person(double x = 300, double y = 200) {
    FakePerson p;
    p.to = 1000;
    p.x = x;
    p.y = y;
    return p;
}

// Zero limits are raised to 1. The landmark budget is a quarter of the record budget, 67108864 / 4
// = 16777216, and it too is at least 1.
TEST(AnalysisCache, BudgetsAndResidentBytes) {
    FaceTrackAnalysisCache tiny(0, 0);
    EXPECT_EQ(tiny.ImplForTesting().recordByteBudget, 1u);
    EXPECT_EQ(tiny.ImplForTesting().maxSolutions, 1u);
    EXPECT_EQ(tiny.ImplForTesting().LandmarkByteBudget(), 1u);
    FaceTrackAnalysisCache renderer(67108864, 32);
    EXPECT_EQ(renderer.ImplForTesting().LandmarkByteBudget(), 16777216u);

    FakeClip clip(20);
    clip.people = {Person()};
    // Frame 2 now comes before the person appears, so its record has no candidates and 4320 bytes
    // is the charge for an empty record.
    clip.people[0].from = 5;
    Impl& impl = renderer.ImplForTesting();
    RecordPtr empty;
    ASSERT_TRUE(impl.Record(2, clip.KeyOf(2), clip, empty).ok());
    FaceTrackAnalysisStatistics s = renderer.Statistics();
    EXPECT_EQ(s.recordsAnalysed, 1u);
    EXPECT_EQ(s.residentBytes, 4320u);

    RecordPtr again;
    ASSERT_TRUE(impl.Record(2, clip.KeyOf(2), clip, again).ok());
    // Comparing pointers proves that the hit returns the stored record itself and not an equal
    // copy.
    EXPECT_EQ(again, empty);
    EXPECT_EQ(renderer.Statistics().recordHits, 1u);
    EXPECT_EQ(clip.AnalyzeCalls(2), 1);

    LandmarksPtr landmarks;
    const FaceDetection face = clip.people[0].DetectionAt(6);
    ASSERT_TRUE(impl.Landmarks(6, clip.KeyOf(6), 0, face, false, clip, landmarks).ok());
    ASSERT_EQ(landmarks->points.size(), 203u);
    s = renderer.Statistics();
    EXPECT_EQ(s.landmarksRefined, 1u);
    // The charge follows the vector's capacity, not its size, plus 144 bytes per entry. Nothing is
    // added for a record of frame 6, because asking for landmarks does not analyse the frame.
    EXPECT_EQ(s.residentBytes, 4320u + landmarks->points.capacity() * sizeof(Point2d) + 144u);
    LandmarksPtr hit;
    ASSERT_TRUE(impl.Landmarks(6, clip.KeyOf(6), 0, face, false, clip, hit).ok());
    EXPECT_EQ(hit, landmarks);
    EXPECT_EQ(renderer.Statistics().landmarkHits, 1u);
    EXPECT_EQ(clip.refineCalls.load(), 1);
}

// The list runs from most to least recently used, so front() is the newest entry and eviction
// starts at the back.
TEST(AnalysisCache, EvictionKeepsTheNewestAndSparesTheFocus) {
    FakeClip clip(100);
    {
        // With a budget of one byte every entry is too large, yet the newest must survive, or a
        // caller would never get a hit on what was just stored.
        FaceTrackAnalysisCache cache(1, 4);
        Impl& impl = cache.ImplForTesting();
        for (int64_t f : {3, 4, 5}) {
            RecordPtr r;
            ASSERT_TRUE(impl.Record(f, clip.KeyOf(f), clip, r).ok());
        }
        ASSERT_EQ(impl.records.size(), 1u);
        EXPECT_TRUE(impl.records.front().key == clip.KeyOf(5));
        EXPECT_EQ(cache.Statistics().residentBytes, 4320u);
        const FaceDetection face = Person().DetectionAt(0);
        // Detections 0 and 1 of one frame are separate entries, and the second pushes out the
        // first.
        for (size_t detection : {0u, 1u}) {
            LandmarksPtr l;
            ASSERT_TRUE(impl.Landmarks(5, clip.KeyOf(5), detection, face, false, clip, l).ok());
        }
        ASSERT_EQ(impl.landmarkEntries.size(), 1u);
        EXPECT_EQ(impl.landmarkEntries.front().detection, 1u);
    }
    // Room for two empty records: the least recently used one goes unless it is near the focus.
    for (bool focused : {false, true}) {
        // The third record exceeds the 8640 bytes. Without a focus, frame 5 is the oldest and
        // goes; with the focus at 12, frame 5 is spared and frame 40 goes in its place.
        FaceTrackAnalysisCache cache(2 * 4320, 4);
        if (focused) cache.SetFocusedFrame(12.0);
        Impl& impl = cache.ImplForTesting();
        for (int64_t f : {5, 40, 60}) {
            RecordPtr r;
            ASSERT_TRUE(impl.Record(f, clip.KeyOf(f), clip, r).ok());
        }
        ASSERT_EQ(impl.records.size(), 2u);
        EXPECT_TRUE(impl.records.front().key == clip.KeyOf(60));
        EXPECT_TRUE(impl.records.back().key == clip.KeyOf(focused ? 5 : 40)) << focused;
    }
    FaceTrackAnalysisCache cache(4320, 4);
    // NaN leaves the focus unset, so no distance is ever measured from it.
    cache.SetFocusedFrame(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(cache.ImplForTesting().focusedFrame.has_value());
}

// A failure reaches the caller unchanged, whether as a status or as an exception, and must leave
// no pending entry: later requests for the same key wait on such an entry instead of analysing.
TEST(AnalysisCache, FailedOrThrowingAnalysisStoresNothing) {
    FaceTrackAnalysisCache cache(1 << 20, 8);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(10);
    clip.failAnalysis = {3};
    clip.throwOnAnalysis = {4};
    RecordPtr r;
    const Status failed = impl.Record(3, clip.KeyOf(3), clip, r);
    EXPECT_EQ(failed.code, StatusCode::InferenceFailed);
    EXPECT_EQ(failed.message, "analysis failed");
    EXPECT_EQ(r, nullptr);
    EXPECT_THROW(impl.Record(4, clip.KeyOf(4), clip, r), std::runtime_error);
    EXPECT_TRUE(impl.records.empty());
    EXPECT_TRUE(impl.pendingRecords.empty());
    clip.failAnalysis.clear();
    clip.throwOnAnalysis.clear();
    ASSERT_TRUE(impl.Record(3, clip.KeyOf(3), clip, r).ok());
    ASSERT_TRUE(impl.Record(4, clip.KeyOf(4), clip, r).ok());
    // Each frame was analysed twice, but the statistics count just the two attempts that
    // succeeded.
    EXPECT_EQ(clip.AnalyzeCalls(3), 2);
    EXPECT_EQ(clip.AnalyzeCalls(4), 2);
    EXPECT_EQ(cache.Statistics().recordsAnalysed, 2u);
}

TEST(AnalysisCache, ConcurrentRequestsForOneRecordShareOneAnalysis) {
    FaceTrackAnalysisCache cache(1 << 20, 8);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(10);
    Gate gate;
    // Holds the analysing thread inside Analyze, so the record stays pending until the gate opens.
    clip.onAnalyze = [&](int64_t) { gate.Wait(); };
    RecordPtr first, second;
    Status a, b;
    std::thread analysing([&] { a = impl.Record(7, clip.KeyOf(7), clip, first); });
    // The second request may start only once the first is inside Analyze; otherwise either thread
    // could become the analyst.
    gate.WaitForWaiter();
    std::thread waiting([&] { b = impl.Record(7, clip.KeyOf(7), clip, second); });
    // Opening the gate before the second thread is counted as waiting could turn its wait into a
    // plain hit on a finished record.
    ASSERT_TRUE(Eventually([&] { return cache.Statistics().recordWaits >= 1; }));
    gate.Open();
    analysing.join();
    waiting.join();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(first, second);
    EXPECT_EQ(clip.AnalyzeCalls(7), 1);
    const FaceTrackAnalysisStatistics s = cache.Statistics();
    EXPECT_EQ(s.recordsAnalysed, 1u);
    // The waiter is also counted as a hit once the record arrives. Waits are checked with >=
    // because one request may wait more than once.
    EXPECT_EQ(s.recordHits, 1u);
    EXPECT_GE(s.recordWaits, 1u);
}

TEST(AnalysisCache, AWaiterThatIsCancelledLeavesTheAnalysisRunning) {
    FaceTrackAnalysisCache cache(1 << 20, 8);
    Impl& impl = cache.ImplForTesting();
    // Both clips produce the same key for frame 7, so the second request joins the first one's
    // analysis, while cancellation is asked of the source that each caller passed in.
    FakeClip clip(10), cancelledRender(10);
    cancelledRender.cancelled = true;
    Gate gate;
    clip.onAnalyze = [&](int64_t) { gate.Wait(); };
    RecordPtr first, second;
    Status a;
    std::thread analysing([&] { a = impl.Record(7, clip.KeyOf(7), clip, first); });
    gate.WaitForWaiter();
    // Runs on the test thread with the gate still closed, so returning at all proves that a
    // cancelled waiter does not need the analysis to finish.
    const Status b = impl.Record(7, clip.KeyOf(7), cancelledRender, second);
    EXPECT_EQ(b.code, StatusCode::Cancelled);
    EXPECT_EQ(b.message, "Tracking analysis was cancelled.");
    EXPECT_EQ(cancelledRender.AnalyzeCalls(7), 0);
    gate.Open();
    analysing.join();
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(cache.Statistics().recordsAnalysed, 1u);
    EXPECT_EQ(impl.records.size(), 1u);
}

TEST(AnalysisCache, PurgeDuringAnalysisFailsTheAnalystAndTheWaiter) {
    FaceTrackAnalysisCache cache(1 << 20, 8);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(10);
    Gate gate;
    clip.onAnalyze = [&](int64_t) { gate.Wait(); };
    RecordPtr first, second;
    Status a, b;
    std::thread analysing([&] { a = impl.Record(7, clip.KeyOf(7), clip, first); });
    gate.WaitForWaiter();
    std::thread waiting([&] { b = impl.Record(7, clip.KeyOf(7), clip, second); });
    ASSERT_TRUE(Eventually([&] { return cache.Statistics().recordWaits >= 1; }));
    cache.InvalidateAll();
    // Joining before the gate opens proves that the purge itself releases the waiter. The analyst
    // learns of it only when Analyze returns, and its record is then discarded and not counted.
    waiting.join();
    EXPECT_EQ(b.code, StatusCode::Cancelled);
    EXPECT_EQ(b.message, "Tracking records were purged.");
    gate.Open();
    analysing.join();
    EXPECT_EQ(a.code, StatusCode::Cancelled);
    EXPECT_EQ(a.message, "Tracking records were purged during analysis.");
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(impl.records.empty());
    EXPECT_EQ(cache.Statistics().recordsAnalysed, 0u);
}

TEST(AnalysisCache, FilledLandmarksWithoutAFillShareThePlainEntry) {
    FaceTrackAnalysisCache cache(1 << 20, 8);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(10);
    clip.edgeFrames = {4};
    const FaceDetection face = Person().DetectionAt(0);
    LandmarksPtr filled, plain;
    // A filled request refines the plain landmarks first and passes them to RefineFilled. Frame 3
    // is no edge frame and gets no plan, so both requests end at one entry and the plain one needs
    // no further refinement.
    ASSERT_TRUE(impl.Landmarks(3, clip.KeyOf(3), 0, face, true, clip, filled).ok());
    ASSERT_TRUE(impl.Landmarks(3, clip.KeyOf(3), 0, face, false, clip, plain).ok());
    EXPECT_EQ(filled, plain);
    EXPECT_EQ(filled->plan, nullptr);
    EXPECT_EQ(clip.refineCalls.load(), 1);
    EXPECT_EQ(clip.refineFilledCalls.load(), 1);

    LandmarksPtr edgeFilled, edgePlain;
    ASSERT_TRUE(impl.Landmarks(4, clip.KeyOf(4), 0, face, true, clip, edgeFilled).ok());
    ASSERT_TRUE(impl.Landmarks(4, clip.KeyOf(4), 0, face, false, clip, edgePlain).ok());
    EXPECT_NE(edgeFilled, edgePlain);
    ASSERT_NE(edgeFilled->plan, nullptr);
    // FakeClip shifts filled points by exactly 0.5 in x, so this shows that the two entries were
    // not mixed up.
    EXPECT_EQ(edgeFilled->points[0].x, edgePlain->points[0].x + 0.5);
    // Two frames, each with a plain and a filled pass, make four; the later plain requests are
    // hits.
    EXPECT_EQ(cache.Statistics().landmarksRefined, 4u);
}

// One frame per segment, so segment n covers frame n and the tests can use one number for both.
SegmentLayout OneFrameSegments(int64_t last) { return SegmentLayout{0, last, 1, 0, 1}; }

TEST(AnalysisCache, SolutionsAreKeptByCountAndDroppedWhenStale) {
    FaceTrackAnalysisCache cache(1 << 20, 32);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(40);
    clip.people = {Person()};
    const SegmentLayout layout = OneFrameSegments(39);
    SolutionPtr s;
    // Segments 0 to 32 are 33 solves for 32 places, so the last one pushes out segment 0.
    for (int64_t segment = 0; segment <= 32; ++segment) {
        ASSERT_TRUE(impl.Solve(segment, layout, clip, true, nullptr, segment, s).ok());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->segment, segment);
    }
    EXPECT_EQ(impl.solutions.size(), 32u);
    EXPECT_EQ(cache.Statistics().segmentsSolved, 33u);
    // Must come before segment 0 is solved again: segment 1 is now the oldest, and that solve
    // would push it out.
    ASSERT_TRUE(impl.Solve(1, layout, clip, true, nullptr, 1, s).ok());
    EXPECT_EQ(cache.Statistics().solutionHits, 1u);
    ASSERT_TRUE(impl.Solve(0, layout, clip, true, nullptr, 0, s).ok());  // the 33rd solve dropped segment 0
    EXPECT_EQ(cache.Statistics().segmentsSolved, 34u);

    // The rendered frame's content changed: the stored solution is stale and solved again.
    const FrameRecordKey before = clip.KeyOf(5);
    // The last two inputs are the rendered frame's current key and its number. The key still
    // matches the stored one, so this is a hit.
    ASSERT_TRUE(impl.Solve(5, layout, clip, true, &before, 5, s).ok());
    EXPECT_EQ(cache.Statistics().solutionHits, 2u);
    clip.Touch(5);
    const FrameRecordKey after = clip.KeyOf(5);
    // A frame outside the solution's key list never makes it stale.
    ASSERT_TRUE(impl.Solve(5, layout, clip, true, &after, 30, s).ok());
    EXPECT_EQ(cache.Statistics().solutionHits, 3u);
    ASSERT_TRUE(impl.Solve(5, layout, clip, true, &after, 5, s).ok());
    EXPECT_EQ(cache.Statistics().staleSolutions, 1u);
    EXPECT_EQ(cache.Statistics().segmentsSolved, 35u);
    EXPECT_TRUE(*s->Key(5) == after);
    // The touched frame has a new key, so its old record no longer matches and the frame is
    // analysed a second time.
    EXPECT_EQ(clip.AnalyzeCalls(5), 2);
}

// With analysis disallowed, a missing solution is a success with a null result, so callers must
// test the pointer as well as the status. The source is not even asked for a key or polled for
// cancellation.
TEST(AnalysisCache, SolveWithoutAnalysisTouchesNothing) {
    FaceTrackAnalysisCache cache(1 << 20, 32);
    FakeClip clip(40);
    SolutionPtr s;
    ASSERT_TRUE(cache.ImplForTesting().Solve(3, ClipTrackingLayout(0, 39), clip, false, nullptr, 3, s).ok());
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(clip.keyCalls.load(), 0);
    EXPECT_EQ(clip.TotalAnalyzeCalls(), 0);
    EXPECT_EQ(clip.cancelPolls.load(), 0);
}

// Whichever step fails, the segment must leave the pending list, so that a later solve can start
// afresh. The attempts on the second cache build on each other, so their order matters.
TEST(AnalysisCache, SolveFailuresWithdrawThePendingSegment) {
    const SegmentLayout layout{0, 19, 20, 0, 1};
    SolutionPtr s;
    {
        FaceTrackAnalysisCache cache(1 << 20, 32);
        FakeClip shortClip(10);  // the layout claims 20 frames: Key fails at frame 10
        const Status keyed = cache.ImplForTesting().Solve(0, layout, shortClip, true, nullptr, 0, s);
        EXPECT_EQ(keyed.code, StatusCode::NoFrame);
        EXPECT_TRUE(cache.ImplForTesting().pendingSolutions.empty());
    }
    FaceTrackAnalysisCache cache(1 << 20, 32);
    Impl& impl = cache.ImplForTesting();

    FakeClip clip(20);
    clip.failAnalysis = {7};
    EXPECT_EQ(impl.Solve(0, layout, clip, true, nullptr, 0, s).message, "analysis failed");
    EXPECT_TRUE(impl.pendingSolutions.empty());
    clip.failAnalysis.clear();
    clip.cancelled = true;
    const Status cancelled = impl.Solve(0, layout, clip, true, nullptr, 0, s);
    // This message differs from the one a cancelled record waiter gets, which tells the two places
    // apart.
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(cancelled.message, "Tracking solve was cancelled.");
    EXPECT_TRUE(impl.pendingSolutions.empty());
    clip.cancelled = false;
    ASSERT_TRUE(impl.Solve(0, layout, clip, true, nullptr, 0, s).ok());
    // The solution lists 22 records for a segment of 20 frames, so the list's length is not the
    // frame count.
    EXPECT_EQ(s->records.size(), 22u);
    EXPECT_EQ(clip.AnalyzeCalls(7), 2);  // frames 0 to 6 were kept from the failed attempt
    EXPECT_EQ(clip.AnalyzeCalls(3), 1);
}

TEST(AnalysisCache, ConcurrentSolvesOfOneSegmentRunOnce) {
    FaceTrackAnalysisCache cache(1 << 24, 32);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(300);
    clip.people = {Person(), Person(900, 400)};
    const SegmentLayout layout = ClipTrackingLayout(0, 299);
    constexpr int kThreads = 8;
    // Sized up front so that each thread writes only its own element and needs no lock.
    std::vector<SolutionPtr> results(kThreads);
    std::vector<Status> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { statuses[i] = impl.Solve(1, layout, clip, true, nullptr, 150, results[i]); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(statuses[i].ok());
        EXPECT_EQ(results[i], results[0]);
    }
    EXPECT_EQ(cache.Statistics().segmentsSolved, 1u);
    // Segment 1 draws on frames 107 to 251, which is 145 frames around the rendered frame 150, and
    // each is analysed once despite eight callers.
    for (int64_t f = 107; f <= 251; ++f) EXPECT_EQ(clip.AnalyzeCalls(f), 1) << f;
    EXPECT_EQ(results[0]->tracks.size(), 2u);
}

TEST(AnalysisCache, ASolveThatOutlivesAnInvalidationIsReturnedButNotStored) {
    FaceTrackAnalysisCache cache(1 << 20, 32);
    Impl& impl = cache.ImplForTesting();
    FakeClip clip(40);
    Gate gate;
    clip.onAnalyze = [&](int64_t frame) {
        // Stops the solve midway, with frames 0 to 9 already analysed and the segment still
        // pending.
        if (frame == 10) gate.Wait();
    };
    const SegmentLayout layout{0, 39, 20, 0, 1};
    SolutionPtr s;
    Status status;
    std::thread solving([&] { status = impl.Solve(0, layout, clip, true, nullptr, 0, s); });
    gate.WaitForWaiter();
    cache.InvalidateSolutions();
    {
        // The solving thread is still alive, so the pending list is read under its mutex. The
        // checks after the join need no lock.
        std::lock_guard<std::mutex> lock(impl.solutionMutex);
        EXPECT_TRUE(impl.pendingSolutions.empty());
    }
    gate.Open();
    solving.join();
    // Unlike a purge, which fails the running analysis, this invalidation lets the caller keep its
    // result; only storing it is skipped, so the next request solves again.
    ASSERT_TRUE(status.ok());
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(impl.solutions.empty());
    // Records were not named by the invalidation: they stay.
    EXPECT_EQ(impl.records.size(), 20u);
}

}  // namespace
}  // namespace velmora
