// The background-load completion of the render attempt under each backend request: which load
// failures wait for a retry by themselves and which stand until the record is cleared.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "inference/RuntimeSessionBinding.h"
#include "render/stages/08_RuntimeLoadCallbacksInternal.h"
#include "runtime/RuntimeLoadFailure.h"

namespace velmora::native {
namespace {

TEST(BackgroundLoadCompletion, ARetryLaterFailureRetriesByItselfOnlyForAGpuRequest) {
    inference::BindFaceRuntimeSessions();  // a runtime state holds the face runtime's sessions
    using inference::FailureRecovery;
    using inference::InferenceBackendRequest;
    struct Case {
        InferenceBackendRequest backend;
        FailureRecovery recovery;
    };
    // Only a GPU request backs off and retries by itself; under Auto or CPU a failure stands until
    // its record is cleared.
    const Case cases[] = {
        {InferenceBackendRequest::Auto, FailureRecovery::Permanent},
        {InferenceBackendRequest::Cpu, FailureRecovery::Permanent},
        {InferenceBackendRequest::Cuda, FailureRecovery::Retryable},
        {InferenceBackendRequest::CoreMl, FailureRecovery::Retryable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(inference::ToString(c.backend));
        inference::ProviderConfiguration configuration;
        configuration.backend = c.backend;
        auto state = std::make_shared<runtime::NativeState>(configuration, std::filesystem::path(),
                                                            std::vector<inference::ValidationModelOverride>{});
        const int64_t before = runtime::SteadyNowNanoseconds();
        BackgroundLoadCompletion({}, state, 1, "k", std::chrono::steady_clock::now())(
            {Status(StatusCode::GpuOutOfMemory, "oom", FailureClass::GpuOutOfMemory), {}});
        const int64_t after = runtime::SteadyNowNanoseconds();
        const runtime::RuntimeLoadFailureRecord& record = state->loadFailure;
        ASSERT_TRUE(record.recorded);
        EXPECT_EQ(record.recovery, c.recovery);
        EXPECT_EQ(record.failureCount, 1u);
        // The failure is stamped while the completion runs.
        EXPECT_GE(record.failedAt, before);
        EXPECT_LE(record.failedAt, after);
        if (c.recovery == FailureRecovery::Retryable) {
            // The first back-off is 2 s, jittered into [1.6 s, 2.4 s), counted from the failure.
            EXPECT_GE(record.retryAt - record.failedAt, 1600000000);
            EXPECT_LT(record.retryAt - record.failedAt, 2400000000);
        } else {
            EXPECT_EQ(record.retryAt, runtime::kRuntimeLoadNeverRetry);
        }
    }
}

}  // namespace
}  // namespace velmora::native
