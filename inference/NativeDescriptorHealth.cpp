/*
 * Decides when a failing decoder descriptor may be tried again. A caller takes a ticket from
 * BeginAttempt and hands it back with the outcome, and the record changes state under its own
 * mutex. A report counts only while the ticket's generation is still current, so of several
 * attempts begun in one generation, the first to change the record wins. Pressure suspension
 * overrides every state but Disabled. Records are shared by identity text through a process-wide
 * registry.
 */
#include "inference/NativeDescriptorHealthInternal.h"

#include <array>
#include <limits>
#include <map>

namespace velmora::inference {
namespace {

using State = NativeDescriptorHealthState;

struct HealthRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<NativeDescriptorHealth>, std::less<>> records;
};

HealthRegistry& Registry() {
    // Staying on the heap keeps the mutex and map usable for code that still runs while statics
    // are torn down at exit.
    static HealthRegistry* registry = new HealthRegistry();  // never destroyed
    return *registry;
}

}  // namespace

std::chrono::seconds NativeBackoffDelay(uint32_t failuresBefore) noexcept {
    static constexpr std::array<int, 6> kSeconds = {1, 2, 4, 8, 16, 30};
    // With no earlier failure the wait is 1 s, with three it is 8 s, and from five on the index is
    // clamped to the last entry, 30 s.
    return std::chrono::seconds(kSeconds[failuresBefore < kSeconds.size() ? failuresBefore : kSeconds.size() - 1]);
}

bool NativeDescriptorHealth::Selectable(TimePoint now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
        case State::Healthy: return true;
        case State::BackingOff: return now >= retryAt_;
        case State::Probing: return now >= probeStartedAt_ + kProbeTimeout;  // an unreported probe is given up
        case State::Suspended:
        case State::Disabled: return false;
    }
    return false;
}

NativeDescriptorAttempt NativeDescriptorHealth::BeginAttempt(TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Healthy) return {true, false, generation_};
    // Moving to Probing under the lock gives the trial to one caller; the others are refused until
    // it reports or its time runs out.
    if (state_ == State::BackingOff && now >= retryAt_) {
        state_ = State::Probing;
        probeStartedAt_ = now;
        return {true, true, generation_};
    }
    if (state_ == State::Probing && now >= probeStartedAt_ + kProbeTimeout) {
        ++generation_;  // the stale probe's report will not match
        probeStartedAt_ = now;
        return {true, true, generation_};
    }
    return {false, false, 0};
}

void NativeDescriptorHealth::AbandonAttempt(const NativeDescriptorAttempt& attempt, TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attempt.allowed || !attempt.probe || attempt.generation != generation_ || state_ != State::Probing) return;
    state_ = State::BackingOff;
    // `failures_` is kept, so an abandoned probe neither lengthens nor resets the back-off, and a
    // retry time of `now` lets the next caller probe at once.
    retryAt_ = now;
    probeStartedAt_ = TimePoint{};
    ++generation_;
}

void NativeDescriptorHealth::RecordSuccess(const NativeDescriptorAttempt& attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attempt.allowed || attempt.generation != generation_ || state_ == State::Disabled) return;
    state_ = State::Healthy;
    failures_ = 0;
    retryAt_ = TimePoint{};
    pressureEpoch_ = 0;
    message_.clear();
    ++generation_;
}

void NativeDescriptorHealth::RecordFailure(const NativeDescriptorAttempt& attempt, StatusCode code, std::string message,
                                           TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attempt.allowed || state_ == State::Disabled) return;
    const bool matches = attempt.generation == generation_;
    if (code == StatusCode::Cancelled) {
        // A cancelled probe says nothing about the decoder: it may be tried again at once.
        if (attempt.probe && matches && state_ == State::Probing) {
            state_ = State::BackingOff;
            retryAt_ = now;
            probeStartedAt_ = TimePoint{};
            ++generation_;
        }
        return;
    }
    if (!matches) return;
    // Only a probe can disable the descriptor; the same codes from an ordinary attempt lead to
    // back-off.
    if ((code == StatusCode::ModelUnavailable || code == StatusCode::InvalidArgument) && attempt.probe) {
        state_ = State::Disabled;
    } else {
        // The wait uses the count before this failure: the third in a row has `before` 2 and waits
        // 4 s.
        const uint32_t before = failures_;
        if (failures_ != std::numeric_limits<uint32_t>::max()) ++failures_;
        retryAt_ = now + NativeBackoffDelay(before);
        state_ = State::BackingOff;
    }
    message_ = std::move(message);
    ++generation_;
}

void NativeDescriptorHealth::SuspendByPressure(uint64_t pressureEpoch, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Disabled) return;
    state_ = State::Suspended;
    pressureEpoch_ = pressureEpoch;
    message_ = std::move(message);
    ++generation_;
}

void NativeDescriptorHealth::ResumeAfterPressure(uint64_t pressureEpoch, TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Resuming needs another epoch than the one that suspended: after a suspension at 4, a call
    // with 4 is ignored and one with 5 proceeds.
    if (state_ != State::Suspended || pressureEpoch == pressureEpoch_) return;
    pressureEpoch_ = pressureEpoch;
    // A descriptor that had failed before the suspension must pass a probe first; one without
    // failures is healthy again directly.
    if (failures_ > 0) {
        state_ = State::BackingOff;
        retryAt_ = now;
    } else {
        state_ = State::Healthy;
        retryAt_ = TimePoint{};
    }
    message_.clear();
    ++generation_;
}

NativeDescriptorHealthSnapshot NativeDescriptorHealth::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {state_, failures_, retryAt_, generation_, pressureEpoch_, message_};
}

std::string NativeDescriptorHealth::Message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
}

std::shared_ptr<NativeDescriptorHealth> DescriptorHealthFor(std::string_view descriptorIdentity) {
    HealthRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.records.find(descriptorIdentity);
    if (it == registry.records.end()) {
        it = registry.records.emplace(std::string(descriptorIdentity), nullptr).first;
    }
    // If make_shared throws, the entry stays null and a later call fills it here.
    if (!it->second) it->second = std::make_shared<NativeDescriptorHealth>();
    return it->second;
}

}  // namespace velmora::inference
