/*
 * Checks the rules that turn a failed runtime load into a failure class, a recovery choice and a
 * retry time, using hand-built statuses and no real load. The first tests take classification,
 * recovery and delay one at a time, as functions of their arguments. The recording tests then
 * check their combined effect in a RuntimeLoadFailureRecord, which carries the failure count and
 * last status from one call to the next. Times are passed in as nanoseconds, so no result depends
 * on a clock.
 */
#include "runtime/RuntimeLoadFailure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace velmora::native::runtime {
namespace {

using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using inference::ProviderConfiguration;

constexpr int64_t kSecond = 1000000000;

ProviderConfiguration Configuration(InferenceBackendRequest backend) {
    ProviderConfiguration configuration;
    configuration.backend = backend;
    return configuration;
}

TEST(RuntimeLoadFailureClassification, OnlyUnclassifiedModelAndArgumentFailuresBecomeIntegrity) {
    // Two conditions must hold together: the code is ModelUnavailable or InvalidArgument, and no
    // class is set yet. The third row has a matching code but keeps GpuOutOfMemory, because a
    // class already given must survive; the last two rows have no class but another code.
    struct Case {
        StatusCode code;
        FailureClass in;
        FailureClass out;
    } cases[] = {
        {StatusCode::ModelUnavailable, FailureClass::Unclassified, FailureClass::IntegrityOrConfiguration},
        {StatusCode::InvalidArgument, FailureClass::Unclassified, FailureClass::IntegrityOrConfiguration},
        {StatusCode::InvalidArgument, FailureClass::GpuOutOfMemory, FailureClass::GpuOutOfMemory},
        {StatusCode::InferenceFailed, FailureClass::Unclassified, FailureClass::Unclassified},
        {StatusCode::OptionalUnavailable, FailureClass::Unclassified, FailureClass::Unclassified},
    };
    for (const Case& c : cases) {
        const Status out = ClassifiedRuntimeLoadFailure(Status(c.code, "m", c.in));
        EXPECT_EQ(out.failureClass, c.out) << static_cast<int>(c.code);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.message, "m");
    }
}

TEST(RuntimeLoadFailureRecoveryRule, OnlyGpuRequestsKeepRetrying) {
    // The table rows hold pointers to these three statuses, so they have to live until the loop
    // has finished.
    const Status gpuMemory(StatusCode::GpuOutOfMemory, "oom", FailureClass::GpuOutOfMemory);
    const Status fatal(StatusCode::OptionalUnavailable, "fatal", FailureClass::FatalDevice);
    const Status cancelled(StatusCode::Cancelled, "stop", FailureClass::Cancelled);
    // In these rows only the memory failure depends on the request: Retryable for Cuda and CoreMl,
    // Permanent for Auto and Cpu. FatalDevice poisons even an Auto request, and a cancellation
    // gives None even for CoreMl.
    struct Case {
        InferenceBackendRequest backend;
        const Status* failure;
        FailureRecovery expected;
    } cases[] = {
        {InferenceBackendRequest::Auto, &gpuMemory, FailureRecovery::Permanent},
        {InferenceBackendRequest::Cpu, &gpuMemory, FailureRecovery::Permanent},
        {InferenceBackendRequest::Cuda, &gpuMemory, FailureRecovery::Retryable},
        {InferenceBackendRequest::CoreMl, &gpuMemory, FailureRecovery::Retryable},
        {InferenceBackendRequest::Auto, &fatal, FailureRecovery::Poison},
        {InferenceBackendRequest::CoreMl, &cancelled, FailureRecovery::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RuntimeLoadFailureRecovery(Configuration(c.backend), *c.failure), c.expected)
            << inference::ToString(c.backend) << " " << c.failure->message;
    }
}

TEST(RuntimeLoadRetry, DelaysFollowTheBackOffTableWithinTheJitter) {
    // Base delays 2, 4, 8, 16, 32 s, then 60 s; the jitter keeps each within [0.8, 1.2) of its base
    // and never above 60 s.
    const int64_t bases[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (uint64_t identity : {1ull, 2ull, 77ull, 0xFFFFFFFFFFFFFFFFull}) {
        for (uint32_t n = 1; n <= 8; ++n) {
            const int64_t delay = RuntimeLoadRetryDelay(identity, n);
            // Counts start at 1, so n - 1 picks the base: n = 3 gives 8 s and a permitted range
            // from 6.4 s up to, but not including, 9.6 s.
            const int64_t base = bases[n - 1] * kSecond;
            EXPECT_GE(delay, base * 8 / 10) << identity << " " << n;
            EXPECT_LT(delay, base * 12 / 10) << identity << " " << n;
            // From n = 6 on, the jitter alone could reach almost 72 s, so this cap is the tighter
            // limit there. Up to n = 5 the delay stays below 38.4 s and the cap has no effect.
            EXPECT_LE(delay, 60 * kSecond);
            EXPECT_EQ(delay, RuntimeLoadRetryDelay(identity, n)) << "the jitter is a function of identity and count";
        }
    }
    // The largest count keeps to the 60 s base and its jitter, capped at 60 s.
    const int64_t largest = RuntimeLoadRetryDelay(5, std::numeric_limits<uint32_t>::max());
    // A count this far beyond the listed bases must stay on the last one; 48 s is 0.8 of it.
    EXPECT_GE(largest, 48 * kSecond);
    EXPECT_LE(largest, 60 * kSecond);
}

TEST(RuntimeLoadRetry, JitterSpreadsDifferentRuntimes) {
    std::set<int64_t> delays;
    for (uint64_t identity = 1; identity <= 16; ++identity) delays.insert(RuntimeLoadRetryDelay(identity, 1));
    // The set drops equal delays, so at least 13 of the 16 must differ. A jitter that ignored the
    // identity would leave a single entry.
    EXPECT_GT(delays.size(), 12u);
}

TEST(RuntimeLoadRetry, JitterIsSplitMix64OfIdentityAndCount) {
    // SplitMix64 seeded with 0 starts with 0xE220A8397B1DCDAF: identity 1 xor count 1.
    const double u = static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53;
    // The top 53 bits scaled by 2^-53 give u of about 0.883. The factor is then about 1.153, which
    // turns the 2 s base of count 1 into about 2.307 s. The cast drops the fraction of a
    // nanosecond, and the comparison below is exact.
    const int64_t expected = static_cast<int64_t>((u * 0.4 + 0.8) * 2e9);
    EXPECT_EQ(RuntimeLoadRetryDelay(1, 1), expected);
}

TEST(RuntimeLoadFailureRecording, RetryableGpuFailureBacksOff) {
    RuntimeLoadFailureRecord record;
    const ProviderConfiguration coreml = Configuration(InferenceBackendRequest::CoreMl);
    const Status failure(StatusCode::GpuOutOfMemory, "out of device memory", FailureClass::GpuOutOfMemory);
    const int64_t now = 1000 * kSecond;

    RecordRuntimeLoadFailure(record, 9, coreml, failure, now);
    EXPECT_TRUE(record.recorded);
    EXPECT_EQ(record.failureCount, 1u);
    EXPECT_EQ(record.recovery, FailureRecovery::Retryable);
    EXPECT_EQ(record.failedAt, now);
    EXPECT_GE(record.retryAt - now, 16 * kSecond / 10);
    EXPECT_LT(record.retryAt - now, 24 * kSecond / 10);
    EXPECT_EQ(record.status.message, "out of device memory");

    // Four more failures bring the count to 5 and the base to 32 s, so the wait lies between 25.6
    // s and 38.4 s. As now stays fixed, the growth comes from the count alone.
    for (int i = 2; i <= 5; ++i) RecordRuntimeLoadFailure(record, 9, coreml, failure, now);
    EXPECT_EQ(record.failureCount, 5u);
    EXPECT_GE(record.retryAt - now, 256 * kSecond / 10);
    EXPECT_LT(record.retryAt - now, 384 * kSecond / 10);

    RecordRuntimeLoadFailure(record, 9, coreml, failure, now);
    EXPECT_GE(record.retryAt - now, 48 * kSecond);
    EXPECT_LE(record.retryAt - now, 60 * kSecond);

    // The count must saturate: wrapping from the maximum to 0 would bring back the short early
    // delays.
    record.failureCount = std::numeric_limits<uint32_t>::max();
    RecordRuntimeLoadFailure(record, 9, coreml, failure, now);
    EXPECT_EQ(record.failureCount, std::numeric_limits<uint32_t>::max());
    EXPECT_GE(record.retryAt - now, 48 * kSecond);
    EXPECT_LE(record.retryAt - now, 60 * kSecond);
}

TEST(RuntimeLoadFailureRecording, AutoAndCpuFailuresStandUntilCleared) {
    for (InferenceBackendRequest backend : {InferenceBackendRequest::Auto, InferenceBackendRequest::Cpu}) {
        RuntimeLoadFailureRecord record;
        RecordRuntimeLoadFailure(record, 3, Configuration(backend),
                                 Status(StatusCode::GpuOutOfMemory, "oom", FailureClass::GpuOutOfMemory), 5);
        EXPECT_TRUE(record.recorded);
        EXPECT_EQ(record.recovery, FailureRecovery::Permanent);
        // A permanent failure stores this sentinel and not a time derived from the 5 passed as
        // now.
        EXPECT_EQ(record.retryAt, kRuntimeLoadNeverRetry);
    }
}

TEST(RuntimeLoadFailureRecording, StoresTheClassifiedStatus) {
    RuntimeLoadFailureRecord record;
    // No class is passed here, so the class found in the record shows that recording applies the
    // classification itself.
    RecordRuntimeLoadFailure(record, 3, Configuration(InferenceBackendRequest::Cpu),
                             Status(StatusCode::ModelUnavailable, "missing"), 5);
    EXPECT_EQ(record.status.failureClass, FailureClass::IntegrityOrConfiguration);
    EXPECT_EQ(record.recovery, FailureRecovery::Permanent);
}

TEST(RuntimeLoadFailureRecording, CancellationAndSuccessLeaveTheRecordAlone) {
    RuntimeLoadFailureRecord record;
    const ProviderConfiguration coreml = Configuration(InferenceBackendRequest::CoreMl);
    RecordRuntimeLoadFailure(record, 3, coreml, Status(StatusCode::Cancelled, "stop", FailureClass::Cancelled), 5);
    RecordRuntimeLoadFailure(record, 3, coreml, Status::Success(), 5);
    EXPECT_FALSE(record.recorded);
    EXPECT_EQ(record.failureCount, 0u);

    RecordRuntimeLoadFailure(record, 3, coreml, Status(StatusCode::InferenceFailed, "x", FailureClass::Other), 5);
    const RuntimeLoadFailureRecord before = record;
    // The time 99 differs from the 5 recorded above, so an unwanted rewrite would show in failedAt
    // as well as in the count.
    RecordRuntimeLoadFailure(record, 3, coreml, Status(StatusCode::Cancelled, "stop", FailureClass::Cancelled), 99);
    EXPECT_EQ(record.failureCount, before.failureCount);
    EXPECT_EQ(record.failedAt, before.failedAt);
    EXPECT_EQ(record.status.message, "x");

    record.Clear();
    EXPECT_FALSE(record.recorded);
    EXPECT_EQ(record.failureCount, 0u);
    EXPECT_EQ(record.retryAt, 0);
    EXPECT_EQ(record.recovery, FailureRecovery::None);
    EXPECT_TRUE(record.status.ok());
    EXPECT_TRUE(record.status.message.empty());
}

}  // namespace
}  // namespace velmora::native::runtime
