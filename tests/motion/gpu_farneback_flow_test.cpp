/*
 * Checks a pyramid-based Farneback flow in two ways: numerically, through its parameter blocks and
 * level geometry, and structurally, through the log of calls its emulated device receives. The
 * parameter tests recompute Gaussian weights and moment inverses on the CPU and compare them with
 * the block the kernels are given. The fixture tests take a lease from the pool, or go through
 * EstimateDenseFlowPair, which is expected to choose the device under the Auto option. They then
 * read three shared sources: the factory's call log, the counters in scope_ and the pool's device
 * count. The log keeps growing within a test, so counts depend on when it is read or cleared.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/DenseFlowExecution.h"
#include "motion/DenseFlowPairs.h"
#include "motion/GpuCreationBackoffInternal.h"
#include "motion/internal/GpuFarnebackFlow.h"
#include "motion/GpuFarnebackFlowInternal.h"
#include "motion/GpuFlowDevicePool.h"
#include "tests/motion/FlowTestImages.h"
#include "tests/motion/GpuPoolFakes.h"
#include "tests/motion/HostFlowDevice.h"

namespace velmora {
namespace {

using flow_gpu::Kernel;
using host_flow::Call;
using host_flow::Op;

// ---------------------------------------------------------------------------------------------
// Parameter blocks

TEST(GpuFarnebackParams, PolynomialKernelIsTheNormalisedGaussianOfSigmaOnePointFive) {
    const flow_gpu::Params block = flow_gpu::PolynomialParams();
    EXPECT_EQ(block.radius, 7);
    EXPECT_EQ(block.scaleX, 1.0f);
    EXPECT_EQ(block.scaleY, 1.0f);
    EXPECT_EQ(block.width, 0);
    EXPECT_EQ(block.pass, 0);

    double sum = 0.0;
    // The divisor 4.5 is 2 * sigma * sigma for sigma 1.5. The sum runs over both halves of the
    // kernel, while the block stores only one half, indexed by distance from the centre.
    for (int x = -7; x <= 7; ++x) sum += std::exp(-x * x / 4.5);
    for (int x = 0; x <= 7; ++x) EXPECT_NEAR(block.weights[x], std::exp(-x * x / 4.5) / sum, 1e-7) << x;
    EXPECT_NEAR(block.weights[0], 0.265962, 5e-7);
    EXPECT_NEAR(block.weights[1], 0.212965, 5e-7);
    EXPECT_NEAR(block.weights[7], 0.00000496, 5e-9);
    // Radius 7 uses entries 0 to 7. The rest must be zero, since the array has room up to index 15
    // for the wider blur window.
    for (int x = 8; x < 16; ++x) EXPECT_EQ(block.weights[x], 0.0f);
}

TEST(GpuFarnebackParams, InverseMomentEntriesMatchTheExpansionBasis) {
    // The moment matrix built directly from the basis {1, x, y, x^2, y^2, xy} under the window.
    const flow_gpu::Params block = flow_gpu::PolynomialParams();
    cv::Mat_<double> moments = cv::Mat_<double>::zeros(6, 6);
    for (int y = -7; y <= 7; ++y) {
        for (int x = -7; x <= 7; ++x) {
            // The window is separable, so a 2D weight is the product of two entries of the stored
            // half kernel, looked up by absolute offset.
            const double w = static_cast<double>(block.weights[std::abs(x)]) * block.weights[std::abs(y)];
            const double basis[6] = {1.0, double(x), double(y), double(x * x), double(y * y), double(x * y)};
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j) moments(i, j) += w * basis[i] * basis[j];
        }
    }
    // Odd moments vanish; the expansion leaves out the cross terms of x with y and x^2 with xy.
    cv::Mat_<double> inverse;
    // Rows and columns follow the order of basis[], so index 0 is the constant, 1 is x, 3 is x^2
    // and 5 is xy. That is how ig11, ig03, ig33 and ig55 map to entries of the inverse. The
    // tolerance is relative because these entries differ in size.
    cv::invert(moments, inverse, cv::DECOMP_SVD);
    EXPECT_NEAR(block.ig11, inverse(1, 1), 1e-5 * std::abs(inverse(1, 1)));
    EXPECT_NEAR(block.ig03, inverse(0, 3), 1e-5 * std::abs(inverse(0, 3)));
    EXPECT_NEAR(block.ig33, inverse(3, 3), 1e-5 * std::abs(inverse(3, 3)));
    EXPECT_NEAR(block.ig55, inverse(5, 5), 1e-5 * std::abs(inverse(5, 5)));
}

TEST(GpuFarnebackParams, WindowWeightsAreNormalisedAndLeaveHigherEntries) {
    struct Case {
        int32_t halfSize;
        double sigma;
    };
    // In both cases sigma is 0.3 times the half-size: 15 gives 4.5 and 7 gives 2.1.
    for (const Case c : {Case{15, 4.5}, Case{7, 2.1}}) {
        flow_gpu::Params block = flow_gpu::PolynomialParams();
        // 42 marks an entry beyond the smaller window, to show that GaussianWeights writes only up
        // to halfSize. With half-size 15 the entry belongs to the window, so no marker is placed.
        block.weights[15] = c.halfSize < 15 ? 42.0f : block.weights[15];
        flow_gpu::GaussianWeights(block, c.halfSize, c.sigma);
        EXPECT_EQ(block.radius, c.halfSize);
        // Starts at 1 for the centre weight exp(0). Each other distance occurs on both sides of
        // the centre, hence the factor 2 here and in total below.
        double sum = 1.0;
        for (int i = 1; i <= c.halfSize; ++i) sum += 2.0 * std::exp(-i * i / (2.0 * c.sigma * c.sigma));
        double total = block.weights[0];
        for (int i = 0; i <= c.halfSize; ++i) {
            EXPECT_NEAR(block.weights[i], std::exp(-i * i / (2.0 * c.sigma * c.sigma)) / sum, 1e-7) << i;
            if (i > 0) total += 2.0 * block.weights[i];
        }
        EXPECT_NEAR(total, 1.0, 1e-6);
        if (c.halfSize < 15) {
            EXPECT_EQ(block.weights[15], 42.0f);
        }
    }
}

TEST(GpuFarnebackLevels, TopLevelAndLevelGeometry) {
    struct Case {
        int32_t width, height, top, coarsestWidth, coarsestHeight;
    };
    // The expected top level is the largest number of halvings that keeps both sides at 32 or more
    // before rounding. For 63 x 200 one halving gives 31.5, which is too small even though it
    // would round to 32. For 1000 x 520 four halvings give 62.5 x 32.5, which passes, and a fifth
    // would give 16.25.
    const Case cases[] = {
        {40, 40, 0, 40, 40},                             // one level only
        {63, 200, 0, 63, 200},                           // a side below 64 keeps the full size
        {64, 64, 1, 32, 32},     {600, 600, 4, 38, 38},  // 37.5 rounds to the even 38
        {33, 2048, 0, 33, 2048},                         // the narrow side would halve below 32
        {1000, 520, 4, 62, 32},                          // 62.5 -> 62, 32.5 -> 32
        {256, 256, 3, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int32_t top = flow_gpu::TopPyramidLevel(c.width, c.height);
        EXPECT_EQ(top, c.top);
        const flow_gpu::PyramidLevel coarsest = flow_gpu::PyramidLevelGeometry(c.width, c.height, top);
        EXPECT_EQ(coarsest.width, c.coarsestWidth);
        EXPECT_EQ(coarsest.height, c.coarsestHeight);
    }
    // These sizes agree with 5 * sigma rounded half to even, made odd and kept at 3 or more. Level
    // 2 has sigma 1.5, so 7.5 becomes 8 and then 9; level 4 has sigma 7.5, so 37.5 becomes 38 and
    // then 39. Level 0 has sigma 0 and takes the minimum of 3.
    const int expectedKernels[] = {3, 3, 9, 19, 39};
    for (int level = 0; level <= 4; ++level) {
        const flow_gpu::PyramidLevel geometry = flow_gpu::PyramidLevelGeometry(512, 512, level);
        EXPECT_EQ(geometry.kernelSize, expectedKernels[level]) << level;
        EXPECT_DOUBLE_EQ(geometry.sigma, (std::ldexp(1.0, level) - 1.0) * 0.5);
    }
}

// ---------------------------------------------------------------------------------------------
// Runs on the host-emulated device

class HostFlowTest : public pool_fakes::FlowFactoryPoolTest<host_flow::HostFlowDeviceFactory> {
protected:
    // A failed lease is reported here with its reason but still returned as null, because a fatal
    // ASSERT cannot be used in a function that returns a value. Callers therefore assert on the
    // pointer before using it.
    std::unique_ptr<AcceleratedDenseFlow> Lease(int32_t width, int32_t height) {
        std::string reason;
        uint64_t scratch = 0;
        auto lease = AcquireDenseFlowAccelerator(width, height, reason, scratch);
        EXPECT_NE(lease, nullptr) << reason;
        return lease;
    }

    // Filters a snapshot of the log and keeps its order, so indices into the result express the
    // sequence in which calls of that kind were made.
    std::vector<Call> Calls(Op op) {
        std::vector<Call> selected;
        for (const Call& call : factory_->log->Snapshot())
            if (call.op == op) selected.push_back(call);
        return selected;
    }

    // Being a fixture member, this is new for each test, so the estimate and fallback counters
    // start afresh.
    ScopedDenseFlowExecution scope_{DenseFlowOptions{DenseFlowBackend::Auto, 0}};
};

// Compares two flow fields away from the borders, where the motion is less reliable. The larger of
// the two channel means is returned, so an error in one component is not averaged away by the
// other. Both sides must exceed twice the margin, or the rectangle is empty.
double MeanAbsoluteDifference(const cv::Mat& a, const cv::Mat& b, int margin) {
    const cv::Rect interior(margin, margin, a.cols - 2 * margin, a.rows - 2 * margin);
    cv::Mat difference;
    cv::absdiff(a(interior), b(interior), difference);
    const cv::Scalar mean = cv::mean(difference);
    return std::max(mean[0], mean[1]);
}

TEST_F(HostFlowTest, PairAgreesWithTheCpuFarnebackAndIsRecordedAsOneGpuEstimate) {
    const flow_test::ImagePair images = flow_test::Translated({256, 256}, 3, -2);
    cv::Mat forward, backward;
    const Status status = EstimateDenseFlowPair(images.first, images.second, forward, backward);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(scope_.gpuEstimates, 1);
    EXPECT_EQ(scope_.cpuEstimates, 0);
    EXPECT_EQ(scope_.fallbacks, 0);
    // 7864320 is 120 bytes for each of the 65536 pixels of a 256 x 256 image.
    EXPECT_EQ(scope_.peakScratchBytes, 7864320u);

    const cv::Mat cpuForward = flow_test::Farneback(images.first, images.second);
    const cv::Mat cpuBackward = flow_test::Farneback(images.second, images.first);
    EXPECT_LT(MeanAbsoluteDifference(forward, cpuForward, 24), 0.05);
    EXPECT_LT(MeanAbsoluteDifference(backward, cpuBackward, 24), 0.05);
    const cv::Vec2d f = flow_test::InteriorMean(forward, 24);
    const cv::Vec2d b = flow_test::InteriorMean(backward, 24);
    // The forward mean must recover the shift (3, -2) and the backward mean its negation. This
    // catches swapped images or directions, independently of the CPU reference.
    EXPECT_NEAR(f[0], 3.0, 0.1);
    EXPECT_NEAR(f[1], -2.0, 0.1);
    EXPECT_NEAR(b[0], -3.0, 0.1);
    EXPECT_NEAR(b[1], 2.0, 0.1);
}

TEST_F(HostFlowTest, SeededRefinementAgreesWithTheCpuRefinement) {
    const flow_test::ImagePair images = flow_test::Translated({96, 80}, 2, 1);
    cv::Mat seed(images.first.size(), CV_32FC2, cv::Scalar(1.5, 0.5));
    auto lease = Lease(96, 80);
    ASSERT_NE(lease, nullptr);
    // Compute reads the seed from flow and writes the result to the same matrix. The clone keeps
    // seed intact for the CPU run, since copying a cv::Mat header would share the pixels.
    cv::Mat flow = seed.clone();
    ASSERT_TRUE(lease->Compute(images.first, images.second, flow, true, {}).ok());
    const cv::Mat cpu = flow_test::Farneback(images.first, images.second, seed);
    EXPECT_LT(MeanAbsoluteDifference(flow, cpu, 16), 0.05);
    // The window of a seeded run is 15 pixels: half-size 7.
    bool sawBlur = false;
    for (const Call& call : Calls(Op::Run)) {
        if (call.kernel != Kernel::BlurMatrices) continue;
        sawBlur = true;
        EXPECT_EQ(call.params.radius, 7);
    }
    // Without this the radius check would pass trivially if no blur had been recorded.
    EXPECT_TRUE(sawBlur);
}

TEST_F(HostFlowTest, PassesFollowTheLevelPlanInOrder) {
    const flow_test::ImagePair images = flow_test::Translated({64, 64}, 1, 0);
    auto lease = Lease(64, 64);
    ASSERT_NE(lease, nullptr);
    cv::Mat forward, backward;
    ASSERT_TRUE(lease->ComputePair(images.first, images.second, forward, backward, false, {}).ok());

    // Two levels (32 x 32, then 64 x 64); per level two expansions, then five iterations per flow.
    std::vector<Call> runs = Calls(Op::Run);
    // Four passes expand the two images, two passes each. Each of the two flows then takes five
    // iterations of four passes: matrix update, two blur passes and flow update. That makes 44 per
    // level, and 90 in total with the two upsampling passes between the levels.
    const size_t perLevel = 4 + 2 * 5 * 4;
    ASSERT_EQ(runs.size(), perLevel + 2 + perLevel);
    EXPECT_EQ(runs[0].kernel, Kernel::PolyExpandFirst);
    EXPECT_EQ(runs[0].params.width, 32);
    EXPECT_EQ(runs[1].kernel, Kernel::PolyExpandSecond);
    // Slot entry 3 is where a pass writes: the first image's coefficients go to slot 2 and the
    // second image's to slot 3, the pair read by the matrix updates below.
    EXPECT_EQ(runs[1].slots[3], 2);
    EXPECT_EQ(runs[3].slots[3], 3);
    // Forward first with coefficients (2, 3) into slot 6, then backward with (3, 2) into slot 8.
    EXPECT_EQ(runs[4].kernel, Kernel::UpdateMatrices);
    EXPECT_EQ(runs[4].slots[0], 2);
    EXPECT_EQ(runs[4].slots[1], 3);
    EXPECT_EQ(runs[4].slots[2], 6);
    // Of the two blur passes, the one with pass 1 runs first. Radius 15 is the window of an
    // unseeded run, against 7 for a seeded one.
    EXPECT_EQ(runs[5].params.pass, 1);
    EXPECT_EQ(runs[6].params.pass, 0);
    EXPECT_EQ(runs[5].params.radius, 15);
    EXPECT_EQ(runs[7].kernel, Kernel::UpdateFlow);
    EXPECT_EQ(runs[7].slots[3], 6);
    // The backward flow starts 20 passes later, after five forward iterations of four passes.
    EXPECT_EQ(runs[4 + 20].slots[0], 3);
    EXPECT_EQ(runs[4 + 20].slots[1], 2);
    EXPECT_EQ(runs[4 + 20].slots[2], 8);
    // The finer level starts by upsampling both flows at twice their size.
    for (int f = 0; f < 2; ++f) {
        const Call& upsample = runs[perLevel + f];
        EXPECT_EQ(upsample.kernel, Kernel::UpsampleFlow);
        EXPECT_EQ(upsample.params.width, 64);
        EXPECT_EQ(upsample.params.sourceWidth, 32);
        EXPECT_EQ(upsample.params.scaleX, 2.0f);
        EXPECT_EQ(upsample.slots[0], f == 0 ? 6 : 8);
        // Both flows are upsampled into the same slot 7. The forward result must therefore be
        // swapped into slot 6 before the backward pass overwrites it, which accounts for the two
        // swaps checked below.
        EXPECT_EQ(upsample.slots[3], 7);
    }
    EXPECT_EQ(runs[perLevel + 2].params.width, 64);
    // The scale must return to 1 after upsampling, since the expansion that follows works at the
    // level's own size.
    EXPECT_EQ(runs[perLevel + 2].params.scaleX, 1.0f);
    const std::vector<Call> swaps = Calls(Op::Swap);
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].slots[0], 6);
    EXPECT_EQ(swaps[0].slots[1], 7);
    const std::vector<Call> downloads = Calls(Op::Download);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].slots[0], 6);
    EXPECT_EQ(downloads[1].slots[0], 8);
}

TEST_F(HostFlowTest, NarrowImageInALargeLeaseRunsOneLevel) {
    const flow_test::ImagePair images = flow_test::Translated({33, 2048}, 0, 1);
    // The lease is far larger than the image, so the plan has to follow the image size. 33 cannot
    // be halved without dropping below 32, which leaves one level.
    auto lease = Lease(2048, 2048);
    ASSERT_NE(lease, nullptr);
    cv::Mat flow;
    ASSERT_TRUE(lease->Compute(images.first, images.second, flow, false, {}).ok());
    EXPECT_EQ(flow.size(), images.first.size());
    for (const Call& call : Calls(Op::Run)) {
        EXPECT_EQ(call.params.width, 33);
        EXPECT_EQ(call.params.height, 2048);
    }
    // Swaps accompany upsampling between levels, so a single level makes none.
    EXPECT_TRUE(Calls(Op::Swap).empty());
}

TEST_F(HostFlowTest, InvalidShapesReturnSevenWithoutTouchingTheDevice) {
    auto lease = Lease(64, 64);
    ASSERT_NE(lease, nullptr);
    // Taken after the lease, so that calls made while acquiring it are not held against the
    // rejected requests.
    const size_t before = factory_->log->Snapshot().size();  // Begin
    // Matrix sizes are given as rows, then columns: this is 64 wide and 80 high, too high for the
    // 64 x 64 lease.
    const cv::Mat large(80, 64, CV_32FC1, cv::Scalar(0.5f));
    const cv::Mat small(40, 40, CV_32FC1, cv::Scalar(0.5f));
    cv::Mat greySeed(40, 40, CV_32FC1, cv::Scalar(0.0f));
    cv::Mat flow, backward;
    const Status tooLarge = lease->Compute(large, large, flow, false, {});
    EXPECT_EQ(tooLarge.code, StatusCode::InvalidArgument);
    EXPECT_EQ(tooLarge.message, "Invalid GPU flow shape");
    // The image fits here, but the seed has one channel where a flow needs two.
    EXPECT_EQ(lease->Compute(small, small, greySeed, true, {}).code, StatusCode::InvalidArgument);
    EXPECT_EQ(factory_->log->Snapshot().size(), before);
}

TEST_F(HostFlowTest, CancellationStopsBeforeTheLevelsPassesAndLeavesOutputs) {
    const flow_test::ImagePair images = flow_test::Translated({64, 64}, 1, 0);
    struct Case {
        int stopAt;         // the cancellation check that answers true
        size_t runsBefore;  // passes encoded before it
    };
    // Checks: 1 before level 1, 2 after its synchronisation, 3 before level 0, 4 after its
    // synchronisation, 5 before the download.
    const size_t perLevel = 4 + 5 * 4;
    for (const Case c :
         {Case{1, 0}, Case{2, 0}, Case{3, perLevel}, Case{4, perLevel}, Case{5, perLevel + 1 + perLevel}}) {
        SCOPED_TRACE(c.stopAt);
        // The factory and its log are shared by all cases; without clearing, passes from earlier
        // cases would be counted too.
        factory_->log->calls.clear();
        auto lease = Lease(64, 64);
        ASSERT_NE(lease, nullptr);
        int calls = 0;
        // Answers true exactly once, so the run has to stop at that reply and cannot rely on a
        // later check to repeat it.
        const CancelCallback cancel = [&] { return ++calls == c.stopAt; };
        // The fill value 7 makes a partial or early write to the output visible in the final
        // comparison.
        cv::Mat flow(64, 64, CV_32FC2, cv::Scalar(7.0, 7.0));
        const Status status = lease->Compute(images.first, images.second, flow, false, cancel);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "GPU flow cancelled");
        EXPECT_EQ(Calls(Op::Run).size(), c.runsBefore);
        EXPECT_EQ(cv::norm(flow, cv::Mat(64, 64, CV_32FC2, cv::Scalar(7.0, 7.0)), cv::NORM_INF), 0.0);
    }
}

TEST_F(HostFlowTest, NonFiniteFlowIsRefused) {
    flow_test::ImagePair images = flow_test::Translated({48, 48}, 1, 0);
    // One bad input pixel is enough: the weighted sums carry the NaN into the flow, and the result
    // is refused as a whole, leaving the output empty.
    images.first.at<float>(20, 20) = std::nanf("");
    auto lease = Lease(48, 48);
    ASSERT_NE(lease, nullptr);
    cv::Mat flow;
    const Status status = lease->Compute(images.first, images.second, flow, false, {});
    EXPECT_EQ(status.code, StatusCode::Internal);
    EXPECT_EQ(status.message, "Nonfinite GPU flow");
    EXPECT_TRUE(flow.empty());
}

TEST_F(HostFlowTest, LostDevicePoisonsTheLeaseAndThePairIsRedoneOnTheCpu) {
    // Fixes the CPU method to OpenCV's, so that the fallback result can be compared with the
    // reference for exact equality further down.
    const flow_test::ScopedCpuFlowMethod openCvFlow(CpuDenseFlowMethod::OpenCv);
    factory_->synchronizeFailure = "host device lost";
    const flow_test::ImagePair images = flow_test::Translated({64, 64}, 1, 0);
    {
        auto lease = Lease(64, 64);
        ASSERT_NE(lease, nullptr);
        cv::Mat forward, backward;
        const Status status = lease->ComputePair(images.first, images.second, forward, backward, false, {});
        EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
        EXPECT_EQ(status.message, "host device lost");
        EXPECT_TRUE(forward.empty());
        EXPECT_EQ(flow_gpu::InspectPool(0).created, 1);
    }
    EXPECT_EQ(flow_gpu::InspectPool(0).created, 0);  // the poisoned device is destroyed, not pooled

    cv::Mat forward, backward;
    // synchronizeFailure is still set for this call. The pair must succeed all the same, with the
    // device's message kept as the reason and the fallback counted as transient.
    ASSERT_TRUE(EstimateDenseFlowPair(images.first, images.second, forward, backward).ok());
    EXPECT_EQ(cv::norm(forward, flow_test::Farneback(images.first, images.second), cv::NORM_INF), 0.0);
    EXPECT_EQ(scope_.cpuEstimates, 1);
    EXPECT_EQ(scope_.transientFallbacks, 1);
    EXPECT_EQ(scope_.reason, "host device lost");
    EXPECT_EQ(flow_gpu::InspectPool(0).created, 0);
}

}  // namespace
}  // namespace velmora
