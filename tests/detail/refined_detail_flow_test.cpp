/*
 * Exercises the forward and backward flow estimate between two RGB crops, its variant that starts
 * from given seeds, and the confidence map computed from such a flow pair. Textures shifted by
 * whole pixels supply the true vectors. Accelerator use is tested with a scripted device that logs
 * its passes, and again through the real pool with a fake device behind it. A
 * ScopedDenseFlowExecution gathers which backend finished, how often the CPU stepped in and why,
 * so it must be open before the estimate starts.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "detail/RefinedDetailFlow.h"
#include "detail/RefinedDetailFlowInternal.h"
#include "motion/DenseFlowExecution.h"
#include "motion/GpuFlowDevicePool.h"
#include "tests/common/CountingCancel.h"
#include "tests/motion/FlowTestImages.h"
#include "tests/motion/GpuPoolFakes.h"

namespace velmora {
namespace {

using flow_test::ColourTexture;
using flow_test::InteriorMean;

// Two crops of one texture whose content moves by (dx, dy) from the first to the second.
using CropPair = flow_test::ImagePair;
// The size is width first, as in cv::Size: {160, 128} makes crops of 128 rows and 160 columns.
// Equal arguments give the same crops again.
CropPair Translated(cv::Size size, int dx, int dy, uint64_t seed = 3) {
    return flow_test::TranslatedColour(size, dx, dy, seed);
}

// OpenCV's own result, used as the yardstick. The crops are converted to grey and scaled by 255 in
// fresh matrices, so the crops themselves stay as they were. Swapping the arguments gives the
// backward flow.
cv::Mat FarnebackReference(const cv::Mat& from, const cv::Mat& to) {
    cv::Mat a, b;
    cv::cvtColor(from, a, cv::COLOR_RGB2GRAY);
    cv::cvtColor(to, b, cv::COLOR_RGB2GRAY);
    a *= 255.0f;
    b *= 255.0f;
    return flow_test::Farneback(a, b);
}

using test_support::CountingCancel;

TEST(RefinedDetailFlow, SmallCropsGetTheCoarseFarnebackPairOnly) {
    const CropPair crops = Translated({160, 128}, 3, -2);
    cv::Mat forward, backward;
    ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
    const Status status = EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, {});
    ASSERT_TRUE(status.ok()) << status.message;
    // The system's CPU Farneback agrees with OpenCV's within hundredths of a pixel; a refinement
    // pass on top would move the vectors far more.
    EXPECT_LT(cv::norm(forward, FarnebackReference(crops.first, crops.second), cv::NORM_INF), 0.01);
    EXPECT_LT(cv::norm(backward, FarnebackReference(crops.second, crops.first), cv::NORM_INF), 0.01);
    // Content that moves out of the crop has no counterpart in the other one, so the shift is read
    // from the interior. The backward vectors must be the negated forward ones.
    const cv::Vec2d f = InteriorMean(forward, 20);
    const cv::Vec2d b = InteriorMean(backward, 20);
    EXPECT_NEAR(f[0], 3.0, 0.15);
    EXPECT_NEAR(f[1], -2.0, 0.15);
    EXPECT_NEAR(b[0], -3.0, 0.15);
    EXPECT_NEAR(b[1], 2.0, 0.15);

    // The forward and backward flow of one call count as a single estimate.
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.gpuEstimates, 0);
    // The CPU was asked for, so running on it is not a fallback and leaves no reason.
    EXPECT_EQ(scope.fallbacks, 0);
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_TRUE(scope.reason.empty());
}

// Both sides exceed 512, so a coarse pass at reduced size comes first. There the shift of 5
// measures only 5 x 512 / 544, about 4.7 pixels; the result has to be in full-size pixels again,
// which the tolerance of 0.15 can tell apart.
TEST(RefinedDetailFlow, LargeCropsAreRefinedAtFullSize) {
    const CropPair crops = Translated({544, 520}, 5, 4, 8);
    cv::Mat forward, backward;
    const Status status = EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, {});
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(forward.size(), cv::Size(544, 520));
    ASSERT_EQ(backward.size(), cv::Size(544, 520));
    const cv::Vec2d f = InteriorMean(forward, 40);
    const cv::Vec2d b = InteriorMean(backward, 40);
    EXPECT_NEAR(f[0], 5.0, 0.15);
    EXPECT_NEAR(f[1], 4.0, 0.15);
    EXPECT_NEAR(b[0], -5.0, 0.15);
    EXPECT_NEAR(b[1], -4.0, 0.15);
}

TEST(RefinedDetailFlow, RejectsInvalidCropsAndReleasesOutputs) {
    const cv::Mat good = ColourTexture(64, 1);
    // A clone, because good is used again in other cases and must stay finite.
    cv::Mat nan = good.clone();
    nan.at<cv::Vec3f>(10, 10)[1] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat infinite = good.clone();
    infinite.at<cv::Vec3f>(3, 60)[2] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        cv::Mat first;
        cv::Mat second;
    };
    // Both crops share the fault where size or type is tested, so that a mismatch between them is
    // not what gets them refused. Sides of 63 and 2049 are out of range, while 64 is accepted by
    // other tests here.
    const std::vector<Case> cases = {
        {"empty", cv::Mat(), cv::Mat()},
        {"side 63", cv::Mat(63, 64, CV_32FC3, cv::Scalar::all(0.5)), cv::Mat(63, 64, CV_32FC3, cv::Scalar::all(0.5))},
        {"side 2049", cv::Mat(64, 2049, CV_32FC3, cv::Scalar::all(0.5)),
         cv::Mat(64, 2049, CV_32FC3, cv::Scalar::all(0.5))},
        {"one channel", cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5)), cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5))},
        {"bytes", cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(9)), cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(9))},
        {"sizes differ", good, ColourTexture(65, 1)(cv::Rect(0, 0, 65, 64)).clone()},
        {"NaN", good, nan},
        {"infinity", infinite, good},
    };
    for (const Case& c : cases) {
        // Both outputs start filled, so that finding them empty proves the call released them.
        cv::Mat forward(4, 4, CV_32FC2, cv::Scalar::all(1.0));
        cv::Mat backward(4, 4, CV_32FC2, cv::Scalar::all(1.0));
        const Status status = EstimateRefinedDetailFlow(c.first, c.second, forward, backward, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid detail flow inputs") << c.name;
        EXPECT_TRUE(forward.empty() && backward.empty()) << c.name;

        // The first call has emptied forward; it is filled again so that the seeded call has
        // something to release as well.
        forward.create(4, 4, CV_32FC2);
        // The seeds are valid, as they may differ from the crops in size. The refusal below
        // therefore comes from the crops.
        const cv::Mat seed(8, 8, CV_32FC2, cv::Scalar::all(0.0));
        // Any value but 0 would do: it shows that a refused call resets the working side.
        int side = 77;
        const Status seeded = RefineDetailFlowFromSeed(c.first, c.second, seed, seed, forward, backward, {}, &side);
        EXPECT_EQ(seeded.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(seeded.message, "Invalid seeded detail flow inputs") << c.name;
        EXPECT_TRUE(forward.empty() && backward.empty()) << c.name;
        EXPECT_EQ(side, 0) << c.name;
    }
}

TEST(RefinedDetailFlow, CancellationStopsAtEveryCheckAndIsNotRecorded) {
    const CropPair crops = Translated({64, 64}, 1, 0);
    // A stopAt of 0 lets the run finish, and calls then holds the number of checks made. The loop
    // below uses that number to stop once at each of them.
    CountingCancel never{0, 0};
    cv::Mat forward, backward;
    EXPECT_TRUE(EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, never.Callback()).ok());
    // Checks on a small crop: on entry, in the pipeline, between the pyramid levels of the pair,
    // after the pair; a stop at any of them ends the estimate.
    ASSERT_GE(never.calls, 4);
    for (int stopAt = 1; stopAt <= never.calls; ++stopAt) {
        ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
        CountingCancel cancel{0, stopAt};
        // These hide the outer pair, so each stop begins with fresh outputs.
        cv::Mat forward, backward;
        const Status status =
            EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, cancel.Callback());
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "Detail consistency cancelled") << stopAt;
        EXPECT_TRUE(forward.empty() && backward.empty()) << stopAt;
        // An estimate is recorded when it finishes, so a stopped one must leave both counters at
        // 0.
        EXPECT_EQ(scope.cpuEstimates + scope.gpuEstimates, 0) << stopAt;
    }

    // A callback that throws is treated like one that returns true, in the plain and in the seeded
    // call; the seeded one also resets the working side.
    const CancelCallback throwing = []() -> bool { throw std::runtime_error("host went away"); };
    EXPECT_EQ(EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, throwing).code,
              StatusCode::Cancelled);
    const cv::Mat seed(64, 64, CV_32FC2, cv::Scalar::all(0.0));
    int side = 5;
    EXPECT_EQ(RefineDetailFlowFromSeed(crops.first, crops.second, seed, seed, forward, backward, throwing, &side).code,
              StatusCode::Cancelled);
    EXPECT_EQ(side, 0);
    EXPECT_TRUE(forward.empty() && backward.empty());
}

TEST(RefinedDetailFlow, SeededRefinementReplacesConsistentSeeds) {
    const CropPair crops = Translated({128, 128}, 2, -1);
    // The zero seeds miss the real shift of (2, -1), but they agree with each other and stay
    // inside the crop. The refined vectors must therefore replace them.
    const cv::Mat zero(128, 128, CV_32FC2, cv::Scalar::all(0.0));
    cv::Mat forward, backward;
    int side = 0;
    const Status status = RefineDetailFlowFromSeed(crops.first, crops.second, zero, zero, forward, backward, {}, &side);
    ASSERT_TRUE(status.ok()) << status.message;
    // The working side is the longer side of the size worked at; 128 needs no reduction.
    EXPECT_EQ(side, 128);
    const cv::Vec2d f = InteriorMean(forward, 20);
    const cv::Vec2d b = InteriorMean(backward, 20);
    EXPECT_NEAR(f[0], 2.0, 0.15);
    EXPECT_NEAR(f[1], -1.0, 0.15);
    EXPECT_NEAR(b[0], -2.0, 0.15);
    EXPECT_NEAR(b[1], 1.0, 0.15);
}

TEST(RefinedDetailFlow, SeedsAreRescaledAndKeptWhereTheyLeaveTheCrop) {
    const CropPair crops = Translated({128, 128}, 0, 0);
    // Seeds of half the width and a quarter of the height: their vectors double and quadruple, and
    // then point far outside the crop, so the blend keeps them as they are.
    const cv::Mat forwardSeed(32, 64, CV_32FC2, cv::Scalar(100.0, 50.0));
    const cv::Mat backwardSeed(32, 64, CV_32FC2, cv::Scalar(-100.0, -50.0));
    cv::Mat forward, backward;
    int side = 0;
    const Status status =
        RefineDetailFlowFromSeed(crops.first, crops.second, forwardSeed, backwardSeed, forward, backward, {}, &side);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(forward.size(), cv::Size(128, 128));
    // The exact match shows that no share of the refined flow was mixed in, at any pixel.
    EXPECT_EQ(cv::norm(forward, cv::Mat(128, 128, CV_32FC2, cv::Scalar(200.0, 200.0)), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(backward, cv::Mat(128, 128, CV_32FC2, cv::Scalar(-200.0, -200.0)), cv::NORM_INF), 0.0);
}

// A width of 1030 is brought down to 1024 for the computation, and the flows must come back at
// 1030.
TEST(RefinedDetailFlow, SeededWorkingSizeIsLimitedTo1024) {
    const CropPair crops = Translated({1030, 64}, 1, 0, 5);
    const cv::Mat zero(64, 1030, CV_32FC2, cv::Scalar::all(0.0));
    cv::Mat forward, backward;
    int side = 0;
    ASSERT_TRUE(RefineDetailFlowFromSeed(crops.first, crops.second, zero, zero, forward, backward, {}, &side).ok());
    EXPECT_EQ(side, 1024);
    EXPECT_EQ(forward.size(), cv::Size(1030, 64));
    EXPECT_EQ(backward.size(), cv::Size(1030, 64));
    // A null working side is allowed.
    EXPECT_TRUE(RefineDetailFlowFromSeed(crops.first, crops.second, zero, zero, forward, backward, {}, nullptr).ok());
}

TEST(RefinedDetailFlow, RejectsInvalidSeeds) {
    const CropPair crops = Translated({64, 64}, 0, 0);
    const cv::Mat good(64, 64, CV_32FC2, cv::Scalar::all(0.0));
    cv::Mat nan = good.clone();
    nan.at<cv::Vec2f>(5, 5)[0] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        cv::Mat forwardSeed;
        cv::Mat backwardSeed;
    };
    // The crops are valid here, so the seeds cause the refusal. The two seeds need one common
    // size, and either of them may be the broken one.
    const std::vector<Case> cases = {
        {"forward empty", cv::Mat(), cv::Mat()},
        {"one channel", cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.0)), good},
        {"double", cv::Mat(64, 64, CV_64FC2, cv::Scalar::all(0.0)), good},
        {"sizes differ", good, cv::Mat(32, 32, CV_32FC2, cv::Scalar::all(0.0))},
        {"backward empty", good, cv::Mat()},
        {"NaN", good, nan},
    };
    for (const Case& c : cases) {
        cv::Mat forward, backward;
        int side = 9;
        const Status status = RefineDetailFlowFromSeed(crops.first, crops.second, c.forwardSeed, c.backwardSeed,
                                                       forward, backward, {}, &side);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid seeded detail flow inputs") << c.name;
        EXPECT_EQ(side, 0) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Accelerator use, through a scripted lease

struct LeaseLog {
    // Entry i of sizes and entry i of initial describe the same call, the i-th pass run on a
    // device.
    std::vector<cv::Size> sizes;
    std::vector<bool> initial;
    // Counts the devices handed out; returned counts those destroyed again. The two are equal once
    // no device is held any more.
    int leases = 0;
    int returned = 0;
};

// Answers every pair computation with `answer`; on success it writes zero flows for a fresh estimate
// and leaves given starting flows as they are.
class ScriptedAccelerator final : public AcceleratedDenseFlow {
public:
    // The log is shared, so a test can still read it after the device is gone.
    ScriptedAccelerator(std::shared_ptr<LeaseLog> log, Status answer)
        : log_(std::move(log)), answer_(std::move(answer)) {}
    // The lease is a unique_ptr, so destroying the device is what gives it back, and the log notes
    // it here.
    ~ScriptedAccelerator() override { log_->returned += 1; }
    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }
    // An estimate is meant to ask for both directions at once; a request for a single flow gets an
    // error instead of a result.
    Status Compute(const cv::Mat&, const cv::Mat&, cv::Mat&, bool, const CancelCallback&) override {
        return Status::Error(StatusCode::Internal, "single flow not expected");
    }
    Status ComputePair(const cv::Mat& first, const cv::Mat&, cv::Mat& forward, cv::Mat& backward, bool useInitialFlow,
                       const CancelCallback&) override {
        // Logged before the answer is given, so failed and cancelled passes show up in the log
        // too.
        log_->sizes.push_back(first.size());
        log_->initial.push_back(useInitialFlow);
        if (!answer_.ok()) return answer_;
        // Leaving a given starting flow untouched makes the result show what the caller did to it,
        // such as scaling it to the working size and back.
        if (!useInitialFlow) {
            forward = cv::Mat(first.size(), CV_32FC2, cv::Scalar::all(0.0));
            backward = cv::Mat(first.size(), CV_32FC2, cv::Scalar::all(0.0));
        }
        return answer_;
    }

private:
    std::shared_ptr<LeaseLog> log_;
    Status answer_;
};

// Builds a source that ignores its two numbers and hands out a new device at each request. Log and
// answer are captured by value, so the source stays usable after this function has returned.
detail_flow_internal::AcceleratorSource Leasing(std::shared_ptr<LeaseLog> log, Status answer) {
    return [log, answer](int32_t, int32_t, std::string& reason, uint64_t& scratch, const CancelCallback&) {
        reason.clear();
        // An arbitrary figure that the tests look for in peakScratchBytes.
        scratch = 4321;
        log->leases += 1;
        return std::make_unique<ScriptedAccelerator>(log, answer);
    };
}

TEST(RefinedDetailFlowAccelerator, RunsTheCoarsePassAt512AndRefinesLargerCrops) {
    struct Case {
        cv::Size crop;
        std::vector<cv::Size> passes;
    };
    // The longer side is brought to 512 and the other follows, rounded: 600 x 512 / 1000 = 307.2
    // becomes 307, and 64 x 512 / 513 = 63.9 becomes 64. At 513 a second pass at full size is
    // added; at 512 there is none.
    const std::vector<Case> cases = {
        {{512, 512}, {{512, 512}}},
        {{64, 300}, {{64, 300}}},
        {{513, 64}, {{512, 64}, {513, 64}}},
        {{1000, 600}, {{512, 307}, {1000, 600}}},
    };
    for (const Case& c : cases) {
        const CropPair crops = Translated(c.crop, 0, 0);
        auto log = std::make_shared<LeaseLog>();
        ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 0});
        cv::Mat forward, backward;
        const Status status = detail_flow_internal::EstimateRefinedDetailFlowUsing(
            Leasing(log, Status::Success()), crops.first, crops.second, forward, backward, {});
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(log->sizes, c.passes) << c.crop;
        ASSERT_EQ(log->initial.size(), c.passes.size());
        // The coarse pass starts from nothing, and the full-size pass starts from the coarse flow.
        EXPECT_FALSE(log->initial[0]);
        if (c.passes.size() > 1) {
            EXPECT_TRUE(log->initial[1]);
        }
        EXPECT_EQ(log->returned, log->leases);
        EXPECT_EQ(forward.size(), c.crop);
        // countNonZero takes one channel, so the two flow components are laid out as one first.
        // The device wrote zeros, and scaling them up must keep them zero.
        EXPECT_EQ(cv::countNonZero(forward.reshape(1)), 0);
        // Two passes on the device still make one estimate.
        EXPECT_EQ(scope.gpuEstimates, 1);
        EXPECT_EQ(scope.cpuEstimates, 0);
        EXPECT_EQ(scope.lastBackend, DenseFlowBackend::Metal);
        EXPECT_EQ(scope.peakScratchBytes, 4321u);
        EXPECT_EQ(scope.transientFallbacks, 0);
    }
}

// No scope is open in this test, yet the source passed in is asked for a device. Its single pass
// begins from the seeds, so no coarse pass comes before it.
TEST(RefinedDetailFlowAccelerator, SeededRefinementRunsAtTheWorkingSize) {
    const CropPair crops = Translated({1030, 64}, 0, 0);
    const cv::Mat seed(64, 1030, CV_32FC2, cv::Scalar(3.0, 1.0));
    auto log = std::make_shared<LeaseLog>();
    cv::Mat forward, backward;
    int side = 0;
    ASSERT_TRUE(detail_flow_internal::RefineDetailFlowFromSeedUsing(Leasing(log, Status::Success()), crops.first,
                                                                    crops.second, seed, seed, forward, backward, {},
                                                                    &side)
                    .ok());
    EXPECT_EQ(log->sizes, std::vector<cv::Size>{cv::Size(1024, 64)});
    EXPECT_EQ(log->initial, std::vector<bool>{true});
    EXPECT_EQ(side, 1024);
    // The device left the seed unchanged; it went down to the working size and back up again.
    const cv::Vec2d f = InteriorMean(forward, 8);
    EXPECT_NEAR(f[0], 3.0, 1e-4);
    EXPECT_NEAR(f[1], 1.0, 1e-4);
}

TEST(RefinedDetailFlowAccelerator, DeviceCancellationIsPassedOnWithoutACpuRun) {
    const CropPair crops = Translated({64, 64}, 1, 0);
    auto log = std::make_shared<LeaseLog>();
    ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 0});
    cv::Mat forward, backward;
    const Status status = detail_flow_internal::EstimateRefinedDetailFlowUsing(
        Leasing(log, Status::Error(StatusCode::Cancelled, "GPU flow cancelled")), crops.first, crops.second, forward,
        backward, {});
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    // The device's own message is passed on; a stop noticed by the estimate itself reads
    // differently, as in the test of a stop after a device failure.
    EXPECT_EQ(status.message, "GPU flow cancelled");
    EXPECT_EQ(log->sizes.size(), 1u);
    EXPECT_EQ(log->returned, 1);
    EXPECT_TRUE(forward.empty() && backward.empty());
    // The sum of the three counters is 0, so a cancelled device is recorded neither as an estimate
    // nor as a fallback.
    EXPECT_EQ(scope.gpuEstimates + scope.cpuEstimates + scope.transientFallbacks, 0);
}

TEST(RefinedDetailFlowAccelerator, DeviceFailureIsRedoneOnTheCpu) {
    const CropPair crops = Translated({96, 80}, 2, 1);
    const cv::Mat seed(80, 96, CV_32FC2, cv::Scalar::all(0.0));
    // Both entry points must recover in the same way.
    for (bool seeded : {false, true}) {
        // The reference is computed before the scope opens, so its CPU run does not enter the
        // counts checked below.
        cv::Mat cpuForward, cpuBackward;
        const Status cpu = seeded ? RefineDetailFlowFromSeed(crops.first, crops.second, seed, seed, cpuForward,
                                                             cpuBackward, {}, nullptr)
                                  : EstimateRefinedDetailFlow(crops.first, crops.second, cpuForward, cpuBackward, {});
        ASSERT_TRUE(cpu.ok());

        auto log = std::make_shared<LeaseLog>();
        ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 0});
        // Unlike Cancelled, this status leads to a second try on the CPU.
        const auto source = Leasing(log, Status::Error(StatusCode::OptionalUnavailable, "device lost"));
        cv::Mat forward, backward;
        const Status status = seeded
                                  ? detail_flow_internal::RefineDetailFlowFromSeedUsing(
                                        source, crops.first, crops.second, seed, seed, forward, backward, {}, nullptr)
                                  : detail_flow_internal::EstimateRefinedDetailFlowUsing(
                                        source, crops.first, crops.second, forward, backward, {});
        ASSERT_TRUE(status.ok()) << status.message;
        // Bit for bit the same as a plain CPU run: nothing from the failed pass may remain in the
        // starting flow or the outputs.
        EXPECT_EQ(cv::norm(forward, cpuForward, cv::NORM_INF), 0.0) << seeded;
        EXPECT_EQ(cv::norm(backward, cpuBackward, cv::NORM_INF), 0.0) << seeded;
        EXPECT_EQ(log->leases, 1);
        EXPECT_EQ(log->returned, 1);
        // A device was leased and then failed, which counts both as transient and in the total of
        // fallbacks. The device's message becomes the reason.
        EXPECT_EQ(scope.transientFallbacks, 1);
        EXPECT_EQ(scope.cpuEstimates, 1);
        EXPECT_EQ(scope.gpuEstimates, 0);
        EXPECT_EQ(scope.lastBackend, DenseFlowBackend::Cpu);
        EXPECT_EQ(scope.fallbacks, 1);
        EXPECT_EQ(scope.reason, "device lost");
    }
}

TEST(RefinedDetailFlowAccelerator, CancellationAfterADeviceFailureSkipsTheCpuRun) {
    const CropPair crops = Translated({64, 64}, 1, 0);
    auto log = std::make_shared<LeaseLog>();
    ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 0});
    const auto source = Leasing(log, Status::Error(StatusCode::OptionalUnavailable, "device lost"));
    // The device fails at its first pass; the check after the lease has come back asks to stop.
    const CancelCallback cancel = [&] { return log->returned > 0; };
    cv::Mat forward, backward;
    const Status status = detail_flow_internal::EstimateRefinedDetailFlowUsing(source, crops.first, crops.second,
                                                                               forward, backward, cancel);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Detail consistency cancelled");
    EXPECT_EQ(log->sizes.size(), 1u);
    EXPECT_TRUE(forward.empty() && backward.empty());
    // The fallback is already on record when the stop arrives, but no backend has finished an
    // estimate.
    EXPECT_EQ(scope.transientFallbacks, 1);
    EXPECT_EQ(scope.cpuEstimates + scope.gpuEstimates, 0);
}

// ---------------------------------------------------------------------------------------------
// The real pool: a fake device is leased and lost at its first synchronisation, the CPU takes over
// and the pool is emptied.

class RefinedDetailFlowPool : public pool_fakes::CountedFlowPoolTest {};

TEST_F(RefinedDetailFlowPool, LeasedDeviceFailureFallsBackAndEmptiesThePool) {
    constexpr int32_t kDevice = 6;
    // Lets the fake device be created and leased normally and fail when it is synchronised.
    factory_->synchronizeFailure = "GPU device lost";
    const CropPair crops = Translated({80, 72}, 2, 1);
    cv::Mat cpuForward, cpuBackward;
    ASSERT_TRUE(EstimateRefinedDetailFlow(crops.first, crops.second, cpuForward, cpuBackward, {}).ok());
    EXPECT_EQ(factory_->created, 0);  // no scope: the CPU without asking the pool

    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, kDevice});
    cv::Mat forward, backward;
    const Status status = EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, {});
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(cv::norm(forward, cpuForward, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(backward, cpuBackward, cv::NORM_INF), 0.0);
    EXPECT_EQ(factory_->created, 1);
    // The failed device is destroyed and the pool no longer counts it, so a later lease cannot
    // receive it.
    EXPECT_EQ(factory_->alive, 0);
    EXPECT_EQ(flow_gpu::InspectPool(kDevice).created, 0);
    EXPECT_EQ(scope.transientFallbacks, 1);
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.gpuEstimates, 0);
    // 120 for each of the 80 x 72 pixels, 691200 in total. The figure is kept although the device
    // failed and the CPU delivered the result.
    EXPECT_EQ(scope.peakScratchBytes, 80u * 72u * 120u);
    EXPECT_EQ(scope.reason, "GPU device lost");
}

TEST_F(RefinedDetailFlowPool, UnavailableDeviceLeavesTheReasonAndRunsOnTheCpu) {
    flow_gpu::InstallDeviceFactory(nullptr);  // this platform creates no GPU flow device
    const CropPair crops = Translated({64, 64}, 1, 0);
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 0});
    cv::Mat forward, backward;
    ASSERT_TRUE(EstimateRefinedDetailFlow(crops.first, crops.second, forward, backward, {}).ok());
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.fallbacks, 1);
    // No device was leased, so this fallback is not transient and no scratch memory is reported.
    // The reason need only be present, as its wording is left open.
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_FALSE(scope.reason.empty());
    EXPECT_EQ(scope.peakScratchBytes, 0u);
}

// ---------------------------------------------------------------------------------------------
// Confidence

TEST(DetailFlowConfidence, CombinesRoundTripColourAndGradientAgreement) {
    const cv::Mat flat(64, 64, CV_32FC3, cv::Scalar::all(0.5));
    const cv::Mat zero(64, 64, CV_32FC2, cv::Scalar::all(0.0));
    cv::Mat ramp(64, 64, CV_32FC3);
    // Each column is 0.07 brighter than the one before. At x = 32 the ramp equals the flat crop's
    // 0.5, so there the gradients differ while the colours agree.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ramp.at<cv::Vec3f>(y, x) = cv::Vec3f::all(0.5f + 0.07f * (x - 32));
    cv::Mat bluish = flat.clone();
    // One channel differs, by 0.09, and counts in full. An average over the three channels would
    // give 0.03, the foot of the step, and a confidence of 1 instead of 0.5.
    bluish.setTo(cv::Scalar(0.5, 0.5, 0.59));

    struct Case {
        const char* name;
        cv::Mat first, second, forward, backward;
        cv::Point at;
        float expected;
    };
    // Each case after the first disturbs one measure at the checked pixel. The steps are smooth, t
    // x t x (3 - 2t): the round trip of 0.5 + 0.5 = 1.0 gives t = 0.75 and a loss of 0.84375, and
    // t = 0.5 gives exactly one half. In the last case x = 63 + 0.5 lies beyond the last column,
    // 63.
    const std::vector<Case> cases = {
        {"agreeing", ramp, ramp, zero, zero, {32, 32}, 1.0f},
        // round trip error 1.0: t = 0.75 of the 0.25..1.25 step
        {"round trip",
         flat,
         flat,
         cv::Mat(64, 64, CV_32FC2, cv::Scalar(0.5, 0.0)),
         cv::Mat(64, 64, CV_32FC2, cv::Scalar(0.5, 0.0)),
         {20, 20},
         1.0f - 0.84375f},
        // colour error 0.09: the middle of the 0.03..0.15 step
        {"colour", flat, bluish, zero, zero, {10, 40}, 0.5f},
        // gradient error 0.07 where the colours agree: the middle of the 0.02..0.12 step
        {"gradient", ramp, flat, zero, zero, {32, 32}, 0.5f},
        {"leaves the crop",
         flat,
         flat,
         cv::Mat(64, 64, CV_32FC2, cv::Scalar(0.5, 0.0)),
         cv::Mat(64, 64, CV_32FC2, cv::Scalar(0.5, 0.0)),
         {63, 20},
         0.0f},
    };
    for (const Case& c : cases) {
        const cv::Mat confidence = DetailFlowConfidence(c.first, c.second, c.forward, c.backward);
        ASSERT_EQ(confidence.type(), CV_32FC1) << c.name;
        ASSERT_EQ(confidence.size(), cv::Size(64, 64)) << c.name;
        EXPECT_NEAR(confidence.at<float>(c.at), c.expected, 1e-5) << c.name;
        double lo = 0.0, hi = 0.0;
        // The range is checked over the whole map, borders included, not just at the chosen pixel.
        cv::minMaxLoc(confidence, &lo, &hi);
        EXPECT_GE(lo, 0.0) << c.name;
        EXPECT_LE(hi, 1.0) << c.name;
    }
}

TEST(DetailFlowConfidence, VectorsLeavingTheSecondCropGetZero) {
    const cv::Mat crop = ColourTexture(64, 2);
    cv::Mat forward(64, 64, CV_32FC2, cv::Scalar::all(0.0));
    // Row 15 lands at 15 - 20 = -5, so every vector in this band ends above the crop.
    forward(cv::Rect(0, 0, 64, 16)).setTo(cv::Scalar(0.0, -20.0));  // rows 0..15 leave through the top
    forward.at<cv::Vec2f>(40, 40) = cv::Vec2f(1000.0f, 0.0f);
    const cv::Mat backward(64, 64, CV_32FC2, cv::Scalar::all(0.0));
    const cv::Mat confidence = DetailFlowConfidence(crop, crop, forward, backward);
    ASSERT_FALSE(confidence.empty());
    EXPECT_EQ(cv::countNonZero(confidence(cv::Rect(0, 0, 64, 16))), 0);
    EXPECT_EQ(confidence.at<float>(40, 40), 0.0f);
    // The crops are identical and the remaining vectors are zero, so the direct neighbour keeps
    // full confidence: one lost pixel must not affect those around it.
    EXPECT_FLOAT_EQ(confidence.at<float>(40, 41), 1.0f);
}

// The function returns no status, so an empty map is how a caller learns that the inputs were
// refused.
TEST(DetailFlowConfidence, InvalidInputsGiveAnEmptyMap) {
    const cv::Mat crop(64, 64, CV_32FC3, cv::Scalar::all(0.5));
    const cv::Mat flow(64, 64, CV_32FC2, cv::Scalar::all(0.0));
    cv::Mat nanFlow = flow.clone();
    nanFlow.at<cv::Vec2f>(1, 1)[1] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        cv::Mat first, second, forward, backward;
    };
    // Either crop or flow can be the unusable one; the last case hides a single NaN in the
    // backward flow, so both flows have to be scanned.
    const std::vector<Case> cases = {
        {"empty", cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat()},
        {"one-channel crop", cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5)), crop, flow, flow},
        {"three-channel flow", crop, crop, cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(0.0)), flow},
        {"sizes differ", crop, crop, flow, cv::Mat(64, 63, CV_32FC2, cv::Scalar::all(0.0))},
        {"NaN", crop, crop, flow, nanFlow},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(DetailFlowConfidence(c.first, c.second, c.forward, c.backward).empty()) << c.name;
}

}  // namespace
}  // namespace velmora
