/*
 * Exercises the step that blends neighbouring frames' detail into the current output, together
 * with the radius and source agreement helpers it goes with. Synthetic 512-pixel frames start with
 * the blend's gates open, and each case then closes or bends one input and checks pixels,
 * counters, flows and status. Flows are either supplied with the frames or measured; cases that
 * must count or fail a measurement pass their own estimator to StabilizeDetailOutputUsing, the
 * others go through StabilizeDetailOutput. Failed calls are expected to leave a default result.
 * The last cases cover the native-size transfer field, cancellation at each check and concurrent
 * calls.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/DetailConsistency.h"
#include "detail/DetailConsistencyInternal.h"
#include "tests/common/CountingCancel.h"
#include "tests/common/SameBytes.h"
#include "tests/motion/FlowTestImages.h"

namespace velmora {
namespace {

using detail_consistency_internal::DetailFlowEstimator;
using detail_consistency_internal::StabilizeDetailOutputUsing;

// Side of the square test crops. Crops, flows and masks of another size appear below only as
// unusable input.
constexpr int kSide = 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Smooth random texture with values spread over [lo, hi].
cv::Mat Texture(uint64_t seed, float lo = 0.2f, float hi = 0.8f, int side = kSide) {
    return flow_test::ColourTexture(side, seed, lo, hi);
}

// A constant flow: each pixel holds the same (dx, dy) in crop pixels.
cv::Mat Flow(float dx, float dy) { return cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(dx, dy)); }

// A frame whose neutral generation is its source, with zero edit flows, unit detail support and an
// accepted zero alignment of full trust.
DetailOutputFrame Frame(const cv::Mat& source, const cv::Mat& output) {
    // Mat assignment shares pixels, so source and neutral are one buffer here, and output joins
    // them when the caller passes the same image twice. A case that wants to spoil a single image
    // has to clone it first.
    DetailOutputFrame frame;
    frame.source = source;
    frame.neutral = source;
    frame.output = output;
    frame.supportGrid = cv::Mat(64, 64, CV_32FC1, cv::Scalar(1.0f));
    frame.alignmentSupplied = true;
    frame.alignment = {0.0, 0.0, 1.0, true};
    frame.editStrength = 1.0;
    frame.editFlowForward = Flow(0.0f, 0.0f);
    frame.editFlowBackward = Flow(0.0f, 0.0f);
    return frame;
}

// Wraps a frame as a usable neighbour: available, with zero source flows both ways. Cases start
// from this and break one property at a time, so a rejection can be traced to that property.
DetailOutputNeighbor Neighbor(int offset, DetailOutputFrame frame, double weight = 1.0) {
    DetailOutputNeighbor n;
    n.offset = offset;
    n.frame = std::move(frame);
    n.available = true;
    n.weight = weight;
    n.sourceFlowForward = Flow(0.0f, 0.0f);
    n.sourceFlowBackward = Flow(0.0f, 0.0f);
    return n;
}

cv::Mat Shifted(const cv::Mat& image, float delta) {
    cv::Mat out;
    // The -1 keeps the input type, and convertTo adds delta to all three channels. Values are
    // float, so nothing is clipped at 1.
    image.convertTo(out, -1, 1.0, delta);
    return out;
}

using test_support::SameBytes;

// Tells whether a failed call has cleared its result. Several cases set accepted to a nonzero
// value beforehand, so a call that returns early without resetting the result is caught.
bool IsDefault(const DetailConsistencyResult& r) {
    return r.output.empty() && r.support.empty() && !r.retryableFailure && r.considered == 0 && r.accepted == 0 &&
           r.rejected == 0 && r.meanWeight == 0.0 && !r.registrationAccepted && r.editFlowsMeasured == 0 &&
           r.editFlowReuses == 0 && r.sourceFlowsMeasured == 0 && r.sourceFlowReuses == 0 && !r.transfer.valid() &&
           r.sourceFlows.empty();
}

// Returns zero flows of the first image's size and counts its calls.
struct CountingEstimator {
    // Atomic, so the count stays right even if the estimator is called from more than one thread.
    std::atomic<int> calls{0};
    // The returned function captures this, so the CountingEstimator must outlive each call made
    // with it.
    DetailFlowEstimator Estimator() {
        return
            [this](const cv::Mat& first, const cv::Mat&, cv::Mat& forward, cv::Mat& backward, const CancelCallback&) {
                ++calls;
                forward = cv::Mat::zeros(first.size(), CV_32FC2);
                backward = cv::Mat::zeros(first.size(), CV_32FC2);
                return Status::Success();
            };
    }
};

using test_support::CountingCancel;

// Shortens the common call: bypass is fixed to false, and the defaults mean no cancellation, no
// native size, no protection mask and no hull points. With nativeSize 0 no transfer field is
// produced.
Status Stabilize(const DetailOutputFrame& frame, const std::vector<DetailOutputNeighbor>& neighbors, int mode,
                 DetailConsistencyResult& result, const CancelCallback& cancel = {}, int nativeSize = 0,
                 bool purpose = false, const cv::Mat* mask = nullptr, std::span<const Point2d> points = {}) {
    return StabilizeDetailOutput(frame, neighbors, points, mode, false, result, cancel, nativeSize, purpose, mask);
}

// The radius equals the mode for 1 and 2. The disable switch wins over the mode, and modes outside
// that range, such as 3 and -1, give 0 instead of an error.
TEST(DetailConsistencyRadius, ByModeAndSwitch) {
    const struct {
        int mode;
        bool disabled;
        int radius;
    } cases[] = {{0, false, 0}, {1, false, 1}, {2, false, 2}, {2, true, 0},
                 {1, true, 0},  {3, false, 0}, {-1, false, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DetailConsistencyRadius(c.mode, c.disabled), c.radius) << c.mode << " " << c.disabled;
    }
}

TEST(DetailSourceAgreement, LumaHistogramIntersection) {
    const auto grey = [](float v) { return cv::Mat(kSide, kSide, CV_32FC3, cv::Scalar::all(v)); };
    // Rows 0..255 hold 0.6 (bin 19), the rest 0.5 (bin 16): half of the sampled rows each.
    cv::Mat halves = grey(0.5f);
    halves(cv::Rect(0, 0, kSide, 256)).setTo(cv::Scalar::all(0.6f));
    // 63 of the 128 sampled rows (0, 4, ..., 248) in bin 19: just below half of the samples.
    cv::Mat justBelow = grey(0.6f);
    // Row 248 is the last sampled row left at 0.6, and 248 / 4 + 1 = 63. The other 65 sampled rows
    // hold 0.5, hence the agreement of 65 / 128 with a plain 0.5 crop.
    justBelow(cv::Rect(0, 249, kSide, kSide - 249)).setTo(cv::Scalar::all(0.5f));
    // Pure green 0.5 has Rec.709 luma 0.3576 (bin 11); Rec.601 weights would give 0.2935 (bin 9).
    const cv::Mat green(kSide, kSide, CV_32FC3, cv::Scalar(0.0f, 0.5f, 0.0f));
    const cv::Mat texture = Texture(4);
    // Agreement is the share of samples the two histograms have in common. 0.51 and 0.53 differ
    // but share bin 16 (16.32 and 16.96), so they agree fully. Luma below 0 is counted in the
    // first bin and luma above 1 in the last, which is why 2.0 matches 0.99.
    const struct {
        const char* name;
        cv::Mat first;
        cv::Mat second;
        double agreement;
    } cases[] = {
        {"itself", texture, texture, 1.0},
        {"same bin", grey(0.51f), grey(0.53f), 1.0},
        {"other bin", grey(0.51f), grey(0.6f), 0.0},
        {"half", grey(0.5f), halves, 0.5},
        {"63 of 128 rows differ", grey(0.5f), justBelow, 65.0 / 128.0},
        {"rec709 green", green, grey(0.3576f), 1.0},
        {"rec601 grey", green, grey(0.2935f), 0.0},
        {"negative luma", grey(-0.5f), grey(0.0f), 1.0},
        {"above the top bin", grey(2.0f), grey(0.99f), 1.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(DetailSourceAgreement(c.first, c.second), c.agreement) << c.name;
    // An agreement of exactly 0.5 is still a possible match. The crops below pin the limit from
    // both sides: 64 of 128 rows pass, 63 of 128 (about 0.492) do not.
    EXPECT_TRUE(DetailSourcesMayMatch(grey(0.5f), halves));
    cv::Mat below = grey(0.6f);
    // Rows 0 to 252 keep 0.6, and 252 / 4 + 1 = 64 of them are sampled.
    below(cv::Rect(0, 253, kSide, kSide - 253)).setTo(cv::Scalar::all(0.5f));  // 64 of 128 rows in bin 19
    EXPECT_DOUBLE_EQ(DetailSourceAgreement(grey(0.6f), below), 0.5);
    cv::Mat fewer = grey(0.6f);
    fewer(cv::Rect(0, 249, kSide, kSide - 249)).setTo(cv::Scalar::all(0.5f));  // 63 of 128 rows in bin 19
    EXPECT_FALSE(DetailSourcesMayMatch(grey(0.6f), fewer));
}

// An invalid crop gives -1, which cannot be confused with 0, the valid answer for two crops that
// share no bin.
TEST(DetailSourceAgreement, InvalidCropsAreMinusOne) {
    const cv::Mat good = Texture(1);
    cv::Mat nan = good.clone();
    // Row 7 is not one of the sampled rows, so this NaN is found only if validity is checked on
    // the whole crop and not just on the samples.
    nan.at<cv::Vec3f>(7, 9)[2] = kNaN;
    const cv::Mat cases[] = {cv::Mat(), cv::Mat(256, 256, CV_32FC3, cv::Scalar::all(0.5)),
                             cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0.5)),
                             cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar::all(1)), nan};
    // Each bad crop is tried in both argument positions. Compared with itself it must still not
    // count as a match, although the two inputs are identical.
    for (const cv::Mat& bad : cases) {
        EXPECT_EQ(DetailSourceAgreement(good, bad), -1.0);
        EXPECT_EQ(DetailSourceAgreement(bad, good), -1.0);
        EXPECT_FALSE(DetailSourcesMayMatch(bad, bad));
    }
}

TEST(StabilizeDetailOutput, NeighbourPullsByTheCappedFraction) {
    const cv::Mat source = Texture(11);
    const DetailOutputFrame current = Frame(source, source);
    const struct {
        int mode;
        int offset;
        double weight;
    } cases[] = {{2, 1, 1.0}, {1, 1, 1.0}, {2, 1, 0.5}, {2, -2, 1.0}, {1, -1, 0.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " offset " << c.offset << " weight " << c.weight);
        // The neighbour shows the same face 0.02 brighter; every gate of the blend is fully open, so
        // the per-pixel weight is the neighbour's blend weight: offset factor times prior weight.
        const std::vector<DetailOutputNeighbor> neighbors = {
            Neighbor(c.offset, Frame(source, Shifted(source, 0.02f)), c.weight)};
        DetailConsistencyResult result;
        const Status status = Stabilize(current, neighbors, c.mode, result);
        ASSERT_TRUE(status.ok()) << status.message;
        // Offsets of 1 start from 0.55 and offsets of 2 from 0.3, whatever their sign, and the
        // neighbour's own weight scales that.
        const double w = (std::abs(c.offset) == 1 ? 0.55 : 0.3) * c.weight;
        // The current frame has weight 1 in the average, so the neighbour's share is w / (w + 1),
        // capped by mode. A weight of 0.55 gives 0.355, cut to 0.35 in mode 2 and to 0.2 in mode
        // 1. The other rows stay below their caps: 0.275 gives 0.216, 0.3 gives 0.231 and 0.1375
        // gives 0.121.
        const double fraction = std::min(w / (w + 1.0), c.mode == 1 ? 0.2 : 0.35);

        // Only pixels 4..507 sit inside the support grid on both sides.
        cv::Mat moved = result.output - source;
        const cv::Rect inner(4, 4, 504, 504);
        cv::Mat expected(kSide, kSide, CV_32FC3, cv::Scalar::all(0.0));
        // Outside the inner rectangle the expected change stays 0, so the norm below also checks
        // that the border does not move.
        expected(inner).setTo(cv::Scalar::all(0.02 * fraction));
        EXPECT_LT(cv::norm(moved, expected, cv::NORM_INF), 2e-6);
        // The mean is taken over the whole crop, unmoved border included. With a fraction of 0.35
        // it is 0.35 * 254016 / 262144, about 0.339.
        EXPECT_NEAR(result.meanWeight, fraction * inner.area() / (512.0 * 512.0), 1e-6);

        EXPECT_EQ(result.considered, 1);
        EXPECT_EQ(result.accepted, 1);
        EXPECT_EQ(result.rejected, 0);
        EXPECT_FALSE(result.retryableFailure);
        EXPECT_TRUE(result.registrationAccepted);
        EXPECT_DOUBLE_EQ(result.registrationWeight, 1.0);
        EXPECT_DOUBLE_EQ(result.neighborAlignmentWeight, 1.0);
        // Two edit flow pairs are in play, the current frame's and the neighbour's, but only one
        // source flow pair between the two frames.
        EXPECT_EQ(result.editFlowReuses, 2);
        EXPECT_EQ(result.editFlowsMeasured, 0);
        EXPECT_EQ(result.sourceFlowReuses, 1);
        EXPECT_EQ(result.sourceFlowsMeasured, 0);
        // Supplied flows are shared with the result, not copied.
        ASSERT_EQ(result.sourceFlows.size(), 1u);
        EXPECT_EQ(result.sourceFlows[0].offset, c.offset);
        EXPECT_EQ(result.sourceFlows[0].forward.data, neighbors[0].sourceFlowForward.data);
        EXPECT_EQ(result.sourceFlows[0].backward.data, neighbors[0].sourceFlowBackward.data);
        // The edit acts everywhere at full strength.
        EXPECT_EQ(cv::countNonZero(result.support != 1.0f), 0);
        EXPECT_FALSE(result.transfer.valid());
    }
}

TEST(StabilizeDetailOutput, EditFlowDisagreementLowersThePull) {
    // Flat crops: every gate but the edit-flow round trip is fully open. The current edit flow moves
    // f pixels right and its inverse is zero, so the round trip misses by f and the consistency is
    // 1 - S(t) with t = (f - 0.5) / 1.5.
    const cv::Mat flat(kSide, kSide, CV_32FC3, cv::Scalar::all(0.5));
    const struct {
        float f;
        // S is the smoothstep t * t * (3 - 2t). At f = 1.25, t is 0.5 and S is 0.5. At f = 1, t is
        // 1/3 and S is about 0.259, leaving a consistency of 0.741. Up to f = 0.5 the miss costs
        // nothing, and from f = 2 the neighbour has no pull.
        double consistency;
    } cases[] = {{0.5f, 1.0}, {1.25f, 0.5}, {1.0f, 1.0 - (1.0 / 9.0) * (3.0 - 2.0 / 3.0)}, {2.0f, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "edit flow " << c.f);
        DetailOutputFrame current = Frame(flat, flat);
        // Only the forward half changes. With a matching backward flow of -f the round trip would
        // close and the consistency would stay 1.
        current.editFlowForward = Flow(c.f, 0.0f);
        const std::vector<DetailOutputNeighbor> neighbors = {Neighbor(1, Frame(flat, Shifted(flat, 0.02f)))};
        DetailConsistencyResult result;
        ASSERT_TRUE(Stabilize(current, neighbors, 2, result).ok());
        // The consistency scales the weight before the cap is applied. For f = 1.25, w is 0.275
        // and the share 0.216, so the pixel goes from 0.5 to about 0.5043. For f = 0.5 the cap of
        // 0.35 holds and the pixel reaches 0.507.
        const double w = 0.55 * c.consistency;
        const double expected = 0.5 + 0.02 * std::min(w / (w + 1.0), 0.35);
        EXPECT_NEAR(result.output.at<cv::Vec3f>(200, 300)[0], expected, 1e-6);
    }
}

TEST(StabilizeDetailOutput, NeighboursAreVisitedByOffset) {
    const cv::Mat source = Texture(26);
    const DetailOutputFrame frame = Frame(source, Shifted(source, 0.01f));
    // Given in the order 2, -1, 1 and expected back as -1, 1, 2. The three neighbours share one
    // frame, but each has its own flow buffers, so comparing data pointers shows that an offset
    // kept its own flows while being sorted.
    const std::vector<DetailOutputNeighbor> neighbors = {Neighbor(2, frame), Neighbor(-1, frame), Neighbor(1, frame)};
    DetailConsistencyResult result;
    ASSERT_TRUE(Stabilize(Frame(source, source), neighbors, 2, result).ok());
    ASSERT_EQ(result.sourceFlows.size(), 3u);
    EXPECT_EQ(result.sourceFlows[0].offset, -1);
    EXPECT_EQ(result.sourceFlows[1].offset, 1);
    EXPECT_EQ(result.sourceFlows[2].offset, 2);
    EXPECT_EQ(result.sourceFlows[0].forward.data, neighbors[1].sourceFlowForward.data);
    EXPECT_EQ(result.accepted, 3);
}

TEST(StabilizeDetailOutput, CountersFollowTheSuppliedFlows) {
    const cv::Mat source = Texture(12);
    // Each bit of mask says whether one of the three flow pairs is usable as supplied, so the
    // eight values cover all combinations.
    for (int mask = 0; mask < 8; ++mask) {
        const bool currentEdit = mask & 1, neighbourEdit = mask & 2, sourceFlow = mask & 4;
        SCOPED_TRACE(testing::Message() << "supplied: current " << currentEdit << " neighbour " << neighbourEdit
                                        << " source " << sourceFlow);
        DetailOutputFrame current = Frame(source, source);
        DetailOutputNeighbor neighbor = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
        // The three branches spoil a flow in three ways: missing, not finite and of the wrong
        // size. Spoiling one direction is enough to have the whole pair measured again.
        if (!currentEdit) current.editFlowForward = cv::Mat();
        if (!neighbourEdit) neighbor.frame.editFlowBackward = Flow(kNaN, 0.0f);  // not usable as supplied
        if (!sourceFlow) neighbor.sourceFlowForward = cv::Mat(256, 256, CV_32FC2, cv::Scalar(0.0f, 0.0f));
        CountingEstimator estimator;
        DetailConsistencyResult result;
        const std::vector<DetailOutputNeighbor> neighbors = {neighbor};
        const Status status = StabilizeDetailOutputUsing(estimator.Estimator(), current, neighbors, {}, 1, false,
                                                         result, {}, 0, false, nullptr);
        ASSERT_TRUE(status.ok()) << status.message;
        const int editSupplied = int(currentEdit) + int(neighbourEdit);
        EXPECT_EQ(result.editFlowReuses, editSupplied);
        EXPECT_EQ(result.editFlowsMeasured, 2 - editSupplied);
        EXPECT_EQ(result.sourceFlowReuses, sourceFlow ? 1 : 0);
        EXPECT_EQ(result.sourceFlowsMeasured, sourceFlow ? 0 : 1);
        // One estimator call yields both directions of a pair. With mask 5, the current edit flow
        // and the source flow are supplied, so only the neighbour's edit flow is measured: 3 - 1 -
        // 1 = 1 call.
        EXPECT_EQ(estimator.calls.load(), 3 - editSupplied - int(sourceFlow));
        EXPECT_EQ(result.accepted, 1);
        ASSERT_EQ(result.sourceFlows.size(), 1u);
        // This also holds where a 256-pixel flow was supplied: the result carries the measured
        // replacement, not the rejected input.
        EXPECT_EQ(result.sourceFlows[0].forward.size(), cv::Size(kSide, kSide));
    }
}

// Runs the built-in estimator instead of a stub. Each of the three pairs lacks its forward half,
// so all of them have to be measured.
TEST(StabilizeDetailOutput, MeasuredFlowsOfIdenticalFramesPullAsSuppliedOnes) {
    const cv::Mat source = Texture(13);
    DetailOutputFrame current = Frame(source, source);
    current.editFlowForward = cv::Mat();
    DetailOutputNeighbor neighbor = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
    neighbor.frame.editFlowForward = cv::Mat();
    neighbor.sourceFlowForward = cv::Mat();
    DetailConsistencyResult result;
    const Status status = Stabilize(current, {neighbor}, 2, result);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(result.editFlowsMeasured, 2);
    EXPECT_EQ(result.sourceFlowsMeasured, 1);
    EXPECT_EQ(result.accepted, 1);
    // The measured edit flow of an output 0.02 brighter than its neutral is nearly zero, so the
    // centre moves by close to the capped 35 % of the offset.
    const cv::Vec3f centre = result.output.at<cv::Vec3f>(256, 256) - source.at<cv::Vec3f>(256, 256);
    // The tolerance is wide because measured flows are only close to zero. The target is 0.35 *
    // 0.02 = 0.007.
    EXPECT_NEAR(centre[1], 0.35f * 0.02f, 0.002f);
}

// Both neighbours lack flows that would otherwise have to be measured. Zero estimator calls
// therefore prove that the source comparison comes first and spares that work.
TEST(StabilizeDetailOutput, ForeignNeighbourIsRejectedWithoutMeasuringFlows) {
    const cv::Mat source = Texture(14, 0.1f, 0.4f);
    const DetailOutputFrame current = Frame(source, source);
    // The luma ranges do not meet: 0.4 lies in bin 12 and 0.6 in bin 19, so the histograms share
    // nothing.
    DetailOutputNeighbor foreign = Neighbor(1, Frame(Texture(15, 0.6f, 0.9f), Texture(15, 0.6f, 0.9f)));
    foreign.frame.editFlowForward = cv::Mat();
    foreign.sourceFlowForward = cv::Mat();
    DetailOutputNeighbor known = Neighbor(-1, Frame(source, Shifted(source, 0.02f)));
    // This neighbour has the same source as the current frame, so a fresh comparison would accept
    // it. Its rejection can come only from the verdict supplied here.
    known.agreementKnown = true;
    known.sourcesMayMatch = false;
    known.frame.editFlowForward = cv::Mat();
    known.sourceFlowForward = cv::Mat();
    CountingEstimator estimator;
    DetailConsistencyResult result;
    const std::vector<DetailOutputNeighbor> neighbors = {foreign, known};
    const Status status = StabilizeDetailOutputUsing(estimator.Estimator(), current, neighbors, {}, 1, false, result,
                                                     {}, 0, false, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(estimator.calls.load(), 0);
    EXPECT_EQ(result.considered, 2);
    EXPECT_EQ(result.rejected, 2);
    EXPECT_EQ(result.accepted, 0);
    EXPECT_FALSE(result.retryableFailure);
    EXPECT_TRUE(result.sourceFlows.empty());
    EXPECT_TRUE(SameBytes(result.output, source));
}

TEST(StabilizeDetailOutput, UnusableNeighboursAreRejected) {
    const cv::Mat source = Texture(16);
    const DetailOutputFrame current = Frame(source, source);
    const DetailOutputNeighbor good = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
    // Copies the good neighbour and applies one change. The copy is shallow, so changes must
    // replace a Mat or a scalar and must not write into shared pixels.
    auto with = [&](auto change) {
        DetailOutputNeighbor n = good;
        change(n);
        return n;
    };
    // In each row all neighbours are refused. The same offset given twice loses both entries, not
    // just the second, so the result does not depend on which one came first. The offset rows go
    // one step past the radius: 2 in mode 1 and -3 in mode 2.
    const struct {
        const char* name;
        std::vector<DetailOutputNeighbor> neighbors;
        int mode;
    } cases[] = {
        {"same offset twice", {good, good}, 1},
        {"offset 0", {with([](DetailOutputNeighbor& n) { n.offset = 0; })}, 1},
        {"offset 2 in Standard", {with([](DetailOutputNeighbor& n) { n.offset = 2; })}, 1},
        {"offset 3 in Strong", {with([](DetailOutputNeighbor& n) { n.offset = -3; })}, 2},
        {"not available", {with([](DetailOutputNeighbor& n) { n.available = false; })}, 1},
        {"weight 0", {with([](DetailOutputNeighbor& n) { n.weight = 0.0; })}, 1},
        {"weight above 1", {with([](DetailOutputNeighbor& n) { n.weight = 1.5; })}, 1},
        {"weight NaN", {with([](DetailOutputNeighbor& n) { n.weight = kNaN; })}, 1},
        {"no support grid", {with([](DetailOutputNeighbor& n) { n.frame.supportGrid = cv::Mat(); })}, 1},
        {"alignment not accepted", {with([](DetailOutputNeighbor& n) { n.frame.alignment.accepted = false; })}, 1},
        {"alignment too far", {with([](DetailOutputNeighbor& n) { n.frame.alignment.dx = 3.5; })}, 1},
        {"alignment of no trust", {with([](DetailOutputNeighbor& n) { n.frame.alignment.response = 0.5; })}, 1},
        {"own crop without images", {with([](DetailOutputNeighbor& n) { n.frame.useOwnCrop = true; })}, 1},
        {"no confident flow",
         {with([](DetailOutputNeighbor& n) {
             n.sourceFlowForward = Flow(600.0f, 0.0f);  // every vector leaves the crop
         })},
         1},
    };
    for (const auto& c : cases) {
        DetailConsistencyResult result;
        const Status status = Stabilize(current, c.neighbors, c.mode, result);
        // An unusable neighbour is not an error. The call succeeds, counts it as rejected and
        // returns the current output byte for byte, and nothing is marked for a retry.
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_EQ(result.considered, static_cast<int>(c.neighbors.size())) << c.name;
        EXPECT_EQ(result.rejected, static_cast<int>(c.neighbors.size())) << c.name;
        EXPECT_EQ(result.accepted, 0) << c.name;
        EXPECT_FALSE(result.retryableFailure) << c.name;
        EXPECT_TRUE(SameBytes(result.output, source)) << c.name;
    }
}

TEST(StabilizeDetailOutput, RejectedConfidenceStillLeavesTheSourceFlows) {
    const cv::Mat source = Texture(17);
    DetailOutputNeighbor n = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
    // The flow is finite and of the right size, so it is accepted as supplied, but 600 pixels
    // leads out of a 512-pixel crop. The neighbour is refused for lack of confidence, yet its
    // flows are still handed back, unlike those of a neighbour whose source does not match.
    n.sourceFlowForward = Flow(600.0f, 0.0f);
    DetailConsistencyResult result;
    ASSERT_TRUE(Stabilize(Frame(source, source), {n}, 1, result).ok());
    EXPECT_EQ(result.rejected, 1);
    ASSERT_EQ(result.sourceFlows.size(), 1u);
    EXPECT_EQ(result.sourceFlows[0].forward.data, n.sourceFlowForward.data);
}

// A neighbour whose flow cannot be measured is dropped and the result marked retryable, while the
// other neighbour still contributes.
TEST(StabilizeDetailOutput, FailedNeighbourFlowIsRetryable) {
    const cv::Mat source = Texture(18);
    DetailOutputFrame current = Frame(source, source);
    const cv::Mat failingOutput = Shifted(source, 0.02f);
    DetailOutputNeighbor failing = Neighbor(-1, Frame(source, failingOutput));
    failing.frame.editFlowForward = cv::Mat();
    failing.sourceFlowForward = cv::Mat();
    const DetailOutputNeighbor good = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
    const std::vector<DetailOutputNeighbor> neighbors = {good, failing};

    enum class Fail { NeighbourEditFlow, SourceFlow };
    for (const Fail fail : {Fail::NeighbourEditFlow, Fail::SourceFlow}) {
        SCOPED_TRACE(fail == Fail::NeighbourEditFlow ? "edit flow" : "source flow");
        const DetailFlowEstimator estimator = [&](const cv::Mat& first, const cv::Mat&, cv::Mat& forward,
                                                  cv::Mat& backward, const CancelCallback&) {
            // Copied Mats keep their data pointer, so the first image tells the two measurements
            // apart: the neighbour's edit flow starts from its output, the source flow from
            // another buffer.
            const bool editFlow = first.data == failingOutput.data;
            // True when the flow being measured is the one this round should fail. The other
            // measurement succeeds with zero flows, so each round has exactly one kind of failure.
            if ((fail == Fail::NeighbourEditFlow) == editFlow) {
                return Status::Error(StatusCode::OptionalUnavailable, "no flow device");
            }
            forward = Flow(0.0f, 0.0f);
            backward = Flow(0.0f, 0.0f);
            return Status::Success();
        };
        DetailConsistencyResult result;
        const Status status =
            StabilizeDetailOutputUsing(estimator, current, neighbors, {}, 1, false, result, {}, 0, false, nullptr);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(result.retryableFailure);
        EXPECT_EQ(result.considered, 2);
        EXPECT_EQ(result.rejected, 1);
        // The good neighbour at offset 1 has all its flows supplied, so it never reaches the
        // failing estimator and still changes the output.
        EXPECT_EQ(result.accepted, 1);
        EXPECT_EQ(result.sourceFlows.size(), 1u);
        EXPECT_FALSE(SameBytes(result.output, source));
    }
}

// Separates these failures from the retryable ones: a cancelled flow ends the call even when it
// belongs to a neighbour, and a failed edit flow of the current frame ends it with any code tried
// here. The estimator's code and message reach the caller unchanged.
TEST(StabilizeDetailOutput, FlowFailuresThatEndTheCall) {
    const cv::Mat source = Texture(19);
    DetailOutputFrame current = Frame(source, source);
    DetailOutputNeighbor neighbour = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
    neighbour.sourceFlowForward = cv::Mat();
    const struct {
        const char* name;
        bool currentMeasured;
        StatusCode code;
        const char* message;
    } cases[] = {
        {"neighbour flow cancelled", false, StatusCode::Cancelled, "flow stopped here"},
        {"current edit flow failed", true, StatusCode::Internal, "Nonfinite refined flow"},
        {"current edit flow cancelled", true, StatusCode::Cancelled, "Detail consistency cancelled"},
    };
    for (const auto& c : cases) {
        DetailOutputFrame frame = current;
        // Only in these rows is the current edit flow missing. Otherwise the first measurement is
        // the neighbour's source flow, which is always missing here.
        if (c.currentMeasured) frame.editFlowForward = cv::Mat();
        const DetailFlowEstimator estimator = [&](const cv::Mat&, const cv::Mat&, cv::Mat&, cv::Mat&,
                                                  const CancelCallback&) { return Status::Error(c.code, c.message); };
        DetailConsistencyResult result;
        result.accepted = 5;
        const Status status =
            StabilizeDetailOutputUsing(estimator, frame, {&neighbour, 1}, {}, 1, false, result, {}, 0, false, nullptr);
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_TRUE(IsDefault(result)) << c.name;
    }
}

TEST(StabilizeDetailOutput, UnalignedFrameExaminesNoNeighbour) {
    const cv::Mat source = Texture(20);
    DetailOutputFrame current = Frame(source, source);
    // Without an accepted alignment of the current frame there is nothing to blend onto. Both
    // neighbours are still counted as considered and rejected, though each would be usable by
    // itself.
    current.alignment.accepted = false;
    const DetailOutputNeighbor n = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
    CountingEstimator estimator;
    DetailConsistencyResult result;
    const std::vector<DetailOutputNeighbor> neighbors = {n, Neighbor(-1, n.frame)};
    const Status status = StabilizeDetailOutputUsing(estimator.Estimator(), current, neighbors, {}, 2, false, result,
                                                     {}, 0, false, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(result.considered, 2);
    EXPECT_EQ(result.rejected, 2);
    EXPECT_EQ(result.accepted, 0);
    EXPECT_FALSE(result.registrationAccepted);
    EXPECT_EQ(result.registrationWeight, 0.0);
    EXPECT_EQ(estimator.calls.load(), 0);
    EXPECT_TRUE(SameBytes(result.output, source));
}

TEST(StabilizeDetailOutput, MeasuredAlignmentOfIdenticalCropsIsAccepted) {
    const cv::Mat source = Texture(21);
    DetailOutputFrame current = Frame(source, source);
    // With this flag off, the alignment is measured from the crops and the values set by Frame are
    // not relied on. Identical crops must come out accepted with a weight of exactly 1.
    current.alignmentSupplied = false;
    DetailConsistencyResult result;
    ASSERT_TRUE(Stabilize(current, {}, 1, result).ok());
    EXPECT_TRUE(result.registrationAccepted);
    EXPECT_EQ(result.registrationWeight, 1.0);
}

TEST(StabilizeDetailOutput, InvalidInputs) {
    const cv::Mat source = Texture(22);
    const DetailOutputFrame good = Frame(source, source);
    DetailOutputFrame strong = good;
    strong.editStrength = 1.5;
    DetailOutputFrame nanStrength = good;
    nanStrength.editStrength = kNaN;
    DetailOutputFrame noGrid = good;
    noGrid.supportGrid = cv::Mat(32, 32, CV_32FC1, cv::Scalar(1.0f));
    DetailOutputFrame nanOutput = good;
    // The clone is needed because output shares its buffer with source. Writing the NaN directly
    // would spoil the other frames of this test too.
    nanOutput.output = source.clone();
    nanOutput.output.at<cv::Vec3f>(3, 3)[0] = kNaN;
    const cv::Mat tooHigh(kSide, kSide, CV_32FC1, cv::Scalar(1.5f));
    // Just above 1 but still distinct from it as a float, so it shows that the upper limit has no
    // tolerance.
    const cv::Mat atLimit(kSide, kSide, CV_32FC1, cv::Scalar(1.000001f));
    const cv::Mat wrongSize(256, 256, CV_32FC1, cv::Scalar(0.0f));
    // The table has no neighbours, so each refusal comes from the frame, the mode, the native size
    // or the mask. A nativeSize of 0 is valid and means no transfer, while 256 and 2049 fall
    // outside the accepted range.
    const struct {
        const char* name;
        const DetailOutputFrame& frame;
        int mode;
        int nativeSize;
        const cv::Mat* mask;
    } cases[] = {
        {"mode 3", good, 3, 0, nullptr},          {"mode -1", good, -1, 0, nullptr},
        {"strength 1.5", strong, 1, 0, nullptr},  {"strength NaN", nanStrength, 1, 0, nullptr},
        {"native 256", good, 1, 256, nullptr},    {"native 2049", good, 1, 2049, nullptr},
        {"mask 1.5", good, 1, 0, &tooHigh},       {"mask 1.000001", good, 1, 0, &atLimit},
        {"mask size", good, 1, 0, &wrongSize},    {"grid size", noGrid, 1, 0, nullptr},
        {"NaN output", nanOutput, 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        DetailConsistencyResult result;
        // A leftover value from an earlier call, which the failing call has to clear.
        result.accepted = 3;
        const Status status = Stabilize(c.frame, {}, c.mode, result, {}, c.nativeSize, false, c.mask);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid detail consistency inputs") << c.name;
        EXPECT_TRUE(IsDefault(result)) << c.name;
    }
}

TEST(StabilizeDetailOutput, OffAndBypassReturnTheOutput) {
    const cv::Mat source = Texture(23);
    const cv::Mat output = Shifted(source, 0.1f);
    const DetailOutputFrame frame = Frame(source, output);
    const std::vector<DetailOutputNeighbor> neighbors = {Neighbor(1, Frame(source, source))};
    for (const bool bypass : {false, true}) {
        DetailConsistencyResult result;
        const int mode = bypass ? 2 : 0;
        const Status status = StabilizeDetailOutput(frame, neighbors, {}, mode, bypass, result, {}, 0, false, nullptr);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(SameBytes(result.output, output));
        // The result owns its pixels even when nothing is blended, so writing to it leaves the
        // frame's output alone.
        EXPECT_NE(result.output.data, output.data);
        // Mode 0 still reports the edit support, here 1 because the edit strength is 1. Bypass
        // reports no support at all.
        EXPECT_EQ(cv::countNonZero(result.support != (bypass ? 0.0f : 1.0f)), 0);
        EXPECT_EQ(result.considered, 0);
    }
}

TEST(StabilizeDetailOutput, EditSupportFollowsTheHullAndTheVisibleEdit) {
    const cv::Mat source = Texture(24);
    cv::Mat output = source.clone();
    // The rectangle covers columns and rows 400 to 459 and 60 to 119, well outside the square hull
    // of 200 to 300.
    output(cv::Rect(400, 60, 60, 60)) += cv::Scalar::all(0.2);  // a visible edit away from the hull
    const std::vector<Point2d> square = {{200, 200}, {300, 200}, {300, 300}, {200, 300}, {kNaN, 0.0}};
    // The point with a NaN is dropped, which leaves two. No hull can be built from them, so the
    // support falls back to 1 everywhere, whatever the strength.
    const std::vector<Point2d> twoPoints = {{200, 200}, {300, 300}, {kNaN, 5.0}};
    // Support is 1 inside the hull and where the edit is visible. Elsewhere it equals the edit
    // strength: 0 in the first row, 0.5 in the second and 1 at full strength.
    const struct {
        const char* name;
        double strength;
        std::vector<Point2d> points;
        float hullCentre, visibleEdit, untouched;
    } cases[] = {
        {"hull", 0.0, square, 1.0f, 1.0f, 0.0f},
        {"hull at half strength", 0.5, square, 1.0f, 1.0f, 0.5f},
        {"fewer than three points", 0.0, twoPoints, 1.0f, 1.0f, 1.0f},
        {"full strength", 1.0, square, 1.0f, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        DetailOutputFrame frame = Frame(source, output);
        frame.editStrength = c.strength;
        DetailConsistencyResult result;
        const Status status = Stabilize(frame, {}, 1, result, {}, 0, false, nullptr, c.points);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_NEAR(result.support.at<float>(250, 250), c.hullCentre, 1e-4) << c.name;
        // at() takes the row first, so this is x 430, y 90, inside the brightened rectangle. The
        // point on the next line, x 40, y 460, is far from both the hull and the edit.
        EXPECT_NEAR(result.support.at<float>(90, 430), c.visibleEdit, 1e-4) << c.name;
        EXPECT_NEAR(result.support.at<float>(460, 40), c.untouched, 1e-4) << c.name;
    }
}

// A current frame and one neighbour whose edit flows carry the neighbour's detail half a pixel to
// the right: every neighbour vote asks the current displacement to move by (0.5, 0).
struct TransferScene {
    // Declared before current because members are initialized in order and Frame reads source.
    cv::Mat source = Texture(25);
    DetailOutputFrame current = Frame(source, source);
    std::vector<DetailOutputNeighbor> neighbors;
    TransferScene() {
        DetailOutputNeighbor n = Neighbor(1, Frame(source, Shifted(source, 0.02f)));
        n.frame.editFlowForward = Flow(0.5f, 0.0f);
        // The exact inverse of the forward flow, so the round trip closes and the neighbour keeps
        // its full weight despite the shift.
        n.frame.editFlowBackward = Flow(-0.5f, 0.0f);
        neighbors.push_back(n);
    }
};

TEST(StabilizeDetailOutput, TransferFieldAndProtectionMask) {
    const TransferScene scene;
    cv::Mat mask = cv::Mat::zeros(kSide, kSide, CV_32FC1);
    // A mask value of 1 protects a pixel. Columns 0 to 255 are protected and the other half is
    // free.
    mask(cv::Rect(0, 0, 256, kSide)).setTo(1.0f);

    DetailConsistencyResult open, masked;
    ASSERT_TRUE(Stabilize(scene.current, scene.neighbors, 1, open, {}, 1024, true, nullptr).ok());
    const Status status = Stabilize(scene.current, scene.neighbors, 1, masked, {}, 1024, true, &mask);
    ASSERT_TRUE(status.ok()) << status.message;
    for (const DetailConsistencyResult* r : {&open, &masked}) {
        ASSERT_TRUE(r->transfer.valid());
        EXPECT_EQ(r->transfer.purpose, UhdDetailTransferPurpose::SourcePreservation);
        ASSERT_FALSE(r->transfer.adjustment.empty());
    }
    // The vote (0.5, 0) is applied with the Standard cap of 20 %: 0.1 crop pixels, 0.2 native
    // pixels at nativeSize 1024. Without the mask nearly every pixel moves.
    const cv::Vec2f centre = open.transfer.adjustment.at<cv::Vec2f>(256, 100);
    EXPECT_NEAR(centre[0], 0.1f, 1e-6);
    EXPECT_NEAR(centre[1], 0.0f, 1e-6);
    // An average over the crop in native pixels. The tolerance leaves room for the border pixels
    // that do not move.
    EXPECT_NEAR(open.uhdAdjustmentNativePx, 0.2, 0.005);

    // The masked half keeps the frame's displacement, adjustment and colours exactly.
    const cv::Rect left(0, 0, 256, kSide), right(256, 0, 256, kSide);
    EXPECT_EQ(cv::norm(masked.transfer.adjustment(left), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(masked.transfer.displacement(left), cv::NORM_INF), 0.0);
    EXPECT_TRUE(SameBytes(masked.output(left), scene.source(left)));
    // Byte equality on the free half shows that masking one side does not leak into the other.
    EXPECT_TRUE(SameBytes(masked.transfer.adjustment(right), open.transfer.adjustment(right)));
    EXPECT_TRUE(SameBytes(masked.output(right), open.output(right)));
    // The free half still has to move. The neighbour is 0.02 brighter and the cap is 20 %, so
    // about 0.004 is expected, well above the limit.
    EXPECT_GT(cv::norm(masked.output(right), scene.source(right), cv::NORM_INF), 0.001);
    // Half the pixels add 0 to the average, so 0.2 drops to 0.1. The mean weight below is bounded
    // around one half for the same reason.
    EXPECT_NEAR(masked.uhdAdjustmentNativePx, 0.1, 0.005);
    EXPECT_LT(masked.meanWeight, 0.7 * open.meanWeight);
    EXPECT_GT(masked.meanWeight, 0.3 * open.meanWeight);

    // Protection everywhere removes the whole adjustment.
    const cv::Mat everywhere(kSide, kSide, CV_32FC1, cv::Scalar(1.0f));
    DetailConsistencyResult none;
    ASSERT_TRUE(Stabilize(scene.current, scene.neighbors, 1, none, {}, 1024, true, &everywhere).ok());
    EXPECT_EQ(none.uhdAdjustmentNativePx, 0.0);
    EXPECT_TRUE(SameBytes(none.output, scene.source));
    EXPECT_EQ(none.meanWeight, 0.0);
}

TEST(StabilizeDetailOutput, ReprojectionFieldIsValid) {
    const TransferScene scene;
    DetailConsistencyResult result;
    // Passing false for purpose selects reprojection instead of source preservation, and mode 2
    // brings the stronger cap. Only the validity of the field is checked here, not its values.
    const Status status = Stabilize(scene.current, scene.neighbors, 2, result, {}, 1024, false, nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(result.transfer.valid());
    EXPECT_EQ(result.transfer.purpose, UhdDetailTransferPurpose::DetailReprojection);
    EXPECT_TRUE(std::isfinite(result.uhdAdjustmentNativePx));
    EXPECT_EQ(result.accepted, 1);
}

TEST(StabilizeDetailOutput, EveryCancellationPointLeavesADefaultResult) {
    const TransferScene scene;
    std::vector<DetailOutputNeighbor> neighbors = scene.neighbors;
    // A second neighbour at -1 makes the run visit more than one, so the cancellation points of
    // the repeated work are reached as well.
    neighbors.push_back(Neighbor(-1, Frame(scene.source, Shifted(scene.source, -0.02f))));
    CountingCancel counter;
    DetailConsistencyResult complete;
    // A full run first counts how often the callback is asked. The loop then stops at each of
    // those checks in turn, which relies on equal inputs giving the same number of checks.
    ASSERT_TRUE(Stabilize(scene.current, neighbors, 1, complete, counter.Callback(), 1024, true).ok());
    const int checks = counter.calls;
    // Guards the loop below: with few or no checks it would pass while testing almost nothing.
    ASSERT_GT(checks, 20);
    for (int stopAt = 1; stopAt <= checks; ++stopAt) {
        CountingCancel cancel;
        cancel.stopAt = stopAt;
        DetailConsistencyResult result;
        const Status status = Stabilize(scene.current, neighbors, 1, result, cancel.Callback(), 1024, true);
        EXPECT_EQ(status.code, StatusCode::Cancelled) << "check " << stopAt;
        // The message depends on whether the stop falls in the blend or in the transfer step. Both
        // carry the Cancelled code and leave a default result.
        EXPECT_TRUE(status.message == "Detail consistency cancelled" || status.message == "UHD transfer cancelled")
            << status.message;
        EXPECT_TRUE(IsDefault(result)) << "check " << stopAt;
    }
    DetailConsistencyResult thrown;
    // A callback that throws is treated as a request to stop. The exception does not escape the
    // call.
    const Status status = Stabilize(
        scene.current, neighbors, 1, thrown, []() -> bool { throw std::runtime_error("host gone"); }, 1024, true);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Detail consistency cancelled");
}

TEST(DetailConsistencyThreads, ConcurrentCallsMatchASerialRun) {
    const TransferScene scene;
    DetailOutputFrame current = scene.current;
    current.alignmentSupplied = false;  // every call measures the alignment through the shared caches
    std::vector<DetailOutputNeighbor> neighbors = scene.neighbors;
    neighbors[0].frame.alignmentSupplied = false;
    neighbors.push_back(Neighbor(-1, Frame(scene.source, Shifted(scene.source, -0.02f))));
    DetailConsistencyResult serial;
    ASSERT_TRUE(Stabilize(current, neighbors, 1, serial, {}, 1024, true).ok());
    // Makes sure the reference run really blended both neighbours. Otherwise the threads could
    // match it by doing nothing.
    ASSERT_EQ(serial.accepted, 2);

    constexpr int kThreads = 4;
    // Sized before the threads start and never resized, so each thread writes only its own slot
    // and the references stay valid.
    std::vector<DetailConsistencyResult> results(kThreads);
    std::vector<Status> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, t] { statuses[t] = Stabilize(current, neighbors, 1, results[t], {}, 1024, true); });
    }
    // The results are read only after all threads have been joined, so no lock is needed.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(statuses[t].ok()) << statuses[t].message;
        // Compared byte for byte, without tolerance, so even a rounding difference caused by
        // concurrent use would fail.
        EXPECT_TRUE(SameBytes(results[t].output, serial.output));
        EXPECT_TRUE(SameBytes(results[t].support, serial.support));
        EXPECT_TRUE(SameBytes(results[t].transfer.adjustment, serial.transfer.adjustment));
        EXPECT_EQ(results[t].accepted, serial.accepted);
    }
}

}  // namespace
}  // namespace velmora
