/*
 * Checks how one CUDA failure, confirmed by a context check, switches CUDA off for the process
 * while the other backends go on. The poison flag and the substitute context check are shared by
 * the whole process, so the fixture resets both around each test. Poison sets the flag through the
 * ordinary failure path, and the tests then look at the run guard, parked objects and the shared
 * arena.
 */
#include "runtime/CudaPoison.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "RuntimeTestSupport.h"
#include "runtime/FailureClassification.h"
#include "runtime/OrtEnvironmentInternal.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

constexpr const char* kPoisoned =
    "The GPU driver was reset or reported a fatal error. Velmora is using the CPU. Restart the host application to "
    "use the GPU again.";

class CudaPoisonState : public ::testing::Test {
protected:
    void SetUp() override {
        ResetCudaPoisonForTesting();
        SetCudaContextCheckForTesting({});
    }
    void TearDown() override {
        ResetCudaPoisonForTesting();
        SetCudaContextCheckForTesting({});
    }
    // Poisons CUDA the way the product does: a sticky failure confirmed by the context check.
    static void Poison() {
        // Code 700 from the substitute check agrees with the failure text, so the call below
        // poisons CUDA without a GPU.
        SetCudaContextCheckForTesting([](int) { return 700; });
        // Only the poisoning matters here, not the status of the confirmed failure.
        static_cast<void>(ConfirmedInferenceFailure("CUDA failure 700: an illegal memory access",
                                                    ResolvedInferenceBackend::Cuda, 0, false));
        // Removing the check does not lift the poison; that takes the reset function.
        SetCudaContextCheckForTesting({});
        ASSERT_TRUE(CudaPoisoned());
    }
};

TEST_F(CudaPoisonState, RunGuard) {
    EXPECT_EQ(CudaPoisonedMessage(), kPoisoned);
    for (auto backend :
         {ResolvedInferenceBackend::Cpu, ResolvedInferenceBackend::Cuda, ResolvedInferenceBackend::CoreMl}) {
        EXPECT_TRUE(RefuseRunIfCudaPoisoned(backend).ok());
    }
    Poison();
    EXPECT_TRUE(RefuseRunIfCudaPoisoned(ResolvedInferenceBackend::Cpu).ok());
    EXPECT_TRUE(RefuseRunIfCudaPoisoned(ResolvedInferenceBackend::CoreMl).ok());
    const Status refused = RefuseRunIfCudaPoisoned(ResolvedInferenceBackend::Cuda);
    EXPECT_EQ(refused.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(refused.message, kPoisoned);
    EXPECT_EQ(refused.failureClass, FailureClass::FatalDevice);
}

TEST_F(CudaPoisonState, ContextCheck) {
    // Starts nonzero, so the 0 expected below must have been written by the call even though it
    // fails.
    int observed = 42;
    Status status = CheckCudaContextHealth(3, observed);
    EXPECT_EQ(observed, 0);
    EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
    EXPECT_EQ(status.message, "The CUDA context check is available only on Windows");
    EXPECT_EQ(status.failureClass, FailureClass::Incompatible);

    int askedDevice = -1;
    SetCudaContextCheckForTesting([&](int device) {
        askedDevice = device;
        return 719;
    });
    // A check that returns an error code still counts as completed: the status is ok and 719
    // arrives through the out parameter, so a caller has to look at both.
    status = CheckCudaContextHealth(3, observed);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(observed, 719);
    EXPECT_EQ(askedDevice, 3);
}

TEST_F(CudaPoisonState, ParkedObjectsAreNeverDestroyed) {
    RetainForeverAfterCudaPoison(nullptr);  // nothing to park
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    {
        // The deleter shares ownership of the flag, so the flag can still be read after this scope
        // has ended.
        std::shared_ptr<int> object(new int(7), [destroyed](int* p) {
            destroyed->store(true);
            delete p;
        });
        RetainForeverAfterCudaPoison(object);
    }
    EXPECT_FALSE(destroyed->load());
}

TEST_F(CudaPoisonState, ArenaShrinkLeavesOtherBackendsAndPoisonedCudaAlone) {
    testing::DiagnosticCapture capture;
    // Starting without an environment makes its creation line in the diagnostics a sign that a
    // later call touched the runtime.
    ShutdownOrtEnvironment();
    ShrinkSharedDeviceArena(CpuProviderSelection(InferenceBackendRequest::Cpu, ""));
    ProviderSelection cuda;
    cuda.backend = ResolvedInferenceBackend::Cuda;
    cuda.provider_name = "CudaPluginExecutionProvider";
    Poison();
    ShrinkSharedDeviceArena(cuda);
    // Neither call touched the runtime: no environment was created.
    EXPECT_EQ(capture.CountStartingWith("onnxruntime thread_policy="), 0u);

    // A CUDA selection whose device is not listed finds nothing to shrink.
    ResetCudaPoisonForTesting();
    // With the poison lifted, the same call goes on to create the environment, hence exactly one
    // line.
    ShrinkSharedDeviceArena(cuda);
    EXPECT_EQ(capture.CountStartingWith("onnxruntime thread_policy="), 1u);
    ShutdownOrtEnvironment();
}

}  // namespace
}  // namespace velmora::inference
