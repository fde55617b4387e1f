/*
 * Exercises the CPU dense flow at three depths: the whole flow through ComputeCpuDenseFlow, single
 * passes on a device from MakeCpuFlowDevice, and the forward-only EstimateDenseFlow. Synthetic
 * image pairs go in, and the results are held either to a small mean error against OpenCV's
 * Farneback or to exact equality between thread counts, instruction sets and pass groupings. The
 * flow method and OpenCV's thread count are process-wide state, so scoped guards set them and put
 * them back. Device tests begin a size, fill the slots, run passes and read the slots back before
 * they end the device.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "motion/CpuFarnebackFlow.h"
#include "motion/CpuFarnebackFlowInternal.h"
#include "motion/GpuFarnebackFlowInternal.h"
#include "motion/internal/GpuFarnebackFlow.h"
#include "motion/DenseFlowExecution.h"
#include "motion/DenseFlowPairs.h"
#include "tests/common/CountingCancel.h"
#include "tests/motion/FlowTestImages.h"
#include "tests/motion/GpuPoolFakes.h"
#include "tests/motion/HostFlowDevice.h"

namespace velmora {
namespace {

using flow_test::Farneback;
using flow_test::ImagePair;
using flow_test::ScopedCpuFlowMethod;

// Compares values, not bits: 0.0 and -0.0 count as equal here, unlike in SameBytes. Size and type
// are tested first because cv::norm throws on matrices that do not match.
bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// The larger of the two components' mean absolute differences, inside a margin.
double MeanAbsoluteDifference(const cv::Mat& a, const cv::Mat& b, int margin) {
    // The margin must be less than half of each side. A 200x136 flow with margin 24 leaves 152x88
    // pixels, so what happens near the borders does not enter the mean.
    const cv::Rect interior(margin, margin, a.cols - 2 * margin, a.rows - 2 * margin);
    cv::Mat difference;
    cv::absdiff(a(interior), b(interior), difference);
    // cv::mean averages each channel on its own, so x and y errors stay apart and a good x
    // component cannot hide a bad y component.
    const cv::Scalar mean = cv::mean(difference);
    return std::max(mean[0], mean[1]);
}

// A pair whose motion is not one shift: the second image is the first turned by 2 degrees and
// zoomed by 3% about a point off the centre, so the flow varies over the image.
ImagePair Warped(cv::Size size, uint64_t seed) {
    // A shift of (0, 0) gives two equal crops in separate buffers, so the warp below can overwrite
    // the second without touching the first.
    ImagePair pair = flow_test::Translated(size, 0, 0, seed);
    // The shift grows with the distance from the fixed point: the matrix moves a point 100 pixels
    // away by about 4.6 pixels, and the farthest corner of a 512x512 image by about 18.5.
    const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(size.width * 0.45f, size.height * 0.55f), 2.0, 1.03);
    // Samples that fall outside the first image come from its mirrored texture, which avoids a
    // flat constant border that would carry no motion.
    cv::warpAffine(pair.first, pair.second, turn, size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return pair;
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The feature test sits in
// a nested #if because a preprocessor without __has_feature could not parse the call even after a
// defined() check on the same line.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The parallel flow runs under the thread count and restores OpenCV's.
class ThreadCount {
public:
    // The old count is read in the initialiser, before the body changes it; the other way round
    // the destructor would restore the new value.
    explicit ThreadCount(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~ThreadCount() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

struct Scene {
    const char* name;
    ImagePair images;
};

// The seeds are fixed, so each call builds equal images. With a shift of (3, -2) the second crop
// starts at (17, 22) in the texture instead of (20, 20), which puts the first crop's top-left
// texel at x = 3, y = -2 in the second.
std::vector<Scene> Scenes() {
    return {
        {"shift 256", flow_test::Translated({256, 256}, 3, -2)},
        {"turn 512", Warped({512, 512}, 11)},
        {"shift 200x136", flow_test::Translated({200, 136}, -4, 1, 7)},
    };
}

// The parallel flow need not match OpenCV's floats, so the test allows a mean error of 0.05 pixels
// for each component. The backward flow is measured against a Farneback run with the images
// swapped.
TEST(CpuDenseFlow, ParallelFlowAgreesWithOpenCvsFarneback) {
    const ScopedCpuFlowMethod parallel(CpuDenseFlowMethod::Parallel);
    for (const Scene& scene : Scenes()) {
        SCOPED_TRACE(scene.name);
        const ImagePair& images = scene.images;
        cv::Mat forward, backward;
        // A fatal assertion, since after a failure the outputs could be empty and cropping them in
        // the comparison would throw.
        ASSERT_TRUE(ComputeCpuDenseFlow(images.first, images.second, forward, &backward, false).ok());
        EXPECT_LT(MeanAbsoluteDifference(forward, Farneback(images.first, images.second), 24), 0.05);
        EXPECT_LT(MeanAbsoluteDifference(backward, Farneback(images.second, images.first), 24), 0.05);

        // A seeded refinement uses the smaller window, as OpenCV's does.
        const cv::Mat seed(images.first.size(), CV_32FC2, cv::Scalar(1.0, -0.5));
        // The flow argument is both the starting flow and the result. A plain Mat copy would share
        // the seed's buffer, and the reference run below would then start from the refined flow.
        cv::Mat refined = seed.clone();
        ASSERT_TRUE(ComputeCpuDenseFlow(images.first, images.second, refined, nullptr, true).ok());
        EXPECT_LT(MeanAbsoluteDifference(refined, Farneback(images.first, images.second, seed), 24), 0.05);
    }
}

TEST(CpuDenseFlow, ParallelFlowIsTheSameAtEveryThreadCount) {
    // Sanitizer builds keep OpenCV's loops on the calling thread: its pool is not instrumented.
    if (kThreadSanitizer) GTEST_SKIP() << "OpenCV's pool threads are invisible to ThreadSanitizer";
    const ScopedCpuFlowMethod parallel(CpuDenseFlowMethod::Parallel);
    for (const Scene& scene : Scenes()) {
        SCOPED_TRACE(scene.name);
        std::vector<cv::Mat> forwards, backwards;
        for (int threads : {1, 4, 15}) {
            const ThreadCount count(threads);
            // Declared inside the loop so that each run gets its own buffers. The vectors store
            // Mat headers that share data, and reused matrices could make all entries show the
            // last run.
            cv::Mat forward, backward;
            ASSERT_TRUE(ComputeCpuDenseFlow(scene.images.first, scene.images.second, forward, &backward, false).ok());
            forwards.push_back(forward);
            backwards.push_back(backward);
        }
        // The run on one thread, at index 0, is the yardstick for those on 4 and 15.
        for (size_t i = 1; i < forwards.size(); ++i) {
            EXPECT_TRUE(Same(forwards[i], forwards[0])) << i;
            EXPECT_TRUE(Same(backwards[i], backwards[0])) << i;
        }
    }
}

TEST(CpuDenseFlow, OpenCvMethodIsOpenCvsFarnebackBitForBit) {
    const ScopedCpuFlowMethod openCv(CpuDenseFlowMethod::OpenCv);
    const ImagePair images = flow_test::Translated({96, 80}, 2, 1);
    cv::Mat forward, backward;
    ASSERT_TRUE(ComputeCpuDenseFlow(images.first, images.second, forward, &backward, false).ok());
    EXPECT_TRUE(Same(forward, Farneback(images.first, images.second)));
    EXPECT_TRUE(Same(backward, Farneback(images.second, images.first)));
}

TEST(CpuDenseFlow, RefusesBadInputsAndStopsWhenCancelled) {
    const ImagePair images = flow_test::Translated({64, 64}, 1, 0);
    // Rows come first in this constructor: 64 rows of 31 columns, in the right type, so the width
    // is what gets it refused.
    const cv::Mat narrow(64, 31, CV_32FC1, cv::Scalar(1.0));
    // Has the same size as the valid images; the 8-bit element type is what is wrong with it.
    const cv::Mat wide(64, 64, CV_8UC1, cv::Scalar(1));
    for (CpuDenseFlowMethod method : {CpuDenseFlowMethod::Parallel, CpuDenseFlowMethod::OpenCv}) {
        const ScopedCpuFlowMethod selected(method);
        cv::Mat forward;
        EXPECT_EQ(ComputeCpuDenseFlow(narrow, narrow, forward, nullptr, false).code, StatusCode::InvalidArgument);
        EXPECT_EQ(ComputeCpuDenseFlow(wide, wide, forward, nullptr, false).code, StatusCode::InvalidArgument);
        // The first image is valid here, so a check that looked at the first image alone would let
        // this call through.
        EXPECT_EQ(ComputeCpuDenseFlow(images.first, narrow, forward, nullptr, false).code, StatusCode::InvalidArgument);
        const Status cancelled =
            ComputeCpuDenseFlow(images.first, images.second, forward, nullptr, false, [] { return true; });
        EXPECT_EQ(cancelled.code, StatusCode::Cancelled);
        EXPECT_EQ(cancelled.message, "Flow cancelled");
        // The same matrix went through all four calls, so this also shows that none of the
        // refusals wrote to it.
        EXPECT_TRUE(forward.empty());
    }
    // A stop asked for between levels of the parallel flow leaves the outputs as they were.
    const ScopedCpuFlowMethod parallel(CpuDenseFlowMethod::Parallel);
    // Checks: on entry, before the top level, after its images; the fourth is before the next level.
    test_support::CountingCancel stopAtSecondLevel{0, 4};
    cv::Mat forward;
    const Status stopped =
        ComputeCpuDenseFlow(images.first, images.second, forward, nullptr, false, stopAtSecondLevel.Callback());
    EXPECT_EQ(stopped.code, StatusCode::Cancelled);
    EXPECT_TRUE(forward.empty());
}

TEST(CpuFlowDevice, RefusesPassesBeyondItsBegunSizeOrWeights) {
    auto device = cpu_flow::MakeCpuFlowDevice();
    EXPECT_EQ(device->backend(), DenseFlowBackend::Cpu);
    device->Begin(40, 40);
    flow_gpu::Params block = flow_gpu::PolynomialParams();
    block.width = 40;
    block.height = 40;
    // A valid pass goes first, so that each throw below can be put down to the one thing changed
    // from this block.
    EXPECT_NO_THROW(device->Run(flow_gpu::Kernel::PolyExpandFirst, 0, 0, 0, 1, block));
    flow_gpu::Params wide = block;
    wide.width = 41;
    EXPECT_THROW(device->Run(flow_gpu::Kernel::PolyExpandFirst, 0, 0, 0, 1, wide), std::runtime_error);
    flow_gpu::Params longKernel = block;
    // Radius 15 is accepted in the blur tests further down; 16 needs one weight more on each side.
    longKernel.radius = 16;
    EXPECT_THROW(device->Run(flow_gpu::Kernel::BlurMatrices, 4, 0, 0, 5, longKernel), std::runtime_error);
    flow_gpu::Params upsample = block;
    // The target still fits the begun 40x40; it is the 80x80 source that goes beyond it.
    upsample.sourceWidth = 80;
    upsample.sourceHeight = 80;
    EXPECT_THROW(device->Run(flow_gpu::Kernel::UpsampleFlow, 6, 0, 0, 7, upsample), std::runtime_error);
    // Slots run from 0 to 8, so 9 is the first index past the end.
    EXPECT_THROW(device->Run(flow_gpu::Kernel::UpdateFlow, 4, 0, 0, 9, block), std::runtime_error);
    EXPECT_THROW(device->Upload(0, cv::Mat(41, 40, CV_32FC1, cv::Scalar(0.0))), std::runtime_error);
    device->End();
    // The same call succeeded above. After End there is no begun size left for it to fit.
    EXPECT_THROW(device->Run(flow_gpu::Kernel::PolyExpandFirst, 0, 0, 0, 1, block), std::runtime_error);
}

// The slots a device holds for a begun size, each with its channels.
constexpr int kDeviceSlotChannels[9] = {1, 3, 5, 5, 5, 5, 2, 2, 2};

// Equal size and seed give equal contents on any device, which the grouped-pass test needs to
// start two devices alike.
void FillSlots(flow_gpu::Device& device, cv::Size size, uint64_t seed) {
    for (int slot = 0; slot < 9; ++slot) {
        cv::Mat values(size, CV_32FC(kDeviceSlotChannels[slot]));
        // A cv::Scalar carries four values, too few for the five-channel slots. The single-channel
        // view shares the memory, so filling it reaches each channel.
        cv::Mat flat = values.reshape(1);
        // Adding the slot number gives each slot its own numbers, so a pass that reads the wrong
        // slot shows up in the result.
        cv::RNG(seed + slot).fill(flat, cv::RNG::UNIFORM, cv::Scalar::all(-3.0), cv::Scalar::all(3.0));
        device.Upload(slot, values);
    }
}

std::vector<cv::Mat> DownloadSlots(flow_gpu::Device& device, cv::Size size) {
    std::vector<cv::Mat> slots;
    for (int slot = 0; slot < 9; ++slot) {
        // Allocated in the slot's size and type before the call, as Download fills a matrix it is
        // given. Callers do not synchronise first, so a download has to reflect the passes run
        // before it.
        slots.emplace_back(size, CV_32FC(kDeviceSlotChannels[slot]));
        device.Download(slot, slots.back());
    }
    return slots;
}

// Stricter than Same: 0.0 and -0.0 differ, and NaNs with equal bits match. It reads one unbroken
// block, so both matrices must be continuous, as freshly allocated ones are; passing a cropped
// view would compare the wrong bytes.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The Gaussian window of the matrix blurs, down the columns and then along the rows of five-channel
// rows with the edge pixels repeated, summed in the order the passes promise.
cv::Mat WindowBlur(const cv::Mat& in, const flow_gpu::Params& block) {
    const int w = in.cols, h = in.rows, m = block.radius;
    cv::Mat columns(in.size(), CV_32FC(5)), rows(in.size(), CV_32FC(5));
    // Clamping repeats the edge pixel: in a row of 37, x = -3 reads pixel 0 and x = 39 reads pixel
    // 36.
    const auto at = [](const cv::Mat& image, int x, int y, int c) {
        return image.ptr<float>(std::clamp(y, 0, image.rows - 1))[std::clamp(x, 0, image.cols - 1) * 5 + c];
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 5; ++c) {
                // Float addition depends on order, and the result is compared byte for byte. The
                // centre comes first, then the pairs from the nearest outwards, each pair added
                // before it is multiplied by its shared weight.
                float sum = at(in, x, y, c) * block.weights[0];
                for (int k = 1; k <= m; ++k) sum += (at(in, x, y - k, c) + at(in, x, y + k, c)) * block.weights[k];
                columns.ptr<float>(y)[x * 5 + c] = sum;
            }
        }
    }
    // Reads the finished column sums and writes to another matrix; blurring in place would feed
    // already blurred pixels to their neighbours.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 5; ++c) {
                float sum = at(columns, x, y, c) * block.weights[0];
                for (int k = 1; k <= m; ++k)
                    sum += (at(columns, x - k, y, c) + at(columns, x + k, y, c)) * block.weights[k];
                rows.ptr<float>(y)[x * 5 + c] = sum;
            }
        }
    }
    return rows;
}

// The baseline must stay first: the thread-count test below takes the first flows it collects as
// its reference.
constexpr cpu_flow::CpuFlowInstructions kInstructionSets[] = {cpu_flow::CpuFlowInstructions::Baseline,
                                                              cpu_flow::CpuFlowInstructions::Widest};

TEST(CpuFlowDevice, BlursMatricesWithTheWindowOnEveryInstructionSet) {
    // Rows of 37 pixels end in a partial vector on every instruction set; the window is wider
    // than the 23 rows, so the edge rows repeat many times. Followed by a flow update the blurs
    // run joined with it, down the columns two rows at a time.
    const cv::Size size(37, 23);
    for (const auto instructions : kInstructionSets) {
        for (const bool joined : {false, true}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(instructions) << (joined ? " joined" : " alone"));
            auto device = cpu_flow::MakeCpuFlowDevice(instructions);
            device->Begin(size.width, size.height);
            FillSlots(*device, size, 5);
            flow_gpu::Params block = flow_gpu::PolynomialParams();
            block.width = size.width;
            block.height = size.height;
            // Radius 15 makes a window of 31 rows. For row 0 the centre and the 15 rows above it
            // all read row 0, which is 16 of the 31 samples.
            flow_gpu::GaussianWeights(block, 15, 4.5);
            // Taken before the blur, because the second pass writes its result back into slot 4.
            const cv::Mat matrices = DownloadSlots(*device, size)[4];
            // Pass 1 blurs down the columns from slot 4 to 5, pass 0 along the rows from 5 back to
            // 4, in the same order as WindowBlur.
            block.pass = 1;
            device->Run(flow_gpu::Kernel::BlurMatrices, 4, 0, 0, 5, block);
            block.pass = 0;
            device->Run(flow_gpu::Kernel::BlurMatrices, 5, 0, 0, 4, block);
            // The update writes its flow to slot 6. Slot 4 must still end up holding the full
            // blur, even when the two passes run joined.
            if (joined) device->Run(flow_gpu::Kernel::UpdateFlow, 4, 0, 0, 6, block);
            EXPECT_TRUE(SameBytes(DownloadSlots(*device, size)[4], WindowBlur(matrices, block)));
            device->End();
        }
    }
}

TEST(CpuFlowDevice, GroupedPassesLeaveEverySlotAsThePassesOneByOne) {
    // The iteration passes, and the expansion's halves, each followed by a synchronisation (every
    // pass then runs on its own) or back to back (runs of them are joined row by row). Sequences
    // that stop part-way, and swaps between them, must leave the same slots.
    const cv::Size size(150, 140);
    flow_gpu::Params block = flow_gpu::PolynomialParams();
    block.width = size.width;
    block.height = size.height;
    // The expansion and the window blur keep different weights and radii in the same fields, so
    // each needs its own block.
    flow_gpu::Params window = block;
    flow_gpu::GaussianWeights(window, 15, 4.5);
    // Each letter is one step: e expands slot 0 through 1 into 2, m builds matrices in 4 from 2, 3
    // and 6, c and r blur 4 to 5 and back, f turns 4 into the flow in 6, and s swaps 4 and 5. Slot
    // 3 keeps its random fill, since e expands just one image.
    const auto run = [&](flow_gpu::Device& device, bool oneByOne, const std::string& sequence) {
        for (const char pass : sequence) {
            switch (pass) {
                case 'e':
                    device.Run(flow_gpu::Kernel::PolyExpandFirst, 0, 0, 0, 1, block);
                    if (oneByOne) device.Synchronize();
                    device.Run(flow_gpu::Kernel::PolyExpandSecond, 1, 0, 0, 2, block);
                    break;
                case 'm': device.Run(flow_gpu::Kernel::UpdateMatrices, 2, 3, 6, 4, window); break;
                case 'c':
                    window.pass = 1;
                    device.Run(flow_gpu::Kernel::BlurMatrices, 4, 0, 0, 5, window);
                    // Reset at once because m, r and f use the same block. A pass held back for
                    // joining must therefore work from the parameters as they were when Run was
                    // called.
                    window.pass = 0;
                    break;
                case 'r': device.Run(flow_gpu::Kernel::BlurMatrices, 5, 0, 0, 4, window); break;
                case 'f': device.Run(flow_gpu::Kernel::UpdateFlow, 4, 0, 0, 6, window); break;
                // In "mcrsf" the swap comes between blur and update, so f has to read the
                // half-blurred columns that were in slot 5, not the finished blur.
                case 's': device.Swap(4, 5); break;
            }
            if (oneByOne) device.Synchronize();
        }
    };
    // The first sequence is an expansion with three full iterations; "emcrfm" stops after new
    // matrices, "mcs" after half a blur, and "ee" repeats an expansion over its own output.
    for (const char* sequence : {"emcrfmcrfmcrf", "emcrfm", "mcrfs", "mcrsf", "mcs", "cr", "crfcrf", "ee"}) {
        SCOPED_TRACE(sequence);
        std::vector<cv::Mat> results[2];
        for (const bool oneByOne : {true, false}) {
            auto device = cpu_flow::MakeCpuFlowDevice();
            device->Begin(size.width, size.height);
            FillSlots(*device, size, 9);
            run(*device, oneByOne, sequence);
            // Index 0 holds the slots of the synchronised run, index 1 those of the run that may
            // join passes.
            results[oneByOne ? 0 : 1] = DownloadSlots(*device, size);
            device->End();
        }
        for (int slot = 0; slot < 9; ++slot) EXPECT_TRUE(SameBytes(results[0][slot], results[1][slot])) << slot;
    }
}

TEST(CpuFlowDevice, WidestInstructionsComputeTheBaselinesFloatsAtEveryThreadCount) {
    const bool parallel = !kThreadSanitizer;
    std::vector<Scene> scenes = Scenes();
    // A width of 97 is one more than a multiple of 4, 8 and 16, so a single pixel is left over
    // after whole vectors of those lengths.
    scenes.push_back({"turn 97x300", Warped({97, 300}, 4)});
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        const cv::Mat& first = scene.images.first;
        cv::Mat seed(first.size(), CV_32FC2);
        cv::RNG(3).fill(seed, cv::RNG::UNIFORM, cv::Scalar::all(-6.0), cv::Scalar::all(6.0));
        for (const bool seeded : {false, true}) {
            std::vector<cv::Mat> flows;
            for (const auto instructions : kInstructionSets) {
                // Under the sanitizer OpenCV stays on the calling thread and its count is left alone.
                for (int threads : parallel ? std::vector<int>{1, 4, 15} : std::vector<int>{0}) {
                    // Stays empty under the sanitizer; otherwise it restores the old count at the
                    // end of each pass of the loop.
                    std::optional<ThreadCount> count;
                    if (parallel) count.emplace(threads);
                    auto device = cpu_flow::MakeCpuFlowDevice(instructions);
                    device->Begin(first.cols, first.rows);
                    cv::Mat forward = seeded ? seed.clone() : cv::Mat();
                    // The seed negated is a plausible start for the opposite direction. Both seeds
                    // are fresh matrices, because the flow overwrites them and the next run needs
                    // the same start.
                    cv::Mat backward = seeded ? cv::Mat(seed * -1.0) : cv::Mat();
                    bool poisoned = false;
                    ASSERT_TRUE(flow_gpu::RunLeasedFlow(*device, first.cols, first.rows, first, scene.images.second,
                                                        forward, backward, seeded, true, {}, poisoned)
                                    .ok());
                    device->End();
                    flows.push_back(forward);
                    flows.push_back(backward);
                }
            }
            // Flows alternate forward and backward, so i % 2 picks the baseline's first run in the
            // same direction: flows[5], a backward flow, is compared with flows[1].
            for (size_t i = 2; i < flows.size(); ++i) EXPECT_TRUE(SameBytes(flows[i], flows[i % 2])) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The forward flow alone

TEST(DenseFlowForward, IsThePairsForwardFlowBitForBitAndOneEstimate) {
    const ImagePair images = Warped({160, 128}, 3);
    for (CpuDenseFlowMethod method : {CpuDenseFlowMethod::Parallel, CpuDenseFlowMethod::OpenCv}) {
        SCOPED_TRACE(static_cast<int>(method));
        const ScopedCpuFlowMethod selected(method);
        cv::Mat pairForward, pairBackward;
        // Runs before the scope below opens, so that the scope's counters cover the forward
        // estimate alone.
        ASSERT_TRUE(EstimateDenseFlowPair(images.first, images.second, pairForward, pairBackward).ok());
        ScopedDenseFlowExecution scope(DenseFlowOptions{DenseFlowBackend::Cpu, 0});
        cv::Mat forward;
        ASSERT_TRUE(EstimateDenseFlow(images.first, images.second, forward).ok());
        EXPECT_TRUE(Same(forward, pairForward));
        // Checked before the reversed estimate below, which would add to the count.
        EXPECT_EQ(scope.cpuEstimates, 1);
        EXPECT_EQ(scope.gpuEstimates, 0);
        // The pair's backward flow is the forward flow of the images swapped.
        cv::Mat reverse;
        ASSERT_TRUE(EstimateDenseFlow(images.second, images.first, reverse).ok());
        EXPECT_TRUE(Same(reverse, pairBackward));
    }
}

TEST(DenseFlowForward, RefusesWhatThePairRefuses) {
    const cv::Mat small(31, 100, CV_32FC1, cv::Scalar(0.0));
    // Starts out filled, so the emptiness check at the end shows that a refusal clears old
    // contents instead of leaving a stale flow.
    cv::Mat forward(4, 4, CV_32FC2, cv::Scalar(1.0, 1.0));
    const Status status = EstimateDenseFlow(small, small, forward);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Invalid dense flow inputs");
    EXPECT_TRUE(forward.empty());
}

// Each test gets a fresh factory whose devices report Metal but compute with the CPU passes, so
// the pooled GPU path can be checked bit for bit without a GPU.
class DenseFlowForwardOnALease : public pool_fakes::FlowFactoryPoolTest<host_flow::HostFlowDeviceFactory> {};

TEST_F(DenseFlowForwardOnALease, RunsOneFlowOnTheLeaseEqualToThePairsForward) {
    const ImagePair images = flow_test::Translated({96, 96}, 2, -1);
    ScopedDenseFlowExecution scope(DenseFlowOptions{DenseFlowBackend::Auto, 0});
    cv::Mat pairForward, pairBackward;
    ASSERT_TRUE(EstimateDenseFlowPair(images.first, images.second, pairForward, pairBackward).ok());
    // Marks where the pair's calls end in the shared log. It counts entries of all kinds, not just
    // kernel runs.
    const size_t pairRuns = factory_->log->Snapshot().size();
    cv::Mat forward;
    ASSERT_TRUE(EstimateDenseFlow(images.first, images.second, forward).ok());
    EXPECT_TRUE(Same(forward, pairForward));
    // The scope was opened before both estimates: the pair counts as one and the forward flow as
    // the other.
    EXPECT_EQ(scope.gpuEstimates, 2);

    // One flow: only the forward slot is downloaded.
    int downloads = 0;
    const std::vector<host_flow::Call> calls = factory_->log->Snapshot();
    for (size_t i = pairRuns; i < calls.size(); ++i) downloads += calls[i].op == host_flow::Op::Download ? 1 : 0;
    EXPECT_EQ(downloads, 1);
}

}  // namespace
}  // namespace velmora
