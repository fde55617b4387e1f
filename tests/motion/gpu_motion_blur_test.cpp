/*
 * Checks the motion-blur device pool by calling its Run function with fake devices that double the
 * image or fail in a chosen way. Unlike a flow lease, a device is taken and returned inside a
 * single Run call, so a test that needs a busy device stops it inside Blur with a gate and holds
 * it there from another thread. Results are read from the returned reason, the telemetry of the
 * call, the shared log and the pool's counts for the index. Concurrent tests keep a strict order:
 * devices enter the gate, the extra request blocks on the manual clock, time advances, then the
 * gate opens and the threads are joined. The last test leaves the fakes out and uses the
 * platform's creator.
 */
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "motion/DenseFlowExecution.h"
#include "motion/GpuFlowDevicePool.h"
#include "motion/GpuMotionBlurInternal.h"
#include "tests/motion/GpuPoolFakes.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using pool_fakes::Gate;
using pool_fakes::ScopedManualClock;

// Shared by the factory and its devices, so alive can still be read after the last device is
// destroyed. Blurs counts calls that reached a device, including those that then fail.
struct BlurLog {
    std::atomic<int> alive{0};
    std::atomic<int> blurs{0};
};

// Writes twice the image, or fails as told.
class FakeBlurDevice final : public motion_blur_gpu::Device {
public:
    // The three throwing modes differ in what the pool can report: a text, an empty text, or a
    // value that is no std::exception. NonFinite returns normally with bad pixels, and Admission
    // refuses the work without the device being broken.
    enum class Mode { Doubles, Throws, ThrowsEmpty, ThrowsOther, NonFinite, Admission };

    FakeBlurDevice(std::shared_ptr<BlurLog> log, Mode mode, DenseFlowBackend kind, Gate* gate)
        : log_(std::move(log)), mode_(mode), kind_(kind), gate_(gate) {
        log_->alive += 1;
    }
    ~FakeBlurDevice() override { log_->alive -= 1; }
    DenseFlowBackend backend() const override { return kind_; }
    // Records the call and its parameters first, then stops at the gate, and only then acts on the
    // mode. The output arrives already allocated by the pool, which the size and type checks below
    // confirm.
    void Blur(const cv::Mat& image, const cv::Mat&, const motion_blur_gpu::Params& params, cv::Mat& output) override {
        log_->blurs += 1;
        seen = params;
        // A closed gate keeps the thread here with the device leased, which is how tests make a
        // device busy for as long as they need.
        if (gate_ != nullptr) gate_->Enter();
        switch (mode_) {
            case Mode::Doubles: break;
            case Mode::Throws: throw std::runtime_error("device fault");
            case Mode::ThrowsEmpty: throw std::runtime_error("");
            // An int is not caught by a handler for std::exception, so this reaches the pool's
            // handling of unknown exceptions.
            case Mode::ThrowsOther: throw 42;
            // No exception is thrown, so the pool can notice this failure only by examining the
            // pixels.
            case Mode::NonFinite: output.setTo(cv::Scalar::all(std::numeric_limits<double>::quiet_NaN())); return;
            case Mode::Admission: throw motion_blur_gpu::AdmissionError("not now");
        }
        // A failed ASSERT returns from this function alone; the calling test runs on with the
        // failure recorded.
        ASSERT_EQ(output.size(), image.size());
        ASSERT_EQ(output.type(), image.type());
        output = image * 2.0;  // same size and type, so the preallocated buffer is reused
    }
    motion_blur_gpu::Params seen;

private:
    std::shared_ptr<BlurLog> log_;
    Mode mode_;
    DenseFlowBackend kind_;
    // Not owned and may be null. A gate must outlive the blurs that pass through it.
    Gate* gate_;
};

// The script holds callables instead of fixed outcomes, so a test can build the device itself and
// keep a pointer to it. With the script empty, a device that doubles the image is made.
class FakeBlurFactory final : public motion_blur_gpu::DeviceFactory {
public:
    // The callable is moved out under the lock and run after it is released, so it may use the
    // factory's other methods, which take the same mutex.
    std::unique_ptr<motion_blur_gpu::Device> Create(int32_t) override {
        std::function<std::unique_ptr<motion_blur_gpu::Device>()> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_ += 1;
            if (!script_.empty()) {
                next = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (next) return next();
        return Device(FakeBlurDevice::Mode::Doubles);
    }
    // The gate is copied into the device at creation. Setting factory->gate later has no effect on
    // devices that already exist.
    std::unique_ptr<motion_blur_gpu::Device> Device(FakeBlurDevice::Mode mode,
                                                    DenseFlowBackend kind = DenseFlowBackend::Metal) {
        return std::make_unique<FakeBlurDevice>(log, mode, kind, gate);
    }
    void Then(std::function<std::unique_ptr<motion_blur_gpu::Device>()> next) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(next));
    }
    void ThenMode(FakeBlurDevice::Mode mode) {
        // Capturing this is sound because the factory itself stores the callable. The device, and
        // with it the gate, is chosen when the callable runs, not when it is queued.
        Then([this, mode] { return Device(mode); });
    }
    void ThenThrow(std::string text) {
        // The return type must be spelled out: a lambda that only throws would be deduced as
        // returning void and would not fit the script's type.
        Then([text]() -> std::unique_ptr<motion_blur_gpu::Device> { throw std::runtime_error(text); });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    std::shared_ptr<BlurLog> log = std::make_shared<BlurLog>();
    Gate* gate = nullptr;

private:
    std::mutex mutex_;
    std::deque<std::function<std::unique_ptr<motion_blur_gpu::Device>()>> script_;
    int calls_ = 0;
};

class GpuMotionBlurPool : public ::testing::Test {
protected:
    // Indices start at 200, apart from the flow fixture's 100, and each test takes a new one, so
    // no devices or failures are inherited from an earlier test.
    void SetUp() override {
        static std::atomic<int32_t> nextIndex{200};
        index = nextIndex.fetch_add(1);
        factory = std::make_shared<FakeBlurFactory>();
        previous_ = motion_blur_gpu::InstallDeviceFactory(factory);
        motion_blur_gpu::ClearCreationBackoff();
    }
    // Destroys the idle fakes and drops their failures before the previous factory is put back for
    // whoever runs next.
    void TearDown() override {
        motion_blur_gpu::Release();
        motion_blur_gpu::ClearCreationBackoff();
        motion_blur_gpu::InstallDeviceFactory(previous_);
    }
    DenseFlowOptions Options(DenseFlowBackend backend = DenseFlowBackend::Auto) const { return {backend, index}; }

    // Runs with scale 0.5 and 64 samples on the fixture's images. With no output given, the result
    // goes to a local image and is dropped. The calling thread needs its own open scope.
    bool Blur(std::string& reason, motion_blur_gpu::RunTelemetry* telemetry = nullptr, cv::Mat* out = nullptr,
              const CancelCallback& cancel = {}) {
        cv::Mat local;
        return motion_blur_gpu::Run(image, velocity, 0.5f, 64, out != nullptr ? *out : local, reason, telemetry,
                                    cancel);
    }

    ScopedManualClock time;
    int32_t index = 0;
    std::shared_ptr<FakeBlurFactory> factory;
    // 6 rows by 8 columns; the velocity below must have the same size, with two channels.
    cv::Mat image = cv::Mat(6, 8, CV_32FC3, cv::Scalar(1.0f, 2.0f, 3.0f));
    cv::Mat velocity = cv::Mat(6, 8, CV_32FC2, cv::Scalar(1.0f, 0.0f));

private:
    std::shared_ptr<motion_blur_gpu::DeviceFactory> previous_;
};

// The telemetry starts with made-up values, 3 waits and 9 ms, to show that Run resets it even when
// it refuses at once. Having no scope and having a CPU scope give the same reason.
TEST_F(GpuMotionBlurPool, DisabledWithoutAGpuScope) {
    motion_blur_gpu::RunTelemetry telemetry{3, 9.0, true};
    std::string reason;
    EXPECT_FALSE(Blur(reason, &telemetry));
    EXPECT_EQ(reason, "GPU motion blur disabled");
    EXPECT_EQ(telemetry.waits, 0);
    EXPECT_EQ(telemetry.waitMs, 0.0);
    EXPECT_FALSE(telemetry.transient);
    ScopedDenseFlowExecution cpu(Options(DenseFlowBackend::Cpu));
    EXPECT_FALSE(Blur(reason));
    EXPECT_EQ(reason, "GPU motion blur disabled");
    EXPECT_EQ(factory->Calls(), 0);
}

// Each row spoils one property of an otherwise valid request. All are refused with one reason,
// before a device is created and with the output left empty.
TEST_F(GpuMotionBlurPool, RefusesInvalidInputs) {
    ScopedDenseFlowExecution scope(Options());
    const cv::Mat colour(6, 8, CV_32FC3, cv::Scalar::all(1.0));
    const cv::Mat flow(6, 8, CV_32FC2, cv::Scalar::all(1.0));
    // Source of the non-continuous case: an 8x6 window into rows of 20 pixels leaves a gap after
    // each row, so its pixels are not one block of memory.
    const cv::Mat big(20, 20, CV_32FC3, cv::Scalar::all(1.0));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        cv::Mat image, velocity;
        float scale;
        int32_t samples;
    } cases[] = {
        {"scale 0", colour, flow, 0.0f, 64},
        {"scale above 1", colour, flow, 1.5f, 64},
        {"scale NaN", colour, flow, nan, 64},
        {"one sample", colour, flow, 0.5f, 1},
        {"empty image", cv::Mat(), flow, 0.5f, 64},
        {"8-bit image", cv::Mat(6, 8, CV_8UC3, cv::Scalar::all(1)), flow, 0.5f, 64},
        {"five channels", cv::Mat(6, 8, CV_32FC(5)), flow, 0.5f, 64},
        {"one-channel velocity", colour, cv::Mat(6, 8, CV_32FC1, cv::Scalar(1)), 0.5f, 64},
        {"velocity size", colour, cv::Mat(6, 9, CV_32FC2, cv::Scalar::all(1)), 0.5f, 64},
        {"non-continuous image", big(cv::Rect(0, 0, 8, 6)), flow, 0.5f, 64},
    };
    for (const auto& c : cases) {
        std::string reason;
        cv::Mat output;
        EXPECT_FALSE(motion_blur_gpu::Run(c.image, c.velocity, c.scale, c.samples, output, reason, nullptr, {}))
            << c.what;
        EXPECT_EQ(reason, "Invalid GPU motion blur inputs") << c.what;
        EXPECT_TRUE(output.empty()) << c.what;
    }
    EXPECT_EQ(factory->Calls(), 0);

    std::string reason;
    cv::Mat output;
    // The accepted ends of the ranges: a scale of exactly 1 and as few as 2 samples.
    EXPECT_TRUE(motion_blur_gpu::Run(colour, flow, 1.0f, 2, output, reason, nullptr, {})) << reason;
}

TEST_F(GpuMotionBlurPool, RefusesImagesBeyondTheSizeLimit) {
    ScopedDenseFlowExecution scope(Options());
    // Headers over a small buffer: the limit is decided from the shape before any pixel is read.
    static float backing[16] = {};
    // 70000x10 with one channel is just 700000 floats, so a long side is enough for a refusal.
    // 8192x8192 with four channels is 268435456 floats, or 1 GiB.
    const struct {
        int rows, cols, channels;
    } refused[] = {{70000, 10, 1}, {10, 70000, 1}, {8192, 16384, 4}, {8192, 8192, 4}};
    for (const auto& c : refused) {
        // A Mat built on outside memory allocates and copies nothing, so these shapes cost no
        // memory. Reading their pixels would run past the 16 floats behind them.
        const cv::Mat header(c.rows, c.cols, CV_32FC(c.channels), backing);
        const cv::Mat motion(c.rows, c.cols, CV_32FC2, backing);
        std::string reason;
        cv::Mat output;
        EXPECT_FALSE(motion_blur_gpu::Run(header, motion, 0.5f, 64, output, reason, nullptr, {}))
            << c.rows << "x" << c.cols;
        EXPECT_EQ(reason, "GPU motion blur size limit");
    }
    EXPECT_EQ(factory->Calls(), 0);
}

// The device goes back to the pool before Run returns, so the second call finds it idle and the
// factory is called once. Doubling is exact in floating point, hence the comparison with zero
// difference.
TEST_F(GpuMotionBlurPool, BlursOnAPooledDeviceAndReusesIt) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    motion_blur_gpu::RunTelemetry telemetry;
    cv::Mat output;
    ASSERT_TRUE(Blur(reason, &telemetry, &output)) << reason;
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(cv::norm(output, image * 2.0, cv::NORM_INF), 0.0);
    EXPECT_EQ(telemetry.waits, 0);
    ASSERT_TRUE(Blur(reason, nullptr, &output));
    EXPECT_EQ(factory->Calls(), 1);
    const motion_blur_gpu::PoolCounts counts = motion_blur_gpu::InspectPool(index);
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.idle, 1);
    EXPECT_EQ(counts.leased, 0);
}

// The sides differ, 7 columns and 5 rows, so swapped width and height would be noticed.
TEST_F(GpuMotionBlurPool, ParameterBlockCarriesTheRequest) {
    ScopedDenseFlowExecution scope(Options());
    FakeBlurDevice* device = nullptr;
    factory->Then([&] {
        auto made = std::make_unique<FakeBlurDevice>(factory->log, FakeBlurDevice::Mode::Doubles,
                                                     DenseFlowBackend::Metal, nullptr);
        // Ownership moves to the pool, but the device stays alive there as idle after the call, so
        // its recorded parameters can still be read.
        device = made.get();
        return made;
    });
    const cv::Mat grey(5, 7, CV_32FC1, cv::Scalar(1.0f));
    const cv::Mat motion(5, 7, CV_32FC2, cv::Scalar::all(0.0));
    std::string reason;
    cv::Mat output;
    ASSERT_TRUE(motion_blur_gpu::Run(grey, motion, 0.25f, 64, output, reason, nullptr, {}));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->seen.width, 7u);
    EXPECT_EQ(device->seen.height, 5u);
    EXPECT_EQ(device->seen.channels, 1u);
    EXPECT_EQ(device->seen.samples, 64u);
    EXPECT_EQ(device->seen.scale, 0.25f);
}

// After any of these failures the device is not trusted again: it is destroyed and the counts
// return to zero. An empty text or an unknown exception gets a general reason, so the caller never
// sees a blank one.
TEST_F(GpuMotionBlurPool, DeviceFailuresAreTransientAndDestroyTheDevice) {
    ScopedDenseFlowExecution scope(Options());
    const struct {
        FakeBlurDevice::Mode mode;
        const char* reason;
    } cases[] = {
        {FakeBlurDevice::Mode::Throws, "device fault"},
        {FakeBlurDevice::Mode::NonFinite, "Nonfinite GPU motion blur"},
        {FakeBlurDevice::Mode::ThrowsEmpty, "GPU motion blur failed"},
        {FakeBlurDevice::Mode::ThrowsOther, "GPU motion blur failed"},
    };
    for (const auto& c : cases) {
        factory->ThenMode(c.mode);
        std::string reason;
        motion_blur_gpu::RunTelemetry telemetry;
        // A 2x2 image, unlike the 6 rows of a real result, shows whether a failed run touched the
        // caller's output.
        cv::Mat output(2, 2, CV_32FC1, cv::Scalar(7.0f));
        EXPECT_FALSE(Blur(reason, &telemetry, &output));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(telemetry.transient) << c.reason;
        EXPECT_EQ(output.rows, 2) << "output written on failure";
        EXPECT_EQ(factory->log->alive.load(), 0) << c.reason;
        EXPECT_EQ(motion_blur_gpu::InspectPool(index).created, 0);
        EXPECT_EQ(motion_blur_gpu::InspectPool(index).leased, 0);
    }
    // A failed device starts no back-off: the next request creates a new one.
    std::string reason;
    EXPECT_TRUE(Blur(reason)) << reason;
    // Four failing devices and the one that succeeded.
    EXPECT_EQ(factory->Calls(), 5);
}

// An admission refusal says nothing bad about the device, so it goes back to idle. No other
// request is running whose end could make room, so the call fails at once without waiting, and the
// text of the exception becomes the reason.
TEST_F(GpuMotionBlurPool, AdmissionFailureWithNoOtherRequestIsTransientAndKeepsTheDevice) {
    ScopedDenseFlowExecution scope(Options());
    factory->ThenMode(FakeBlurDevice::Mode::Admission);
    std::string reason;
    motion_blur_gpu::RunTelemetry telemetry;
    EXPECT_FALSE(Blur(reason, &telemetry));
    EXPECT_EQ(reason, "not now");
    EXPECT_TRUE(telemetry.transient);
    EXPECT_EQ(telemetry.waits, 0);
    const motion_blur_gpu::PoolCounts counts = motion_blur_gpu::InspectPool(index);
    EXPECT_EQ(counts.idle, 1);
    EXPECT_EQ(counts.created, 1);
}

// The Metal device is made before the mismatch is seen, then kept idle without a single blur. The
// refusal is not transient, because the same request would meet the same device again.
TEST_F(GpuMotionBlurPool, RequestedBackendMustMatchTheDevice) {
    ScopedDenseFlowExecution scope(Options(DenseFlowBackend::Cuda));
    std::string reason;
    motion_blur_gpu::RunTelemetry telemetry;
    EXPECT_FALSE(Blur(reason, &telemetry));
    EXPECT_EQ(reason, "Requested GPU motion blur backend is unavailable on this platform");
    EXPECT_FALSE(telemetry.transient);
    EXPECT_EQ(factory->log->blurs.load(), 0);
    EXPECT_EQ(motion_blur_gpu::InspectPool(index).idle, 1);
}

// Timeline, counted from the first failure: deferred until 2 s, so 1.9 s is refused without a
// factory call and 2.5 s tries again. The missing device counts as a second failure and defers
// until 6.5 s, so 5.5 s is refused too.
TEST_F(GpuMotionBlurPool, CreationFailureBacksOff) {
    ScopedDenseFlowExecution scope(Options());
    factory->ThenThrow("no device here");
    factory->Then([]() -> std::unique_ptr<motion_blur_gpu::Device> { return nullptr; });
    std::string reason;
    motion_blur_gpu::RunTelemetry telemetry;
    EXPECT_FALSE(Blur(reason, &telemetry));
    EXPECT_EQ(reason, "no device here");
    // A creation failure is not marked transient, unlike a failure of a device that was already
    // working.
    EXPECT_FALSE(telemetry.transient);
    time.clock->Advance(1900ms);
    EXPECT_FALSE(Blur(reason));
    EXPECT_EQ(reason, "no device here (retry deferred)");
    EXPECT_EQ(factory->Calls(), 1);
    time.clock->Advance(600ms);
    EXPECT_FALSE(Blur(reason));
    EXPECT_EQ(reason, "GPU motion blur unavailable in this build");
    EXPECT_EQ(factory->Calls(), 2);
    time.clock->Advance(3s);  // the second failure defers by 4 s
    EXPECT_FALSE(Blur(reason));
    EXPECT_EQ(reason, "GPU motion blur unavailable in this build (retry deferred)");
    // The flow pool's clearing forgets the motion-blur failures too.
    ClearGpuCreationBackoff();
    EXPECT_TRUE(Blur(reason)) << reason;
    EXPECT_EQ(factory->Calls(), 3);
}

// An index has at most two blur devices, so with both held inside the gate a third request must
// wait.
TEST_F(GpuMotionBlurPool, ThirdRequestWaitsForOneOfTwoDevices) {
    Gate gate;
    factory->gate = &gate;
    std::atomic<int> waitsSeen{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            ScopedDenseFlowExecution scope(Options());
            std::string reason;
            motion_blur_gpu::RunTelemetry telemetry;
            EXPECT_TRUE(Blur(reason, &telemetry)) << reason;
            waitsSeen += telemetry.waits;
        });
    }
    // Without this the third thread could get a device before both holders have one, and the wait
    // would land on the wrong request.
    gate.AwaitInside(2);
    motion_blur_gpu::RunTelemetry late;
    std::string lateReason;
    bool lateResult = false;
    std::thread third([&] {
        ScopedDenseFlowExecution scope(Options());
        lateResult = Blur(lateReason, &late);
    });
    ASSERT_TRUE(time.clock->AwaitWaits(1));
    // The clock moves while both devices are still held, and not again afterwards, so the third
    // request measures exactly 250 ms.
    time.clock->Advance(250ms);
    gate.Open();
    for (auto& holder : holders) holder.join();
    third.join();
    EXPECT_TRUE(lateResult) << lateReason;
    EXPECT_EQ(late.waits, 1);
    EXPECT_DOUBLE_EQ(late.waitMs, 250.0);
    // Atomic because both holders add to it; zero shows that neither of them had to wait.
    EXPECT_EQ(waitsSeen.load(), 0);
    EXPECT_EQ(factory->Calls(), 2);
    EXPECT_EQ(motion_blur_gpu::InspectPool(index).idle, 2);
}

// The same two-holder arrangement, but the gate stays closed until both outcomes have been seen.
TEST_F(GpuMotionBlurPool, WaitTimesOutOrIsCancelledWhileBothDevicesAreBusy) {
    Gate gate;
    factory->gate = &gate;
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            ScopedDenseFlowExecution scope(Options());
            std::string reason;
            EXPECT_TRUE(Blur(reason)) << reason;
        });
    }
    gate.AwaitInside(2);
    {
        ScopedDenseFlowExecution scope(Options());
        // Turned on once the holders are inside. From here the waiting request moves the clock
        // itself and reaches the 10 s limit without real delay.
        time.clock->SetAutoAdvance(true);
        std::string reason;
        motion_blur_gpu::RunTelemetry telemetry;
        EXPECT_FALSE(Blur(reason, &telemetry));
        EXPECT_EQ(reason, "GPU motion blur wait timeout");
        EXPECT_TRUE(telemetry.transient);
        EXPECT_EQ(telemetry.waits, 1);
        EXPECT_DOUBLE_EQ(telemetry.waitMs, 10000.0);

        EXPECT_FALSE(Blur(reason, &telemetry, nullptr, [] { return true; }));
        EXPECT_EQ(reason, "GPU motion blur wait cancelled");
        EXPECT_FALSE(telemetry.transient);
        // Still 1 with the same telemetry object, since Run resets it for each call instead of
        // adding up.
        EXPECT_EQ(telemetry.waits, 1);
    }
    // Must come before the joins: the holders cannot finish while the gate is closed.
    gate.Open();
    for (auto& holder : holders) holder.join();
}

// The gate is set only after the first device is gone, so that first blur runs freely and the
// device created next is the one that stops.
TEST_F(GpuMotionBlurPool, ReleaseDestroysIdleDevicesAndBusyOnesOnReturn) {
    Gate gate;
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    ASSERT_TRUE(Blur(reason));  // one idle device
    EXPECT_EQ(factory->log->alive.load(), 1);
    ReleaseDenseFlowAccelerator();  // releases the motion-blur pool too
    EXPECT_EQ(factory->log->alive.load(), 0);
    EXPECT_EQ(motion_blur_gpu::InspectPool(index).created, 0);

    // A device busy during a release is destroyed when its request returns it.
    factory->gate = &gate;
    std::thread busy([&] {
        ScopedDenseFlowExecution own(Options());
        std::string busyReason;
        EXPECT_TRUE(Blur(busyReason)) << busyReason;
    });
    gate.AwaitInside(1);
    // The busy device survives this call, since its request is still using it. It is destroyed
    // when the opened gate lets that request finish, and does not become idle.
    motion_blur_gpu::Release();
    EXPECT_EQ(factory->log->alive.load(), 1);
    gate.Open();
    busy.join();
    EXPECT_EQ(factory->log->alive.load(), 0);
    const motion_blur_gpu::PoolCounts counts = motion_blur_gpu::InspectPool(index);
    EXPECT_EQ(counts.created, 0);
    EXPECT_EQ(counts.leased, 0);
    EXPECT_EQ(counts.idle, 0);
}

// Uses device index 0 and the real clock, so the second request must follow within the 2 s delay.
// The release and clearing at the start remove what earlier tests may have left, and the clearing
// at the end drops the failure made here.
TEST(GpuMotionBlurPlatform, PlatformCreatorFailsAndBacksOff) {
    motion_blur_gpu::Release();
    motion_blur_gpu::ClearCreationBackoff();
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 0});
    const cv::Mat image(4, 4, CV_32FC1, cv::Scalar(1.0f));
    const cv::Mat velocity(4, 4, CV_32FC2, cv::Scalar::all(1.0));
    std::string reason;
    cv::Mat output;
    EXPECT_FALSE(motion_blur_gpu::Run(image, velocity, 0.5f, 64, output, reason, nullptr, {}));
    EXPECT_EQ(reason, "Metal motion blur requires Apple silicon");
    EXPECT_FALSE(motion_blur_gpu::Run(image, velocity, 0.5f, 64, output, reason, nullptr, {}));
    EXPECT_EQ(reason, "Metal motion blur requires Apple silicon (retry deferred)");
    EXPECT_TRUE(output.empty());
    motion_blur_gpu::ClearCreationBackoff();
}

}  // namespace
}  // namespace velmora
