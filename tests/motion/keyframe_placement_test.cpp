/*
 * Checks how much nearby keyframes contribute to a given frame or time, for keyframes placed at a
 * regular interval or listed by hand. Small builders make the placement, the share functions fill
 * a KeyframeShares, and ExpectShares compares its frames and weights in order. The tests cover
 * B-spline weights, rejected requests, distance and shot limits, the wider candidate lists next to
 * the blend lists, and the scalar membership functions. Expected weights are mostly written as
 * fractions, so the spline arithmetic can be followed by hand.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "motion/KeyframePlacement.h"

namespace velmora {
namespace {

KeyframePlacement Periodic(uint32_t interval, int32_t offset) {
    KeyframePlacement p;
    p.interval = interval;
    p.offset = offset;
    return p;
}

// Setting manual makes the listed frames the keyframes; interval and offset keep their defaults.
KeyframePlacement Manual(const std::vector<int64_t>& frames) {
    KeyframePlacement p;
    p.manual = true;
    p.manualFrames = frames;
    return p;
}

void ExpectShares(const KeyframeShares& s, const std::vector<std::pair<int64_t, double>>& expected) {
    // The count is asserted first so that the loop never indexes past the filled shares. An ASSERT
    // failure here returns only from this helper, and the calling test carries on.
    ASSERT_EQ(s.count, static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.shares[i].frame, expected[i].first) << i;
        EXPECT_NEAR(s.shares[i].weight, expected[i].second, 1e-12) << i;
    }
}

// These are uniform cubic B-spline weights. With interval 6 and offset 3 the keyframes are 3, 9,
// 15, 21 and so on. Frame 9 sits on a keyframe and gets 1/6, 2/3, 1/6 from three of them; frame 12
// is halfway between 9 and 15, so four contribute, 1/48 + 23/48 + 23/48 + 1/48 = 1.
TEST(KeyframeShares, PeriodicUniformSpline) {
    const KeyframeShot shot{0, 100};
    KeyframeShares s;
    ASSERT_TRUE(KeyframeSharesForFrame(9, Periodic(6, 3), shot, s));
    ExpectShares(s, {{3, 1.0 / 6}, {9, 2.0 / 3}, {15, 1.0 / 6}});
    ASSERT_TRUE(KeyframeSharesForFrame(12, Periodic(6, 3), shot, s));
    ExpectShares(s, {{3, 1.0 / 48}, {9, 23.0 / 48}, {15, 23.0 / 48}, {21, 1.0 / 48}});
}

// A false return means a malformed request: intervals 1 and 13, a negative offset, a frame past
// the shot's end, a shot ending before it starts, a repeated manual frame or a NaN time.
TEST(KeyframeShares, InvalidRequestsFail) {
    KeyframeShares s;
    const KeyframeShot shot{0, 100};
    EXPECT_FALSE(KeyframeSharesForFrame(5, Periodic(1, 0), shot, s));
    EXPECT_FALSE(KeyframeSharesForFrame(5, Periodic(13, 0), shot, s));
    EXPECT_FALSE(KeyframeSharesForFrame(5, Periodic(6, -1), shot, s));
    EXPECT_FALSE(KeyframeSharesForFrame(101, Periodic(6, 0), shot, s));
    EXPECT_FALSE(KeyframeSharesForFrame(5, Periodic(6, 0), KeyframeShot{10, 0}, s));
    const std::vector<int64_t> repeated = {3, 3, 9};
    EXPECT_FALSE(KeyframeSharesForFrame(5, Manual(repeated), shot, s));
    EXPECT_EQ(s.count, 0);
    EXPECT_FALSE(KeyframeSharesAtTime(NAN, Periodic(6, 0), shot, s));
}

TEST(KeyframeShares, ManualChainsReachAndShotLimits) {
    KeyframeShares s;
    const std::vector<int64_t> none;
    // Having no manual keyframes is a valid request that succeeds with zero shares, unlike the
    // failures above.
    ASSERT_TRUE(KeyframeSharesForFrame(5, Manual(none), {0, 100}, s));
    EXPECT_EQ(s.count, 0);

    const std::vector<int64_t> lone = {40};
    ASSERT_TRUE(KeyframeSharesForFrame(40, Manual(lone), {0, 100}, s));
    ExpectShares(s, {{40, 1.0}});

    const std::vector<int64_t> ends = {0, 100};
    // Frame 50 is 50 frames from both keyframes, beyond their reach, so the call succeeds with
    // nothing to blend.
    ASSERT_TRUE(KeyframeSharesForFrame(50, Manual(ends), {0, 200}, s));
    EXPECT_EQ(s.count, 0);
    ASSERT_TRUE(KeyframeSharesForFrame(30, Manual(ends), {0, 200}, s));
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.shares[0].frame, 0);
    // At distance 30 keyframe 0 is partly faded. The value equals 1 - (3t² - 2t³) at t = 0.25,
    // that is 1 - 0.15625.
    EXPECT_DOUBLE_EQ(s.shares[0].reachFade, 0.84375);

    const std::vector<int64_t> three = {10, 20, 30};
    ASSERT_TRUE(KeyframeSharesForFrame(20, Manual(three), {15, 100}, s));
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(s.shares[0].frame, 20);
    EXPECT_NEAR(s.shares[0].weight, 1.0 / 6 + 2.0 / 3, 1e-12) << "keyframe 10 is outside the shot and merges into 20";
    EXPECT_EQ(s.shares[1].frame, 30);
}

TEST(KeyframeShares, SmallShareFadeOnlyForBlending) {
    // Two chains 50 frames apart with the frame in the gap: the far keyframe's product is tiny.
    const std::vector<int64_t> frames = {0, 95};
    KeyframeShares blend, candidates;
    ASSERT_TRUE(KeyframeSharesForFrame(47, Manual(frames), {0, 200}, blend));
    ASSERT_TRUE(KeyframeCandidatesForFrame(47, Manual(frames), {0, 200}, candidates));
    // Candidates may include keyframes that blending drops, so their count can be larger but not
    // smaller. Their weight stays the plain product of spline weight and reach fade.
    EXPECT_GE(candidates.count, blend.count);
    for (int i = 0; i < candidates.count; ++i) {
        EXPECT_DOUBLE_EQ(candidates.shares[i].weight,
                         candidates.shares[i].splineWeight * candidates.shares[i].reachFade);
    }
}

TEST(KeyframeShares, AtTimeAndCandidateFrames) {
    KeyframeShares s;
    // A time past the shot is clamped to its last frame, so 500.0 gives the same keyframes as
    // frame 100; asking for a frame outside the shot by number fails instead.
    ASSERT_TRUE(KeyframeSharesAtTime(500.0, Periodic(6, 0), {0, 100}, s));
    KeyframeShares last;
    ASSERT_TRUE(KeyframeSharesForFrame(100, Periodic(6, 0), {0, 100}, last));
    ASSERT_EQ(s.count, last.count);
    for (int i = 0; i < s.count; ++i) EXPECT_EQ(s.shares[i].frame, last.shares[i].frame);

    std::vector<int64_t> frames;
    // A fractional time needs the keyframes of both neighbouring frames, so 4.5 must give the
    // sorted union, without repeats, of the candidates for 4 and 5. The whole time 4.0 needs only
    // those of frame 4.
    ASSERT_TRUE(KeyframeCandidateFramesAtTime(4.5, Periodic(2, 0), {0, 100}, frames));
    KeyframeShares a, b;
    KeyframeCandidatesForFrame(4, Periodic(2, 0), {0, 100}, a);
    KeyframeCandidatesForFrame(5, Periodic(2, 0), {0, 100}, b);
    std::vector<int64_t> merged;
    for (int i = 0; i < a.count; ++i) merged.push_back(a.shares[i].frame);
    for (int i = 0; i < b.count; ++i) merged.push_back(b.shares[i].frame);
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    EXPECT_EQ(frames, merged);
    ASSERT_TRUE(KeyframeCandidateFramesAtTime(4.0, Periodic(2, 0), {0, 100}, frames));
    EXPECT_EQ(static_cast<int>(frames.size()), a.count);
    EXPECT_FALSE(KeyframeCandidateFramesAtTime(INFINITY, Periodic(2, 0), {0, 100}, frames));
}

TEST(KeyframeFramesFromKeyTimes, RoundsSortsAndDropsRepeats) {
    const std::vector<double> times = {2.5, -2.5, 3.0, NAN, 9e15};
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. The 3.0 then repeats 3 and
    // is dropped, as are NaN and the oversized 9e15.
    EXPECT_EQ(KeyframeFramesFromKeyTimes(times), (std::vector<int64_t>{-3, 3}));
}

// Memberships run from 0 to 1, and non-finite sizes or scores give 0 even when the flag would
// otherwise grant full share. Without the flag, size 512 gives 0 and 544 gives 0.5.
TEST(KeyframeMemberships, Table) {
    EXPECT_DOUBLE_EQ(KeyframeStabilizerSizeShare(544, false), 0.5);
    EXPECT_EQ(KeyframeStabilizerSizeShare(400, true), 1.0);
    EXPECT_EQ(KeyframeStabilizerSizeShare(INFINITY, true), 0.0);
    EXPECT_EQ(KeyframeStabilizerSizeShare(512, false), 0.0);
    EXPECT_NEAR(KeyframeAssociationMembership(0.15, 1.0), 0.5, 1e-12);
    EXPECT_EQ(KeyframeAssociationMembership(0.15, 0.0), 0.0);
    EXPECT_EQ(KeyframeAssociationMembership(-0.1, 1.0), 0.0);
    EXPECT_EQ(KeyframeAssociationMembership(0.0, 1.4), 0.0);
    EXPECT_NEAR(KeyframeAppearanceMembership(0.5), 0.5, 1e-12);
    EXPECT_EQ(KeyframeAppearanceMembership(NAN), 0.0);
}

}  // namespace
}  // namespace velmora
