#pragma once

// The record of a runtime's last failed load, the two rules that classify such a failure and
// choose its recovery, and the retry back-off of GPU loads: 2, 4, 8, 16 and 32 s and then 60 s,
// each spread by a jitter of -20 % to +20 % that is fixed for one runtime and failure count.

#include <cstdint>
#include <limits>

#include "core/Status.h"
#include "runtime/FailureClassification.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::native::runtime {

// Until retryAt a load request replays status instead of loading.
inline constexpr int64_t kRuntimeLoadNeverRetry = std::numeric_limits<int64_t>::max();

struct RuntimeLoadFailureRecord {
    Status status;  // classified as ClassifiedRuntimeLoadFailure does
    inference::FailureRecovery recovery = inference::FailureRecovery::None;
    int64_t failedAt = 0;       // steady-clock nanoseconds
    int64_t retryAt = 0;        // steady-clock nanoseconds; kRuntimeLoadNeverRetry unless retryable
    uint32_t failureCount = 0;  // since the last Clear; stops at its largest value
    bool recorded = false;

    void Clear();
};

// An unclassified failure with code 6 or 7 becomes integrity-or-configuration; anything else is
// returned unchanged.
Status ClassifiedRuntimeLoadFailure(Status failure);

// The recovery of the failure's class, except that a retryable failure is permanent unless the
// configuration asks for cuda or coreml: only a GPU request backs off and retries by itself.
inference::FailureRecovery RuntimeLoadFailureRecovery(const inference::ProviderConfiguration& configuration,
                                                      const Status& failure);

// The back-off before the next load attempt of the runtime with this identity after its
// failureCount-th failure (at least 1), in nanoseconds, never above 60 s.
int64_t RuntimeLoadRetryDelay(uint64_t identity, uint32_t failureCount);

// Records failure into record at time now (steady-clock nanoseconds) for the runtime identity and
// its configuration. A success or a failure whose recovery is none (a cancellation) leaves the
// record as it is.
void RecordRuntimeLoadFailure(RuntimeLoadFailureRecord& record, uint64_t identity,
                              const inference::ProviderConfiguration& configuration, const Status& failure,
                              int64_t now);

// Steady-clock nanoseconds now.
int64_t SteadyNowNanoseconds() noexcept;

}  // namespace velmora::native::runtime
