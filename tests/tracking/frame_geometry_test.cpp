/*
 * Checks the per-frame geometry (crop, landmarks, strength, identity) that FaceTrackAnalysisCache
 * produces from a scripted FakeClip. Render::At is the usual way in: it asks the cache for one
 * time and passes the frame's current key when that time is a whole frame. Expected values come
 * from the same FakePerson that drives the clip, and the clip's call counters show how much work
 * the cache really did. Later cases cover stored work, invalidation, stale keys and cancellation,
 * and finally many threads sharing one cache.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeTrackSource.h"
#include "image/CropTransform.h"
#include "tracking/FaceTrackAnalysisInternal.h"

namespace velmora {
namespace {

using testing::FakeClip;
using testing::FakePerson;
using testing::LandmarksInBox;

constexpr auto kStandard = TemporalConsistencyMode::Standard;

FakePerson Person(int64_t from, int64_t to, double x, double y, double size, double vx = 0.0) {
    FakePerson p;
    p.from = from;
    p.to = to;
    p.x = x;
    p.y = y;
    p.size = size;
    p.vx = vx;
    return p;
}

// Holds the cache and clip by reference, so both must outlive it. Several renders of one clip
// share whatever the cache has already stored.
struct Render {
    FaceTrackAnalysisCache& cache;
    FakeClip& clip;
    SegmentLayout layout;

    FrameGeometry At(double time, size_t ordinal = 0, bool allowed = true, bool edgeFilled = false,
                     TemporalConsistencyMode mode = kStandard, Status* status = nullptr) {
        FrameGeometry g;
        FrameRecordKey key;
        const FrameRecordKey* known = nullptr;
        // The finite and range checks come before the cast to an integer, which would be undefined
        // for NaN or huge values. Fractional and out-of-range times go in without a key.
        if (std::isfinite(time) && time == std::floor(time) && time >= 0 && time <= static_cast<double>(layout.last)) {
            key = clip.KeyOf(static_cast<int64_t>(time));
            known = &key;
        }
        // The key is a local that known points to, so it is valid for this call only.
        const Status s = cache.Geometry(time, layout, ordinal, mode, clip, g, allowed, known, edgeFilled);
        if (status != nullptr) {
            *status = s;
        } else {
            EXPECT_TRUE(s.ok()) << s.message << " at " << time;
        }
        return g;
    }
};

double Distance(const Point2d& a, const Point2d& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A 300-frame clip in three segments with a cut at 150; a second, smaller face enters at 200.
struct ThreeSegments {
    // The person is kept as a member as well as copied into the clip, so that a case can work out
    // the expected box for any frame with DetectionAt.
    FakeClip clip{300};
    FakePerson a = Person(0, 299, 300, 200, 150, 1.5);
    ThreeSegments() {
        clip.people = {a, Person(200, 299, 1400, 600, 80)};
        clip.cuts = {150};
    }
};

TEST(FrameGeometry, FollowsTheFaceThroughSegmentsAndACut) {
    ThreeSegments fixture;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, fixture.clip, ClipTrackingLayout(0, 299)};
    std::vector<uint64_t> identities;
    int32_t firstShotTrack = -1, secondShotTrack = -1;
    for (int64_t f = 0; f < 300; ++f) {
        const FrameGeometry g = render.At(static_cast<double>(f));
        ASSERT_TRUE(g.tracked) << f;
        EXPECT_TRUE(g.chain) << f;
        ASSERT_TRUE(g.cropValid) << f;
        EXPECT_TRUE(g.measured) << f;
        EXPECT_EQ(g.strength, 1.0) << f;
        EXPECT_EQ(g.detectionScore, 0.9) << f;
        EXPECT_EQ(g.anchor, f < 150 ? 0 : 150) << f;
        // A second face is visible from frame 200, yet the count stays 1: it fits the anchor
        // frame, 0 or 150, where only one face exists.
        EXPECT_EQ(g.eligible, 1u) << f;
        EXPECT_FALSE(g.restart_switched);
        EXPECT_EQ(g.crop.size, 512);
        EXPECT_EQ(g.edgeFillPlan, nullptr);
        // Measured frames carry the refined landmarks as they came, and the crop sits on them.
        const std::vector<Point2d> expected = LandmarksInBox(fixture.a.DetectionAt(f));
        ASSERT_EQ(g.landmarks.size(), 203u);
        // A step of 29 samples seven of the 203 points. The comparison is exact because measured
        // landmarks must not be smoothed or resampled.
        for (size_t i = 0; i < 203; i += 29) EXPECT_EQ(g.landmarks[i].x, expected[i].x) << f;
        CropTransform measured;
        ASSERT_TRUE(ComputeLandmarkCropTransform(expected, measured, 512, 2.3, 0.0, -0.125).ok());
        // The crop gets half a pixel of tolerance, unlike the landmarks, so it need not equal the
        // one computed from this frame alone.
        EXPECT_LT(Distance(g.crop.centre, measured.centre), 0.5) << f;
        EXPECT_NEAR(g.crop.extent, measured.extent, 0.5) << f;
        // Track numbers are compared only within one segment, 0 to 119 here and 150 to 239 after
        // the cut. Nothing is claimed about them across the boundaries at 120 and 240.
        if (f < 120) {
            if (firstShotTrack < 0) firstShotTrack = g.track;
            EXPECT_EQ(g.track, firstShotTrack) << f;
        }
        if (f >= 150 && f < 240) {
            if (secondShotTrack < 0) secondShotTrack = g.track;
            EXPECT_EQ(g.track, secondShotTrack) << f;
        }
        EXPECT_NE(g.identity, 0u);
        identities.push_back(g.identity);
    }
    EXPECT_GT(firstShotTrack, 0);
    EXPECT_GT(secondShotTrack, 0);
    std::vector<uint64_t> sorted = identities;
    std::sort(sorted.begin(), sorted.end());
    // On a sorted list, unique returns the end only if no value repeats, so all 300 frames have
    // distinct identities.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Stable: asking again gives the same geometry; every frame was analysed once.
    for (int64_t f : {0, 119, 120, 149, 150, 299}) EXPECT_EQ(render.At(static_cast<double>(f)).identity, identities[f]);
    // One call per frame also means that neighbouring segments do not analyse shared frames twice.
    for (int64_t f = 0; f < 300; ++f) EXPECT_EQ(fixture.clip.AnalyzeCalls(f), 1) << f;
    EXPECT_EQ(cache.Statistics().segmentsSolved, 3u);
}

TEST(FrameGeometry, FractionalTimesBlendLandmarksAlongTheCrop) {
    ThreeSegments fixture;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, fixture.clip, ClipTrackingLayout(0, 299)};
    // Time 10.25 lies a quarter of the way from frame 10 to 11, hence the weights 0.75 and 0.25
    // below. No frame was measured at that time, so the detection score is 0 while the strength
    // stays full.
    const FrameGeometry g = render.At(10.25);
    ASSERT_TRUE(g.cropValid);
    EXPECT_FALSE(g.measured);
    EXPECT_EQ(g.detectionScore, 0.0);
    EXPECT_EQ(g.strength, 1.0);
    const std::vector<Point2d> at10 = LandmarksInBox(fixture.a.DetectionAt(10));
    const std::vector<Point2d> at11 = LandmarksInBox(fixture.a.DetectionAt(11));
    ASSERT_EQ(g.landmarks.size(), 203u);
    for (size_t i = 0; i < 203; i += 17) {
        const Point2d blend{0.75 * at10[i].x + 0.25 * at11[i].x, 0.75 * at10[i].y + 0.25 * at11[i].y};
        EXPECT_LT(Distance(g.landmarks[i], blend), 0.25) << i;
    }
    EXPECT_NE(g.identity, render.At(10).identity);
    // Times outside the clip clamp to its ends; a non-finite time reads the first frame.
    EXPECT_EQ(render.At(std::numeric_limits<double>::quiet_NaN()).identity, render.At(0).identity);
    // These times are passed without a key, while the whole frames they are compared with have
    // one; the identity must not depend on that.
    EXPECT_EQ(render.At(-std::numeric_limits<double>::infinity()).identity, render.At(0).identity);
    EXPECT_EQ(render.At(1e6).identity, render.At(299).identity);
}

TEST(FrameGeometry, DropoutsAreBridgedAndTheEndOfATrackFadesOut) {
    FakeClip clip(120);
    FakePerson a = Person(0, 59, 600, 300, 150, 2.0);
    // Not part of the first clip; the second clip below uses this person alone.
    FakePerson hidden = Person(0, 119, 1400, 300, 120);
    hidden.hidden = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
    clip.people = {a};
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, clip, ClipTrackingLayout(0, 119)};

    const FrameGeometry last = render.At(59);
    ASSERT_TRUE(last.measured);
    struct Case {
        int64_t frame;
        double strength;
    };
    // The face is last seen at frame 59. Strength is full 3 frames later, half at 6 and zero from
    // 9 on, while the chain and the track number remain.
    for (const Case& c : {Case{62, 1.0}, Case{65, 0.5}, Case{68, 0.0}, Case{100, 0.0}}) {
        const FrameGeometry g = render.At(static_cast<double>(c.frame));
        EXPECT_TRUE(g.chain) << c.frame;
        EXPECT_NEAR(g.strength, c.strength, 1e-12) << c.frame;
        EXPECT_FALSE(g.measured) << c.frame;
        EXPECT_EQ(g.track, last.track) << c.frame;
        // The crop keeps moving, with a velocity that decays, and the landmarks ride along rigidly.
        ASSERT_EQ(g.landmarks.size(), 203u);
        EXPECT_TRUE(g.cropValid) << c.frame;
        EXPECT_GT(g.crop.centre.x, last.crop.centre.x) << c.frame;
        // The steps shrink to 0.85 of the previous one, so the total drift stays below 2 / (1 -
        // 0.85), about 13.3 px, plus half a pixel of tolerance. At constant speed the crop would
        // be 82 px further on by frame 100.
        EXPECT_LT(g.crop.centre.x, last.crop.centre.x + 2.0 / 0.15 + 0.5) << c.frame;
        const Point2d offsetNow{g.landmarks[0].x - g.crop.centre.x, g.landmarks[0].y - g.crop.centre.y};
        const Point2d offsetThen{last.landmarks[0].x - last.crop.centre.x, last.landmarks[0].y - last.crop.centre.y};
        EXPECT_LT(Distance(offsetNow, offsetThen), 0.5) << c.frame;
    }

    // A face hidden for ten frames keeps its track; the gap is bridged with the fade of the nearer side.
    FakeClip gap(120);
    gap.people = {hidden};
    FaceTrackAnalysisCache gapCache(64 << 20, 32);
    Render gapRender{gapCache, gap, ClipTrackingLayout(0, 119)};
    const FrameGeometry before = gapRender.At(29);
    const FrameGeometry inside = gapRender.At(35);
    EXPECT_EQ(inside.track, before.track);
    EXPECT_TRUE(inside.cropValid);
    EXPECT_FALSE(inside.measured);
    // Frame 35 is 6 frames after the last sighting at 29 and 5 before the next one at 40, so the
    // smaller distance, 5, sets the strength.
    EXPECT_NEAR(inside.strength, TrackEditStrength(5.0, {3.0, 6.0}), 1e-12);
    EXPECT_LT(Distance(inside.crop.centre, before.crop.centre), 1.0);
    // Frame 32 is 3 frames from the sighting at 29, the last distance that still gives full
    // strength.
    EXPECT_EQ(gapRender.At(32).strength, 1.0);
}

TEST(FrameGeometry, AFaceOrdinalResolvedLateIsBridgedBackwards) {
    FakeClip clip(120);
    const FakePerson late = Person(40, 119, 300, 300, 100);
    clip.people = {Person(0, 119, 900, 300, 200), late};
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, clip, ClipTrackingLayout(0, 119)};
    // Ordinal 1 asks for the second face, here the smaller one, which exists only from frame 40.
    // Frame 20 takes its anchor from there but is 20 frames away, so its strength is 0.
    const FrameGeometry early = render.At(20, 1);
    EXPECT_TRUE(early.tracked);
    EXPECT_TRUE(early.chain);
    EXPECT_EQ(early.anchor, 40);
    EXPECT_EQ(early.eligible, 2u);
    EXPECT_EQ(early.strength, 0.0);
    const FrameGeometry near = render.At(38, 1);
    EXPECT_EQ(near.strength, 1.0);
    ASSERT_TRUE(near.cropValid);
    EXPECT_GT(near.track, 0);
    // The person does not exist at frame 38, so the bridged landmarks are compared with those of
    // frame 40, the first sighting. The person stands still, which makes the two comparable.
    EXPECT_LT(Distance(near.landmarks[48], LandmarksInBox(late.DetectionAt(40))[48]), 1.0);
    const FrameGeometry measured = render.At(50, 1);
    EXPECT_TRUE(measured.measured);
    EXPECT_EQ(measured.track, near.track);

    FakeClip single(120);
    single.people = {Person(0, 119, 900, 300, 200)};
    FaceTrackAnalysisCache singleCache(64 << 20, 32);
    Render singleRender{singleCache, single, ClipTrackingLayout(0, 119)};
    // When no second face ever appears the call still succeeds. The result counts as tracked but
    // has no chain, no track and no crop, so callers must check more than the tracked flag.
    const FrameGeometry missing = singleRender.At(50, 1);
    EXPECT_TRUE(missing.tracked);
    EXPECT_FALSE(missing.chain);
    EXPECT_FALSE(missing.cropValid);
    EXPECT_EQ(missing.strength, 0.0);
    EXPECT_EQ(missing.track, -1);
    EXPECT_EQ(missing.eligible, 1u);
    EXPECT_TRUE(missing.landmarks.empty());
}

TEST(FrameGeometry, AChainRestartThatSwitchesPeopleDipsTheStrength) {
    // Segments of 20 frames, 4 frames of overlap, chains of two: a chain restarts at frame 40, where
    // the growing face Q has become the larger one.
    FakeClip clip(80);
    FakePerson p = Person(0, 79, 200, 300, 200);
    p.growth = -1.5;
    FakePerson q = Person(0, 79, 1200, 300, 100);
    q.growth = 1.5;
    clip.people = {p, q};
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, clip, SegmentLayout{0, 79, 20, 4, 2}};
    struct Case {
        double time;
        bool switched;
        double weight;
        bool onQ;
    };
    // The weight is the distance from frame 40 divided by the overlap of 4: frame 38 gives 2 / 4 =
    // 0.5 and frame 40 gives 0. The person changes exactly where the strength is 0, which hides
    // the jump. The flag is already set at 36, where the weight is still 1, and is clear again at
    // 44.
    const Case cases[] = {
        {35, false, 1.0, false}, {36, true, 1.0, false}, {38, true, 0.5, false},
        {40, true, 0.0, true},   {42, true, 0.5, true},  {44, false, 1.0, true},
    };
    for (const Case& c : cases) {
        const FrameGeometry g = render.At(c.time);
        ASSERT_TRUE(g.cropValid) << c.time;
        EXPECT_EQ(g.restart_switched, c.switched) << c.time;
        EXPECT_NEAR(g.strength, c.weight, 1e-12) << c.time;
        const FakePerson& expected = c.onQ ? q : p;
        const int64_t f = static_cast<int64_t>(c.time);
        EXPECT_LT(Distance(g.landmarks[48], LandmarksInBox(expected.DetectionAt(f))[48]), 1.0) << c.time;
    }
}

TEST(FrameGeometry, WithoutAnalysisOnlyStoredWorkIsUsed) {
    ThreeSegments fixture;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, fixture.clip, ClipTrackingLayout(0, 299)};
    // Forbidding analysis on an empty cache is not an error: the status is ok and the result is
    // untracked with identity 0.
    const FrameGeometry cold = render.At(10, 0, false);
    EXPECT_FALSE(cold.tracked);
    EXPECT_EQ(cold.identity, 0u);
    EXPECT_EQ(fixture.clip.TotalAnalyzeCalls(), 0);
    // Render::At asks the clip for a key itself, and that request is not part of this counter;
    // zero here means the cache asked for none.
    EXPECT_EQ(fixture.clip.keyCalls.load(), 0);

    const FrameGeometry warm = render.At(10);
    EXPECT_EQ(render.At(10, 0, false).identity, warm.identity);
    // Read after the warm request, so any later increase would come from the request that must not
    // do work.
    const int refined = fixture.clip.refineCalls.load();
    // Frame 50 shares the solved segment, but its landmarks were never refined.
    const FrameGeometry uncached = render.At(50, 0, false);
    EXPECT_FALSE(uncached.tracked);
    EXPECT_EQ(uncached.identity, 0u);
    EXPECT_EQ(fixture.clip.refineCalls.load(), refined);
}

TEST(FrameGeometry, EdgeFilledLandmarksCarryTheirPlan) {
    ThreeSegments fixture;
    fixture.clip.edgeFrames = {30};
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, fixture.clip, ClipTrackingLayout(0, 299)};
    // Asked without edge fill first, so the filled request below must not be answered with the
    // plain landmarks already stored for this frame.
    const FrameGeometry plain = render.At(30);
    const FrameGeometry filled = render.At(30, 0, true, true);
    ASSERT_TRUE(filled.measured);
    ASSERT_NE(filled.edgeFillPlan, nullptr);
    EXPECT_EQ(filled.edgeFillPlan->identity, 0x5151000000000000ull + 30);
    // The half pixel shift and the plan's identity are what FakeClip supplies for a frame listed
    // in edgeFrames; they change together with it.
    EXPECT_EQ(filled.landmarks[0].x, plain.landmarks[0].x + 0.5);
    EXPECT_NE(filled.identity, plain.identity);
    // Asking for edge fill is not enough to get a plan: frame 31 is not listed in edgeFrames.
    EXPECT_EQ(render.At(31, 0, true, true).edgeFillPlan, nullptr);
}

TEST(FrameGeometry, InvalidationsDropExactlyWhatTheyName) {
    ThreeSegments fixture;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, fixture.clip, ClipTrackingLayout(0, 299)};
    const uint64_t identity = render.At(130).identity;
    auto& impl = cache.ImplForTesting();
    // Baseline for everything below. The counters keep growing through invalidations, so repeated
    // work shows up as twice these numbers.
    const FaceTrackAnalysisStatistics warm = cache.Statistics();
    const int analysed = fixture.clip.TotalAnalyzeCalls();

    // Dropping the selection leaves solutions and landmarks in place: the same geometry is rebuilt
    // from solution hits, with nothing solved or refined again.
    cache.InvalidateSelection();
    EXPECT_TRUE(impl.selections.empty());
    EXPECT_EQ(render.At(130).identity, identity);
    FaceTrackAnalysisStatistics s = cache.Statistics();
    EXPECT_EQ(s.segmentsSolved, warm.segmentsSolved);
    EXPECT_GT(s.solutionHits, warm.solutionHits);
    EXPECT_EQ(s.landmarksRefined, warm.landmarksRefined);
    EXPECT_FALSE(impl.selections.empty());

    // Selections are built on solutions and have to go with them. The analysed records survive, so
    // the segments are solved again without another call to the clip.
    cache.InvalidateSolutions();
    EXPECT_TRUE(impl.solutions.empty());
    EXPECT_TRUE(impl.selections.empty());
    EXPECT_EQ(render.At(130).identity, identity);
    s = cache.Statistics();
    EXPECT_EQ(s.segmentsSolved, 2 * warm.segmentsSolved);
    EXPECT_EQ(s.recordsAnalysed, warm.recordsAnalysed);
    EXPECT_EQ(s.landmarksRefined, warm.landmarksRefined);
    EXPECT_EQ(fixture.clip.TotalAnalyzeCalls(), analysed);

    // Only this call drops records and landmarks as well. The identity is still the same
    // afterwards, so it comes from the content and not from when it was computed.
    cache.InvalidateAll();
    EXPECT_EQ(cache.Statistics().residentBytes, 0u);
    EXPECT_EQ(render.At(130).identity, identity);
    s = cache.Statistics();
    EXPECT_EQ(s.recordsAnalysed, 2 * warm.recordsAnalysed);
    EXPECT_EQ(s.landmarksRefined, 2 * warm.landmarksRefined);
    EXPECT_EQ(fixture.clip.TotalAnalyzeCalls(), 2 * analysed);
}

TEST(FrameGeometry, TheRenderedFrameKeyMakesAStaleSolveRedo) {
    ThreeSegments fixture;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    Render render{cache, fixture.clip, ClipTrackingLayout(0, 299)};
    render.At(60);
    // Touch makes the clip report a different key for frame 60, but the cache can notice this only
    // when a caller passes the new key.
    fixture.clip.Touch(60);
    render.At(60.5);  // not a whole frame: no key is passed, the stored solution is used
    EXPECT_EQ(cache.Statistics().staleSolutions, 0u);
    render.At(60);
    EXPECT_EQ(cache.Statistics().staleSolutions, 1u);
    // The second analysis is the one forced by the changed key.
    EXPECT_EQ(fixture.clip.AnalyzeCalls(60), 2);

    FrameGeometry g;
    const Status invalid =
        cache.Geometry(3, SegmentLayout{5, 4, 120, 12, 6}, 0, kStandard, fixture.clip, g, true, nullptr, false);
    EXPECT_EQ(invalid.code, StatusCode::InvalidArgument);
    EXPECT_EQ(invalid.message, "Tracking needs a clip range.");
    EXPECT_FALSE(g.tracked);

    fixture.clip.cancelled = true;
    // With the cache emptied, frame 60 needs a new solve, which the cancelled clip stops.
    cache.InvalidateAll();
    Status cancelled;
    // Passing a status keeps At from reporting the expected failure as a test failure.
    const FrameGeometry none = render.At(60, 0, true, false, kStandard, &cancelled);
    EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(cancelled.message, "Tracking solve was cancelled.");
    EXPECT_FALSE(none.tracked);
    EXPECT_EQ(none.identity, 0u);
}

std::vector<double> SampleTimes() {
    std::vector<double> times;
    for (int64_t f = 0; f < 300; f += 7) times.push_back(static_cast<double>(f));
    // The whole frames run from 0 to 294. The extra times fall between two segments (119.25),
    // across the cut (149.5), just after it (150.75) and after the second face has entered
    // (201.5).
    for (double t : {10.5, 119.25, 149.5, 150.75, 201.5}) times.push_back(t);
    return times;
}

// The geometry identities one render on its own cache gives at `times`.
std::vector<uint64_t> SingleRenderIdentities(const std::vector<double>& times) {
    ThreeSegments reference;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    // A clip and cache of its own keep this reference free of anything the concurrent renders do.
    Render render{cache, reference.clip, ClipTrackingLayout(0, 299)};
    std::vector<uint64_t> identities;
    for (double t : times) identities.push_back(render.At(t).identity);
    return identities;
}

TEST(FrameGeometry, ConcurrentRendersAgreeWithASingleRender) {
    const std::vector<double> times = SampleTimes();
    const std::vector<uint64_t> expected = SingleRenderIdentities(times);
    ThreeSegments shared;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes only to its own row and no lock is
    // needed.
    std::vector<std::vector<uint64_t>> got(kThreads, std::vector<uint64_t>(times.size()));
    std::vector<std::vector<int>> failures(kThreads);
    std::atomic<bool> done{false};
    // Reads the statistics without pause while the renders run. It ends only once done is set, so
    // done must be set before the join below.
    std::thread observer([&] {
        while (!done.load()) (void)cache.Statistics();
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::vector<size_t> order(times.size());
            for (size_t k = 0; k < order.size(); ++k) order[k] = k;
            // Each thread has its own fixed seed, so the orders differ between threads but repeat
            // from run to run.
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(i + 1)));
            for (size_t k : order) {
                FrameGeometry g;
                // Calls the cache directly, without a key. Failures are collected and checked only
                // after the threads have been joined.
                const Status s = cache.Geometry(times[k], ClipTrackingLayout(0, 299), 0, kStandard, shared.clip, g,
                                                true, nullptr, false);
                if (!s.ok()) failures[i].push_back(static_cast<int>(k));
                got[i][k] = g.identity;
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    observer.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(failures[i].empty()) << i;
        EXPECT_EQ(got[i], expected) << i;
    }
    // Threads that need the same frame or segment at the same moment must share the work: no frame
    // is analysed twice and the three segments are solved once in total.
    for (int64_t f = 0; f < 300; ++f) EXPECT_LE(shared.clip.AnalyzeCalls(f), 1) << f;
    EXPECT_EQ(cache.Statistics().segmentsSolved, 3u);
}

TEST(FrameGeometry, ConcurrentRendersSurviveInvalidations) {
    const std::vector<double> times = SampleTimes();
    const std::vector<uint64_t> expected = SingleRenderIdentities(times);
    ThreeSegments shared;
    FaceTrackAnalysisCache cache(64 << 20, 32);
    constexpr int kThreads = 4;
    std::atomic<int> mismatches{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                // Threads 0 and 2 walk the even samples and threads 1 and 3 the odd ones, so every
                // sample is covered and pairs of threads compete for the same work.
                for (size_t k = static_cast<size_t>(i); k < times.size(); k += 2) {
                    FrameGeometry g;
                    const Status s = cache.Geometry(times[k], ClipTrackingLayout(0, 299), 0, kStandard, shared.clip, g,
                                                    true, nullptr, false);
                    if (s.ok()) {
                        // An invalidation may cancel a request but must never change its answer.
                        // The only accepted outcomes are the reference identity or Cancelled with
                        // an untracked result.
                        if (g.identity != expected[k]) ++mismatches;
                    } else if (s.code != StatusCode::Cancelled || g.tracked) {
                        ++unexpected;
                    }
                }
            }
        });
    }
    // Cycles through the three invalidations while the renders run, so that they can hit work in
    // progress at different stages.
    for (int n = 0; n < 20; ++n) {
        if (n % 3 == 0) cache.InvalidateAll();
        if (n % 3 == 1) cache.InvalidateSolutions();
        if (n % 3 == 2) cache.InvalidateSelection();
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    auto& impl = cache.ImplForTesting();
    // Read only after all threads have joined. A leftover entry would mean that some work was
    // dropped without clearing its pending mark.
    EXPECT_TRUE(impl.pendingRecords.empty());
    EXPECT_TRUE(impl.pendingLandmarks.empty());
    EXPECT_TRUE(impl.pendingSolutions.empty());
}

}  // namespace
}  // namespace velmora
