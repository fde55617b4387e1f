/*
 * Checks the estimate of a flow pair, forward and backward between two images, on the CPU and
 * through a leased accelerator. An estimate validates its inputs, asks for a lease if the current
 * scope allows a GPU, and computes the pair on the CPU when the lease is refused or its run fails;
 * cancellation ends it without a recorded result. Flows are compared with a direct Farneback run,
 * and the counters of the open scope show which path was taken. The GPU branch is driven first by
 * a scripted lease source, then by the real pool with a fake device.
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "motion/DenseFlowExecution.h"
#include "motion/DenseFlowPairs.h"
#include "motion/DenseFlowPairsInternal.h"
#include "motion/GpuFlowDevicePool.h"
#include "tests/common/CountingCancel.h"
#include "tests/motion/FlowTestImages.h"
#include "tests/motion/GpuPoolFakes.h"

namespace velmora {
namespace {

using dense_flow_pairs_internal::AcceleratorSource;
using dense_flow_pairs_internal::EstimateDenseFlowPairUsing;

using flow_test::Farneback;
using flow_test::ImagePair;
using flow_test::InteriorMean;
using flow_test::Translated;

// Exact equality, with no tolerance. Size and type are compared first because cv::norm raises an
// error on arrays that differ in either; a NORM_INF of 0 then means that no element differs.
bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

using test_support::CountingCancel;

// ---------------------------------------------------------------------------------------------
// The CPU path

TEST(DenseFlowPair, CpuPairIsFarnebackBothWaysAndRecordsOneCpuEstimate) {
    // Pins the CPU path to OpenCV's flow for the whole test, because the results are compared
    // exactly with direct Farneback runs.
    const flow_test::ScopedCpuFlowMethod openCvFlow(CpuDenseFlowMethod::OpenCv);
    const ImagePair images = Translated({96, 80}, 3, -2);
    const cv::Mat expectedForward = Farneback(images.first, images.second);
    const cv::Mat expectedBackward = Farneback(images.second, images.first);

    // The first pass opens no scope and the second opens one: the flows must be the same, since
    // the options default to the CPU when no scope is open.
    for (bool withScope : {false, true}) {
        std::unique_ptr<ScopedDenseFlowExecution> scope;
        if (withScope) scope = std::make_unique<ScopedDenseFlowExecution>(DenseFlowOptions{DenseFlowBackend::Cpu, 2});
        cv::Mat forward, backward;
        const Status status = EstimateDenseFlowPair(images.first, images.second, forward, backward);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(status.message.empty());
        EXPECT_TRUE(Same(forward, expectedForward)) << withScope;
        EXPECT_TRUE(Same(backward, expectedBackward)) << withScope;
        // Checks the sign convention apart from the exact comparison: a shift of (3, -2) must give
        // about (3, -2) forward and (-3, 2) backward, within 0.15 pixels.
        const cv::Vec2d f = InteriorMean(forward, 20);
        const cv::Vec2d b = InteriorMean(backward, 20);
        EXPECT_NEAR(f[0], 3.0, 0.15);
        EXPECT_NEAR(f[1], -2.0, 0.15);
        EXPECT_NEAR(b[0], -3.0, 0.15);
        EXPECT_NEAR(b[1], 2.0, 0.15);
        if (scope) {
            EXPECT_EQ(scope->cpuEstimates, 1);
            EXPECT_EQ(scope->gpuEstimates, 0);
            EXPECT_EQ(scope->fallbacks, 0);
            EXPECT_EQ(scope->transientFallbacks, 0);
            EXPECT_EQ(scope->lastBackend, DenseFlowBackend::Cpu);
            // The scope's device number is recorded even though the CPU did the work.
            EXPECT_EQ(scope->lastDevice, 2);
            EXPECT_EQ(scope->peakScratchBytes, 0u);
            EXPECT_TRUE(scope->reason.empty());
            EXPECT_GE(scope->elapsedMs, 0.0);
        }
    }
}

TEST(DenseFlowPair, RejectsInvalidImagesAndReleasesOutputs) {
    const cv::Mat good(64, 64, CV_32FC1, cv::Scalar(100.0));
    // The clone is needed: copying a cv::Mat shares its pixels, so the NaN would otherwise end up
    // in good as well.
    cv::Mat nan = good.clone();
    nan.at<float>(7, 9) = std::numeric_limits<float>::quiet_NaN();
    cv::Mat infinite = good.clone();
    // The infinity goes into the first image and the NaN into the second, so a scan of just one of
    // the two would let a case through.
    infinite.at<float>(63, 0) = -std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        cv::Mat first;
        cv::Mat second;
    };
    // cv::Mat takes rows before columns, so "31 x 100" is 31 wide and 100 high. The 2049 wide
    // images are 32 high, which leaves the width as the side that breaks the limit.
    const std::vector<Case> cases = {
        {"empty", cv::Mat(), cv::Mat()},
        {"31 x 100", cv::Mat(100, 31, CV_32FC1, cv::Scalar(1.0)), cv::Mat(100, 31, CV_32FC1, cv::Scalar(1.0))},
        {"height 31", cv::Mat(31, 64, CV_32FC1, cv::Scalar(1.0)), cv::Mat(31, 64, CV_32FC1, cv::Scalar(1.0))},
        {"width 2049", cv::Mat(32, 2049, CV_32FC1, cv::Scalar(1.0)), cv::Mat(32, 2049, CV_32FC1, cv::Scalar(1.0))},
        {"three channels", cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(1.0)),
         cv::Mat(64, 64, CV_32FC3, cv::Scalar::all(1.0))},
        {"bytes", cv::Mat(64, 64, CV_8UC1, cv::Scalar(1)), cv::Mat(64, 64, CV_8UC1, cv::Scalar(1))},
        {"second double", good, cv::Mat(64, 64, CV_64FC1, cv::Scalar(1.0))},
        {"sizes differ", good, cv::Mat(64, 65, CV_32FC1, cv::Scalar(1.0))},
        {"second empty", good, cv::Mat()},
        {"NaN", good, nan},
        {"infinity", infinite, good},
    };
    for (const Case& c : cases) {
        ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
        // The outputs start non-empty, so finding them empty afterwards proves that the rejected
        // call released them.
        cv::Mat forward(4, 4, CV_32FC2, cv::Scalar::all(1.0));
        cv::Mat backward(4, 4, CV_32FC2, cv::Scalar::all(1.0));
        const Status status = EstimateDenseFlowPair(c.first, c.second, forward, backward);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid dense flow inputs") << c.name;
        EXPECT_TRUE(forward.empty() && backward.empty()) << c.name;
        // A rejected call must not count as an estimate on either backend.
        EXPECT_EQ(scope.cpuEstimates + scope.gpuEstimates, 0) << c.name;
    }
    // The extreme sides themselves are accepted.
    const ImagePair narrow = Translated({32, 40}, 0, 0);
    // Width 32 passes here while 31 is rejected above, which pins the lower limit from both sides.
    cv::Mat forward, backward;
    EXPECT_TRUE(EstimateDenseFlowPair(narrow.first, narrow.second, forward, backward).ok());
    EXPECT_EQ(forward.size(), cv::Size(32, 40));
}

// Pyramid levels a flow over `size` runs: the image itself and each halving (at most four) whose
// sides both stay at least 32 pixels.
int PyramidLevels(cv::Size size) {
    // For example, 64 x 48 gives 1, since halving makes the height 24; 128 x 128 gives 3, as 64
    // and 32 are accepted and 16 is not. The levels <= 4 test comes before each increment, so the
    // result is at most 5.
    int levels = 1;
    for (double scale = 0.5; levels <= 4 && size.width * scale >= 32 && size.height * scale >= 32; scale *= 0.5) {
        ++levels;
    }
    return levels;
}

TEST(DenseFlowPair, CancellationStopsAtEveryCheckAndIsNotRecorded) {
    struct Case {
        CpuDenseFlowMethod method;
        cv::Size size;
    };
    const Case cases[] = {{CpuDenseFlowMethod::OpenCv, {64, 48}},
                          {CpuDenseFlowMethod::Parallel, {64, 48}},
                          {CpuDenseFlowMethod::Parallel, {128, 128}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.method) << " " << c.size);
        const flow_test::ScopedCpuFlowMethod method(c.method);
        const ImagePair images = Translated(c.size, 1, 0);
        // The pair asks on entry, after the lease request, before the flows and once both are done.
        // Between them OpenCV's flow is asked once, when the forward direction is done; the
        // parallel flow's forward direction is asked before each pyramid level and once its
        // level images are made, then before its result is read back, and the pair once more when
        // that direction is done.
        const int pairChecks = 4;
        // In numbers, 64 x 48 asks 4 + 1 = 5 times with OpenCV and 4 + 4 = 8 times with the
        // parallel flow; 128 x 128 has 3 levels and so asks 4 + 8 = 12 times. Moving or adding a
        // check in the flow code means changing this formula too.
        const int flowChecks = c.method == CpuDenseFlowMethod::OpenCv ? 1 : 2 * PyramidLevels(c.size) + 1 + 1;
        const int checks = pairChecks + flowChecks;

        // A stop number of 0 never cancels, so this run counts the checks of a complete estimate.
        // The loop below depends on that count to reach the last check and not go past it.
        CountingCancel never{0, 0};
        cv::Mat forward, backward;
        EXPECT_TRUE(EstimateDenseFlowPair(images.first, images.second, forward, backward, never.Callback()).ok());
        EXPECT_EQ(never.calls, checks);
        // Every check stops the estimate, and a stop records nothing and leaves no flow.
        for (int stopAt = 1; stopAt <= checks; ++stopAt) {
            ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 0});
            CountingCancel cancel{0, stopAt};
            // The pixels stay uninitialised, since the test looks just at whether the matrices are
            // released.
            cv::Mat stoppedForward(2, 2, CV_32FC2), stoppedBackward(2, 2, CV_32FC2);
            const Status status =
                EstimateDenseFlowPair(images.first, images.second, stoppedForward, stoppedBackward, cancel.Callback());
            EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
            EXPECT_EQ(status.message, "Flow cancelled") << stopAt;
            EXPECT_TRUE(stoppedForward.empty() && stoppedBackward.empty()) << stopAt;
            EXPECT_EQ(scope.cpuEstimates + scope.gpuEstimates + scope.fallbacks, 0) << stopAt;
            EXPECT_EQ(cancel.calls, stopAt) << "nothing is asked after the stop";
        }
    }

    const ImagePair images = Translated({64, 48}, 1, 0);
    cv::Mat forward, backward;
    // An exception from the callback must not escape from the estimate: it ends as a cancellation,
    // with the outputs released as for an ordinary stop.
    const CancelCallback throwing = []() -> bool { throw std::runtime_error("host went away"); };
    const Status thrown = EstimateDenseFlowPair(images.first, images.second, forward, backward, throwing);
    EXPECT_EQ(thrown.code, StatusCode::Cancelled);
    EXPECT_TRUE(forward.empty() && backward.empty());
}

TEST(DenseFlowPair, InputsThatAreAlsoTheOutputsAreReadBeforeTheyAreReleased) {
    const flow_test::ScopedCpuFlowMethod openCvFlow(CpuDenseFlowMethod::OpenCv);
    const ImagePair images = Translated({64, 64}, 2, 1);
    const cv::Mat expectedForward = Farneback(images.first, images.second);
    // The call overwrites both matrices, so it works on clones.
    cv::Mat first = images.first.clone();
    cv::Mat second = images.second.clone();
    // Each matrix is both an input and an output. A failed call has to leave its outputs empty,
    // but releasing them on entry without first holding on to the inputs would destroy the images
    // before they were read.
    ASSERT_TRUE(EstimateDenseFlowPair(first, second, first, second).ok());
    EXPECT_TRUE(Same(first, expectedForward));
    // The inputs have one channel, so a two-channel type shows that the second image was replaced
    // by a flow.
    EXPECT_EQ(second.type(), CV_32FC2);
}

// ---------------------------------------------------------------------------------------------
// The GPU branch, through a scripted lease

struct LeaseLog {
    // Counts the leases granted. The log is shared by the test, the source and the lease, because
    // a lease writes to it in its destructor and the test reads it after the lease is gone.
    int leases = 0;
    int runs = 0;
    int returned = 0;
    // Both vectors gain one entry per run, so their lengths match runs.
    std::vector<bool> initial;
    std::vector<cv::Size> sizes;
};

// NanFlow and WrongShape report success with unusable flows, so the estimate has to inspect what a
// successful run delivers and not just its status.
enum class Answer { ConstantFlows, Fails, Cancels, NanFlow, WrongShape, Throws };

// A lease whose pair run answers as scripted; its successful flows are constant (0.25, -0.5) forward
// and the reverse backward, which no CPU run of the test images produces.
class ScriptedLease final : public AcceleratedDenseFlow {
public:
    ScriptedLease(std::shared_ptr<LeaseLog> log, Answer answer) : log_(std::move(log)), answer_(answer) {}
    // Destroying the lease is what gives it back, so this counts it whether its run succeeded,
    // failed, threw or never took place.
    ~ScriptedLease() override { log_->returned += 1; }
    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }
    // The pair must be asked for through ComputePair; a caller that ran two single flows would get
    // this error instead.
    Status Compute(const cv::Mat&, const cv::Mat&, cv::Mat&, bool, const CancelCallback&) override {
        return Status::Error(StatusCode::Internal, "single flow not expected");
    }
    Status ComputePair(const cv::Mat& first, const cv::Mat&, cv::Mat& forward, cv::Mat& backward, bool useInitialFlow,
                       const CancelCallback&) override {
        // Logged before the answer is chosen, so a run that throws is counted too.
        log_->runs += 1;
        log_->initial.push_back(useInitialFlow);
        log_->sizes.push_back(first.size());
        // The flows are filled even for the answers that fail. If the CPU rerun left them in
        // place, the comparison with the expected flows would show it.
        forward = cv::Mat(first.size(), CV_32FC2, cv::Scalar(0.25, -0.5));
        backward = cv::Mat(first.size(), CV_32FC2, cv::Scalar(-0.25, 0.5));
        switch (answer_) {
            case Answer::ConstantFlows: return Status::Success();
            case Answer::Fails: return Status::Error(StatusCode::OptionalUnavailable, "device lost");
            case Answer::Cancels: return Status::Error(StatusCode::Cancelled, "GPU flow cancelled");
            case Answer::NanFlow:
                // One component of one pixel, and in the backward flow: a check of the forward
                // flow alone, or of a sample of pixels, could miss it.
                backward.at<cv::Vec2f>(3, 4)[1] = std::numeric_limits<float>::quiet_NaN();
                return Status::Success();
            case Answer::WrongShape:
                // The size is right but there is one channel instead of two, so checking the size
                // alone is not enough.
                forward = cv::Mat(first.size(), CV_32FC1, cv::Scalar(0.0));
                return Status::Success();
            case Answer::Throws: throw std::runtime_error("command buffer aborted");
        }
        return Status::Success();
    }

private:
    std::shared_ptr<LeaseLog> log_;
    Answer answer_;
};

AcceleratorSource Leasing(std::shared_ptr<LeaseLog> log, Answer answer, uint64_t scratch = 7777) {
    // The log is captured by value, so the source shares its ownership. Each call grants a new
    // lease, whatever size is requested, and doesn't look at the cancellation.
    return [log, answer, scratch](int32_t, int32_t, std::string& reason, uint64_t& scratchBytes,
                                  const CancelCallback&) -> std::unique_ptr<AcceleratedDenseFlow> {
        reason.clear();
        scratchBytes = scratch;
        log->leases += 1;
        return std::make_unique<ScriptedLease>(log, answer);
    };
}

TEST(DenseFlowPairAccelerator, LeasedPairIsUsedAsItIs) {
    const ImagePair images = Translated({72, 64}, 2, 2);
    auto log = std::make_shared<LeaseLog>();
    ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 1});
    cv::Mat forward, backward;
    const Status status = EstimateDenseFlowPairUsing(Leasing(log, Answer::ConstantFlows), images.first, images.second,
                                                     forward, backward, {});
    ASSERT_TRUE(status.ok()) << status.message;
    // The constants come from the lease alone, so an exact match proves that no CPU run replaced
    // them. Rows come first here: 64 by 72 is the 72 wide image.
    EXPECT_TRUE(Same(forward, cv::Mat(64, 72, CV_32FC2, cv::Scalar(0.25, -0.5))));
    EXPECT_TRUE(Same(backward, cv::Mat(64, 72, CV_32FC2, cv::Scalar(-0.25, 0.5))));
    EXPECT_EQ(log->runs, 1);
    // A single entry of false: the pair ran once and was not given an initial flow to start from.
    EXPECT_EQ(log->initial, std::vector<bool>{false});
    EXPECT_EQ(log->sizes, std::vector<cv::Size>{cv::Size(72, 64)});
    EXPECT_EQ(log->returned, 1);
    EXPECT_EQ(scope.gpuEstimates, 1);
    EXPECT_EQ(scope.cpuEstimates, 0);
    EXPECT_EQ(scope.lastBackend, DenseFlowBackend::Metal);
    EXPECT_EQ(scope.lastDevice, 1);
    EXPECT_EQ(scope.peakScratchBytes, 7777u);
    EXPECT_EQ(scope.fallbacks, 0);
    EXPECT_EQ(scope.transientFallbacks, 0);
}

TEST(DenseFlowPairAccelerator, FailedLeasedPairIsRedoneOnTheCpu) {
    const flow_test::ScopedCpuFlowMethod openCvFlow(CpuDenseFlowMethod::OpenCv);
    const ImagePair images = Translated({80, 64}, -2, 1);
    const cv::Mat expectedForward = Farneback(images.first, images.second);
    const cv::Mat expectedBackward = Farneback(images.second, images.first);
    struct Case {
        Answer answer;
        const char* reason;
    };
    // The recorded reason is the status message for a failed run and the exception text for a
    // thrown one. A NaN and a wrong shape share one text, as both are found when the delivered
    // flows are checked.
    const std::vector<Case> cases = {
        {Answer::Fails, "device lost"},
        {Answer::NanFlow, "Nonfinite dense flow"},
        {Answer::WrongShape, "Nonfinite dense flow"},
        {Answer::Throws, "command buffer aborted"},
    };
    for (const Case& c : cases) {
        auto log = std::make_shared<LeaseLog>();
        ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 0});
        cv::Mat forward, backward;
        const Status status =
            EstimateDenseFlowPairUsing(Leasing(log, c.answer), images.first, images.second, forward, backward, {});
        ASSERT_TRUE(status.ok()) << c.reason << ": " << status.message;
        EXPECT_TRUE(Same(forward, expectedForward)) << c.reason;
        EXPECT_TRUE(Same(backward, expectedBackward)) << c.reason;
        // One run and one return: the failed lease is not tried again before the CPU takes over.
        EXPECT_EQ(log->runs, 1) << c.reason;
        EXPECT_EQ(log->returned, 1) << c.reason;
        EXPECT_EQ(scope.cpuEstimates, 1) << c.reason;
        EXPECT_EQ(scope.gpuEstimates, 0) << c.reason;
        EXPECT_EQ(scope.lastBackend, DenseFlowBackend::Cpu) << c.reason;
        // Two counters move for one event: transientFallbacks marks the leased run that failed,
        // fallbacks the CPU result recorded with a reason.
        EXPECT_EQ(scope.fallbacks, 1) << c.reason;
        EXPECT_EQ(scope.transientFallbacks, 1) << c.reason;
        EXPECT_EQ(scope.reason, c.reason);
        // The scratch size reported with the lease is kept, although the CPU produced the result.
        EXPECT_EQ(scope.peakScratchBytes, 7777u) << c.reason;
    }
}

TEST(DenseFlowPairAccelerator, CancellationAroundTheLeaseEndsTheEstimateUnrecorded) {
    struct Case {
        const char* name;
        Answer answer;
        std::function<bool(const LeaseLog&)> stop;  // when the estimate's cancellation answers true
        const char* message;
        int runs;
        int transientFallbacks;
    };
    const Case cases[] = {
        // The leased run reports the cancellation: passed on, no CPU run.
        {"lease run cancels", Answer::Cancels, [](const LeaseLog&) { return false; }, "GPU flow cancelled", 1, 0},
        // Cancelled once the lease is held: returned unused.
        {"lease held", Answer::ConstantFlows, [](const LeaseLog& log) { return log.leases > 0; }, "Flow cancelled", 0,
         0},
        // Cancelled after the lease failed: the CPU rerun is skipped, the fallback still counted.
        {"lease failed", Answer::Fails, [](const LeaseLog& log) { return log.returned > 0; }, "Flow cancelled", 1, 1},
    };
    const ImagePair images = Translated({64, 64}, 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<LeaseLog>();
        ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 0});
        // Reads the log afresh at each check, so the stop point follows the lease: leases > 0
        // turns true once it is granted, returned > 0 once it is destroyed. The last case
        // therefore also needs the failed lease to be given back before the next check.
        const CancelCallback cancel = [&] { return c.stop(*log); };
        cv::Mat forward, backward;
        const Status status =
            EstimateDenseFlowPairUsing(Leasing(log, c.answer), images.first, images.second, forward, backward, cancel);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, c.message);
        EXPECT_TRUE(forward.empty() && backward.empty());
        EXPECT_EQ(log->leases, 1);
        EXPECT_EQ(log->runs, c.runs);
        EXPECT_EQ(log->returned, 1);
        // The transient fallback is counted when the leased run fails, before the CPU rerun;
        // fallbacks moves with the CPU result. That is why the last case ends with 1 and 0.
        EXPECT_EQ(scope.transientFallbacks, c.transientFallbacks);
        EXPECT_EQ(scope.gpuEstimates + scope.cpuEstimates + scope.fallbacks, 0);
    }
}

TEST(DenseFlowPairAccelerator, RefusedLeaseLeavesItsReasonOnTheCpuEstimate) {
    const flow_test::ScopedCpuFlowMethod openCvFlow(CpuDenseFlowMethod::OpenCv);
    const ImagePair images = Translated({64, 64}, 1, 1);
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 0});
    const AcceleratorSource refusing = [](int32_t width, int32_t height, std::string& reason, uint64_t& scratch,
                                          const CancelCallback&) -> std::unique_ptr<AcceleratedDenseFlow> {
        // The source is asked for the size of the images, width first. Returning null with a
        // reason is how it refuses.
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 64);
        reason = "GPU flow wait timeout";
        scratch = 0;
        return nullptr;
    };
    cv::Mat forward, backward;
    ASSERT_TRUE(EstimateDenseFlowPairUsing(refusing, images.first, images.second, forward, backward, {}).ok());
    EXPECT_TRUE(Same(forward, Farneback(images.first, images.second)));
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.fallbacks, 1);
    // No leased run took place, so this stays 0 while fallbacks is 1; the two counters tell a
    // refused lease from a failed one.
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_EQ(scope.reason, "GPU flow wait timeout");
}

// ---------------------------------------------------------------------------------------------
// The real pool with a fake device that is lost at its first synchronisation: the leased run fails
// with status 8, the CPU takes over and the pool is emptied.

class DenseFlowPairPool : public pool_fakes::CountedFlowPoolTest {};

TEST_F(DenseFlowPairPool, CpuOptionsNeverAskThePool) {
    const ImagePair images = Translated({64, 64}, 1, 0);
    ScopedDenseFlowExecution scope({DenseFlowBackend::Cpu, 4});
    cv::Mat forward, backward;
    ASSERT_TRUE(EstimateDenseFlowPair(images.first, images.second, forward, backward).ok());
    // The factory made no device, so the estimate went to the CPU without a lease from the pool.
    EXPECT_EQ(factory_->created, 0);
    EXPECT_EQ(scope.cpuEstimates, 1);
}

TEST_F(DenseFlowPairPool, FailedLeasedRunFallsBackAndEmptiesThePool) {
    const flow_test::ScopedCpuFlowMethod openCvFlow(CpuDenseFlowMethod::OpenCv);
    constexpr int32_t kDevice = 5;
    // Set before the warm-up below, which must still get its devices: the failure appears when a
    // run synchronises, not when a device is acquired.
    factory_->synchronizeFailure = "GPU device lost";
    const ImagePair images = Translated({80, 72}, 2, 1);
    const cv::Mat expectedForward = Farneback(images.first, images.second);
    const cv::Mat expectedBackward = Farneback(images.second, images.first);

    // A second device sits idle in the pool beforehand; the fallback's release drops it as well.
    {
        ScopedDenseFlowExecution warm({DenseFlowBackend::Auto, kDevice});
        std::string reason;
        uint64_t scratch = 0;
        // Both leases are held at once, so the second can't reuse the first one's device and
        // another is made. They are declared after the warm scope, which supplies the device
        // number, and so go back to the pool before it closes.
        auto held = AcquireDenseFlowAccelerator(64, 64, reason, scratch);
        auto other = AcquireDenseFlowAccelerator(64, 64, reason, scratch);
        ASSERT_TRUE(held && other) << reason;
    }
    ASSERT_EQ(flow_gpu::InspectPool(kDevice).idle, 2);

    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, kDevice});
    cv::Mat forward, backward;
    const Status status = EstimateDenseFlowPair(images.first, images.second, forward, backward);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(Same(forward, expectedForward));
    EXPECT_TRUE(Same(backward, expectedBackward));
    // Still 2, so the estimate took an idle device instead of making a third. With none alive,
    // both are gone, including the one that never ran.
    EXPECT_EQ(factory_->created, 2);
    EXPECT_EQ(factory_->alive, 0);
    const flow_gpu::PoolCounts counts = flow_gpu::InspectPool(kDevice);
    // The pool's count drops as its devices are destroyed, unlike the factory's running total,
    // which stays at 2.
    EXPECT_EQ(counts.created, 0);
    EXPECT_EQ(counts.leased, 0);
    EXPECT_EQ(counts.idle, 0);
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.gpuEstimates, 0);
    EXPECT_EQ(scope.fallbacks, 1);
    EXPECT_EQ(scope.transientFallbacks, 1);
    EXPECT_EQ(scope.reason, "GPU device lost");
    // 80 * 72 * 120 = 691200 bytes, taken from the leased run's image size and kept although the
    // CPU produced the flows.
    EXPECT_EQ(scope.peakScratchBytes, 80u * 72u * 120u);
}

TEST_F(DenseFlowPairPool, CancellationOnceTheLeaseIsHeldReturnsTheDeviceToThePool) {
    constexpr int32_t kDevice = 5;
    const ImagePair images = Translated({64, 64}, 1, 0);
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, kDevice});
    // False on entry, as no device exists yet, and true once the lease request has made one. The
    // estimate thus stops while it holds a lease it has not used.
    const CancelCallback cancel = [&] { return factory_->created > 0; };
    cv::Mat forward, backward;
    const Status status = EstimateDenseFlowPair(images.first, images.second, forward, backward, cancel);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Flow cancelled");
    const flow_gpu::PoolCounts counts = flow_gpu::InspectPool(kDevice);
    EXPECT_EQ(counts.leased, 0);
    // A cancelled estimate keeps the device for reuse, idle and alive, where a failed run empties
    // the pool.
    EXPECT_EQ(counts.idle, 1);
    EXPECT_EQ(factory_->alive, 1);
    EXPECT_EQ(scope.cpuEstimates + scope.gpuEstimates + scope.fallbacks + scope.transientFallbacks, 0);
}

}  // namespace
}  // namespace velmora
