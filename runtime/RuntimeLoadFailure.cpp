/*
 * Turns a failed runtime load into a record that says whether and when another attempt may start.
 * Recording classifies the failure, derives a recovery from its class and the requested backend,
 * and only then counts it and computes the retry time. Nothing here locks, so whoever shares a
 * record between threads has to guard it.
 */
#include "runtime/RuntimeLoadFailure.h"

#include <algorithm>
#include <chrono>

namespace velmora::native::runtime {

namespace {

constexpr int64_t kBaseDelay = 2000000000;      // 2 s
constexpr int64_t kMaximumDelay = 60000000000;  // 60 s
// The cap keeps the shift in range for large counts: 2 s shifted by 16 is about 1.3e14 ns, which
// still fits int64_t and lies far above the 60 s limit.
constexpr uint32_t kLargestShift = 16;

// The first output of SplitMix64 started from seed.
uint64_t SplitMix64First(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void RuntimeLoadFailureRecord::Clear() {
    status = Status();
    recovery = inference::FailureRecovery::None;
    failedAt = 0;
    retryAt = 0;
    failureCount = 0;
    recorded = false;
}

Status ClassifiedRuntimeLoadFailure(Status failure) {
    if (failure.failureClass == FailureClass::Unclassified &&
        (failure.code == StatusCode::ModelUnavailable || failure.code == StatusCode::InvalidArgument)) {
        failure.failureClass = FailureClass::IntegrityOrConfiguration;
    }
    return failure;
}

inference::FailureRecovery RuntimeLoadFailureRecovery(const inference::ProviderConfiguration& configuration,
                                                      const Status& failure) {
    const inference::FailureRecovery recovery = inference::RecoveryForFailure(failure);
    const bool gpuRequest = configuration.backend == inference::InferenceBackendRequest::Cuda ||
                            configuration.backend == inference::InferenceBackendRequest::CoreMl;
    if (recovery == inference::FailureRecovery::Retryable && !gpuRequest) return inference::FailureRecovery::Permanent;
    return recovery;
}

int64_t RuntimeLoadRetryDelay(uint64_t identity, uint32_t failureCount) {
    const uint32_t n = std::max<uint32_t>(failureCount, 1);
    // The fifth failure gives 2 s << 4 = 32 s; the sixth gives 64 s, cut to 60 s.
    const int64_t base = std::min(kBaseDelay << std::min(n - 1, kLargestShift), kMaximumDelay);
    const uint64_t seed = identity ^ static_cast<uint64_t>(n);
    // The top 53 bits fit a double exactly, so u lies in [0, 1) and the factor below in about 0.8
    // to 1.2.
    const double u = static_cast<double>(SplitMix64First(seed) >> 11) * 0x1.0p-53;
    const double factor = u * 0.4 + 0.8;
    const int64_t delay = static_cast<int64_t>(factor * static_cast<double>(base));
    // At the 60 s base a factor of 1.1 gives 66 s and is cut back to 60 s, so there the jitter can
    // only shorten.
    return std::min(delay, kMaximumDelay);
}

void RecordRuntimeLoadFailure(RuntimeLoadFailureRecord& record, uint64_t identity,
                              const inference::ProviderConfiguration& configuration, const Status& failure,
                              int64_t now) {
    const Status classified = ClassifiedRuntimeLoadFailure(failure);
    const inference::FailureRecovery recovery = RuntimeLoadFailureRecovery(configuration, classified);
    // Leaving before the count moves keeps a cancellation from lengthening the next back-off.
    if (classified.code == StatusCode::Ok || recovery == inference::FailureRecovery::None) return;

    // Stopping at the maximum matters because a wrap to 0 would restart the delays at 2 s.
    if (record.failureCount != std::numeric_limits<uint32_t>::max()) ++record.failureCount;
    record.status = classified;
    record.recovery = recovery;
    record.failedAt = now;
    record.retryAt = recovery == inference::FailureRecovery::Retryable
                         ? now + RuntimeLoadRetryDelay(identity, record.failureCount)
                         : kRuntimeLoadNeverRetry;
    record.recorded = true;
}

int64_t SteadyNowNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace velmora::native::runtime
