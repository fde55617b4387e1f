/*
 * Checks that runtime states get their sessions from the bound factory and that memory pressure
 * and shutdown reach the bound release function. CountingSessions stands in for real sessions: it
 * owns default-constructed holders, refuses to load, and counts acceleration releases.
 * ScopedBinding zeroes the counters and installs a binding for one test, then its destructor binds
 * the face runtime's sessions again.
 */
#include "runtime/RuntimeSessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "RuntimeRegistryTestSupport.h"
#include "inference/LivePortraitRuntime.h"
#include "inference/RuntimeSessionBinding.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeLifecycle.h"
#include "runtime/RuntimeRegistry.h"
#include "tracking/LandmarkRefiner.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora::native::runtime {
namespace {

// The bound functions are free functions without arguments, so their counts have to live outside
// any test object. They carry over between tests until a ScopedBinding zeroes them.
std::atomic<int> gResidentReleases{0};
std::atomic<int> gAccelerationReleases{0};

// Empty holders that count what the lifecycle asks of them.
class CountingSessions final : public RuntimeSessions {
public:
    YuNetFaceDetector& Detector() override { return detector_; }
    LandmarkRefiner& Refiner() override { return refiner_; }
    YuNetFaceDetector& TemporalDetector() override { return temporalDetector_; }
    LandmarkRefiner& TemporalRefiner() override { return temporalRefiner_; }
    inference::LivePortraitRuntime& FaceRuntime() override { return runtime_; }
    void Clear() override {}
    void TakeFrom(RuntimeSessions&) override {}
    void ParkIfCudaPoisoned() override {}
    Status LoadDetector(const std::filesystem::path&, const inference::ProviderSelection&) override {
        return Refused();
    }
    Status LoadRefiner(const std::filesystem::path&, const inference::ProviderSelection&) override { return Refused(); }
    Status LoadFaceRuntime(const std::filesystem::path&, const inference::ProviderSelection&,
                           const std::vector<inference::ValidationModelOverride>&, const CancelCallback&) override {
        return Refused();
    }
    Status LoadTemporalDetector(const std::filesystem::path&, const inference::ProviderSelection&) override {
        return Refused();
    }
    Status LoadTemporalRefiner(const std::filesystem::path&, const inference::ProviderSelection&) override {
        return Refused();
    }
    RuntimeLineFields BackendDecoderFields() const override { return {}; }
    Status WarmUp(const CancelCallback&, double& totalMs) const override {
        // Written even though the call is refused, so a caller that reads the time gets a defined
        // value.
        totalMs = 0.0;
        return Refused();
    }
    RuntimeLineFields WarmDecoderFields() const override { return {}; }
    bool DecodersPartlyOnCpu() const override { return false; }
    void TrimDeviceArenas() const override {}
    void ReleaseNativeAcceleration() override { ++gAccelerationReleases; }

private:
    static Status Refused() { return Status(StatusCode::Internal, "counting sessions load nothing"); }

    // The temporal pair has its own objects, which lets a test notice a state that wires a
    // temporal reference to the ordinary detector.
    YuNetFaceDetector detector_;
    LandmarkRefiner refiner_;
    YuNetFaceDetector temporalDetector_;
    LandmarkRefiner temporalRefiner_;
    inference::LivePortraitRuntime runtime_;
};

std::unique_ptr<RuntimeSessions> CreateCountingSessions() { return std::make_unique<CountingSessions>(); }
void CountResidentRelease() noexcept { ++gResidentReleases; }

// Binds binding for one test and the face runtime's sessions again afterwards.
class ScopedBinding {
public:
    explicit ScopedBinding(RuntimeSessionBinding binding) {
        // Zeroed before the binding takes effect, so each count starts with this scope.
        gResidentReleases = 0;
        gAccelerationReleases = 0;
        BindRuntimeSessions(binding);
    }
    // Binds one fixed set of sessions rather than whatever was bound before, so an inner scope
    // would not give an outer one its binding back.
    ~ScopedBinding() { inference::BindFaceRuntimeSessions(); }
    // A copy would run the destructor a second time and rebind while the test still needs its own
    // binding.
    ScopedBinding(const ScopedBinding&) = delete;
    ScopedBinding& operator=(const ScopedBinding&) = delete;
};

class BoundSessions : public testing::RuntimeRegistryTest {};

TEST_F(BoundSessions, AStateCannotBeCreatedWhileNothingIsBound) {
    ScopedBinding unbound(RuntimeSessionBinding{});
    // Both ways to a state must throw: constructing one directly, and asking the registry for it.
    EXPECT_THROW(NativeState(inference::ProviderConfiguration{}, "/m", {}), std::logic_error);
    EXPECT_THROW(State(inference::ProviderConfiguration{}, "/m", {}), std::logic_error);
    ReleaseResidentRuntimeSessions();  // nothing bound: nothing to release, and no failure
}

TEST_F(BoundSessions, AStateHoldsTheSessionsOfTheBinding) {
    ScopedBinding counting({&CreateCountingSessions, &CountResidentRelease});
    NativeState state(inference::ProviderConfiguration{}, "/m", {});
    // Asserted rather than expected, because the checks below dereference the sessions.
    ASSERT_NE(dynamic_cast<CountingSessions*>(state.sessions.get()), nullptr);
    // Comparing addresses shows that the state's members refer to the objects inside its sessions
    // and are not separate ones.
    EXPECT_EQ(&state.detector, &state.sessions->Detector());
    EXPECT_EQ(&state.refiner, &state.sessions->Refiner());
    EXPECT_EQ(&state.temporalDetector, &state.sessions->TemporalDetector());
    EXPECT_EQ(&state.temporalRefiner, &state.sessions->TemporalRefiner());
    EXPECT_EQ(&state.runtime, &state.sessions->FaceRuntime());
    EXPECT_NE(&state.detector, &state.temporalDetector);
}

TEST_F(BoundSessions, PressureAndShutdownReleaseThroughTheBinding) {
    ScopedBinding counting({&CreateCountingSessions, &CountResidentRelease});
    inference::ProviderConfiguration first;
    inference::ProviderConfiguration second;
    // The device number sets the two configurations apart, so the registry holds two states. With
    // equal configurations State would return the same one twice and the release count below would
    // be 1.
    second.device = 1;
    const std::shared_ptr<NativeState> a = State(first, "/m", {});
    const std::shared_ptr<NativeState> b = State(second, "/m", {});
    {
        // Held across both the release and the reopening, and given back at the end of the block,
        // before the shutdown starts.
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReleaseNativeAccelerationForMemoryPressure();
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    EXPECT_EQ(gAccelerationReleases.load(), 2) << "each registered state's face runtime";
    // The resident release runs once per pressure event, not once per state.
    EXPECT_EQ(gResidentReleases.load(), 1);

    ShutdownRuntimeOwnership();
    EXPECT_EQ(gAccelerationReleases.load(), 2) << "the shutdown drops states without releasing them one by one";
    // The counters are not reset in between, so this is one release from the pressure and one from
    // the shutdown.
    EXPECT_EQ(gResidentReleases.load(), 2);
}

}  // namespace
}  // namespace velmora::native::runtime
