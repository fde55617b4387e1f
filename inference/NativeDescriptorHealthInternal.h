#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Status.h"

namespace velmora::inference {

enum class NativeDescriptorHealthState : uint8_t {
    Healthy = 0,
    BackingOff = 1,
    Probing = 2,    // one trial attempt after a back-off is under way
    Suspended = 3,  // memory pressure
    Disabled = 4,   // final for the life of the process
};

struct NativeDescriptorAttempt {
    bool allowed = false;
    bool probe = false;
    uint64_t generation = 0;  // the record's generation when the attempt began; 0 when not allowed
};

struct NativeDescriptorHealthSnapshot {
    NativeDescriptorHealthState state = NativeDescriptorHealthState::Healthy;
    uint32_t failures = 0;
    std::chrono::steady_clock::time_point retryAt{};
    uint64_t generation = 1;
    uint64_t pressureEpoch = 0;
    std::string message;
};

// Wait after the nth consecutive failure: 1, 2, 4, 8, 16 s, then 30 s for every later one.
// `failuresBefore` counts the failures before the one being recorded.
std::chrono::seconds NativeBackoffDelay(uint32_t failuresBefore) noexcept;

// The health of one accelerated decoder descriptor: exponential back-off after failures, a single
// trial attempt once the wait is over, permanent disable when a trial fails for a configuration or
// integrity reason, and suspension under memory pressure. Every outcome advances the generation so
// that a late report from an older attempt is ignored. Thread-safe.
class NativeDescriptorHealth {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    bool Selectable(TimePoint now) const;
    NativeDescriptorAttempt BeginAttempt(TimePoint now);
    void AbandonAttempt(const NativeDescriptorAttempt& attempt, TimePoint now);
    void RecordSuccess(const NativeDescriptorAttempt& attempt);
    void RecordFailure(const NativeDescriptorAttempt& attempt, StatusCode code, std::string message, TimePoint now);
    void SuspendByPressure(uint64_t pressureEpoch, std::string message);
    void ResumeAfterPressure(uint64_t pressureEpoch, TimePoint now);
    NativeDescriptorHealthSnapshot Snapshot() const;
    std::string Message() const;

private:
    static constexpr std::chrono::seconds kProbeTimeout{30};

    mutable std::mutex mutex_;
    NativeDescriptorHealthState state_ = NativeDescriptorHealthState::Healthy;
    uint32_t failures_ = 0;
    TimePoint retryAt_{};
    TimePoint probeStartedAt_{};
    uint64_t generation_ = 1;
    uint64_t pressureEpoch_ = 0;
    std::string message_;
};

// The process-wide record of a descriptor identity text, created fresh (healthy, generation 1) on
// first use; records live until the process ends, so back-off survives a runtime reload.
std::shared_ptr<NativeDescriptorHealth> DescriptorHealthFor(std::string_view descriptorIdentity);

}  // namespace velmora::inference
