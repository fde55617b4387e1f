/*
 * Checks that motion blur tries the GPU when the calling thread has a scope asking for it, and
 * otherwise, or on failure, produces the CPU result. A fake factory hands the device pool fake
 * devices that double the image, so the output shows which path ran, while diagnostics and the
 * scope's counters show how it got there. The fixture installs the factory before a test and
 * restores the earlier one afterwards. Scopes use fresh GPU indices, a gate keeps devices busy,
 * and a manual clock lets a long wait pass without real delay.
 */
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "motion/DenseFlowExecution.h"
#include "motion/GpuMotionBlurInternal.h"
#include "motion/MotionBlur.h"
#include "tests/motion/GpuPoolFakes.h"

namespace velmora {
namespace {

using pool_fakes::Gate;
using pool_fakes::ScopedManualClock;

// Writes twice the image so a GPU result is told apart from the CPU blur; or fails as told.
class MarkingDevice final : public motion_blur_gpu::Device {
public:
    enum class Mode { Doubles, Throws };
    MarkingDevice(Mode mode, DenseFlowBackend kind, Gate* gate) : mode_(mode), kind_(kind), gate_(gate) {}
    DenseFlowBackend backend() const override { return kind_; }
    void Blur(const cv::Mat& image, const cv::Mat& velocity, const motion_blur_gpu::Params& params,
              cv::Mat& output) override {
        seen = params;
        continuousInputs = image.isContinuous() && velocity.isContinuous();
        // Counted before the gate and the throw, so an attempt that fails still counts as a blur.
        blurs += 1;
        if (gate_ != nullptr) gate_->Enter();
        if (mode_ == Mode::Throws) throw std::runtime_error("device fault");
        output = image * 2.0;
    }
    motion_blur_gpu::Params seen;
    bool continuousInputs = false;
    int blurs = 0;

private:
    Mode mode_;
    DenseFlowBackend kind_;
    Gate* gate_;
};

class MarkingFactory final : public motion_blur_gpu::DeviceFactory {
public:
    std::unique_ptr<motion_blur_gpu::Device> Create(int32_t) override {
        // Counted before any failure, so zero calls proves that the GPU path was never attempted,
        // not merely that it did not succeed.
        calls += 1;
        if (!creationFailure.empty()) throw std::runtime_error(creationFailure);
        // Mode and gate are copied into the device here, so changing them on the factory affects
        // only devices created later. The backend is always Metal, which is what lets a Cuda
        // request exercise the mismatch case.
        auto device = std::make_unique<MarkingDevice>(mode, DenseFlowBackend::Metal, gate);
        last = device.get();
        return device;
    }
    MarkingDevice::Mode mode = MarkingDevice::Mode::Doubles;
    std::string creationFailure;
    Gate* gate = nullptr;
    std::atomic<int> calls{0};
    // Not an owner: the pointer is usable only while the caller that received the device keeps it
    // alive. It is atomic because devices can be created from several threads.
    std::atomic<MarkingDevice*> last{nullptr};
};

class MotionBlurGpuFirst : public ::testing::Test {
protected:
    // The previous factory is kept for TearDown, and the back-off is cleared so that an earlier
    // creation failure cannot suppress device creation here.
    void SetUp() override {
        factory = std::make_shared<MarkingFactory>();
        previous_ = motion_blur_gpu::InstallDeviceFactory(factory);
        motion_blur_gpu::ClearCreationBackoff();
    }
    void TearDown() override {
        // Devices are released while the fake factory is still installed, before the earlier
        // factory comes back, so no fake device is left for later tests to pick up.
        motion_blur_gpu::Release();
        motion_blur_gpu::ClearCreationBackoff();
        motion_blur_gpu::InstallDeviceFactory(previous_);
    }
    // Every pool request gets a GPU index of its own, so no test sees another's devices or back-off.
    static int32_t FreshIndex() {
        static std::atomic<int32_t> next{600};
        return next.fetch_add(1);
    }
    // Reference image from the CPU entry point, which the fallback tests must match exactly. It
    // uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    cv::Mat CpuBlur(double fraction) const {
        cv::Mat out;
        EXPECT_TRUE(MotionBlurAlongVelocityCpu(image, velocity, fraction, out).ok());
        return out;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    ScopedManualClock time;
    std::shared_ptr<MarkingFactory> factory;
    cv::Mat image = [] {
        cv::Mat m(12, 16, CV_32FC3);
        cv::randu(m, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
        return m;
    }();
    cv::Mat velocity = cv::Mat(12, 16, CV_32FC2, cv::Scalar(3.0f, -2.0f));

private:
    std::shared_ptr<motion_blur_gpu::DeviceFactory> previous_;
};

TEST_F(MotionBlurGpuFirst, BlursOnTheGpuWhenTheThreadAsksForIt) {
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, FreshIndex()});
    // A region of a larger image is handed to the device as a continuous copy.
    const cv::Mat big(20, 30, CV_32FC3, cv::Scalar(0.25f, 0.5f, 1.0f));
    // The region is 16 wide inside rows of 30 pixels, so its rows are not adjacent in memory; its
    // size still matches the 16 by 12 velocity field.
    const cv::Mat region = big(cv::Rect(4, 3, 16, 12));
    ASSERT_FALSE(region.isContinuous());
    MotionBlurDiagnostics diagnostics;
    cv::Mat out;
    ASSERT_TRUE(MotionBlurAlongVelocity(region, velocity, 0.5, out, {}, &diagnostics).ok());
    EXPECT_EQ(cv::norm(out, region * 2.0, cv::NORM_INF), 0.0);
    const MarkingDevice* device = factory->last.load();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->continuousInputs);
    EXPECT_EQ(device->seen.samples, 64u);
    // The blur fraction reaches the device as the scale, while the velocity is passed separately.
    EXPECT_EQ(device->seen.scale, 0.5f);
    EXPECT_EQ(device->seen.width, 16u);
    EXPECT_EQ(diagnostics.gpuPasses, 1);
    EXPECT_EQ(diagnostics.cpuPasses, 0);
    EXPECT_EQ(diagnostics.fallbacks, 0);
    EXPECT_TRUE(diagnostics.reason.empty());
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_EQ(scope.waits, 0);

    // A blur shorter than 0.001 pixel is a copy and tries neither path.
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.0, out, {}, &diagnostics).ok());
    EXPECT_EQ(cv::norm(out, image, cv::NORM_INF), 0.0);
    EXPECT_EQ(device->blurs, 1);
    // Diagnostics accumulate over calls that share the object, so this 1 is still the pass from
    // the first blur.
    EXPECT_EQ(diagnostics.gpuPasses, 1);
    EXPECT_EQ(diagnostics.cpuPasses, 0);
}

TEST_F(MotionBlurGpuFirst, CpuOnlyScopesAndThreadsWithoutAScopeNeverTryTheGpu) {
    MotionBlurDiagnostics diagnostics;
    cv::Mat out;
    // No scope exists on this thread yet, so this call goes straight to the CPU; the next one does
    // so because its scope names the Cpu backend. Together they make the two CPU passes, and
    // neither counts as a fallback because no GPU attempt was made.
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
    ScopedDenseFlowExecution cpu({DenseFlowBackend::Cpu, FreshIndex()});
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
    EXPECT_EQ(cv::norm(out, CpuBlur(0.5), cv::NORM_INF), 0.0);
    EXPECT_EQ(factory->calls.load(), 0);
    EXPECT_EQ(diagnostics.cpuPasses, 2);
    EXPECT_EQ(diagnostics.fallbacks, 0);
}

// A failing GPU attempt must still return ok with the exact CPU image, and the diagnostics must
// carry the cause. Only the fault during the blur counts as transient; failing to create a device,
// or getting one of the wrong backend, does not.
TEST_F(MotionBlurGpuFirst, GpuFailuresFallBackToTheCpuBlur) {
    const struct {
        const char* what;
        DenseFlowBackend backend;
        MarkingDevice::Mode mode;
        const char* creationFailure;
        const char* reason;
        bool transient;
    } cases[] = {
        {"device fault", DenseFlowBackend::Auto, MarkingDevice::Mode::Throws, "", "device fault", true},
        {"creation failure", DenseFlowBackend::Metal, MarkingDevice::Mode::Doubles, "no device here", "no device here",
         false},
        {"backend mismatch", DenseFlowBackend::Cuda, MarkingDevice::Mode::Doubles, "",
         "Requested GPU motion blur backend is unavailable on this platform", false},
    };
    const cv::Mat expected = CpuBlur(0.75);
    for (const auto& c : cases) {
        factory->mode = c.mode;
        factory->creationFailure = c.creationFailure;
        // A new scope and index for each case resets the scope's counters and makes the pool
        // create a device with this case's mode.
        ScopedDenseFlowExecution scope({c.backend, FreshIndex()});
        MotionBlurDiagnostics diagnostics;
        // A leftover reason is planted to show that the fallback overwrites it.
        diagnostics.reason = "earlier";
        cv::Mat out;
        const Status status = MotionBlurAlongVelocity(image, velocity, 0.75, out, {}, &diagnostics);
        ASSERT_TRUE(status.ok()) << c.what << ": " << status.message;
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0) << c.what;
        EXPECT_EQ(diagnostics.gpuPasses, 0) << c.what;
        EXPECT_EQ(diagnostics.cpuPasses, 1) << c.what;
        EXPECT_EQ(diagnostics.fallbacks, 1) << c.what;
        EXPECT_EQ(diagnostics.transientFallbacks, c.transient ? 1 : 0) << c.what;
        EXPECT_EQ(diagnostics.reason, c.reason) << c.what;
        EXPECT_EQ(scope.transientFallbacks, c.transient ? 1 : 0) << c.what;
    }
}

TEST_F(MotionBlurGpuFirst, ThisBuildsPlatformDeviceIsUnavailableSoTheCpuBlurs) {
    // Passing null removes the fake factory and leaves the platform's own device creation in
    // charge. The returned fake is put back below, right after the blur.
    const auto installed = motion_blur_gpu::InstallDeviceFactory(nullptr);
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, FreshIndex()});
    MotionBlurDiagnostics diagnostics;
    cv::Mat out;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
    motion_blur_gpu::InstallDeviceFactory(installed);
    EXPECT_EQ(cv::norm(out, CpuBlur(0.5), cv::NORM_INF), 0.0);
    EXPECT_EQ(diagnostics.fallbacks, 1);
    EXPECT_EQ(diagnostics.cpuPasses, 1);
    EXPECT_EQ(diagnostics.reason, "Metal motion blur requires Apple silicon");
    EXPECT_EQ(diagnostics.transientFallbacks, 0);
}

// Two threads hold the GPU at one index, so a third request has to wait, times out and falls back.
// A timeout counts as a transient fallback, like a device fault.
TEST_F(MotionBlurGpuFirst, AWaitThatTimesOutIsRecordedAndTheCpuBlurs) {
    const int32_t index = FreshIndex();
    Gate gate;
    factory->gate = &gate;
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            // Execution scopes belong to the thread that opens them, so each holder needs its own,
            // with the shared index.
            ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, index});
            cv::Mat out;
            EXPECT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out).ok());
        });
    }
    // Both holders must be inside the device before the third request starts; otherwise it could
    // get a free slot and never wait.
    gate.AwaitInside(2);
    MotionBlurDiagnostics diagnostics;
    cv::Mat out;
    {
        ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, index});
        // Turned on only once the holders are in place. The manual clock then moves forward by
        // itself, so the 10000 ms wait ends without real time passing.
        time.clock->SetAutoAdvance(true);
        ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
        EXPECT_EQ(scope.waits, 1);
        EXPECT_DOUBLE_EQ(scope.waitMs, 10000.0);
        EXPECT_EQ(scope.transientFallbacks, 1);
    }
    // Opening the gate lets the holders finish. They are joined before the gate and the other
    // captured locals go out of scope.
    gate.Open();
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(cv::norm(out, CpuBlur(0.5), cv::NORM_INF), 0.0);
    EXPECT_EQ(diagnostics.waits, 1);
    EXPECT_EQ(diagnostics.fallbacks, 1);
    EXPECT_EQ(diagnostics.transientFallbacks, 1);
    EXPECT_EQ(diagnostics.cpuPasses, 1);
    EXPECT_EQ(diagnostics.reason, "GPU motion blur wait timeout");
}

// A stop request seen after the GPU attempt overrides its outcome: a finished GPU image is
// discarded, and a device fault neither starts the CPU blur nor counts as a fallback.
TEST_F(MotionBlurGpuFirst, CancellationAfterTheGpuAttemptWins) {
    for (const MarkingDevice::Mode mode : {MarkingDevice::Mode::Doubles, MarkingDevice::Mode::Throws}) {
        factory->mode = mode;
        ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, FreshIndex()});
        // The first test passes; the one after the GPU attempt asks to stop.
        int calls = 0;
        const CancelCallback cancel = [&] { return ++calls >= 2; };
        MotionBlurDiagnostics diagnostics;
        // Starts non-empty so that the check below proves the output was released, not just left
        // untouched.
        cv::Mat out(3, 3, CV_32FC1, cv::Scalar(1.0f));
        const Status status = MotionBlurAlongVelocity(image, velocity, 0.5, out, cancel, &diagnostics);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Motion blur cancelled.");
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(diagnostics.gpuPasses, 0);
        EXPECT_EQ(diagnostics.cpuPasses, 0);
        EXPECT_EQ(diagnostics.fallbacks, 0);
        EXPECT_EQ(scope.transientFallbacks, 0);
    }
}

// Without a scope these blurs run on the CPU. Passing the same matrix as image and output must
// give the same pixels as a separate output, so source pixels may not be overwritten while they
// are still needed.
TEST(MotionBlurOutput, ReleasedOnFailureAndMayBeTheImage) {
    const cv::Mat velocity(10, 10, CV_32FC2, cv::Scalar(4.0f, 1.0f));
    cv::Mat image(10, 10, CV_32FC1);
    cv::randu(image, cv::Scalar(0.0), cv::Scalar(1.0));
    cv::Mat expected;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 1.0, expected).ok());

    cv::Mat inPlace = image.clone();
    ASSERT_TRUE(MotionBlurAlongVelocity(inPlace, velocity, 1.0, inPlace).ok());
    EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0.0);
    inPlace = image.clone();
    ASSERT_TRUE(MotionBlurAlongVelocityCpu(inPlace, velocity, 1.0, inPlace).ok());
    EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0.0);

    cv::Mat out = image.clone();
    // A fraction of 1.0 is accepted above, but 1.5 is rejected, and the old contents of the output
    // are released rather than left looking like a result.
    EXPECT_EQ(MotionBlurAlongVelocity(image, velocity, 1.5, out).code, StatusCode::InvalidArgument);
    EXPECT_TRUE(out.empty());
    out = image.clone();
    // Here the callback asks to stop at its first call, and the CPU entry point releases the
    // output in the same way.
    EXPECT_EQ(MotionBlurAlongVelocityCpu(image, velocity, 1.0, out, [] { return true; }).code, StatusCode::Cancelled);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velmora
